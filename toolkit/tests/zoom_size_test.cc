// Every view kind honours zoom and size, and its geometry follows: a voxel
// at a known patient position lands on the pixel the geometry names.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <utility>
#include <variant>
#include <string>
#include <vector>

#include "tarvelin/geometry.h"
#include "tarvelin/view.h"

namespace tarvelin::toolkit {
namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr int32_t kI = 17, kJ = 21, kK = 13;  // the bright voxel

// 40 x 36 x 30 voxels of 0.8 x 0.8 x 1.5 mm, turned 20 degrees about the
// patient's z, away from the origin: dark but for one voxel (and a faint
// ramp, so that no two pixels tie).
Volume Dot() {
  const double c = std::cos(20 * kPi / 180), s = std::sin(20 * kPi / 180);
  Volume v({40, 36, 30}, {0.8, 0.8, 1.5}, {-40, 25, 80}, Mat3{{{c, -s, 0}, {s, c, 0}, {0, 0, 1}}});
  for (int32_t k = 0; k < 30; ++k)
    for (int32_t j = 0; j < 36; ++j)
      for (int32_t i = 0; i < 40; ++i) v.at(i, j, k) = int16_t(-1000);
  v.at(kI, kJ, kK) = 2000;
  return v;
}

const Vec3 kDotMm{kI * 0.8, kJ * 0.8, kK * 1.5};

struct Case {
  const char* what;
  ViewRequest request;
  int32_t width = 0, height = 0;  // expected size; 0: not fixed by the request
};

std::vector<Case> Cases() {
  std::vector<Case> cases;
  auto add = [&](const char* what, ViewKind kind, double zoom, int32_t w, int32_t h,
                 auto&& set) {
    ViewRequest r;
    r.kind = kind;
    r.zoom = zoom;
    r.width = w;
    r.height = h;
    set(r);
    cases.push_back({what, r, w, h});
  };
  auto none = [](ViewRequest&) {};
  auto atDot = [](ViewRequest& r) {
    r.frame = Frame::kVoxelMm;
    r.at = kDotMm;
  };
  add("axial zoom 2", ViewKind::kAxial, 2, 0, 0, atDot);
  add("sagittal zoom 2.5", ViewKind::kSagittal, 2.5, 0, 0, atDot);
  add("sagittal zoom 2.5 cut to 60 x 70", ViewKind::kSagittal, 2.5, 60, 70, atDot);
  add("sagittal zoom 1 padded to 90 x 80", ViewKind::kSagittal, 1, 90, 80, atDot);
  add("coronal zoom 0.5", ViewKind::kCoronal, 0.5, 0, 0, atDot);
  add("coronal zoom 2 padded to 150 x 200", ViewKind::kCoronal, 2, 150, 200, atDot);
  add("oblique zoom 1.7", ViewKind::kOblique, 1.7, 0, 0, [&](ViewRequest& r) {
    atDot(r);
    r.angle = 30;
  });
  add("oblique zoom 1 cut to 33 x 21", ViewKind::kOblique, 1, 33, 21, [&](ViewRequest& r) {
    atDot(r);
    r.angle = 30;
  });
  add("tilted zoom 2", ViewKind::kTilted, 2, 0, 0, [&](ViewRequest& r) {
    atDot(r);
    r.tilt = 35;
    r.angle = 10;
  });
  add("tilted zoom 1.5 at 70 x 50", ViewKind::kTilted, 1.5, 70, 50, [&](ViewRequest& r) {
    atDot(r);
    r.tilt = 35;
    r.angle = 10;
  });
  add("curved zoom 2", ViewKind::kCurved, 2, 0, 0, [](ViewRequest& r) {
    r.curve = {{4, 10}, {kDotMm[0], kDotMm[1]}, {28, 20}};
  });
  add("curved zoom 2 padded to 200 x 120", ViewKind::kCurved, 2, 200, 120, [](ViewRequest& r) {
    r.curve = {{4, 10}, {kDotMm[0], kDotMm[1]}, {28, 20}};
  });
  add("curved-coronal zoom 3", ViewKind::kCurvedCoronal, 3, 0, 0, [](ViewRequest& r) {
    r.curve = {{8, 40}, {kDotMm[0], kDotMm[2]}, {20, 3}};
  });
  add("curved-coronal zoom 1 cut to 20 x 30", ViewKind::kCurvedCoronal, 1, 20, 30,
      [](ViewRequest& r) { r.curve = {{8, 40}, {kDotMm[0], kDotMm[2]}, {20, 3}}; });
  add("straightened zoom 2", ViewKind::kStraightened, 2, 0, 0, [](ViewRequest& r) {
    r.curve3d = {{kDotMm[0], kDotMm[1], 3}, {kDotMm[0], kDotMm[1], 40}};
  });
  add("straightened zoom 2 at 41 x 100", ViewKind::kStraightened, 2, 41, 100, [](ViewRequest& r) {
    r.curve3d = {{kDotMm[0], kDotMm[1], 3}, {kDotMm[0], kDotMm[1], 40}};
  });
  add("cross-section zoom 3 at 25 x 25", ViewKind::kCrossSection, 3, 25, 25, [](ViewRequest& r) {
    r.curve3d = {{kDotMm[0], kDotMm[1], 3}, {kDotMm[0], kDotMm[1], 2 * kDotMm[2] - 3}};
  });
  (void)none;
  return cases;
}

double Distance(const Vec3& a, const Vec3& b) {
  return std::sqrt((a[0] - b[0]) * (a[0] - b[0]) + (a[1] - b[1]) * (a[1] - b[1]) +
                   (a[2] - b[2]) * (a[2] - b[2]));
}

TEST(ZoomAndSize, TheBrightVoxelLandsWhereTheGeometrySays) {
  const Volume v = Dot();
  const Vec3 dot = FromVoxelMm(v, kDotMm, Frame::kLps);
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.what);
    const Image img = RenderView(v, c.request);
    const ViewGeometry g = GeometryOf(v, c.request);
    EXPECT_EQ(g.kind, ViewKindName(c.request.kind));
    if (!IsCenterlineKind(c.request.kind)) {  // the plan's own geometry names its kind too
      EXPECT_EQ(GeometryOf(v, PlanView(v, c.request)).kind, ViewKindName(c.request.kind));
    }
    ASSERT_EQ(img.width, g.width);
    ASSERT_EQ(img.height, g.height);
    if (c.width) {
      EXPECT_EQ(img.width, c.width);
    }
    if (c.height) {
      EXPECT_EQ(img.height, c.height);
    }
    // Output pixels are the kind's own spacing over the zoom.
    const double finest = std::min(0.8, 1.5);
    const bool ortho = c.request.kind == ViewKind::kSagittal || c.request.kind == ViewKind::kCoronal;
    EXPECT_NEAR(g.spacingX, (ortho ? 0.8 : finest) / c.request.zoom, 1e-9);
    int32_t bx = 0, by = 0;
    for (int32_t y = 0; y < img.height; ++y)
      for (int32_t x = 0; x < img.width; ++x)
        if (img.at(x, y) > img.at(bx, by)) bx = x, by = y;
    ASSERT_GT(img.at(bx, by), -900) << "the voxel is not in the picture";
    // The brightest pixel is the sample nearest the voxel: within half a
    // pixel each way (a pixel's diagonal at most), or half a voxel where the
    // pixels are coarser than the voxels.
    const double reach = std::max(g.spacingX, g.spacingY) * 0.75 + (c.request.zoom < 1 ? 0.8 : 0.05);
    EXPECT_LT(Distance(g.PixelToPatient(bx, by), dot), reach)
        << "pixel " << bx << ", " << by << " of " << img.width << " x " << img.height;
  }
}

