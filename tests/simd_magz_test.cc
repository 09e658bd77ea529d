// The vector forms of the row blend (MprMagZ) against the reference form, at
// every level this machine runs (the line gather: simd_gather_test.cc).
// Source and destination share one buffer sized exactly to the voxels the
// reference touches, ending against an inaccessible page.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "core/dispatch.h"
#include "core/fixed12.h"
#include "guard_buffer.h"
#include "simd_buffers.h"
#include "simd_forms.h"
#include "reformat/reformat.h"

namespace tarvelin {
namespace {

using test::GuardBuffer;

// dst points at dstBase and src at srcBase of one index space.
struct BlendCase {
  int64_t dstBase, srcBase;
  // Steps and offsets count voxels, and the steps may be negative or zero. There is no row count
  // here, since CheckBlend takes it from the number of blend records.
  int32_t dstOffset, srcOffset, width, dstPixelStep, dstRowStep;
  std::vector<SliceBlend> blends;
};

// Repeats the kernel's index arithmetic to find the lowest and highest voxel touched, then runs
// the reference in one buffer and the tested form in its twin. The whole buffers are compared, so
// a stray write into the source or a gap between pixels also fails.
void CheckBlend(CpuLevel level, const BlendCase& c, uint32_t seed, const std::string& what,
                bool runs = false) {
  const KernelTable* k = test::FormsFor(level);
  ASSERT_NE(k, nullptr);
  // Both bases are in the span from the start, so the two pointers lie inside the allocation even
  // when the width or the row count leaves nothing to blend.
  test::Span ar{std::min(c.dstBase, c.srcBase), std::max(c.dstBase, c.srcBase) + 1};
  const auto rows = static_cast<int32_t>(c.blends.size());
  for (int32_t i = 0; i < rows && c.width > 0; ++i) {
    // A negative index reaches back before srcOffset: base 1000, offset 64, index -2 and width 24
    // give 1000 + 64 - 48 = 1016.
    const int64_t rowA = c.srcBase + c.srcOffset + int64_t{Mul32(c.blends[i].index, c.width)};
    for (int32_t n = 0; n < c.width; ++n) {
      ar.Add(rowA + n);
      ar.Add(rowA + c.width + n);
      ar.Add(c.dstBase + c.dstOffset + int64_t{i} * c.dstRowStep + int64_t{n} * c.dstPixelStep);
    }
  }
  const auto size = static_cast<size_t>(ar.hi - ar.lo);
  GuardBuffer a(size), b(size);
  test::FillAlike(a, b, seed, runs);
  // Without records the forms get a null pointer and a row count of 0, so they must not read a
  // record before testing the count.
  const SliceBlend* blends = c.blends.empty() ? nullptr : c.blends.data();
  MprMagZ_C(a.data() + (c.dstBase - ar.lo), a.data() + (c.srcBase - ar.lo), c.dstOffset,
            c.srcOffset, c.width, rows, c.dstPixelStep, c.dstRowStep, blends);
  k->mprMagZ(b.data() + (c.dstBase - ar.lo), b.data() + (c.srcBase - ar.lo), c.dstOffset,
             c.srcOffset, c.width, rows, c.dstPixelStep, c.dstRowStep, blends);
  // A failed assertion leaves only this function, which is why callers that loop over cases test
  // HasFatalFailure. The index reported counts from the start of the buffer, not from either base.
  for (size_t i = 0; i < size; ++i) ASSERT_EQ(b[i], a[i]) << what << ": voxel " << i;
}

class SimdMagzTest : public ::testing::TestWithParam<CpuLevel> {
 protected:
  void SetUp() override {
    // Skipping here keeps the test body from running, so CheckBlend is not reached with a null
    // table.
    if (test::FormsFor(GetParam()) == nullptr) GTEST_SKIP() << CpuLevelName(GetParam()) << " unavailable";
  }
};

// Weights inside 0..64, extrapolating, and at the edge of what fits a 16-bit
// complement (-32703 fits, -32704 does not).
const int16_t kWeights[] = {0, 1, 32, 63, 64, -1, 65, 32767, -32768, -32703, -32704, 1000};

TEST_P(SimdMagzTest, BlendShapeTable) {
  TARVELIN_SKIP_WITHOUT_OWN_FORM("mprMagZ");
  int id = 0;
  for (const int32_t w : {-1, 0, 1, 7, 8, 9, 15, 16, 17, 31, 33, 100}) {
    // Keeps the row steps built from the width nonzero when the width is 0 or -1.
    const int32_t wp = std::max(w, 1);
    // (pixel step, row step): upright, transposed, mirrored, collapsed, gapped.
    const int32_t steps[][2] = {{1, wp},  {1, wp + 1}, {5, 1}, {-1, wp}, {1, -wp},
                                {0, 1},  {3, -1},     {1, 0}, {12, 1}, {-9, 1}, {8, 1}};
    // Several of these layouts write a voxel more than once, so the order of writes shows. With
    // steps (5, 1), pixel 1 of row 0 and pixel 0 of row 5 both land on voxel 5, and the later row
    // must win.
    for (const auto& st : steps) {
      BlendCase c{};
      c.dstBase = 0;
      // Far enough away that the destination stays clear of the source: its highest index is 3 +
      // 27 * 101 + 99 = 2829, at width 100 with steps (1, 101).
      c.srcBase = 20000;
      c.srcOffset = 1;
      c.width = w;
      c.dstPixelStep = st[0];
      c.dstRowStep = st[1];
      c.dstOffset = 3 + std::max(0, -st[0]) * wp + std::max(0, -st[1]) * 16;
      // Two runs of 8 rows in range, then rows with weights that do not fit.
      for (int i = 0; i < 16; ++i)
        c.blends.push_back({static_cast<int16_t>((i * 5) % 4), static_cast<int16_t>((i * 13) % 65)});
      for (int i = 0; i < 12; ++i)
        c.blends.push_back({static_cast<int16_t>((i * 3) % 4), kWeights[i]});
      const std::string what = "width " + std::to_string(w) + " steps " + std::to_string(st[0]) +
                               "," + std::to_string(st[1]);
      CheckBlend(GetParam(), c, static_cast<uint32_t>(++id), what);
      if (HasFatalFailure()) return;
    }
  }
}

// Transposed outputs whose pixels are all distinct voxels (row step 1, pixel
// step at least the row count): blended in column blocks down all the rows,
// the last 8 rows and the last tile of a row moved back; weights outside
// 0..64 that fit 16 bits, and one that does not (then 8 rows at a time).
// Pixel steps of 8 and -9 with more rows than that make later rows overwrite
// pixels of earlier ones, which only the reference's row order gets right.
TEST_P(SimdMagzTest, BlendTransposedBlocks) {
  TARVELIN_SKIP_WITHOUT_OWN_FORM("mprMagZ");
  int id = 0;
  for (const int32_t w : {16, 17, 31, 32, 33, 47, 70}) {
    for (const int32_t rows : {8, 9, 15, 16, 23}) {
      for (const int32_t pixelStep : {rows, rows + 3, -rows, 8, -9}) {
        for (const int16_t odd : {int16_t{64}, int16_t{-7}, int16_t{1000}, int16_t{-32704}}) {
          BlendCase c{};
          c.dstBase = 0;
          c.srcBase = 30000;
          c.srcOffset = 2;
          c.width = w;
          c.dstPixelStep = pixelStep;
          c.dstRowStep = 1;
          c.dstOffset = 1 + (pixelStep < 0 ? -pixelStep * (w - 1) : 0);
          for (int32_t i = 0; i < rows; ++i)
            c.blends.push_back({static_cast<int16_t>((i * 7) % 5),
                                i == rows / 2 ? odd : static_cast<int16_t>((i * 29) % 65)});
          CheckBlend(GetParam(), c, static_cast<uint32_t>(++id),
                     "width " + std::to_string(w) + " rows " + std::to_string(rows) +
                         " pixel step " + std::to_string(pixelStep) + " weight " +
                         std::to_string(odd));
          if (HasFatalFailure()) return;
        }
      }
    }
  }
}

TEST_P(SimdMagzTest, BlendExtremeRuns) {
  TARVELIN_SKIP_WITHOUT_OWN_FORM("mprMagZ");
  for (const int32_t w : {16, 33, 100}) {
    for (const int32_t pixelStep : {1, 100}) {
      BlendCase c{};
      c.dstBase = 0;
      // The runs are 50 voxels long and 50000 starts one of -32768. At width 33, rows 0 and 1
      // therefore hold opposite extremes from pixel 17 on, while at width 100 both rows of a pair
      // are equal.
      c.srcBase = 50000;
      c.width = w;
      c.dstPixelStep = pixelStep;
      c.dstRowStep = pixelStep == 1 ? w : 1;
      for (int i = 0; i < 24; ++i)
        c.blends.push_back({static_cast<int16_t>(i % 5), kWeights[i % std::size(kWeights)]});
      // With runs set, each voxel depends on its index alone, so the seed has no effect.
      CheckBlend(GetParam(), c, 1, "runs width " + std::to_string(w), true);
    }
  }
}

TEST_P(SimdMagzTest, BlendCountsAndIndices) {
  TARVELIN_SKIP_WITHOUT_OWN_FORM("mprMagZ");
  const SliceBlend one[] = {{-2, 16}, {3, 64}, {3, 0}, {0, 32}, {-1, 48}};
  for (const int32_t rows : {-3, 0, 1, 5}) {
    BlendCase c{};
    c.dstBase = 0;
    c.srcBase = 1000;
    c.srcOffset = 64;
    c.width = 24;
    c.dstPixelStep = 1;
    c.dstRowStep = 24;
    if (rows > 0) c.blends.assign(one, one + rows);
    CheckBlend(GetParam(), c, 3, "rows " + std::to_string(rows));
  }
}

// The destination on top of, or next to, the source rows: the reference
// reads each pair just before writing its pixel.
TEST_P(SimdMagzTest, BlendOverlappingDestination) {
  TARVELIN_SKIP_WITHOUT_OWN_FORM("mprMagZ");
  int id = 0;
  for (const int32_t w : {16, 17, 40}) {
    // At shift 1 and pixel step 1, writing pixel n replaces the first source voxel of pixel n + 1
    // before it is read. A form that loads a whole vector ahead of its stores would blend the old
    // value.
    for (const int64_t shift : {-17, -1, 0, 1, 15, 16, 17, 40}) {
      for (const int32_t pixelStep : {1, -1, 2, 8, -8}) {
        BlendCase c{};
        c.dstBase = 300 + shift;
        c.srcBase = 300;
        c.width = w;
        c.dstPixelStep = pixelStep;
        // Pixel steps of 8 or more write the rows as columns (tiles of 8 rows).
        c.dstRowStep = pixelStep == 8 || pixelStep == -8 ? 1 : w;
        // Starts a mirrored row at its far end: step -8 and width 16 give 120, so the last pixel
        // lands on dstBase in row 0.
        c.dstOffset = pixelStep < 0 ? -pixelStep * (w - 1) : 0;
        // Nine rows make one tile of 8 and one row left over. Indices 0 and 1 recur, so later rows
        // can read what earlier ones wrote.
        c.blends = {{0, 20}, {1, 44}, {0, 64}, {1, 1}, {0, 2}, {1, 3}, {0, 4}, {1, 5}, {0, 6}};
        CheckBlend(GetParam(), c, static_cast<uint32_t>(++id),
                   "width " + std::to_string(w) + " shift " + std::to_string(shift) +
                       " pixel step " + std::to_string(pixelStep));
        if (HasFatalFailure()) return;
      }
    }
  }
}

TEST_P(SimdMagzTest, BlendRandomCalls) {
  TARVELIN_SKIP_WITHOUT_OWN_FORM("mprMagZ");
  // Each case depends on all the draws before it, so adding or reordering a draw changes the cases
  // that follow.
  std::mt19937 rng(99);
  auto uniform = [&](int32_t lo, int32_t hi) {
    return std::uniform_int_distribution<int32_t>(lo, hi)(rng);
  };
  for (int iter = 0; iter < 300; ++iter) {
    BlendCase c{};
    c.width = uniform(0, 70);
    c.dstPixelStep = uniform(0, 2) ? 1 : uniform(-80, 80);
    c.dstRowStep = uniform(0, 2) == 0 ? 1 : uniform(-100, 100);
    // About half the cases with row step 1 become column writes, mirrored or not, with pixel steps
    // of at least 8 either way.
    if (c.dstRowStep == 1 && uniform(0, 1)) c.dstPixelStep = uniform(0, 1) ? 70 : -uniform(8, 70);
    c.dstOffset = uniform(0, 6000) + 70 * 70;
    // The lowest index, -4, at width 70 goes back 280 voxels, less than the 700 added here.
    c.srcOffset = uniform(0, 1000) + 10 * 70;
    c.dstBase = 0;
    // One case in three puts the source near the destination, where they may overlap. At 20000
    // they cannot, as the destination ends by 10900 + 69 * 80 + 19 * 100 = 18320.
    c.srcBase = uniform(0, 2) == 0 ? uniform(-500, 500) : 20000;
    const int32_t rows = uniform(0, 20);
    for (int32_t i = 0; i < rows; ++i)
      c.blends.push_back({static_cast<int16_t>(uniform(-4, 8)),
                          static_cast<int16_t>(uniform(0, 3) ? uniform(0, 64) : uniform(-32768, 32767))});
    CheckBlend(GetParam(), c, static_cast<uint32_t>(iter), "random " + std::to_string(iter));
    if (HasFatalFailure()) return;
  }
}

INSTANTIATE_TEST_SUITE_P(Levels, SimdMagzTest,
                         ::testing::Values(CpuLevel::kSse2, CpuLevel::kAvx2, CpuLevel::kNeon,
                                           CpuLevel::kAvx512),
                         [](const ::testing::TestParamInfo<CpuLevel>& param) {
                           return std::string(CpuLevelName(param.param));
                         });

}  // namespace
}  // namespace tarvelin
