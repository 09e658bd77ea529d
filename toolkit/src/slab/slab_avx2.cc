// AVX2 forms of the slab rows: 16 int16 lanes for the extremes and the sums,
// 4 double lanes for the mean's division.
//
// The division is exact in doubles: 2 sum + count and 2 count are integers
// below 2^33 and 2^18, held exactly; a quotient that is not a whole number
// lies at least 2^-17 from one, far more than the rounding error of a double
// near a mean of at most 2^15, so floor() of the rounded quotient is the
// floor of the true one.
#include <immintrin.h>

#include "slab/slab_kernels.h"

namespace tarvelin::toolkit::slab {

void MaxRow_AVX2(int16_t* acc, const int16_t* src, size_t n) {
  size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(acc + i));
    const __m256i s = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + i));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(acc + i), _mm256_max_epi16(a, s));
  }
  MaxRow_C(acc + i, src + i, n - i);
}

void MinRow_AVX2(int16_t* acc, const int16_t* src, size_t n) {
  size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(acc + i));
    const __m256i s = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + i));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(acc + i), _mm256_min_epi16(a, s));
  }
  MinRow_C(acc + i, src + i, n - i);
}

void AddRow_AVX2(int32_t* sum, int32_t* count, const int16_t* src, size_t n) {
  const __m256i one = _mm256_set1_epi32(1);
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m256i s =
        _mm256_cvtepi16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i)));
    __m256i* sp = reinterpret_cast<__m256i*>(sum + i);
    __m256i* cp = reinterpret_cast<__m256i*>(count + i);
    _mm256_storeu_si256(sp, _mm256_add_epi32(_mm256_loadu_si256(sp), s));
    _mm256_storeu_si256(cp, _mm256_add_epi32(_mm256_loadu_si256(cp), one));
  }
  AddRow_C(sum + i, count + i, src + i, n - i);
}

void MeanRow_AVX2(int16_t* dst, const int32_t* sum, const int32_t* count, size_t n) {
  const __m128i one = _mm_set1_epi32(1);
  size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    const __m128i s = _mm_loadu_si128(reinterpret_cast<const __m128i*>(sum + i));
    const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(count + i));
    const __m256d sd = _mm256_cvtepi32_pd(s), cd = _mm256_cvtepi32_pd(c);
    const __m256d dd = _mm256_cvtepi32_pd(_mm_max_epi32(c, one));
    const __m256d q = _mm256_floor_pd(
        _mm256_div_pd(_mm256_add_pd(_mm256_add_pd(sd, sd), cd), _mm256_add_pd(dd, dd)));
    const __m128i qi = _mm256_cvttpd_epi32(q);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(dst + i), _mm_packs_epi32(qi, qi));
  }
  MeanRow_C(dst + i, sum + i, count + i, n - i);
}

}  // namespace tarvelin::toolkit::slab
