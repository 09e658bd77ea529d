// The in-slice bilinear sampler shared by the SSE2 forms of the oblique
// axial and curved axial first stages. Include only from *_sse2.cc files.
//
// A line or a curve is the same in every slice, so the cell offsets and the
// weight pairs of a run of samples are worked out once (with the scalar
// arithmetic and the weight table itself) and reused for every slice.
// Per slice the voxel pairs (p, p + 1) and (p + pitch, p + pitch + 1), exactly
// the four voxels the scalar form reads, are loaded as 32-bit values and
// weighted by madd, four samples to a vector.
#ifndef TARVELIN_CORE_CELL_SAMPLER_SSE2_H_
#define TARVELIN_CORE_CELL_SAMPLER_SSE2_H_

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "core/fixed12.h"
#include "core/pairs_sse2.h"
#include "core/weight_table.h"

namespace tarvelin {
namespace {

constexpr int32_t kCellRun = 512;  // samples whose geometry is cached on the stack

inline __m128i Sum4(uintptr_t top, uintptr_t bottom, const int32_t* cell, const int32_t* w01,
                    const int32_t* w23) {
  const __m128i a = LoadPairs(top, cell);
  const __m128i b = LoadPairs(bottom, cell);
  const __m128i sum =
      _mm_add_epi32(_mm_madd_epi16(a, _mm_loadu_si128(reinterpret_cast<const __m128i*>(w01))),
                    _mm_madd_epi16(b, _mm_loadu_si128(reinterpret_cast<const __m128i*>(w23))));
  return _mm_srai_epi32(_mm_add_epi32(sum, _mm_set1_epi32(32768)), 15);
}

// One slice: n cached samples (n <= kCellRun) into out. The voxel pairs are
// read one lane at a time, exactly those the scalar form reads; the weighting is
// two madd instructions per four samples.
inline void SampleCellRun(int16_t* out, uintptr_t top, uintptr_t bottom, const int32_t* cell,
                          const int32_t* w01, const int32_t* w23, int32_t n) {
  int32_t j = 0;
  for (; j + 8 <= n; j += 8) {
    const __m128i lo = Sum4(top, bottom, cell + j, w01 + j, w23 + j);
    const __m128i hi = Sum4(top, bottom, cell + j + 4, w01 + j + 4, w23 + j + 4);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + j), PackLow16(lo, hi));
  }
  for (; j < n; ++j) {
    const int32_t sum = _mm_cvtsi128_si32(_mm_madd_epi16(
                            _mm_cvtsi32_si128(LoadPair(top, cell[j])), _mm_cvtsi32_si128(w01[j]))) +
                        _mm_cvtsi128_si32(_mm_madd_epi16(
                            _mm_cvtsi32_si128(LoadPair(bottom, cell[j])), _mm_cvtsi32_si128(w23[j])));
    out[j] = Low16((sum + 32768) >> 15);
  }
}

}  // namespace
}  // namespace tarvelin

#include "core/cell_sampler_tpl.h"

#endif  // TARVELIN_CORE_CELL_SAMPLER_SSE2_H_
