/*
 * Compile-time proof of the bilinear weight table: each entry is recomputed independently and each
 * phase pair is summed, so a wrong table stops the build.
 */
#include "core/weight_table.h"

namespace tarvelin {
namespace {

constexpr bool TableFollowsRule() {
  for (int b = 0; b < 4; ++b)
    for (int r = 0; r < 16; ++r)
      for (int c = 0; c < 16; ++c) {
        const int exact = b == 0   ? (16 - r) * (16 - c) * 128
                          : b == 1 ? (16 - r) * c * 128
                          : b == 2 ? r * (16 - c) * 128
                                   : r * c * 128;
        // The exact weight at phase (0, 0) is 16 * 16 * 128 = 32768, one above the int16 maximum,
        // so one unit moves to block 1.
        const int expected = (r == 0 && c == 0 && b == 0) ? 32767
                             : (r == 0 && c == 0 && b == 1) ? 1
                                                            : exact;
        if (kBilinearWeightTable[b * 256 + r * 16 + c] != expected) return false;
      }
  return true;
}

constexpr bool WeightsSumToOneUnit() {
  for (int i = 0; i < 256; ++i) {
    int sum = 0;
    for (int b = 0; b < 4; ++b) sum += kBilinearWeightTable[b * 256 + i];
    // For r = 8, c = 4 the blocks give 12288 + 4096 + 12288 + 4096 = 32768.
    if (sum != 32768) return false;
  }
  return true;
}

static_assert(TableFollowsRule(), "weight table entries follow the rule");
static_assert(WeightsSumToOneUnit(), "each phase pair sums to 32768");
static_assert(kBilinearWeightTable[0] == 32767 && kBilinearWeightTable[256] == 1);
static_assert(LinearWeights(8).lower == 16384 && LinearWeights(8).upper == 16384);
static_assert(LinearWeights(0).lower == 32767 && LinearWeights(0).upper == 1);
static_assert(LinearWeights(15).lower == 2048 && LinearWeights(15).upper == 30720);

}  // namespace
}  // namespace tarvelin
