// Checked calls: exact access ranges, every in-range plan accepted, calls
// that would leave a buffer rejected before anything is touched.
#include "tarvelin/check.h"

#include <gtest/gtest.h>

#include <functional>
#include <numeric>

#include "tarvelin/phantom.h"
#include "tarvelin/plan.h"
#include "tarvelin/render.h"

namespace tarvelin::toolkit {
namespace {

// Tests the access check that stands in front of the voxel calls. The tests set up small parameter
// blocks whose touched voxels can be counted by hand, then compare them with the computed access
// lists, whose first and last indices are both inclusive. The same blocks go through the Checked
// calls with stated buffer extents, where a range that leaves its extent must raise CheckError.
// The last test turns views of a phantom into plans and renders them, mostly with and without the
// check. Positions and steps are fixed point, with 4096 to one voxel.
const Access* Find(const std::vector<Access>& acc, Buffer b, bool write) {
  for (const Access& a : acc)
    if (a.buffer == b && a.write == write) return &a;
  return nullptr;
}

// The 5 x 4 slice of the zoom examples: 2x zoom over the whole slice.
MprMagParams Zoom2x() {
  MprMagParams p{};
  p.srcWidth = 5;
  p.srcHeight = 4;
  // Half a voxel per output pixel: ten columns sample 0 to 4.5 and eight rows sample 0 to 3.5, so
  // each position starts inside the 5 x 4 slice.
  p.stepX = p.stepY = 2048;
  p.dstWidth = 10;
  p.dstHeight = 8;
  return p;
}

// Entries are taken by index, so this also pins the order of the list: the read of the copied row,
// the guard row write, the sample read, the output write.
TEST(CheckRanges, ZoomGuardRowsAndNeighbours) {
  const auto acc = AccessesOf(Zoom2x());
  ASSERT_EQ(acc.size(), 4u);
  EXPECT_EQ(acc[0].first, 15);  // row srcHeight - 1, copied
  EXPECT_EQ(acc[0].last, 19);
  EXPECT_TRUE(acc[1].write);    // guard rows srcHeight and srcHeight + 1
  EXPECT_EQ(acc[1].first, 20);
  EXPECT_EQ(acc[1].last, 29);
  EXPECT_EQ(acc[2].first, 0);   // samples: cells of rows 0..3, columns 0..4
  // The last cell starts at voxel 19, and its neighbour one row and one column on is 25. That lies
  // in the guard rows 20 to 29, so the sampling depends on them being filled.
  EXPECT_EQ(acc[2].last, 3 * 5 + 4 + 5 + 1);
  EXPECT_EQ(acc[3].first, 0);
  EXPECT_EQ(acc[3].last, 79);
}

TEST(CheckRanges, BoundedZoomReadsOnlyInsidePositions) {
  MprMagAParams p{};
  p.srcOffset = 7;
  p.srcWidth = 5;
  p.srcHeight = 4;
  // Columns 3, 4, 5 and rows 2, 3, 4 are asked for; column 5 and row 4 lie outside the slice and
  // must not widen the range.
  p.startX = 3 * 4096;
  p.startY = 2 * 4096;
  p.stepX = p.stepY = 4096;
  p.dstWidth = p.dstHeight = 3;
  const Access* r = nullptr;
  const auto acc = AccessesOf(p);
  // Skips a source read starting at 15 = 3 * 5, the start of the last row counted without
  // srcOffset, and keeps the last other one. The pointer refers into acc, so the list has to stay
  // alive.
  for (const Access& a : acc)
    if (a.buffer == Buffer::kSrc && !a.write && a.first != 15) r = &a;
  ASSERT_NE(r, nullptr);
  // Column indices 3 and 4 of row indices 2 and 3 from the sampling base at
  // 7: the first cell starts at 20; the (x + 1, y + 1) neighbour of column 4
  // in row 3 is voxel 7 + 3 * 5 + 4 + 5 + 1 = 32.
  EXPECT_EQ(r->first, 20);
  EXPECT_EQ(r->last, 32);
  // Far outside: nothing sampled, only the guard rows.
  p.startX = -100 * 4096;
  size_t srcReads = 0;
  for (const Access& a : AccessesOf(p)) srcReads += a.buffer == Buffer::kSrc && !a.write;
  EXPECT_EQ(srcReads, 1u);
}

// An inside position in the last column and last row of slice k + 1 reads
// sliceWidth + 1 voxels past that slice.
TEST(CheckRanges, CrossSliceReadsPastTheSecondSlice) {
  const int32_t w = 4, h = 3, pitch = w * h;
  MprOblSagiCoroBlock b(1);
  b->sliceWidth = w;
  b->sliceHeight = h;
  b->dstWidth = 1;
  b->dstHeight = 1;
  // Position (3.5, 2.5) is in the last column and row. Its cell in slice 2 starts at 24 + 2 * 4 +
  // 3 = 35 and ends at 35 + 4 + 1 = 40, which is 3 * pitch + w.
  b->startX = (w - 1) * 4096 + 2048;
  b->startY = (h - 1) * 4096 + 2048;
  b[0] = {1, 32};  // slices 1 and 2
  const auto acc = AccessesOf(*b.get());
  const Access* r = Find(acc, Buffer::kVol, false);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->last, 3 * pitch + w);
  // 41 voxels make index 40 the last valid one, so the call just fits; stating one voxel less must
  // be enough to have it rejected.
  std::vector<int16_t> vol(size_t(3 * pitch + w + 1), 1), dst(512, 0);
  EXPECT_EQ(CheckedMprOblSagiCoro(dst.data(), Extent(dst.size()), vol.data(), Extent(vol.size()),
                                  b.get()),
            0);
  EXPECT_THROW(CheckedMprOblSagiCoro(dst.data(), Extent(dst.size()), vol.data(),
                                     Extent(vol.size() - 1), b.get()),
               CheckError);
}

// A table of calls that leave a buffer: each rejected with a message that
// names the buffer and the parameter, and nothing written.
TEST(CheckReject, BadCallsNameBufferAndParameter) {
  // src holds the four rows plus two guard rows and dst exactly the 10 x 8 output, so growing
  // either range by one row leaves the buffer.
  std::vector<int16_t> src(5 * 6, 3), dst(80, 9), tmp(64, 9), vol(4 * 3 * 3, 5);
  struct Case {
    const char* name;
    std::function<void()> call;
    std::vector<const char*> words;
  };
  auto zoom = [&](std::function<void(MprMagParams&)> edit) {
    // edit is captured by copy because the closure runs later from the table, when the parameter
    // of the outer lambda is gone; the buffers outlive it and are captured by reference.
    return [&, edit] {
      MprMagParams p = Zoom2x();
      edit(p);
      CheckedMprMag(dst.data(), Extent(dst.size()), src.data(), Extent(src.size()), &p);
    };
  };
  // tmpSize changes only the extent given to the check; the vector itself keeps its 64 voxels.
  auto sagicoro = [&](std::function<void(MprSagiCoroBlock&)> edit, size_t tmpSize) {
    return [&, edit, tmpSize] {
      MprSagiCoroBlock b(2);  // column 1 of 3 slices of 4 x 3
      b->volOffset = 1;
      b->sampleStep = 4;
      b->linesPerSlice = 4;
      b->sampleCount = 3;
      b->sliceCount = 3;
      b->throughSlice.width = 3;
      b->throughSlice.rowCount = 2;
      b->throughSlice.dstPixelStep = 1;
      b->throughSlice.dstRowStep = 3;
      b[0] = {0, 32};
      b[1] = {1, 64};
      edit(b);
      CheckedMprSagiCoro(dst.data(), Extent(dst.size()), tmp.data(), Extent(tmpSize), vol.data(),
                         Extent(vol.size()), b.get());
    };
  };
  // How some edits leave their buffer: srcHeight 5 puts the guard rows at 25 to 34 of 30 voxels.
  // dstHeight 9 adds a row at position 4, whose last cell ends at 4 * 5 + 4 + 5 + 1 = 30. A fourth
  // sagittal slice would begin at voxel 36, the size of vol. The blend entry {2, 0} needs slices 2
  // and 3 while only 0 to 2 are gathered; it is refused although tmp has room, because the read is
  // held against what the first stage writes, not just the extent.
  const Case cases[] = {
      {"zoom guard rows past src", zoom([](MprMagParams& p) { p.srcHeight = 5; }),
       {"writes src", "guard rows", "srcHeight"}},
      {"zoom samples before src", zoom([](MprMagParams& p) { p.startX = -4096; }),
       {"reads src", "startX"}},
      {"zoom output past dst", zoom([](MprMagParams& p) { p.dstOffset = 1; }),
       {"writes dst", "dstOffset", "[1, 80]"}},
      {"zoom samples past the guard rows", zoom([](MprMagParams& p) { p.dstHeight = 9; }),
       {"reads src", "dstHeight", "[0, 30]"}},
      {"zoom negative size", zoom([](MprMagParams& p) { p.dstWidth = -1; }), {"dstWidth"}},
      {"zoom empty slice", zoom([](MprMagParams& p) { p.srcWidth = 0; }), {"srcWidth"}},
      {"sagittal one slice too many",
       sagicoro([](MprSagiCoroBlock& b) { b->sliceCount = 4; }, 64), {"reads vol", "sliceCount"}},
      {"intermediate image too small", sagicoro([](MprSagiCoroBlock&) {}, 8),
       {"writes tmp", "tmpOffset"}},
      {"blend past the gathered slices",
       sagicoro([](MprSagiCoroBlock& b) { b[1] = {2, 0}; }, 64),
       {"reads tmp", "throughSlice.srcOffset", "does not write"}},
      {"output rows past dst",
       sagicoro([](MprSagiCoroBlock& b) { b->throughSlice.dstRowStep = 100; }, 64),
       {"writes dst", "throughSlice.dstRowStep"}},
  };
  for (const Case& c : cases) {
    // Copied afresh for each case, so that a change is reported under the name of the call that
    // made it.
    const std::vector<int16_t> dst0 = dst, src0 = src, tmp0 = tmp;
    try {
      c.call();
      ADD_FAILURE() << c.name << ": accepted";
    } catch (const CheckError& e) {
      for (const char* w : c.words)
        EXPECT_NE(std::string(e.what()).find(w), std::string::npos) << c.name << ": " << e.what();
    }
    EXPECT_EQ(dst, dst0) << c.name;
    EXPECT_EQ(src, src0) << c.name;
    EXPECT_EQ(tmp, tmp0) << c.name;
  }
  // The unmodified calls are accepted.
  EXPECT_NO_THROW(zoom([](MprMagParams&) {})());
  // Three samples from three slices fill 9 voxels; the table rejects 8, so the two calls together
  // pin the exact bound.
  EXPECT_NO_THROW(sagicoro([](MprSagiCoroBlock&) {}, 9)());
}

TEST(CheckReject, CurvesAndLines) {
  std::vector<int16_t> vol(4 * 4 * 2, 1), dst(512 * 4, 0), tmp(2 * 513, 0);
  CurveMprAxialBlock c(1);
  c->sliceWidth = c->sliceHeight = 4;
  c->sampleCount = 2;
  c->sliceCount = 2;
  c->points[0] = {0, 0, 0, 0};
  // The cell at column 2, row 2 of the second slice ends at 16 + 2 * 4 + 2 + 5 = 31, the last
  // voxel of vol. With y = 3 it would end at 35.
  c->points[1] = {2, 0x800, 2, 0x800};
  c->throughSlice.width = 2;
  c->throughSlice.rowCount = 1;
  c->throughSlice.dstPixelStep = 1;
  c[0] = {0, 32};
  // The block is captured by reference, so each call sees the fields as last edited.
  auto curve = [&] {
    return CheckedCurveMprAxial(dst.data(), Extent(dst.size()), tmp.data(), Extent(tmp.size()),
                                vol.data(), Extent(vol.size()), c.get());
  };
  EXPECT_EQ(curve(), 0);
  c->points[1].y = 3;  // the last row's cell reaches past the second slice
  EXPECT_THROW(curve(), CheckError);
  // Back to the accepted value, so that the sample count alone causes the next rejection.
  c->points[1].y = 2;
  c->sampleCount = 514;
  EXPECT_THROW(curve(), CheckError);

  MprOblAxialBlock o(1);
  o->sliceWidth = o->sliceHeight = 4;
  o->sampleCount = 3;
  o->sliceCount = 2;
  o->stepX = 4096;
  o->startY = 4096;
  o->throughSlice.width = 3;
  o->throughSlice.rowCount = 1;
  o->throughSlice.dstPixelStep = 1;
  auto line = [&] {
    return CheckedMprOblAxial(dst.data(), Extent(dst.size()), tmp.data(), Extent(tmp.size()),
                              vol.data(), Extent(vol.size()), o.get());
  };
  EXPECT_EQ(line(), 0);
  // Row 0 is needed here: in row 1, column -2 would be voxel 4 - 2 = 2, still inside vol, whereas
  // in row 0 it is voxel -2.
  o->startY = 0;
  o->startX = -2 * 4096;  // before the first slice
  EXPECT_THROW(line(), CheckError);

  CurveMprSaCoBlock s(2);
  s->sliceWidth = s->sliceHeight = 4;
  s->dstWidth = 3;
  s->dstHeight = 2;
  s->sampleStride = 1;
  s->lineStride = 4;
  s->stepPos = 4096;
  s[0] = {0, 0, 0, 0};
  s[1] = {0, 64, 2, 64};
  auto saco = [&](size_t dstSize) {
    return CheckedCurveMprSaCo(dst.data(), Extent(dstSize), vol.data(), Extent(vol.size()),
                               s.get());
  };
  EXPECT_EQ(saco(dst.size()), 0);
  // An extent of 514 ends at voxel 513, one short of the row.
  EXPECT_THROW(saco(512 + 2), CheckError);  // row 1 needs voxels 512..514
  s[1] = {1, 64, 2, 64};                    // slice 2 does not exist
  EXPECT_THROW(saco(dst.size()), CheckError);
}

// Strided fill and copies: the rectangles they touch, backwards pitches and
// lattices included.
TEST(CheckRanges, StridedFillAndCopies) {
  struct Case { std::vector<Access> acc; int64_t first, last; };
  const Case cases[] = {
      {MemClearAccesses(1, 3, 2, 5), 1, 8},
      {MemClearAccesses(8, 2, 3, -4), 0, 9},  // rows run backwards
      {MemClearAccesses(2, 3, 3, 0), 2, 4},   // every row on the same voxels
      {MemToMemTAccesses(0, 0, 2, 2, 3, 3, 1), 0, 5},   // transposing read of 2 x 3
      {MemToMemTAccesses(0, 2, 3, 3, 2, -1, 3), 0, 5},  // mirrored read
  };
  for (const Case& c : cases) {
    const Access* a = nullptr;
    // Picks the source read of a copy, or the first entry when there is no source access, as with
    // the fills.
    for (const Access& x : c.acc)
      if (!a || (x.buffer == Buffer::kSrc)) a = &x;
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->first, c.first);
    EXPECT_EQ(a->last, c.last);
  }
  EXPECT_TRUE(MemClearAccesses(0, 0, 5, 5).empty());
  EXPECT_TRUE(MemToMemAccesses(0, 0, 5, 5, 3, -1).empty());
  std::vector<int16_t> a(12, 9), b(12, 1);
  EXPECT_EQ(CheckedMemClear(a.data(), Extent(a.size()), 8, 2, 3, -4, 0), 0);
  // The rows start at 8, 4 and 0, two voxels each, so the last two voxels of each group of four
  // keep their 9.
  EXPECT_EQ(a, (std::vector<int16_t>{0, 0, 9, 9, 0, 0, 9, 9, 0, 0, 9, 9}));
  EXPECT_THROW(CheckedMemClear(a.data(), Extent(a.size()), 11, 2, 3, -4, 0), CheckError);
  // The second source row starts at 1 + 6 and ends at voxel 12, one past the end; the destination
  // ends at 11 and fits.
  EXPECT_THROW(CheckedMemToMem(a.data(), Extent(a.size()), b.data(), Extent(b.size()), 0, 1, 6, 6,
                               6, 2),
               CheckError);
  // The transposed read steps 4 voxels per output column, so four columns reach 3 * 4 + 2 = 14,
  // past voxel 11. Three columns, as in the accepted call below, reach 10.
  EXPECT_THROW(CheckedMemToMemT(a.data(), Extent(a.size()), b.data(), Extent(b.size()), 0, 0, 4,
                                0, 4, 3, 4, 1),
               CheckError);
  EXPECT_EQ(CheckedMemToMemT(a.data(), Extent(a.size()), b.data(), Extent(b.size()), 0, 0, 4, 0,
                             3, 3, 4, 1),
            0);
}

