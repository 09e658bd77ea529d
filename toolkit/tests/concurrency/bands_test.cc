// Band-parallel rendering gives the pixels of a single call, for every view
// kind and band count (run under ThreadSanitizer by the concurrency stage).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "band_phantom.h"
#include "tarvelin/check.h"
#include "tarvelin/render.h"

namespace tarvelin::toolkit {
namespace {

// The curved views the band tests render: sagittal along the phantom's
// spine, coronal along a three-point curve.
CurvedSaCoPlan CurvedSaCoOf(const Volume& v, Orientation orientation) {
  CurvedSaCoView s;
  s.orientation = orientation;
  if (orientation == Orientation::kCoronal)
    s.points = {{30, 200}, {150, 120}, {60, 20}};
  else
    s.points = PhantomSpineCurve(v);
  return PlanCurvedSaCo(v, s);
}

// The zooms the band tests render: bounded (samples outside the slice take
// the fill value) and unbounded, with their names.
std::vector<std::pair<AxialPlan, const char*>> ZoomPlans(const Volume& v) {
  AxialView a;
  a.zoom = 2.5;
  a.mirrorY = true;
  std::vector<std::pair<AxialPlan, const char*>> plans;
  plans.emplace_back(PlanAxial(v, a), "axial bounded");
  a.fill.reset();
  a.width = 90;
  a.height = 70;
  plans.emplace_back(PlanAxial(v, a), "axial unbounded");
  return plans;
}

template <class Plan>
void ExpectBandsMatch(const Plan& plan, const char* what) {
  const Volume& v = BandPhantom();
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

// A tilted plane whose top rows reach past the last voxel of the volume: the
// rows that do so read a padded copy of their own part of it. The pixels are
// those of one call over the whole volume followed by repeats of its last row.
TEST(Bands, ViewsReadingPastTheVolumeEndMatchAPaddedVolume) {
  const Volume& v = BandPhantom();
  const int64_t n = int64_t(v.voxelCount());
  int found = 0;
  // 512 columns: rendered straight into the image, without scratch rows.
  for (int32_t width : {40, 512})
  for (double tilt : {35.0, 50.0, 65.0})
    for (double angle : {0.0, 15.0, 90.0}) {
      // Centred near the far corner of the top slices, so that the last rows
      // sample the last row and column of the last slice pair.
      TiltedView t;
      t.angle = angle;
      t.tilt = tilt;
      t.centerX = (v.width() - 1.2) * v.spacing()[0];
      t.centerY = (v.height() - 1.2) * v.spacing()[1];
      t.centerZ = (v.slices() - 2.5) * v.spacing()[2];
      t.width = width;
      t.height = 6;
      const TiltedPlan plan = PlanTilted(v, t);
      ASSERT_LE(plan.width, kFixedRowPitch);
      auto block = MakeBlock(plan);
      int64_t last = -1;
      for (const Access& a : AccessesOf(*block.get()))
        if (a.buffer == Buffer::kVol) last = std::max(last, a.last);
      if (last < n) continue;
      ++found;
      std::vector<int16_t> padded(v.data(), v.data() + n);
      for (int64_t i = n; i <= last; ++i)
        padded.push_back(v.data()[n - v.width() + (i - n) % v.width()]);
      std::vector<int16_t> rows(plan.stripVoxels());
      MprOblSagiCoro(rows.data(), padded.data(), block.get());
      Pixels expected(plan.outputVoxels());
      for (size_t r = 0; r < plan.rows.size(); ++r)
        std::copy_n(rows.begin() + ptrdiff_t(r * kFixedRowPitch), plan.width,
                    expected.begin() + ptrdiff_t(r * size_t(plan.width)));
      for (int threads : {1, 3}) {
        RenderOptions o;
        o.threads = threads;
        EXPECT_TRUE(Render(v, plan, o).pixels == expected)
            << width << " wide, " << tilt << "/" << angle << ", " << threads;
      }
    }
  EXPECT_GT(found, 0) << "no plane of the table reaches past the volume";
}

// A hand-made plan whose slices are two of the volume's: its rows read from
// the first voxel to past the end, further back than the copy of the last
// slices reaches; each such row reads a copy of its own voxels instead.
TEST(Bands, RowsReadingFromFarBackPastTheEnd) {
  Volume v({8, 8, 4}, {1, 1, 1});
  for (size_t i = 0; i < v.voxelCount(); ++i) v.data()[i] = int16_t(i * 37 % 1000);
  const int64_t n = int64_t(v.voxelCount());
  TiltedPlan plan;
  plan.sliceWidth = 8;
  plan.sliceHeight = 16;
  plan.sliceCount = 2;
  plan.stepX = 1;
  plan.stepY = 2;
  plan.rowStepX = 0.25;
  plan.width = 12;
  plan.rows = {{0, 0.5}, {0, 0.25}, {0, 0.75}, {0, 0}};
  auto block = MakeBlock(plan);
  int64_t first = n, last = -1;
  for (const Access& a : AccessesOf(*block.get()))
    if (a.buffer == Buffer::kVol) {
      first = std::min(first, a.first);
      last = std::max(last, a.last);
    }
  ASSERT_EQ(first, 0);
  ASSERT_GE(last, n);
  std::vector<int16_t> padded(v.data(), v.data() + n);
  for (int64_t i = n; i <= last; ++i)
    padded.push_back(v.data()[n - v.width() + (i - n) % v.width()]);
  std::vector<int16_t> rows(plan.stripVoxels());
  MprOblSagiCoro(rows.data(), padded.data(), block.get());
  for (int threads : {1, 2}) {
    RenderOptions o;
    o.threads = threads;
    const Image img = Render(v, plan, o);
    for (int32_t r = 0; r < img.height; ++r)
      for (int32_t x = 0; x < img.width; ++x)
        ASSERT_EQ(img.at(x, r), rows[size_t(r) * kFixedRowPitch + size_t(x)])
            << x << "," << r << ", " << threads << " threads";
  }
}

TEST(Bands, EveryViewKindMatchesASingleCall) {
  const Volume& v = BandPhantom();
  for (const auto& [plan, name] : ZoomPlans(v)) ExpectBandsMatch(plan, name);
  ExpectBandsMatch(PlanOrtho(v, {Orientation::kSagittal, 100}), "sagittal");
  ExpectBandsMatch(PlanOrtho(v, {Orientation::kCoronal, 50}), "coronal");
  ObliqueView o;
  o.angle = 30;
  ExpectBandsMatch(PlanOblique(v, o), "oblique");
  TiltedView t;
  t.angle = 20;
  t.tilt = 50;
  ExpectBandsMatch(PlanTilted(v, t), "tilted");
  // Rows along slice rows: fewer bands per thread than the turned plane.
  t.angle = 0;
  ExpectBandsMatch(PlanTilted(v, t), "tilted, rows along slice rows");
  CurvedView c;
  c.points = PhantomArchCurve(v);
  c.points.insert(c.points.begin(), {20, 40});
  ExpectBandsMatch(PlanCurved(v, c), "curved");
  // A curve of more than 513 samples: each band renders it in several calls.
  c.spacing = 0.1;
  const CurvedPlan longCurve = PlanCurved(v, c);
  ASSERT_GT(longCurve.calls(), 1);
  ExpectBandsMatch(longCurve, "curved in several calls");
  ExpectBandsMatch(CurvedSaCoOf(v, Orientation::kSagittal), "curved sagittal");
  ExpectBandsMatch(CurvedSaCoOf(v, Orientation::kCoronal), "curved coronal");
}

// Views wider than the 512-voxel rows of the one-pass reformats are split
// into strips; the result equals one call per output row writing the whole
// row at once (a view of exactly 512 columns is one strip, rendered in place).
TEST(Bands, WideViewsSplitIntoStrips) {
  const Volume& v = BandPhantom();
  for (int32_t width : {512, 700, 1100}) {
    TiltedView t;
    t.tilt = 70;
    t.width = width;
    t.height = 9;
    const TiltedPlan plan = PlanTilted(v, t);
    ASSERT_EQ(plan.strips(), (width + 511) / 512);
    for (int threads : {1, 5}) {
      RenderOptions o;
      o.threads = threads;
      const Image img = Render(v, plan, o);
      for (int32_t row = 0; row < img.height; ++row) {
        MprOblSagiCoroBlock b = MakeBlock(plan, row, row + 1, 0, 512);
        b->dstOffset = 0;
        b->dstWidth = width;
        std::vector<int16_t> line(static_cast<size_t>(width));
        MprOblSagiCoro(line.data(), v.data(), b.get());
        for (int32_t x = 0; x < width; ++x)
          ASSERT_EQ(img.at(x, row), line[size_t(x)]) << width << ": " << x << "," << row;
      }
    }
  }
}

// Renders `plan` into storage that holds garbage (two different patterns, so
// that a pixel left as it was cannot match both) and expects the normal
// render, on one and several threads, checked and unchecked.
template <class Plan>
void ExpectOverwritten(const Plan& plan, const std::string& what) {
  const Volume& v = BandPhantom();
  const Image normal = Render(v, plan);
  for (int threads : {1, 3, 8})
    for (bool checked : {true, false})
      for (int16_t junk : {int16_t(-12345), int16_t(31111)}) {
        RenderOptions o;
        o.threads = threads;
        o.checked = checked;
        Image into;
        // Larger than the view, then shrunk by the render: every element
        // the view keeps holds junk first.
        into.pixels.assign(normal.pixels.size() + 777, junk);
        for (size_t i = 0; i < into.pixels.size(); i += 3) into.pixels[i] = int16_t(i * 7919);
        RenderInto(v, plan, o, into);
        EXPECT_EQ(into.width, normal.width) << what;
        EXPECT_EQ(into.height, normal.height) << what;
        EXPECT_TRUE(into.pixels == normal.pixels)
            << what << ", " << threads << " threads, checked " << checked << ", junk " << junk;
      }
}

// The one-pass views are not cleared before their bands run: narrow,
// 512-wide (rendered in place) and stripped views.
TEST(Bands, OnePassViewsOverwriteEveryPixelOfReusedStorage) {
  const Volume& v = BandPhantom();
  for (int32_t width : {40, 511, 512, 700}) {
    TiltedView t;
    t.angle = 20;
    t.tilt = 50;
    t.width = width;
    t.height = 37;
    ExpectOverwritten(PlanTilted(v, t), "tilted " + std::to_string(width) + " wide");
  }
  ExpectOverwritten(CurvedSaCoOf(v, Orientation::kSagittal), "curved sagittal");
  ExpectOverwritten(CurvedSaCoOf(v, Orientation::kCoronal), "curved coronal");
}

// Nor are the zooms, bounded (samples outside the slice take the fill value)
// and unbounded.
TEST(Bands, ZoomsOverwriteEveryPixelOfReusedStorage) {
  const Volume& v = BandPhantom();
  for (const auto& [plan, name] : ZoomPlans(v)) ExpectOverwritten(plan, name);
}

// Nor are the two-stage views: each band's blend writes every pixel of its
// rows.
TEST(Bands, TwoStageViewsOverwriteEveryPixelOfReusedStorage) {
  const Volume& v = BandPhantom();
  ExpectOverwritten(PlanOrtho(v, {Orientation::kSagittal, 100}), "sagittal");
  ExpectOverwritten(PlanOrtho(v, {Orientation::kCoronal, 50}), "coronal");
  ObliqueView o;
  o.angle = 30;
  ExpectOverwritten(PlanOblique(v, o), "oblique");
  CurvedView c;
  c.points = PhantomArchCurve(v);
  ExpectOverwritten(PlanCurved(v, c), "curved");
}

// A hand-made unbounded zoom that samples below the slice's guard rows would
// read rows other bands write: refused with bands, allowed in one call.
TEST(Bands, ZoomReadingOtherBandsGuardRowsIsRefused) {
  const Volume& v = BandPhantom();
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

// More bands than threads: every row once, on at most that many threads, and
// a failing band reported after the others have run.
TEST(Bands, BandsSharedByFewerThreads) {
  for (int threads : {1, 2, 3, 8})
    for (int bands : {1, 5, 32}) {
      std::vector<std::atomic<int>> hits(101);
      std::mutex m;
      std::set<std::thread::id> ids;
      ForEachBand(101, bands, threads, [&](int, int32_t b, int32_t e) {
        for (int32_t r = b; r < e; ++r) hits[size_t(r)]++;
        std::lock_guard<std::mutex> lock(m);
        ids.insert(std::this_thread::get_id());
      });
      for (int32_t r = 0; r < 101; ++r) EXPECT_EQ(hits[size_t(r)].load(), 1) << threads << "/" << bands;
      EXPECT_LE(int(ids.size()), threads) << bands << " bands";
    }
  for (int threads : {1, 3}) {
    std::atomic<int> ran{0};
    EXPECT_THROW(ForEachBand(40, 20, threads,
                             [&](int band, int32_t, int32_t) {
                               ++ran;
                               if (band == 3) throw std::runtime_error("band failed");
                             }),
                 std::runtime_error);
    EXPECT_EQ(ran.load(), 20) << threads << " threads";
  }
}

}  // namespace
}  // namespace tarvelin::toolkit
