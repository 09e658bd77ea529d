// Reorientation to the canonical axial stack: i -> patient left, j ->
// posterior, k -> superior (DICOM's LPS patient coordinates), so that every
// reader hands the planners a volume whose views come out the right way round.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <sstream>

#include "io_internal.h"

namespace tarvelin::toolkit::io_detail {

namespace {

// Largest angle (degrees) between an axis and its patient axis for the volume
// to count as aligned with the patient axes.
constexpr double kAlignedDegrees = 0.5;
constexpr double kPi = 3.14159265358979323846;

char AxisLetter(int patientAxis, bool positive) {
  static const char kPos[3] = {'L', 'P', 'S'};
  static const char kNeg[3] = {'R', 'A', 'I'};
  return positive ? kPos[patientAxis] : kNeg[patientAxis];
}

// Reverses the voxels of `v` along every axis with flip[axis] set.
void FlipInPlace(Volume& v, const bool flip[3]) {
  const size_t w = size_t(v.width()), h = size_t(v.height()), s = size_t(v.slices());
  int16_t* d = v.data();
  if (flip[0])
    for (size_t row = 0; row < h * s; ++row) std::reverse(d + row * w, d + row * w + w);
  if (flip[1])
    for (size_t k = 0; k < s; ++k)
      for (size_t j = 0; j < h / 2; ++j)
        std::swap_ranges(d + (k * h + j) * w, d + (k * h + j) * w + w, d + (k * h + h - 1 - j) * w);
  if (flip[2])
    for (size_t k = 0; k < s / 2; ++k)
      std::swap_ranges(d + k * h * w, d + k * h * w + h * w, d + (s - 1 - k) * h * w);
}

}  // namespace

void Canonicalize(Volume& v) {
  const Mat3& d = v.direction();
  int dominant[3];
  bool positive[3];
  double worstDegrees = 0;
  for (int a = 0; a < 3; ++a) {
    double norm = 0;
    for (int r = 0; r < 3; ++r) norm += d[r][a] * d[r][a];
    norm = std::sqrt(norm);
    int best = 0;
    for (int r = 1; r < 3; ++r)
      if (std::fabs(d[r][a]) > std::fabs(d[best][a])) best = r;
    dominant[a] = best;
    positive[a] = d[best][a] > 0;
    const double c = norm > 0 ? std::fabs(d[best][a]) / norm : 0;
    worstDegrees = std::fmax(worstDegrees, std::acos(std::fmin(1.0, c)) * 180 / kPi);
  }
  std::string stored;
  for (int a = 0; a < 3; ++a) stored += AxisLetter(dominant[a], positive[a]);

  const bool permutation = dominant[0] != dominant[1] && dominant[1] != dominant[2] &&
                           dominant[0] != dominant[2];
  const bool oblique = worstDegrees > kAlignedDegrees;
  if (!permutation) {
    std::ostringstream s;
    s << "orientation: oblique, no axis close to a patient axis; axes kept as stored";
    v.notes.push_back(s.str());
    return;
  }
  if (oblique) {
    char buf[160];
    std::snprintf(buf, sizeof buf,
                  "orientation: oblique (up to %.1f degrees from the patient axes); nearest "
                  "stored axes %s, not resampled",
                  worstDegrees, stored.c_str());
    v.notes.push_back(buf);
  }
  if (stored == "LPS") {
    if (!oblique) v.notes.push_back("orientation: LPS (axial), as stored");
    return;
  }

  // New axis n is old axis src[n], reversed when flip[n].
  int src[3];
  bool flip[3];
  for (int a = 0; a < 3; ++a) {
    src[dominant[a]] = a;
    flip[dominant[a]] = !positive[a];
  }
  const auto& osize = v.size();
  const int64_t ostride[3] = {1, int64_t(osize[0]), int64_t(osize[0]) * osize[1]};
  std::array<int32_t, 3> nsize;
  Vec3 nspacing;
  Mat3 ndir{};
  int64_t base = 0;
  int64_t step[3];
  Vec3 originIndex{0, 0, 0};
  for (int n = 0; n < 3; ++n) {
    const int a = src[n];
    nsize[n] = osize[a];
    nspacing[n] = v.spacing()[a];
    const double sgn = flip[n] ? -1.0 : 1.0;
    for (int r = 0; r < 3; ++r) ndir[r][n] = sgn * d[r][a];
    if (flip[n]) {
      base += int64_t(osize[a] - 1) * ostride[a];
      step[n] = -ostride[a];
      originIndex[a] = osize[a] - 1;
    } else {
      step[n] = ostride[a];
    }
  }
  // Flips alone (a RAS NIfTI, a feet-first stack) are done in place, so that
  // reading a volume never holds two copies of it; a permutation copies.
  const bool flipsOnly = src[0] == 0 && src[1] == 1 && src[2] == 2;
  Volume out;
  if (flipsOnly) {
    const Vec3 first = v.indexToPhysical(originIndex);
    FlipInPlace(v, flip);
    out = Volume::View(v.data(), nsize, nspacing, first, ndir);
  } else {
    out = Volume(nsize, nspacing, v.indexToPhysical(originIndex), ndir);
    const int16_t* in = v.data();
    int16_t* o = out.data();
    // Offsets as integers: stepping a pointer backwards past the first voxel
    // would leave the array.
    for (int32_t k = 0; k < nsize[2]; ++k)
      for (int32_t j = 0; j < nsize[1]; ++j) {
        const int64_t row = base + k * step[2] + j * step[1];
        for (int32_t i = 0; i < nsize[0]; ++i) *o++ = in[row + i * step[0]];
      }
  }

  std::vector<std::string> notes = std::move(v.notes);
  out.acquisition = v.acquisition;
  // The shear of a tilted stack follows its in-plane axes; it only has a
  // meaning while the stack stays the slice axis.
  Acquisition& acq = out.acquisition;
  if (acq.shearX != 0 || acq.shearY != 0) {
    const double old[2] = {acq.shearX, acq.shearY};
    acq.shearX = acq.shearY = 0;
    if (dominant[2] == 2) {
      const double stack = flip[2] ? -1 : 1;
      acq.shearX = old[src[0]] * (flip[0] ? -1 : 1) * stack;
      acq.shearY = old[src[1]] * (flip[1] ? -1 : 1) * stack;
      if (flip[2]) {
        // The new first slice is the old last one, which lies off the
        // stacked position by the whole extent's shear.
        const double extent = v.slicePosition(v.slices() - 1);
        Vec3 first = out.origin();
        for (int r = 0; r < 3; ++r)
          first[size_t(r)] += extent * (old[0] * d[size_t(r)][0] + old[1] * d[size_t(r)][1]);
        out.setOrigin(first);
      }
    }
  }
  const std::vector<double>& pos = v.slicePositions();
  if (!pos.empty()) {
    // Positions along the new axis that the stack axis became, from its
    // first voxel.
    std::vector<double> np(pos.size());
    for (size_t m = 0; m < pos.size(); ++m)
      np[m] = flip[dominant[2]] ? pos.back() - pos[pos.size() - 1 - m] : pos[m] - pos.front();
    const int axis = dominant[2];
    if (axis == 2) {
      out.setSlicePositions(std::move(np));
    } else {
      // Only the stack axis may carry real positions: resample this one to
      // even spacing so that every distance across it stays true.
      out = ResampleToEvenSpacing(out, axis, np);
      const char* name = axis == 0 ? "columns (x)" : "rows (y)";
      for (std::string& n : notes)
        if (n.rfind("uneven slice gaps", 0) == 0) n = n.substr(0, n.find(':'));
      char buf[240];
      std::snprintf(buf, sizeof buf,
                    "uneven slice gaps now lie along the %s: resampled to %d even positions "
                    "%.3f mm apart (bilinear between the two neighbouring images)",
                    name, out.size()[size_t(axis)], out.spacing()[size_t(axis)]);
      notes.push_back(buf);
    }
  }
  out.notes = std::move(notes);
  out.notes.push_back("orientation: stored " + stored + ", reoriented to LPS (axial stack)");
  if (out.owns()) {
    v = std::move(out);
  } else {  // flipped in place: v keeps its buffer and takes the new geometry
    v.setSpacing(out.spacing());
    v.setOrigin(out.origin());
    v.setDirection(out.direction());
    v.setSlicePositions(out.slicePositions());
    v.notes = std::move(out.notes);
    v.acquisition = out.acquisition;
  }
}

Volume ResampleToEvenSpacing(const Volume& v, int axis, const std::vector<double>& positions) {
  const size_t n = positions.size();
  if (n < 2 || axis < 0 || axis > 2 || size_t(v.size()[size_t(axis)]) != n)
    throw InputError("internal: slice positions do not match the volume");
  // The typical gap (the median) keeps the resolution of the evenly spaced
  // runs: their images are copied unchanged where the samples land on them.
  std::vector<double> gaps(n - 1);
  for (size_t m = 1; m < n; ++m) gaps[m - 1] = positions[m] - positions[m - 1];
  std::vector<double> sorted = gaps;
  std::nth_element(sorted.begin(), sorted.begin() + ptrdiff_t(sorted.size() / 2), sorted.end());
  const double extent = positions.back() - positions.front();
  double step = sorted[sorted.size() / 2];
  // A few very close images must not multiply the volume.
  step = std::max(step, extent / double(4 * (n - 1)));
  if (!(step > 0) || !std::isfinite(step))
    throw InputError("slice positions do not increase along the stack");
  const int64_t count = int64_t(std::floor(extent / step + 1e-6)) + 1;
  std::array<int32_t, 3> size = v.size();
  size[size_t(axis)] = int32_t(count);
  Vec3 spacing = v.spacing();
  spacing[size_t(axis)] = step;
  CheckVolumeDims("resampled volume", size[0], size[1], size[2]);
  Volume out(size, spacing, v.origin(), v.direction());
  out.notes = v.notes;
  out.acquisition = v.acquisition;
  const int64_t stride[3] = {1, int64_t(v.width()), int64_t(v.width()) * v.height()};
  const int64_t ostride[3] = {1, int64_t(size[0]), int64_t(size[0]) * size[1]};
  // Everything before the axis (inner) and after it (outer).
  const int64_t inner = stride[axis];
  const int64_t outer = int64_t(v.voxelCount()) / (inner * int64_t(n));
  const int16_t* in = v.data();
  int16_t* o = out.data();
  size_t m = 0;
  for (int64_t s = 0; s < count; ++s) {
    const double z = positions.front() + double(s) * step;
    while (m + 2 < n && positions[m + 1] <= z) ++m;
    const double f = std::clamp((z - positions[m]) / (positions[m + 1] - positions[m]), 0.0, 1.0);
    const int32_t w = int32_t(std::lround(f * 64));  // 64ths, as the stack axis is blended
    for (int64_t b = 0; b < outer; ++b) {
      const int16_t* a = in + b * inner * int64_t(n) + int64_t(m) * inner;
      const int16_t* c = a + inner;
      int16_t* d = o + b * ostride[axis] * count + s * ostride[axis];
      BlendRow(a, c, w, inner, d);
    }
  }
  return out;
}

void BlendRow(const int16_t* a, const int16_t* b, int32_t weight64, int64_t count, int16_t* dst) {
  if (weight64 <= 0) {
    std::copy(a, a + count, dst);
  } else if (weight64 >= 64) {
    std::copy(b, b + count, dst);
  } else {
    // Nearest of the weighted mean, halves up; the shift of a negative sum
    // is arithmetic (C++20).
    for (int64_t i = 0; i < count; ++i)
      dst[i] = int16_t((int32_t(a[i]) * (64 - weight64) + int32_t(b[i]) * weight64 + 32) >> 6);
  }
}

}  // namespace tarvelin::toolkit::io_detail
