#include <gtest/gtest.h>

#include <gdcmAttribute.h>
#include <gdcmReader.h>
#include <gdcmWriter.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>

#include "geometry_util.h"
#include "dicom_internal.h"
#include "tarvelin/io.h"
#include "test_util.h"

namespace tarvelin::toolkit {
namespace {

using testing::ErrorOf;
using testing::ExpectCanonicalAxes;
using testing::ExpectSameAnatomy;
using testing::HasNote;
using testing::NumberedVolume;
using testing::TempDir;

// An empty series name leaves the choice to the reader. Tests that need other input options call
// OpenVolume directly.
Volume Open(const std::string& path, const std::string& series = "") {
  return OpenVolume({path, std::nullopt, series});
}

TEST(DicomReader, RoundTripsEveryTransferSyntax) {
  for (const char* ts : {"explicit-le", "implicit-le", "rle", "jpeg-lossless", "jpeg-ls-lossless"}) {
    SCOPED_TRACE(ts);
    TempDir dir;
    Volume src = NumberedVolume({6, 5, 4}, {0.8, 0.7, 2.5}, {-100, -80, 40}, kIdentityDirection);
    // With an intercept of -1024 and a slope of 1, these two values are stored as 0 and 4095, the
    // ends of the 12-bit range. The comparison below thus covers both the codec and the rescale at
    // its extremes.
    src.at(0, 0, 0) = -1024;
    src.at(1, 0, 0) = 3071;
    DicomWriteOptions o;
    o.transferSyntax = ts;
    o.intercept = -1024;
    WriteDicomSeries(src, dir.path().string(), o);
    const Volume got = Open(dir.path().string());
    ASSERT_EQ(got.size(), src.size());
    EXPECT_TRUE(std::equal(got.voxels().begin(), got.voxels().end(), src.voxels().begin()));
    for (int d = 0; d < 3; ++d) {
      // Spacing and origin are stored as decimal text, so they come back within a tolerance, while
      // the voxels must match exactly.
      EXPECT_NEAR(got.spacing()[size_t(d)], src.spacing()[size_t(d)], 1e-6);
      EXPECT_NEAR(got.origin()[size_t(d)], src.origin()[size_t(d)], 1e-4);
    }
    EXPECT_TRUE(HasNote(got, "Hounsfield"));
  }
}

struct OrientCase {
  const char* name;
  // The columns are the patient directions of i, j and k. For the sagittal case i runs along +y, j
  // along -z and k along +x.
  Mat3 dir;
  bool reoriented;
};

TEST(DicomReader, ReorientsSagittalCoronalAndFeetFirstStacks) {
  const OrientCase cases[] = {
      // The slice normal (row x column) is +z: sorting by position alone
      // makes it an LPS stack.
      {"axial feet first", {{{1, 0, 0}, {0, 1, 0}, {0, 0, -1}}}, false},
      {"axial, mirrored rows", {{{-1, 0, 0}, {0, 1, 0}, {0, 0, -1}}}, true},
      {"sagittal", {{{0, 0, 1}, {1, 0, 0}, {0, -1, 0}}}, true},
      {"coronal", {{{1, 0, 0}, {0, 0, -1}, {0, 1, 0}}}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const Volume src = NumberedVolume({4, 3, 5}, {0.6, 0.9, 1.5}, {10, -20, 30}, c.dir);
    WriteDicomSeries(src, dir.path().string());
    const Volume got = Open(dir.path().string());
    // Reorienting changes which index a voxel has, so source and result are not compared index by
    // index here; the helpers check the anatomy and the axes.
    ExpectSameAnatomy(src, got);
    ExpectCanonicalAxes(got);
    // Checked both ways: the note must appear when the axes were changed and must be absent when
    // sorting alone was enough.
    EXPECT_EQ(HasNote(got, "reoriented to LPS"), c.reoriented);
  }
}

TEST(DicomReader, TheDecoderChildGivesWhatAnInProcessReadGives) {
  // Through the memory file, through the pipe, in this process: the same
  // voxels, geometry, positions, acquisition and notes, for stacks the
  // caller reorients (a permutation, a flip) and one with uneven gaps.
  struct Case {
    const char* name;
    Mat3 dir;
    std::vector<double> positions;
  };
  const Case cases[] = {
      {"sagittal", {{{0, 0, 1}, {1, 0, 0}, {0, -1, 0}}}, {}},
      {"feet first, uneven gaps", {{{1, 0, 0}, {0, 1, 0}, {0, 0, -1}}}, {0.0, 1.0, 4.0, 4.5, 6.0}},
      {"axial, 300 x 200 x 90 (past the large-block size)", kIdentityDirection, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const bool big = c.name[0] == 'a';
    Volume src = NumberedVolume(big ? std::array<int32_t, 3>{300, 200, 90} : std::array<int32_t, 3>{4, 3, 5},
                                {0.6, 0.9, 1.5}, {10, -20, 30}, c.dir);
    if (!c.positions.empty()) src.setSlicePositions(c.positions);
    DicomWriteOptions o;
    o.intercept = -1024;
    WriteDicomSeries(src, dir.path().string(), o);
    const Volume viaFile = Open(dir.path().string());
    io_detail::g_dicomVoxelsThroughPipe = true;
    const Volume viaPipe = Open(dir.path().string());
    io_detail::g_dicomVoxelsThroughPipe = false;
    setenv("TARVELIN_DICOM_IN_PROCESS", "1", 1);
    const Volume here = Open(dir.path().string());
    unsetenv("TARVELIN_DICOM_IN_PROCESS");
    for (const Volume* v : {&viaFile, &viaPipe}) {
      ASSERT_EQ(v->size(), here.size());
      EXPECT_TRUE(std::equal(v->voxels().begin(), v->voxels().end(), here.voxels().begin()));
      EXPECT_EQ(v->spacing(), here.spacing());
      EXPECT_EQ(v->origin(), here.origin());
      EXPECT_EQ(v->direction(), here.direction());
      EXPECT_EQ(v->slicePositions(), here.slicePositions());
      EXPECT_EQ(v->notes, here.notes);
      EXPECT_EQ(v->acquisition.seriesUid, here.acquisition.seriesUid);
      EXPECT_EQ(v->acquisition.rescaleIntercept, here.acquisition.rescaleIntercept);
      EXPECT_EQ(v->acquisition.hounsfield, here.acquisition.hounsfield);
    }
    ExpectSameAnatomy(src, viaFile);
  }
}

TEST(DicomReader, SortsByPositionNotByFileName) {
  TempDir dir;
  const Volume src = NumberedVolume({3, 3, 5}, {1, 1, 2}, {0, 0, 0}, kIdentityDirection);
  WriteDicomSeries(src, dir.path().string());
  // Scramble the file names so that name order is not slice order.
  const std::vector<std::string> names = {"slice_0000.dcm", "slice_0001.dcm", "slice_0002.dcm",
                                          "slice_0003.dcm", "slice_0004.dcm"};
  // Read by name, a to e would give slices 2, 4, 0, 3, 1. None of the new names matches an old
  // one, so no rename overwrites a slice still waiting for its turn.
  const std::vector<std::string> scrambled = {"c.dcm", "e.dcm", "a.dcm", "d.dcm", "b.dcm"};
  for (size_t n = 0; n < names.size(); ++n)
    std::filesystem::rename(dir.file(names[n]), dir.file(scrambled[n]));
  const Volume got = Open(dir.path().string());
  EXPECT_TRUE(std::equal(got.voxels().begin(), got.voxels().end(), src.voxels().begin()));
}

TEST(DicomReader, UnevenGapsKeepTheRealSlicePositions) {
  TempDir dir;
  Volume src = NumberedVolume({3, 2, 4}, {1, 1, 1.5}, {0, 0, 0}, kIdentityDirection);
  // The gaps are 1, 2.5 and 0.5. The single spacing value can only hold their mean, 4.0 / 3, so
  // the true positions have to be kept beside it.
  src.setSlicePositions({0.0, 1.0, 3.5, 4.0});
  WriteDicomSeries(src, dir.path().string());
  const Volume got = Open(dir.path().string());
  ASSERT_EQ(got.slicePositions().size(), 4u);
  for (int k = 0; k < 4; ++k) EXPECT_NEAR(got.slicePosition(k), src.slicePosition(k), 1e-4);
  EXPECT_NEAR(got.spacing()[2], 4.0 / 3.0, 1e-4);
  EXPECT_TRUE(HasNote(got, "uneven slice gaps"));

  // Feet-first with uneven gaps: positions are reversed with the slices.
  TempDir dir2;
  Volume ff = NumberedVolume({3, 2, 3}, {1, 1, 1}, {0, 0, 0}, {{{1, 0, 0}, {0, 1, 0}, {0, 0, -1}}});
  ff.setSlicePositions({0.0, 1.0, 4.0});
  WriteDicomSeries(ff, dir2.path().string());
  const Volume g2 = Open(dir2.path().string());
  // The slices lie at z = 0, -1 and -4. Counted upwards from the lowest one, that makes 0, 3 and
  // 4, so the middle slice moves from 1 to 3, and the last slice written becomes the first one
  // read.
  EXPECT_NEAR(g2.slicePosition(1), 3.0, 1e-4);
  EXPECT_NEAR(g2.slicePosition(2), 4.0, 1e-4);
  EXPECT_EQ(g2.at(0, 0, 0), ff.at(0, 0, 2));
}

TEST(DicomReader, ReportsGantryTilt) {
  TempDir dir;
  // Slices advance along z and, by tan(10 degrees), along y: a tilted stack.
  const double t = std::tan(10 * 3.14159265358979323846 / 180);
  // n is the length of the vector (0, t, 1), and dividing by it gives a unit direction. A step of
  // 2 * n along it, about 2.03, then advances exactly 2 in z.
  const double n = std::sqrt(1 + t * t);
  const Volume src = NumberedVolume({3, 3, 4}, {1, 1, 2 * n}, {0, 0, 0},
                                    {{{1, 0, 0}, {0, 1, t / n}, {0, 0, 1 / n}}});
  WriteDicomSeries(src, dir.path().string());
  // Without the correction the slices come as stored.
  InputOptions keep{dir.path().string(), std::nullopt, ""};
  // The correction would shift the voxels and set both shears to zero, so the stored slices and
  // the measured tilt can only be checked with it off.
  keep.tiltCorrection = false;
  const Volume got = OpenVolume(keep);
  EXPECT_TRUE(HasNote(got, "gantry tilt 10.00"));
  EXPECT_TRUE(HasNote(got, "gantry tilt not corrected"));
  EXPECT_NEAR(got.spacing()[2], 2.0, 1e-4);  // distance between slice planes
  EXPECT_TRUE(std::equal(got.voxels().begin(), got.voxels().end(), src.voxels().begin()));
  // The shear is the in-plane shift per unit of distance between slices, here tan(10 degrees),
  // about 0.176, along y only.
  EXPECT_NEAR(got.acquisition.shearY, t, 1e-6);
  EXPECT_NEAR(got.acquisition.shearX, 0, 1e-9);
  EXPECT_EQ(got.acquisition.modality, "CT");
}

// What the display defaults need: modality, the series' own window, rescale.
TEST(DicomReader, KeepsModalityWindowAndRescale) {
  // The first series carries CT values and a window, the second is MR without one, so the fields
  // are tested both filled and at their defaults.
  TempDir ct, mr;
  const Volume src = NumberedVolume({4, 3, 3}, {1, 1, 2}, {0, 0, 0}, kIdentityDirection);
  DicomWriteOptions o;
  o.intercept = -1024;
  o.windowWidth = 350;
  o.windowCenter = 45;
  WriteDicomSeries(src, ct.path().string(), o);
  const Volume a = Open(ct.path().string());
  EXPECT_EQ(a.acquisition.modality, "CT");
  EXPECT_TRUE(a.acquisition.hounsfield);
  EXPECT_EQ(a.acquisition.voiWidth, 350);
  EXPECT_EQ(a.acquisition.voiLevel, 45);
  EXPECT_EQ(a.acquisition.rescaleIntercept, -1024);
  EXPECT_FALSE(a.acquisition.seriesUid.empty());
  DicomWriteOptions m;
  m.modality = "MR";
  WriteDicomSeries(src, mr.path().string(), m);
  const Volume b = Open(mr.path().string());
  EXPECT_EQ(b.acquisition.modality, "MR");
  EXPECT_FALSE(b.acquisition.hounsfield);
  // A width of 0 stands for "the series has no window of its own".
  EXPECT_EQ(b.acquisition.voiWidth, 0);
}

// Sets a text element of one file (a DS or CS value, padded to even length).
void SetText(const std::string& file, uint16_t group, uint16_t element, gdcm::VR vr, std::string value) {
  gdcm::Reader r;
  r.SetFileName(file.c_str());
  ASSERT_TRUE(r.Read());
  if (value.size() % 2) value += ' ';
  gdcm::DataElement de(gdcm::Tag(group, element));
  de.SetVR(vr);
  de.SetByteValue(value.data(), uint32_t(value.size()));
  r.GetFile().GetDataSet().Replace(de);
  gdcm::Writer w;
  w.SetFile(r.GetFile());
  w.SetFileName(file.c_str());
  ASSERT_TRUE(w.Write());
}

// A series whose slices carry a window each, the edge ones narrow (as MR
// series do): the series' window is the median over the slices, never the
// first file's, and the reader says that the slices disagree.
TEST(DicomReader, TheSeriesWindowIsTheMedianOverItsSlices) {
  TempDir dir;
  const Volume src = NumberedVolume({4, 3, 7}, {1, 1, 2}, {0, 0, 0}, kIdentityDirection);
  DicomWriteOptions o;
  o.modality = "MR";
  o.windowWidth = 100;
  o.windowCenter = 50;
  WriteDicomSeries(src, dir.path().string(), o);
  const char* widths[] = {"11", "600", "640", "700", "620", "660", "11"};
  const char* centers[] = {"22", "300", "340", "320", "310", "330", "22"};
  for (int k = 0; k < 7; ++k) {
    char name[32];
    std::snprintf(name, sizeof name, "slice_%04d.dcm", k);
    SetText(dir.file(name), 0x0028, 0x1051, gdcm::VR::DS, widths[k]);
    SetText(dir.file(name), 0x0028, 0x1050, gdcm::VR::DS, centers[k]);
  }
  const Volume got = Open(dir.path().string());
  EXPECT_EQ(got.acquisition.voiWidth, 620);
  EXPECT_EQ(got.acquisition.voiLevel, 310);
  EXPECT_TRUE(HasNote(got, "7 slices carry their own (width 11..700, centre 22..340)")) << got.notes.size();
}

TEST(DicomReader, ListsAndSelectsSeries) {
  TempDir dir;
  // The two series differ in size, 3 x 3 x 2 against 4 x 2 x 3, so the size alone shows which one
  // was opened.
  const Volume a = NumberedVolume({3, 3, 2}, {1, 1, 1}, {0, 0, 0}, kIdentityDirection);
  Volume b = NumberedVolume({4, 2, 3}, {1, 1, 1}, {0, 0, 0}, kIdentityDirection);
  b.at(0, 0, 0) = 999;
  std::filesystem::create_directories(dir.file("a"));
  std::filesystem::create_directories(dir.file("b"));
  DicomWriteOptions oa, ob;
  oa.seriesUid = "1.2.3.4.1";
  // The series numbers run against the folder names, so a list in folder order would fail the
  // checks below.
  oa.seriesNumber = 2;
  oa.description = "first";
  ob.seriesUid = "1.2.3.4.2";
  ob.seriesNumber = 1;
  ob.modality = "MR";
  WriteDicomSeries(a, dir.file("a"), oa);
  WriteDicomSeries(b, dir.file("b"), ob);
  const auto list = ListDicomSeries(dir.path().string());
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].uid, "1.2.3.4.2");  // series number 1 first
  EXPECT_EQ(list[0].modality, "MR");
  EXPECT_EQ(list[0].images, 3);
  EXPECT_EQ(list[1].description, "first");
  EXPECT_EQ(list[1].columns, 3);

  // "1" is a position in the list, counted from 0, and not a series number: entry 1 is `a`, whose
  // series number is 2.
  EXPECT_EQ(Open(dir.path().string(), "1").size(), a.size());
  EXPECT_EQ(Open(dir.path().string(), "1.2.3.4.2").at(0, 0, 0), 999);
  // No choice: the largest series, with the others listed in the notes.
  const Volume dflt = Open(dir.path().string());
  // `b` is the larger by either measure, with 3 images against 2 and 24 voxels against 18.
  EXPECT_EQ(dflt.size(), b.size());
  EXPECT_TRUE(HasNote(dflt, "2 series found"));
  // "7" lies past the end of the two-entry list, and "1.9" is a UID that neither series has.
  EXPECT_NE(ErrorOf(dir.path().string(), "7").find("no series '7'"), std::string::npos);
  EXPECT_NE(ErrorOf(dir.path().string(), "1.9").find("no series"), std::string::npos);
}

TEST(DicomReader, ClampsRescaledValuesWithAWarning) {
  TempDir dir;
  Volume src = NumberedVolume({2, 2, 2}, {1, 1, 1}, {0, 0, 0}, kIdentityDirection);
  src.at(0, 0, 0) = 32000;
  DicomWriteOptions o;
  WriteDicomSeries(src, dir.path().string(), o);
  // Rewrite slice 0 with a slope that pushes 32000 past int16.
  const std::string f = dir.file("slice_0000.dcm");
  gdcm::Reader r;
  r.SetFileName(f.c_str());
  ASSERT_TRUE(r.Read());
  // Only the header of slice 0 changes; its stored values stay. 32000 * 4 is 128000, which has to
  // come back as 32767, the largest int16.
  gdcm::Attribute<0x0028, 0x1053> slope{4.0};
  r.GetFile().GetDataSet().Replace(slope.GetAsDataElement());
  gdcm::Writer w;
  w.SetFile(r.GetFile());
  w.SetFileName(f.c_str());
  ASSERT_TRUE(w.Write());
  const Volume got = Open(dir.path().string());
  EXPECT_EQ(got.at(0, 0, 0), 32767);
  // A small value in the same slice is multiplied without clamping, while slice 1 keeps its own
  // slope: the rescale is taken from each file, not once for the series.
  EXPECT_EQ(got.at(1, 0, 0), src.at(1, 0, 0) * 4);
  EXPECT_EQ(got.at(1, 0, 1), src.at(1, 0, 1));  // slice 1 keeps slope 1
  EXPECT_TRUE(HasNote(got, "clamped"));
}

// Writes a DICOM object without pixel data (a structured report, say).
void WriteNonImage(const std::string& path) {
  // Inserts only the class, instance and series UIDs. With no rows, columns or pixel data, the
  // result is valid DICOM but nothing that can become a slice.
  gdcm::Writer w;
  gdcm::DataSet& ds = w.GetFile().GetDataSet();
  gdcm::Attribute<0x0008, 0x0016> sop;
  sop.SetValue("1.2.840.10008.5.1.4.1.1.88.11");
  ds.Insert(sop.GetAsDataElement());
  gdcm::Attribute<0x0008, 0x0018> inst;
  inst.SetValue("1.2.3.99");
  ds.Insert(inst.GetAsDataElement());
  gdcm::Attribute<0x0020, 0x000e> series;
  series.SetValue("1.2.3.98");
  ds.Insert(series.GetAsDataElement());
  w.GetFile().GetHeader().SetDataSetTransferSyntax(gdcm::TransferSyntax::ExplicitVRLittleEndian);
  w.SetFileName(path.c_str());
  ASSERT_TRUE(w.Write());
}

// A report and a plain text file beside the slices must not fail the read or add to the volume.
// The report belongs to a series UID of its own.
TEST(DicomReader, SkipsNonImageObjectsInASeriesDirectory) {
  TempDir dir;
  const Volume src = NumberedVolume({3, 2, 2}, {1, 1, 1}, {0, 0, 0}, kIdentityDirection);
  WriteDicomSeries(src, dir.path().string());
  WriteNonImage(dir.file("report.dcm"));
  testing::WriteText(dir.file("README.txt"), "not dicom");
  const Volume got = Open(dir.path().string());
  EXPECT_EQ(got.size(), src.size());
  EXPECT_TRUE(HasNote(got, "non-image"));
}

struct BadDicomCase {
  const char* name;
  std::function<std::string(const TempDir&)> make;  // returns the path to open
  const char* message;
};

TEST(DicomReader, RejectsBadInput) {
  const Volume small = NumberedVolume({3, 2, 3}, {1, 1, 1}, {0, 0, 0}, kIdentityDirection);
  const BadDicomCase cases[] = {
      {"missing path", [](const TempDir& d) { return d.file("none"); }, "no such file"},
      {"empty directory", [](const TempDir& d) { return d.path().string(); }, "holds no files"},
      {"directory without images",
       [](const TempDir& d) {
         testing::WriteText(d.file("a.txt"), "hello");
         // 300 bytes is long enough to reach past byte 132, where a DICOM file's mark ends, so the
         // file is not ruled out by its length alone.
         testing::WriteText(d.file("b.bin"), std::string(300, '\x01'));
         return d.path().string();
       },
       "no DICOM image"},
      {"non-image object",
       [](const TempDir& d) {
         WriteNonImage(d.file("sr.dcm"));
         return d.file("sr.dcm");
       },
       "without pixel data"},
      {"truncated file",
       [&](const TempDir& d) {
         WriteDicomSeries(small, d.path().string());
         const std::string f = d.file("slice_0001.dcm");
         std::filesystem::resize_file(f, std::filesystem::file_size(f) - 7);
         return f;
       },
       "truncated"},
      {"mixed slice sizes",
       [&](const TempDir& d) {
         DicomWriteOptions o;
         // Both folders get the same series UID, so the reader takes their files for one series.
         // Without it they would be two separate series and nothing would clash.
         o.seriesUid = "1.2.3.77";
         WriteDicomSeries(small, d.path().string(), o);
         std::filesystem::create_directories(d.file("x"));
         // One column wider, and at z = 10, away from the first three slices at 0 to 2, so the
         // size is the only conflict.
         Volume other = NumberedVolume({4, 2, 1}, {1, 1, 1}, {0, 0, 10}, kIdentityDirection);
         WriteDicomSeries(other, d.file("x"), o);
         return d.path().string();
       },
       "mixed slice sizes"},
      {"duplicate positions",
       [&](const TempDir& d) {
         DicomWriteOptions o;
         o.seriesUid = "1.2.3.78";
         WriteDicomSeries(small, d.path().string(), o);
         std::filesystem::create_directories(d.file("x"));
         // The same three slices written again under the shared UID put two files at each
         // position.
         WriteDicomSeries(small, d.file("x"), o);
         return d.path().string();
       },
       "duplicate slice position"},
      {"unsupported transfer syntax",
       [&](const TempDir& d) {
         WriteDicomSeries(small, d.path().string());
         const std::string f = d.file("slice_0000.dcm");
         gdcm::Reader r;
         r.SetFileName(f.c_str());
         r.Read();
         // Claim a video transfer syntax for plain pixel data.
         r.GetFile().GetHeader().SetDataSetTransferSyntax(gdcm::TransferSyntax::MPEG2MainProfile);
         gdcm::Writer w;
         w.SetFile(r.GetFile());
         w.SetFileName(f.c_str());
         w.Write();
         return f;
       },
       "transfer syntax"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = c.make(dir);
    const std::string err = ErrorOf(path);
    EXPECT_NE(err.find(c.message), std::string::npos) << err;
    // The message has to fit on one line, even when it passes on a failure from deeper down.
    EXPECT_EQ(err.find('\n'), std::string::npos) << err;
  }
}

}  // namespace
}  // namespace tarvelin::toolkit

namespace tarvelin::toolkit {
namespace {

// A damaged JPEG-compressed file (found by fuzzing) on whose pixel data
// GDCM's JPEG codec stops the process with an assertion: the reader must
// turn that into an InputError, and listing its header still works.
TEST(DicomReader, SurvivesADecoderThatAborts) {
  const std::string path = std::string(TARVELIN_IO_TEST_DATA) + "/gdcm_assert.dcm";
  ASSERT_TRUE(std::filesystem::exists(path));
  const std::string err = ErrorOf(path);
  EXPECT_NE(err.find("DICOM decoder (GDCM) failed"), std::string::npos) << err;
  // Listing reads the headers without decoding the pixels, so the damaged data does not matter to
  // it.
  EXPECT_EQ(ListDicomSeries(path).size(), 1u);
}

}  // namespace
}  // namespace tarvelin::toolkit

namespace tarvelin::toolkit {
namespace {

// Rewrites pixel-format tags of every file in `dir`.
void PatchPixelFormat(const std::string& dir, uint16_t representation, uint16_t bitsStored) {
  // Every file in the folder must be readable DICOM, or the ASSERT stops the patching there and
  // leaves the rest unchanged.
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    gdcm::Reader r;
    r.SetFileName(e.path().c_str());
    ASSERT_TRUE(r.Read());
    gdcm::DataSet& ds = r.GetFile().GetDataSet();
    gdcm::Attribute<0x0028, 0x0103> rep{representation};
    gdcm::Attribute<0x0028, 0x0101> stored{bitsStored};
    // The high bit is the index of the top stored bit, so it has to move with the number of bits:
    // 12 stored bits give 11.
    gdcm::Attribute<0x0028, 0x0102> high{uint16_t(bitsStored - 1)};
    // Only the description changes and the pixel bytes stay, so the same 16 bits can be read as
    // another number.
    ds.Replace(rep.GetAsDataElement());
    ds.Replace(stored.GetAsDataElement());
    ds.Replace(high.GetAsDataElement());
    gdcm::Writer w;
    w.SetFile(r.GetFile());
    w.SetFileName(e.path().c_str());
    ASSERT_TRUE(w.Write());
  }
}

struct PixelFormatCase {
  const char* name;
  uint16_t representation, bitsStored;
  int16_t stored;    // the 16 bits written
  int16_t expected;  // after masking and sign
  // Tells a clamped value from one that fits: 0x7FFF and 0x8000 read as unsigned both give 32767,
  // but only the second, 32768, was cut.
  bool clampNote;
};

TEST(DicomReader, HonoursPixelRepresentationAndBitsStored) {
  // Bits above the stored ones are masked off before the sign is applied. 0x7005 with 12 bits
  // keeps 0x005, which is 5. 0x0FFF as signed 12-bit has its top bit set and becomes -1, while
  // 0x07FF stays 2047.
  const PixelFormatCase cases[] = {
      {"signed 16", 1, 16, -1, -1, false},
      {"unsigned 16, all bits set", 0, 16, -1, 32767, true},  // 65535 clamps
      {"unsigned 16, largest that fits", 0, 16, 0x7FFF, 32767, false},
      {"unsigned 16, smallest that does not", 0, 16, int16_t(0x8000), 32767, true},
      {"unsigned 12, high bits set", 0, 12, 0x7005, 5, false},
      {"signed 12, negative", 1, 12, 0x0FFF, -1, false},
      {"signed 12, positive", 1, 12, 0x07FF, 2047, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    Volume src({2, 1, 2}, {1, 1, 1});
    // Every voxel gets the same bits, so any voxel can be checked against the one expected value.
    for (auto& x : src.voxels()) x = c.stored;
    WriteDicomSeries(src, dir.path().string());
    PatchPixelFormat(dir.path().string(), c.representation, c.bitsStored);
    const Volume got = Open(dir.path().string());
    EXPECT_EQ(got.at(0, 0, 0), c.expected);
    // This voxel lies in the other slice, so the check also shows that the second file was patched
    // and read the same way.
    EXPECT_EQ(got.at(1, 0, 1), got.at(0, 0, 0));
    EXPECT_EQ(HasNote(got, "clamped"), c.clampNote);
  }
}

}  // namespace
}  // namespace tarvelin::toolkit
