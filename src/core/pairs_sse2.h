// Voxel-pair helpers shared by the SSE2 samplers. Include only from files
// compiled for SSE2 (*_sse2.cc).
// Scalar pair helpers in core/pairs.h.
#ifndef TARVELIN_CORE_PAIRS_SSE2_H_
#define TARVELIN_CORE_PAIRS_SSE2_H_

#include <emmintrin.h>

#include <cstdint>
#include <cstring>

#include "core/pairs.h"

namespace tarvelin {
namespace {

// Four voxel pairs at the offsets at[0..3].
inline __m128i LoadPairs(uintptr_t base, const int32_t* at) {
  return _mm_setr_epi32(LoadPair(base, at[0]), LoadPair(base, at[1]), LoadPair(base, at[2]),
                        LoadPair(base, at[3]));
}

// a * b modulo 2^32 per lane (SSE2 has only the 32x32->64 multiply).
inline __m128i MulLo32(__m128i a, __m128i b) {
  const __m128i even = _mm_mul_epu32(a, b);
  const __m128i odd = _mm_mul_epu32(_mm_srli_epi64(a, 32), _mm_srli_epi64(b, 32));
  return _mm_unpacklo_epi32(_mm_shuffle_epi32(even, _MM_SHUFFLE(0, 0, 2, 0)),
                            _mm_shuffle_epi32(odd, _MM_SHUFFLE(0, 0, 2, 0)));
}

// Low 16 bits of each 32-bit lane of a and b, packed to eight int16.
inline __m128i PackLow16(__m128i a, __m128i b) {
  return _mm_packs_epi32(_mm_srai_epi32(_mm_slli_epi32(a, 16), 16),
                         _mm_srai_epi32(_mm_slli_epi32(b, 16), 16));
}

}  // namespace
}  // namespace tarvelin

#endif  // TARVELIN_CORE_PAIRS_SSE2_H_
