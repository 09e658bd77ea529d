#include "tarvelin/resample.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "tarvelin/centerline.h"
#include "tarvelin/check.h"
#include "tarvelin/geometry.h"
#include "tarvelin/plan.h"
#include "tarvelin/render.h"

namespace tarvelin::toolkit {
namespace {

constexpr double kPi = 3.14159265358979323846;
// Direction entries this close to the identity's count as patient-aligned:
// across 1000 voxels the axes then stray by less than 1/1000 of a voxel.
constexpr double kAlignedTolerance = 1e-6;

std::string Num(double v, const char* format = "%.4g") {
  char b[48];
  std::snprintf(b, sizeof b, format, v);
  return b;
}

// Source voxels one MprOblSagiCoro call may read for the slice pair (k, k + 1):
// an inside position in the last row and column of slice k + 1 reads up to
// sliceWidth + 1 voxels past it. Calls that blend into the last slice read
// from a copy of the last two slices followed by repeats of the last row.
struct LastSlices {
  int32_t firstSlice = 0;  // slices() - 2
  int64_t offset = 0;      // voxel index of firstSlice in the volume
  std::vector<int16_t> voxels;
};

LastSlices CopyLastSlices(const Volume& v) {
  LastSlices t;
  const size_t slice = size_t(v.width()) * size_t(v.height());
  t.firstSlice = v.slices() - 2;
  t.offset = int64_t(size_t(t.firstSlice) * slice);
  const int16_t* from = v.slice(t.firstSlice);
  t.voxels.assign(from, from + 2 * slice);
  const int16_t* last = v.data() + (v.voxelCount() - size_t(v.width()));
  for (int r = 0; r < 2; ++r) t.voxels.insert(t.voxels.end(), last, last + v.width());
  return t;
}

}  // namespace

double ObliqueDegrees(const Volume& v) {
  double worst = 0;
  for (size_t c = 0; c < 3; ++c) {
    double norm = 0, best = 0;
    for (size_t r = 0; r < 3; ++r) {
      const double d = v.direction()[r][c];
      norm += d * d;
      best = std::max(best, std::fabs(d));
    }
    norm = std::sqrt(norm);
    const double cosine = norm > 0 ? std::min(1.0, best / norm) : 0;
    worst = std::max(worst, std::acos(cosine) * 180 / kPi);
  }
  return worst;
}

Volume ResampleToPatient(const Volume& v, const ResampleOptions& o) {
  if (v.width() < 1 || v.height() < 1 || v.slices() < 2 || v.data() == nullptr)
    throw PlanError("resampling to patient axes needs a volume of at least two slices");
  std::vector<double> zs(size_t(v.slices()));
  for (int32_t k = 0; k < v.slices(); ++k) zs[size_t(k)] = v.slicePosition(k);
  for (size_t k = 1; k < zs.size(); ++k)
    if (!(zs[k] > zs[k - 1])) throw PlanError("slice positions must increase along the stack");
  if (v.voxelCount() > size_t(INT32_MAX))
    throw PlanError("resampling to patient axes: the source's " + std::to_string(v.voxelCount()) +
                    " voxels are more than the exports address (2^31 - 1)");
  if (v.slices() > 32767)
    throw PlanError("resampling to patient axes: " + std::to_string(v.slices()) +
                    " slices, at most 32767 allowed");

  // Output spacing per patient axis: that of the closest source axis.
  const Mat3& d = v.direction();
  const Vec3 sourceSpacing{v.spacing()[0], v.spacing()[1], zs.back() / double(zs.size() - 1)};
  Vec3 spacing{};
  for (size_t r = 0; r < 3; ++r) {
    size_t best = 0;
    for (size_t c = 1; c < 3; ++c)
      if (std::fabs(d[r][c]) > std::fabs(d[r][best])) best = c;
    spacing[r] = o.spacing[r] != 0 ? o.spacing[r] : sourceSpacing[best];
    if (!(spacing[r] > 0) || !std::isfinite(spacing[r]))
      throw PlanError("resampling to patient axes: spacing " + Num(spacing[r]) +
                      " mm along axis " + std::to_string(r) + " must be positive");
  }

  // The patient-space box of the source voxel centres.
  const Vec3 ext = VoxelMmExtent(v);
  Vec3 lo{1e300, 1e300, 1e300}, hi{-1e300, -1e300, -1e300};
  for (int c = 0; c < 8; ++c) {
    const Vec3 p =
        FromVoxelMm(v, {c & 1 ? ext[0] : 0, c & 2 ? ext[1] : 0, c & 4 ? ext[2] : 0}, Frame::kLps);
    for (size_t a = 0; a < 3; ++a) {
      lo[a] = std::min(lo[a], p[a]);
      hi[a] = std::max(hi[a], p[a]);
    }
  }
  // Enough samples to reach the far side of the box (a sliver of a voxel
  // past it is not worth one more).
  std::array<double, 3> count{};
  for (size_t a = 0; a < 3; ++a) count[a] = std::ceil((hi[a] - lo[a]) / spacing[a] - 1e-6) + 1;
  const double total = count[0] * count[1] * count[2];
  std::string sizeText = Num(count[0], "%.0f") + " x " + Num(count[1], "%.0f") + " x " +
                         Num(count[2], "%.0f") + " voxels";
  if (!(total <= double(o.maxVoxels)) || !std::isfinite(total))
    throw PlanError("resampling to patient axes would make " + sizeText + " (" + Num(total, "%.3g") +
                    "), more than the limit of " + std::to_string(o.maxVoxels) + " voxels");
  for (size_t a = 0; a < 3; ++a)
    if (!(count[a] <= kMaxResampleAxis))
      throw PlanError("resampling to patient axes would make " + sizeText + ", more than " +
                      std::to_string(kMaxResampleAxis) + " along an axis");
  const std::array<int32_t, 3> size{int32_t(count[0]), int32_t(count[1]), int32_t(count[2])};

  // Already on patient axes, evenly spaced and asked for its own spacing:
  // the voxels as they are (the exports' interpolation would round them).
  bool aligned = v.slicePositions().empty() || v.slices() < 3;
  for (size_t r = 0; r < 3; ++r)
    for (size_t c = 0; c < 3; ++c)
      aligned = aligned && std::fabs(d[r][c] - (r == c ? 1.0 : 0.0)) <= kAlignedTolerance;
  for (size_t a = 0; a < 3; ++a)
    aligned = aligned && std::fabs(spacing[a] - v.spacing()[a]) <= 1e-9 * v.spacing()[a];
  if (aligned) {
    Volume same(v.size(), v.spacing(), v.origin(), kIdentityDirection);
    std::copy(v.voxels().begin(), v.voxels().end(), same.voxels().begin());
    same.acquisition = v.acquisition;
    same.notes = v.notes;
    same.notes.push_back("already on patient axes: not resampled, voxels unchanged");
    return same;
  }

  int16_t fill = -1000;
  if (o.fill) {
    fill = *o.fill;
  } else if (!v.acquisition.hounsfield) {
    fill = *std::min_element(v.voxels().begin(), v.voxels().end());
  }

  Volume out(size, spacing, lo, kIdentityDirection);
  out.acquisition = v.acquisition;

  // Output row (j, k) runs from lo + (0, j, k) * spacing along patient x;
  // in the source's voxel mm that is a segment along the image of +x.
  const Vec3 along = DirectionToVoxelMm(v, {1, 0, 0}, Frame::kLps);
  const LastSlices tail = CopyLastSlices(v);
  const Extent volExt(v.voxelCount()), tailExt(tail.voxels.size());
  const int32_t rows = size[1] * size[2];
  ForEachBand(rows, o.threads, [&](int, int32_t begin, int32_t end) {
    // One call writes column 0 of up to 512 rows, 512 voxels apart.
    std::vector<int16_t> dst(size_t(kFixedRowPitch) * size_t(kFixedRowPitch), 0);
    const Extent dstExt(dst.size());
    TiltedPlan tp;
    for (int32_t row = begin; row < end; ++row) {
      const int32_t j = row % size[1], k = row / size[1];
      int16_t* line = out.slice(k) + size_t(j) * size_t(size[0]);
      std::fill(line, line + size[0], fill);
      // Chunks of at most 512 samples, each with its own rounded start, so
      // the Fixed12 steps drift by at most 512 of their roundings.
      for (int32_t c0 = 0; c0 < size[0]; c0 += kFixedRowPitch) {
        const int32_t n = std::min(kFixedRowPitch, size[0] - c0);
        const Vec3 start{lo[0] + c0 * spacing[0], lo[1] + j * spacing[1], lo[2] + k * spacing[2]};
        CenterlineRow seg{ToVoxelMm(v, start, Frame::kLps), along};
        int32_t first = 0;
        if (!RowPlan(v, seg, n, spacing[0], fill, tp, first)) continue;
        const int32_t m = int32_t(tp.rows.size());
        // Runs of samples that read the last slice go to the tail copy.
        for (int32_t r0 = 0; r0 < m;) {
          const bool last = tp.rows[size_t(r0)].slice == tail.firstSlice;
          int32_t r1 = r0 + 1;
          while (r1 < m && (tp.rows[size_t(r1)].slice == tail.firstSlice) == last) ++r1;
          auto block = MakeBlock(tp, r0, r1);
          const int16_t* vol = v.data();
          Extent readable = volExt;
          if (last) {
            block->volOffset -= int32_t(tail.offset);
            vol = tail.voxels.data();
            readable = tailExt;
          }
          if (o.checked)
            CheckedMprOblSagiCoro(dst.data(), dstExt, vol, readable, block.get());
          else
            MprOblSagiCoro(dst.data(), vol, block.get());
          for (int32_t r = r0; r < r1; ++r)
            line[c0 + first + r] = dst[size_t(r) * size_t(kFixedRowPitch)];
          r0 = r1;
        }
      }
    }
  });

  out.notes = v.notes;
  // The reader's "not resampled" no longer holds.
  for (std::string& note : out.notes) {
    const size_t at = note.find(", not resampled");
    if (at != std::string::npos) note.erase(at, 15);
  }
  out.notes.push_back("resampled to patient axes (source " + Num(ObliqueDegrees(v), "%.1f") +
                      " degrees off them): " + sizeText + " at " + Num(spacing[0]) + " x " +
                      Num(spacing[1]) + " x " + Num(spacing[2]) +
                      " mm covering the source's bounding box, fill " + std::to_string(fill) +
                      " outside it");
  return out;
}

}  // namespace tarvelin::toolkit
