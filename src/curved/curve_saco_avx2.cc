// AVX2 form of the one-pass curved plane across slices and lines,
// bit-identical to CurveMprSaCo_C.
//
// Every row samples the same positions along its line, so the sample offsets
// and the weight pairs of a run of columns are worked out once and reused for
// every row. Eight output voxels at a time, the eight voxels per output come
// in as 32-bit pairs of neighbours in memory (plain loads; masked gathers
// for a row's last few): with a sample stride of 1 the
// pairs are (q, q + 1) of each line, with a line stride of 1 they are
// (q, q + 1) across the two lines and are regrouped by shuffles. Either way
// the loads read exactly the voxels the scalar form reads. Where the samples
// are consecutive voxels (one voxel per step), rows of the slice are read as
// runs with vector loads, or once for two neighbouring samples. Other strides
// have no such pairs and take the scalar form.
#include <immintrin.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "core/fixed12.h"
#include "core/pairs_avx2.h"
#include "core/weight_table.h"
#include "curved/curved.h"
#include "reformat/reformat.h"

namespace tarvelin {
namespace {

constexpr int32_t kRun = 512;  // columns whose geometry is cached on the stack

// 16-bit pair (64 - w, w) with 64 - w taken modulo 2^16, and the mask that
// restores the missing multiple of 65536 when 64 - w does not fit int16.
struct Blend {
  __m256i pair;
  __m256i fix;
};
inline Blend MakeBlend(int32_t w) {
  const int32_t inv = 64 - w;
  return {_mm256_set1_epi32(static_cast<int32_t>((static_cast<uint32_t>(inv) & 0xFFFFu) |
                                                 (static_cast<uint32_t>(w) << 16))),
          _mm256_set1_epi32(inv > 32767 ? static_cast<int>(0xFFFF0000u) : 0)};
}

// lo * (64 - w) + hi * w modulo 2^32, for the halved line samples lo = m0 >> 16
// and hi = m1 >> 16 (both fit int16).
inline __m256i BlendHalves(__m256i m0, __m256i m1, const Blend& b) {
  const __m256i high = _mm256_set1_epi32(static_cast<int>(0xFFFF0000u));
  const __m256i pair = _mm256_or_si256(_mm256_srli_epi32(m0, 16), _mm256_and_si256(m1, high));
  return _mm256_add_epi32(_mm256_madd_epi16(pair, b.pair), _mm256_and_si256(m0, b.fix));
}

struct Row {
  const int* slice0;   // line s of slice k
  const int* slice0b;  // the pair's second base: line s + 1, or the next sample
  const int* slice1;   // the same in slice k + 1
  const int* slice1b;
  Blend line;
  __m256i sliceWeight;
};

// One slice's line blend from the pairs at base a and base b: with a sample
// stride of 1 each pair is one line's (q, q + sampleStride); with a line
// stride of 1 each pair spans the two lines and is regrouped first.
template <bool kAlongPairs>
inline __m256i LineBlend(__m256i pa, __m256i pb, __m256i lu, const Blend& line) {
  if (!kAlongPairs) {
    const __m256i low = _mm256_set1_epi32(0xFFFF);
    const __m256i l0 = _mm256_or_si256(_mm256_and_si256(pa, low), _mm256_slli_epi32(pb, 16));
    const __m256i l1 = _mm256_or_si256(_mm256_srli_epi32(pa, 16), _mm256_andnot_si256(low, pb));
    pa = l0;
    pb = l1;
  }
  return BlendHalves(_mm256_madd_epi16(pa, lu), _mm256_madd_epi16(pb, lu), line);
}

template <bool kAlongPairs>
inline __m256i Combine(const Row& row, __m256i a0, __m256i b0, __m256i a1, __m256i b1,
                       __m256i lu) {
  const __m256i bk = LineBlend<kAlongPairs>(a0, b0, lu, row.line);
  const __m256i bk1 = LineBlend<kAlongPairs>(a1, b1, lu, row.line);
  // bk1 * wk + bk * (64 - wk) = 64 * bk + wk * (bk1 - bk), modulo 2^32.
  __m256i sum = _mm256_add_epi32(_mm256_slli_epi32(bk, 6),
                                 _mm256_mullo_epi32(_mm256_sub_epi32(bk1, bk), row.sliceWeight));
  sum = _mm256_add_epi32(sum, _mm256_set1_epi32(2048));
  return _mm256_srai_epi32(sum, 11);
}

// The pairs of the next sample along the line, when the eight samples of p
// are consecutive: lanes 1..7 of p, then `last`.
inline __m256i NextPairs(__m256i p, int32_t last) {
  return _mm256_blend_epi32(
      _mm256_permutevar8x32_epi32(p, _mm256_setr_epi32(1, 2, 3, 4, 5, 6, 7, 0)),
      _mm256_set1_epi32(last), 0x80);
}

// The pairs (q + l, q + l + 1), l = 0..7, of eight consecutive samples along
// a slice row: two overlapping loads at q and q + 1 read q .. q + 8, exactly
// the voxels these samples read.
inline __m256i RunPairs8(const int* base, int32_t at) {
  const uintptr_t p = reinterpret_cast<uintptr_t>(base) + static_cast<uintptr_t>(at) * 2u;
  const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + sizeof(int16_t)));
  return _mm256_inserti128_si256(_mm256_castsi128_si256(_mm_unpacklo_epi16(a, b)),
                                 _mm_unpackhi_epi16(a, b), 1);
}

