// Bounds of Fixed12 sample positions for the checked calls, in constant time.
//
// The samplers step a Fixed12 position v(j) = start + j * step (32-bit
// wrap-around) along a row and use its integer part v >> 12. Where the row
// does not wrap (checked in 64 bits), v(j) is an arithmetic progression: the
// samples inside [0, n) form one interval of j found by a division, and the
// integer parts are monotone in j, so their extremes lie at the ends of it.
// A row that wraps is walked sample by sample. The walks stay here as the
// reference the constant-time forms are tested against.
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

// Integer parts of the `count` Fixed12 positions start, start + step, ...
// With `bound` > 0 only those in [0, bound) are kept, as the bounded
// samplers test them.
MinMax IntParts(int32_t start, int32_t step, int32_t count, int64_t bound = 0);
MinMax IntPartsByWalk(int32_t start, int32_t step, int32_t count, int64_t bound = 0);

// Offsets yi * width + xi of the samples of one row, (xi, yi) the integer
// parts of (x0 + j * stepX, y0 + j * stepY) for j in [0, count), counting
// only those inside the width x height slice (0 <= xi < width,
// 0 <= yi < height): the one-pass reformats' rows.
MinMax RowCells(int32_t x0, int32_t y0, int32_t stepX, int32_t stepY, int32_t count,
                int64_t width, int64_t height);
MinMax RowCellsByWalk(int32_t x0, int32_t y0, int32_t stepX, int32_t stepY, int32_t count,
                      int64_t width, int64_t height);

}  // namespace tarvelin::toolkit::bounds

#endif  // TARVELIN_TOOLKIT_CHECK_BOUNDS_H_
