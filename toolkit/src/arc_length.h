// Walking a polyline at equal arc length: the one walk behind the curves
// drawn on a slice (ResampleCurve, plan.cc) and the 3-D centrelines
// (ResampleCurve3, centerline.cc).
#ifndef TARVELIN_TOOLKIT_ARC_LENGTH_H_
#define TARVELIN_TOOLKIT_ARC_LENGTH_H_

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace tarvelin::toolkit {

// Visits `points` (two at least) at the arc lengths s = min(j * spacing,
// total) for j = 0 .. floor(total / spacing) (a whole multiple of spacing
// lands on the end despite rounding), calling emit(seg, f, s) for the point
// at fraction f of the segment points[seg - 1] -> points[seg].
// `distance(a, b)` is the length of the segment a -> b. Returns the total
// length, or nothing (and visits nothing) when there would be more than
// 100000 samples, far too many for any view, or the length is not finite.
template <class Point, class Distance, class Emit>
std::optional<double> WalkArcLength(const std::vector<Point>& points, double spacing,
                                    Distance distance, Emit emit) {
  std::vector<double> acc(points.size(), 0.0);
  for (size_t i = 1; i < points.size(); ++i)
    acc[i] = acc[i - 1] + distance(points[i - 1], points[i]);
  const double total = acc.back();
  const double n = std::floor(total / spacing + 1e-9) + 1;
  if (!(n <= 100000)) return std::nullopt;
  size_t seg = 1;
  for (int32_t j = 0; j < int32_t(n); ++j) {
    const double s = std::min(j * spacing, total);
    while (seg + 1 < points.size() && acc[seg] < s) ++seg;
    const double len = acc[seg] - acc[seg - 1];
    emit(seg, len > 0 ? (s - acc[seg - 1]) / len : 0, s);
  }
  return total;
}

}  // namespace tarvelin::toolkit

#endif  // TARVELIN_TOOLKIT_ARC_LENGTH_H_
