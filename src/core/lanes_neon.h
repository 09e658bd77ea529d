// 32-bit lane ops for the NEON forms of the cross-slice samplers: V is four
// int32 lanes (the ops and their meaning are listed in lanes_sse2.h). Include
// only from *_neon.cc files.
#ifndef TARVELIN_CORE_LANES_NEON_H_
#define TARVELIN_CORE_LANES_NEON_H_

#include <arm_neon.h>

#include <cstdint>

#include "core/pairs.h"

namespace tarvelin::lanes {
// Internal linkage: compiled into each instruction-set file with its flags.
namespace {

using V = int32x4_t;
constexpr int32_t kLanes = 4;

inline V Set1(int32_t v) { return vdupq_n_s32(v); }
inline V Lanes() {
  static constexpr int32_t kIota[4] = {0, 1, 2, 3};
  return vld1q_s32(kIota);
}
inline V Load(const int32_t* p) { return vld1q_s32(p); }
inline void Store(int32_t* p, V v) { vst1q_s32(p, v); }
inline V Add(V a, V b) { return vaddq_s32(a, b); }
inline V Sub(V a, V b) { return vsubq_s32(a, b); }
inline V Mul(V a, V b) { return vmulq_s32(a, b); }
inline V And(V a, V b) { return vandq_s32(a, b); }
inline V Or(V a, V b) { return vorrq_s32(a, b); }
template <int n> inline V Srai(V v) { return vshrq_n_s32(v, n); }
template <int n> inline V Srli(V v) {
  return vreinterpretq_s32_u32(vshrq_n_u32(vreinterpretq_u32_s32(v), n));
}
template <int n> inline V Slli(V v) { return vshlq_n_s32(v, n); }
inline V Mullo16(V a, V b) {
  return vreinterpretq_s32_s16(vmulq_s16(vreinterpretq_s16_s32(a), vreinterpretq_s16_s32(b)));
}
template <int n> inline V Slli16(V v) {
  return vreinterpretq_s32_s16(vshlq_n_s16(vreinterpretq_s16_s32(v), n));
}
inline V CmpGt(V a, V b) { return vreinterpretq_s32_u32(vcgtq_s32(a, b)); }
inline V CmpEq(V a, V b) { return vreinterpretq_s32_u32(vceqq_s32(a, b)); }
// x86 madd: widening products of the int16 halves, neighbours added pairwise.
inline V Madd(V pairs, V weights) {
  const int16x8_t a = vreinterpretq_s16_s32(pairs);
  const int16x8_t w = vreinterpretq_s16_s32(weights);
  return vpaddq_s32(vmull_s16(vget_low_s16(a), vget_low_s16(w)), vmull_high_s16(a, w));
}
inline V AndNot(V a, V b) { return vbicq_s32(b, a); }  // ~a & b
inline V Select(V mask, V a, V b) { return vbslq_s32(vreinterpretq_u32_s32(mask), a, b); }
inline bool None(V mask) { return vmaxvq_u32(vreinterpretq_u32_s32(mask)) == 0; }
inline bool All(V mask) { return vminvq_u32(vreinterpretq_u32_s32(mask)) == 0xFFFFFFFFu; }

inline V LoadPairsAt(uintptr_t base, const int32_t* at);
inline V LoadPairs(uintptr_t base, V idx) {
  int32_t at[4];
  Store(at, idx);
  return LoadPairsAt(base, at);
}
inline V LoadPairsMasked(uintptr_t base, V idx, V mask) {
  int32_t at[4];
  int32_t m[4];
  int32_t p[4] = {0, 0, 0, 0};
  Store(at, idx);
  Store(m, mask);
  for (int l = 0; l < 4; ++l)
    if (m[l] != 0) p[l] = LoadPair(base, at[l]);
  return Load(p);
}

// The narrowing moves keep exactly the low 16 bits of each lane.
inline void StoreLow16x2(int16_t* out, V a, V b) {
  vst1q_s16(out, vcombine_s16(vmovn_s32(a), vmovn_s32(b)));
}

// The pairs (at[j], at[j + 1]) of the 8 voxels from at (reading at[0 .. 8]):
// *lo holds samples 0..3, *hi 4..7.
inline void RunPairs(uintptr_t at, V* lo, V* hi) {
  const int16x8_t a = vld1q_s16(reinterpret_cast<const int16_t*>(at));
  const int16x8_t b = vld1q_s16(reinterpret_cast<const int16_t*>(at + sizeof(int16_t)));
  *lo = vreinterpretq_s32_s16(vzip1q_s16(a, b));
  *hi = vreinterpretq_s32_s16(vzip2q_s16(a, b));
}
inline void StoreRun(int16_t* out, V lo, V hi) { StoreLow16x2(out, lo, hi); }

inline V LoadPairsAt(uintptr_t base, const int32_t* at) {
  V v = vdupq_n_s32(LoadPair(base, at[0]));
  v = vsetq_lane_s32(LoadPair(base, at[1]), v, 1);
  v = vsetq_lane_s32(LoadPair(base, at[2]), v, 2);
  return vsetq_lane_s32(LoadPair(base, at[3]), v, 3);
}
inline V NextPairs(V p, int32_t last) { return vextq_s32(p, vdupq_n_s32(last), 1); }
inline int32_t FirstLane(V v) { return vgetq_lane_s32(v, 0); }
inline void RunPairs8(uintptr_t at, V* out) { RunPairs(at, &out[0], &out[1]); }
inline void StoreLow16x8(int16_t* out, const V* v) { StoreLow16x2(out, v[0], v[1]); }

}  // namespace
}  // namespace tarvelin::lanes

#endif  // TARVELIN_CORE_LANES_NEON_H_
