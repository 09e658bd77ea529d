// What the command's numbers say holds for every view kind: --zoom and
// --size shape every view (and its --geometry), a curve of any length
// renders, curved views name their edges, and an export's planes lie
// exactly --step apart as their tags and the NIfTI header say.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "commands.h"
#include "temp_dir_test.h"
#include "tarvelin/display.h"
#include "tarvelin/io.h"
#include "tarvelin/phantom.h"

namespace tarvelin::cli {
namespace {

namespace fs = std::filesystem;

class ViewOptions : public TempDirTest {
 protected:
  ViewOptions() : TempDirTest("tarvelin-view-options") {}
  struct Result {
    int code;
    std::string out, err;
  };
  Result Run(const std::vector<std::string>& args) {
    std::ostringstream out, err;
    const int code = RunCommandLine(args, out, err);
    return {code, out.str(), err.str()};
  }
  std::string Text(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
};

// "pixel_spacing": [x, y] of a --geometry file.
double SpacingX(const std::string& json) {
  const size_t at = json.find("\"pixel_spacing\": [");
  return at == std::string::npos ? 0 : std::atof(json.c_str() + at + 18);
}

TEST_F(ViewOptions, EveryKindHonoursZoomAndSize) {
  const std::vector<std::vector<std::string>> views = {
      {"-v", "sagittal"},
      {"-v", "coronal"},
      {"-v", "oblique", "--angle", "30"},
      {"-v", "tilted", "--tilt", "40"},
      {"-v", "curved"},
      {"-v", "curved-sagittal"},
      {"-v", "curved-coronal"},
      {"-v", "straightened"},
      {"-v", "stretched"},
      {"-v", "cross-section"},
  };
  for (const auto& view : views) {
    SCOPED_TRACE(view[1]);
    auto render = [&](std::vector<std::string> extra, const std::string& name) {
      std::vector<std::string> args = {"render", "--no-annotations", "--phantom-size", "96,96,60",
                                       "-o", Path(name + ".png"), "--geometry", Path(name + ".json")};
      args.insert(args.end(), view.begin(), view.end());
      args.insert(args.end(), extra.begin(), extra.end());
      const Result r = Run(args);
      EXPECT_EQ(r.code, 0) << r.err;
      return toolkit::ReadPng(Path(name + ".png"));
    };
    const toolkit::Gray8 one = render({}, "one");
    const toolkit::Gray8 two = render({"--zoom", "2"}, "two");
    // Twice the pixels each way (within the one or two a grid through the
    // centre leaves at the ends), half the spacing.
    EXPECT_NEAR(two.width, 2 * one.width, 3);
    if (view[1] != "cross-section") {
      EXPECT_NEAR(two.height, 2 * one.height, 3);
    } else {
      EXPECT_EQ(two.height, two.width);
    }
    EXPECT_NEAR(SpacingX(Text(Path("two.json"))), SpacingX(Text(Path("one.json"))) / 2, 1e-6);
    const toolkit::Gray8 sized = render({"--zoom", "1.5", "--size", "123,77"}, "sized");
    EXPECT_EQ(sized.width, 123);
    EXPECT_EQ(sized.height, 77);
    const std::string json = Text(Path("sized.json"));
    EXPECT_NE(json.find("\"width\": 123,\n  \"height\": 77"), std::string::npos) << json;
  }
  // The montage's tiles too.
  ASSERT_EQ(Run({"montage", "--phantom-size", "96,96,60", "--size", "100,90", "-o", Path("m.png")}).code, 0);
  const toolkit::Gray8 m = toolkit::ReadPng(Path("m.png"));
  EXPECT_EQ(m.width, 5 * (100 + 4) + 4 * 8);
}

TEST_F(ViewOptions, LongCurvesRenderAndCurvedViewsNameTheirEdges) {
  // 630 mm at 0.9 mm: 701 samples, two calls of the panoramic export.
  Result r = Run({"render", "--no-annotations", "-v", "curved", "--curve", "10,10,220,10,220,220,10,220",
                  "-o", Path("long.png")});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(toolkit::ReadPng(Path("long.png")).width, 701);
  // An arch from the patient's left (x 200) through the front to the
  // right (x 30): the columns run towards R.
  r = Run({"render", "-v", "curved", "--coords", "voxel-mm", "--curve", "200,120,115,40,30,120", "-o",
           Path("arch.png")});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("edges left L right R top S bottom I"), std::string::npos) << r.out;
  r = Run({"render", "-v", "straightened", "--coords", "voxel-mm", "--curve3d",
           "115,115,20,118,115,120,115,115,220", "-o", Path("up.png")});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("top I bottom S"), std::string::npos) << r.out;
}

class ExportSteps : public ViewOptions {
 protected:
  void SetUp() override {
    ViewOptions::SetUp();
    if (HasFatalFailure()) return;
    toolkit::PhantomOptions p;
    p.size = {48, 40, 30};
    p.spacing = {4.8, 0.9765625 * 4, 8};
    fs::create_directory(Path("src"));
    toolkit::DicomWriteOptions o;
    o.intercept = -1024;
    toolkit::WriteDicomSeries(toolkit::MakePhantom(p), Path("src"), o);
  }
};

TEST_F(ExportSteps, PlanesLieStepApartAsTheirTagsSay) {
  // Rows 3.90625 mm apart, planes every 2 mm: none but the first on a row.
  Result r = Run({"export", "-i", Path("src"), "-a", "coronal", "--step", "2", "-o", Path("cor")});
  ASSERT_EQ(r.code, 0) << r.err;
  const int count = int(std::floor(39 * 3.90625 / 2)) + 1;
  EXPECT_NE(r.out.find(std::to_string(count) + " coronal images"), std::string::npos) << r.out;
  // pydicom, on its own: positions 2 mm apart, Slice Thickness and Spacing
  // Between Slices 2.
  const std::string cmd = "/usr/bin/python3 " TARVELIN_CLI_TEST_DIR "/check_derived_series.py " +
                          Path("cor") + " " + Path("src") + " " + std::to_string(count) +
                          " 2 --step 2";
  EXPECT_EQ(std::system(cmd.c_str()), 0);
  // A flat stack in NIfTI is exact: no note, whatever the step.
  for (const char* axis : {"sagittal", "coronal"}) {
    r = Run({"export", "-i", Path("src"), "-a", axis, "--step", "2", "--format", "nii", "-o",
             Path(std::string(axis) + ".nii")});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out.find("approximate"), std::string::npos) << r.out;
  }
  r = Run({"export", "-i", Path("src"), "-a", "sagittal", "--format", "nii", "-o", Path("every.nii")});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out.find("curved"), std::string::npos) << r.out;
}

