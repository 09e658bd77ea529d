// Voxel-pair helpers shared by the AVX2 samplers. Include only from files
// compiled for AVX2 (*_avx2.cc).
//
// Samplers read the bilinear neighbours (p, p + 1) as one 32-bit pair and
// weight it with madd against the matching pair of int16 table weights.
// Addresses are formed as integers: a slice origin may lie outside the
// caller's buffer even though every voxel read is inside it.
#ifndef TARVELIN_CORE_PAIRS_AVX2_H_
#define TARVELIN_CORE_PAIRS_AVX2_H_

#include <immintrin.h>

#include <cstdint>
#include <cstring>

namespace tarvelin {
namespace {

// vol + offset voxels, as the base pointer the gathers take.
inline const int* VoxelAddress(const int16_t* vol, int64_t offset) {
  return reinterpret_cast<const int*>(reinterpret_cast<uintptr_t>(vol) +
                                      static_cast<uintptr_t>(offset) * sizeof(int16_t));
}

// The voxel pair (v[at], v[at + 1]) as one 32-bit value, low voxel first.
inline int32_t LoadPair(const int* base, int32_t at) {
  int32_t pair;
  std::memcpy(&pair,
              reinterpret_cast<const void*>(reinterpret_cast<uintptr_t>(base) +
                                            static_cast<uintptr_t>(at) * sizeof(int16_t)),
              sizeof(pair));
  return pair;
}

// Eight voxel pairs at the offsets at[0..7]. Plain loads: on some cores
// (AMD Zen 3) eight of them with inserts outrun one vpgatherdd.
inline __m256i LoadPairs8(const int* base, const int32_t* at) {
  const __m128i lo = _mm_setr_epi32(LoadPair(base, at[0]), LoadPair(base, at[1]),
                                    LoadPair(base, at[2]), LoadPair(base, at[3]));
  const __m128i hi = _mm_setr_epi32(LoadPair(base, at[4]), LoadPair(base, at[5]),
                                    LoadPair(base, at[6]), LoadPair(base, at[7]));
  return _mm256_inserti128_si256(_mm256_castsi128_si256(lo), hi, 1);
}

// The two int16 weights of one voxel pair, low half first.
inline int32_t WeightPair(int16_t low, int16_t high) {
  return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint16_t>(low)) |
                              (static_cast<uint32_t>(static_cast<uint16_t>(high)) << 16));
}

// Low 16 bits of each 32-bit lane, packed to eight int16 (no saturation).
inline __m128i PackLow16(__m256i v) {
  const __m256i s = _mm256_srai_epi32(_mm256_slli_epi32(v, 16), 16);
  return _mm_packs_epi32(_mm256_castsi256_si128(s), _mm256_extracti128_si256(s, 1));
}

}  // namespace
}  // namespace tarvelin

#endif  // TARVELIN_CORE_PAIRS_AVX2_H_
