// The body of the vector forms of the one-pass curved plane across slices
// and lines, bit-identical to CurveMprSaCo_C, shared by the SSE2, AVX2 and
// NEON files (ops: core/lanes_<target>.h, listed in lanes_sse2.h).
//
// Every row samples the same positions along its line, so the sample offsets
// and the weight pairs of a run of columns are worked out once and reused for
// every row. Output voxels go in blocks of 8 (kVecs vectors of kLanes); the
// eight voxels of an output voxel come in as 32-bit pairs of neighbours in
// memory: with a sample stride of 1 the pairs are (q, q + 1) of each line,
// with a line stride of 1 they are (q, q + 1) across the two lines and are
// regrouped by shifts and masks. Either way the loads read exactly the voxels
// the scalar form reads. Where the 8 samples of a block are consecutive voxels
// (one voxel per step), slice rows are read as runs with vector loads (sample
// stride 1), or once for two neighbouring samples (line stride 1). A row's
// last few samples use loads that read nothing for the lanes past its end.
// Other strides have no such pairs and take the scalar form.
//
// The including file includes its target's core/lanes_<target>.h and defines
// TARVELIN_FORM(name), the suffixed name of the form.
//
// No include guard: included once per vector file.
#include <algorithm>
#include <cstdint>
#include <cstring>

#include "core/fixed12.h"
#include "core/pairs.h"
#include "core/weight_table.h"
#include "curved/curved.h"
#include "reformat/reformat.h"

