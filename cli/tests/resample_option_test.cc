// --resample-to-patient end to end: an oblique NIfTI volume comes out on
// patient axes and `info` says what was done; bad input gives one line.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "commands.h"
#include "temp_dir_test.h"
#include "tarvelin/io.h"

namespace tarvelin::cli {
namespace {

namespace fs = std::filesystem;

class ResampleCli : public TempDirTest {
 protected:
  ResampleCli() : TempDirTest("tarvelin-resample") {}
  // 40 x 36 x 20 voxels turned 15 degrees about the patient's z axis, a
  // bright block in the middle.
  std::string ObliqueNifti() {
    const double a = 15 * 3.14159265358979323846 / 180;
    toolkit::Volume v({40, 36, 20}, {1, 1, 2}, {-20, -18, 10},
                      {{{std::cos(a), -std::sin(a), 0}, {std::sin(a), std::cos(a), 0}, {0, 0, 1}}});
    for (int32_t k = 8; k < 12; ++k)
      for (int32_t j = 14; j < 22; ++j)
        for (int32_t i = 16; i < 24; ++i) v.at(i, j, k) = 1000;
    const std::string path = Path("oblique.nii");
    toolkit::WriteNifti(v, path);
    return path;
  }
};

TEST_F(ResampleCli, InfoShowsPatientAxesAndSaysWhatWasDone) {
  const std::string nii = ObliqueNifti();
  Result r = Run({"info", nii});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out.find("direction: columns (1, 0, 0), rows (0, 1, 0), slices (0, 0, 1)"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("oblique"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("resampled to patient axes"), std::string::npos) << r.out;

  r = Run({"info", nii, "--resample-to-patient"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("direction: columns (1, 0, 0), rows (0, 1, 0), slices (0, 0, 1)"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("note: resampled to patient axes (source 15.0 degrees off them)"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(r.out.find("not resampled"), std::string::npos) << r.out;

  r = Run({"info", nii, "--resample-to-patient", "--json"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("\"direction\": [[1, 0, 0], [0, 1, 0], [0, 0, 1]]"), std::string::npos)
      << r.out;

  r = Run({"render", nii, "--resample-to-patient", "-v", "sagittal", "-o", Path("s.png")});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(fs::exists(Path("s.png")));
}

TEST_F(ResampleCli, OneSliceIsRefusedWithOneLine) {
  const std::string raw = Path("one.raw");
  std::ofstream(raw, std::ios::binary) << std::string(8 * 8 * 2, '\0');
  const Result r =
      Run({"render", "-i", raw, "--raw-size", "8,8,1", "--resample-to-patient", "-o", Path("x.png")});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("at least two slices"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
  EXPECT_FALSE(fs::exists(Path("x.png")));
}

}  // namespace
}  // namespace tarvelin::cli
