// The constant-time sample bounds of the checked calls equal the sample walks
// they replace, on random rows and on the edges: steps of 0, +-1 and huge,
// rows that enter, leave, cross or miss the slice, positions at the limits
// of a cell and of 32 bits, and rows that wrap around.
#include "check_bounds.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "tarvelin/check.h"
#include "tarvelin/plan.h"

namespace tarvelin::toolkit {
namespace {

using bounds::MinMax;

std::string Show(const MinMax& m) {
  if (m.empty()) return "empty";
  std::ostringstream s;
  s << '[' << m.lo << ", " << m.hi << ']';
  return s.str();
}

// Random values with the edges drawn often: cell and slice borders, zero,
// the 32-bit limits.
class Draw {
 public:
  explicit Draw(uint64_t seed) : rng_(seed) {}
  int64_t Between(int64_t lo, int64_t hi) {
    return std::uniform_int_distribution<int64_t>(lo, hi)(rng_);
  }
  int32_t Clamp32(int64_t v) {
    return int32_t(std::min<int64_t>(INT32_MAX, std::max<int64_t>(INT32_MIN, v)));
  }
  // A Fixed12 position near the 0..extent voxels of an axis.
  int32_t Position(int64_t extent) {
    switch (Between(0, 9)) {
      case 0: return Clamp32(Between(-2, 2) + 4096 * Between(-2, 2));
      case 1: return Clamp32(extent * 4096 + Between(-4097, 4097));
      case 2: return Clamp32(Between(-3, 3) * extent * 4096 + Between(-5, 5));
      case 3: return Between(0, 1) ? INT32_MIN + int32_t(Between(0, 5000))
                                   : INT32_MAX - int32_t(Between(0, 5000));
      case 4: return Clamp32(Between(INT32_MIN, INT32_MAX));
      default: return Clamp32(Between(-extent * 4096, 2 * extent * 4096));
    }
  }
  int32_t Step() {
    switch (Between(0, 9)) {
      case 0: return 0;
      case 1: return int32_t(Between(-2, 2));
      case 2: return Between(0, 1) ? INT32_MIN : INT32_MAX;
      case 3: return int32_t(Between(-(int64_t{1} << 30), int64_t{1} << 30));
      case 4: return int32_t(4096 * Between(-3, 3) + Between(-1, 1));
      default: return int32_t(Between(-9000, 9000));
    }
  }
  int32_t Count() {
    switch (Between(0, 5)) {
      case 0: return int32_t(Between(-1, 3));
      case 1: return int32_t(Between(500, 2100));
      default: return int32_t(Between(1, 600));
    }
  }
  int64_t Extent() {
    switch (Between(0, 7)) {
      case 0: return Between(-1, 2);
      case 1: return Between(0, 1) ? INT32_MAX : int64_t{1} << 19;
      default: return Between(1, 700);
    }
  }

