// The bilinear weight table: 4 blocks x 16 row phases x 16 column phases.
// Internal linkage, as in fixed12.h: every object, vector files included,
// gets its own copy of the table and the helpers, never a shared weak one.
#ifndef TARVELIN_CORE_WEIGHT_TABLE_H_
#define TARVELIN_CORE_WEIGHT_TABLE_H_

#include <array>
#include <cstdint>

namespace tarvelin {
namespace {

// Weight of the sample at (x, y), (x + 1, y), (x, y + 1), (x + 1, y + 1) for
// row phase r and column phase c. The four weights sum to 32768; at (0, 0)
// the 32768 of block 0 does not fit int16, so block 0 holds 32767 and block 1
// holds the missing unit.
constexpr int16_t BilinearWeightRule(int block, int r, int c) {
  if (r == 0 && c == 0) return block == 0 ? 32767 : block == 1 ? 1 : 0;
  switch (block) {
    case 0: return static_cast<int16_t>((16 - r) * (16 - c) * 128);
    case 1: return static_cast<int16_t>((16 - r) * c * 128);
    case 2: return static_cast<int16_t>(r * (16 - c) * 128);
    default: return static_cast<int16_t>(r * c * 128);
  }
}

using WeightTable = std::array<int16_t, 1024>;

constexpr WeightTable MakeBilinearWeightTable() {
  WeightTable t{};
  for (int b = 0; b < 4; ++b)
    for (int r = 0; r < 16; ++r)
      for (int c = 0; c < 16; ++c) t[b * 256 + r * 16 + c] = BilinearWeightRule(b, r, c);
  return t;
}

// Constant data, built at compile time; shared read-only by all calls.
constexpr WeightTable kBilinearWeightTable = MakeBilinearWeightTable();

constexpr const int16_t* BilinearBlock(int block) { return kBilinearWeightTable.data() + block * 256; }

// Table index within a block.
constexpr int32_t WeightIndex(int32_t rowPhase, int32_t colPhase) { return rowPhase * 16 + colPhase; }

// One-dimensional pair for phase p from row 0 of blocks 0 and 1:
// (16 - p) * 2048 and p * 2048, or 32767 and 1 at p = 0.
struct LinearWeightPair {
  int32_t lower;
  int32_t upper;
};
constexpr LinearWeightPair LinearWeights(int32_t p) {
  return {kBilinearWeightTable[p], kBilinearWeightTable[256 + p]};
}

}  // namespace
}  // namespace tarvelin

#endif  // TARVELIN_CORE_WEIGHT_TABLE_H_