// Every slice of a series with uneven gaps: the description gives the gaps,
// the NIfTI note calls the stack uneven, not curved.
TEST_F(ExportSteps, UnevenSlicesSayTheirGaps) {
  toolkit::PhantomOptions p;
  p.size = {32, 32, 6};
  p.spacing = {4, 4, 8};
  toolkit::Volume v = toolkit::MakePhantom(p);
  v.setSlicePositions({0, 8, 16, 32, 40, 48});
  fs::create_directory(Path("uneven"));
  toolkit::WriteDicomSeries(v, Path("uneven"), {});
  Result r = Run({"export", "-i", Path("uneven"), "-a", "axial", "-o", Path("ax")});
  ASSERT_EQ(r.code, 0) << r.err;
  const std::string cmd = "/usr/bin/python3 -c \"import pydicom, sys; d = pydicom.dcmread(sys.argv[1]); "
                          "sys.exit(0 if 'planes 8 to 16 mm apart' in d.DerivationDescription else 1)\" " +
                          Path("ax/image_0000.dcm");
  EXPECT_EQ(std::system(cmd.c_str()), 0);
  r = Run({"export", "-i", Path("uneven"), "-a", "axial", "--format", "nii", "-o", Path("ax.nii")});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("planes unevenly spaced (8 to 16 mm apart)"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("curved"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace tarvelin::cli
