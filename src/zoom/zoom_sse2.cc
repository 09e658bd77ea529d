// SSE2 forms of the axial zooms.
//
// The arithmetic is that of the AVX2 forms (zoom_avx2.cc): each voxel pair
// (s0, s1) or (s2, s3) is one 32-bit lane, pmaddwd with the weight pair gives
// its part of the sum exactly in 32 bits. SSE2 has no variable shuffle, so
// the pairs of a group are fetched with one 32-bit load each.
#include <emmintrin.h>

#include <cstring>

#include "zoom/zoom.h"
#include "zoom/zoom_plan.h"

namespace tarvelin {
namespace {

struct Sse2 {
  static constexpr bool kWindow = false;  // the plan stores column indices
  static constexpr bool kInterleave = false;
  static constexpr bool kRowCache = true;

  static __m128i Pair(const int16_t* p) {
    int32_t v;
    std::memcpy(&v, p, sizeof v);
    return _mm_cvtsi32_si128(v);
  }
  // Pairs of four columns.
  static __m128i Pairs(zoom::RowRef row, const int32_t* xi) {
    const __m128i a = _mm_unpacklo_epi32(Pair(row.At(xi[0])), Pair(row.At(xi[1])));
    const __m128i b = _mm_unpacklo_epi32(Pair(row.At(xi[2])), Pair(row.At(xi[3])));
    return _mm_unpacklo_epi64(a, b);
  }

  // Low 16 bits of (sum + 32768) >> 15 for eight sums: (sum >> 15) + 1,
  // where sum >> 15 fits int16 (|sum| <= 2^30) and the unit is added in 16
  // bits after the pack (wrapping 32767 + 1 to -32768 like the reference).
  static __m128i Round(__m128i lo, __m128i hi) {
    return _mm_add_epi16(_mm_packs_epi32(_mm_srai_epi32(lo, 15), _mm_srai_epi32(hi, 15)),
                         _mm_set1_epi16(1));
  }