template <bool kAlongPairs>
void RowRun(int16_t* out, const Row& row, const int32_t* offset, const int32_t* lu,
            const bool* linked, int32_t n) {
  int32_t j = 0;
  for (; j + 8 <= n; j += 8) {
    const __m256i w = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(lu + j));
    __m256i a0, b0, a1, b1;
    if (linked[j / 8]) {
      // Consecutive samples: along slice rows each line is one run of voxels;
      // along slice columns the second pair of a sample is the first pair of
      // the next, so each slice row is loaded once.
      if (kAlongPairs) {
        a0 = RunPairs8(row.slice0, offset[j]);
        b0 = RunPairs8(row.slice0b, offset[j]);
        a1 = RunPairs8(row.slice1, offset[j]);
        b1 = RunPairs8(row.slice1b, offset[j]);
      } else {
        a0 = LoadPairs8(row.slice0, offset + j);
        b0 = NextPairs(a0, LoadPair(row.slice0b, offset[j + 7]));
        a1 = LoadPairs8(row.slice1, offset + j);
        b1 = NextPairs(a1, LoadPair(row.slice1b, offset[j + 7]));
      }
    } else {
      a0 = LoadPairs8(row.slice0, offset + j);
      b0 = LoadPairs8(row.slice0b, offset + j);
      a1 = LoadPairs8(row.slice1, offset + j);
      b1 = LoadPairs8(row.slice1b, offset + j);
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + j),
                     PackLow16(Combine<kAlongPairs>(row, a0, b0, a1, b1, w)));
  }
  if (j < n) {
    // Masked gathers read nothing for the lanes past the end.
    const int32_t left = n - j;
    const __m256i live = _mm256_cmpgt_epi32(_mm256_set1_epi32(left),
                                            _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
    const __m256i idx = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(offset + j));
    const __m256i w = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(lu + j));
    const __m256i zero = _mm256_setzero_si256();
    const __m256i a0 = _mm256_mask_i32gather_epi32(zero, row.slice0, idx, live, 2);
    const __m256i b0 = _mm256_mask_i32gather_epi32(zero, row.slice0b, idx, live, 2);
    const __m256i a1 = _mm256_mask_i32gather_epi32(zero, row.slice1, idx, live, 2);
    const __m256i b1 = _mm256_mask_i32gather_epi32(zero, row.slice1b, idx, live, 2);
    int16_t lanes[8];
    _mm_storeu_si128(reinterpret_cast<__m128i*>(lanes),
                     PackLow16(Combine<kAlongPairs>(row, a0, b0, a1, b1, w)));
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
    if (j % 8 == 0) linked[j / 8] = true;
    if (j < n) {
      const LinearWeightPair w = LinearWeights(Phase(t));
      offset[j] = Mul32(IntPart(t), sampleStride);
      lu[j] = static_cast<int32_t>((static_cast<uint32_t>(w.lower) & 0xFFFFu) |
                                   (static_cast<uint32_t>(w.upper) << 16));
      if (j % 8 != 0 && int64_t{IntPart(t)} != int64_t{previous} + 1) linked[j / 8] = false;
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
  bool linked[kRun / 8];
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
    row.sliceWeight = _mm256_set1_epi32(pt.sliceWeight);
    for (int32_t j0 = 0; j0 < dstWidth; j0 += kRun) {
      const int32_t n = std::min(kRun, dstWidth - j0);
      if (!cachedOnce) CacheRun(offset, lu, linked, j0, n, startPos, stepPos, sampleStride);
      RowRun<kAlongPairs>(dst + rowOrigin + j0, row, offset, lu, linked, n);
    }
  }
}

}  // namespace

void CurveMprSaCo_AVX2(int16_t* dst, const int16_t* vol, int32_t dstOffset, int32_t volOffset,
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
