// 32-bit lane ops for WebAssembly SIMD128 (wasm_simd128.h): V is four int32
// lanes, with the names and per-lane meaning of core/lanes_sse2.h. In the
// WebAssembly SIMD128 build the vector files of the lane-op samplers include
// these instead of the SSE2 ops that Emscripten would lower: SIMD128 has the
// 32-bit multiply, lane extracts and inserts, a bit select and two-vector
// shuffles that the SSE2 forms have to build from several instructions (or
// through memory).
#ifndef TARVELIN_CORE_LANES_WASM_H_
#define TARVELIN_CORE_LANES_WASM_H_

#include <wasm_simd128.h>

#include <cstdint>

#include "core/pairs.h"

namespace tarvelin::lanes {
// Internal linkage, as in the other ops files.
namespace {

using V = v128_t;
constexpr int32_t kLanes = 4;

inline V Set1(int32_t v) { return wasm_i32x4_splat(v); }
inline V Lanes() { return wasm_i32x4_make(0, 1, 2, 3); }
inline V Load(const int32_t* p) { return wasm_v128_load(p); }
inline void Store(int32_t* p, V v) { wasm_v128_store(p, v); }
inline V Add(V a, V b) { return wasm_i32x4_add(a, b); }
inline V Sub(V a, V b) { return wasm_i32x4_sub(a, b); }
inline V Mul(V a, V b) { return wasm_i32x4_mul(a, b); }  // modulo 2^32
inline V And(V a, V b) { return wasm_v128_and(a, b); }
inline V Or(V a, V b) { return wasm_v128_or(a, b); }
template <int n> inline V Srai(V v) { return wasm_i32x4_shr(v, n); }
template <int n> inline V Srli(V v) { return wasm_u32x4_shr(v, n); }
template <int n> inline V Slli(V v) { return wasm_i32x4_shl(v, n); }
inline V Mullo16(V a, V b) { return wasm_i16x8_mul(a, b); }
template <int n> inline V Slli16(V v) { return wasm_i16x8_shl(v, n); }
inline V CmpGt(V a, V b) { return wasm_i32x4_gt(a, b); }
inline V CmpEq(V a, V b) { return wasm_i32x4_eq(a, b); }
// i32x4.dot_i16x8_s is x86 madd exactly (the one overflowing case,
// -32768 * -32768 twice, wraps the same way).
inline V Madd(V pairs, V weights) { return wasm_i32x4_dot_i16x8(pairs, weights); }
inline V AndNot(V a, V b) { return wasm_v128_andnot(b, a); }  // ~a & b
inline V Select(V mask, V a, V b) { return wasm_v128_bitselect(a, b, mask); }
inline bool None(V mask) { return !wasm_v128_any_true(mask); }
inline bool All(V mask) { return wasm_i32x4_all_true(mask); }

// The pairs at base + 2 * at[l] for kLanes offsets in memory.
inline V LoadPairsAt(uintptr_t base, const int32_t* at) {
  return wasm_i32x4_make(LoadPair(base, at[0]), LoadPair(base, at[1]), LoadPair(base, at[2]),
                         LoadPair(base, at[3]));
}
// The offsets come straight out of the lanes (no round trip through memory),
// each pair loaded into its lane.
inline const void* PairAddress(uintptr_t base, int32_t at) {
  return reinterpret_cast<const void*>(base + static_cast<uintptr_t>(at) * 2u);
}
inline V LoadPairs(uintptr_t base, V idx) {
  V p = wasm_v128_load32_zero(PairAddress(base, wasm_i32x4_extract_lane(idx, 0)));
  p = wasm_v128_load32_lane(PairAddress(base, wasm_i32x4_extract_lane(idx, 1)), p, 1);
  p = wasm_v128_load32_lane(PairAddress(base, wasm_i32x4_extract_lane(idx, 2)), p, 2);
  return wasm_v128_load32_lane(PairAddress(base, wasm_i32x4_extract_lane(idx, 3)), p, 3);
}
// The lanes of mask only; the others read nothing and hold 0.
inline V LoadPairsMasked(uintptr_t base, V idx, V mask) {
  const uint32_t m = wasm_i32x4_bitmask(mask);
  V p = wasm_i32x4_splat(0);
  if (m & 1u) p = wasm_v128_load32_lane(PairAddress(base, wasm_i32x4_extract_lane(idx, 0)), p, 0);
  if (m & 2u) p = wasm_v128_load32_lane(PairAddress(base, wasm_i32x4_extract_lane(idx, 1)), p, 1);
  if (m & 4u) p = wasm_v128_load32_lane(PairAddress(base, wasm_i32x4_extract_lane(idx, 2)), p, 2);
  if (m & 8u) p = wasm_v128_load32_lane(PairAddress(base, wasm_i32x4_extract_lane(idx, 3)), p, 3);
  return p;
}

// The low 16 bits of each lane of a, then of b: one shuffle of the even halves.
inline void StoreLow16x2(int16_t* out, V a, V b) {
  wasm_v128_store(out, wasm_i16x8_shuffle(a, b, 0, 2, 4, 6, 8, 10, 12, 14));
}

// The pairs (at[j], at[j + 1]) of the 8 voxels from at (reading at[0 .. 8]):
// *lo holds samples 0..3, *hi 4..7.
inline void RunPairs(uintptr_t at, V* lo, V* hi) {
  const V a = wasm_v128_load(reinterpret_cast<const void*>(at));
  const V b = wasm_v128_load(reinterpret_cast<const void*>(at + sizeof(int16_t)));
  *lo = wasm_i16x8_shuffle(a, b, 0, 8, 1, 9, 2, 10, 3, 11);
  *hi = wasm_i16x8_shuffle(a, b, 4, 12, 5, 13, 6, 14, 7, 15);
}
inline void StoreRun(int16_t* out, V lo, V hi) { StoreLow16x2(out, lo, hi); }

// Lanes 1 .. kLanes - 1 of p, then `last`.
inline V NextPairs(V p, int32_t last) { return wasm_i32x4_shuffle(p, wasm_i32x4_splat(last), 1, 2, 3, 4); }
inline int32_t FirstLane(V v) { return wasm_i32x4_extract_lane(v, 0); }
inline void RunPairs8(uintptr_t at, V* out) { RunPairs(at, &out[0], &out[1]); }
inline void StoreLow16x8(int16_t* out, const V* v) { StoreLow16x2(out, v[0], v[1]); }

}  // namespace
}  // namespace tarvelin::lanes

#endif  // TARVELIN_CORE_LANES_WASM_H_
