// Curves longer than one export call takes: a panoramic curve of more than
// 513 samples is rendered in several calls whose columns join without a
// seam, and every curved kind takes any length up to the view-side limit.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "tarvelin/centerline.h"
#include "tarvelin/plan.h"
#include "tarvelin/render.h"
#include "tarvelin/view.h"

namespace tarvelin::toolkit {
namespace {

// Voxels that differ from every neighbour, so a column taken from the wrong
// sample or the wrong call shows.
Volume Scrambled(int32_t w, int32_t h, int32_t s, Vec3 spacing) {
  Volume v({w, h, s}, spacing);
  uint32_t x = 12345;
  for (int32_t k = 0; k < s; ++k)
    for (int32_t j = 0; j < h; ++j)
      for (int32_t i = 0; i < w; ++i) {
        x = x * 1103515245u + 12345u;
        v.at(i, j, k) = static_cast<int16_t>(int32_t(x >> 16) % 4000 - 2000);
      }
  return v;
}

// `loops` times round a rectangle inside a 20 x 15 mm slice, each loop a
// little further in: about 56 mm a loop.
std::vector<std::array<double, 2>> Loops(int loops) {
  std::vector<std::array<double, 2>> p;
  for (int i = 0; i < loops; ++i) {
    const double d = 0.1 * i;
    p.push_back({1 + d, 1 + d});
    p.push_back({18 - d, 1 + d});
    p.push_back({18 - d, 13 - d});
    p.push_back({1 + d, 13 - d});
  }
  return p;
}

std::string ErrorOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const PlanError& e) {
    return e.what();
  }
  return "(planned)";
}

TEST(LongCurve, PanoramicViewIsItsPiecesSideBySide) {
  const Volume v = Scrambled(41, 31, 5, {0.5, 0.5, 1.25});
  CurvedView c;
  c.points = Loops(12);
  const CurvedPlan whole = PlanCurved(v, c);
  ASSERT_GT(whole.width(), 2 * kMaxCurvePoints);  // three calls at least
  EXPECT_EQ(whole.calls(), (whole.width() + 512) / 513);
  const Image one = Render(v, whole, {1, true});
  const Image bands = Render(v, whole, {3, false});
  ASSERT_EQ(one.width, whole.width());
  EXPECT_EQ(one.pixels, bands.pixels);
  // Pieces cut anywhere, not only at the call boundaries, each one call.
  const int32_t cuts[] = {0, 200, 713, 1100, whole.width()};
  for (size_t i = 0; i + 1 < std::size(cuts); ++i) {
    CurvedPlan piece = whole;
    piece.samples.assign(whole.samples.begin() + cuts[i], whole.samples.begin() + cuts[i + 1]);
    ASSERT_LE(piece.width(), kMaxCurvePoints);
    const Image part = Render(v, piece);
    ASSERT_EQ(part.height, one.height);
    for (int32_t y = 0; y < part.height; ++y)
      for (int32_t x = 0; x < part.width; ++x)
        ASSERT_EQ(part.at(x, y), one.at(cuts[i] + x, y)) << "piece " << i << " at " << x << ", " << y;
  }
}

// Up to 513 samples the view is the one export call it always was.
TEST(LongCurve, UpTo513SamplesIsOneCall) {
  const Volume v = Scrambled(41, 31, 5, {0.5, 0.5, 1.25});
  for (int32_t samples : {2, 300, 513}) {
    SCOPED_TRACE(samples);
    CurvedView c;
    c.points = Loops(12);
    CurvedPlan plan = PlanCurved(v, c);
    plan.samples.resize(size_t(samples));
    ASSERT_EQ(plan.calls(), 1);
    const CurveMprAxialBlock b = MakeBlock(plan);
    EXPECT_EQ(b->sampleCount, samples);
    EXPECT_EQ(b->throughSlice.dstRowStep, samples);
    EXPECT_EQ(b->throughSlice.width, samples);
    std::vector<int16_t> dst(plan.outputVoxels()), tmp(size_t(v.slices()) * size_t(samples));
    CurveMprAxial(dst.data(), tmp.data(), v.data(), b.get());
    const Image img = Render(v, plan, {4, true});
    EXPECT_TRUE(std::equal(dst.begin(), dst.end(), img.pixels.begin()));
  }
}

