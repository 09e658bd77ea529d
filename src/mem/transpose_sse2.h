// An 8 x 8 transpose of voxels in SSE2 registers, shared by the vector forms
// of the transposing copy and of the row blend (the AVX2 files compile it with
// VEX encodings).
#ifndef TARVELIN_MEM_TRANSPOSE_SSE2_H_
#define TARVELIN_MEM_TRANSPOSE_SSE2_H_

#include <emmintrin.h>

#include <cstdint>

namespace tarvelin::mem {
// Internal linkage: compiled into each instruction-set file with its flags.
namespace {

// In-register transpose of 8 x 8 voxels.
inline void Transpose8x8(__m128i v[8]) {
  const __m128i a0 = _mm_unpacklo_epi16(v[0], v[1]), a1 = _mm_unpackhi_epi16(v[0], v[1]);
  const __m128i a2 = _mm_unpacklo_epi16(v[2], v[3]), a3 = _mm_unpackhi_epi16(v[2], v[3]);
  const __m128i a4 = _mm_unpacklo_epi16(v[4], v[5]), a5 = _mm_unpackhi_epi16(v[4], v[5]);
  const __m128i a6 = _mm_unpacklo_epi16(v[6], v[7]), a7 = _mm_unpackhi_epi16(v[6], v[7]);
  const __m128i b0 = _mm_unpacklo_epi32(a0, a2), b1 = _mm_unpackhi_epi32(a0, a2);
  const __m128i b2 = _mm_unpacklo_epi32(a1, a3), b3 = _mm_unpackhi_epi32(a1, a3);
  const __m128i b4 = _mm_unpacklo_epi32(a4, a6), b5 = _mm_unpackhi_epi32(a4, a6);
  const __m128i b6 = _mm_unpacklo_epi32(a5, a7), b7 = _mm_unpackhi_epi32(a5, a7);
  v[0] = _mm_unpacklo_epi64(b0, b4);
  v[1] = _mm_unpackhi_epi64(b0, b4);
  v[2] = _mm_unpacklo_epi64(b1, b5);
  v[3] = _mm_unpackhi_epi64(b1, b5);
  v[4] = _mm_unpacklo_epi64(b2, b6);
  v[5] = _mm_unpackhi_epi64(b2, b6);
  v[6] = _mm_unpacklo_epi64(b3, b7);
  v[7] = _mm_unpackhi_epi64(b3, b7);
}

// One 8 x 8 tile: d[t * dstPitch + j] = s[j * srcStep + t].
inline void CopyTile8x8(int16_t* d, int32_t dstPitch, const int16_t* s, int32_t srcStep) {
  __m128i v[8];
  for (int32_t j = 0; j < 8; ++j)
    v[j] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + int64_t{j} * srcStep));
  Transpose8x8(v);
  for (int32_t t = 0; t < 8; ++t)
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d + int64_t{t} * dstPitch), v[t]);
}

}  // namespace
}  // namespace tarvelin::mem

#endif  // TARVELIN_MEM_TRANSPOSE_SSE2_H_
