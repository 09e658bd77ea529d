// Planning against known geometry: each view of a small volume whose voxels
// name their own position must sample exactly the voxels and heights the
// view describes.
#include "tarvelin/plan.h"

#include <gtest/gtest.h>

#include <cmath>

#include "tarvelin/render.h"

namespace tarvelin::toolkit {
namespace {

// Voxel (i, j, k) holds 100 k + 10 j + i: a wrong column, row or slice shows.
Volume Labelled(int32_t w, int32_t h, int32_t s, Vec3 spacing = {1, 1, 1}) {
  Volume v({w, h, s}, spacing);
  for (int32_t k = 0; k < s; ++k)
    for (int32_t j = 0; j < h; ++j)
      for (int32_t i = 0; i < w; ++i) v.at(i, j, k) = static_cast<int16_t>(100 * k + 10 * j + i);
  return v;
}

// The height (mm) that a blend names, for evenly spaced slices.
double BlendPositionMm(const Volume& v, const Blend& b) {
  return v.slicePosition(b.slice) + b.fraction * (v.slicePosition(b.slice + 1) - v.slicePosition(b.slice));
}

int32_t Blend64(int32_t a, int32_t b, int32_t w) { return ((64 - w) * a + w * b + 64) >> 6; }
// Bilinear sample at an integer position (phase 0, 0): the right-hand
// neighbour keeps weight 1.
int32_t AtInteger(int32_t a, int32_t right) { return (32767 * a + right + 32768) >> 15; }

TEST(PlanFixed, RoundingOfPositionsAndWeights) {
  struct Case { double voxels; int32_t fixed; };
  for (const Case& c : {Case{0, 0}, Case{1, 4096}, Case{-1, -4096}, Case{0.5, 2048},
                        Case{1.0 / 8192, 1}, Case{-1.0 / 8192, -1}, Case{0.3, 1229}})
    EXPECT_EQ(ToFixed12(c.voxels, "x"), c.fixed) << c.voxels;
  EXPECT_THROW(ToFixed12(1e6, "x"), PlanError);
  struct W { double f; int16_t w; };
  for (const W& c : {W{0, 0}, W{1, 64}, W{0.5, 32}, W{0.25, 16}, W{1.0 / 128, 1}, W{0.999, 64}})
    EXPECT_EQ(ToWeight64(c.f), c.w) << c.f;
}

// Slices at uneven heights 0, 1, 3 and 3.5 mm; rows 1 mm apart, top first.
TEST(PlanBlend, RowsPlacedFromActualSlicePositions) {
  Volume v = Labelled(6, 5, 4);
  v.setSlicePositions({10, 11, 13, 13.5});
  const std::vector<double> z = StackRows(v, 1.0);
  ASSERT_EQ(z, (std::vector<double>{3.5, 2.5, 1.5, 0.5}));
  struct Expect { int32_t slice; int16_t weight; };
  const Expect expect[] = {{2, 64}, {1, 48}, {1, 16}, {0, 32}};
  for (size_t r = 0; r < z.size(); ++r) {
    const Blend b = BlendAt(v, z[r]);
    EXPECT_EQ(b.slice, expect[r].slice) << r;
    EXPECT_EQ(ToWeight64(b.fraction), expect[r].weight) << r;
  }
  EXPECT_THROW(BlendAt(v, 3.6), PlanError);
  EXPECT_THROW(BlendAt(v, -0.1), PlanError);
}

// The sagittal plane at a voxel column holds that column of every slice,
// blended as the slice positions say; the coronal one a row.
TEST(PlanOrtho, PlaneHoldsTheLineOfEverySliceBlended) {
  Volume v = Labelled(6, 5, 4);
  v.setSlicePositions({0, 1, 3, 3.5});
  struct Expect { int32_t slice; int32_t weight; };
  const Expect rows[] = {{2, 64}, {1, 48}, {1, 16}, {0, 32}};
  struct Case { Orientation o; double mm; int32_t line; };
  for (const Case& c : {Case{Orientation::kSagittal, 2, 2}, Case{Orientation::kSagittal, 0, 0},
                        Case{Orientation::kSagittal, 5, 5}, Case{Orientation::kCoronal, 3.2, 3},
                        Case{Orientation::kCoronal, 0, 0}}) {
    const OrthoPlan p = PlanOrtho(v, {c.o, c.mm});
    EXPECT_EQ(p.line, c.line);
    const Image img = Render(v, p);
    const bool sag = c.o == Orientation::kSagittal;
    ASSERT_EQ(img.width, sag ? 5 : 6);
    ASSERT_EQ(img.height, 4);
    for (int32_t r = 0; r < 4; ++r)
      for (int32_t n = 0; n < img.width; ++n) {
        const int32_t i = sag ? c.line : n, j = sag ? n : c.line;
        EXPECT_EQ(img.at(n, r), Blend64(v.at(i, j, rows[r].slice), v.at(i, j, rows[r].slice + 1),
                                        rows[r].weight))
            << "row " << r << " pixel " << n;
      }
  }
  EXPECT_THROW(PlanOrtho(v, {Orientation::kSagittal, 5.6}), PlanError);
  EXPECT_THROW(PlanOrtho(v, {Orientation::kCoronal, -1}), PlanError);
}

// Superior at the top follows the stack axis: a stack stored feet first
// (k axis pointing down) puts its last slice at the bottom.
TEST(PlanOrtho, SuperiorAtTheTop) {
  Volume v = Labelled(4, 4, 3, {1, 1, 2});
  EXPECT_EQ(PlanOrtho(v, {}).rows.front().slice, 1);  // z = 4 mm: slices 1..2 at weight 64
  EXPECT_EQ(ToWeight64(PlanOrtho(v, {}).rows.front().fraction), 64);
  v.setDirection({{{1, 0, 0}, {0, 1, 0}, {0, 0, -1}}});
  const OrthoPlan p = PlanOrtho(v, {});
  EXPECT_EQ(p.rows.front().slice, 0);
  EXPECT_EQ(ToWeight64(p.rows.front().fraction), 0);
}

// An oblique line along a slice row holds that row of every slice.
TEST(PlanOblique, LineAlongARowHoldsThatRow) {
  Volume v = Labelled(7, 5, 3, {1, 1, 1});
  for (int32_t row : {0, 2, 3}) {
    ObliqueView view;
    view.angle = 0;
    view.centerX = 3;
    view.centerY = row;
    const ObliquePlan p = PlanOblique(v, view);
    EXPECT_DOUBLE_EQ(p.startX, 0);
    EXPECT_DOUBLE_EQ(p.startY, row);
    ASSERT_EQ(p.width, 6);  // columns 0..5: the last column's cell would leave the slice
    const Image img = Render(v, p);
    ASSERT_EQ(img.height, 3);
    for (int32_t r = 0; r < 3; ++r) {
      const int32_t k = 2 - r;  // rows 1 mm apart from the top slice down
      for (int32_t n = 0; n < p.width; ++n) {
        const int32_t s = std::min(k, 1), w = k == 2 ? 64 : 0;
        const int32_t a = AtInteger(v.at(n, row, s), v.at(n + 1, row, s));
        const int32_t b = AtInteger(v.at(n, row, s + 1), v.at(n + 1, row, s + 1));
        EXPECT_EQ(img.at(n, r), Blend64(a, b, w)) << "row " << r << " pixel " << n;
      }
    }
  }
  ObliqueView outside;
  outside.centerX = 7;
  EXPECT_THROW(PlanOblique(v, outside), PlanError);
}

// A tilted plane at tilt 0 samples the same positions as the axial view of
// its slice; its arithmetic halves each sample before the blend, so every
// inside pixel is 2 * floor((axial - 1) / 2) + 1. The one exception is the
// last column of the last row, whose neighbours come from the zoom's guard
// rows on one side and from the next slice on the other.
TEST(PlanTilted, TiltZeroSamplesTheAxialPositions) {
  Volume v = Labelled(9, 7, 4, {0.8, 0.8, 2});
  for (int32_t slice : {0, 2, 3}) {
    AxialView a;
    a.z = slice * 2.0;
    a.width = 9;
    a.height = 7;
    a.fill = -7;
    TiltedView t;
    t.centerZ = slice * 2.0;
    t.tilt = 0;
    t.angle = 0;
    t.width = 9;
    t.height = 7;
    t.fill = -7;
    const AxialPlan ap = PlanAxial(v, a);
    const TiltedPlan tp = PlanTilted(v, t);
    const MprMagAParams ab = MakeBlock(ap);
    const MprOblSagiCoroBlock tb = MakeBlock(tp);
    EXPECT_EQ(tb->startX, ab.startX);
    EXPECT_EQ(tb->startY, ab.startY);
    EXPECT_EQ(tb->stepX, ab.stepX);
    EXPECT_EQ(tb->stepY, 0);
    EXPECT_EQ(tb->rowStepX, 0);
    EXPECT_EQ(tb->rowStepY, ab.stepY);
    const Image ai = Render(v, ap), ti = Render(v, tp);
    ASSERT_EQ(ai.width, ti.width);
    ASSERT_EQ(ai.height, ti.height);
    for (int32_t y = 0; y < ai.height; ++y)
      for (int32_t x = 0; x < ai.width; ++x) {
        if (x == ai.width - 1 && y == ai.height - 1) continue;
        const int32_t axial = ai.at(x, y);
        EXPECT_EQ(ti.at(x, y), axial == -7 ? -7 : 2 * ((axial - 1) >> 1) + 1) << x << "," << y;
      }
  }
}

// The plane given by a normal contains its row and column directions.
TEST(PlanTilted, FromNormal) {
  Volume v = Labelled(20, 20, 10, {0.5, 0.8, 2});
  struct Case { Vec3 n; double tilt; };
  for (const Case& c : {Case{{0, 0, 1}, 0}, Case{{1, 0, 0}, 90}, Case{{0, 1, 1}, 45},
                        Case{{1, -2, 3}, -1}, Case{{0.3, 0.1, -0.5}, -1}}) {
    const TiltedView t = TiltedFromNormal(v, {5, 8, 9}, c.n);
    if (c.tilt >= 0) {
      EXPECT_NEAR(t.tilt, c.tilt, 1e-9);
    }
    const TiltedPlan p = PlanTilted(v, t);
    EXPECT_GT(std::fabs(p.stepX) > std::fabs(p.stepY) ? p.stepX : p.stepY, 0);  // rows run to +x or +y
    const double ps = p.pixelSpacing;
    const Vec3 u = {p.stepX * 0.5 / ps, p.stepY * 0.8 / ps, 0};
    // Row to row: in-slice step plus the height between rows.
    const double dz = BlendPositionMm(v, p.rows[1]) - BlendPositionMm(v, p.rows[0]);
    const Vec3 w = {p.rowStepX * 0.5 / ps, p.rowStepY * 0.8 / ps, dz / ps};
    EXPECT_LE(dz, 0);  // superior at the top
    const double nl = std::sqrt(c.n[0] * c.n[0] + c.n[1] * c.n[1] + c.n[2] * c.n[2]);
    double du = 0, dw = 0, lu = 0, lw = 0;
    for (int i = 0; i < 3; ++i) {
      du += u[size_t(i)] * c.n[size_t(i)] / nl;
      dw += w[size_t(i)] * c.n[size_t(i)] / nl;
      lu += u[size_t(i)] * u[size_t(i)];
      lw += w[size_t(i)] * w[size_t(i)];
    }
    EXPECT_NEAR(du, 0, 1e-9);
    EXPECT_NEAR(dw, 0, 1e-6);
    EXPECT_NEAR(lu, 1, 1e-9);  // rows and columns one pixel apart: square pixels
    EXPECT_NEAR(lw, 1, 1e-6);
  }
  EXPECT_THROW(TiltedFromNormal(v, {5, 8, 9}, {0, 0, 0}), PlanError);
}

TEST(PlanTilted, LeavingTheStackIsAnError) {
  Volume v = Labelled(8, 8, 4, {1, 1, 1});
  TiltedView t;
  t.tilt = 90;
  t.height = 10;  // 10 rows of 1 mm on a stack 3 mm high
  EXPECT_THROW(PlanTilted(v, t), PlanError);
  t.height = 0;  // default: the rows 1 mm apart from the centre (z 1.5) that fit
  EXPECT_EQ(PlanTilted(v, t).rows.size(), 3u);
}

// The default size covers exactly the rows and columns of the grid through
// the centre that cross the volume, at any tilt: counted here by brute force
// over the plane's own coordinates.
TEST(PlanTilted, DefaultSizeCoversExactlyTheCrossingRowsAndColumns) {
  const Volume v = Labelled(40, 30, 24, {0.5, 0.5, 2});
  const double kPi = 3.14159265358979323846;
  struct Case { double angle, tilt; };
  for (const Case& c : {Case{0, 0}, Case{0, 0.05}, Case{0, 0.2}, Case{0, 5}, Case{30, 30},
                        Case{90, 60}, Case{20, 90}, Case{-45, 120}}) {
    SCOPED_TRACE(::testing::Message() << "angle " << c.angle << " tilt " << c.tilt);
    TiltedView t;
    t.angle = c.angle;
    t.tilt = c.tilt;
    const TiltedPlan p = PlanTilted(v, t);
    const double ps = p.pixelSpacing, cx = 39 * 0.5 / 2, cy = 29 * 0.5 / 2, cz = 23 * 2 / 2.0;
    const double a = c.angle * kPi / 180, tl = c.tilt * kPi / 180;
    const Vec3 u{std::cos(a), std::sin(a), 0};
    const Vec3 w{-std::cos(tl) * std::sin(a), std::cos(tl) * std::cos(a), -std::sin(tl)};
    // Row j crosses the volume when some point of its line (any a) lies in
    // the box, column i when some point of its line (any b) does: clip the
    // line against each pair of faces in turn.
    const Vec3 lo{0, 0, 0}, hi{19.5, 14.5, 46}, c0{cx, cy, cz};
    auto crosses = [&](const Vec3& origin, const Vec3& dir) {
      double t0 = -1e9, t1 = 1e9;
      for (size_t r = 0; r < 3; ++r) {
        if (std::fabs(dir[r]) < 1e-12) {
          if (origin[r] < lo[r] - 1e-9 || origin[r] > hi[r] + 1e-9) return false;
          continue;
        }
        double e0 = (lo[r] - origin[r]) / dir[r], e1 = (hi[r] - origin[r]) / dir[r];
        if (e0 > e1) std::swap(e0, e1);
        t0 = std::max(t0, e0);
        t1 = std::min(t1, e1);
      }
      return t0 <= t1 + 1e-9;
    };
    int32_t iLo = 1 << 30, iHi = -(1 << 30), jLo = 1 << 30, jHi = -(1 << 30);
    for (int32_t n = -400; n <= 400; ++n) {
      Vec3 rowOrigin, colOrigin;
      for (size_t r = 0; r < 3; ++r) {
        rowOrigin[r] = c0[r] + n * ps * w[r];
        colOrigin[r] = c0[r] + n * ps * u[r];
      }
      if (crosses(rowOrigin, u)) jLo = std::min(jLo, n), jHi = std::max(jHi, n);
      if (crosses(colOrigin, w)) iLo = std::min(iLo, n), iHi = std::max(iHi, n);
    }
    EXPECT_EQ(p.width, iHi - iLo + 1);
    EXPECT_EQ(int32_t(p.rows.size()), jHi - jLo + 1);
    // The first pixel is the corner (iLo, jLo) of that grid.
    EXPECT_NEAR(p.startX, (cx + iLo * ps * u[0] + jLo * ps * w[0]) / 0.5, 1e-6);
    EXPECT_NEAR(p.startY, (cy + iLo * ps * u[1] + jLo * ps * w[1]) / 0.5, 1e-6);
  }
}

TEST(PlanAxial, ZoomPanMirror) {
  Volume v = Labelled(8, 6, 2, {0.5, 1, 1});
  AxialView a;
  a.z = 1;
  const AxialPlan p = PlanAxial(v, a);
  EXPECT_EQ(p.slice, 1);
  EXPECT_EQ(p.width, 8);   // 8 columns of 0.5 mm at 0.5 mm pixels
  EXPECT_EQ(p.height, 12); // 6 rows of 1 mm at 0.5 mm pixels: square pixels
  EXPECT_DOUBLE_EQ(p.stepX, 1);
  EXPECT_DOUBLE_EQ(p.stepY, 0.5);
  a.mirrorX = true;
  const AxialPlan m = PlanAxial(v, a);
  EXPECT_DOUBLE_EQ(m.stepX, -1);
  EXPECT_DOUBLE_EQ(m.startX, 7);
  const Image plain = Render(v, p), mirrored = Render(v, m);
  for (int32_t y = 0; y < plain.height; ++y)
    for (int32_t x = 0; x < plain.width; ++x)
      EXPECT_EQ(mirrored.at(x, y), plain.at(plain.width - 1 - x, y)) << x << "," << y;
  EXPECT_EQ(plain.at(0, 0), -1000);  // the first row's centre lies a quarter voxel above row 0
  a.mirrorX = false;
  a.zoom = 4;
  a.width = 4;
  a.height = 4;
  a.centerX = 1.0;
  a.centerY = 2.0;
  const AxialPlan z = PlanAxial(v, a);
  EXPECT_DOUBLE_EQ(z.stepX, 0.25);
  EXPECT_DOUBLE_EQ(z.startX, 2 - 1.5 * 0.25);
  AxialView out;
  out.z = 5;
  EXPECT_THROW(PlanAxial(v, out), PlanError);
  AxialView unbounded;
  unbounded.fill.reset();
  unbounded.width = 20;  // the view is wider than the slice
  EXPECT_THROW(PlanAxial(v, unbounded), PlanError);
}

TEST(PlanCurve, ResamplesAtEqualArcLength) {
  auto s = ResampleCurve({{0, 0}, {3, 0}, {3, 4}}, 1);
  ASSERT_EQ(s.size(), 8u);
  EXPECT_DOUBLE_EQ(s[2][0], 2);
  EXPECT_DOUBLE_EQ(s[4][0], 3);
  EXPECT_DOUBLE_EQ(s[4][1], 1);
  EXPECT_DOUBLE_EQ(s[7][1], 4);
  EXPECT_EQ(ResampleCurve({{0, 0}, {2.5, 0}}, 1).size(), 3u);
}

TEST(PlanCurve, PointCountLimits) {
  Volume v = Labelled(600, 4, 2, {1, 1, 1});
  struct Case { std::vector<std::array<double, 2>> pts; bool ok; };
  const Case cases[] = {
      {{{1, 1}}, false},                 // one point
      {{{1, 1}, {1, 1}}, false},         // two points, zero length: one sample
      {{{0, 1}, {1, 1}}, true},          // two samples
      {{{0, 1}, {512, 1}}, true},        // 513 samples: one call
      {{{0, 1}, {513, 1}}, true},        // 514 samples: two calls
      {{{0, 1}, {599, 1}}, true},        // 600 samples, the whole slice row
      {{{0, 1}, {std::nan(""), 1}}, false},  // not a number
      {{{0, 1}, {1e308, 1}, {-1e308, 1}}, false},  // length overflows to infinity
  };
  for (const Case& c : cases) {
    CurvedView view;
    view.points = c.pts;
    if (c.ok)
      EXPECT_NO_THROW(PlanCurved(v, view));
    else
      EXPECT_THROW(PlanCurved(v, view), PlanError);
  }
  CurvedView outside;
  outside.points = {{0, 1}, {0, 9}};
  EXPECT_THROW(PlanCurved(v, outside), PlanError);
}

// A curve along a slice row samples what the oblique line along that row
// samples.
TEST(PlanCurve, StraightCurveEqualsObliqueLine) {
  Volume v = Labelled(9, 6, 3, {1, 1, 1.5});
  CurvedView c;
  c.points = {{0, 2.5}, {4, 2.5}, {7, 2.5}};
  ObliqueView o;
  o.angle = 0;
  o.centerX = 4;
  o.centerY = 2.5;
  o.length = 8;
  const Image ci = Render(v, PlanCurved(v, c)), oi = Render(v, PlanOblique(v, o));
  ASSERT_EQ(ci.width, 8);
  ASSERT_EQ(oi.width, 8);
  ASSERT_EQ(ci.height, oi.height);
  for (int32_t y = 0; y < ci.height; ++y)
    for (int32_t x = 0; x < ci.width; ++x) EXPECT_EQ(ci.at(x, y), oi.at(x, y));
}

// A curve drawn straight down a sagittal view at row r gives, row for row,
// the vertical tilted plane through that row (the two one-pass reformats
// share their arithmetic when the line weight is 0).
TEST(PlanCurvedSaCo, StraightCurveEqualsVerticalPlane) {
  Volume v = Labelled(10, 6, 5, {1, 1, 2});
  const double top = 8;
  CurvedSaCoView c;
  c.orientation = Orientation::kSagittal;
  c.points = {{3, top}, {3, 0}};
  const CurvedSaCoPlan cp = PlanCurvedSaCo(v, c);
  ASSERT_EQ(cp.rows.size(), 9u);
  EXPECT_EQ(cp.width, 9);
  for (const CurvedSaCoRow& r : cp.rows) {
    EXPECT_EQ(r.line, 3);
    EXPECT_DOUBLE_EQ(r.lineFraction, 0);
  }
  TiltedView t;
  t.angle = 0;
  t.tilt = 90;
  t.centerX = 4;  // (width - 1) / 2 pixels left of the centre: column 0
  t.centerY = 3;
  t.centerZ = top;
  t.width = 9;
  const Image ci = Render(v, cp), ti = Render(v, PlanTilted(v, t));
  ASSERT_EQ(ci.width, ti.width);
  ASSERT_EQ(ci.height, ti.height);
  for (int32_t y = 0; y < ci.height; ++y)
    for (int32_t x = 0; x < ci.width; ++x) EXPECT_EQ(ci.at(x, y), ti.at(x, y)) << x << "," << y;
}

TEST(PlanCurvedSaCo, BlockFields) {
  Volume v = Labelled(10, 6, 5, {1, 0.5, 2});
  struct Case { Orientation o; std::array<double, 2> p; int16_t slice, sw, line, lw; };
  const Case cases[] = {
      {Orientation::kSagittal, {1.25, 3}, 1, 32, 2, 32},  // y 1.25 mm = row 2.5
      {Orientation::kSagittal, {2.5, 8}, 3, 64, 4, 64},   // last row, top slice
      {Orientation::kCoronal, {4.75, 0}, 0, 0, 4, 48},    // x 4.75 mm = column 4.75
  };
  for (const Case& c : cases) {
    CurvedSaCoView view;
    view.orientation = c.o;
    view.points = {c.p, {c.p[0], c.p[1] == 0 ? 0.5 : c.p[1] - 0.5}};
    view.spacing = 0.5;
    const CurvedSaCoPlan p = PlanCurvedSaCo(v, view);
    const CurveMprSaCoBlock b = MakeBlock(p);
    const bool sag = c.o == Orientation::kSagittal;
    EXPECT_EQ(b->sampleStride, sag ? 1 : 10);
    EXPECT_EQ(b->lineStride, sag ? 10 : 1);
    EXPECT_EQ(b[0].slice, c.slice);
    EXPECT_EQ(b[0].sliceWeight, c.sw);
    EXPECT_EQ(b[0].line, c.line);
    EXPECT_EQ(b[0].lineWeight, c.lw);
    EXPECT_EQ(b->stepPos, sag ? 2048 : 4096);
  }
}

}  // namespace
}  // namespace tarvelin::toolkit
