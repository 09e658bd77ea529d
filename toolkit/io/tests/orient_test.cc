// Reorientation of stacks whose images are unevenly spaced: the gaps end up
// on the columns or rows of the axial stack, where they are resampled to
// even spacing at the real positions.
#include <gtest/gtest.h>

#include <cmath>

#include "io_internal.h"
#include "tarvelin/io.h"
#include "tarvelin/plan.h"
#include "tarvelin/render.h"
#include "test_util.h"

namespace tarvelin::toolkit {
namespace {

using testing::HasNote;
using testing::TempDir;

// A sagittal series of 96 images 0.7 mm apart with 7 mm missing after image
// 49 (as when images were lost), with bright 2x2 fiducials in images 20, 70
// and 90.
constexpr double kGap = 0.7, kMissing = 7.0;
double ImageX(int m) { return m * kGap + (m > 49 ? kMissing : 0); }
Volume SagittalSeriesWithMissingImages() {
  // Axis 0 runs posterior, axis 1 inferior, the stack (normal) to the left.
  const Mat3 sagittal = {{{0, 0, 1}, {1, 0, 0}, {0, -1, 0}}};
  Volume v({10, 8, 96}, {0.5, 0.6, kGap}, {-20, -30, 40}, sagittal);
  std::vector<double> pos;
  for (int m = 0; m < 96; ++m) pos.push_back(ImageX(m));
  v.setSlicePositions(pos);
  for (int m : {20, 70, 90})
    for (int j = 3; j < 5; ++j)
      for (int i = 4; i < 6; ++i) v.at(i, j, m) = 1000;
  return v;
}

TEST(Reorientation, UnevenGapsAcrossColumnsAreResampledAtTheirRealPositions) {
  TempDir dir;
  WriteDicomSeries(SagittalSeriesWithMissingImages(), dir.path().string());
  const Volume got = OpenVolume({dir.path().string(), std::nullopt, ""});
  // The images now run along x, resampled 0.7 mm apart over the whole
  // extent: 95 * 0.7 + 7 = 73.5 mm.
  ASSERT_EQ(got.width(), 106);
  EXPECT_NEAR(got.spacing()[0], kGap, 1e-4);
  EXPECT_TRUE(got.slicePositions().empty());
  EXPECT_TRUE(HasNote(got, "resampled to 106 even positions 0.700 mm apart")) << got.notes.back();
  for (const auto& n : got.notes)
    EXPECT_EQ(n.find("views place rows at the real slice positions"), std::string::npos) << n;
  // Each fiducial sits at its image's real x: the column there is bright,
  // and the distances between them are true.
  for (int m : {20, 70, 90}) {
    const double x = ImageX(m);
    const int32_t i = int32_t(std::lround(x / got.spacing()[0]));
    ASSERT_LT(i, got.width());
    // The fiducial's 2 x 2 voxels of the image now lie in y (its columns)
    // and z (its rows).
    int bright = 0;
    for (int32_t k = 0; k < got.slices(); ++k)
      for (int32_t j = 0; j < got.height(); ++j) bright += got.at(i, j, k) >= 990;
    EXPECT_EQ(bright, 4) << "image " << m << " at x " << x;
    // The world position of that column is the image's own.
    const Vec3 p = got.indexToPhysical({double(i), 0, 0});
    EXPECT_NEAR(p[0], -20 + x, 1e-3);
  }
  // A sagittal view at the fiducial's true position finds it.
  const double x70 = ImageX(70);
  const Image img = Render(got, PlanOrtho(got, {Orientation::kSagittal, x70}));
  int16_t peak = -32768;
  for (int16_t p : img.pixels) peak = std::max(peak, p);
  EXPECT_GE(peak, 990);
}

TEST(Reorientation, ResamplingBlendsTheTwoNeighbouringImagesInIntegers) {
  // Three columns at x = 0, 1 and 4 mm; values 0, 64 and 640.
  Volume v({3, 2, 1}, {1, 1, 1});
  for (int j = 0; j < 2; ++j) {
    v.at(0, j, 0) = 0;
    v.at(1, j, 0) = int16_t(64 - 200 * j);
    v.at(2, j, 0) = int16_t(640 - 2000 * j);
  }
  // Gaps 1 and 3 mm: the median of two is the upper one, so samples at 0
  // and 3 mm.
  const Volume r = io_detail::ResampleToEvenSpacing(v, 0, {0, 1, 4});
  ASSERT_EQ(r.width(), 2);
  EXPECT_DOUBLE_EQ(r.spacing()[0], 3);
  // x = 3 lies 2/3 of the way from 1 to 4: weight round(2/3 * 64) = 43.
  EXPECT_EQ(r.at(0, 0, 0), 0);
  EXPECT_EQ(r.at(1, 0, 0), (64 * 21 + 640 * 43 + 32) >> 6);
  EXPECT_EQ(r.at(1, 1, 0), (-136 * 21 + -1360 * 43 + 32) >> 6);

  // Rows: positions 0, 0.5, 1, 2 mm: median gap 0.5, samples at 0..2.
  Volume w({1, 4, 2}, {1, 1, 1});
  for (int k = 0; k < 2; ++k)
    for (int j = 0; j < 4; ++j) w.at(0, j, k) = int16_t(100 * j + k);
  const Volume s = io_detail::ResampleToEvenSpacing(w, 1, {0, 0.5, 1, 2});
  ASSERT_EQ(s.height(), 5);
  for (int k = 0; k < 2; ++k) {
    EXPECT_EQ(s.at(0, 0, k), 0 + k);
    EXPECT_EQ(s.at(0, 1, k), 100 + k);
    EXPECT_EQ(s.at(0, 2, k), 200 + k);
    EXPECT_EQ(s.at(0, 3, k), 250 + k);  // halfway between 200 and 300
    EXPECT_EQ(s.at(0, 4, k), 300 + k);
  }
}

TEST(Reorientation, TheReorientationWarningIsKept) {
  // A coronal stack (normal along y) with uneven gaps goes through
  // Canonicalize: its note says what was done, and earlier notes stay.
  const Mat3 coronal = {{{1, 0, 0}, {0, 0, 1}, {0, -1, 0}}};
  Volume v({4, 3, 5}, {1, 1, 1}, {0, 0, 0}, coronal);
  v.setSlicePositions({0, 1, 2, 5, 6});
  v.notes.push_back("uneven slice gaps 1.000..3.000 mm (mean 1.500): views place rows at the "
                    "real slice positions");
  io_detail::Canonicalize(v);
  EXPECT_EQ(v.height(), 7);
  EXPECT_TRUE(HasNote(v, "uneven slice gaps 1.000..3.000 mm (mean 1.500)"));
  EXPECT_TRUE(HasNote(v, "uneven slice gaps now lie along the rows (y): resampled to 7 even "
                         "positions 1.000 mm apart"));
  EXPECT_TRUE(HasNote(v, "reoriented to LPS"));
}

}  // namespace
}  // namespace tarvelin::toolkit