 private:
  std::mt19937_64 rng_;
};

TEST(CheckBounds, RowCellsEqualTheWalk) {
  Draw d(20261223);
  int inside = 0, wrapped = 0;
  for (int n = 0; n < 200000; ++n) {
    const int64_t w = d.Extent(), h = d.Extent();
    const int32_t x0 = d.Position(w), y0 = d.Position(h), sx = d.Step(), sy = d.Step();
    const int32_t count = d.Count();
    const MinMax fast = bounds::RowCells(x0, y0, sx, sy, count, w, h);
    const MinMax walk = bounds::RowCellsByWalk(x0, y0, sx, sy, count, w, h);
    ASSERT_EQ(fast, walk) << "x0 " << x0 << " y0 " << y0 << " stepX " << sx << " stepY " << sy
                          << " count " << count << " width " << w << " height " << h << ": "
                          << Show(fast) << " against " << Show(walk);
    inside += !walk.empty();
    auto wraps = [&](int32_t start, int32_t step) {
      const int64_t end = int64_t(start) + int64_t(count - 1) * step;
      return count > 0 && (end < INT32_MIN || end > INT32_MAX);
    };
    wrapped += wraps(x0, sx) || wraps(y0, sy);
  }
  // Both outcomes are drawn often.
  EXPECT_GT(inside, 20000);
  EXPECT_GT(wrapped, 5000) << wrapped;
}

// Rows laid by hand: each bound is where a cell border or the slice edge
// falls between two samples.
TEST(CheckBounds, RowCellsByHand) {
  struct Case {
    int32_t x0, y0, sx, sy, count;
    int64_t w, h;
    MinMax want;
  };
  const int32_t c = 4096;
  const Case cases[] = {
      {0, 0, c, 0, 10, 4, 3, {0, 3}},                 // leaves the slice at x = 4
      {-3 * c, c, c, 0, 10, 4, 3, {4, 7}},            // enters at x = 0
      {3 * c + 100, 0, -c / 2, c / 2, 12, 4, 3, {2, 9}},  // (3, 0), (2, 0) .. (0, 2), out
      {c - 1, c - 1, 0, 0, 5, 4, 3, {0, 0}},          // one cell, every sample
      {-1, 0, 0, c, 3, 4, 3, {}},                     // one voxel left of the slice
      {4 * c, 0, 0, c, 3, 4, 3, {}},                  // just right of it
      {c, 0, c, c, 10, 4, 3, {1, 11}},                // the diagonal (1, 0) .. (3, 2)
      {3 * c, 0, -c, c, 3, 4, 3, {3, 9}},             // the antidiagonal: (3, 0), (2, 1), (1, 2)
      // Rises through the three rows; the smallest offset, (1, 0), lies
      // inside the run of samples, not at its end.
      {0, 2 * c, c / 4, -c / 4, 16, 4, 3, {1, 8}},
      {INT32_MAX, 0, 1, 0, 3, 4, 3, {}},              // wraps to INT32_MIN: never inside
  };
  for (const Case& k : cases) {
    const MinMax walk = bounds::RowCellsByWalk(k.x0, k.y0, k.sx, k.sy, k.count, k.w, k.h);
    const MinMax fast = bounds::RowCells(k.x0, k.y0, k.sx, k.sy, k.count, k.w, k.h);
    EXPECT_EQ(walk, k.want) << k.x0 << " " << k.y0 << ": " << Show(walk);
    EXPECT_EQ(fast, k.want) << k.x0 << " " << k.y0 << ": " << Show(fast);
  }
}

TEST(CheckBounds, IntPartsEqualTheWalk) {
  Draw d(1223);
  int kept = 0;
  for (int n = 0; n < 200000; ++n) {
    const int64_t bound = d.Between(0, 3) == 0 ? 0 : d.Extent();
    const int32_t start = d.Position(std::max<int64_t>(bound, 1)), step = d.Step();
    const int32_t count = d.Count();
    const MinMax fast = bounds::IntParts(start, step, count, bound);
    const MinMax walk = bounds::IntPartsByWalk(start, step, count, bound);
    ASSERT_EQ(fast, walk) << "start " << start << " step " << step << " count " << count
                          << " bound " << bound << ": " << Show(fast) << " against "
                          << Show(walk);
    kept += !walk.empty();
  }
  EXPECT_GT(kept, 100000);
}

// The reads of a whole one-pass call: the bound of every row's cells in its
// two slices, rows stepped with wrap-around.
TEST(CheckBounds, OnePassCallReadsFollowTheRows) {
  Draw d(77);
  for (int n = 0; n < 3000; ++n) {
    const int32_t rows = int32_t(d.Between(1, 40));
    MprOblSagiCoroBlock b(rows);
    b->sliceWidth = int32_t(d.Between(1, 300));
    b->sliceHeight = int32_t(d.Between(1, 300));
    b->volOffset = int32_t(d.Between(-100000, 100000));
    b->startX = d.Position(b->sliceWidth);
    b->startY = d.Position(b->sliceHeight);
    b->stepX = d.Step();
    b->stepY = d.Step();
    b->rowStepX = d.Step();
    b->rowStepY = d.Step();
    b->dstWidth = int32_t(d.Between(1, 512));
    b->dstHeight = rows;
    for (int32_t i = 0; i < rows; ++i) b[i] = {int16_t(d.Between(0, 20)), 0};
    const int64_t w = b->sliceWidth, pitch = w * b->sliceHeight;
    MinMax want;
    int32_t rx = b->startX, ry = b->startY;
    for (int32_t i = 0; i < rows; ++i) {
      const MinMax row = bounds::RowCellsByWalk(rx, ry, b->stepX, b->stepY, b->dstWidth, w,
                                                b->sliceHeight);
      const int64_t base = b->volOffset + int64_t(b[i].index) * pitch;
      if (!row.empty()) {
        want.add(base + row.lo);
        want.add(base + row.hi + w + 1 + pitch);
      }
      rx = bounds::Add32(rx, b->rowStepX);
      ry = bounds::Add32(ry, b->rowStepY);
    }
    MinMax got;
    for (const Access& a : AccessesOf(*b.get()))
      if (a.buffer == Buffer::kVol) {
        got.add(a.first);
        got.add(a.last);
      }
    ASSERT_EQ(got, want) << "call " << n << ": " << Show(got) << " against " << Show(want);
  }
}

}  // namespace
}  // namespace tarvelin::toolkit

