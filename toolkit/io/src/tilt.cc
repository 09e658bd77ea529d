// Gantry-tilt correction: a CT series acquired with a tilted gantry has each
// slice displaced in-plane by its distance along the stack times the tilt's
// shear. Each slice is shifted back with the library's own bounded zoom
// (MprMagA at unit steps, panned by the slice's offset, the volume's lowest
// value outside), so the corrected voxels are the same on every platform.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

#include "io_internal.h"
#include "tarvelin/check.h"
#include "tarvelin/plan.h"

namespace tarvelin::toolkit::io_detail {

void CorrectGantryTilt(Volume& v) {
  Acquisition& a = v.acquisition;
  if ((a.shearX == 0 && a.shearY == 0) || v.slices() < 2 || v.voxelCount() == 0) return;
  const int32_t w = v.width(), h = v.height();
  const Vec3& sp = v.spacing();
  // The largest shift, at the slice farthest from the first.
  double worst = 0;
  for (int32_t k = 0; k < v.slices(); ++k) {
    const double z = v.slicePosition(k);
    const double sx = std::fabs(z * a.shearX / sp[0]), sy = std::fabs(z * a.shearY / sp[1]);
    if (sx >= w || sy >= h) {
      char buf[200];
      std::snprintf(buf, sizeof buf,
                    "gantry tilt correction would shift slice %d by %.1f x %.1f voxels, more "
                    "than the %d x %d slice",
                    int(k), sx, sy, int(w), int(h));
      throw InputError(buf);
    }
    worst = std::max(worst, std::hypot(sx * sp[0], sy * sp[1]));
  }
  const int16_t fill = *std::min_element(v.voxels().begin(), v.voxels().end());
  // The slice plus the zoom's two guard rows.
  std::vector<int16_t> src(size_t(h + 2) * size_t(w));
  std::vector<int16_t> dst(size_t(h) * size_t(w));
  for (int32_t k = 0; k < v.slices(); ++k) {
    const double z = v.slicePosition(k);
    std::copy(v.slice(k), v.slice(k) + size_t(w) * size_t(h), src.begin());
    // Corrected voxel (i, j) lies where the stored slice has (i - dx, j - dy).
    MprMagAParams p{};
    p.srcWidth = w;
    p.srcHeight = h;
    p.startX = ToFixed12(-z * a.shearX / sp[0], "tilt shift x");
    p.startY = ToFixed12(-z * a.shearY / sp[1], "tilt shift y");
    p.dstWidth = w;
    p.dstHeight = h;
    p.stepX = 4096;
    p.stepY = 4096;
    p.fillValue = fill;
    CheckedMprMagA(dst.data(), Extent(dst.size()), src.data(), Extent(src.size()), &p);
    std::copy(dst.begin(), dst.end(), v.slice(k));
  }
  char buf[240];
  std::snprintf(buf, sizeof buf,
                "gantry tilt %.2f degrees corrected: slices shifted in-plane by up to %.1f mm "
                "(the library's zoom, %d outside)",
                std::atan(std::hypot(a.shearX, a.shearY)) * 180 / 3.14159265358979323846, worst,
                int(fill));
  v.notes.push_back(buf);
  a.shearX = a.shearY = 0;
}

}  // namespace tarvelin::toolkit::io_detail
