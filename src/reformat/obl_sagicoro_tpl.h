// The body of the vector forms of the one-pass oblique plane across slices,
// bit-identical to MprOblSagiCoro_C, shared by the SSE2, AVX2, AVX-512 and
// NEON files.
//
// kLanes output voxels of a row at a time. Positions advance as vectors with
// wrapping 32-bit adds; the integer parts and phases come from shifts and
// masks. The four weights are formed arithmetically (they equal the table,
// including 32767/1 at phase (0, 0)), and madd on 16-bit pairs does the
// bilinear sums and the slice blend.
// - A row whose positions do not wrap around 2^32 has its inside samples in
//   one interval, found exactly from the linear positions: the samples before
//   and after it are the fill value, and the interval itself is sampled with
//   no position tests, each cell's four voxel pairs loaded from one offset.
// - Rows that step exactly one voxel along x (planes tilted about the x axis)
//   have one phase per row and read runs of consecutive voxels: those take two
//   overlapping vector loads per slice row instead of one load per voxel pair.
// - Any other row tests every block of positions against the slice; lanes
//   outside it read nothing.
//
// The including file first includes its target's ops, core/lanes_<target>.h,
// which define in namespace tarvelin::lanes, for V, a vector of kLanes int32:
//   V Set1(int32_t), V Lanes()             (0, 1, ..., kLanes - 1)
//   V Add, Sub, Mul, And, Or (V, V)        wrapping 32-bit lane arithmetic
//   V Srai<n>, Srli<n>, Slli<n> (V)        32-bit lane shifts
//   V Mullo16(V, V)                        16-bit lane multiply (low half)
//   V CmpGt, CmpEq (V, V)                  all-ones lanes where true
//   V Madd(V pairs, V weights)             x86 madd: the two int16 products
//                                          of each lane summed modulo 2^32
//   V Select(V mask, V a, V b)             a where mask, else b
//   bool None(V mask), bool All(V mask)
//   V LoadPairs(uintptr_t base, V idx)     the 32-bit voxel pairs at base + 2 idx
//   V LoadPairsAt(uintptr_t base, const int32_t* at)  the same for kLanes offsets
//                                          in memory; void Store(int32_t*, V)
//   V LoadPairsMasked(uintptr_t, V idx, V mask)  the same, reading nothing
//                                          (0) for lanes outside mask
//   void StoreLow16x2(int16_t*, V a, V b)  the low 16 bits of a's, then b's lanes
//   void RunPairs(uintptr_t at, V* lo, V* hi)  the pairs (at[j], at[j + 1]) of
//                                          2 kLanes consecutive voxels, reading
//                                          at[0 .. 2 kLanes], in the order that
//   void StoreRun(int16_t*, V lo, V hi)    stores them back in column order
// (documented once, in core/lanes_sse2.h), and defines the macro
// TARVELIN_FORM(name) that gives the form its suffixed name. Ops that define
// TARVELIN_LANES_WINDOW_SUMS (core/lanes_avx512.h) also give
//   int WindowRows(stepX, stepY, width, height)   the row-window layout that
//                                          fits a row's steps (0: none)
//   void WindowSums<kRows>(slice0, slice1, width, rising, xi, yi, w01, w23,
//                          V* s0, V* s1)   the bilinear sums of kLanes inside
//                                          cells in slices k and k + 1
// and the inside intervals of rows that fit take their pairs from those.
//
// No include guard: included once per vector file.
#include <algorithm>
#include <cstdint>
#include <cstring>

#include "core/fixed12.h"
#include "core/pairs.h"
#include "core/weight_table.h"
#include "reformat/reformat.h"

