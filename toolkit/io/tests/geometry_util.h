// Checks that a volume read back shows the same anatomy as the one written:
// every voxel of `got` sits at a physical point where `want` has the same value.
#ifndef TARVELIN_IO_TESTS_GEOMETRY_UTIL_H_
#define TARVELIN_IO_TESTS_GEOMETRY_UTIL_H_

#include <gtest/gtest.h>

#include <cmath>

#include "tarvelin/volume.h"

namespace tarvelin::toolkit::testing {

// Voxels numbered so that each value names its position.
inline Volume NumberedVolume(std::array<int32_t, 3> size, Vec3 spacing, Vec3 origin, Mat3 dir) {
  Volume v(size, spacing, origin, dir);
  for (int32_t k = 0; k < size[2]; ++k)
    for (int32_t j = 0; j < size[1]; ++j)
      for (int32_t i = 0; i < size[0]; ++i) v.at(i, j, k) = int16_t(i + 10 * j + 100 * k - 300);
  return v;
}

// Inverse of Volume::indexToPhysical for an invertible direction*spacing.
inline Vec3 PhysicalToIndex(const Volume& v, const Vec3& p) {
  double m[3][3];
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) m[r][c] = v.direction()[size_t(r)][size_t(c)] * v.spacing()[size_t(c)];
  const double det = m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1]) -
                     m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0]) +
                     m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0]);
  double inv[3][3];
  inv[0][0] = (m[1][1] * m[2][2] - m[1][2] * m[2][1]) / det;
  inv[0][1] = (m[0][2] * m[2][1] - m[0][1] * m[2][2]) / det;
  inv[0][2] = (m[0][1] * m[1][2] - m[0][2] * m[1][1]) / det;
  inv[1][0] = (m[1][2] * m[2][0] - m[1][0] * m[2][2]) / det;
  inv[1][1] = (m[0][0] * m[2][2] - m[0][2] * m[2][0]) / det;
  inv[1][2] = (m[0][2] * m[1][0] - m[0][0] * m[1][2]) / det;
  inv[2][0] = (m[1][0] * m[2][1] - m[1][1] * m[2][0]) / det;
  inv[2][1] = (m[0][1] * m[2][0] - m[0][0] * m[2][1]) / det;
  inv[2][2] = (m[0][0] * m[1][1] - m[0][1] * m[1][0]) / det;
  Vec3 d{p[0] - v.origin()[0], p[1] - v.origin()[1], p[2] - v.origin()[2]};
  Vec3 idx{};
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) idx[size_t(r)] += inv[r][c] * d[size_t(c)];
  return idx;
}

inline void ExpectSameAnatomy(const Volume& want, const Volume& got, double tol = 1e-3) {
  ASSERT_EQ(want.voxelCount(), got.voxelCount());
  int failures = 0;
  for (int32_t k = 0; k < got.slices(); ++k)
    for (int32_t j = 0; j < got.height(); ++j)
      for (int32_t i = 0; i < got.width(); ++i) {
        const Vec3 p = got.indexToPhysical({double(i), double(j), double(k)});
        const Vec3 q = PhysicalToIndex(want, p);
        const int32_t qi = int32_t(std::lround(q[0])), qj = int32_t(std::lround(q[1])),
                      qk = int32_t(std::lround(q[2]));
        bool ok = std::fabs(q[0] - qi) < tol && std::fabs(q[1] - qj) < tol &&
                  std::fabs(q[2] - qk) < tol && qi >= 0 && qj >= 0 && qk >= 0 &&
                  qi < want.width() && qj < want.height() && qk < want.slices() &&
                  want.at(qi, qj, qk) == got.at(i, j, k);
        if (!ok && ++failures < 5) {
          ADD_FAILURE() << "voxel " << i << "," << j << "," << k << " maps to " << q[0] << ","
                        << q[1] << "," << q[2];
        }
      }
  EXPECT_EQ(failures, 0);
}

// The canonical axes: each column of the direction has a positive dominant
// component on its own patient axis (i -> L, j -> P, k -> S).
inline void ExpectCanonicalAxes(const Volume& v) {
  for (int c = 0; c < 3; ++c)
    for (int r = 0; r < 3; ++r)
      if (r != c) {
        EXPECT_LT(std::fabs(v.direction()[size_t(r)][size_t(c)]),
                  std::fabs(v.direction()[size_t(c)][size_t(c)]));
      }
  for (int c = 0; c < 3; ++c) EXPECT_GT(v.direction()[size_t(c)][size_t(c)], 0) << "axis " << c;
}

}  // namespace tarvelin::toolkit::testing

#endif  // TARVELIN_IO_TESTS_GEOMETRY_UTIL_H_