// A size without a plan of that size cuts or pads the plan's pixels about
// their middle, exactly, the padding at the fill value.
TEST(ZoomAndSize, CutAndPaddedPixelsAreThePlansOwn) {
  const Volume v = Dot();
  for (ViewKind kind : {ViewKind::kSagittal, ViewKind::kCoronal, ViewKind::kOblique, ViewKind::kCurved,
                        ViewKind::kCurvedSagittal, ViewKind::kStretched}) {
    SCOPED_TRACE(ViewKindName(kind));
    ViewRequest r;
    r.kind = kind;
    r.fill = -777;
    const Image native = RenderView(v, r);
    const ViewGeometry ng = GeometryOf(v, r);
    for (auto [dw, dh] : {std::pair{7, -5}, std::pair{-6, 9}, std::pair{0, 4}}) {
      if (kind == ViewKind::kStretched) dw = 0;  // planned at its width: only the height is cut
      ViewRequest s = r;
      s.width = native.width + dw;
      s.height = native.height + dh;
      const Image img = RenderView(v, s);
      ASSERT_EQ(img.width, s.width);
      ASSERT_EQ(img.height, s.height);
      const int32_t ox = int32_t(std::floor(-dw / 2.0)), oy = int32_t(std::floor(-dh / 2.0));
      for (int32_t y = 0; y < img.height; ++y)
        for (int32_t x = 0; x < img.width; ++x) {
          const int32_t nx = x + ox, ny = y + oy;
          const bool inside = nx >= 0 && ny >= 0 && nx < native.width && ny < native.height;
          ASSERT_EQ(img.at(x, y), inside ? native.at(nx, ny) : -777) << x << ", " << y;
        }
      // Every pixel that comes from the plan lies where it lay there.
      const ViewGeometry g = GeometryOf(v, s);
      ASSERT_EQ(g.width, img.width);
      ASSERT_EQ(g.height, img.height);
      for (int32_t y = 0; y < img.height; y += 3)
        for (int32_t x = 0; x < img.width; x += 3) {
          const int32_t nx = x + ox, ny = y + oy;
          if (nx >= 0 && ny >= 0 && nx < native.width && ny < native.height) {
            ASSERT_LT(Distance(g.PixelToPatient(x, y), ng.PixelToPatient(nx, ny)), 1e-6)
                << x << ", " << y;
          }
        }
    }
  }
}

