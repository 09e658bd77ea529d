// Fixed12 positions and wrapping 32-bit integer helpers.
//
// Positions and several products are defined to wrap modulo 2^32. Signed
// overflow is undefined in C++, so every such operation goes through unsigned
// arithmetic here. Right shifts of negative values are arithmetic (C++20).
//
// Internal linkage (anonymous namespace): the vector files are compiled with
// their own instruction-set flags, and an inline function with external
// linkage would be emitted as a weak symbol in each of them; the linker could
// then keep an AVX2 copy for the scalar callers.
#ifndef TARVELIN_CORE_FIXED12_H_
#define TARVELIN_CORE_FIXED12_H_

#include <cstdint>

namespace tarvelin {
namespace {

constexpr int32_t kFixed12One = 4096;

// a + b modulo 2^32.
constexpr int32_t Add32(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
}
// a - b modulo 2^32.
constexpr int32_t Sub32(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) - static_cast<uint32_t>(b));
}
// a * b modulo 2^32.
constexpr int32_t Mul32(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) * static_cast<uint32_t>(b));
}

// Integer part of a Fixed12: floor division by 4096.
constexpr int32_t IntPart(int32_t fixed) { return fixed >> 12; }
// Weight-table phase of a Fixed12: bits 8..11.
constexpr int32_t Phase(int32_t fixed) { return (fixed >> 8) & 15; }

// Low 16 bits of a 32-bit value, read as a signed voxel.
constexpr int16_t Low16(int32_t v) {
  return static_cast<int16_t>(static_cast<uint16_t>(static_cast<uint32_t>(v) & 0xFFFFu));
}
constexpr int16_t Low16(int64_t v) {
  return static_cast<int16_t>(static_cast<uint16_t>(static_cast<uint64_t>(v) & 0xFFFFu));
}

}  // namespace
}  // namespace tarvelin

#endif  // TARVELIN_CORE_FIXED12_H_
