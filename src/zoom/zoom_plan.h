// Scalar planning shared by the vector forms of the axial zooms: which output
// columns and rows a call touches, which source span it reads, and the
// per-column indices and weights that every output row reuses.
//
// The vector forms only run where the plan shows that
//   - x (and, for MprMag, y) never wraps around 2^32 within the call, so the
//     column index is monotonic in the output column, and
//   - the output does not overlap any source voxel the call reads (the
//     reference reads every voxel after the writes before it; with no
//     overlap the order of the writes does not matter).
// Everything else is handed to the _C form.
#ifndef TARVELIN_ZOOM_ZOOM_PLAN_H_
#define TARVELIN_ZOOM_ZOOM_PLAN_H_

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "core/fixed12.h"
#include "core/weight_table.h"
#include "zoom/zoom.h"

namespace tarvelin::zoom {
// Internal linkage: these helpers are compiled into each instruction-set file
// with that file's flags, and no copy may be shared between them.
namespace {

// Output columns per planned strip: the per-column data of one strip lives on
// the stack (about 11 KB for 512 columns), and every output row is produced
// strip by strip.
constexpr int32_t kStripColumns = 512;
constexpr int32_t kGroup = 8;  // output columns per planned group

// Sentinel in window[0]: the group's pairs are fetched one by one.
constexpr int32_t kNoWindow = INT32_MIN;

// Per group of 8 output columns.
struct ColumnGroup {
  // Window form: each half of the group (4 columns) takes its voxel pairs
  // from the 8 voxels window[h] .. window[h] + 7 of the row, picked by the
  // byte shuffle `pick` (bytes 16 h .. 16 h + 15 for half h). window[0] is
  // kNoWindow when the pairs are fetched one by one from `index`.
  // When fetched one by one, window[1] is the lowest column index of the
  // group and rel[] the column indices relative to it.
  int32_t window[2];
  int32_t index[kGroup];     // column index of each output column
  int32_t rel[kGroup];       // index[] - window[1], for the one-by-one form
  uint8_t pick[4 * kGroup];  // window form: the bytes of each column's pair
  int16_t cw[2 * kGroup];    // ((16 - c) * 128, c * 128) per column
  int16_t lw[2 * kGroup];    // the row-phase-0 weights (blocks 0 and 1, row 0) per column
};

// Fixed12 value of position n of a line, exactly (no wrap); used only where
// the plan has checked that the line does not wrap.
constexpr int64_t LinePos(int32_t start, int32_t step, int64_t n) {
  return int64_t{start} + n * int64_t{step};
}

// True when start + n * step stays inside int32 for n in [0, count): then the
// 32-bit repeated additions never wrap and the integer part is monotonic.
constexpr bool LineFits(int32_t start, int32_t step, int32_t count) {
  if (count <= 0) return true;
  const int64_t last = LinePos(start, step, count - 1);
  return last >= INT32_MIN && last <= INT32_MAX;
}

constexpr int32_t ColumnIndex(int32_t start, int32_t step, int64_t n) {
  return static_cast<int32_t>(LinePos(start, step, n) >> 12);
}

// First n in [lo, hi) for which pred(n) holds, for a predicate that is false
// then true along n (hi when it never holds).
template <typename Pred>
int32_t FirstTrue(int32_t lo, int32_t hi, Pred pred) {
  while (lo < hi) {
    const int32_t mid = lo + (hi - lo) / 2;
    if (pred(mid)) {
      hi = mid;
    } else {
      lo = mid + 1;
    }
  }
  return lo;
}

// The output columns [*n0, *n1) whose column index lies in [0, srcWidth), for
// a line that does not wrap. The set is one run because the index is monotonic.
inline void InsideColumns(int32_t startX, int32_t stepX, int32_t dstWidth, int32_t srcWidth,
                          int32_t* n0, int32_t* n1) {
  auto xi = [&](int32_t n) { return ColumnIndex(startX, stepX, n); };
  if (stepX >= 0) {
    *n0 = FirstTrue(0, dstWidth, [&](int32_t n) { return xi(n) >= 0; });
    *n1 = FirstTrue(*n0, dstWidth, [&](int32_t n) { return xi(n) >= srcWidth; });
  } else {
    *n0 = FirstTrue(0, dstWidth, [&](int32_t n) { return xi(n) < srcWidth; });
    *n1 = FirstTrue(*n0, dstWidth, [&](int32_t n) { return xi(n) < 0; });
  }
}

// Whether the voxel ranges [a, a + na) and [b, b + nb), given by addresses,
// intersect. Unrelated buffers are compared as integers, never as pointers.
inline bool Overlaps(const void* a, int64_t aFirst, int64_t aEnd, const void* b, int64_t bFirst,
                     int64_t bEnd) {
  const auto pa = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(a));
  const auto pb = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(b));
  const uint64_t a0 = pa + static_cast<uint64_t>(aFirst) * 2u;
  const uint64_t a1 = pa + static_cast<uint64_t>(aEnd) * 2u;
  const uint64_t b0 = pb + static_cast<uint64_t>(bFirst) * 2u;
  const uint64_t b1 = pb + static_cast<uint64_t>(bEnd) * 2u;
  return a0 < b1 && b0 < a1;
}