TEST(LongCurve, BlocksCoverTheirColumnsOnly) {
  const Volume v = Scrambled(41, 31, 5, {0.5, 0.5, 1.25});
  CurvedView c;
  c.points = Loops(12);
  const CurvedPlan plan = PlanCurved(v, c);
  const CurveMprAxialBlock b = MakeBlock(plan, 3, 7, 513, 1026);
  EXPECT_EQ(b->sampleCount, 513);
  EXPECT_EQ(b->throughSlice.width, 513);
  EXPECT_EQ(b->throughSlice.dstRowStep, plan.width());
  EXPECT_EQ(b->throughSlice.dstOffset, 3 * plan.width() + 513);
  const int32_t fx = ToFixed12(plan.samples[513][0], "x");
  EXPECT_EQ(b->points[0].x, fx >> 12);
  EXPECT_EQ(b->points[0].xFraction, fx & 0xFFF);
  EXPECT_THROW(MakeBlock(plan, 0, 1, 0, 514), PlanError);
  EXPECT_THROW(MakeBlock(plan, 0, 1, plan.width() - 1, plan.width() + 1), PlanError);
}

// Every curved kind takes a curve as long as a view side may be, and refuses
// a longer one by its length before resampling it.
TEST(LongCurve, EveryCurvedKindTakesAnyLengthUpToTheViewSideLimit) {
  const Volume v = Scrambled(41, 31, 5, {0.5, 0.5, 1.25});
  SetMaxViewSide(1000);
  // 999 mm of curve at 0.5 mm: 1999 samples.
  const std::vector<std::array<double, 2>> longCurve = Loops(18);
  CurvedView c;
  c.points = Loops(8);  // about 440 mm: 880 samples
  EXPECT_EQ(PlanCurved(v, c).width(), int32_t(ResampleCurve(c.points, 0.5).size()));
  c.points = longCurve;
  const std::string err = ErrorOf([&] { PlanCurved(v, c); });
  EXPECT_NE(err.find("the curved view's width would be"), std::string::npos) << err;
  EXPECT_NE(err.find("mm, one sample per 0.5 mm), over the limit of 1000 pixels"), std::string::npos)
      << err;

  CurvedSaCoView s;
  s.orientation = Orientation::kSagittal;
  for (int i = 0; i < 30; ++i) s.points.push_back({i % 2 ? 14.0 : 1.0, i % 2 ? 4.0 : 1.0});
  const CurvedSaCoPlan saco = PlanCurvedSaCo(v, s);  // about 390 mm: over 700 rows
  EXPECT_GT(saco.rows.size(), 700u);
  EXPECT_EQ(Render(v, saco).height, int32_t(saco.rows.size()));
  for (int i = 0; i < 30; ++i) s.points.push_back({i % 2 ? 14.0 : 1.0, i % 2 ? 4.0 : 1.0});
  EXPECT_NE(ErrorOf([&] { PlanCurvedSaCo(v, s); }).find("the curved view's height would be"),
            std::string::npos);

  CenterlineView line;
  line.kind = CenterlineKind::kStraightened;
  // Eight turns of a helix: about 300 mm of curve.
  for (int i = 0; i <= 160; ++i) {
    const double t = i * 2 * 3.14159265358979 / 20;
    line.points.push_back({10 + 6 * std::cos(t), 7.5 + 6 * std::sin(t), 0.2 + 4.5 * i / 160.0});
  }
  line.spacing = 0.5;  // over 513 rows
  const CenterlinePlan straight = PlanCenterline(v, line);
  EXPECT_GT(straight.rows.size(), 600u);
  EXPECT_EQ(Render(v, straight).height, int32_t(straight.rows.size()));
  line.spacing = 0.25;  // over 1000
  EXPECT_NE(ErrorOf([&] { PlanCenterline(v, line); }).find("the centreline view's height would be"),
            std::string::npos);
  SetMaxViewSide(kDefaultMaxViewSide);
}

// A thick slab along a long curve reduces its planes over the whole width.
TEST(LongCurve, SlabAlongALongCurve) {
  const Volume v = Scrambled(41, 31, 5, {0.5, 0.5, 1.25});
  ViewRequest r;
  r.kind = ViewKind::kCurved;
  r.curve = Loops(12);
  r.slabThickness = 1.5;
  const SlabPlan s = PlanSlab(v, r);
  ASSERT_GT(s.width, 2 * kMaxCurvePoints);
  const Image slab = RenderSlab(v, s, {2, true});
  const Image centre = RenderPlan(v, s.centre);
  ASSERT_EQ(slab.width, centre.width);
  for (size_t i = 0; i < slab.pixels.size(); ++i) ASSERT_GE(slab.pixels[i], centre.pixels[i]) << i;
}

}  // namespace
}  // namespace tarvelin::toolkit
