// SSE2 forms of the slab rows: 8 int16 lanes for the extremes and the sums,
// 2 double lanes for the mean's division (exact: see MeanRow_AVX2).
#include <emmintrin.h>

#include "slab/slab_kernels.h"

namespace tarvelin::toolkit::slab {

void MaxRow_SSE2(int16_t* acc, const int16_t* src, size_t n) {
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(acc + i));
    const __m128i s = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(acc + i), _mm_max_epi16(a, s));
  }
  MaxRow_C(acc + i, src + i, n - i);
}

void MinRow_SSE2(int16_t* acc, const int16_t* src, size_t n) {
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(acc + i));
    const __m128i s = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(acc + i), _mm_min_epi16(a, s));
  }
  MinRow_C(acc + i, src + i, n - i);
}

void AddRow_SSE2(int32_t* sum, int32_t* count, const int16_t* src, size_t n) {
  const __m128i one = _mm_set1_epi32(1);
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m128i s = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i));
    // Sign-extend by unpacking with itself and shifting arithmetically.
    const __m128i lo = _mm_srai_epi32(_mm_unpacklo_epi16(s, s), 16);
    const __m128i hi = _mm_srai_epi32(_mm_unpackhi_epi16(s, s), 16);
    __m128i* sp = reinterpret_cast<__m128i*>(sum + i);
    __m128i* cp = reinterpret_cast<__m128i*>(count + i);
    _mm_storeu_si128(sp, _mm_add_epi32(_mm_loadu_si128(sp), lo));
    _mm_storeu_si128(sp + 1, _mm_add_epi32(_mm_loadu_si128(sp + 1), hi));
    _mm_storeu_si128(cp, _mm_add_epi32(_mm_loadu_si128(cp), one));
    _mm_storeu_si128(cp + 1, _mm_add_epi32(_mm_loadu_si128(cp + 1), one));
  }
  AddRow_C(sum + i, count + i, src + i, n - i);
}

namespace {
// floor(a / b) for two lanes; SSE2 has no floor, so truncate and step down
// where truncation went up (negative non-integral quotients).
__m128d FloorDiv(__m128d a, __m128d b) {
  const __m128d q = _mm_div_pd(a, b);
  const __m128d t = _mm_cvtepi32_pd(_mm_cvttpd_epi32(q));
  return _mm_sub_pd(t, _mm_and_pd(_mm_cmpgt_pd(t, q), _mm_set1_pd(1.0)));
}
}  // namespace

void MeanRow_SSE2(int16_t* dst, const int32_t* sum, const int32_t* count, size_t n) {
  const __m128i one = _mm_set1_epi32(1);
  size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    const __m128i s = _mm_loadu_si128(reinterpret_cast<const __m128i*>(sum + i));
    const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(count + i));
    // max(c, 1) without SSE4.1's max_epi32: c is never negative.
    const __m128i c1 = _mm_or_si128(c, _mm_and_si128(_mm_cmpeq_epi32(c, _mm_setzero_si128()), one));
    const __m128d s0 = _mm_cvtepi32_pd(s), s1 = _mm_cvtepi32_pd(_mm_srli_si128(s, 8));
    const __m128d c0 = _mm_cvtepi32_pd(c), cc1 = _mm_cvtepi32_pd(_mm_srli_si128(c, 8));
    const __m128d d0 = _mm_cvtepi32_pd(c1), d1 = _mm_cvtepi32_pd(_mm_srli_si128(c1, 8));
    const __m128d q0 = FloorDiv(_mm_add_pd(_mm_add_pd(s0, s0), c0), _mm_add_pd(d0, d0));
    const __m128d q1 = FloorDiv(_mm_add_pd(_mm_add_pd(s1, s1), cc1), _mm_add_pd(d1, d1));
    const __m128i q = _mm_unpacklo_epi64(_mm_cvttpd_epi32(q0), _mm_cvttpd_epi32(q1));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(dst + i), _mm_packs_epi32(q, q));
  }
  MeanRow_C(dst + i, sum + i, count + i, n - i);
}

}  // namespace tarvelin::toolkit::slab
