// Fixed-point positions and interpolation weights: the constant table against
// its rule, and the weights as they reach an output through the exports.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/weight_table.h"
#include "model/harness.h"

namespace tarvelin::test {
namespace {

TEST(WeightTable, EveryEntryFollowsTheRule) {
  for (int b = 0; b < 4; ++b)
    for (int r = 0; r < 16; ++r)
      for (int c = 0; c < 16; ++c)
        EXPECT_EQ(kBilinearWeightTable[static_cast<size_t>(b * 256 + r * 16 + c)],
                  model::BilinearWeight(b, r, c))
            << "block " << b << " r " << r << " c " << c;
  for (int r = 0; r < 16; ++r)
    for (int c = 0; c < 16; ++c) {
      int sum = 0;
      for (int b = 0; b < 4; ++b) sum += kBilinearWeightTable[static_cast<size_t>(b * 256 + r * 16 + c)];
      EXPECT_EQ(sum, 32768) << "r " << r << " c " << c;
    }
}

TEST(WeightTable, NamedEntries) {
  struct Entry {
    int r, c;
    int w[4];
  };
  const Entry entries[] = {
      {0, 0, {32767, 1, 0, 0}},
      {15, 15, {128, 1920, 1920, 28800}},
      {3, 5, {18304, 8320, 4224, 1920}},
      {0, 8, {16384, 16384, 0, 0}},
      {8, 0, {16384, 0, 16384, 0}},
  };
  for (const Entry& e : entries)
    for (int b = 0; b < 4; ++b) {
      EXPECT_EQ(kBilinearWeightTable[static_cast<size_t>(b * 256 + e.r * 16 + e.c)], e.w[b])
          << "block " << b << " r " << e.r << " c " << e.c;
      EXPECT_EQ(model::BilinearWeight(b, e.r, e.c), e.w[b]);
    }
}

TEST(WeightTable, LinearWeights) {
  struct Pair {
    int p, lower, upper;
  };
  const Pair pairs[] = {{0, 32767, 1}, {8, 16384, 16384}, {15, 2048, 30720}, {1, 30720, 2048}};
  for (const Pair& q : pairs) {
    const LinearWeightPair w = LinearWeights(q.p);
    EXPECT_EQ(w.lower, q.lower) << "phase " << q.p;
    EXPECT_EQ(w.upper, q.upper) << "phase " << q.p;
    EXPECT_EQ(model::LinearLower(q.p), q.lower);
    EXPECT_EQ(model::LinearUpper(q.p), q.upper);
  }
}

// A 4 x 3 slice of zeros with 256 at (1, 1), zoomed at phase (r, c) so that
// the 256 voxel plays the four roles (x, y), (x + 1, y), (x, y + 1),
// (x + 1, y + 1) in turn: each output is weight / 128 + 1 (the rounding unit).
TEST(WeightTable, EachBlockReachesItsNeighbour) {
  struct Case {
    int r, c;
    std::vector<int16_t> want;
  };
  const Case cases[] = {
      {0, 0, {256, 1, 1, 1}},
      {15, 15, {2, 16, 16, 226}},
      {3, 5, {144, 66, 34, 16}},
      {8, 8, {65, 65, 65, 65}},
  };
  for (const Impl* impl : BothImpls()) {
    for (const Case& k : cases) {
      SCOPED_TRACE(std::string(impl->name) + " r " + std::to_string(k.r) + " c " +
                   std::to_string(k.c));
      Canvas src(20, 0);
      src[5] = 256;
      Canvas dst(4, 0);
      const MprMagParams p{0, 0, 4, 3, 4096 + k.c * 256, 4096 + k.r * 256, 2, 2, -4096, -4096};
      impl->mprMag(dst.data(), src.data(), &p);
      EXPECT_TRUE(SameVoxels(dst, Canvas(k.want)));
    }
  }
}

// Integer part and phase of negative positions: -1 and -4096 have integer
// part -1 (phase 15 and 0), -4097 has -2 (phase 15). A row ramp shows which
// voxels are read.
TEST(Fixed12, NegativePositions) {
  struct Case {
    int32_t x;
    int16_t want;
  };
  // Row 0 = 0..3 (times 1000), row 1 = 4000..7000; sampling row 1 at x:
  // xi = -1 is voxel 3 of row 0 (3000), xi = -2 is voxel 2 (2000).
  const Case cases[] = {
      {-1, 3938},   // 3000 * 1/16 + 4000 * 15/16 = 3937.5, plus the unit
      {-4096, 3001}, // phase 0: 3000 * 32767 + 4000 * 1
      {-4097, 2938}, // 2000 * 1/16 + 3000 * 15/16 = 2937.5
      {-8192 + 2048, 2501},  // xi -2, phase 8
  };
  for (const Impl* impl : BothImpls()) {
    for (const Case& k : cases) {
      SCOPED_TRACE(std::string(impl->name) + " x " + std::to_string(k.x));
      Canvas src(std::vector<int16_t>{0, 1000, 2000, 3000, 4000, 5000, 6000, 7000, 8000, 9000,
                                      10000, 11000, 0, 0, 0, 0, 0, 0, 0, 0});
      Canvas dst(1, 0);
      const MprMagParams p{0, 0, 4, 3, k.x, 4096, 1, 1, 0, 0};
      impl->mprMag(dst.data(), src.data(), &p);
      EXPECT_EQ(dst[0], k.want);
    }
  }
}

}  // namespace
}  // namespace tarvelin::test
