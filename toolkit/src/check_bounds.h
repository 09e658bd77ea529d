// Bounds of Fixed12 sample positions for the checked calls, in bounded time.
//
// The samplers step a Fixed12 position v(j) = start + j * step (32-bit
// wrap-around) along a row and use its integer part v >> 12. Where the row
// does not wrap (checked in 64 bits), v(j) is an arithmetic progression: the
// samples inside [0, n) form one interval of j found by a division, and the
// integer parts are monotone in j, so their extremes lie at the ends of it.
// Where one position wraps, its values are a progression modulo 2^32, whose
// smallest member a floor sum finds in O(log^2) steps (SmallestModular).
// Rows that step two coupled positions and wrap have no such form: they are
// walked sample by sample within a budget per call (WalkBudget). The walks
// stay here as the reference the bounded forms are tested against.
#ifndef TARVELIN_TOOLKIT_CHECK_BOUNDS_H_
#define TARVELIN_TOOLKIT_CHECK_BOUNDS_H_

#include <algorithm>
#include <cstdint>

namespace tarvelin::toolkit::bounds {

// a + b with 32-bit wrap-around, as the samplers step their positions.
inline int32_t Add32(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
}

// Running minimum and maximum of a set of int64 values.
struct MinMax {
  int64_t lo = INT64_MAX, hi = INT64_MIN;
  void add(int64_t v) {
    lo = std::min(lo, v);
    hi = std::max(hi, v);
  }
  bool empty() const { return lo > hi; }
  bool operator==(const MinMax&) const = default;
};

// Samples a call may walk where two coupled positions wrap around 32 bits:
// 2^20 (a few milliseconds of walking), plus a few per row of a block of
// many rows, as much as bounding a row that does not wrap costs. A row that
// would need more leaves the budget spent and is not walked; the checked
// call refuses it.
struct WalkBudget {
  static constexpr int64_t kSamples = int64_t{1} << 20;
  static constexpr int64_t kSamplesPerRow = 16;
  explicit WalkBudget(int64_t rows = 0)
      : total(kSamples + kSamplesPerRow * std::max<int64_t>(rows, 0)), samples(total) {}
  int64_t total, samples;
  bool spent = false;
  // Takes `count` samples from the budget; false (and spent) when it has
  // fewer left.
  bool take(int64_t count) {
    if (spent || count > samples) return !(spent = true);
    samples -= count;
    return true;
  }
};

// Whether start + j * step leaves the 32-bit range for some j in [0, count).
bool Wraps(int32_t start, int32_t step, int32_t count);

// The smallest of (c + j * b) mod 2^32 over j in [0, n), n >= 1.
uint32_t SmallestModular(uint32_t c, uint32_t b, int64_t n);
uint32_t SmallestModularByWalk(uint32_t c, uint32_t b, int64_t n);

// Integer parts of the `count` Fixed12 positions start, start + step, ...
// With `bound` > 0 only those in [0, bound) are kept, as the bounded
// samplers test them. Exact in O(log^2) steps, wrapping or not.
MinMax IntParts(int32_t start, int32_t step, int32_t count, int64_t bound = 0);
MinMax IntPartsByWalk(int32_t start, int32_t step, int32_t count, int64_t bound = 0);

// Offsets yi * width + xi of the samples of one row, (xi, yi) the integer
// parts of (x0 + j * stepX, y0 + j * stepY) for j in [0, count), counting
// only those inside the width x height slice (0 <= xi < width,
// 0 <= yi < height): the one-pass reformats' rows. Constant time where
// neither position wraps; a wrapping row is walked if `budget` (none:
// unlimited) has room for it, else the result is empty and budget->spent.
MinMax RowCells(int32_t x0, int32_t y0, int32_t stepX, int32_t stepY, int32_t count,
                int64_t width, int64_t height, WalkBudget* budget = nullptr);
MinMax RowCellsByWalk(int32_t x0, int32_t y0, int32_t stepX, int32_t stepY, int32_t count,
                      int64_t width, int64_t height);

// Offsets yi * width + xi of every sample of one row, with no bounds test:
// the oblique axial line. Where neither position wraps, at most 2^20 + 1
// runs of one integer part are visited (a 32-bit position has 2^20 integer
// parts); a wrapping row is walked as in RowCells, within `budget`.
MinMax LineCells(int32_t x0, int32_t y0, int32_t stepX, int32_t stepY, int32_t count,
                 int64_t width, WalkBudget* budget = nullptr);
MinMax LineCellsByWalk(int32_t x0, int32_t y0, int32_t stepX, int32_t stepY, int32_t count,
                       int64_t width);

}  // namespace tarvelin::toolkit::bounds

#endif  // TARVELIN_TOOLKIT_CHECK_BOUNDS_H_
