// SSE2 form of the one-pass curved plane across slices and lines,
// bit-identical to CurveMprSaCo_C.
//
// Every row samples the same positions along its line, so the sample offsets
// and the weight pairs of a run of columns are worked out once and reused for
// every row. The eight voxels of an output voxel are loaded as 32-bit pairs of
// neighbours in memory: with a sample stride of 1 the pairs are (q, q + 1) of
// each line, with a line stride of 1 they are (q, q + 1) across the two lines
// and are regrouped by shifts and masks. Either way the loads read exactly the
// voxels the scalar form reads. Where the samples are consecutive voxels (one
// voxel per step), slice rows are read as runs with vector loads, or once for
// two neighbouring samples. Other strides have no such pairs and take the
// scalar form. Four output voxels to a vector.
#include <emmintrin.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "core/fixed12.h"
#include "core/pairs_sse2.h"
#include "core/weight_table.h"
#include "curved/curved.h"
#include "reformat/reformat.h"

namespace tarvelin {
namespace {

constexpr int32_t kRun = 512;  // columns whose geometry is cached on the stack

// 16-bit pair (64 - w, w) with 64 - w taken modulo 2^16, and the mask that
// restores the missing multiple of 65536 when 64 - w does not fit int16.
struct Blend {
  __m128i pair;
  __m128i fix;
};
inline Blend MakeBlend(int32_t w) {
  const int32_t inv = 64 - w;
  return {_mm_set1_epi32(static_cast<int32_t>((static_cast<uint32_t>(inv) & 0xFFFFu) |
                                              (static_cast<uint32_t>(w) << 16))),
          _mm_set1_epi32(inv > 32767 ? static_cast<int>(0xFFFF0000u) : 0)};
}

// lo * (64 - w) + hi * w modulo 2^32, for the halved line samples lo = m0 >> 16
// and hi = m1 >> 16 (both fit int16).
inline __m128i BlendHalves(__m128i m0, __m128i m1, const Blend& b) {
  const __m128i high = _mm_set1_epi32(static_cast<int>(0xFFFF0000u));
  const __m128i pair = _mm_or_si128(_mm_srli_epi32(m0, 16), _mm_and_si128(m1, high));
  return _mm_add_epi32(_mm_madd_epi16(pair, b.pair), _mm_and_si128(m0, b.fix));
}

struct Row {
  uintptr_t slice0;   // line s of slice k
  uintptr_t slice0b;  // the pair's second base: line s + 1, or the next sample
  uintptr_t slice1;   // the same in slice k + 1
  uintptr_t slice1b;
  Blend line;
  __m128i sliceWeight;
};

template <bool kAlongPairs>
inline __m128i LineBlend(__m128i pa, __m128i pb, __m128i lu, const Blend& line) {
  if (!kAlongPairs) {
    const __m128i low = _mm_set1_epi32(0xFFFF);
    const __m128i l0 = _mm_or_si128(_mm_and_si128(pa, low), _mm_slli_epi32(pb, 16));
    const __m128i l1 = _mm_or_si128(_mm_srli_epi32(pa, 16), _mm_andnot_si128(low, pb));
    pa = l0;
    pb = l1;
  }
  return BlendHalves(_mm_madd_epi16(pa, lu), _mm_madd_epi16(pb, lu), line);
}

// Four output voxels from four voxel pairs per slice.
template <bool kAlongPairs>
inline __m128i Combine(const Row& row, __m128i a0, __m128i b0, __m128i a1, __m128i b1,
                       __m128i lu) {
  const __m128i bk = LineBlend<kAlongPairs>(a0, b0, lu, row.line);
  const __m128i bk1 = LineBlend<kAlongPairs>(a1, b1, lu, row.line);
  // bk1 * wk + bk * (64 - wk) = 64 * bk + wk * (bk1 - bk), modulo 2^32.
  __m128i sum = _mm_add_epi32(_mm_slli_epi32(bk, 6),
                              MulLo32(_mm_sub_epi32(bk1, bk), row.sliceWeight));
  sum = _mm_add_epi32(sum, _mm_set1_epi32(2048));
  return _mm_srai_epi32(sum, 11);
}

template <bool kAlongPairs>
inline __m128i Sample4(const Row& row, const int32_t* offset, const int32_t* lu) {
  return Combine<kAlongPairs>(row, LoadPairs(row.slice0, offset), LoadPairs(row.slice0b, offset),
                              LoadPairs(row.slice1, offset), LoadPairs(row.slice1b, offset),
                              _mm_loadu_si128(reinterpret_cast<const __m128i*>(lu)));
}

// The pairs of the next sample along the line, when the four samples of p are
// consecutive: lanes 1..3 of p, then `last`.
inline __m128i NextPairs(__m128i p, int32_t last) {
  return _mm_or_si128(_mm_srli_si128(p, 4), _mm_slli_si128(_mm_cvtsi32_si128(last), 12));
}

// Eight consecutive samples of one block (linked): along slice rows each line
// is a run of voxels q .. q + 8, read by two overlapping loads at q and q + 1;
// along slice columns the second pair of a sample is the first pair of the
// next, so each slice row is loaded once.
template <bool kAlongPairs>
inline void LinkedBlock(int16_t* out, const Row& row, const int32_t* offset, const int32_t* lu) {
  const __m128i lu0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(lu));
  const __m128i lu1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(lu + 4));
  __m128i lo, hi;
  if (kAlongPairs) {
    const uintptr_t shift = static_cast<uintptr_t>(offset[0]) * 2u;
    __m128i pl[4], ph[4];
    const uintptr_t bases[4] = {row.slice0, row.slice0b, row.slice1, row.slice1b};
    for (int b = 0; b < 4; ++b) {
      const uintptr_t at = bases[b] + shift;
      const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
      const __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at + sizeof(int16_t)));
      pl[b] = _mm_unpacklo_epi16(x, y);
      ph[b] = _mm_unpackhi_epi16(x, y);
    }
    lo = Combine<kAlongPairs>(row, pl[0], pl[1], pl[2], pl[3], lu0);
    hi = Combine<kAlongPairs>(row, ph[0], ph[1], ph[2], ph[3], lu1);
  } else {
    const __m128i a0 = LoadPairs(row.slice0, offset);
    const __m128i c0 = LoadPairs(row.slice0, offset + 4);
    const __m128i a1 = LoadPairs(row.slice1, offset);
    const __m128i c1 = LoadPairs(row.slice1, offset + 4);
    lo = Combine<kAlongPairs>(row, a0, NextPairs(a0, _mm_cvtsi128_si32(c0)), a1,
                              NextPairs(a1, _mm_cvtsi128_si32(c1)), lu0);
    hi = Combine<kAlongPairs>(row, c0, NextPairs(c0, LoadPair(row.slice0b, offset[7])), c1,
                              NextPairs(c1, LoadPair(row.slice1b, offset[7])), lu1);
  }
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out), PackLow16(lo, hi));
}

