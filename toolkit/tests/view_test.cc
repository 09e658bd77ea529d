// RenderView: every view kind from a request gives the pixels of its planner
// and renderer with the documented defaults.
#include "tarvelin/view.h"

#include <gtest/gtest.h>

#include <cmath>

#include "tarvelin/geometry.h"

#include "tarvelin/phantom.h"

namespace tarvelin::toolkit {
namespace {

// Checks the request layer against the planners on a small synthetic volume. One test round-trips
// the kind names, one compares rendered images with images planned directly, and one inspects the
// plans themselves. Each test changes a single request step by step, so a field set earlier stays
// in force until it is reset.
Volume SmallPhantom() {
  return MakePhantom({.size = {64, 64, 40}, .spacing = {0.9 * 4, 0.9 * 4, 1.5 * 4}});
}

TEST(View, KindNamesRoundTrip) {
  for (const std::string& n : ViewKindNames()) EXPECT_EQ(ViewKindName(ParseViewKind(n)), n);
  EXPECT_THROW(ParseViewKind("diagonal"), PlanError);
}

TEST(View, EveryKindMatchesItsPlanner) {
  const Volume v = SmallPhantom();
  ViewRequest r;
  // No curve is set on the request, so the curved kinds below must fall back to the phantom's own
  // curves.
  r.phantom = true;
  auto same = [](const Image& a, const Image& b) {
    return a.width == b.width && a.height == b.height && a.pixels == b.pixels &&
           a.spacingX == b.spacingX;
  };

  r.kind = ViewKind::kAxial;
  EXPECT_TRUE(same(RenderView(v, r), Render(v, PlanAxial(v, {}))));
  r.kind = ViewKind::kSagittal;
  EXPECT_TRUE(same(RenderView(v, r), Render(v, PlanOrtho(v, {Orientation::kSagittal}))));
  r.kind = ViewKind::kCoronal;
  EXPECT_TRUE(same(RenderView(v, r), Render(v, PlanOrtho(v, {Orientation::kCoronal}))));
  r.kind = ViewKind::kOblique;
  ObliqueView ob;
  // The request leaves angle and tilt unset; 45 here and 30 below are the defaults it must supply.
  ob.angle = 45;
  EXPECT_TRUE(same(RenderView(v, r), Render(v, PlanOblique(v, ob))));
  r.kind = ViewKind::kTilted;
  TiltedView tv;
  tv.tilt = 30;
  EXPECT_TRUE(same(RenderView(v, r), Render(v, PlanTilted(v, tv))));
  r.kind = ViewKind::kCurved;
  CurvedView cv;
  cv.points = PhantomArchCurve(v);
  EXPECT_TRUE(same(RenderView(v, r), Render(v, PlanCurved(v, cv))));
  r.kind = ViewKind::kCurvedSagittal;
  CurvedSaCoView sc;
  sc.points = PhantomSpineCurve(v);
  EXPECT_TRUE(same(RenderView(v, r), Render(v, PlanCurvedSaCo(v, sc))));
  r.kind = ViewKind::kCurvedCoronal;
  // sc still holds the sagittal setup, so both orientation and points must be replaced.
  sc.orientation = Orientation::kCoronal;
  sc.points = DefaultSaCoCurve(v, true, Orientation::kCoronal);
  EXPECT_TRUE(same(RenderView(v, r), Render(v, PlanCurvedSaCo(v, sc))));
}

TEST(View, RequestFieldsReachThePlan) {
  const Volume v = SmallPhantom();
  ViewRequest r;
  r.kind = ViewKind::kAxial;
  r.zoom = 2;
  r.width = 50;
  r.height = 30;
  r.mirrorX = true;
  r.fill = -7;
  const auto p = std::get<AxialPlan>(PlanView(v, r));
  EXPECT_EQ(p.width, 50);
  EXPECT_EQ(p.height, 30);
  EXPECT_LT(p.stepX, 0);
  EXPECT_EQ(p.fill, std::optional<int16_t>(-7));
  // fill is still -7 here, so this shows that unbounded overrides it.
  r.unbounded = true;
  r.width = r.height = 0;
  r.mirrorX = false;
  r.zoom = 1;
  EXPECT_FALSE(std::get<AxialPlan>(PlanView(v, r)).fill.has_value());

  r = {};
  r.kind = ViewKind::kTilted;
  r.normal = Vec3{0, 0, 1};
  r.position = 30;
  const auto t = std::get<TiltedPlan>(PlanView(v, r));
  EXPECT_NEAR(t.rowStepX, 0, 1e-12);  // an axial plane: rows do not move in the slice
  // With slices 6 mm apart, slice 5 with fraction 0 gives 30.
  EXPECT_NEAR(v.slicePosition(t.rows[0].slice) + t.rows[0].fraction * v.spacing()[2], 30, 1e-9);
  // Far outside the stack, which spans about 240 mm.
  r.position = 1e4;
  EXPECT_THROW(RenderView(v, r), PlanError);
}

// A point outside the volume is named by the patient side it lies beyond,
// also on a gantry-tilted stack, whose slice axis leans 18.5 degrees towards
// anterior: a point far above it is superior, never "anterior (y)".
TEST(View, PointsOutsideATiltedStackNameThePatientSide) {
  Volume v({40, 40, 20}, {1, 1, 2});
  const double t = 18.5 * 3.14159265358979 / 180;
  v.setDirection({{{1, 0, 0}, {0, 1, -std::sin(t)}, {0, 0, std::cos(t)}}});
  v.setOrigin({-20, -20, -20});
  struct Case {
    Vec3 lps;
    const char* says;
  } cases[] = {
      {{0, 0, 500}, "mm beyond its superior end (z)"},
      {{0, 0, -300}, "mm beyond its inferior end (z)"},
      {{50, 0, 0}, "31.0 mm beyond its left end (x)"},
      {{-25, 0, 0}, "5.0 mm beyond its right end (x)"},
      {{0, 60, 0}, "mm beyond its posterior end (y)"},
  };
  for (const Case& c : cases) {
    try {
      RequireInsideVolume(v, ToVoxelMm(v, c.lps, Frame::kLps), "--at");
      ADD_FAILURE() << "accepted " << c.lps[0] << "," << c.lps[1] << "," << c.lps[2];
    } catch (const PlanError& e) {
      EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
    }
  }
  // 500 mm up is 500 - the box's top (about 16 mm) beyond its superior end.
  try {
    RequireInsideVolume(v, ToVoxelMm(v, {0, 0, 500}, Frame::kLps), "--at");
  } catch (const PlanError& e) {
    EXPECT_NE(std::string(e.what()).find("484.0 mm beyond"), std::string::npos) << e.what();
  }
  EXPECT_NO_THROW(RequireInsideVolume(v, ToVoxelMm(v, {0, -20, 0}, Frame::kLps), "--at"));
}

}  // namespace
}  // namespace tarvelin::toolkit
