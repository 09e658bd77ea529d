// Orientation letters from the real geometry: volumes stored LPS, RAS and
// PIR (columns towards posterior, rows towards inferior, slices towards the
// patient's right), whose voxels hold their own patient x, y or z, so the
// pixels at two opposite edges show which way the picture runs.
#include "tarvelin/annotate.h"

#include <gtest/gtest.h>

#include <cmath>

namespace tarvelin::toolkit {
namespace {

const Mat3 kLps = {{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}};
const Mat3 kRas = {{{-1, 0, 0}, {0, -1, 0}, {0, 0, 1}}};
// Axis i towards P (0, 1, 0), j towards I (0, 0, -1), k towards R (-1, 0, 0).
const Mat3 kPir = {{{0, 0, -1}, {1, 0, 0}, {0, -1, 0}}};

// Voxels hold 10 x their patient coordinate `axis` (LPS mm).
Volume Ramp(const Mat3& d, int axis) {
  Volume v({40, 36, 30}, {1, 1, 1}, {0, 0, 0}, d);
  for (int32_t k = 0; k < 30; ++k)
    for (int32_t j = 0; j < 36; ++j)
      for (int32_t i = 0; i < 40; ++i) {
        const Vec3 p = v.indexToPhysical({double(i), double(j), double(k)});
        v.at(i, j, k) = static_cast<int16_t>(std::lround(10 * p[size_t(axis)]));
      }
  return v;
}

TEST(Annotate, LettersOfDirections) {
  EXPECT_EQ(DirectionLetters({1, 0, 0}), "L");
  EXPECT_EQ(DirectionLetters({-1, 0, 0}), "R");
  EXPECT_EQ(DirectionLetters({0, -2, 0}), "A");
  EXPECT_EQ(DirectionLetters({0, 0, 3}), "S");
  EXPECT_EQ(DirectionLetters({0.6, -0.8, 0}), "AL");
  EXPECT_EQ(DirectionLetters({0.2, 0, -1}), "I");  // 11 degrees off: one letter
  EXPECT_EQ(DirectionLetters({0, 0, 0}), "");
}

TEST(Annotate, StoredOrientationsAndAMirroredAxial) {
  struct Case {
    const char* name;
    Mat3 direction;
    ViewKind kind;
    bool mirror;
    EdgeLetters want;  // left, right, top, bottom
  };
  const Case cases[] = {
      {"LPS", kLps, ViewKind::kAxial, false, {"R", "L", "A", "P"}},
      {"LPS", kLps, ViewKind::kAxial, true, {"L", "R", "A", "P"}},
      {"LPS", kLps, ViewKind::kSagittal, false, {"A", "P", "S", "I"}},
      {"LPS", kLps, ViewKind::kCoronal, false, {"R", "L", "S", "I"}},
      {"RAS", kRas, ViewKind::kAxial, false, {"L", "R", "P", "A"}},
      {"RAS", kRas, ViewKind::kAxial, true, {"R", "L", "P", "A"}},
      {"RAS", kRas, ViewKind::kSagittal, false, {"P", "A", "S", "I"}},
      {"RAS", kRas, ViewKind::kCoronal, false, {"L", "R", "S", "I"}},
      {"PIR", kPir, ViewKind::kAxial, false, {"A", "P", "S", "I"}},
      {"PIR", kPir, ViewKind::kSagittal, false, {"S", "I", "R", "L"}},
      {"PIR", kPir, ViewKind::kCoronal, false, {"A", "P", "R", "L"}},
  };
  for (const Case& c : cases) {
    ViewRequest r;
    r.kind = c.kind;
    r.mirrorX = c.mirror;
    const Volume v = Ramp(c.direction, 0);
    const EdgeLetters e = ViewLetters(v, r);
    const std::string what = std::string(c.name) + " " + ViewKindName(c.kind) + (c.mirror ? " mirrored" : "");
    EXPECT_EQ(e.left, c.want.left) << what;
    EXPECT_EQ(e.right, c.want.right) << what;
    EXPECT_EQ(e.top, c.want.top) << what;
    EXPECT_EQ(e.bottom, c.want.bottom) << what;
  }
}

// Curved views take the letters of their curve's mean direction, within the
// tolerance of the second letter of oblique views.
TEST(Annotate, CurvesThatRunOneWayGetLetters) {
  constexpr double kPi = 3.14159265358979323846;
  auto arc = [&](double from, double to, int n) {
    std::vector<std::array<double, 2>> p;
    for (int i = 0; i <= n; ++i) {
      const double a = (from + (to - from) * i / n) * kPi / 180;
      p.push_back({20 + 14 * std::cos(a), 18 - 14 * std::sin(a)});
    }
    return p;
  };
  struct Case {
    const char* what;
    ViewKind kind;
    std::vector<std::array<double, 2>> curve;
    std::vector<Vec3> curve3d;
    EdgeLetters want;  // left, right, top, bottom
  };
  const Case cases[] = {
      // The patient's left (x 34) to the right (x 6) through the front: the
      // columns run towards R.
      {"arch drawn left to right", ViewKind::kCurved, arc(0, 180, 36), {}, {"L", "R", "S", "I"}},
      {"arch drawn right to left", ViewKind::kCurved, arc(180, 0, 36), {}, {"R", "L", "S", "I"}},
      // 80 degrees of a circle from the right round to the back: the mean
      // leans to the patient's left, and back a little less ("LP"); three quarters of a circle
      // turn too much for any letter (0.21 of each), a closed loop has no
      // mean direction.
      {"quarter circle", ViewKind::kCurved, arc(190, 270, 16), {}, {"RA", "LP", "S", "I"}},
      {"three quarters", ViewKind::kCurved, arc(90, 360, 54), {}, {"", "", "S", "I"}},
      {"closed loop", ViewKind::kCurved, arc(0, 360, 72), {}, {"", "", "S", "I"}},
      {"straightened upwards", ViewKind::kStraightened, {}, {{20, 18, 3}, {21, 18, 14}, {20, 18, 26}},
       {"R", "L", "I", "S"}},
      {"stretched upwards", ViewKind::kStretched, {}, {{20, 18, 3}, {21, 18, 14}, {20, 18, 26}},
       {"R", "L", "I", "S"}},
      {"curved sagittal downwards", ViewKind::kCurvedSagittal, {{18, 27}, {22, 14}, {18, 2}}, {},
       {"R", "L", "S", "I"}},
  };
  const Volume v = Ramp(kLps, 0);
  for (const Case& c : cases) {
    ViewRequest r;
    r.kind = c.kind;
    r.curve = c.curve;
    r.curve3d = c.curve3d;
    const EdgeLetters e = ViewLetters(v, r);
    // The same letters from the geometry alone (as a host holding it has).
    const EdgeLetters fromGeometry = LettersOf(GeometryOf(v, r));
    EXPECT_EQ(fromGeometry.left, e.left) << c.what;
    EXPECT_EQ(fromGeometry.right, e.right) << c.what;
    EXPECT_EQ(fromGeometry.top, e.top) << c.what;
    EXPECT_EQ(fromGeometry.bottom, e.bottom) << c.what;
    EXPECT_EQ(e.left, c.want.left) << c.what;
    EXPECT_EQ(e.right, c.want.right) << c.what;
    EXPECT_EQ(e.top, c.want.top) << c.what;
    EXPECT_EQ(e.bottom, c.want.bottom) << c.what;
    if (c.kind == ViewKind::kCurved && !c.want.right.empty()) {
      // The pixels agree: patient x falls from the left edge to the right one
      // when the right edge says R.
      const Image img = RenderView(v, r);
      const int32_t along = img.at(img.width - 1, img.height / 2) - img.at(0, img.height / 2);
      EXPECT_EQ(along < 0, c.want.right[0] == 'R') << c.what;
    }
  }
  EXPECT_EQ(MeanDirectionLetters({{1, 0, 0}, {0, 1, 0}}), "LP");  // 0.5 each
  EXPECT_EQ(MeanDirectionLetters({{1, 0, 0}, {-1, 0.2, 0}}), "");  // 0.1 in y
  EXPECT_EQ(MeanDirectionLetters({}), "");
}

TEST(Annotate, LettersAgreeWithThePixels) {
  // Whatever the storage and the view, the edge a letter names must be the
  // edge where that patient coordinate is largest (L: x, P: y, S: z).
  for (const Mat3& d : {kLps, kRas, kPir})
    for (ViewKind kind : {ViewKind::kAxial, ViewKind::kSagittal, ViewKind::kCoronal,
                          ViewKind::kTilted, ViewKind::kOblique})
      for (bool mirror : {false, true}) {
        ViewRequest r;
        r.kind = kind;
        r.mirrorX = mirror;
        r.angle = 30;
        r.tilt = 70;
        r.width = 30;
        r.height = 20;
        const EdgeLetters e = ViewLetters(Ramp(d, 0), r);
        double along[3], down[3];
        for (int axis = 0; axis < 3; ++axis) {
          const Image img = RenderView(Ramp(d, axis), r);
          const int32_t w = img.width, h = img.height;
          along[axis] = img.at(w - 3, h / 2) - img.at(2, h / 2);
          down[axis] = img.at(w / 2, h - 3) - img.at(w / 2, 2);
        }
        const char* pos = "LPS";
        const char* neg = "RAI";
        auto primary = [&](const double* delta) {
          int best = 0;
          for (int a = 1; a < 3; ++a)
            if (std::fabs(delta[a]) > std::fabs(delta[best])) best = a;
          return delta[best] > 0 ? pos[best] : neg[best];
        };
        const std::string what = std::string(ViewKindName(kind)) + (mirror ? " mirrored" : "");
        ASSERT_FALSE(e.right.empty()) << what;
        EXPECT_EQ(e.right[0], primary(along)) << what;
        EXPECT_EQ(e.bottom[0], primary(down)) << what;
      }
}

TEST(Annotate, ScaleBarAndDrawing) {
  EXPECT_EQ(ScaleBarMm(256, 0.9), 50);  // a quarter of 230 mm
  EXPECT_EQ(ScaleBarMm(100, 0.1), 2);
  EXPECT_EQ(ScaleBarMm(10, 0.1), 0);
  Gray8 g;
  g.width = 200;
  g.height = 180;
  g.pixels.assign(size_t(g.width) * size_t(g.height), 128);
  Annotate(g, {"R", "L", "A", "P"}, 0.9);
  // The bar: 20 mm (a quarter of 180 mm is 45) at 0.9 mm is 22 pixels of
  // white, left of the centre on a row near the bottom.
  int32_t white = 0;
  for (int32_t x = 0; x < g.width / 3; ++x)
    white += g.pixels[size_t(g.height - 7) * size_t(g.width) + size_t(x)] == 255;
  EXPECT_EQ(white, 22);
  // Something was drawn near each edge's centre.
  auto drawn = [&](int32_t x0, int32_t y0, int32_t x1, int32_t y1) {
    for (int32_t y = y0; y < y1; ++y)
      for (int32_t x = x0; x < x1; ++x)
        if (g.pixels[size_t(y) * size_t(g.width) + size_t(x)] == 255) return true;
    return false;
  };
  EXPECT_TRUE(drawn(90, 0, 110, 20));     // top
  EXPECT_TRUE(drawn(0, 80, 20, 100));     // left
  EXPECT_TRUE(drawn(180, 80, 200, 100));  // right
  EXPECT_TRUE(drawn(90, 160, 110, 180));  // bottom
}

}  // namespace
}  // namespace tarvelin::toolkit
