#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>

#include "geometry_util.h"
#include "io_internal.h"
#include "tarvelin/io.h"
#include "test_util.h"

namespace tarvelin::toolkit {
namespace {

using testing::AppendBE;
using testing::AppendLE;
using testing::TempDir;
using testing::WriteBytes;
using testing::WriteText;


// 3x2x2 int16 voxels numbered 0..11, little- or big-endian.
std::vector<uint8_t> Body(bool big) {
  std::vector<uint8_t> b;
  // The values run from -500 to 600, so a wrong byte order shows at once: -500 is 0xFE0C, and with
  // its bytes swapped it would read as 3326.
  for (int16_t n = 0; n < 12; ++n) big ? AppendBE<int16_t>(b, int16_t(n * 100 - 500)) : AppendLE<int16_t>(b, int16_t(n * 100 - 500));
  return b;
}

// Value that Body stored at index (i,j,k), with i running fastest: 3 voxels to a row and 6 to a
// slice. (2,1,1) is voxel 11 and holds 600.
int16_t Numbered(int i, int j, int k) { return int16_t((k * 6 + j * 3 + i) * 100 - 500); }

struct FormatCase {
  const char* name;
  std::string header;
  // big and gzip shape the body, while the reader is told the same things by the endian and
  // encoding lines in header. The two must agree within a case.
  bool big, gzip, zlib;
  // Where stored voxel (i,j,k) lands after reading: flips per axis.
  bool flipI, flipJ;
  // Expected lengths of the space direction vectors, or the plain spacings where the header gives
  // no directions.
  Vec3 spacing;
};

TEST(NrrdReader, ReadsEncodingsSpacesAndByteOrders) {
  // Volumes come back in LPS axes. The RAS case therefore has i and j reversed and voxel (0,0,0)
  // must equal Numbered(2,1,0), which is 0. A header with an unnamed space, or with spacings
  // alone, is expected back unflipped.
  const FormatCase cases[] = {
      {"raw LPS", "NRRD0004\ntype: short\ndimension: 3\nsizes: 3 2 2\nendian: little\n"
                  "encoding: raw\nspace: left-posterior-superior\n"
                  "space directions: (0.5,0,0) (0,0.7,0) (0,0,2)\nspace origin: (1,2,3)\n\n",
       false, false, false, false, false, {0.5, 0.7, 2}},
      {"gzip RAS big", "NRRD0005\n# comment\ntype: int16\ndimension: 3\nsizes: 3 2 2\n"
                       "endian: big\nencoding: gzip\nspace: RAS\nkey:=value\n"
                       "space directions: (1,0,0) (0,1,0) (0,0,1.5)\n\n",
       true, true, false, true, true, {1, 1, 1.5}},
      {"unnamed space", "NRRD0005\ntype: short\ndimension: 3\nsizes: 3 2 2\nendian: little\n"
                        "encoding: raw\nspace dimension: 3\n"
                        "space directions: (2,0,0) (0,1,0) (0,0,1)\n\n",
       false, false, false, false, false, {2, 1, 1}},
      {"spacings only", "NRRD0004\ntype: signed short\ndimension: 3\nsizes: 3 2 2\n"
                        "endian: little\nencoding: raw\nspacings: 0.9 0.8 3\n\n",
       false, false, false, false, false, {0.9, 0.8, 3}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto body = Body(c.big);
    // Only the voxel data is compressed; the header stays plain text in front of it.
    if (c.gzip) body = testing::Deflate(body, testing::kGzipWindow);
    const Volume v = io_detail::ReadNrrdBytes(testing::Concat(c.header, body), "t.nrrd", "");
    ASSERT_EQ(v.size(), (std::array<int32_t, 3>{3, 2, 2}));
    for (int d = 0; d < 3; ++d) EXPECT_NEAR(v.spacing()[size_t(d)], c.spacing[size_t(d)], 1e-9);
    for (int k = 0; k < 2; ++k)
      for (int j = 0; j < 2; ++j)
        for (int i = 0; i < 3; ++i)
          EXPECT_EQ(v.at(i, j, k), Numbered(c.flipI ? 2 - i : i, c.flipJ ? 1 - j : j, k));
  }
}

// The header names its data file without a folder, so the file has to be found next to the .nhdr.
// This header also ends without a blank line, which is accepted here because no voxel data follows
// it.
TEST(NrrdReader, ReadsDetachedData) {
  TempDir dir;
  WriteBytes(dir.file("d.raw.gz"), testing::Deflate(Body(false), testing::kGzipWindow));
  WriteText(dir.file("d.nhdr"), "NRRD0004\ntype: short\ndimension: 3\nsizes: 3 2 2\n"
                                "endian: little\nencoding: gzip\nspacings: 1 1 1\n"
                                "data file: d.raw.gz\n");
  const Volume v = OpenVolume({dir.file("d.nhdr"), std::nullopt, ""});
  // This is the last of the 12 voxels, 600, so it is right only if the data was unpacked to its
  // end.
  EXPECT_EQ(v.at(2, 1, 1), Numbered(2, 1, 1));
}

TEST(MetaImageReader, ReadsLocalSeparateAndCompressedData) {
  TempDir dir;
  const std::string common =
      "ObjectType = Image\nNDims = 3\nDimSize = 3 2 2\nElementType = MET_SHORT\n"
      "ElementSpacing = 0.5 0.6 1.25\nOffset = -1 -2 -3\n";
  // .mha, local data.
  WriteBytes(dir.file("a.mha"), testing::Concat(common + "ElementDataFile = LOCAL\n", Body(false)));
  // .mha, big-endian and zlib-compressed.
  const auto packed = testing::Deflate(Body(true), testing::kZlibWindow);
  // Byte order applies to the voxels after unpacking, so this file needs inflating first and
  // swapping second. CompressedDataSize is the packed length, not the 24 bytes of voxels.
  WriteBytes(dir.file("b.mha"),
             testing::Concat(common + "BinaryDataByteOrderMSB = True\nCompressedData = True\n"
                             "CompressedDataSize = " + std::to_string(packed.size()) +
                        "\nElementDataFile = LOCAL\n",
                    packed));
  // .mhd + .raw, axes given by TransformMatrix: i runs to patient right.
  WriteBytes(dir.file("c.raw"), Body(false));
  // The first three matrix numbers are the direction of i. With -1 there the reader has to reverse
  // i to reach LPS, which the checks below allow for through flipI.
  WriteText(dir.file("c.mhd"), common + "TransformMatrix = -1 0 0 0 1 0 0 0 1\n"
                                        "ElementDataFile = c.raw\n");
  for (const char* name : {"a.mha", "b.mha", "c.mhd"}) {
    SCOPED_TRACE(name);
    const Volume v = OpenVolume({dir.file(name), std::nullopt, ""});
    ASSERT_EQ(v.size(), (std::array<int32_t, 3>{3, 2, 2}));
    EXPECT_EQ(v.spacing(), (Vec3{0.5, 0.6, 1.25}));
    const bool flipI = std::string(name) == "c.mhd";
    for (int k = 0; k < 2; ++k)
      for (int j = 0; j < 2; ++j)
        for (int i = 0; i < 3; ++i) EXPECT_EQ(v.at(i, j, k), Numbered(flipI ? 2 - i : i, j, k));
    // The physical position of the first stored voxel is kept.
    const Vec3 p = v.indexToPhysical({flipI ? 2.0 : 0.0, 0, 0});
    // For c.mhd the stored voxels run from x = -1 to -1 - 2 * 0.5 = -2. After the flip index 0
    // lies at -2 and the first stored voxel at index 2, still at x = -1 as Offset says.
    EXPECT_NEAR(p[0], -1, 1e-9);
    EXPECT_NEAR(p[1], -2, 1e-9);
    EXPECT_NEAR(p[2], -3, 1e-9);
  }
}

struct BadText {
  const char* name;
  std::string text;
  // Piece of text that the error must contain; the rest of the wording is free to change.
  const char* message;
};

// Every case refused by read(bytes) with an InputError naming its fault.
template <size_t N, class Read>
void ExpectRefused(const BadText (&cases)[N], Read read) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Copying by iterators keeps the zero bytes of the voxel data, where a C string would stop at
    // the first one.
    std::vector<uint8_t> bytes(c.text.begin(), c.text.end());
    try {
      read(bytes);
      // Records a failure without leaving the loop, so the remaining cases still run. An exception
      // of another type is not caught here and fails the whole test.
      ADD_FAILURE() << "accepted";
    } catch (const InputError& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
  }
}

TEST(NrrdReader, RejectsBadHeaders) {
  const std::string head = "NRRD0004\ntype: short\ndimension: 3\n";
  const std::string tail = "endian: little\nencoding: raw\n\n";
  const std::string twelve(24, '\0');
  const BadText cases[] = {
      {"truncated data", head + "sizes: 3 2 2\n" + tail + std::string(23, '\0'), "truncated"},
      {"no blank line", head + "sizes: 3 2 2\nendian: little\n", "truncated NRRD header"},
      {"overflow", head + "sizes: 2000000000 2000000000 2000000000\n" + tail + twelve, "overflow"},
      {"beyond file", head + "sizes: 3000 2000 1000\n" + tail + twelve, "truncated"},
      {"zero size", head + "sizes: 3 0 2\n" + tail, "not positive"},
      {"negative size", head + "sizes: 3 -2 2\n" + tail, "not positive"},
      {"zero spacing", head + "sizes: 3 2 2\nspacings: 1 0 1\n" + tail + twelve, "spacing"},
      {"negative spacing", head + "sizes: 3 2 2\nspacings: 1 1 -1\n" + tail + twelve, "spacing"},
      {"spacing putting a voxel at infinity", head + "sizes: 3 2 2\nspacings: 1e308 1e308 1\n" + tail + twelve,
       "geometry out of range"},
      {"origin 1e300 mm away", head + "sizes: 3 2 2\nspace: LPS\nspace directions: (1,0,0) (0,1,0) (0,0,1)\n"
       "space origin: (1e300,0,0)\n" + tail + twelve, "geometry out of range"},
      {"unsupported type", "NRRD0004\ntype: block\ndimension: 3\nsizes: 3 2 2\n" + tail, "unsupported NRRD type"},
      {"unsupported encoding", head + "sizes: 3 2 2\nendian: little\nencoding: bzip2\n\n", "unsupported NRRD encoding"},
      {"4-D", "NRRD0004\ntype: short\ndimension: 4\nsizes: 3 2 2 2\n" + tail, "dimension"},
      {"no magic", "NRRX0004\n", "not a NRRD"},
      {"garbage line", head + "sizes 3 2 2\n" + tail, "malformed"},
      {"bad vector", head + "sizes: 3 2 2\nspace: LPS\nspace directions: (1,0) (0,1,0) (0,0,1)\n" + tail + twelve, "space direction"},
      {"zero axis", head + "sizes: 3 2 2\nspace: LPS\nspace directions: (0,0,0) (0,1,0) (0,0,1)\n" + tail + twelve, "zero"},
  };
  ExpectRefused(cases, [](const std::vector<uint8_t>& bytes) {
    io_detail::ReadNrrdBytes(bytes, "bad.nrrd", "");
  });
}

TEST(MetaImageReader, RejectsBadHeaders) {
  const std::string head = "ObjectType = Image\nNDims = 3\n";
  const std::string type = "ElementType = MET_SHORT\n";
  const std::string local = "ElementDataFile = LOCAL\n";
  const std::string twelve(24, '\0');
  const BadText cases[] = {
      {"truncated", head + "DimSize = 3 2 2\n" + type + local + std::string(20, '\0'), "truncated"},
      {"overflow", head + "DimSize = 3000000000 3000000000 3000000000\n" + type + local, "too large"},
      {"beyond file", head + "DimSize = 1000 1000 1000\n" + type + local + twelve, "truncated"},
      {"zero size", head + "DimSize = 3 0 2\n" + type + local, "not positive"},
      {"negative size", head + "DimSize = -3 2 2\n" + type + local, "not positive"},
      {"zero spacing", head + "DimSize = 3 2 2\nElementSpacing = 0 1 1\n" + type + local + twelve, "spacing"},
      {"negative spacing", head + "DimSize = 3 2 2\nElementSpacing = 1 -1 1\n" + type + local + twelve, "spacing"},
      {"spacing putting a voxel 2e30 mm away", head + "DimSize = 3 2 2\nElementSpacing = 1e30 1 1\n" + type + local + twelve,
       "geometry out of range"},
      {"unsupported type", head + "DimSize = 3 2 2\nElementType = MET_FLOAT_ARRAY\n" + local, "unsupported"},
      {"channels", head + "DimSize = 3 2 2\nElementNumberOfChannels = 3\n" + type + local, "channels"},
      {"no data file", head + "DimSize = 3 2 2\n" + type, "ElementDataFile"},
      {"bad number", head + "DimSize = 3 two 2\n" + type + local, "bad number"},
      {"not an image", "ObjectType = Tube\nNDims = 3\n" + local, "not an image"},
      {"corrupt zlib", head + "DimSize = 3 2 2\nCompressedData = True\n" + type + local + twelve, "corrupt"},
      {"separate data without a folder", head + "DimSize = 3 2 2\n" + type + "ElementDataFile = x.raw\n", "cannot be read"},
  };
  ExpectRefused(cases, [](const std::vector<uint8_t>& bytes) {
    io_detail::ReadMetaImageBytes(bytes, "bad.mha", "");
  });
}

TEST(MetaImageReader, RejectsSeparateDataOfTheWrongSize) {
  TempDir dir;
  const std::string h = "ObjectType = Image\nNDims = 3\nDimSize = 3 2 2\nElementType = MET_SHORT\n"
                        "ElementDataFile = d.raw\n";
  WriteText(dir.file("d.mhd"), h);
  // The header calls for exactly 24 bytes. One less and one more are both refused, so a separate
  // file must match in size and not merely be long enough.
  for (size_t n : {size_t(23), size_t(25)}) {
    WriteBytes(dir.file("d.raw"), std::vector<uint8_t>(n, 0));
    EXPECT_THROW(OpenVolume({dir.file("d.mhd"), std::nullopt, ""}), InputError) << n;
  }
  // The header is still there but now points to nothing, and that too must surface as an
  // InputError.
  std::filesystem::remove(dir.file("d.raw"));
  EXPECT_THROW(OpenVolume({dir.file("d.mhd"), std::nullopt, ""}), InputError);
}

}  // namespace
}  // namespace tarvelin::toolkit
