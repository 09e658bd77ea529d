#include <gtest/gtest.h>
#include <zlib.h>

#include <cmath>
#include <cstring>

#include "geometry_util.h"
#include "io_internal.h"
#include "tarvelin/io.h"
#include "test_util.h"

namespace tarvelin::toolkit {
namespace {

using testing::ExpectCanonicalAxes;
using testing::ExpectSameAnatomy;
using testing::NumberedVolume;
using testing::TempDir;

struct OrientCase {
  const char* name;
  Mat3 dir;
  bool reoriented;
};

const double kC = std::cos(0.3), kS = std::sin(0.3);
const OrientCase kOrientCases[] = {
    {"LPS axial", {{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}}, false},
    {"RAS axial", {{{-1, 0, 0}, {0, -1, 0}, {0, 0, 1}}}, true},
    {"LPI (feet first)", {{{1, 0, 0}, {0, 1, 0}, {0, 0, -1}}}, true},
    {"sagittal PSR", {{{0, 0, -1}, {1, 0, 0}, {0, -1, 0}}}, true},
    {"coronal LIP", {{{1, 0, 0}, {0, 0, 1}, {0, -1, 0}}}, true},
    {"oblique", {{{kC, -kS, 0}, {kS, kC, 0}, {0, 0, 1}}}, false},
};

TEST(NiftiReader, RoundTripKeepsAnatomyAndCanonicalAxes) {
  TempDir dir;
  for (const auto& c : kOrientCases) {
    for (const char* ext : {".nii", ".nii.gz"}) {
      SCOPED_TRACE(std::string(c.name) + ext);
      const Volume src = NumberedVolume({5, 4, 3}, {0.5, 0.75, 2.5}, {-10, 20.5, 3}, c.dir);
      const std::string path = dir.file(std::string("v") + ext);
      WriteNifti(src, path);
      const Volume got = OpenVolume({path, std::nullopt, ""});
      ExpectSameAnatomy(src, got);
      if (std::string(c.name) != "oblique") ExpectCanonicalAxes(got);
      bool noted = false;
      for (const auto& n : got.notes) noted = noted || n.find("reoriented") != std::string::npos;
      EXPECT_EQ(noted, c.reoriented);
      if (std::string(c.name) == "oblique") {
        bool oblique = false;
        for (const auto& n : got.notes) oblique = oblique || n.find("oblique") != std::string::npos;
        EXPECT_TRUE(oblique);
      }
    }
  }
}

TEST(NiftiReader, IdentityGeometryIsReadExactly) {
  TempDir dir;
  const Volume src = NumberedVolume({3, 2, 2}, {0.9, 0.9, 1.5}, {1, 2, 3}, kIdentityDirection);
  WriteNifti(src, dir.file("a.nii"));
  const Volume got = OpenVolume({dir.file("a.nii"), std::nullopt, ""});
  EXPECT_EQ(got.size(), src.size());
  for (int d = 0; d < 3; ++d) {
    EXPECT_NEAR(got.spacing()[size_t(d)], src.spacing()[size_t(d)], 1e-6);
    EXPECT_NEAR(got.origin()[size_t(d)], src.origin()[size_t(d)], 1e-6);
  }
  EXPECT_TRUE(std::equal(got.voxels().begin(), got.voxels().end(), src.voxels().begin()));
}

// A NIfTI-1 header built field by field, for datatypes and damage.
std::vector<uint8_t> Header1(int16_t datatype, std::array<int16_t, 8> dim, float slope, float inter,
                             bool big = false) {
  std::vector<uint8_t> h(352, 0);
  auto put16 = [&](size_t off, int16_t v) {
    uint16_t u = uint16_t(v);
    h[off + (big ? 1 : 0)] = uint8_t(u & 0xFF);
    h[off + (big ? 0 : 1)] = uint8_t(u >> 8);
  };
  auto put32 = [&](size_t off, uint32_t u) {
    for (size_t b = 0; b < 4; ++b) h[off + (big ? 3 - b : b)] = uint8_t(u >> (8 * b));
  };
  auto putf = [&](size_t off, float f) {
    uint32_t u;
    std::memcpy(&u, &f, 4);
    put32(off, u);
  };
  put32(0, 348);
  for (size_t d = 0; d < 8; ++d) put16(40 + 2 * d, dim[d]);
  put16(70, datatype);
  for (size_t d = 1; d < 4; ++d) putf(76 + 4 * d, 1.0f);
  putf(108, 352.0f);
  putf(112, slope);
  putf(116, inter);
  std::memcpy(h.data() + 344, "n+1\0", 4);
  return h;
}

// A 4-D file labels its volumes by time only where its header gives a time
// axis: a time unit, a positive step, and no fifth dimension.
TEST(NiftiReader, LabelsTimeSeriesVolumes) {
  struct Case {
    const char* name;
    uint8_t units;
    float step, offset;
    int16_t ndim;
    std::vector<std::string> labels;
  };
  const Case cases[] = {
      {"seconds from an offset", 2 | 8, 2.5f, 1.0f, 4, {"1.000 s", "3.500 s", "6.000 s"}},
      {"milliseconds", 2 | 16, 500.0f, 0.0f, 4, {"0.000 s", "0.500 s", "1.000 s"}},
      {"microseconds", 2 | 24, 250000.0f, -0.0f, 4, {"0.000 s", "0.250 s", "0.500 s"}},
      {"no unit", 2, 2.0f, 0.0f, 4, {}},
      {"hertz is not a time", 2 | 32, 2.0f, 0.0f, 4, {}},
      {"zero step", 2 | 8, 0.0f, 0.0f, 4, {}},
      {"a fifth dimension", 2 | 8, 2.0f, 0.0f, 5, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto bytes = Header1(4, {c.ndim, 2, 1, 1, 3, 1, 1, 1}, 1, 0);
    std::memcpy(bytes.data() + 92, &c.step, 4);  // pixdim[4]
    bytes[123] = c.units;                        // xyzt_units
    std::memcpy(bytes.data() + 132, &c.offset, 4);  // toffset
    for (int16_t n = 0; n < 6; ++n) testing::AppendLE<int16_t>(bytes, n);
    const Volume v = io_detail::ReadNiftiBytes(bytes, "t", 1);
    EXPECT_EQ(v.acquisition.volumeCount, 3);
    EXPECT_EQ(v.acquisition.volumeLabels, c.labels);
    if (!c.labels.empty()) {
      bool noted = false;
      for (const auto& n : v.notes) noted = noted || n.find("volume 1 is shown (" + c.labels[1] + ")") != std::string::npos;
      EXPECT_TRUE(noted);
    }
  }
}

struct TypeCase {
  int16_t datatype;
  std::vector<uint8_t> sample;  // one voxel, little-endian
  float slope, inter;
  int16_t expected;
};

TEST(NiftiReader, ConvertsDatatypesWithScaling) {
  const TypeCase cases[] = {
      {2, {200}, 0, 0, 200},                       // uint8, slope 0 means none
      {256, {0xFE}, 2, 1, -3},                     // int8 * 2 + 1
      {4, {0x18, 0xFC}, 1, -1024, -2024},          // int16 -1000 - 1024
      {512, {0xFF, 0xFF}, 1, 0, 32767},            // uint16 65535 clamps
      {8, {0x40, 0x42, 0x0F, 0x00}, 0.001f, 0, 1000},  // int32 1e6 * 0.001
      {768, {0x10, 0, 0, 0}, 1, 0, 16},            // uint32
      {16, {0x00, 0x00, 0x20, 0xC1}, 1, 0, -10},   // float32 -10
      {64, {0, 0, 0, 0, 0, 0, 0xF8, 0x3F}, 3, 0, 5},  // float64 1.5 * 3 = 4.5 -> 5
      {1024, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, 1, 0, -1},  // int64
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.datatype);
    auto bytes = Header1(c.datatype, {3, 1, 1, 1, 1, 1, 1, 1}, c.slope, c.inter);
    bytes.insert(bytes.end(), c.sample.begin(), c.sample.end());
    const Volume v = io_detail::ReadNiftiBytes(bytes, "t");
    EXPECT_EQ(v.at(0, 0, 0), c.expected);
  }
}

TEST(NiftiReader, ReadsBigEndianNifti2AndFirstOf4D) {
  // Big-endian NIfTI-1, int16 values 1..4.
  auto be = Header1(4, {2, 2, 2, 1, 1, 1, 1, 1}, 1, 0, true);
  for (uint8_t n = 1; n <= 4; ++n) be.insert(be.end(), {0, n});
  // No qform/sform: the axes are taken as RAS, so i and j come back reversed.
  const Volume v = io_detail::ReadNiftiBytes(be, "be");
  EXPECT_EQ(v.at(0, 0, 0), 4);
  EXPECT_EQ(v.at(1, 0, 0), 3);

  // 4-D: 2x1x1 voxels, 3 volumes; the first volume is kept and noted.
  auto four = Header1(4, {4, 2, 1, 1, 3, 1, 1, 1}, 1, 0);
  for (int16_t n = 0; n < 6; ++n) testing::AppendLE<int16_t>(four, int16_t(n + 7));
  const Volume f = io_detail::ReadNiftiBytes(four, "4d");
  EXPECT_EQ(f.size(), (std::array<int32_t, 3>{2, 1, 1}));
  EXPECT_EQ(f.at(0, 0, 0), 8);
  EXPECT_EQ(f.at(1, 0, 0), 7);
  bool noted = false;
  for (const auto& n : f.notes) noted = noted || n.find("first volume") != std::string::npos;
  EXPECT_TRUE(noted);
  EXPECT_EQ(f.acquisition.volumeCount, 3);
  EXPECT_TRUE(f.acquisition.volumeLabels.empty());  // no time unit in the header
  // Any volume by its index; past the last one is an error that says so.
  const Volume third = io_detail::ReadNiftiBytes(four, "4d", 2);
  EXPECT_EQ(third.at(0, 0, 0), 12);
  EXPECT_EQ(third.at(1, 0, 0), 11);
  EXPECT_EQ(third.acquisition.volumeIndex, 2);
  try {
    io_detail::ReadNiftiBytes(four, "4d", 3);
    ADD_FAILURE() << "accepted";
  } catch (const InputError& e) {
    EXPECT_STREQ(e.what(), "4d: volume 3 asked for, the file holds 3 volumes (0 to 2)");
  }

  // NIfTI-2, little-endian, float64 data, 2x1x1.
  std::vector<uint8_t> h2(544, 0);
  auto put = [&](size_t off, auto x) { std::memcpy(h2.data() + off, &x, sizeof x); };
  put(0, int32_t(540));
  std::memcpy(h2.data() + 4, "n+2\0\r\n\032\n", 8);
  put(12, int16_t(64));
  put(16, int64_t(3));
  put(24, int64_t(2));
  put(32, int64_t(1));
  put(40, int64_t(1));
  for (size_t d = 1; d < 4; ++d) put(104 + 8 * d, 2.0);
  put(168, int64_t(544));
  testing::AppendLE<double>(h2, -7.25);
  testing::AppendLE<double>(h2, 40000.0);
  const Volume n2 = io_detail::ReadNiftiBytes(h2, "n2");
  EXPECT_EQ(n2.at(1, 0, 0), -7);
  EXPECT_EQ(n2.at(0, 0, 0), 32767);
  EXPECT_EQ(n2.spacing()[0], 2.0);
}


struct BadCase {
  const char* name;
  std::vector<uint8_t> bytes;
  const char* message;
};

// Uneven slice positions cannot be stored in NIfTI: the writer resamples
// them to even spacing at their real positions instead of writing slices
// where they are not.
TEST(NiftiWriter, UnevenSlicesAreResampledAtTheirRealPositions) {
  TempDir dir;
  Volume v({2, 2, 5}, {1, 1, 1}, {5, 6, 7}, kIdentityDirection);
  v.setSlicePositions({0, 1, 2, 6, 7});  // 3 mm missing after slice 2
  for (int32_t k = 0; k < 5; ++k)
    for (int16_t& x : std::span<int16_t>(v.slice(k), 4)) x = int16_t(100 * k);
  std::string note;
  WriteNifti(v, dir.file("u.nii"), &note);
  EXPECT_NE(note.find("resampled to 8 even slices 1.000 mm apart"), std::string::npos) << note;
  const Volume got = OpenVolume({dir.file("u.nii"), std::nullopt, ""});
  ASSERT_EQ(got.slices(), 8);
  EXPECT_NEAR(got.spacing()[2], 1.0, 1e-6);
  // Each written slice holds what the series had at that height: slices at
  // 0, 1, 2 mm, then 3..5 mm blended between the images at 2 and 6 mm.
  const int16_t want[8] = {0, 100, 200, 225, 250, 275, 300, 400};
  for (int32_t k = 0; k < 8; ++k) EXPECT_EQ(got.at(1, 1, k), want[k]) << k;
  const Vec3 top = got.indexToPhysical({0, 0, 7});
  EXPECT_NEAR(top[2], 7 + 7, 1e-4);  // the last image's real height
  // Evenly spaced volumes are written as they are.
  Volume even({2, 2, 3}, {1, 1, 2});
  even.setSlicePositions({0, 2, 4});
  WriteNifti(even, dir.file("e.nii"), &note);
  EXPECT_TRUE(note.empty());
  EXPECT_EQ(OpenVolume({dir.file("e.nii"), std::nullopt, ""}).slices(), 3);
}

TEST(NiftiReader, RejectsBadHeaders) {
  auto good = [] {
    auto b = Header1(4, {3, 2, 2, 2, 1, 1, 1, 1}, 1, 0);
    b.resize(b.size() + 16, 0);
    return b;
  };
  auto patch16 = [](std::vector<uint8_t> b, size_t off, int16_t v) {
    std::memcpy(b.data() + off, &v, 2);
    return b;
  };
  auto patchf = [](std::vector<uint8_t> b, size_t off, float v) {
    std::memcpy(b.data() + off, &v, 4);
    return b;
  };
  auto truncated = good();
  truncated.resize(truncated.size() - 1);
  auto gzTrunc = testing::Deflate(good(), testing::kGzipWindow);
  gzTrunc.resize(gzTrunc.size() / 2);
  auto shortHeader = good();
  shortHeader.resize(200);
  const BadCase cases[] = {
      {"truncated voxels", truncated, "truncated"},
      {"truncated header", shortHeader, "truncated NIfTI header"},
      {"truncated gzip", gzTrunc, "truncated"},
      {"zero dimension", patch16(good(), 44, 0), "not positive"},
      {"negative dimension", patch16(good(), 42, -2), "not positive"},
      {"huge dimensions", patch16(patch16(patch16(good(), 42, 32767), 44, 32767), 46, 32767),
       "truncated"},
      {"bad dim[0]", patch16(good(), 40, 9), "dim[0]"},
      {"complex datatype", patch16(good(), 70, 32), "unsupported NIfTI datatype"},
      {"RGB datatype", patch16(good(), 70, 128), "unsupported NIfTI datatype"},
      {"zero spacing", patchf(good(), 84, 0.0f), "spacing"},
      {"negative spacing", patchf(good(), 80, -1.0f), "spacing"},
      {"NaN spacing", patchf(good(), 88, std::nanf("")), "spacing"},
      {"spacing 1e38 (a voxel 1e38 mm away)", patchf(good(), 80, 1e38f), "geometry out of range"},
      {"vox_offset inside header", patchf(good(), 108, 10.0f), "vox_offset"},
      {"vox_offset past end", patchf(good(), 108, 1e6f), "truncated"},
      {"bad magic", [&] { auto b = good(); b[345] = 'x'; return b; }(), "magic"},
      {"not NIfTI", std::vector<uint8_t>(400, 7), "not a NIfTI file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      io_detail::ReadNiftiBytes(c.bytes, "bad.nii");
      ADD_FAILURE() << "accepted";
    } catch (const InputError& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
  }
}

}  // namespace
}  // namespace tarvelin::toolkit

namespace tarvelin::toolkit {
namespace {

// With the sform switched off, the qform (quaternion, qfac and offset) must
// place every voxel where the sform did.
TEST(NiftiReader, QformAloneGivesTheSameAnatomy) {
  testing::TempDir dir;
  for (const auto& c : kOrientCases) {
    SCOPED_TRACE(c.name);
    const Volume src = testing::NumberedVolume({4, 3, 5}, {0.7, 1.1, 2.0}, {5, -6, 7}, c.dir);
    const std::string path = dir.file("q.nii");
    WriteNifti(src, path);
    std::vector<uint8_t> bytes = io_detail::ReadFile(path);
    int16_t qformCode, sformCode;
    std::memcpy(&qformCode, bytes.data() + 252, 2);
    ASSERT_EQ(qformCode, 1);  // the writer's axes are orthonormal in every case
    sformCode = 0;
    std::memcpy(bytes.data() + 254, &sformCode, 2);
    const Volume got = io_detail::ReadNiftiBytes(bytes, "q.nii");
    // The quaternion is stored as three float32 values and its real part
    // recomputed from them: near a half turn (the coronal case) that part
    // is tiny and keeps only a few digits, so allow 1/100 voxel.
    ExpectSameAnatomy(src, got, 1e-2);
    bool fromQform = false;
    for (const auto& n : got.notes) fromQform = fromQform || n.find("qform") != std::string::npos;
    EXPECT_TRUE(fromQform);
  }
}

}  // namespace
}  // namespace tarvelin::toolkit
