// Thick slabs on fiducial volumes whose voxels rise along one axis: the MIP
// of a slab is the value of its last plane, the MinIP that of its first, the
// mean that of its middle, so a wrong plane count, spacing, direction or
// edge handling shows in the pixel values.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "tarvelin/phantom.h"
#include "tarvelin/view.h"
#include "slab_requests.h"

namespace tarvelin::toolkit {
namespace {

// Voxel (i, j, k) holds 10 times its index along `axis`.
Volume Ramp(int axis, std::array<int32_t, 3> size = {24, 20, 16}, Vec3 spacing = {1, 1, 1}) {
  Volume v(size, spacing);
  for (int32_t k = 0; k < size[2]; ++k)
    for (int32_t j = 0; j < size[1]; ++j)
      for (int32_t i = 0; i < size[0]; ++i)
        v.at(i, j, k) = static_cast<int16_t>(10 * (axis == 0 ? i : axis == 1 ? j : k));
  return v;
}

// The value every pixel of `img` holds (fails when they differ).
int32_t Uniform(const Image& img) {
  EXPECT_FALSE(img.pixels.empty());
  for (int16_t p : img.pixels)
    if (p != img.pixels[0]) {
      ADD_FAILURE() << "pixels differ: " << p << " and " << img.pixels[0];
      break;
    }
  return img.pixels.empty() ? 0 : img.pixels[0];
}

TEST(SlabPlanes, CountIsTheSmallestOddCover) {
  struct Case {
    double thickness, spacing;
    int32_t planes;
  };
  for (const Case& c : {Case{10, 0.7, 15}, Case{0.5, 0.7, 1}, Case{0.7, 0.7, 1}, Case{1, 0.7, 3},
                        Case{1.4, 0.7, 3}, Case{2.1, 0.7, 3}, Case{2.2, 0.7, 5}, Case{0, 1, 1},
                        Case{4, 1, 5}, Case{5, 1, 5}})
    EXPECT_EQ(SlabPlaneCount(c.thickness, c.spacing), c.planes) << c.thickness << " / " << c.spacing;
  for (double bad : {-1.0, std::nan(""), std::numeric_limits<double>::infinity()})
    EXPECT_THROW(SlabPlaneCount(bad, 1), PlanError) << bad;
}

// The plain view at `position` (every pixel the same on a ramp).
int32_t PlainAt(const Volume& v, ViewRequest r, double position) {
  r.position = position;
  r.slabThickness = 0;
  return Uniform(RenderView(v, r));
}

TEST(Slab, EveryModeOnEveryAxisAlignedKind) {
  struct Case {
    ViewKind kind;
    int axis;          // the ramp's axis: the slab direction
    double position;   // mm of the view's plane
    double thickness;
    std::vector<double> planes;  // mm of the planes the slab must reduce
  };
  const Case cases[] = {
      // 5 mm at 1 mm: planes -2..2 around the view's plane.
      {ViewKind::kSagittal, 0, 10, 5, {8, 9, 10, 11, 12}},
      {ViewKind::kCoronal, 1, 7, 3, {6, 7, 8}},
      {ViewKind::kAxial, 2, 6, 5, {4, 5, 6, 7, 8}},
      // At the edge the planes outside the volume take no part.
      {ViewKind::kSagittal, 0, 0, 5, {0, 1, 2}},
      {ViewKind::kAxial, 2, 15, 3, {14, 15}},  // an even count: the mean rounds half up
      {ViewKind::kCoronal, 1, 19, 4.5, {17, 18, 19}},
      // Thinner than a voxel: the plane alone.
      {ViewKind::kSagittal, 0, 4, 0.5, {4}},
  };
  for (const Case& c : cases) {
    const Volume v = Ramp(c.axis);
    ViewRequest r;
    r.kind = c.kind;
    r.position = c.position;
    r.slabThickness = c.thickness;
    int32_t hi = INT32_MIN, lo = INT32_MAX, sum = 0;
    for (double p : c.planes) {
      const int32_t x = PlainAt(v, r, p);
      hi = std::max(hi, x);
      lo = std::min(lo, x);
      sum += x;
    }
    const int32_t n = int32_t(c.planes.size());
    const int32_t mean = int32_t(std::floor((2.0 * sum + n) / (2.0 * n)));
    EXPECT_EQ(PlanSlab(v, r).planeCount(), n) << ViewKindName(c.kind) << " at " << c.position;
    const int32_t want[] = {hi, lo, mean};
    for (SlabMode m : {SlabMode::kMip, SlabMode::kMinip, SlabMode::kMean}) {
      r.slabMode = m;
      EXPECT_EQ(Uniform(RenderView(v, r)), want[int(m)])
          << ViewKindName(c.kind) << " at " << c.position << " " << SlabModeName(m);
    }
  }
}

TEST(Slab, MeanRoundsHalfUpOnNegativeValues) {
  // Columns 0 and 1 hold -3 and 0: the slab at column 0 reduces those two.
  Volume v({4, 4, 3}, {1, 1, 1});
  for (int32_t k = 0; k < 3; ++k)
    for (int32_t j = 0; j < 4; ++j)
      for (int32_t i = 0; i < 4; ++i) v.at(i, j, k) = static_cast<int16_t>(i == 0 ? -3 : 0);
  ViewRequest r;
  r.kind = ViewKind::kSagittal;
  r.position = 0;
  r.slabThickness = 3;
  r.slabMode = SlabMode::kMean;
  const int32_t a = PlainAt(v, r, 0), b = PlainAt(v, r, 1);
  ASSERT_LT(a + b, 0);
  ASSERT_EQ((a + b) % 2, -1) << "the fixture must give a mean halfway between two integers";
  EXPECT_EQ(Uniform(RenderView(v, r)), (a + b + 1) / 2);  // e.g. -1.5 rounds up to -1
}

TEST(Slab, OffAxisKindsMoveAlongTheirNormal) {
  // Rows rise along y: a line, a plane or a curve running along x has the
  // y axis as its slab direction, so its slab reduces the coronal planes
  // around it.
  const Volume v = Ramp(1, {24, 20, 16});
  ViewRequest coronal;
  coronal.kind = ViewKind::kCoronal;
  auto at = [&](double y) { return PlainAt(v, coronal, y); };

  ViewRequest r;
  r.slabThickness = 5;
  r.slabMode = SlabMode::kMip;
  r.centerX = 11;
  r.centerY = 8;
  r.kind = ViewKind::kOblique;
  r.angle = 0;
  ViewRequest line = r;
  line.slabThickness = 0;
  auto lineAt = [&](double y) {
    line.centerY = y;
    return Uniform(RenderView(v, line));
  };
  r.slabMode = SlabMode::kMean;
  EXPECT_EQ(Uniform(RenderView(v, r)),
            std::floor((2.0 * (lineAt(6) + lineAt(7) + lineAt(8) + lineAt(9) + lineAt(10)) + 5) / 10));
  EXPECT_EQ(lineAt(10), at(10) + 1);  // in-slice sampling rounds differently from the coronal one
  r.slabMode = SlabMode::kMip;
  EXPECT_EQ(Uniform(RenderView(v, r)), lineAt(10));

  r.kind = ViewKind::kTilted;
  r.slabMode = SlabMode::kMip;
  r.angle = 0;
  r.tilt = 90;  // a vertical plane along x: a coronal one
  r.width = 16;
  r.height = 10;
  r.position = 7;
  EXPECT_EQ(Uniform(RenderView(v, r)), at(10));
  r.slabMode = SlabMode::kMinip;
  EXPECT_EQ(Uniform(RenderView(v, r)), at(6));

  r = {};
  r.slabThickness = 5;
  r.slabMode = SlabMode::kMean;
  r.kind = ViewKind::kCurved;
  r.curve = {{2, 8}, {12, 8}, {20, 8}};
  ViewRequest curve = r;
  curve.slabThickness = 0;
  auto curveAt = [&](double y) {
    curve.curve = {{2, y}, {12, y}, {20, y}};
    return Uniform(RenderView(v, curve));
  };
  EXPECT_EQ(Uniform(RenderView(v, r)),
            std::floor((2.0 * (curveAt(6) + curveAt(7) + curveAt(8) + curveAt(9) + curveAt(10)) + 5) / 10));
  r.slabMode = SlabMode::kMip;
  EXPECT_EQ(Uniform(RenderView(v, r)), curveAt(10));

  r.kind = ViewKind::kCurvedSagittal;  // (y, z) points: a vertical line at y = 8
  r.curve = {{8, 14}, {8, 1}};
  EXPECT_EQ(Uniform(RenderView(v, r)), at(10));
  r.slabMode = SlabMode::kMinip;
  EXPECT_EQ(Uniform(RenderView(v, r)), at(6));
}

TEST(Slab, TiltedAcrossSlicesReducesThroughTheStack) {
  // A tilted plane at tilt 0 is axial: its slab runs along z.
  const Volume v = Ramp(2, {24, 20, 16});
  ViewRequest axial;
  axial.kind = ViewKind::kAxial;
  ViewRequest r;
  r.kind = ViewKind::kTilted;
  r.tilt = 0;
  r.position = 6;
  r.width = 18;
  r.height = 14;
  r.slabThickness = 5;
  const SlabPlan s = PlanSlab(v, r);
  EXPECT_EQ(s.planeCount(), 5);
  EXPECT_NEAR(std::fabs(s.direction[2]), 1, 1e-12);
  ViewRequest plain = r;
  plain.slabThickness = 0;
  plain.position = 8;
  EXPECT_EQ(Uniform(RenderView(v, r)), Uniform(RenderView(v, plain)));
  plain.position = 6;
  r.slabMode = SlabMode::kMean;
  EXPECT_EQ(Uniform(RenderView(v, r)), Uniform(RenderView(v, plain)));
}

TEST(Slab, SameForEveryThreadCount) {
  const Volume v = MakePhantom({.size = {64, 64, 40}, .spacing = {3.6, 3.6, 6}});
  for (SlabMode m : {SlabMode::kMip, SlabMode::kMinip, SlabMode::kMean})
    for (ViewRequest r : EverySlabView(20, m)) {
      const char* kind = ViewKindName(r.kind);
      const Image one = RenderView(v, r);
      for (int threads : {2, 3, 8}) {
        r.threads = threads;
        EXPECT_EQ(RenderView(v, r).pixels, one.pixels) << kind << " " << SlabModeName(m) << " "
                                                       << threads;
      }
      // A MIP is never below the plain view, a MinIP never above.
      r.slabThickness = 0;
      const Image plain = RenderView(v, r);
      ASSERT_EQ(plain.pixels.size(), one.pixels.size());
      for (size_t i = 0; i < plain.pixels.size(); ++i) {
        if (m == SlabMode::kMip) {
          ASSERT_GE(one.pixels[i], plain.pixels[i]) << kind;
        }
        if (m == SlabMode::kMinip) {
          ASSERT_LE(one.pixels[i], plain.pixels[i]) << kind;
        }
      }
    }
}

TEST(Slab, BadThicknessIsAnError) {
  const Volume v = Ramp(0);
  ViewRequest r;
  r.kind = ViewKind::kSagittal;
  for (double t : {-1.0, std::nan(""), std::numeric_limits<double>::infinity(), 24.0}) {  // x extent is 23 mm
    r.slabThickness = t;
    EXPECT_THROW(PlanSlab(v, r), PlanError) << t;
  }
  r.slabThickness = 23;
  EXPECT_NO_THROW(PlanSlab(v, r));
  r.kind = ViewKind::kAxial;
  r.slabThickness = 16;  // z extent is 15 mm
  EXPECT_THROW(PlanSlab(v, r), PlanError);
}

TEST(Slab, DescribedWithItsPlanes) {
  const Volume v = Ramp(0, {24, 20, 16}, {0.7, 0.7, 1});
  ViewRequest r;
  r.kind = ViewKind::kSagittal;
  r.slabThickness = 10;
  const SlabPlan s = PlanSlab(v, r);
  EXPECT_EQ(s.nominalPlanes, 15);
  EXPECT_EQ(DescribeSlab(s), "10 mm MIP of 15 planes 0.7 mm apart");
}

}  // namespace
}  // namespace tarvelin::toolkit