namespace tarvelin::toolkit {
namespace {

// Slices of INT32_MAX x INT32_MAX voxels put slice 2 past 64-bit offsets:
// each such call is refused with a message, before anything is read or
// written, and slice 0 of the same size is still listed exactly.
TEST(CheckBounds, SliceOffsetsPast64BitsRefused) {
  std::vector<int16_t> vol(64, 1), dst(512, 0), tmp(64, 0);
  const int64_t big = INT32_MAX;
  auto refused = [&](const std::function<void()>& call, const char* name) {
    try {
      call();
      ADD_FAILURE() << name << ": accepted";
    } catch (const CheckError& e) {
      EXPECT_NE(std::string(e.what()).find(name), std::string::npos) << e.what();
      EXPECT_NE(std::string(e.what()).find("past any buffer"), std::string::npos) << e.what();
    }
    EXPECT_TRUE(std::all_of(dst.begin(), dst.end(), [](int16_t x) { return x == 0; })) << name;
  };

  MprOblSagiCoroBlock plane(1);
  plane->sliceWidth = plane->sliceHeight = INT32_MAX;
  plane->dstWidth = plane->dstHeight = 1;
  plane[0] = {0, 0};
  const auto acc = AccessesOf(*plane.get());
  ASSERT_FALSE(acc.empty());
  EXPECT_EQ(acc[0].first, 0);
  EXPECT_EQ(acc[0].last, big + 1 + big * big);
  plane[0] = {2, 0};
  refused([&] {
    CheckedMprOblSagiCoro(dst.data(), Extent(dst.size()), vol.data(), Extent(vol.size()),
                          plane.get());
  }, "MprOblSagiCoro");

  CurveMprSaCoBlock curve(1);
  curve->sliceWidth = curve->sliceHeight = INT32_MAX;
  curve->dstWidth = curve->dstHeight = 1;
  curve->sampleStride = 1;
  curve[0] = {-3, 0, 0, 0};
  refused([&] {
    CheckedCurveMprSaCo(dst.data(), Extent(dst.size()), vol.data(), Extent(vol.size()),
                        curve.get());
  }, "CurveMprSaCo");

  MprOblAxialBlock line(1);
  line->sliceWidth = line->sliceHeight = INT32_MAX;
  line->sampleCount = 1;
  line->sliceCount = 3;
  line->throughSlice.width = 1;
  line->throughSlice.rowCount = 1;
  refused([&] {
    CheckedMprOblAxial(dst.data(), Extent(dst.size()), tmp.data(), Extent(tmp.size()),
                       vol.data(), Extent(vol.size()), line.get());
  }, "MprOblAxial");

  MprSagiCoroBlock column(1);
  column->linesPerSlice = INT32_MAX;
  column->throughSlice.width = INT32_MAX;
  column->sampleCount = 1;
  column->sliceCount = INT32_MAX;
  column->throughSlice.rowCount = 1;
  refused([&] {
    CheckedMprSagiCoro(dst.data(), Extent(dst.size()), tmp.data(), Extent(tmp.size()),
                       vol.data(), Extent(vol.size()), column.get());
  }, "MprSagiCoro");
}

}  // namespace
}  // namespace tarvelin::toolkit

