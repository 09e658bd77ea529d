// The weight pair of the x86 row blends' madd (magz_sse2.cc, magz_avx2.cc).
#ifndef TARVELIN_REFORMAT_MAGZ_X86_PAIR_H_
#define TARVELIN_REFORMAT_MAGZ_X86_PAIR_H_

#include <cstdint>

namespace tarvelin::magz {
// Internal linkage: compiled into each instruction-set file with its flags.
namespace {

// (64 - w, w) as two int16 in one 32-bit lane, low half first.
inline int32_t WeightPair(int32_t w) {
  const auto lo = static_cast<uint32_t>(static_cast<uint16_t>(64 - w));
  const auto hi = static_cast<uint32_t>(static_cast<uint16_t>(w));
  return static_cast<int32_t>(lo | (hi << 16));
}

}  // namespace
}  // namespace tarvelin::magz

#endif  // TARVELIN_REFORMAT_MAGZ_X86_PAIR_H_
