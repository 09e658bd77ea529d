// Gantry-tilt correction on a synthetic tilted CT series of a vertical
// cylinder: after the correction its sagittal view shows it vertical.
#include <gtest/gtest.h>

#include <cmath>

#include "io_internal.h"
#include "tarvelin/io.h"
#include "tarvelin/view.h"
#include "test_util.h"

namespace tarvelin::toolkit {
namespace {

using testing::TempDir;

constexpr double kPi = 3.14159265358979323846;

// Slices 1 mm apart along z advance by tan(tilt) mm along y: voxel (i, j, k)
// of the stored stack lies at (i, j + k tan, k) * spacing. The cylinder is
// vertical in the patient (x - 20)^2 + (y - 24)^2 < 8^2 mm, so in the stored
// slices its centre moves by -k tan / spacing rows per slice.
Volume TiltedCylinder(double tiltDegrees) {
  const double t = std::tan(tiltDegrees * kPi / 180), n = std::sqrt(1 + t * t);
  Volume v({40, 60, 30}, {1, 1, n}, {-20, -30, 10}, {{{1, 0, 0}, {0, 1, t / n}, {0, 0, 1 / n}}});
  for (int32_t k = 0; k < 30; ++k)
    for (int32_t j = 0; j < 60; ++j)
      for (int32_t i = 0; i < 40; ++i) {
        const double x = i, y = j + k * t;
        v.at(i, j, k) = int16_t((x - 20) * (x - 20) + (y - 24) * (y - 24) < 64 ? 500 : -1000);
      }
  return v;
}

// First and last column of each row brighter than 0.
std::vector<std::pair<int, int>> RowExtents(const Image& img) {
  std::vector<std::pair<int, int>> e;
  for (int32_t y = 0; y < img.height; ++y) {
    int lo = -1, hi = -1;
    for (int32_t x = 0; x < img.width; ++x)
      if (img.at(x, y) > 0) {
        if (lo < 0) lo = x;
        hi = x;
      }
    e.push_back({lo, hi});
  }
  return e;
}

TEST(GantryTilt, CorrectedCylinderStandsVertical) {
  TempDir dir;
  WriteDicomSeries(TiltedCylinder(15), dir.path().string());
  InputOptions in{dir.path().string(), std::nullopt, ""};
  const Volume corrected = OpenVolume(in);
  in.tiltCorrection = false;
  const Volume sheared = OpenVolume(in);
  bool noted = false;
  for (const auto& n : corrected.notes) noted = noted || n.find("gantry tilt 15.00 degrees corrected") == 0;
  EXPECT_TRUE(noted);
  EXPECT_EQ(corrected.acquisition.shearY, 0);

  ViewRequest r;
  r.kind = ViewKind::kSagittal;
  r.frame = Frame::kVoxelMm;
  r.position = 20;
  const auto straight = RowExtents(RenderView(corrected, r));
  const auto slanted = RowExtents(RenderView(sheared, r));
  // Corrected: the cylinder's front and back edges stay within a pixel over
  // its whole height (y 16..32 mm); uncorrected they drift by 29 tan 15 =
  // 7.8 mm.
  int lo = 1000, hi = -1000, lo2 = 1000, hi2 = -1000;
  for (size_t y = 0; y < straight.size(); ++y) {
    ASSERT_GE(straight[y].first, 0) << "row " << y;
    lo = std::min(lo, straight[y].first), hi = std::max(hi, straight[y].first);
    lo2 = std::min(lo2, straight[y].second), hi2 = std::max(hi2, straight[y].second);
    EXPECT_NEAR(straight[y].first, 17, 1) << "row " << y;
    EXPECT_NEAR(straight[y].second, 31, 1) << "row " << y;
  }
  EXPECT_LE(hi - lo, 1);
  EXPECT_LE(hi2 - lo2, 1);
  int drift = 0;
  for (size_t y = 1; y < slanted.size(); ++y)
    drift = std::max(drift, std::abs(slanted[y].first - slanted[0].first));
  EXPECT_GE(drift, 7);
}

TEST(GantryTilt, OnlyCtIsCorrectedAndAShiftPastTheSliceIsAnError) {
  TempDir dir;
  DicomWriteOptions mr;
  mr.modality = "MR";
  WriteDicomSeries(TiltedCylinder(15), dir.path().string(), mr);
  const Volume v = OpenVolume({dir.path().string(), std::nullopt, ""});
  bool noted = false;
  for (const auto& n : v.notes) noted = noted || n.find("not corrected (not a CT series)") != std::string::npos;
  EXPECT_TRUE(noted);

  Volume big = TiltedCylinder(15);
  big.acquisition.modality = "CT";
  big.acquisition.shearY = 3;  // 3 mm per mm: slice 29 would move 87 mm in a 60 mm slice
  try {
    io_detail::CorrectGantryTilt(big);
    ADD_FAILURE() << "accepted";
  } catch (const InputError& e) {
    EXPECT_NE(std::string(e.what()).find("more than the 40 x 60 slice"), std::string::npos) << e.what();
  }
}

}  // namespace
}  // namespace tarvelin::toolkit