namespace tarvelin::obl {
namespace {

using namespace lanes;

// Per-row constants.
struct Row {
  uintptr_t slice0;   // voxel (0, 0) of slice k
  uintptr_t slice0b;  // one row further
  uintptr_t slice1;   // voxel (0, 0) of slice k + 1
  uintptr_t slice1b;
  V blend;            // 16-bit pairs (64 - w, w), 64 - w taken modulo 2^16
  V blendFix;         // 0xFFFF0000 when 64 - w does not fit int16, else 0
};

struct Geometry {
  V width, height, minusOne, fill;
};

// The slice blend of the two bilinear sums: the low 16 bits of the result
// are those of (a * (64 - w) + b * w + 32) >> 5 with a = s0 >> 16 and
// b = s1 >> 16, which equals the reference's (A * (64 - w) + B * w + 32768)
// >> 15 with A = a * 1024 and B = b * 1024, bit for bit modulo 2^32.
inline V BlendSlices(const Row& row, V s0, V s1) {
  // a and b both fit int16: pair them as (a, b).
  const V ab = Or(Srli<16>(s0), And(s1, Set1(static_cast<int32_t>(0xFFFF0000u))));
  // a * (64 - w) + b * w modulo 2^32; when 64 - w was taken modulo 2^16 the
  // madd is short by a * 65536, which is s0 & 0xFFFF0000.
  const V sum = Add(Madd(ab, row.blend), And(s0, row.blendFix));
  return Srai<5>(Add(sum, Set1(32)));
}

// The weight pairs (w0, w1) and (w2, w3) of BilinearWeightTable at the
// phases of (x, y), formed arithmetically: (16 - c, c) as 16-bit pairs times
// (16 - r) * 128 and r * 128 in both halves. (16 - r)(16 - c) * 128 reaches
// 32768 only at phase (0, 0), where it is the pair (0x8000, 0); adding 0xFFFF
// turns it into the table's (32767, 1).
inline void Weights(V x, V y, V* w01, V* w23) {
  const V c = And(Srai<8>(x), Set1(15));
  const V cc = Sub(Add(Set1(16), Slli<16>(c)), c);
  const V r128 = And(Srai<1>(y), Set1(15 << 7));
  const V rr1 = Or(r128, Slli<16>(r128));
  const V rr0 = Sub(Set1((16 << 7) | (16 << 23)), rr1);
  const V w = Mullo16(rr0, cc);
  *w01 = Add(w, Srli<16>(CmpEq(w, Set1(32768))));
  *w23 = Mullo16(rr1, cc);
}

// kLanes voxels at positions (x, y); lanes outside `live` are not read.
inline V Sample(const Row& row, const Geometry& g, V x, V y, V live) {
  const V xi = Srai<12>(x);
  const V yi = Srai<12>(y);
  V inside = And(CmpGt(yi, g.minusOne), CmpGt(g.height, yi));
  inside = And(inside, And(CmpGt(xi, g.minusOne), CmpGt(g.width, xi)));
  inside = And(inside, live);
  if (None(inside)) return g.fill;

  V w01, w23;
  Weights(x, y, &w01, &w23);
  const V idx = Add(Mul(yi, g.width), xi);
  V p00, p01, p10, p11;
  if (All(inside)) {
    p00 = LoadPairs(row.slice0, idx);
    p01 = LoadPairs(row.slice0b, idx);
    p10 = LoadPairs(row.slice1, idx);
    p11 = LoadPairs(row.slice1b, idx);
  } else {
    // Near the slice's edges: outside lanes read nothing.
    p00 = LoadPairsMasked(row.slice0, idx, inside);
    p01 = LoadPairsMasked(row.slice0b, idx, inside);
    p10 = LoadPairsMasked(row.slice1, idx, inside);
    p11 = LoadPairsMasked(row.slice1b, idx, inside);
  }
  const V s0 = Add(Madd(p00, w01), Madd(p01, w23));
  const V s1 = Add(Madd(p10, w01), Madd(p11, w23));
  return Select(inside, BlendSlices(row, s0, s1), g.fill);
}

// Output voxels [j, end) of a row, any positions: each block of lanes tests
// its positions against the slice.
inline void SampleTested(int16_t* out, const Row& row, const Geometry& g, int32_t rowX,
                         int32_t rowY, int32_t stepX, int32_t stepY, int32_t j, int32_t end) {
  constexpr int32_t kBlock = 2 * kLanes;
  const V lane = Lanes();
  const V stepXn = Set1(Mul32(stepX, kLanes));
  const V stepYn = Set1(Mul32(stepY, kLanes));
  const V all = Set1(-1);
  V x = Add(Set1(Add32(rowX, Mul32(j, stepX))), Mul(lane, Set1(stepX)));
  V y = Add(Set1(Add32(rowY, Mul32(j, stepY))), Mul(lane, Set1(stepY)));
  for (; j + kBlock <= end; j += kBlock) {
    const V lo = Sample(row, g, x, y, all);
    x = Add(x, stepXn);
    y = Add(y, stepYn);
    const V hi = Sample(row, g, x, y, all);
    x = Add(x, stepXn);
    y = Add(y, stepYn);
    StoreLow16x2(out + j, lo, hi);
  }
  if (j < end) {
    const int32_t left = end - j;
    const V lo = Sample(row, g, x, y, CmpGt(Set1(left), lane));
    x = Add(x, stepXn);
    y = Add(y, stepYn);
    const V hi = Sample(row, g, x, y, CmpGt(Set1(left - kLanes), lane));
    int16_t lanes[kBlock];
    StoreLow16x2(lanes, lo, hi);
    std::memcpy(out + j, lanes, static_cast<size_t>(left) * sizeof(int16_t));
  }
}

// floor(p / q) and ceil(p / q) for q != 0.
inline int64_t FloorDiv(int64_t p, int64_t q) {
  const int64_t d = p / q;
  return (p % q != 0 && ((p < 0) != (q < 0))) ? d - 1 : d;
}
inline int64_t CeilDiv(int64_t p, int64_t q) { return -FloorDiv(-p, q); }

// Narrows [*first, *last) to the samples j whose coordinate a + j * s lies in
// [0, extent * 4096), that is whose integer part lies in [0, extent).
inline void ClipSpan(int64_t a, int64_t s, int32_t extent, int64_t* first, int64_t* last) {
  const int64_t hi = int64_t{extent} * kFixed12One - 1;
  int64_t lo = 0;
  int64_t up = 0;
  if (extent <= 0) {
    lo = 0;
    up = -1;
  } else if (s == 0) {
    lo = (a >= 0 && a <= hi) ? *first : 0;
    up = (a >= 0 && a <= hi) ? *last - 1 : -1;
  } else if (s > 0) {
    lo = CeilDiv(-a, s);
    up = FloorDiv(hi - a, s);
  } else {
    lo = CeilDiv(hi - a, s);
    up = FloorDiv(-a, s);
  }
  *first = std::max(*first, lo);
  *last = std::min(*last, up + 1);
  if (*last <= *first) *first = *last = 0;  // none inside
}

// The samples [*first, *last) of a row of n that lie inside the slice, when
// its positions do not wrap around 2^32 (then x and y are the exact linear
// functions rowX + j * stepX, rowY + j * stepY and the inside samples are one
// interval). Returns false when a position wraps.
inline bool InsideSpan(int32_t rowX, int32_t rowY, int32_t stepX, int32_t stepY, int32_t n,
                       int32_t width, int32_t height, int32_t* first, int32_t* last) {
  const int64_t endX = int64_t{rowX} + int64_t{n - 1} * stepX;
  const int64_t endY = int64_t{rowY} + int64_t{n - 1} * stepY;
  if (endX < INT32_MIN || endX > INT32_MAX || endY < INT32_MIN || endY > INT32_MAX) return false;
  int64_t b = 0;
  int64_t e = n;
  ClipSpan(rowX, stepX, width, &b, &e);
  ClipSpan(rowY, stepY, height, &b, &e);
  *first = static_cast<int32_t>(b);
  *last = static_cast<int32_t>(e);
  return true;
}

#if defined(TARVELIN_LANES_WINDOW_SUMS)
// The 512-bit forms' block bodies are large enough that GCC stops inlining
// them, and a call per block passes and spills its vectors through memory.
#define TARVELIN_HOT_INLINE [[gnu::always_inline]] inline
#else
#define TARVELIN_HOT_INLINE inline
#endif

// 2 kLanes inside voxels at (x, y) and one step of kLanes further (no tests:
// every position lies inside the slice). Slices below 32768 x 32768 voxels:
// the cell offset yi * width + xi is one madd of the pair (xi, yi).
// kWindowRows > 0: the cells' pairs come from row windows of that many slice
// rows (WindowSums in the target's ops), the steps being of one sign,
// non-negative when `rising`.
template <bool kWideBlend, int kWindowRows>
TARVELIN_HOT_INLINE void SampleInsideBlock(int16_t* out, const Row& row, int32_t width,
                                           V widthPair, bool rising, V xa, V ya, V xb, V yb) {
  V w01a, w23a, w01b, w23b;
  Weights(xa, ya, &w01a, &w23a);
  Weights(xb, yb, &w01b, &w23b);
  V s0a, s1a, s0b, s1b;
#if defined(TARVELIN_LANES_WINDOW_SUMS)
  if constexpr (kWindowRows > 0) {
    WindowSums<kWindowRows>(row.slice0, row.slice1, width, rising, Srai<12>(xa), Srai<12>(ya),
                            w01a, w23a, &s0a, &s1a);
    WindowSums<kWindowRows>(row.slice0, row.slice1, width, rising, Srai<12>(xb), Srai<12>(yb),
                            w01b, w23b, &s0b, &s1b);
  } else
#endif
  {
    (void)width, (void)rising;
    alignas(32) int32_t at[2 * kLanes];
    const V hiHalf = Set1(static_cast<int32_t>(0xFFFF0000u));
    Store(at, Madd(Or(Srai<12>(xa), And(Slli<4>(ya), hiHalf)), widthPair));
    Store(at + kLanes, Madd(Or(Srai<12>(xb), And(Slli<4>(yb), hiHalf)), widthPair));
    s0a = Add(Madd(LoadPairsAt(row.slice0, at), w01a), Madd(LoadPairsAt(row.slice0b, at), w23a));
    s1a = Add(Madd(LoadPairsAt(row.slice1, at), w01a), Madd(LoadPairsAt(row.slice1b, at), w23a));
    s0b = Add(Madd(LoadPairsAt(row.slice0, at + kLanes), w01b),
              Madd(LoadPairsAt(row.slice0b, at + kLanes), w23b));
    s1b = Add(Madd(LoadPairsAt(row.slice1, at + kLanes), w01b),
              Madd(LoadPairsAt(row.slice1b, at + kLanes), w23b));
  }
  if (kWideBlend) {
    StoreLow16x2(out, BlendSlices(row, s0a, s1a), BlendSlices(row, s0b, s1b));
  } else {
    // 64 - w fits int16 (every weight from -32703 on): no correction term.
    const V hi = Set1(static_cast<int32_t>(0xFFFF0000u));
    const V a = Srai<5>(Add(Madd(Or(Srli<16>(s0a), And(s1a, hi)), row.blend), Set1(32)));
    const V b = Srai<5>(Add(Madd(Or(Srli<16>(s0b), And(s1b, hi)), row.blend), Set1(32)));
    StoreLow16x2(out, a, b);
  }
}

// Output voxels [first, last) of a row, all inside the slice, last - first
// at least 2 kLanes: whole blocks, the last one overlapping its predecessor
// (it stores the same values again).
template <bool kWideBlend, int kWindowRows>
inline void SampleInsideRows(int16_t* out, const Row& row, int32_t width, int32_t rowX,
                             int32_t rowY, int32_t stepX, int32_t stepY, int32_t first,
                             int32_t last) {
  constexpr int32_t kBlock = 2 * kLanes;
  const V widthPair = Set1(static_cast<int32_t>((static_cast<uint32_t>(width) << 16) | 1u));
  const bool rising = stepX > 0 || stepY > 0;
  const V lane = Lanes();
  const V laneX = Mul(lane, Set1(stepX));
  const V laneY = Mul(lane, Set1(stepY));
  const V stepXn = Set1(Mul32(stepX, kLanes));
  const V stepYn = Set1(Mul32(stepY, kLanes));
  const V stepX2n = Set1(Mul32(stepX, kBlock));
  const V stepY2n = Set1(Mul32(stepY, kBlock));
  V x = Add(Set1(Add32(rowX, Mul32(first, stepX))), laneX);
  V y = Add(Set1(Add32(rowY, Mul32(first, stepY))), laneY);
  for (int32_t j = first; j < last; j += kBlock) {
    if (j + kBlock > last) {
      j = last - kBlock;
      x = Add(Set1(Add32(rowX, Mul32(j, stepX))), laneX);
      y = Add(Set1(Add32(rowY, Mul32(j, stepY))), laneY);
    }
    SampleInsideBlock<kWideBlend, kWindowRows>(out + j, row, width, widthPair, rising, x, y,
                                               Add(x, stepXn), Add(y, stepYn));
    x = Add(x, stepX2n);
    y = Add(y, stepY2n);
  }
}

template <bool kWideBlend>
inline void SampleInside(int16_t* out, const Row& row, int32_t width, int32_t height,
                         int32_t rowX, int32_t rowY, int32_t stepX, int32_t stepY, int32_t first,
                         int32_t last) {
#if defined(TARVELIN_LANES_WINDOW_SUMS)
  switch (WindowRows(stepX, stepY, width, height)) {
    case 6:
      return SampleInsideRows<kWideBlend, 6>(out, row, width, rowX, rowY, stepX, stepY, first,
                                             last);
    case 8:
      return SampleInsideRows<kWideBlend, 8>(out, row, width, rowX, rowY, stepX, stepY, first,
                                             last);
    default: break;
  }
#else
  (void)height;
#endif
  SampleInsideRows<kWideBlend, 0>(out, row, width, rowX, rowY, stepX, stepY, first, last);
}

// Output voxels j .. j + 2 kLanes - 1 of a row whose samples are the
// consecutive inside voxels from `offset` (relative to each slice base) on,
// with weights w01/w23. The two overlapping loads of each slice row read
// exactly the voxels the scalar form reads for these samples.
inline void RunBlock(int16_t* out, const Row& row, int64_t offset, V w01, V w23) {
  const uintptr_t shift = static_cast<uintptr_t>(offset) * sizeof(int16_t);
  V a0, a1, b0, b1, c0, c1, d0, d1;
  RunPairs(row.slice0 + shift, &a0, &a1);
  RunPairs(row.slice0b + shift, &b0, &b1);
  RunPairs(row.slice1 + shift, &c0, &c1);
  RunPairs(row.slice1b + shift, &d0, &d1);
  const V lo = BlendSlices(row, Add(Madd(a0, w01), Madd(b0, w23)), Add(Madd(c0, w01), Madd(d0, w23)));
  const V hi = BlendSlices(row, Add(Madd(a1, w01), Madd(b1, w23)), Add(Madd(c1, w01), Madd(d1, w23)));
  StoreRun(out, lo, hi);
}

}  // namespace
}  // namespace tarvelin::obl

