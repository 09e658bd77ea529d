// Rendering into caller storage (PixelTarget): the pixels of Render /
// RenderView, written into rows that may be spaced, for every view kind,
// band count and check setting; nothing outside the target's rows is
// written; a target of the wrong size is refused before anything is.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "../slab_requests.h"
#include "band_phantom.h"
#include "tarvelin/centerline.h"
#include "tarvelin/render.h"
#include "tarvelin/view.h"

namespace tarvelin::toolkit {
namespace {

constexpr int16_t kGuard = 7777;

// Caller storage for a width x height view: rows `stride` pixels apart,
// `lead` pixels before the first; every pixel starts as junk and the gaps
// between rows and the margins as kGuard.
struct Storage {
  std::vector<int16_t> cells;
  PixelTarget target;
  Storage(int32_t width, int32_t height, int64_t stride, int64_t lead = 5) {
    cells.assign(size_t(lead + stride * std::max(height, 1) + 9), kGuard);
    target.data = cells.data() + lead;
    target.rowStride = stride;
    target.width = width;
    target.height = height;
    for (int32_t y = 0; y < height; ++y)
      for (int32_t x = 0; x < width; ++x) target.data[y * stride + x] = int16_t(y * 7919 + x * 13);
  }
  // The target's pixels equal `want` and every other cell holds kGuard.
  void Expect(const Image& want, const std::string& what) const {
    ASSERT_EQ(want.width, target.width) << what;
    ASSERT_EQ(want.height, target.height) << what;
    std::vector<bool> inside(cells.size(), false);
    const int64_t lead = target.data - cells.data();
    int64_t wrong = 0, outside = 0;
    for (int32_t y = 0; y < target.height; ++y)
      for (int32_t x = 0; x < target.width; ++x) {
        const int64_t i = lead + y * target.rowStride + x;
        inside[size_t(i)] = true;
        wrong += cells[size_t(i)] != want.at(x, y);
      }
    for (size_t i = 0; i < cells.size(); ++i) outside += !inside[i] && cells[i] != kGuard;
    EXPECT_EQ(wrong, 0) << what << ": pixels that differ from the plain render";
    EXPECT_EQ(outside, 0) << what << ": cells written outside the target's rows";
  }
};

// Packed rows, rows a few pixels apart, and (for narrow views) rows of a
// part of a wider image.
std::vector<int64_t> StridesFor(int32_t width) { return {width, width + 3, 2 * width + 64}; }

template <class Plan>
void ExpectPlanInto(const Plan& plan, const std::string& what) {
  const Volume& v = BandPhantom();
  const Image want = Render(v, plan);
  ASSERT_GT(want.height, 1) << what;
  for (const int64_t stride : StridesFor(want.width))
    for (int threads : {1, 3, 8})
      for (bool checked : {true, false}) {
        RenderOptions o;
        o.threads = threads;
        o.checked = checked;
        Storage s(want.width, want.height, stride);
        RenderInto(v, plan, o, s.target);
        s.Expect(want, what + ", rows " + std::to_string(stride) + " apart, " +
                           std::to_string(threads) + " threads, checked " +
                           std::to_string(checked));
      }
}

TEST(Target, EveryPlanKindWritesItsPixelsAndNothingElse) {
  const Volume& v = BandPhantom();
  AxialView a;
  a.zoom = 2.5;
  a.mirrorY = true;
  ExpectPlanInto(PlanAxial(v, a), "axial bounded");
  a.fill.reset();
  a.width = 90;
  a.height = 70;
  ExpectPlanInto(PlanAxial(v, a), "axial unbounded");
  ExpectPlanInto(PlanOrtho(v, {Orientation::kSagittal, 100}), "sagittal");
  ExpectPlanInto(PlanOrtho(v, {Orientation::kCoronal, 50}), "coronal");
  ObliqueView o;
  o.angle = 30;
  ExpectPlanInto(PlanOblique(v, o), "oblique");
  // Narrow, 512 wide (packed rows are rendered in place) and in strips.
  for (int32_t width : {40, 512, 700}) {
    TiltedView t;
    t.angle = 20;
    t.tilt = 50;
    t.width = width;
    t.height = 23;
    ExpectPlanInto(PlanTilted(v, t), "tilted " + std::to_string(width) + " wide");
  }
  CurvedView c;
  c.points = PhantomArchCurve(v);
  ExpectPlanInto(PlanCurved(v, c), "curved");
  c.spacing = 0.1;  // more than 513 samples: several calls per band
  ExpectPlanInto(PlanCurved(v, c), "curved in several calls");
  CurvedSaCoView s;
  s.orientation = Orientation::kSagittal;
  s.points = PhantomSpineCurve(v);
  ExpectPlanInto(PlanCurvedSaCo(v, s), "curved sagittal");
}

// Every request kind through RenderViewInto: plain, a slab, a size the plan
// has itself, a fit that pads, one that cuts and one that does both.
TEST(Target, EveryViewRequestMatchesRenderView) {
  const Volume& v = BandPhantom();
  std::vector<std::pair<ViewRequest, std::string>> requests;
  for (const std::string& kind : ViewKindNames()) {
    ViewRequest r;
    r.kind = ParseViewKind(kind);
    r.phantom = true;
    requests.emplace_back(r, kind);
    r.width = 150;
    r.height = 130;
    requests.emplace_back(r, kind + " 150 x 130");
    r.width = 20;
    r.height = 17;
    requests.emplace_back(r, kind + " 20 x 17");
    r.width = 150;
    requests.emplace_back(r, kind + " 150 x 17");
  }
  for (const ViewRequest& r : EverySlabView(8, SlabMode::kMean))
    requests.emplace_back(r, std::string(ViewKindName(r.kind)) + " mean slab");
  for (ViewRequest r : EverySlabView(8, SlabMode::kMip)) {
    r.width = 21;
    r.height = 90;
    requests.emplace_back(r, std::string(ViewKindName(r.kind)) + " MIP slab 21 x 90");
  }
  for (auto& [request, name] : requests)
    for (int threads : {1, 4}) {
      ViewRequest r = request;
      r.threads = threads;
      const Image want = RenderView(v, r);
      const ViewGeometry g = GeometryOf(v, r);
      ASSERT_EQ(g.width, want.width) << name;
      ASSERT_EQ(g.height, want.height) << name;
      for (const int64_t stride : {int64_t(want.width), int64_t(want.width) + 11}) {
        Storage s(want.width, want.height, stride);
        RenderViewInto(v, r, s.target);
        s.Expect(want, name + ", " + std::to_string(threads) + " threads, rows " +
                           std::to_string(stride) + " apart");
      }
    }
}

// A target that is not the view's size, whose rows overlap, that has no
// storage or that spans more than 32-bit offsets reach is refused with
// nothing written.
TEST(Target, UnusableTargetsAreRefusedUntouched) {
  const Volume& v = BandPhantom();
  ViewRequest tilted;
  tilted.kind = ViewKind::kTilted;
  ViewRequest padded = tilted;
  padded.width = 300;
  padded.height = 9;
  ViewRequest slab = tilted;
  slab.slabThickness = 8;
  ViewRequest line;
  line.kind = ViewKind::kStraightened;
  for (const ViewRequest& r : {tilted, padded, slab, line}) {
    const ViewGeometry g = GeometryOf(v, r);
    struct Case {
      const char* what;
      int32_t width, height;
      int64_t stride;
      bool storage;
    };
    const Case cases[] = {
        {"one column more", g.width + 1, g.height, g.width + 1, true},
        {"one row fewer", g.width, g.height - 1, g.width, true},
        {"transposed", g.height, g.width, g.height, true},
        {"rows overlapping", g.width, g.height, g.width - 1, true},
        {"rows backwards", g.width, g.height, -g.width, true},
        {"no storage", g.width, g.height, g.width, false},
        {"rows beyond 32-bit offsets", g.width, g.height, int64_t(1) << 31, true},
    };
    for (const Case& c : cases) {
      Storage s(g.width + 2, g.height + 2, g.width + 2);
      const std::vector<int16_t> before = s.cells;
      PixelTarget t = s.target;
      t.width = c.width;
      t.height = c.height;
      t.rowStride = c.stride;
      if (!c.storage) t.data = nullptr;
      EXPECT_THROW(RenderViewInto(v, r, t), PlanError) << ViewKindName(r.kind) << ": " << c.what;
      EXPECT_TRUE(s.cells == before) << ViewKindName(r.kind) << ": " << c.what;
    }
  }
}

}  // namespace
}  // namespace tarvelin::toolkit
