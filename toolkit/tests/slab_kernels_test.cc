// Slab row kernels: every SIMD form against the reference form on random
// rows of every length and alignment, zero tolerance; the mean's rounding on
// a table of worked cases.
#include "slab/slab_kernels.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace tarvelin::toolkit::slab {
namespace {

class SlabKernelsTest : public ::testing::TestWithParam<SlabLevel> {
 protected:
  void SetUp() override {
    k_ = SlabKernelsFor(GetParam());
    if (!k_) GTEST_SKIP() << "level not available here";
  }
  const SlabKernels* k_ = nullptr;
};

int16_t RandomVoxel(std::mt19937& rng) {
  // Mostly ordinary values, with the extremes often enough to matter.
  switch (rng() % 8) {
    case 0:
      return INT16_MIN;
    case 1:
      return INT16_MAX;
    default:
      return static_cast<int16_t>(int32_t(rng() % 65536) - 32768);
  }
}

TEST_P(SlabKernelsTest, ExtremesAndSumsMatchTheReference) {
  std::mt19937 rng(7);
  for (int trial = 0; trial < 400; ++trial) {
    const size_t n = rng() % 70, offset = rng() % 5;  // every tail, unaligned starts
    std::vector<int16_t> acc(n + offset), src(n + offset);
    std::vector<int32_t> sum(n + offset), count(n + offset);
    for (auto& x : acc) x = RandomVoxel(rng);
    for (auto& x : src) x = RandomVoxel(rng);
    for (size_t i = 0; i < sum.size(); ++i) {
      count[i] = int32_t(rng() % 60000);
      sum[i] = count[i] * int32_t(int32_t(rng() % 65536) - 32768) / 2;
    }
    for (ExtremeRowFn SlabKernels::*fn : {&SlabKernels::maxRow, &SlabKernels::minRow}) {
      auto want = acc, got = acc;
      const auto& ref = *SlabKernelsFor(SlabLevel::kScalar);
      (ref.*fn)(want.data() + offset, src.data() + offset, n);
      (k_->*fn)(got.data() + offset, src.data() + offset, n);
      ASSERT_EQ(got, want) << "n " << n << " offset " << offset;
    }
    auto wantSum = sum, gotSum = sum, wantCount = count, gotCount = count;
    AddRow_C(wantSum.data() + offset, wantCount.data() + offset, src.data() + offset, n);
    k_->addRow(gotSum.data() + offset, gotCount.data() + offset, src.data() + offset, n);
    ASSERT_EQ(gotSum, wantSum);
    ASSERT_EQ(gotCount, wantCount);
  }
}

TEST_P(SlabKernelsTest, MeanMatchesTheReferenceOnRandomSlabs) {
  std::mt19937 rng(11);
  for (int trial = 0; trial < 300; ++trial) {
    const size_t n = rng() % 70, offset = rng() % 3;
    std::vector<int32_t> sum(n + offset), count(n + offset);
    for (size_t i = 0; i < sum.size(); ++i) {
      // A real slab: count int16 values, mostly few planes, sometimes the most.
      count[i] = rng() % 4 == 0 ? 65535 - int32_t(rng() % 8) : int32_t(rng() % 40);
      if (rng() % 3 == 0) {
        sum[i] = count[i] * (rng() % 2 ? 32767 : -32768);
      } else {
        int64_t s = 0;
        for (int32_t p = 0; p < std::min(count[i], 40); ++p) s += RandomVoxel(rng);
        sum[i] = int32_t(s);
      }
    }
    std::vector<int16_t> want(n + offset, 7), got(n + offset, 7);
    MeanRow_C(want.data() + offset, sum.data() + offset, count.data() + offset, n);
    k_->meanRow(got.data() + offset, sum.data() + offset, count.data() + offset, n);
    ASSERT_EQ(got, want) << "trial " << trial;
  }
}

TEST_P(SlabKernelsTest, MeanRoundsHalfUp) {
  struct Case {
    int32_t sum, count;
    int16_t mean;
  };
  const Case cases[] = {
      {3, 2, 2},      {-3, 2, -1},   {-1, 2, 0},      {1, 2, 1},   {-5, 2, -2},
      {2, 3, 1},      {1, 3, 0},     {-1, 3, 0},      {-2, 3, -1}, {0, 1, 0},
      {0, 0, 0},      {-32768 * 3, 3, -32768},        {32767 * 65535, 65535, 32767},
      {-32768 * 65535, 65535, -32768},                {32767 * 2 + 1, 3, 21845},
  };
  // Several copies so that the vector bodies see every case, not only the tail.
  std::vector<int32_t> sum, count;
  std::vector<int16_t> want;
  for (int copy = 0; copy < 3; ++copy)
    for (const Case& c : cases) {
      sum.push_back(c.sum);
      count.push_back(c.count);
      want.push_back(c.mean);
    }
  std::vector<int16_t> got(want.size());
  k_->meanRow(got.data(), sum.data(), count.data(), got.size());
  EXPECT_EQ(got, want);
}

// Each level's table holds that level's own forms (by identity: a slot left
// at the reference form would pass every output comparison above).
TEST(SlabKernelsTable, EveryLevelHoldsItsOwnForms) {
  struct Forms {
    SlabLevel level;
    ExtremeRowFn maxRow, minRow;
    AddRowFn addRow;
    MeanRowFn meanRow;
  };
  const Forms forms[] = {
      {SlabLevel::kScalar, MaxRow_C, MinRow_C, AddRow_C, MeanRow_C},
#if defined(TARVELIN_HAVE_SSE2)
      {SlabLevel::kSse2, MaxRow_SSE2, MinRow_SSE2, AddRow_SSE2, MeanRow_SSE2},
#endif
#if defined(TARVELIN_HAVE_AVX2)
      {SlabLevel::kAvx2, MaxRow_AVX2, MinRow_AVX2, AddRow_AVX2, MeanRow_AVX2},
#endif
  };
  for (const Forms& f : forms) {
    const SlabKernels* k = SlabKernelsFor(f.level);
    if (!k) continue;  // this CPU lacks the level
    EXPECT_EQ(k->level, f.level) << k->name;
    EXPECT_EQ(k->maxRow, f.maxRow) << k->name;
    EXPECT_EQ(k->minRow, f.minRow) << k->name;
    EXPECT_EQ(k->addRow, f.addRow) << k->name;
    EXPECT_EQ(k->meanRow, f.meanRow) << k->name;
  }
}

std::string LevelName(const ::testing::TestParamInfo<SlabLevel>& p) {
  const char* names[] = {"scalar", "sse2", "avx2"};
  return names[int(p.param)];
}
INSTANTIATE_TEST_SUITE_P(Levels, SlabKernelsTest,
                         ::testing::Values(SlabLevel::kScalar, SlabLevel::kSse2, SlabLevel::kAvx2),
                         LevelName);

}  // namespace
}  // namespace tarvelin::toolkit::slab