template <bool kAlongPairs>
void RowRun(int16_t* out, const Row& row, const int32_t* offset, const int32_t* lu,
            const bool* linked, int32_t n) {
  int32_t j = 0;
  for (; j + 8 <= n; j += 8) {
    if (linked[j / 8]) {
      LinkedBlock<kAlongPairs>(out + j, row, offset + j, lu + j);
      continue;
    }
    const __m128i lo = Sample4<kAlongPairs>(row, offset + j, lu + j);
    const __m128i hi = Sample4<kAlongPairs>(row, offset + j + 4, lu + j + 4);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + j), PackLow16(lo, hi));
  }
  for (; j < n; ++j) {
    const int32_t at = offset[j];
    const __m128i one = Combine<kAlongPairs>(
        row, _mm_cvtsi32_si128(LoadPair(row.slice0, at)), _mm_cvtsi32_si128(LoadPair(row.slice0b, at)),
        _mm_cvtsi32_si128(LoadPair(row.slice1, at)), _mm_cvtsi32_si128(LoadPair(row.slice1b, at)),
        _mm_cvtsi32_si128(lu[j]));
    out[j] = Low16(_mm_cvtsi128_si32(one));
  }
}

// Offsets (t >> 12) * sampleStride and weight pairs (L, U) of columns
// j0 .. j0 + n - 1; linked[b] tells whether the samples of block b (columns
// 8b .. 8b + 7) are consecutive along the line.
void CacheRun(int32_t* offset, int32_t* lu, bool* linked, int32_t j0, int32_t n,
              int32_t startPos, int32_t stepPos, int32_t sampleStride) {
  int32_t t = Add32(startPos, Mul32(j0, stepPos));
  int32_t previous = 0;
  for (int32_t j = 0; j < n; ++j, t = Add32(t, stepPos)) {
    const LinearWeightPair w = LinearWeights(Phase(t));
    offset[j] = Mul32(IntPart(t), sampleStride);
    lu[j] = static_cast<int32_t>((static_cast<uint32_t>(w.lower) & 0xFFFFu) |
                                 (static_cast<uint32_t>(w.upper) << 16));
    if (j % 8 == 0) {
      linked[j / 8] = true;
    } else if (int64_t{IntPart(t)} != int64_t{previous} + 1) {
      linked[j / 8] = false;
    }
    previous = IntPart(t);
  }
}

template <bool kAlongPairs>
void Plane(int16_t* dst, const int16_t* vol, int32_t dstOffset, int32_t volOffset,
           int32_t slicePitch, int32_t dstWidth, int32_t dstHeight, int32_t sampleStride,
           int32_t lineStride, int32_t startPos, int32_t stepPos, const CurveBlendPoint* points) {
  int32_t offset[kRun];
  int32_t lu[kRun];
  bool linked[kRun / 8];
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
    row.sliceWeight = _mm_set1_epi32(pt.sliceWeight);
    for (int32_t j0 = 0; j0 < dstWidth; j0 += kRun) {
      const int32_t n = std::min(kRun, dstWidth - j0);
      if (!cachedOnce) CacheRun(offset, lu, linked, j0, n, startPos, stepPos, sampleStride);
      RowRun<kAlongPairs>(dst + rowOrigin + j0, row, offset, lu, linked, n);
    }
  }
}

}  // namespace

void CurveMprSaCo_SSE2(int16_t* dst, const int16_t* vol, int32_t dstOffset, int32_t volOffset,
                       int32_t sliceWidth, int32_t sliceHeight, int32_t dstWidth,
                       int32_t dstHeight, int32_t sampleStride, int32_t lineStride,
                       int32_t startPos, int32_t stepPos, const CurveBlendPoint* points) {
  if (dstHeight <= 0 || dstWidth <= 0) return;
  const int32_t slicePitch = Mul32(sliceWidth, sliceHeight);
  if (sampleStride == 1) {
    Plane<true>(dst, vol, dstOffset, volOffset, slicePitch, dstWidth, dstHeight, sampleStride,
                lineStride, startPos, stepPos, points);
  } else if (lineStride == 1) {
    Plane<false>(dst, vol, dstOffset, volOffset, slicePitch, dstWidth, dstHeight, sampleStride,
                 lineStride, startPos, stepPos, points);
  } else {
    CurveMprSaCo_C(dst, vol, dstOffset, volOffset, sliceWidth, sliceHeight, dstWidth, dstHeight,
                   sampleStride, lineStride, startPos, stepPos, points);
  }
}

}  // namespace tarvelin