// Fills the groups for output columns [n, n + count) (count a multiple of 8).
// rowLo/rowHi: the lowest and highest voxel (column index relative to the row
// start) that the whole call reads in a row; windowOk: the step is small
// enough (|stepX| <= 2 voxels) that every voxel in [rowLo, rowHi] is read, so
// a window inside that span reads nothing the reference does not.
//
// interleave: the two groups of each pair (2k, 2k + 1) hold columns
// 16k + 0..3, 8..11 and 16k + 4..7, 12..15, so that packing their 32-bit
// results 128-bit lane by lane (the AVX2 pack) gives the 16 columns in
// order. A last unpaired group, and every group without interleave, holds
// its 8 columns in order.
inline void PlanGroups(ColumnGroup* groups, int32_t n, int32_t count, int32_t startX,
                       int32_t stepX, int32_t rowLo, int32_t rowHi, bool windowOk,
                       bool interleave) {
  const bool spanOk = windowOk && int64_t{rowHi} - rowLo >= 7;
  const int32_t groupCount = count / kGroup;
  for (int32_t g = 0; g < groupCount; ++g) {
    ColumnGroup& cg = groups[g];
    const bool paired = interleave && (g | 1) < groupCount;
    for (int32_t j = 0; j < kGroup; ++j) {
      const int32_t inStrip =
          paired ? 2 * kGroup * (g / 2) + (g % 2) * 4 + (j / 4) * 8 + j % 4 : g * kGroup + j;
      const int64_t col = int64_t{n} + inStrip;
      const int32_t x = static_cast<int32_t>(LinePos(startX, stepX, col));
      cg.index[j] = IntPart(x);
      const int32_t c = Phase(x);
      cg.cw[2 * j] = static_cast<int16_t>((16 - c) * 128);
      cg.cw[2 * j + 1] = static_cast<int16_t>(c * 128);
      cg.lw[2 * j] = BilinearBlock(0)[c];
      cg.lw[2 * j + 1] = BilinearBlock(1)[c];
    }
    bool window = spanOk;
    for (int32_t h = 0; h < 2 && window; ++h) {
      const int32_t* xi = cg.index + 4 * h;
      const int32_t lo = std::min(std::min(xi[0], xi[1]), std::min(xi[2], xi[3]));
      const int32_t hi = std::max(std::max(xi[0], xi[1]), std::max(xi[2], xi[3]));
      if (hi - lo > 6) {
        window = false;
        break;
      }
      // Voxels base .. base + 7, kept inside [rowLo, rowHi].
      const int32_t base = std::min(lo, rowHi - 7);
      cg.window[h] = base;
      for (int32_t j = 0; j < 4; ++j) {
        const int32_t k = xi[j] - base;  // 0 .. 6
        for (int32_t b = 0; b < 4; ++b)
          cg.pick[16 * h + 4 * j + b] = static_cast<uint8_t>(2 * k + b);
      }
    }
    if (!window) {
      const int32_t lo = *std::min_element(cg.index, cg.index + kGroup);
      cg.window[0] = kNoWindow;
      cg.window[1] = lo;
      for (int32_t j = 0; j < kGroup; ++j) cg.rel[j] = cg.index[j] - lo;
    }
  }
}

