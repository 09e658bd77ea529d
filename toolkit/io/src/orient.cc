// Reorientation to the canonical axial stack: i -> patient left, j ->
// posterior, k -> superior (DICOM's LPS patient coordinates), so that every
// reader hands the planners a volume whose views come out the right way round.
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
  Volume out(nsize, nspacing, v.indexToPhysical(originIndex), ndir);
  const int16_t* in = v.data();
  int16_t* o = out.data();
  // Offsets as integers: stepping a pointer backwards past the first voxel
  // would leave the array.
  for (int32_t k = 0; k < nsize[2]; ++k)
    for (int32_t j = 0; j < nsize[1]; ++j) {
      const int64_t row = base + k * step[2] + j * step[1];
      for (int32_t i = 0; i < nsize[0]; ++i) *o++ = in[row + i * step[0]];
    }

  const std::vector<double>& pos = v.slicePositions();
  if (!pos.empty()) {
    if (src[2] == 2) {
      std::vector<double> np(pos.size());
      for (size_t m = 0; m < pos.size(); ++m)
        np[m] = flip[2] ? -pos[pos.size() - 1 - m] : pos[m];
      out.setSlicePositions(std::move(np));
    } else {
      out.notes.push_back(
          "warning: uneven slice gaps now lie across the columns or rows; their mean spacing "
          "is used");
    }
  }
  out.notes = std::move(v.notes);
  out.notes.push_back("orientation: stored " + stored + ", reoriented to LPS (axial stack)");
  v = std::move(out);
}

}  // namespace tarvelin::toolkit::io_detail