// Zoom 1 without a size is each kind's plan as it always was, unfitted.
TEST(ZoomAndSize, DefaultsRenderThePlanAsBefore) {
  const Volume v = Dot();
  for (size_t k = 0; k < ViewKindNames().size(); ++k) {
    ViewRequest r;
    r.kind = ViewKind(k);
    SCOPED_TRACE(ViewKindName(r.kind));
    EXPECT_FALSE(FitOf(v, r).has_value());
    if (IsCenterlineKind(r.kind)) continue;
    const ViewPlan plan = PlanView(v, r);
    if (r.kind == ViewKind::kSagittal || r.kind == ViewKind::kCoronal) {
      EXPECT_TRUE(std::holds_alternative<OrthoPlan>(plan));
    }
    EXPECT_EQ(RenderView(v, r).pixels, RenderPlan(v, plan).pixels);
  }
}

TEST(ZoomAndSize, ZoomedSlabsAndBadZooms) {
  const Volume v = Dot();
  ViewRequest r;
  r.kind = ViewKind::kSagittal;
  r.zoom = 2;
  r.frame = Frame::kVoxelMm;
  r.position = kDotMm[0];
  r.slabThickness = 4;
  const Image slab = RenderView(v, r);
  r.slabThickness = 0;
  const Image plane = RenderView(v, r);
  ASSERT_EQ(slab.width, plane.width);
  ASSERT_EQ(slab.height, plane.height);
  for (size_t i = 0; i < slab.pixels.size(); ++i) ASSERT_GE(slab.pixels[i], plane.pixels[i]);
  for (double zoom : {0.0, -1.0, std::nan(""), HUGE_VAL})
    for (ViewKind kind : {ViewKind::kSagittal, ViewKind::kCurved, ViewKind::kStraightened}) {
      ViewRequest b;
      b.kind = kind;
      b.zoom = zoom;
      EXPECT_THROW(RenderView(v, b), PlanError) << zoom << " " << ViewKindName(kind);
    }
  ViewRequest huge;
  huge.kind = ViewKind::kCoronal;
  huge.width = 20000;
  huge.height = 10;
  EXPECT_THROW(RenderView(v, huge), PlanError);
}

}  // namespace
}  // namespace tarvelin::toolkit