namespace tarvelin::saco {
namespace {

using namespace lanes;

constexpr int32_t kRun = 512;   // columns whose geometry is cached on the stack
constexpr int32_t kBlock = 8;   // output voxels per block
constexpr int32_t kVecs = kBlock / kLanes;

// 16-bit pair (64 - w, w) with 64 - w taken modulo 2^16, and the mask that
// restores the missing multiple of 65536 when 64 - w does not fit int16.
struct Blend {
  V pair;
  V fix;
};
inline Blend MakeBlend(int32_t w) {
  const int32_t inv = 64 - w;
  return {Set1(static_cast<int32_t>((static_cast<uint32_t>(inv) & 0xFFFFu) |
                                    (static_cast<uint32_t>(w) << 16))),
          Set1(inv > 32767 ? static_cast<int32_t>(0xFFFF0000u) : 0)};
}

// lo * (64 - w) + hi * w modulo 2^32, for the halved line samples lo = m0 >> 16
// and hi = m1 >> 16 (both fit int16).
inline V BlendHalves(V m0, V m1, const Blend& b) {
  const V pair = Or(Srli<16>(m0), And(m1, Set1(static_cast<int32_t>(0xFFFF0000u))));
  return Add(Madd(pair, b.pair), And(m0, b.fix));
}

struct Row {
  uintptr_t slice0;   // line s of slice k
  uintptr_t slice0b;  // the pair's second base: line s + 1, or the next sample
  uintptr_t slice1;   // the same in slice k + 1
  uintptr_t slice1b;
  Blend line;
  V sliceWeight;
};

// One slice's line blend from the pairs at base a and base b: with a sample
// stride of 1 each pair is one line's (q, q + sampleStride); with a line
// stride of 1 each pair spans the two lines and is regrouped first.
template <bool kAlongPairs>
inline V LineBlend(V pa, V pb, V lu, const Blend& line) {
  if (!kAlongPairs) {
    const V low = Set1(0xFFFF);
    const V l0 = Or(And(pa, low), Slli<16>(pb));
    const V l1 = Or(Srli<16>(pa), AndNot(low, pb));
    pa = l0;
    pb = l1;
  }
  return BlendHalves(Madd(pa, lu), Madd(pb, lu), line);
}

// kLanes output voxels from their voxel pairs in the two slices.
template <bool kAlongPairs>
inline V Combine(const Row& row, V a0, V b0, V a1, V b1, V lu) {
  const V bk = LineBlend<kAlongPairs>(a0, b0, lu, row.line);
  const V bk1 = LineBlend<kAlongPairs>(a1, b1, lu, row.line);
  // bk1 * wk + bk * (64 - wk) = 64 * bk + wk * (bk1 - bk), modulo 2^32.
  const V sum = Add(Slli<6>(bk), Mul(Sub(bk1, bk), row.sliceWeight));
  return Srai<11>(Add(sum, Set1(2048)));
}

template <bool kAlongPairs>
void RowRun(int16_t* out, const Row& row, const int32_t* offset, const int32_t* lu,
            const bool* linked, int32_t n) {
  int32_t j = 0;
  for (; j + kBlock <= n; j += kBlock) {
    V a0[kVecs], b0[kVecs], a1[kVecs], b1[kVecs], v[kVecs];
    if (linked[j / kBlock] && kAlongPairs) {
      // Consecutive samples along slice rows: each line is one run of voxels.
      RunPairs8(row.slice0 + static_cast<uintptr_t>(offset[j]) * 2u, a0);
      RunPairs8(row.slice0b + static_cast<uintptr_t>(offset[j]) * 2u, b0);
      RunPairs8(row.slice1 + static_cast<uintptr_t>(offset[j]) * 2u, a1);
      RunPairs8(row.slice1b + static_cast<uintptr_t>(offset[j]) * 2u, b1);
    } else if (linked[j / kBlock]) {
      // Consecutive samples along slice columns: the second pair of a sample
      // is the first pair of the next, so each slice row is loaded once.
      for (int32_t h = 0; h < kVecs; ++h) {
        a0[h] = LoadPairsAt(row.slice0, offset + j + h * kLanes);
        a1[h] = LoadPairsAt(row.slice1, offset + j + h * kLanes);
      }
      for (int32_t h = 0; h + 1 < kVecs; ++h) {
        b0[h] = NextPairs(a0[h], FirstLane(a0[h + 1]));
        b1[h] = NextPairs(a1[h], FirstLane(a1[h + 1]));
      }
      b0[kVecs - 1] = NextPairs(a0[kVecs - 1], LoadPair(row.slice0b, offset[j + kBlock - 1]));
      b1[kVecs - 1] = NextPairs(a1[kVecs - 1], LoadPair(row.slice1b, offset[j + kBlock - 1]));
    } else {
      for (int32_t h = 0; h < kVecs; ++h) {
        const int32_t* at = offset + j + h * kLanes;
        a0[h] = LoadPairsAt(row.slice0, at);
        b0[h] = LoadPairsAt(row.slice0b, at);
        a1[h] = LoadPairsAt(row.slice1, at);
        b1[h] = LoadPairsAt(row.slice1b, at);
      }
    }
    for (int32_t h = 0; h < kVecs; ++h)
      v[h] = Combine<kAlongPairs>(row, a0[h], b0[h], a1[h], b1[h], Load(lu + j + h * kLanes));
    StoreLow16x8(out + j, v);
  }
  if (j < n) {
    // The last samples: lanes past the end read nothing.
    const int32_t left = n - j;
    V v[kVecs];
    for (int32_t h = 0; h < kVecs; ++h) {
      const V live = CmpGt(Set1(left - h * kLanes), Lanes());
      const V idx = Load(offset + j + h * kLanes);
      v[h] = Combine<kAlongPairs>(
          row, LoadPairsMasked(row.slice0, idx, live), LoadPairsMasked(row.slice0b, idx, live),
          LoadPairsMasked(row.slice1, idx, live), LoadPairsMasked(row.slice1b, idx, live),
          Load(lu + j + h * kLanes));
    }
    int16_t lanes[kBlock];
    StoreLow16x8(lanes, v);
    std::memcpy(out + j, lanes, static_cast<size_t>(left) * sizeof(int16_t));
  }
}

// Offsets (t >> 12) * sampleStride and weight pairs (L, U) of columns
// j0 .. j0 + n - 1, padded with zeros to kRun; linked[b] tells whether the
// samples of block b (columns 8b .. 8b + 7) are consecutive along the line.
void CacheRun(int32_t* offset, int32_t* lu, bool* linked, int32_t j0, int32_t n,
              int32_t startPos, int32_t stepPos, int32_t sampleStride) {
  int32_t t = Add32(startPos, Mul32(j0, stepPos));
  int32_t previous = 0;
  for (int32_t j = 0; j < kRun; ++j) {
    if (j % kBlock == 0) linked[j / kBlock] = true;
    if (j < n) {
      const LinearWeightPair w = LinearWeights(Phase(t));
      offset[j] = Mul32(IntPart(t), sampleStride);
      lu[j] = static_cast<int32_t>((static_cast<uint32_t>(w.lower) & 0xFFFFu) |
                                   (static_cast<uint32_t>(w.upper) << 16));
      if (j % kBlock != 0 && int64_t{IntPart(t)} != int64_t{previous} + 1)
        linked[j / kBlock] = false;
      previous = IntPart(t);
      t = Add32(t, stepPos);
    } else {
      offset[j] = lu[j] = 0;
    }
  }
}

template <bool kAlongPairs>
void Plane(int16_t* dst, const int16_t* vol, int32_t dstOffset, int32_t volOffset,
           int32_t slicePitch, int32_t dstWidth, int32_t dstHeight, int32_t sampleStride,
           int32_t lineStride, int32_t startPos, int32_t stepPos, const CurveBlendPoint* points) {
  int32_t offset[kRun];
  int32_t lu[kRun];
  bool linked[kRun / kBlock];
  // Second base of each pair: the next line, or the next sample.
  const int32_t second = kAlongPairs ? lineStride : sampleStride;
  const bool cachedOnce = dstWidth <= kRun;
  if (cachedOnce) CacheRun(offset, lu, linked, 0, dstWidth, startPos, stepPos, sampleStride);
  int64_t rowOrigin = dstOffset;
  // Rows are finished one after the other: a row wider than 512 voxels
  // overlaps the next, which must overwrite it.
  for (int32_t i = 0; i < dstHeight; ++i, rowOrigin += kCrossSliceRowPitch) {
    const CurveBlendPoint& pt = points[i];
    const int64_t base =
        Add32(Add32(volOffset, Mul32(pt.slice, slicePitch)), Mul32(pt.line, lineStride));
    Row row;
    row.slice0 = VoxelAddress(vol, base);
    row.slice0b = VoxelAddress(vol, base + second);
    row.slice1 = VoxelAddress(vol, base + slicePitch);
    row.slice1b = VoxelAddress(vol, base + slicePitch + second);
    row.line = MakeBlend(pt.lineWeight);
    row.sliceWeight = Set1(pt.sliceWeight);
    for (int32_t j0 = 0; j0 < dstWidth; j0 += kRun) {
      const int32_t n = std::min(kRun, dstWidth - j0);
      if (!cachedOnce) CacheRun(offset, lu, linked, j0, n, startPos, stepPos, sampleStride);
      RowRun<kAlongPairs>(dst + rowOrigin + j0, row, offset, lu, linked, n);
    }
  }
}

}  // namespace
}  // namespace tarvelin::saco

