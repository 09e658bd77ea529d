// The in-slice bilinear sampler shared by the AVX2 forms of the oblique
// axial and curved axial first stages. Include only from *_avx2.cc files.
//
// A line or a curve is the same in every slice, so the cell offsets and the
// weight pairs of a run of samples are worked out once (with the scalar
// arithmetic and the weight table itself) and reused for every slice.
// Per slice, eight samples at a time: two 32-bit gathers fetch the voxel pairs (p, p + 1) and
// (p + pitch, p + pitch + 1), exactly the four voxels the scalar form reads,
// and two madd instructions form the weighted sum.
#ifndef TARVELIN_CORE_CELL_SAMPLER_AVX2_H_
#define TARVELIN_CORE_CELL_SAMPLER_AVX2_H_

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "core/fixed12.h"
#include "core/pairs_avx2.h"
#include "core/weight_table.h"

namespace tarvelin {
namespace {

constexpr int32_t kCellRun = 512;  // samples whose geometry is cached on the stack

// One slice: n samples (n <= kCellRun) of the cached run into out.
inline void SampleCellRun(int16_t* out, const int* top, const int* bottom, const int32_t* cell,
                          const int32_t* w01, const int32_t* w23, int32_t n) {
  const __m256i unit = _mm256_set1_epi32(32768);
  int32_t j = 0;
  for (; j + 8 <= n; j += 8) {
    const __m256i a = LoadPairs8(top, cell + j);
    const __m256i b = LoadPairs8(bottom, cell + j);
    const __m256i sum = _mm256_add_epi32(
        _mm256_madd_epi16(a, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(w01 + j))),
        _mm256_madd_epi16(b, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(w23 + j))));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + j),
                     PackLow16(_mm256_srai_epi32(_mm256_add_epi32(sum, unit), 15)));
  }
  if (j < n) {
    // Masked gathers read nothing for the lanes past the end.
    const int32_t left = n - j;
    const __m256i mask = _mm256_cmpgt_epi32(_mm256_set1_epi32(left),
                                            _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
    const __m256i idx = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(cell + j));
    const __m256i zero = _mm256_setzero_si256();
    const __m256i a = _mm256_mask_i32gather_epi32(zero, top, idx, mask, 2);
    const __m256i b = _mm256_mask_i32gather_epi32(zero, bottom, idx, mask, 2);
    const __m256i sum = _mm256_add_epi32(
        _mm256_madd_epi16(a, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(w01 + j))),
        _mm256_madd_epi16(b, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(w23 + j))));
    int16_t lanes[8];
    _mm_storeu_si128(reinterpret_cast<__m128i*>(lanes),
                     PackLow16(_mm256_srai_epi32(_mm256_add_epi32(sum, unit), 15)));
    std::memcpy(out + j, lanes, static_cast<size_t>(left) * sizeof(int16_t));
  }
}

}  // namespace
}  // namespace tarvelin

#include "core/cell_sampler_tpl.h"

#endif  // TARVELIN_CORE_CELL_SAMPLER_AVX2_H_
