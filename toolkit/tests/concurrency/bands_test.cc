// Band-parallel rendering gives the pixels of a single call, for every view
// kind and band count (run under ThreadSanitizer by the concurrency stage).
#include <gtest/gtest.h>

#include <atomic>

#include "tarvelin/check.h"
#include "tarvelin/phantom.h"
#include "tarvelin/render.h"

namespace tarvelin::toolkit {
namespace {

const Volume& Phantom() {
  static const Volume v = [] {
    PhantomOptions o;
    o.size = {64, 56, 40};
    o.spacing = {0.9 * 4, 0.9 * 256 / 56, 1.5 * 4};
    return MakePhantom(o);
  }();
  return v;
}

template <class Plan>
void ExpectBandsMatch(const Plan& plan, const char* what) {
  const Volume& v = Phantom();
  const Image one = Render(v, plan);
  ASSERT_GT(one.height, 1) << what;
  for (int threads : {2, 3, 7, 64}) {
    RenderOptions o;
    o.threads = threads;
    const Image many = Render(v, plan, o);
    EXPECT_EQ(many.width, one.width) << what;
    EXPECT_EQ(many.height, one.height) << what;
    EXPECT_TRUE(many.pixels == one.pixels) << what << " with " << threads << " threads";
    o.checked = false;
    EXPECT_TRUE(Render(v, plan, o).pixels == one.pixels) << what << " unchecked, " << threads;
  }
}

TEST(Bands, EveryViewKindMatchesASingleCall) {
  const Volume& v = Phantom();
  AxialView a;
  a.zoom = 2.5;
  a.mirrorY = true;
  ExpectBandsMatch(PlanAxial(v, a), "axial bounded");
  a.fill.reset();
  a.width = 90;
  a.height = 70;
  ExpectBandsMatch(PlanAxial(v, a), "axial unbounded");
  ExpectBandsMatch(PlanOrtho(v, {Orientation::kSagittal, 100}), "sagittal");
  ExpectBandsMatch(PlanOrtho(v, {Orientation::kCoronal, 50}), "coronal");
  ObliqueView o;
  o.angle = 30;
  ExpectBandsMatch(PlanOblique(v, o), "oblique");
  TiltedView t;
  t.angle = 20;
  t.tilt = 50;
  ExpectBandsMatch(PlanTilted(v, t), "tilted");
  CurvedView c;
  c.points = PhantomArchCurve(v);
  c.points.insert(c.points.begin(), {20, 40});
  ExpectBandsMatch(PlanCurved(v, c), "curved");
  CurvedSaCoView s;
  s.points = PhantomSpineCurve(v);
  ExpectBandsMatch(PlanCurvedSaCo(v, s), "curved sagittal");
  s.orientation = Orientation::kCoronal;
  s.points = {{30, 200}, {150, 120}, {60, 20}};
  ExpectBandsMatch(PlanCurvedSaCo(v, s), "curved coronal");
}

// Views wider than the 512-voxel rows of the one-pass reformats are split
// into strips; the result equals one call per output row writing the whole
// row at once.
TEST(Bands, WideViewsSplitIntoStrips) {
  const Volume& v = Phantom();
  TiltedView t;
  t.tilt = 70;
  t.width = 700;
  t.height = 9;
  const TiltedPlan plan = PlanTilted(v, t);
  ASSERT_EQ(plan.strips(), 2);
  RenderOptions o;
  o.threads = 5;
  const Image img = Render(v, plan, o);
  for (int32_t row = 0; row < img.height; ++row) {
    MprOblSagiCoroBlock b = MakeBlock(plan, row, row + 1, 0, 512);
    b->dstOffset = 0;
    b->dstWidth = 700;
    std::vector<int16_t> line(700);
    MprOblSagiCoro(line.data(), v.data(), b.get());
    for (int32_t x = 0; x < 700; ++x) ASSERT_EQ(img.at(x, row), line[size_t(x)]) << x << "," << row;
  }
}

// A hand-made unbounded zoom that samples below the slice's guard rows would
// read rows other bands write: refused with bands, allowed in one call.
TEST(Bands, ZoomReadingOtherBandsGuardRowsIsRefused) {
  const Volume& v = Phantom();
  AxialView a;
  a.fill.reset();
  a.width = 8;
  a.height = 4;
  AxialPlan p = PlanAxial(v, a);
  p.startY = v.height() + 1.5;  // rows srcHeight + 1 and srcHeight + 2
  p.stepY = 0;
  RenderOptions o;
  o.threads = 2;
  EXPECT_THROW(Render(v, p, o), CheckError);
  o.threads = 1;
  EXPECT_NO_THROW(Render(v, p, o));
}

TEST(Bands, ForEachBandCoversEveryRowOnce) {
  for (int32_t rows : {0, 1, 5, 64, 101})
    for (int bands : {1, 2, 3, 8, 200}) {
      std::vector<std::atomic<int>> hits(static_cast<size_t>(rows));
      ForEachBand(rows, bands, [&](int, int32_t b, int32_t e) {
        for (int32_t r = b; r < e; ++r) hits[size_t(r)]++;
      });
      for (int32_t r = 0; r < rows; ++r) EXPECT_EQ(hits[size_t(r)].load(), 1) << rows << "/" << bands;
    }
  EXPECT_THROW(ForEachBand(10, 4,
                           [](int band, int32_t, int32_t) {
                             if (band == 2) throw std::runtime_error("band failed");
                           }),
               std::runtime_error);
}

}  // namespace
}  // namespace tarvelin::toolkit