namespace tarvelin {

void TARVELIN_FORM(CurveMprSaCo)(int16_t* dst, const int16_t* vol, int32_t dstOffset,
                                 int32_t volOffset, int32_t sliceWidth, int32_t sliceHeight,
                                 int32_t dstWidth, int32_t dstHeight, int32_t sampleStride,
                                 int32_t lineStride, int32_t startPos, int32_t stepPos,
                                 const CurveBlendPoint* points) {
  if (dstHeight <= 0 || dstWidth <= 0) return;
  const int32_t slicePitch = Mul32(sliceWidth, sliceHeight);
  if (sampleStride == 1) {
    saco::Plane<true>(dst, vol, dstOffset, volOffset, slicePitch, dstWidth, dstHeight,
                      sampleStride, lineStride, startPos, stepPos, points);
  } else if (lineStride == 1) {
    saco::Plane<false>(dst, vol, dstOffset, volOffset, slicePitch, dstWidth, dstHeight,
                       sampleStride, lineStride, startPos, stepPos, points);
  } else {
    CurveMprSaCo_C(dst, vol, dstOffset, volOffset, sliceWidth, sliceHeight, dstWidth, dstHeight,
                   sampleStride, lineStride, startPos, stepPos, points);
  }
}

}  // namespace tarvelin
