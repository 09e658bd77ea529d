// 32-bit lane ops for the SSE2 forms of the cross-slice samplers
// (obl_sagicoro_tpl.h, curve_saco_tpl.h): V is four int32 lanes. Include only
// from *_sse2.cc files. The same names, with the same meaning per lane, are
// defined for AVX2 (lanes_avx2.h, eight lanes) and NEON (lanes_neon.h, four).
#ifndef TARVELIN_CORE_LANES_SSE2_H_
#define TARVELIN_CORE_LANES_SSE2_H_

#include <emmintrin.h>

#include <cstdint>

#include "core/pairs.h"

namespace tarvelin::lanes {
// Internal linkage: compiled into each instruction-set file with its flags.
namespace {

using V = __m128i;
constexpr int32_t kLanes = 4;

inline V Set1(int32_t v) { return _mm_set1_epi32(v); }
inline V Lanes() { return _mm_setr_epi32(0, 1, 2, 3); }
inline V Load(const int32_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
inline void Store(int32_t* p, V v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }
inline V Add(V a, V b) { return _mm_add_epi32(a, b); }
inline V Sub(V a, V b) { return _mm_sub_epi32(a, b); }
// a * b modulo 2^32 per lane (SSE2 has only the 32 x 32 -> 64 multiply).
inline V Mul(V a, V b) {
  const __m128i even = _mm_mul_epu32(a, b);
  const __m128i odd = _mm_mul_epu32(_mm_srli_epi64(a, 32), _mm_srli_epi64(b, 32));
  return _mm_unpacklo_epi32(_mm_shuffle_epi32(even, _MM_SHUFFLE(0, 0, 2, 0)),
                            _mm_shuffle_epi32(odd, _MM_SHUFFLE(0, 0, 2, 0)));
}
inline V And(V a, V b) { return _mm_and_si128(a, b); }
inline V Or(V a, V b) { return _mm_or_si128(a, b); }
template <int n> inline V Srai(V v) { return _mm_srai_epi32(v, n); }
template <int n> inline V Srli(V v) { return _mm_srli_epi32(v, n); }
template <int n> inline V Slli(V v) { return _mm_slli_epi32(v, n); }
// 16-bit lanes: low half of the product, and a left shift.
inline V Mullo16(V a, V b) { return _mm_mullo_epi16(a, b); }
template <int n> inline V Slli16(V v) { return _mm_slli_epi16(v, n); }
inline V CmpGt(V a, V b) { return _mm_cmpgt_epi32(a, b); }
inline V CmpEq(V a, V b) { return _mm_cmpeq_epi32(a, b); }
// Per lane: low(a) * low(w) + high(a) * high(w) of the int16 halves, modulo 2^32.
inline V Madd(V pairs, V weights) { return _mm_madd_epi16(pairs, weights); }
inline V AndNot(V a, V b) { return _mm_andnot_si128(a, b); }  // ~a & b
inline V Select(V mask, V a, V b) { return _mm_or_si128(_mm_and_si128(mask, a), _mm_andnot_si128(mask, b)); }
inline int LaneMask(V mask) { return _mm_movemask_ps(_mm_castsi128_ps(mask)); }
inline bool None(V mask) { return LaneMask(mask) == 0; }
inline bool All(V mask) { return LaneMask(mask) == 15; }

// The 32-bit voxel pairs at base + 2 * idx[l] (one load per lane).
inline V LoadPairsAt(uintptr_t base, const int32_t* at);
inline V LoadPairs(uintptr_t base, V idx) {
  alignas(16) int32_t at[4];
  Store(at, idx);
  return LoadPairsAt(base, at);
}
// The same for the lanes of mask; the others read nothing and hold 0.
inline V LoadPairsMasked(uintptr_t base, V idx, V mask) {
  alignas(16) int32_t at[4];
  alignas(16) int32_t p[4] = {0, 0, 0, 0};
  Store(at, idx);
  const int m = LaneMask(mask);
  for (int l = 0; l < 4; ++l)
    if ((m >> l) & 1) p[l] = LoadPair(base, at[l]);
  return Load(p);
}

// Low 16 bits of each 32-bit lane of a and b, packed to eight int16 in order.
inline __m128i PackLow16(V a, V b) {
  return _mm_packs_epi32(_mm_srai_epi32(_mm_slli_epi32(a, 16), 16),
                         _mm_srai_epi32(_mm_slli_epi32(b, 16), 16));
}
inline void StoreLow16x2(int16_t* out, V a, V b) {
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out), PackLow16(a, b));
}

// The pairs (at[j], at[j + 1]) of the 8 voxels from at (reading at[0 .. 8]):
// *lo holds samples 0..3, *hi 4..7; StoreRun stores their results in order.
inline void RunPairs(uintptr_t at, V* lo, V* hi) {
  const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
  const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at + sizeof(int16_t)));
  *lo = _mm_unpacklo_epi16(a, b);
  *hi = _mm_unpackhi_epi16(a, b);
}
inline void StoreRun(int16_t* out, V lo, V hi) { StoreLow16x2(out, lo, hi); }

// The pairs at base + 2 * at[l] for kLanes offsets in memory.
inline V LoadPairsAt(uintptr_t base, const int32_t* at) {
  return _mm_setr_epi32(LoadPair(base, at[0]), LoadPair(base, at[1]), LoadPair(base, at[2]),
                        LoadPair(base, at[3]));
}
// Lanes 1 .. kLanes - 1 of p, then `last` (the pairs one sample further).
inline V NextPairs(V p, int32_t last) {
  return _mm_or_si128(_mm_srli_si128(p, 4), _mm_slli_si128(_mm_cvtsi32_si128(last), 12));
}
inline int32_t FirstLane(V v) { return _mm_cvtsi128_si32(v); }
// The pairs (at[j], at[j + 1]) of 8 consecutive voxels in sample order
// (reading at[0 .. 8]), as 8 / kLanes vectors.
inline void RunPairs8(uintptr_t at, V* out) { RunPairs(at, &out[0], &out[1]); }
// The low 16 bits of 8 lanes (8 / kLanes vectors) in order.
inline void StoreLow16x8(int16_t* out, const V* v) { StoreLow16x2(out, v[0], v[1]); }

}  // namespace
}  // namespace tarvelin::lanes

#endif  // TARVELIN_CORE_LANES_SSE2_H_