namespace tarvelin::toolkit {
namespace {

TEST(Slab, PlanesAlikeGiveThePlainViewInEveryBand) {
  // Voxels that do not change along the slab direction: every plane equals
  // the view's plane, so each reduction must give the plain view pixel for
  // pixel (over many bands of rows, each rendered on its own).
  struct Case {
    ViewKind kind;
    int constantAxis;
    double angle, tilt;
  };
  for (const Case& c : {Case{ViewKind::kSagittal, 0, 0, 0}, Case{ViewKind::kAxial, 2, 0, 0},
                        Case{ViewKind::kTilted, 2, 30, 0}, Case{ViewKind::kCoronal, 1, 0, 0}}) {
    Volume v({90, 80, 70}, {1, 1, 1});
    for (int32_t k = 0; k < 70; ++k)
      for (int32_t j = 0; j < 80; ++j)
        for (int32_t i = 0; i < 90; ++i) {
          const int32_t a = c.constantAxis == 0 ? j : i, b = c.constantAxis == 2 ? j : k;
          v.at(i, j, k) = static_cast<int16_t>((a * 37 + b * 101 + a * b) % 2000 - 1000);
        }
    ViewRequest r;
    r.kind = c.kind;
    r.angle = c.angle;
    r.tilt = c.tilt;
    r.width = 100;
    r.height = 90;
    const Image plain = RenderView(v, r);
    r.slabThickness = 7;
    for (SlabMode m : {SlabMode::kMip, SlabMode::kMinip, SlabMode::kMean}) {
      r.slabMode = m;
      EXPECT_EQ(RenderView(v, r).pixels, plain.pixels) << ViewKindName(c.kind) << SlabModeName(m);
    }
  }
}

}  // namespace
}  // namespace tarvelin::toolkit