namespace tarvelin {

void TARVELIN_FORM(MprOblSagiCoro)(int16_t* dst, const int16_t* vol, int32_t dstOffset,
                                   int32_t volOffset, int32_t sliceWidth, int32_t sliceHeight,
                                   int32_t dstWidth, int32_t dstHeight, int32_t startX,
                                   int32_t startY, int32_t stepX, int32_t stepY,
                                   int32_t rowStepX, int32_t rowStepY, int32_t fillValue,
                                   const SliceBlend* blends) {
  using namespace obl;
  constexpr int32_t kBlock = 2 * kLanes;  // output voxels per step
  if (dstHeight <= 0) return;
  if (int64_t{sliceWidth} * sliceHeight > INT32_MAX) {
    // Cell offsets within a slice would not fit the 32-bit lanes.
    MprOblSagiCoro_C(dst, vol, dstOffset, volOffset, sliceWidth, sliceHeight, dstWidth, dstHeight,
                     startX, startY, stepX, stepY, rowStepX, rowStepY, fillValue, blends);
    return;
  }
  const int32_t slicePitch = Mul32(sliceWidth, sliceHeight);
  const int16_t fill = Low16(fillValue);
  Geometry g;
  g.width = Set1(sliceWidth);
  g.height = Set1(sliceHeight);
  g.minusOne = Set1(-1);
  g.fill = Set1(fillValue);
  const V laneX = Mul(Lanes(), Set1(stepX));
  const V all = Set1(-1);
  const bool runs = stepY == 0 && stepX == kFixed12One;
  // Inside samples need no tests when their cell offset is one madd.
  const bool spans = sliceWidth <= 32767 && sliceHeight <= 32767;
  int64_t rowOrigin = dstOffset;
  int32_t rowX = startX;
  int32_t rowY = startY;
  for (int32_t i = 0; i < dstHeight; ++i, rowOrigin += kCrossSliceRowPitch) {
    const int32_t k = blends[i].index;
    const int32_t w = blends[i].weight;
    const int64_t base = Add32(volOffset, Mul32(k, slicePitch));
    Row row;
    row.slice0 = VoxelAddress(vol, base);
    row.slice0b = VoxelAddress(vol, base + sliceWidth);
    row.slice1 = VoxelAddress(vol, base + slicePitch);
    row.slice1b = VoxelAddress(vol, base + slicePitch + sliceWidth);
    const int32_t inv = 64 - w;
    row.blend = Set1(static_cast<int32_t>((static_cast<uint32_t>(inv) & 0xFFFFu) |
                                          (static_cast<uint32_t>(w) << 16)));
    const bool wideBlend = inv > 32767;
    row.blendFix = Set1(wideBlend ? static_cast<int32_t>(0xFFFF0000u) : 0);
    int16_t* out = dst + rowOrigin;
    int32_t j = 0;
    if (runs && IntPart(rowY) >= 0 && IntPart(rowY) < sliceHeight) {
      // Rows along x at one voxel per sample: the phase is the same for the
      // whole row, and wherever kBlock samples are all inside they are
      // consecutive voxels of one slice row.
      const int32_t wi = WeightIndex(Phase(rowY), Phase(rowX));
      const V w01 = Set1(WeightPair(BilinearBlock(0)[wi], BilinearBlock(1)[wi]));
      const V w23 = Set1(WeightPair(BilinearBlock(2)[wi], BilinearBlock(3)[wi]));
      const int64_t rowOffset = int64_t{IntPart(rowY)} * sliceWidth;
      int32_t xs = rowX;
      for (; j + kBlock <= dstWidth; j += kBlock, xs = Add32(xs, kBlock * kFixed12One)) {
        const int32_t xi = IntPart(xs);
        if (xi >= 0 && int64_t{xi} + kBlock - 1 < sliceWidth &&
            int64_t{xs} + (kBlock - 1) * kFixed12One <= INT32_MAX) {
          RunBlock(out + j, row, rowOffset + xi, w01, w23);
        } else {
          const V xv = Add(Set1(xs), laneX);
          const V yv = Set1(rowY);
          StoreLow16x2(out + j, Sample(row, g, xv, yv, all),
                       Sample(row, g, Add(xv, Set1(Mul32(stepX, kLanes))), yv, all));
        }
      }
      SampleTested(out, row, g, rowX, rowY, stepX, stepY, j, dstWidth);
    } else if (int32_t first = 0, last = 0;
               spans && dstWidth > 0 &&
               InsideSpan(rowX, rowY, stepX, stepY, dstWidth, sliceWidth, sliceHeight, &first,
                          &last)) {
      // The inside samples form one interval: fill before and after it, and
      // sample it without tests.
      std::fill(out, out + first, fill);
      if (last - first >= kBlock && wideBlend) {
        SampleInside<true>(out, row, sliceWidth, sliceHeight, rowX, rowY, stepX, stepY, first,
                           last);
      } else if (last - first >= kBlock) {
        SampleInside<false>(out, row, sliceWidth, sliceHeight, rowX, rowY, stepX, stepY, first,
                            last);
      } else {
        SampleTested(out, row, g, rowX, rowY, stepX, stepY, first, last);
      }
      std::fill(out + last, out + dstWidth, fill);
    } else {
      SampleTested(out, row, g, rowX, rowY, stepX, stepY, 0, dstWidth);
    }
    rowX = Add32(rowX, rowStepX);
    rowY = Add32(rowY, rowStepY);
  }
}

}  // namespace tarvelin

#undef TARVELIN_HOT_INLINE
