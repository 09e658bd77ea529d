// AVX2 forms of the axial zooms.
//
// Each output voxel is (w0*s0 + w1*s1 + w2*s2 + w3*s3 + 32768) >> 15. The
// voxel pairs (s0, s1) and (s2, s3) are adjacent in memory, so one 32-bit lane
// holds a pair and vpmaddwd with the weight pair (w0, w1) or (w2, w3) gives
// its part of the sum in 32 bits, exactly. Every table weight fits int16
// (the largest, 32767, is the phase (0, 0) entry; the others are at most
// 30720), so the pairs are (w0, w1) and (w2, w3), never sums of weights.
//
// Row weights are the column pair ((16 - c) * 128, c * 128) times 16 - r (top)
// and r (bottom), which stays below 32768 for r >= 1; row phase 0 takes its
// top weights from the table (32767/1 at column phase 0) and has no bottom
// weights, so the bottom row is not read there.
//
// Pairs come from a 17-voxel window and vpermd where eight outputs span at
// most 16 voxels and every voxel of the window is read by the reference
// anyway; otherwise vpgatherdd fetches exactly the eight pairs.
#include <immintrin.h>

#include "zoom/zoom.h"
#include "zoom/zoom_plan.h"

namespace tarvelin {
namespace {

struct Avx2 {
  static constexpr bool kWindow = true;

  static __m256i Pairs(const int16_t* row, const zoom::ColumnGroup& g) {
    const __m256i index = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(g.index));
    if (g.base != zoom::kNoWindow) {
      const __m256i even = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row + g.base));
      const __m256i odd = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row + g.base + 1));
      const __m256i sel = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(g.odd));
      return _mm256_blendv_epi8(_mm256_permutevar8x32_epi32(even, index),
                                _mm256_permutevar8x32_epi32(odd, index), sel);
    }
    return _mm256_i32gather_epi32(reinterpret_cast<const int*>(row), index, 2);
  }

  // (sum + 32768) >> 15, low 16 bits, eight voxels stored.
  static void Store(int16_t* out, __m256i sum) {
    const __m256i t = _mm256_add_epi32(sum, _mm256_set1_epi32(32768));
    // Bits 15..30 of t, sign-extended, so the saturating pack keeps them.
    const __m256i v = _mm256_srai_epi32(_mm256_slli_epi32(t, 1), 16);
    const __m128i packed =
        _mm_packs_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), packed);
  }

  static void Row(const zoom::ColumnGroup* groups, int32_t count, int16_t* out,
                  const int16_t* top, ptrdiff_t pitch, int32_t r) {
    if (r == 0) {
      for (int32_t g = 0; g < count; ++g) {
        const __m256i wt = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(groups[g].lw));
        Store(out + g * zoom::kGroup, _mm256_madd_epi16(Pairs(top, groups[g]), wt));
      }
      return;
    }
    const int16_t* bottom = top + pitch;
    const __m256i mt = _mm256_set1_epi16(static_cast<int16_t>(16 - r));
    const __m256i mb = _mm256_set1_epi16(static_cast<int16_t>(r));
    for (int32_t g = 0; g < count; ++g) {
      const __m256i cw = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(groups[g].cw));
      const __m256i st = _mm256_madd_epi16(Pairs(top, groups[g]), _mm256_mullo_epi16(cw, mt));
      const __m256i sb = _mm256_madd_epi16(Pairs(bottom, groups[g]), _mm256_mullo_epi16(cw, mb));
      Store(out + g * zoom::kGroup, _mm256_add_epi32(st, sb));
    }
  }

  static void Fill(int16_t* out, int32_t count, int16_t v) {
    const __m256i f = _mm256_set1_epi16(v);
    int32_t n = 0;
    for (; n + 16 <= count; n += 16) _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + n), f);
    zoom::FillRun(out + n, count - n, v);
  }
};

}  // namespace

void MprMag_AVX2(int16_t* dst, int16_t* src, int32_t dstOffset, int32_t srcOffset,
                 int32_t srcWidth, int32_t srcHeight, int32_t startX, int32_t startY,
                 int32_t dstWidth, int32_t dstHeight, int32_t stepX, int32_t stepY) {
  const zoom::ZoomCall z{dst,       src,       dstOffset, srcOffset, srcWidth, srcHeight,
                         startX,    startY,    dstWidth,  dstHeight, stepX,    stepY};
  if (srcWidth < 1 || srcHeight < 1 || !zoom::ZoomUnbounded<Avx2>(z))
    MprMag_C(dst, src, dstOffset, srcOffset, srcWidth, srcHeight, startX, startY, dstWidth,
             dstHeight, stepX, stepY);
}

void MprMagA_AVX2(int16_t* dst, int16_t* src, int32_t dstOffset, int32_t srcOffset,
                  int32_t srcWidth, int32_t srcHeight, int32_t startX, int32_t startY,
                  int32_t dstWidth, int32_t dstHeight, int32_t stepX, int32_t stepY,
                  int32_t fillValue) {
  const zoom::ZoomCall z{dst,       src,       dstOffset, srcOffset, srcWidth, srcHeight,
                         startX,    startY,    dstWidth,  dstHeight, stepX,    stepY};
  if (srcWidth < 1 || srcHeight < 1 || !zoom::ZoomBounded<Avx2>(z, Low16(fillValue)))
    MprMagA_C(dst, src, dstOffset, srcOffset, srcWidth, srcHeight, startX, startY, dstWidth,
              dstHeight, stepX, stepY, fillValue);
}

}  // namespace tarvelin