// The column span [*lo, *hi] (relative to the row start) that the output
// columns [n0, n1) read: the index range plus the (x + 1) neighbour.
inline void ReadSpan(int32_t startX, int32_t stepX, int32_t n0, int32_t n1, int32_t* lo,
                     int32_t* hi) {
  const int32_t a = ColumnIndex(startX, stepX, n0);
  const int32_t b = ColumnIndex(startX, stepX, n1 - 1);
  *lo = a < b ? a : b;
  *hi = (a < b ? b : a) + 1;
}


// A source row: voxels are addressed by offsets from the buffer pointer, so
// no pointer is formed except to a voxel that is read.
struct RowRef {
  const int16_t* src;
  int64_t start;
  const int16_t* At(int64_t i) const { return src + (start + i); }
  RowRef Below(int64_t pitch) const { return {src, start + pitch}; }
};

// One output voxel, as the reference computes it (for the columns after the
// last whole group of a strip).
inline int16_t SampleOne(const int16_t* p, ptrdiff_t pitch, int32_t r, int32_t c) {
  const int32_t i = WeightIndex(r, c);
  const int32_t sum = BilinearBlock(0)[i] * int32_t{p[0]} + BilinearBlock(1)[i] * int32_t{p[1]} +
                      BilinearBlock(2)[i] * int32_t{p[pitch]} +
                      BilinearBlock(3)[i] * int32_t{p[pitch + 1]};
  return Low16((sum + 32768) >> 15);
}

inline void FillRun(int16_t* out, int32_t count, int16_t v) {
  for (int32_t n = 0; n < count; ++n) out[n] = v;
}

// The geometry of one zoom call, as the kernels receive it.
struct ZoomCall {
  int16_t* dst;
  int16_t* src;
  int32_t dstOffset, srcOffset, srcWidth, srcHeight, startX, startY, dstWidth, dstHeight, stepX,
      stepY;
};

// Produces the output columns [n0, n1) of every output row (of every row
// whose index lies in the slice, when `bounded`), strip by strip. Isa::Row
// computes `groups` whole groups of one row from the row's first voxel `top`.
template <typename Isa>
void ZoomStrips(const ZoomCall& z, int32_t n0, int32_t n1, bool bounded) {
  if (n0 >= n1) return;
  ColumnGroup groups[kStripColumns / kGroup];
  int32_t rowLo = 0;
  int32_t rowHi = 0;
  ReadSpan(z.startX, z.stepX, n0, n1, &rowLo, &rowHi);
  const bool windowOk = Isa::kWindow && z.stepX >= -8192 && z.stepX <= 8192;
  const ptrdiff_t pitch = z.srcWidth;
  // Rows of a vertical magnification reuse source rows; a reduction rarely
  // does and would only pay for storing the pairs.
  const bool cached = Isa::kRowCache && z.stepY > -4096 && z.stepY < 4096;
  int32_t pairs[2][kStripColumns];
  for (int32_t s = n0; s < n1; s += kStripColumns) {
    const int32_t count = n1 - s < kStripColumns ? n1 - s : kStripColumns;
    const int32_t whole = count / kGroup * kGroup;
    PlanGroups(groups, s, whole, z.startX, z.stepX, rowLo, rowHi, windowOk, Isa::kInterleave);
    const int32_t groupCount = whole / kGroup;
    int32_t heldRow[2] = {INT32_MIN, INT32_MIN};  // source rows whose pairs are held
    int32_t y = z.startY;
    for (int32_t m = 0; m < z.dstHeight; ++m, y = Add32(y, z.stepY)) {
      const int32_t yi = IntPart(y);
      if (bounded && (yi < 0 || yi >= z.srcHeight)) continue;
      const int32_t r = Phase(y);
      const RowRef top{z.src, z.srcOffset + int64_t{yi} * z.srcWidth};
      int16_t* out = z.dst + (z.dstOffset + int64_t{m} * z.dstWidth + s);
      if (cached) {
        // The pairs of a source row depend on the row and the plan only:
        // fetch each row once and keep the last two (the top and bottom rows
        // of the current output row), as neighbouring output rows share them.
        int t = heldRow[0] == yi ? 0 : heldRow[1] == yi ? 1 : -1;
        if (t < 0) {
          t = heldRow[0] == yi + 1 ? 1 : 0;  // keep the row needed below
          Isa::FetchRow(groups, groupCount, top, pairs[t]);
          heldRow[t] = yi;
        }
        const int b = 1 - t;
        if (r != 0 && heldRow[b] != yi + 1) {
          Isa::FetchRow(groups, groupCount, top.Below(pitch), pairs[b]);
          heldRow[b] = yi + 1;
        }
        Isa::RowFromPairs(groups, groupCount, out, pairs[t], pairs[b], r);
      } else {
        Isa::Row(groups, groupCount, out, top, pitch, r);
      }
      for (int32_t j = whole; j < count; ++j) {
        const int32_t x = static_cast<int32_t>(LinePos(z.startX, z.stepX, int64_t{s} + j));
        out[j] = SampleOne(top.At(IntPart(x)), pitch, r, Phase(x));
      }
    }
  }
}

