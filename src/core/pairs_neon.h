// Voxel-pair helpers shared by the NEON samplers. Include only from files
// compiled for aarch64 (*_neon.cc).
// Scalar pair helpers in core/pairs.h.
#ifndef TARVELIN_CORE_PAIRS_NEON_H_
#define TARVELIN_CORE_PAIRS_NEON_H_

#include <arm_neon.h>

#include <cstdint>
#include <cstring>

#include "core/pairs.h"

namespace tarvelin {
namespace {

// Four voxel pairs at the offsets at[0..3].
inline int32x4_t LoadPairs4(uintptr_t base, const int32_t* at) {
  int32x4_t v = vdupq_n_s32(LoadPair(base, at[0]));
  v = vsetq_lane_s32(LoadPair(base, at[1]), v, 1);
  v = vsetq_lane_s32(LoadPair(base, at[2]), v, 2);
  return vsetq_lane_s32(LoadPair(base, at[3]), v, 3);
}

// Per 32-bit lane: low(a) * low(w) + high(a) * high(w) modulo 2^32 (x86 madd).
inline int32x4_t MaddPairs(int32x4_t a, int32x4_t w) {
  const int16x8_t a16 = vreinterpretq_s16_s32(a);
  const int16x8_t w16 = vreinterpretq_s16_s32(w);
  return vpaddq_s32(vmull_s16(vget_low_s16(a16), vget_low_s16(w16)), vmull_high_s16(a16, w16));
}

// The same for one pair held in scalars.
inline int32_t MaddPair(int32_t a, int32_t w) {
  const auto lo = [](int32_t v) { return static_cast<int32_t>(static_cast<int16_t>(v & 0xFFFF)); };
  const auto hi = [](int32_t v) { return static_cast<int32_t>(static_cast<int16_t>(static_cast<uint32_t>(v) >> 16)); };
  const uint32_t sum = static_cast<uint32_t>(lo(a) * lo(w)) + static_cast<uint32_t>(hi(a) * hi(w));
  return static_cast<int32_t>(sum);
}

}  // namespace
}  // namespace tarvelin

#endif  // TARVELIN_CORE_PAIRS_NEON_H_
