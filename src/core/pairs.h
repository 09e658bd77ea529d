// Scalar voxel-pair helpers of the vector samplers (every target).
//
// Samplers read the bilinear neighbours (p, p + 1) as one 32-bit pair and
// weight it against the matching pair of int16 table weights. Addresses are
// formed as integers: a slice origin may lie outside the caller's buffer even
// though every voxel read is inside it. Internal linkage, as in fixed12.h.
#ifndef TARVELIN_CORE_PAIRS_H_
#define TARVELIN_CORE_PAIRS_H_

#include <cstdint>
#include <cstring>

namespace tarvelin {
namespace {

// Address of the voxel `offset` voxels from vol.
inline uintptr_t VoxelAddress(const int16_t* vol, int64_t offset) {
  return reinterpret_cast<uintptr_t>(vol) + static_cast<uintptr_t>(offset) * sizeof(int16_t);
}

// The voxel pair (v[at], v[at + 1]) as one 32-bit value, low voxel first.
inline int32_t LoadPair(uintptr_t base, int32_t at) {
  int32_t pair;
  std::memcpy(&pair, reinterpret_cast<const void*>(base + static_cast<uintptr_t>(at) * 2u),
              sizeof(pair));
  return pair;
}

// The two int16 weights of one voxel pair, low half first.
inline int32_t WeightPair(int16_t low, int16_t high) {
  return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint16_t>(low)) |
                              (static_cast<uint32_t>(static_cast<uint16_t>(high)) << 16));
}

}  // namespace
}  // namespace tarvelin

#endif  // TARVELIN_CORE_PAIRS_H_