// MprMag: returns false (having done nothing) when the call must run in the
// reference form instead.
template <typename Isa>
bool ZoomUnbounded(const ZoomCall& z) {
  if (z.dstWidth <= 0 || z.dstHeight <= 0) return false;
  if (!LineFits(z.startX, z.stepX, z.dstWidth) || !LineFits(z.startY, z.stepY, z.dstHeight))
    return false;
  int32_t xLo = 0, xHi = 0, yLo = 0, yHi = 0;
  ReadSpan(z.startX, z.stepX, 0, z.dstWidth, &xLo, &xHi);
  ReadSpan(z.startY, z.stepY, 0, z.dstHeight, &yLo, &yHi);
  const int64_t readFirst = z.srcOffset + int64_t{yLo} * z.srcWidth + xLo;
  const int64_t readEnd = z.srcOffset + int64_t{yHi} * z.srcWidth + xHi + 1;
  const int64_t outEnd = z.dstOffset + int64_t{z.dstWidth} * z.dstHeight;
  if (Overlaps(z.dst, z.dstOffset, outEnd, z.src, readFirst, readEnd)) return false;
  WriteGuardRows(z.src, z.srcWidth, z.srcHeight);
  ZoomStrips<Isa>(z, 0, z.dstWidth, false);
  return true;
}

// MprMagA: the same, with the position tests. Fill voxels are stored first;
// the sampled columns of the rows inside the slice follow.
template <typename Isa>
bool ZoomBounded(const ZoomCall& z, int16_t fill) {
  if (z.dstWidth <= 0 || z.dstHeight <= 0) return false;
  if (!LineFits(z.startX, z.stepX, z.dstWidth)) return false;
  int32_t n0 = 0, n1 = 0;
  InsideColumns(z.startX, z.stepX, z.dstWidth, z.srcWidth, &n0, &n1);
  // Every voxel read lies within (srcHeight + 1) * srcWidth + 1 voxels of
  // the sampling base.
  const int64_t readEnd = z.srcOffset + int64_t{z.srcHeight + 1} * z.srcWidth + 1;
  const int64_t outEnd = z.dstOffset + int64_t{z.dstWidth} * z.dstHeight;
  if (Overlaps(z.dst, z.dstOffset, outEnd, z.src, z.srcOffset, readEnd)) return false;
  WriteGuardRows(z.src, z.srcWidth, z.srcHeight);
  int32_t y = z.startY;
  for (int32_t m = 0; m < z.dstHeight; ++m, y = Add32(y, z.stepY)) {
    int16_t* out = z.dst + (z.dstOffset + int64_t{m} * z.dstWidth);
    const int32_t yi = IntPart(y);
    if (yi < 0 || yi >= z.srcHeight) {
      Isa::Fill(out, z.dstWidth, fill);
    } else {
      Isa::Fill(out, n0, fill);
      Isa::Fill(out + n1, z.dstWidth - n1, fill);
    }
  }
  ZoomStrips<Isa>(z, n0, n1, true);
  return true;
}

}  // namespace
}  // namespace tarvelin::zoom

#endif  // TARVELIN_ZOOM_ZOOM_PLAN_H_
