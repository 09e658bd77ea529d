// The body of the vector forms of the one-pass oblique plane across slices,
// bit-identical to MprOblSagiCoro_C, shared by the SSE2, AVX2 and NEON files.
//
// kLanes output voxels of a row at a time. Positions advance as vectors with
// wrapping 32-bit adds; the integer parts and phases come from shifts and
// masks, the position test from compares. Inside lanes fetch their voxel
// pairs with plain loads, or (where some lanes lie outside) with loads that
// read nothing for the outside lanes; the four weights are formed
// arithmetically (they equal the table, including 32767/1 at phase (0, 0)),
// and madd on 16-bit pairs does the bilinear sums and the slice blend.
// Rows that step exactly one voxel along x (planes tilted about the x axis)
// have one phase per row and read runs of consecutive voxels: those take two
// overlapping vector loads per slice row instead of one load per voxel pair.
//
// The including file first includes its target's ops, core/lanes_<target>.h,
// which define in namespace tarvelin::lanes, for V, a vector of kLanes int32:
//   V Set1(int32_t), V Lanes()             (0, 1, ..., kLanes - 1)
//   V Add, Sub, Mul, And, Or (V, V)        wrapping 32-bit lane arithmetic
//   V Srai<n>, Srli<n>, Slli<n> (V)        32-bit lane shifts
//   V Mullo16(V, V), V Slli16<n>(V)        16-bit lane multiply (low half) and shift
//   V CmpGt, CmpEq (V, V)                  all-ones lanes where true
//   V Madd(V pairs, V weights)             x86 madd: the two int16 products
//                                          of each lane summed modulo 2^32
//   V Select(V mask, V a, V b)             a where mask, else b
//   bool None(V mask), bool All(V mask)
//   V LoadPairs(uintptr_t base, V idx)     the 32-bit voxel pairs at base + 2 idx
//   V LoadPairsMasked(uintptr_t, V idx, V mask)  the same, reading nothing
//                                          (0) for lanes outside mask
//   void StoreLow16x2(int16_t*, V a, V b)  the low 16 bits of a's, then b's lanes
//   void RunPairs(uintptr_t at, V* lo, V* hi)  the pairs (at[j], at[j + 1]) of
//                                          2 kLanes consecutive voxels, reading
//                                          at[0 .. 2 kLanes], in the order that
//   void StoreRun(int16_t*, V lo, V hi)    stores them back in column order
// (documented once, in core/lanes_sse2.h), and defines the macro
// TARVELIN_FORM(name) that gives the form its suffixed name.
//
// No include guard: included once per vector file.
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

// kLanes voxels at positions (x, y); lanes outside `live` are not read.
inline V Sample(const Row& row, const Geometry& g, V x, V y, V live) {
  const V xi = Srai<12>(x);
  const V yi = Srai<12>(y);
  V inside = And(CmpGt(yi, g.minusOne), CmpGt(g.height, yi));
  inside = And(inside, And(CmpGt(xi, g.minusOne), CmpGt(g.width, xi)));
  inside = And(inside, live);
  if (None(inside)) return g.fill;

  const V m15 = Set1(15);
  const V c = And(Srai<8>(x), m15);
  const V r = And(Srai<8>(y), m15);
  // 16-bit pairs (16 - c, c) and (16 - r, 16 - r), (r, r).
  const V cc = Sub(Add(Set1(16), Slli<16>(c)), c);
  const V rInv = Sub(Set1(16), r);
  const V rr0 = Or(rInv, Slli<16>(rInv));
  const V rr1 = Or(r, Slli<16>(r));
  // (16 - r)(16 - c) * 128 is 32768 only at phase (0, 0), where it wraps to
  // 0x8000; adding 0xFFFF to the pair turns (0x8000, 0) into (32767, 1).
  const V origin = CmpEq(Or(r, c), Set1(0));
  const V w01 = Add(Slli16<7>(Mullo16(rr0, cc)), Srli<16>(origin));
  const V w23 = Slli16<7>(Mullo16(rr1, cc));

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
  const int32_t slicePitch = Mul32(sliceWidth, sliceHeight);
  Geometry g;
  g.width = Set1(sliceWidth);
  g.height = Set1(sliceHeight);
  g.minusOne = Set1(-1);
  g.fill = Set1(fillValue);
  const V lane = Lanes();
  // Lane offsets j * step and the advance by kLanes, all modulo 2^32.
  const V laneX = Mul(lane, Set1(stepX));
  const V laneY = Mul(lane, Set1(stepY));
  const V stepXn = Set1(Mul32(stepX, kLanes));
  const V stepYn = Set1(Mul32(stepY, kLanes));
  const V all = Set1(-1);
  const bool runs = stepY == 0 && stepX == kFixed12One;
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
    row.blendFix = Set1(inv > 32767 ? static_cast<int32_t>(0xFFFF0000u) : 0);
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
                       Sample(row, g, Add(xv, stepXn), yv, all));
        }
      }
    }
    V x = Add(Set1(Add32(rowX, Mul32(j, stepX))), laneX);
    V y = Add(Set1(Add32(rowY, Mul32(j, stepY))), laneY);
    for (; j + kBlock <= dstWidth; j += kBlock) {
      const V lo = Sample(row, g, x, y, all);
      x = Add(x, stepXn);
      y = Add(y, stepYn);
      const V hi = Sample(row, g, x, y, all);
      x = Add(x, stepXn);
      y = Add(y, stepYn);
      StoreLow16x2(out + j, lo, hi);
    }
    if (j < dstWidth) {
      const int32_t left = dstWidth - j;
      const V lo = Sample(row, g, x, y, CmpGt(Set1(left), lane));
      x = Add(x, stepXn);
      y = Add(y, stepYn);
      const V hi = Sample(row, g, x, y, CmpGt(Set1(left - kLanes), lane));
      int16_t lanes[kBlock];
      StoreLow16x2(lanes, lo, hi);
      std::memcpy(out + j, lanes, static_cast<size_t>(left) * sizeof(int16_t));
    }
    rowX = Add32(rowX, rowStepX);
    rowY = Add32(rowY, rowStepY);
  }
}

}  // namespace tarvelin
