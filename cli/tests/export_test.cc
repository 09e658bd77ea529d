// `tarvelin export`: a DICOM derived series read back by Tarvelin's reader
// and by pydicom (a second, independent reader that must find every image
// where it was cut), the NIfTI stack, and nothing overwritten or left half
// written.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <filesystem>
#include <sstream>

#include "commands.h"
#include "temp_dir_test.h"
#include "tarvelin/io.h"
#include "tarvelin/phantom.h"
#include "tarvelin/view.h"

namespace tarvelin::cli {
namespace {

namespace fs = std::filesystem;
using namespace tarvelin::toolkit;

// Leaves all input options but the path at their defaults. DICOM folders and the .nii.gz file both
// come in this way, so the tests compare what a plain open yields.
Volume Open(const std::string& path) {
  InputOptions in;
  in.path = path;
  return OpenVolume(in);
}

// Each test gets a fresh fixture, so SetUp writes a new source series for every test and no export
// can affect another test's input.
class Export : public TempDirTest {
 protected:
  Export() : TempDirTest("tarvelin-export") {}
  void SetUp() override {
    TempDirTest::SetUp();
    // A fatal assertion in the base SetUp only returns from that function. Without this check the
    // code below would go on without a working directory.
    if (HasFatalFailure()) return;
    // A CT source series with a rescale, written by the project's writer.
    PhantomOptions p;
    // The three sizes and the three spacings all differ, so a swapped axis changes the counts or
    // positions the tests check.
    p.size = {48, 40, 30};
    p.spacing = {4.8, 5.76, 8};
    phantom_ = MakePhantom(p);
    fs::create_directory(Path("src"));
    DicomWriteOptions o;
    // With a non-zero intercept, stored values differ from real ones by 1024, so a reader or
    // exporter that drops the rescale fails the voxel comparisons.
    o.intercept = -1024;
    WriteDicomSeries(phantom_, Path("src"), o);
  }
  // Runs the command inside the test process. Its standard output is dropped, and err is replaced,
  // not appended to, so it holds the messages of the latest run only.
  int Run(std::vector<std::string> args, std::string* err = nullptr) {
    std::ostringstream out, e;
    const int code = RunCommandLine(args, out, e);
    if (err) *err = e.str();
    return code;
  }
  // Returns the raw status from std::system, not an exit code. Compare it with 0 only, which means
  // that the script ran and succeeded.
  int Pydicom(const std::string& derived, int count, double thickness, bool pixels) {
    const std::string cmd = "/usr/bin/python3 " TARVELIN_CLI_TEST_DIR "/check_derived_series.py " +
                            derived + " " + Path("src") + " " + std::to_string(count) + " " +
                            std::to_string(thickness) + (pixels ? " --pixels" : "");
    return std::system(cmd.c_str());
  }
  Volume phantom_;
};

TEST_F(Export, SagittalSeriesReadBackByBothReaders) {
  std::string err;
  ASSERT_EQ(Run({"export", "-i", Path("src"), "-a", "sagittal", "-o", Path("sag")}, &err), 0) << err;
  EXPECT_EQ(Pydicom(Path("sag"), 48, 4.8, true), 0);
  // Tarvelin's reader: one new series, its voxels where the planes were cut.
  const Volume back = Open(Path("sag"));
  const Volume src = Open(Path("src"));
  // A derived series needs its own series UID but stays in the source's study, so the two UIDs are
  // checked in opposite senses.
  EXPECT_NE(back.acquisition.seriesUid, src.acquisition.seriesUid);
  EXPECT_EQ(back.acquisition.studyUid, src.acquisition.studyUid);
  ViewRequest r;
  r.kind = ViewKind::kSagittal;
  // First, inner and last column: 17 * 4.8 puts the middle plane at 81.6 mm, exactly on a source
  // column.
  for (int32_t col : {0, 17, 47}) {
    r.position = col * 4.8;
    const Image plane = RenderView(src, r);
    const ViewGeometry g = GeometryOf(src, PlanView(src, r));
    for (int32_t y = 0; y < plane.height; y += 7)
      for (int32_t x = 0; x < plane.width; x += 5) {
        // The pixel goes through patient space and back into the derived volume, so the check
        // holds whatever axis order or direction that volume was stored in.
        const Vec3 p = g.PixelToPatient(x, y);
        const Vec3 mm = ToVoxelMm(back, p, Frame::kLps);
        // The derived volume's voxel nearest that patient point.
        const int32_t i = int32_t(std::lround(mm[0] / back.spacing()[0]));
        const int32_t j = int32_t(std::lround(mm[1] / back.spacing()[1]));
        int32_t k = 0;
        for (int32_t s = 1; s < back.slices(); ++s)
          if (std::fabs(back.slicePosition(s) - mm[2]) < std::fabs(back.slicePosition(k) - mm[2])) k = s;
        // The search always yields some slice, even a wrong one. This proves that a slice really
        // lies at the point before its value is compared.
        ASSERT_NEAR(back.slicePosition(k), mm[2], 1e-3) << col << " " << x << " " << y;
        EXPECT_EQ(back.at(i, j, k), plane.at(x, y)) << col << " " << x << " " << y;
      }
  }
}

TEST_F(Export, SlabTiltedAndCurveSeries) {
  std::string err;
  // A step of 11.52 mm is two rows of 5.76 mm, so the 40 rows give 20 images. The expected
  // thickness is the 12 mm slab, not the step, so neighbouring slabs overlap slightly.
  ASSERT_EQ(Run({"export", "-i", Path("src"), "-a", "coronal", "--slab", "12", "--slab-mode",
                 "mean", "--step", "11.52", "-o", Path("cor")}, &err), 0) << err;
  EXPECT_EQ(Pydicom(Path("cor"), 20, 12, false), 0);
  ASSERT_EQ(Run({"export", "-i", Path("src"), "-a", "tilted", "--tilt", "35", "-o", Path("tilt")},
                &err), 0) << err;
  EXPECT_GT(std::distance(fs::directory_iterator(Path("tilt")), fs::directory_iterator{}), 10);
  EXPECT_EQ(Open(Path("tilt")).acquisition.studyUid,
            Open(Path("src")).acquisition.studyUid);
  ASSERT_EQ(Run({"export", "-i", Path("src"), "-a", "curve", "--coords", "voxel-mm", "--curve3d",
                 "100,60,40,110,100,120,115,140,200", "--step", "10", "-o", Path("cs")}, &err), 0)
      << err;
  const int count = int(std::distance(fs::directory_iterator(Path("cs")), fs::directory_iterator{}));
  // The straight pieces between the three points measure 90 and about 89.6 mm. Sections every 10
  // mm along at least 179.6 mm, from 0 to 170, make 18.
  EXPECT_GE(count, 18);
  EXPECT_EQ(Pydicom(Path("cs"), count, 10, false), 0);
}

TEST_F(Export, NiftiStacks) {
  std::string err;
  ASSERT_EQ(Run({"export", "-i", Path("src"), "-a", "sagittal", "--format", "nii", "-o",
                 Path("sag.nii.gz")}, &err), 0) << err;
  // The stack reopens with the source's geometry: a voxel of the sagittal
  // planes lies where the source voxel does.
  const Volume back = Open(Path("sag.nii.gz"));
  const Volume src = Open(Path("src"));
  ASSERT_EQ(back.voxelCount(), size_t(48) * 40 * 41);  // 48 planes of 40 x 41 pixels
  ViewRequest r;
  r.kind = ViewKind::kSagittal;
  r.position = 20 * 4.8;
  const Image plane = RenderView(src, r);
  const ViewGeometry g = GeometryOf(src, PlanView(src, r));
  const Vec3 mm = ToVoxelMm(back, g.PixelToPatient(10, 12), Frame::kLps);
  // Finds the plane by position instead of assuming index 20, since the stack may run in either
  // direction.
  int32_t k = 0;
  for (int32_t s = 1; s < back.slices(); ++s)
    if (std::fabs(back.slicePosition(s) - mm[2]) < std::fabs(back.slicePosition(k) - mm[2])) k = s;
  EXPECT_EQ(back.at(int32_t(std::lround(mm[0] / back.spacing()[0])),
                    int32_t(std::lround(mm[1] / back.spacing()[1])), k),
            plane.at(10, 12));
}

TEST_F(Export, NothingOverwrittenNothingHalfWritten) {
  std::string err;
  ASSERT_EQ(Run({"export", "-i", Path("src"), "-a", "sagittal", "-o", Path("sag")}, &err), 0);
  const auto before = fs::last_write_time(Path("sag/image_0000.dcm"));
  struct Case {
    const char* what;
    std::vector<std::string> args;
  };
  fs::create_directory(Path("other"));
  { std::ofstream(Path("other/x.dcm")) << "x"; }
  { std::ofstream(Path("taken.nii")) << "x"; }
  // The first three cases aim at something that already exists, the next two have bad values, and
  // the last has no parent folder. A slab of 900 mm is far wider than the volume, which spans
  // about 240 mm at most, and 1,2,3 is a single point, which makes no curve.
  const Case cases[] = {
      {"into a series", {"export", "-i", Path("src"), "-o", Path("sag")}},
      {"into a folder with files", {"export", "-i", Path("src"), "-o", Path("other")}},
      {"over a NIfTI file", {"export", "-i", Path("src"), "--format", "nii", "-o", Path("taken.nii")}},
      {"bad slab", {"export", "-i", Path("src"), "--slab", "900", "-o", Path("wide")}},
      {"bad curve", {"export", "-i", Path("src"), "-a", "curve", "--curve3d", "1,2,3", "-o", Path("c1")}},
      {"missing parent", {"export", "-i", Path("src"), "-o", Path("no/such/dir")}},
  };
  for (const Case& c : cases) {
    EXPECT_NE(Run(c.args, &err), 0) << c.what;
    // One newline means one line of error text for the user, with no usage dump or second message.
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << c.what << ": " << err;
  }
  // Together with the refused run into the same folder, an unchanged write time shows that this
  // image was not rewritten.
  EXPECT_EQ(fs::last_write_time(Path("sag/image_0000.dcm")), before);
  EXPECT_FALSE(fs::exists(Path("wide")));
  EXPECT_FALSE(fs::exists(Path("c1")));
  // No temporary directory is left behind by the failed runs.
  for (const auto& e : fs::directory_iterator(dir_))
    EXPECT_EQ(e.path().filename().string().find(".partial"), std::string::npos) << e.path();
  // An empty directory is taken.
  fs::create_directory(Path("empty"));
  EXPECT_EQ(Run({"export", "-i", Path("src"), "-a", "axial", "-o", Path("empty")}, &err), 0) << err;
  // One image for each of the 30 source slices. A stray extra file in the folder would also break
  // this count.
  EXPECT_EQ(std::distance(fs::directory_iterator(Path("empty")), fs::directory_iterator{}), 30);
}

// Steps that would make more planes than --max-side are refused before any
// plane is rendered, with the count and the limit to raise; a raised limit
// lets the same stack through.
TEST_F(Export, StacksDeeperThanTheLimitAreRefusedFirst) {
  struct Case {
    const char* what;
    std::vector<std::string> options;
    const char* message;
  };
  const Case cases[] = {
      {"--step 0.0001", {"-a", "coronal", "--step", "0.0001"},
       "the export would have 2246401 planes (224.64 mm at one per 0.0001 mm), over the limit of 16384 "
       "per side (raise it with --max-side)"},
      {"--step 1e-300", {"-a", "coronal", "--step", "1e-300"},
       "the export would have over 1e15 planes (224.64 mm at one per 1e-300 mm), over the limit of 16384 "
       "per side (raise it with --max-side)"},
      {"-a curve --step 0.0001", {"-a", "curve", "--step", "0.0001"},
       "cross-sections at one per 0.0001 mm, over the limit of 16384 (raise it with --max-side)"},
      {"--format nii --step 0.0001", {"-a", "coronal", "--step", "0.0001", "--format", "nii"},
       "over the limit of 16384"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> args{"export", "-i", Path("src")};
    args.insert(args.end(), c.options.begin(), c.options.end());
    const std::string out = Path(c.options.back() == "nii" ? "deep.nii" : "deep");
    args.insert(args.end(), {"-o", out});
    std::string err;
    EXPECT_EQ(Run(args, &err), 1);
    EXPECT_NE(err.find(c.message), std::string::npos) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_FALSE(fs::exists(out));
  }
  std::string err;
  EXPECT_EQ(Run({"export", "-i", Path("src"), "-a", "coronal", "--step", "0.01", "--max-side", "30000",
                 "--format", "nii", "-o", Path("raised.nii")},
                &err),
            0)
      << err;
  EXPECT_TRUE(fs::exists(Path("raised.nii")));
}

}  // namespace
}  // namespace tarvelin::cli