// Every in-range plan of every view kind passes the check; checked and
// unchecked rendering agree.
TEST(CheckAccept, EveryInRangePlan) {
  const Volume v = MakePhantom({.size = {40, 36, 20}, .spacing = {1.1, 0.9, 2.5}});
  // Positions of the last column, row and slice: voxel index times spacing, hence size minus one.
  const double xmax = 39 * 1.1, ymax = 35 * 0.9, zmax = 19 * 2.5;
  RenderOptions unchecked;
  unchecked.checked = false;
  auto same = [&](const Image& a, const Image& b) { return a.pixels == b.pixels; };
  int plans = 0;
  for (double z : {0.0, 20.0, zmax})
    for (double zoom : {0.5, 1.0, 3.0})
      for (bool mirror : {false, true})
        for (auto c : {std::array<double, 2>{0, 0}, {xmax, ymax}, {xmax / 2, 3}}) {
          AxialView a;
          a.z = z;
          a.zoom = zoom;
          a.mirrorX = a.mirrorY = mirror;
          a.centerX = c[0];
          a.centerY = c[1];
          const AxialPlan p = PlanAxial(v, a);
          EXPECT_TRUE(same(Render(v, p), Render(v, p, unchecked)));
          ++plans;
        }
  for (double pos : {0.0, 10.0, xmax}) {
    EXPECT_NO_THROW(Render(v, PlanOrtho(v, {Orientation::kSagittal, pos})));
    // xmax is 42.9 but ymax only 31.5, so the last coronal position is clamped to stay in the
    // volume.
    EXPECT_NO_THROW(Render(v, PlanOrtho(v, {Orientation::kCoronal, std::min(pos, ymax)})));
    plans += 2;
  }
  for (double angle = 0; angle < 360; angle += 15) {
    ObliqueView o;
    o.angle = angle;
    const ObliquePlan op = PlanOblique(v, o);
    EXPECT_TRUE(same(Render(v, op), Render(v, op, unchecked))) << angle;
    for (double tilt : {-60.0, 0.0, 30.0, 90.0}) {
      TiltedView t;
      t.angle = angle;
      t.tilt = tilt;
      const TiltedPlan tp = PlanTilted(v, t);
      EXPECT_TRUE(same(Render(v, tp), Render(v, tp, unchecked))) << angle << " " << tilt;
      ++plans;
    }
    plans += 1;
  }
  CurvedView cv;
  cv.points = {{0, 0}, {xmax, ymax / 2}, {0, ymax}};
  EXPECT_NO_THROW(Render(v, PlanCurved(v, cv)));
  for (Orientation o : {Orientation::kSagittal, Orientation::kCoronal}) {
    CurvedSaCoView sv;
    sv.orientation = o;
    // The curve's first coordinate runs along y for a sagittal view and along x for a coronal one,
    // so its limit changes with the orientation.
    const double h = o == Orientation::kSagittal ? ymax : xmax;
    sv.points = {{0, zmax}, {h, zmax / 2}, {h / 2, 0}, {h, 0}};
    EXPECT_NO_THROW(Render(v, PlanCurvedSaCo(v, sv)));
  }
  // Guards against loops that quietly shrink: 54 axial, 6 orthogonal and 24 * 5 = 120 oblique and
  // tilted plans make 180. The curved plans are not counted.
  EXPECT_GT(plans, 150);
}

}  // namespace
}  // namespace tarvelin::toolkit
