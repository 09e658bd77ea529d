/*
 * Checks the reading of headerless voxel files, where size, type, byte order, spacing and bytes to
 * skip come from RawOptions. Each test writes a file into a temporary folder, fills an
 * InputOptions and calls OpenVolume. The accepted cases compare voxels, layout and the warning
 * note with expected values, and the refused ones look for an InputError, mostly by a piece of its
 * text.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "tarvelin/io.h"
#include "test_util.h"

namespace tarvelin::toolkit {
namespace {

using testing::AppendBE;
using testing::AppendLE;
using testing::HasNote;
using testing::TempDir;
using testing::WriteBytes;

// Samples that each type can hold, in a 4x1x1 row, and what int16 they give.
struct RawTypeCase {
  const char* type;
  bool bigEndian;
  std::vector<double> values;
  std::vector<int16_t> expected;
  // Whether a note with "warning" is expected: true where a value was clamped or was NaN, false
  // where it was only rounded.
  bool clampNote;
};

template <typename T>
void Append(std::vector<uint8_t>& out, double v, bool be) {
  if (be)
    AppendBE<T>(out, T(v));
  else
    AppendLE<T>(out, T(v));
}

// Picks the sample type by its name. A name without a branch here adds no bytes, so a new type in
// the table needs its own line.
std::vector<uint8_t> Encode(const RawTypeCase& c) {
  std::vector<uint8_t> out;
  const std::string t = c.type;
  for (double v : c.values) {
    if (t == "int8") Append<int8_t>(out, v, c.bigEndian);
    if (t == "uint8") Append<uint8_t>(out, v, c.bigEndian);
    if (t == "int16") Append<int16_t>(out, v, c.bigEndian);
    if (t == "uint16") Append<uint16_t>(out, v, c.bigEndian);
    if (t == "int32") Append<int32_t>(out, v, c.bigEndian);
    if (t == "uint32") Append<uint32_t>(out, v, c.bigEndian);
    if (t == "float32") Append<float>(out, v, c.bigEndian);
    if (t == "float64") Append<double>(out, v, c.bigEndian);
  }
  return out;
}

TEST(RawReader, ConvertsEveryTypeAndByteOrder) {
  // Values outside int16 go to the nearest limit, so 40000 gives 32767. Halves round away from
  // zero: 0.5 gives 1 and -1.5 gives -2. NaN gives 0. In the big-endian int16 case 258 is 0x0102,
  // which would read as 513 in the wrong order.
  const RawTypeCase cases[] = {
      {"int8", false, {-128, -1, 0, 127}, {-128, -1, 0, 127}, false},
      {"uint8", true, {0, 1, 128, 255}, {0, 1, 128, 255}, false},
      {"int16", false, {-32768, -1, 1, 32767}, {-32768, -1, 1, 32767}, false},
      {"int16", true, {-32768, -2, 258, 32767}, {-32768, -2, 258, 32767}, false},
      {"uint16", false, {0, 32767, 32768, 65535}, {0, 32767, 32767, 32767}, true},
      {"uint16", true, {1, 256, 40000, 2}, {1, 256, 32767, 2}, true},
      {"int32", false, {-40000, -32768, 32767, 70000}, {-32768, -32768, 32767, 32767}, true},
      {"int32", true, {-5, 65536, 3, -65536}, {-5, 32767, 3, -32768}, true},
      {"uint32", false, {0, 100, 4000000000.0, 32767}, {0, 100, 32767, 32767}, true},
      {"float32", false, {-1.5, 2.4, 1e9, -1e9}, {-2, 2, 32767, -32768}, true},
      {"float32", true, {0.5, -0.5, 100.25, 7}, {1, -1, 100, 7}, false},
      {"float64", false, {-1000.75, 3.5, 1e300, 12}, {-1001, 4, 32767, 12}, true},
      {"float64", true, {std::nan(""), 1, 2, 3}, {0, 1, 2, 3}, true},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.type) + (c.bigEndian ? " BE" : " LE"));
    const std::string path = dir.file("v.raw");
    // Three bytes also put the samples at an odd offset, so wider types can't count on being
    // aligned in the file.
    std::vector<uint8_t> bytes = {0xAA, 0xBB, 0xCC};  // header to skip
    const auto body = Encode(c);
    bytes.insert(bytes.end(), body.begin(), body.end());
    WriteBytes(path, bytes);
    InputOptions o;
    o.path = path;
    RawOptions r;
    r.size = {2, 2, 1};
    r.type = c.type;
    r.bigEndian = c.bigEndian;
    r.spacing = {0.5, 0.75, 2.0};
    r.headerBytes = 3;
    o.raw = r;
    Volume v = OpenVolume(o);
    ASSERT_EQ(v.size(), (std::array<int32_t, 3>{2, 2, 1}));
    EXPECT_EQ(v.spacing(), (Vec3{0.5, 0.75, 2.0}));
    // The four samples fill a 2x2x1 volume and are compared in storage order.
    std::vector<int16_t> got(v.voxels().begin(), v.voxels().end());
    EXPECT_EQ(got, c.expected);
    EXPECT_EQ(HasNote(v, "warning"), c.clampNote);
  }
}

TEST(RawReader, KeepsSliceOrderAndLayout) {
  TempDir dir;
  std::vector<uint8_t> bytes;
  for (int16_t n = 0; n < 3 * 2 * 4; ++n) AppendLE<int16_t>(bytes, int16_t(n * 7 - 50));
  WriteBytes(dir.file("a.raw"), bytes);
  InputOptions o;
  o.path = dir.file("a.raw");
  o.raw = RawOptions{{3, 2, 4}, "int16", false, {1, 1, 1}, 0};
  const Volume v = OpenVolume(o);
  // All 24 values differ, so swapped axes or reversed slices would show. Voxel (1,1,2) is number
  // 16 and holds 16 * 7 - 50 = 62.
  for (int k = 0; k < 4; ++k)
    for (int j = 0; j < 2; ++j)
      for (int i = 0; i < 3; ++i) EXPECT_EQ(v.at(i, j, k), (k * 6 + j * 3 + i) * 7 - 50);
}

struct BadRawCase {
  const char* name;
  std::array<int32_t, 3> size;
  const char* type;
  Vec3 spacing;
  uint64_t headerBytes;
  size_t fileBytes;  // bytes actually in the file
  const char* message;
};

TEST(RawReader, RejectsBadInput) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // 4x4x2 int16 voxels take 64 bytes, so 63 and 65 miss by one, and a 2-byte header makes 64 too
  // few. In "header overflow" the voxels alone need only 2^31 bytes; it is adding the header that
  // passes 64 bits. The spacing and type cases have the full 64 bytes, leaving one fault each.
  const BadRawCase cases[] = {
      {"short", {4, 4, 2}, "int16", {1, 1, 1}, 0, 63, "too short"},
      {"long", {4, 4, 2}, "int16", {1, 1, 1}, 0, 65, "too long"},
      {"header makes it short", {4, 4, 2}, "int16", {1, 1, 1}, 2, 64, "too short"},
      {"overflow", {2147483647, 2147483647, 2147483647}, "float64", {1, 1, 1}, 0, 8, "overflow"},
      {"header overflow", {1024, 1024, 1024}, "int16", {1, 1, 1}, UINT64_MAX - 10, 8, "overflow"},
      {"zero size", {4, 0, 2}, "int16", {1, 1, 1}, 0, 0, "not positive"},
      {"negative size", {4, 4, -2}, "int16", {1, 1, 1}, 0, 64, "not positive"},
      {"zero spacing", {4, 4, 2}, "int16", {1, 0, 1}, 0, 64, "spacing"},
      {"negative spacing", {4, 4, 2}, "int16", {-1, 1, 1}, 0, 64, "spacing"},
      {"NaN spacing", {4, 4, 2}, "int16", {1, 1, nan}, 0, 64, "spacing"},
      {"unknown type", {4, 4, 2}, "int12", {1, 1, 1}, 0, 64, "unknown raw type"},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.file("bad.raw");
    WriteBytes(path, std::vector<uint8_t>(c.fileBytes, 1));
    InputOptions o;
    o.path = path;
    o.raw = RawOptions{c.size, c.type, false, c.spacing, c.headerBytes};
    try {
      OpenVolume(o);
      ADD_FAILURE() << "accepted";
    } catch (const InputError& e) {
      const std::string what = e.what();
      EXPECT_NE(what.find(c.message), std::string::npos) << what;
      // The message must stay on a single line.
      EXPECT_EQ(what.find('\n'), std::string::npos) << what;
    }
  }
}

TEST(RawReader, RejectsMissingPathAndDirectory) {
  TempDir dir;
  InputOptions o;
  // These options are valid in themselves, so the path is what gets refused.
  o.raw = RawOptions{{1, 1, 1}, "int16", false, {1, 1, 1}, 0};
  o.path = dir.file("nothing.raw");
  EXPECT_THROW(OpenVolume(o), InputError);
  o.path = dir.path().string();
  EXPECT_THROW(OpenVolume(o), InputError);
  o.path = "";
  EXPECT_THROW(OpenVolume(o), InputError);
}

}  // namespace
}  // namespace tarvelin::toolkit