  static void Row(const zoom::ColumnGroup* groups, int32_t count, int16_t* out,
                  zoom::RowRef top, ptrdiff_t pitch, int32_t r) {
    if (r == 0) {
      for (int32_t g = 0; g < count; ++g) {
        const zoom::ColumnGroup& cg = groups[g];
        const __m128i* lw = reinterpret_cast<const __m128i*>(cg.lw);
        const __m128i lo = _mm_madd_epi16(Pairs(top, cg.index), _mm_loadu_si128(lw));
        const __m128i hi = _mm_madd_epi16(Pairs(top, cg.index + 4), _mm_loadu_si128(lw + 1));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + g * zoom::kGroup),
                         Round(lo, hi));
      }
      return;
    }
    const zoom::RowRef bottom = top.Below(pitch);
    const __m128i mt = _mm_set1_epi16(static_cast<int16_t>(16 - r));
    const __m128i mb = _mm_set1_epi16(static_cast<int16_t>(r));
    for (int32_t g = 0; g < count; ++g) {
      const zoom::ColumnGroup& cg = groups[g];
      const __m128i* cwp = reinterpret_cast<const __m128i*>(cg.cw);
      const __m128i cw0 = _mm_loadu_si128(cwp);
      const __m128i cw1 = _mm_loadu_si128(cwp + 1);
      const __m128i lo =
          _mm_add_epi32(_mm_madd_epi16(Pairs(top, cg.index), _mm_mullo_epi16(cw0, mt)),
                        _mm_madd_epi16(Pairs(bottom, cg.index), _mm_mullo_epi16(cw0, mb)));
      const __m128i hi =
          _mm_add_epi32(_mm_madd_epi16(Pairs(top, cg.index + 4), _mm_mullo_epi16(cw1, mt)),
                        _mm_madd_epi16(Pairs(bottom, cg.index + 4), _mm_mullo_epi16(cw1, mb)));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + g * zoom::kGroup),
                       Round(lo, hi));
    }
  }

  // The pairs of every group of one source row, 8 lanes per group.
  static void FetchRow(const zoom::ColumnGroup* groups, int32_t count, zoom::RowRef row,
                       int32_t* pairs) {
    for (int32_t g = 0; g < count; ++g) {
      __m128i* p = reinterpret_cast<__m128i*>(pairs + g * zoom::kGroup);
      _mm_storeu_si128(p, Pairs(row, groups[g].index));
      _mm_storeu_si128(p + 1, Pairs(row, groups[g].index + 4));
    }
  }

  static void RowFromPairs(const zoom::ColumnGroup* groups, int32_t count, int16_t* out,
                           const int32_t* top, const int32_t* bottom, int32_t r) {
    auto held = [](const int32_t* pairs, int32_t g, int h) {
      return _mm_loadu_si128(reinterpret_cast<const __m128i*>(pairs + g * zoom::kGroup) + h);
    };
    if (r == 0) {
      for (int32_t g = 0; g < count; ++g) {
        const __m128i* lw = reinterpret_cast<const __m128i*>(groups[g].lw);
        const __m128i lo = _mm_madd_epi16(held(top, g, 0), _mm_loadu_si128(lw));
        const __m128i hi = _mm_madd_epi16(held(top, g, 1), _mm_loadu_si128(lw + 1));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + g * zoom::kGroup), Round(lo, hi));
      }
      return;
    }
    const __m128i mt = _mm_set1_epi16(static_cast<int16_t>(16 - r));
    const __m128i mb = _mm_set1_epi16(static_cast<int16_t>(r));
    for (int32_t g = 0; g < count; ++g) {
      const __m128i* cwp = reinterpret_cast<const __m128i*>(groups[g].cw);
      const __m128i cw0 = _mm_loadu_si128(cwp);
      const __m128i cw1 = _mm_loadu_si128(cwp + 1);
      const __m128i lo =
          _mm_add_epi32(_mm_madd_epi16(held(top, g, 0), _mm_mullo_epi16(cw0, mt)),
                        _mm_madd_epi16(held(bottom, g, 0), _mm_mullo_epi16(cw0, mb)));
      const __m128i hi =
          _mm_add_epi32(_mm_madd_epi16(held(top, g, 1), _mm_mullo_epi16(cw1, mt)),
                        _mm_madd_epi16(held(bottom, g, 1), _mm_mullo_epi16(cw1, mb)));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + g * zoom::kGroup), Round(lo, hi));
    }
  }

  static void Fill(int16_t* out, int32_t count, int16_t v) {
    const __m128i f = _mm_set1_epi16(v);
    int32_t n = 0;
    for (; n + 8 <= count; n += 8) _mm_storeu_si128(reinterpret_cast<__m128i*>(out + n), f);
    zoom::FillRun(out + n, count - n, v);
  }
};

}  // namespace

void MprMag_SSE2(int16_t* dst, int16_t* src, int32_t dstOffset, int32_t srcOffset,
                 int32_t srcWidth, int32_t srcHeight, int32_t startX, int32_t startY,
                 int32_t dstWidth, int32_t dstHeight, int32_t stepX, int32_t stepY) {
  const zoom::ZoomCall z{dst,       src,       dstOffset, srcOffset, srcWidth, srcHeight,
                         startX,    startY,    dstWidth,  dstHeight, stepX,    stepY};
  if (srcWidth < 1 || srcHeight < 1 || !zoom::ZoomUnbounded<Sse2>(z))
    MprMag_C(dst, src, dstOffset, srcOffset, srcWidth, srcHeight, startX, startY, dstWidth,
             dstHeight, stepX, stepY);
}

void MprMagA_SSE2(int16_t* dst, int16_t* src, int32_t dstOffset, int32_t srcOffset,
                  int32_t srcWidth, int32_t srcHeight, int32_t startX, int32_t startY,
                  int32_t dstWidth, int32_t dstHeight, int32_t stepX, int32_t stepY,
                  int32_t fillValue) {
  const zoom::ZoomCall z{dst,       src,       dstOffset, srcOffset, srcWidth, srcHeight,
                         startX,    startY,    dstWidth,  dstHeight, stepX,    stepY};
  if (srcWidth < 1 || srcHeight < 1 || !zoom::ZoomBounded<Sse2>(z, Low16(fillValue)))
    MprMagA_C(dst, src, dstOffset, srcOffset, srcWidth, srcHeight, startX, startY, dstWidth,
              dstHeight, stepX, stepY, fillValue);
}

}  // namespace tarvelin