namespace tarvelin::toolkit {
namespace {

// The smallest residue of a progression modulo 2^32 equals the walk's, for
// steps that wrap once, often, every sample, or never, and for the steps
// whose residues take two or three values.
TEST(CheckBounds, SmallestModularEqualsTheWalk) {
  Draw d(3229);
  const uint32_t steps[] = {0u, 1u, UINT32_MAX, 1u << 31, (1u << 31) + 1, 1431655765u,
                            1431655766u, 4096u, 0u - 4096u};
  for (int n = 0; n < 20000; ++n) {
    const uint32_t c = uint32_t(d.Between(0, UINT32_MAX));
    const uint32_t b = d.Between(0, 1) ? steps[d.Between(0, 8)] : uint32_t(d.Between(0, UINT32_MAX));
    const int64_t count = n % 1000 == 0 ? d.Between(1, 1 << 22) : d.Between(1, 2000);
    ASSERT_EQ(bounds::SmallestModular(c, b, count), bounds::SmallestModularByWalk(c, b, count))
        << "c " << c << " b " << b << " n " << count;
  }
}

// Long wrapping rows, where the walk is the only other opinion.
TEST(CheckBounds, IntPartsOfLongWrappingRowsEqualTheWalk) {
  Draw d(4096);
  int wrapped = 0;
  for (int n = 0; n < 60; ++n) {
    const int64_t bound = d.Between(0, 2) == 0 ? 0 : d.Extent();
    const int32_t start = d.Position(std::max<int64_t>(bound, 1)), step = d.Step();
    const int32_t count = int32_t(d.Between(1 << 18, 1 << 22));
    wrapped += bounds::Wraps(start, step, count);
    ASSERT_EQ(bounds::IntParts(start, step, count, bound),
              bounds::IntPartsByWalk(start, step, count, bound))
        << "start " << start << " step " << step << " count " << count << " bound " << bound;
  }
  EXPECT_GT(wrapped, 20);
}

// The oblique axial line's offsets: random rows, short and long, widths of
// any sign; wrapping rows walked within the budget or left to the caller.
TEST(CheckBounds, LineCellsEqualTheWalk) {
  Draw d(1717);
  int spent = 0;
  for (int n = 0; n < 100000; ++n) {
    const int64_t w = d.Between(0, 9) == 0 ? d.Between(-5, 0) : d.Extent();
    const int32_t x0 = d.Position(std::max<int64_t>(w, 1)), y0 = d.Position(300);
    const int32_t sx = d.Step(), sy = d.Step();
    const int32_t count = n % 2000 == 0 ? int32_t(d.Between(1 << 20, 1 << 22)) : d.Count();
    bounds::WalkBudget budget;
    const MinMax fast = bounds::LineCells(x0, y0, sx, sy, count, w, &budget);
    const MinMax walk = bounds::LineCellsByWalk(x0, y0, sx, sy, count, w);
    if (budget.spent) {
      EXPECT_TRUE(bounds::Wraps(x0, sx, count) || bounds::Wraps(y0, sy, count));
      EXPECT_GT(count, bounds::WalkBudget::kSamples);
      ++spent;
      continue;
    }
    ASSERT_EQ(fast, walk) << "x0 " << x0 << " y0 " << y0 << " stepX " << sx << " stepY " << sy
                          << " count " << count << " width " << w << ": " << Show(fast)
                          << " against " << Show(walk);
  }
  EXPECT_GT(spent, 0);
}

// Rows that trade one row for a column per sample keep the offsets within
// one voxel (width 1, stepY = -stepX) while both integer parts cross 2^19
// values: the runs are the most there can be, and still exact.
TEST(CheckBounds, LineCellsWithTheMostRuns) {
  const int32_t count = (1 << 19) + 5;
  const MinMax fast = bounds::LineCells(INT32_MIN + 7, INT32_MAX - 7, 8191, -8191, count, 1);
  EXPECT_EQ(fast, bounds::LineCellsByWalk(INT32_MIN + 7, INT32_MAX - 7, 8191, -8191, count, 1));
  EXPECT_LE(fast.hi - fast.lo, 2) << Show(fast);
}

// A budget is shared by the rows of a call: wrapping rows are walked until
// it would be exceeded, rows that do not wrap take nothing from it.
TEST(CheckBounds, RowCellsWithinTheWalkBudget) {
  bounds::WalkBudget budget;
  const int32_t wrapCount = 1 << 18;  // stepX 1 << 16 wraps every 2^16 samples
  for (int i = 0; i < 4; ++i) {
    const MinMax row = bounds::RowCells(0, 4096, 1 << 16, 0, wrapCount, 100, 3, &budget);
    EXPECT_EQ(row, bounds::RowCellsByWalk(0, 4096, 1 << 16, 0, wrapCount, 100, 3)) << i;
    EXPECT_FALSE(budget.spent) << i;
  }
  EXPECT_EQ(budget.samples, 0);
  EXPECT_EQ(bounds::RowCells(0, 4096, 4096, 0, INT32_MAX / 4096, 100, 3, &budget), (MinMax{100, 199}));
  EXPECT_FALSE(budget.spent);
  EXPECT_TRUE(bounds::RowCells(INT32_MAX, 4096, 1 << 16, 0, 2, 100, 3, &budget).empty());
  EXPECT_TRUE(budget.spent);
}

}  // namespace
}  // namespace tarvelin::toolkit
