// 32-bit lane ops for the AVX2 forms of the cross-slice samplers: V is eight
// int32 lanes (the ops and their meaning are listed in lanes_sse2.h). Include
// only from *_avx2.cc files.
#ifndef TARVELIN_CORE_LANES_AVX2_H_
#define TARVELIN_CORE_LANES_AVX2_H_

#include <immintrin.h>

#include <cstdint>

#include "core/pairs.h"

namespace tarvelin::lanes {
// Internal linkage: compiled into each instruction-set file with its flags.
namespace {

using V = __m256i;
constexpr int32_t kLanes = 8;

inline V Set1(int32_t v) { return _mm256_set1_epi32(v); }
inline V Lanes() { return _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7); }
inline V Load(const int32_t* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }
inline void Store(int32_t* p, V v) { _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v); }
inline V Add(V a, V b) { return _mm256_add_epi32(a, b); }
inline V Sub(V a, V b) { return _mm256_sub_epi32(a, b); }
inline V Mul(V a, V b) { return _mm256_mullo_epi32(a, b); }
inline V And(V a, V b) { return _mm256_and_si256(a, b); }
inline V Or(V a, V b) { return _mm256_or_si256(a, b); }
template <int n> inline V Srai(V v) { return _mm256_srai_epi32(v, n); }
template <int n> inline V Srli(V v) { return _mm256_srli_epi32(v, n); }
template <int n> inline V Slli(V v) { return _mm256_slli_epi32(v, n); }
inline V Mullo16(V a, V b) { return _mm256_mullo_epi16(a, b); }
template <int n> inline V Slli16(V v) { return _mm256_slli_epi16(v, n); }
inline V CmpGt(V a, V b) { return _mm256_cmpgt_epi32(a, b); }
inline V CmpEq(V a, V b) { return _mm256_cmpeq_epi32(a, b); }
inline V Madd(V pairs, V weights) { return _mm256_madd_epi16(pairs, weights); }
inline V AndNot(V a, V b) { return _mm256_andnot_si256(a, b); }
inline V Select(V mask, V a, V b) { return _mm256_blendv_epi8(b, a, mask); }
inline bool None(V mask) { return _mm256_testz_si256(mask, mask) != 0; }
inline bool All(V mask) { return _mm256_movemask_epi8(mask) == -1; }

// Eight voxel pairs at base + 2 * idx[l]. Plain loads: on some cores (AMD
// Zen 3) eight of them with inserts outrun one vpgatherdd.
inline V LoadPairsAt(uintptr_t base, const int32_t* at);
inline V LoadPairs(uintptr_t base, V idx) {
  alignas(32) int32_t at[8];
  Store(at, idx);
  return LoadPairsAt(base, at);
}
// Masked gather: lanes outside mask read nothing and hold 0.
inline V LoadPairsMasked(uintptr_t base, V idx, V mask) {
  return _mm256_mask_i32gather_epi32(_mm256_setzero_si256(), reinterpret_cast<const int*>(base),
                                     idx, mask, 2);
}

// Low 16 bits of each 32-bit lane, packed to eight int16 in order.
inline __m128i PackLow16(V v) {
  const __m256i s = _mm256_srai_epi32(_mm256_slli_epi32(v, 16), 16);
  return _mm_packs_epi32(_mm256_castsi256_si128(s), _mm256_extracti128_si256(s, 1));
}
inline void StoreLow16x2(int16_t* out, V a, V b) {
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out), PackLow16(a));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 8), PackLow16(b));
}

// The pairs (at[j], at[j + 1]) of the 16 voxels from at (reading at[0 .. 16]):
// the in-lane unpacks leave samples 0-3, 8-11 in *lo and 4-7, 12-15 in *hi,
// and StoreRun's in-lane pack puts them back in order.
inline void RunPairs(uintptr_t at, V* lo, V* hi) {
  const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at));
  const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at + sizeof(int16_t)));
  *lo = _mm256_unpacklo_epi16(a, b);
  *hi = _mm256_unpackhi_epi16(a, b);
}
inline void StoreRun(int16_t* out, V lo, V hi) {
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(out),
                      _mm256_packs_epi32(_mm256_srai_epi32(_mm256_slli_epi32(lo, 16), 16),
                                         _mm256_srai_epi32(_mm256_slli_epi32(hi, 16), 16)));
}

inline V LoadPairsAt(uintptr_t base, const int32_t* at) {
  const __m128i lo = _mm_setr_epi32(LoadPair(base, at[0]), LoadPair(base, at[1]),
                                    LoadPair(base, at[2]), LoadPair(base, at[3]));
  const __m128i hi = _mm_setr_epi32(LoadPair(base, at[4]), LoadPair(base, at[5]),
                                    LoadPair(base, at[6]), LoadPair(base, at[7]));
  return _mm256_inserti128_si256(_mm256_castsi128_si256(lo), hi, 1);
}
inline V NextPairs(V p, int32_t last) {
  return _mm256_blend_epi32(
      _mm256_permutevar8x32_epi32(p, _mm256_setr_epi32(1, 2, 3, 4, 5, 6, 7, 0)),
      _mm256_set1_epi32(last), 0x80);
}
inline int32_t FirstLane(V v) { return _mm256_cvtsi256_si32(v); }
// Two overlapping 128-bit loads at at and at + 1 voxel, interleaved.
inline void RunPairs8(uintptr_t at, V* out) {
  const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
  const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at + sizeof(int16_t)));
  out[0] = _mm256_inserti128_si256(_mm256_castsi128_si256(_mm_unpacklo_epi16(a, b)),
                                   _mm_unpackhi_epi16(a, b), 1);
}
inline void StoreLow16x8(int16_t* out, const V* v) {
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out), PackLow16(v[0]));
}

}  // namespace
}  // namespace tarvelin::lanes

#endif  // TARVELIN_CORE_LANES_AVX2_H_
