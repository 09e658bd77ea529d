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
// Pairs come from two 8-voxel windows (one per 128-bit half, four outputs
// each) and vpshufb where four outputs span at most 8 voxels and every voxel
// of the window is read by the reference anyway; otherwise vpgatherdd
// fetches exactly the eight pairs.
#include <immintrin.h>

#include "zoom/zoom.h"
#include "zoom/zoom_plan.h"

namespace tarvelin {
namespace {

struct Avx2 {
  static constexpr bool kWindow = true;
  static constexpr bool kInterleave = true;  // pairs of groups pack in column order
  static constexpr bool kRowCache = true;

  static __m256i Pairs(zoom::RowRef row, const zoom::ColumnGroup& g) {
    if (g.window[0] != zoom::kNoWindow) {
      const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row.At(g.window[0])));
      const __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row.At(g.window[1])));
      const __m256i pick = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(g.pick));
      return _mm256_shuffle_epi8(_mm256_inserti128_si256(_mm256_castsi128_si256(lo), hi, 1),
                                 pick);
    }
    const __m256i rel = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(g.rel));
    return _mm256_i32gather_epi32(reinterpret_cast<const int*>(row.At(g.window[1])), rel, 2);
  }

  // (sum + 32768) >> 15 is (sum >> 15) + 1 exactly, and |sum| <= 2^30, so
  // sum >> 15 lies in [-32768, 32767] and the saturating pack keeps it; the
  // unit is added after the pack in 16 bits, which wraps 32767 + 1 to -32768
  // as the low 16 bits of the reference result do.
  static __m256i Round(__m256i sum) { return _mm256_srai_epi32(sum, 15); }

  static __m256i Sum(zoom::RowRef top, zoom::RowRef bottom, const zoom::ColumnGroup& g,
                     int32_t r, __m256i mt, __m256i mb) {
    if (r == 0) {
      const __m256i wt = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(g.lw));
      return _mm256_madd_epi16(Pairs(top, g), wt);
    }
    const __m256i cw = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(g.cw));
    const __m256i st = _mm256_madd_epi16(Pairs(top, g), _mm256_mullo_epi16(cw, mt));
    const __m256i sb = _mm256_madd_epi16(Pairs(bottom, g), _mm256_mullo_epi16(cw, mb));
    return _mm256_add_epi32(st, sb);
  }

  template <bool kPhase0>
  static void RowBody(const zoom::ColumnGroup* groups, int32_t count, int16_t* out,
                      zoom::RowRef top, ptrdiff_t pitch, int32_t r) {
    const zoom::RowRef bottom = top.Below(pitch);
    const __m256i mt = _mm256_set1_epi16(static_cast<int16_t>(16 - r));
    const __m256i mb = _mm256_set1_epi16(static_cast<int16_t>(r));
    const int32_t rr = kPhase0 ? 0 : r;
    int32_t g = 0;
    for (; g + 2 <= count; g += 2) {
      const __m256i a = Round(Sum(top, bottom, groups[g], rr, mt, mb));
      const __m256i b = Round(Sum(top, bottom, groups[g + 1], rr, mt, mb));
      // The in-lane pack gives a0-3 b0-3 | a4-7 b4-7, which the plan's
      // interleaved pair of groups makes columns 0..15 in order.
      const __m256i v = _mm256_add_epi16(_mm256_packs_epi32(a, b), _mm256_set1_epi16(1));
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + g * zoom::kGroup), v);
    }
    if (g < count) {
      const __m256i a = Round(Sum(top, bottom, groups[g], rr, mt, mb));
      const __m128i v = _mm_add_epi16(
          _mm_packs_epi32(_mm256_castsi256_si128(a), _mm256_extracti128_si256(a, 1)),
          _mm_set1_epi16(1));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + g * zoom::kGroup), v);
    }
  }

  // The pairs of every group of one source row, 8 lanes per group.
  static void FetchRow(const zoom::ColumnGroup* groups, int32_t count, zoom::RowRef row,
                       int32_t* pairs) {
    for (int32_t g = 0; g < count; ++g)
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(pairs + g * zoom::kGroup),
                          Pairs(row, groups[g]));
  }

  static __m256i SumHeld(const int32_t* top, const int32_t* bottom, const zoom::ColumnGroup& g,
                         int32_t r, __m256i mt, __m256i mb) {
    const __m256i pt = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(top));
    if (r == 0) {
      const __m256i wt = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(g.lw));
      return _mm256_madd_epi16(pt, wt);
    }
    const __m256i pb = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(bottom));
    const __m256i cw = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(g.cw));
    return _mm256_add_epi32(_mm256_madd_epi16(pt, _mm256_mullo_epi16(cw, mt)),
                            _mm256_madd_epi16(pb, _mm256_mullo_epi16(cw, mb)));
  }

  template <bool kPhase0>
  static void RowFromPairsBody(const zoom::ColumnGroup* groups, int32_t count, int16_t* out,
                               const int32_t* top, const int32_t* bottom, int32_t r) {
    const __m256i mt = _mm256_set1_epi16(static_cast<int16_t>(16 - r));
    const __m256i mb = _mm256_set1_epi16(static_cast<int16_t>(r));
    const int32_t rr = kPhase0 ? 0 : r;
    constexpr int32_t k = zoom::kGroup;
    int32_t g = 0;
    for (; g + 2 <= count; g += 2) {
      const __m256i a = Round(SumHeld(top + g * k, bottom + g * k, groups[g], rr, mt, mb));
      const __m256i b =
          Round(SumHeld(top + (g + 1) * k, bottom + (g + 1) * k, groups[g + 1], rr, mt, mb));
      const __m256i v = _mm256_add_epi16(_mm256_packs_epi32(a, b), _mm256_set1_epi16(1));
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + g * k), v);
    }
    if (g < count) {
      const __m256i a = Round(SumHeld(top + g * k, bottom + g * k, groups[g], rr, mt, mb));
      const __m128i v = _mm_add_epi16(
          _mm_packs_epi32(_mm256_castsi256_si128(a), _mm256_extracti128_si256(a, 1)),
          _mm_set1_epi16(1));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + g * k), v);
    }
  }

  static void RowFromPairs(const zoom::ColumnGroup* groups, int32_t count, int16_t* out,
                           const int32_t* top, const int32_t* bottom, int32_t r) {
    if (r == 0) {
      RowFromPairsBody<true>(groups, count, out, top, bottom, 0);
    } else {
      RowFromPairsBody<false>(groups, count, out, top, bottom, r);
    }
  }

  static void Row(const zoom::ColumnGroup* groups, int32_t count, int16_t* out,
                  zoom::RowRef top, ptrdiff_t pitch, int32_t r) {
    if (r == 0) {
      RowBody<true>(groups, count, out, top, pitch, 0);
    } else {
      RowBody<false>(groups, count, out, top, pitch, r);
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
