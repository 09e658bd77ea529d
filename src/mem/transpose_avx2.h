// Two 8 x 8 transposes of voxels side by side in AVX2 registers (one per
// 128-bit lane), shared by the AVX2 forms of the transposing copy and of the
// row blend. Include only from *_avx2.cc files.
#ifndef TARVELIN_MEM_TRANSPOSE_AVX2_H_
#define TARVELIN_MEM_TRANSPOSE_AVX2_H_

#include <immintrin.h>

#include <cstdint>

namespace tarvelin::mem {
// Internal linkage: compiled into each instruction-set file with its flags.
namespace {

// In-register transpose of the 8 x 8 voxels of each 128-bit lane: the
// unpacks work lane by lane, so lane 0 of v[t] ends up holding voxel t of
// lane 0 of every v[j], and the same for lane 1.
inline void Transpose8x8Lanes(__m256i v[8]) {
  const __m256i a0 = _mm256_unpacklo_epi16(v[0], v[1]), a1 = _mm256_unpackhi_epi16(v[0], v[1]);
  const __m256i a2 = _mm256_unpacklo_epi16(v[2], v[3]), a3 = _mm256_unpackhi_epi16(v[2], v[3]);
  const __m256i a4 = _mm256_unpacklo_epi16(v[4], v[5]), a5 = _mm256_unpackhi_epi16(v[4], v[5]);
  const __m256i a6 = _mm256_unpacklo_epi16(v[6], v[7]), a7 = _mm256_unpackhi_epi16(v[6], v[7]);
  const __m256i b0 = _mm256_unpacklo_epi32(a0, a2), b1 = _mm256_unpackhi_epi32(a0, a2);
  const __m256i b2 = _mm256_unpacklo_epi32(a1, a3), b3 = _mm256_unpackhi_epi32(a1, a3);
  const __m256i b4 = _mm256_unpacklo_epi32(a4, a6), b5 = _mm256_unpackhi_epi32(a4, a6);
  const __m256i b6 = _mm256_unpacklo_epi32(a5, a7), b7 = _mm256_unpackhi_epi32(a5, a7);
  v[0] = _mm256_unpacklo_epi64(b0, b4);
  v[1] = _mm256_unpackhi_epi64(b0, b4);
  v[2] = _mm256_unpacklo_epi64(b1, b5);
  v[3] = _mm256_unpackhi_epi64(b1, b5);
  v[4] = _mm256_unpacklo_epi64(b2, b6);
  v[5] = _mm256_unpackhi_epi64(b2, b6);
  v[6] = _mm256_unpacklo_epi64(b3, b7);
  v[7] = _mm256_unpackhi_epi64(b3, b7);
}

// Row t of the transposed pair (t < 8 from lane 0, 8 <= t < 16 from lane 1)
// at d + t * pitch: 8 voxels each.
inline void StoreLanes(int16_t* d, int64_t pitch, const __m256i v[8]) {
  for (int32_t t = 0; t < 8; ++t) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d + t * pitch), _mm256_castsi256_si128(v[t]));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(d + (t + 8) * pitch),
                     _mm256_extracti128_si256(v[t], 1));
  }
}

// One 16 x 8 tile: d[t * dstPitch + j] = s[j * srcStep + t], t < 16, j < 8.
inline void CopyTile16x8(int16_t* d, int32_t dstPitch, const int16_t* s, int32_t srcStep) {
  __m256i v[8];
  for (int32_t j = 0; j < 8; ++j)
    v[j] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + int64_t{j} * srcStep));
  Transpose8x8Lanes(v);
  StoreLanes(d, dstPitch, v);
}

}  // namespace
}  // namespace tarvelin::mem

#endif  // TARVELIN_MEM_TRANSPOSE_AVX2_H_
