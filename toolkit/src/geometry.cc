#include "tarvelin/geometry.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <stdexcept>

#include "tarvelin/vec3.h"

namespace tarvelin::toolkit {
namespace {

// Adjugate divided by the determinant. The minus signs of the odd cofactors are folded in by
// swapping the two products, so r[0][1] starts with m[0][2] * m[2][1].
Mat3 Inverse(const Mat3& m) {
  const double det = m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1]) -
                     m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0]) +
                     m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0]);
  // Written as a negated comparison so that a NaN determinant is refused too. Orthonormal cosines
  // give +1 or -1, far from the threshold.
  if (!(std::fabs(det) > 1e-12) || !std::isfinite(det))
    throw PlanError("the volume's direction cosines are not invertible");
  Mat3 r;
  r[0][0] = (m[1][1] * m[2][2] - m[1][2] * m[2][1]) / det;
  r[0][1] = (m[0][2] * m[2][1] - m[0][1] * m[2][2]) / det;
  r[0][2] = (m[0][1] * m[1][2] - m[0][2] * m[1][1]) / det;
  r[1][0] = (m[1][2] * m[2][0] - m[1][0] * m[2][2]) / det;
  r[1][1] = (m[0][0] * m[2][2] - m[0][2] * m[2][0]) / det;
  r[1][2] = (m[0][2] * m[1][0] - m[0][0] * m[1][2]) / det;
  r[2][0] = (m[1][0] * m[2][1] - m[1][1] * m[2][0]) / det;
  r[2][1] = (m[0][1] * m[2][0] - m[0][0] * m[2][1]) / det;
  r[2][2] = (m[0][0] * m[1][1] - m[0][1] * m[1][0]) / det;
  return r;
}

// The columns of m are where the x, y and z axes end up, so m must be the direction matrix itself
// and not its transpose.
Vec3 Apply(const Mat3& m, const Vec3& p) {
  Vec3 r{0, 0, 0};
  for (size_t i = 0; i < 3; ++i)
    for (size_t j = 0; j < 3; ++j) r[i] += m[i][j] * p[j];
  return r;
}

using namespace vec3;

// A zero vector comes back unchanged instead of being divided by zero, so a view with no step in
// some direction reports a zero direction there.
Vec3 Unit(const Vec3& a) {
  const double n = Norm(a);
  return n > 0 ? Vec3{a[0] / n, a[1] / n, a[2] / n} : a;
}

// The z (voxel mm) that a blend between slices names.
double BlendZ(const Volume& v, const Blend& b) {
  const double z0 = v.slicePosition(b.slice);
  // The last slice has no successor to blend with, so its fraction is ignored. Otherwise, slices
  // at 10 and 14 mm with fraction 0.25 give 11 mm.
  if (b.slice + 1 >= v.slices()) return z0;
  return z0 + b.fraction * (v.slicePosition(b.slice + 1) - z0);
}

// LPS and RAS differ in the sign of the first two axes. The flip is its own inverse and has no
// offset, so it serves both ways and for directions as well as points.
Vec3 RasFlip(const Vec3& p) { return {-p[0], -p[1], p[2]}; }

// Patient LPS of a point in voxel mm.
Vec3 Patient(const Volume& v, const Vec3& mm) {
  const Vec3 d = Apply(v.direction(), mm);
  return {v.origin()[0] + d[0], v.origin()[1] + d[1], v.origin()[2] + d[2]};
}

std::string Mm(double x) {
  char b[32];
  std::snprintf(b, sizeof b, "%.1f", x);
  return b;
}

// A planar view from the voxel-mm position of its pixel (x, y), linear in
// both.
template <class F>
ViewGeometry Planar(const Volume& v, const char* kind, int32_t width, int32_t height, F at) {
  // Three probes describe the plane: pixel (0, 0) gives the origin, and its differences to (1, 0)
  // and (0, 1) give the steps. This holds only while `at` is linear in x and y; a curved view
  // cannot use it.
  ViewGeometry g;
  g.kind = kind;
  g.width = width;
  g.height = height;
  const Vec3 p00 = Patient(v, at(0.0, 0.0));
  const Vec3 dx = Sub(Patient(v, at(1.0, 0.0)), p00);
  const Vec3 dy = Sub(Patient(v, at(0.0, 1.0)), p00);
  g.origin = p00;
  // Spacing is a length and so not negative; a mirrored view, whose step is negative, shows up as
  // a reversed direction instead.
  g.spacingX = Norm(dx);
  g.spacingY = Norm(dy);
  g.rowDirection = Unit(dx);
  g.columnDirection = Unit(dy);
  return g;
}

// z (voxel mm) of output row y, linear between the first and last rows (all
// views place their rows evenly in z).
struct RowZ {
  double z0 = 0, dz = 0;
  double operator()(double y) const { return z0 + y * dz; }
};
// Recovers the row pitch from the blends themselves: 5 rows from z 40 to z 0 give dz = -10. No
// rows give z 0 throughout.
RowZ RowsZ(const Volume& v, const std::vector<Blend>& rows, double pitch) {
  RowZ r;
  if (rows.empty()) return r;
  r.z0 = BlendZ(v, rows.front());
  // A single row has no neighbour to measure, so the pitch is used, signed to put superior at the
  // top as StackRows does.
  if (rows.size() > 1)
    r.dz = (BlendZ(v, rows.back()) - r.z0) / double(rows.size() - 1);
  else
    r.dz = v.direction()[2][2] >= 0 ? -pitch : pitch;
  return r;
}

void Json(std::string& s, const Vec3& p) {
  char b[96];
  // Adding 0.0 turns a negative zero into plain zero, so "-0" is not printed.
  std::snprintf(b, sizeof b, "[%.9g, %.9g, %.9g]", p[0] + 0.0, p[1] + 0.0, p[2] + 0.0);
  s += b;
}

}  // namespace

Frame ParseFrame(const std::string& name) {
  if (name == "lps") return Frame::kLps;
  if (name == "ras") return Frame::kRas;
  if (name == "voxel-mm") return Frame::kVoxelMm;
  throw std::invalid_argument("unknown coordinate frame '" + name + "' (lps, ras, voxel-mm)");
}

// Text for display. ParseFrame does not accept these spellings, so they cannot be read back
// through it.
const char* FrameName(Frame f) {
  return f == Frame::kLps ? "LPS" : f == Frame::kRas ? "RAS" : "voxel mm";
}

// Undoes Patient: flip to LPS if needed, subtract the origin, then apply the inverse matrix. With
// identity direction and origin (-100, -100, 0), LPS (-90, -80, 5) becomes (10, 20, 5).
Vec3 ToVoxelMm(const Volume& v, const Vec3& p, Frame from) {
  if (from == Frame::kVoxelMm) return p;
  const Vec3 lps = from == Frame::kRas ? RasFlip(p) : p;
  return Apply(Inverse(v.direction()), Sub(lps, v.origin()));
}

Vec3 FromVoxelMm(const Volume& v, const Vec3& mm, Frame to) {
  if (to == Frame::kVoxelMm) return mm;
  const Vec3 lps = Patient(v, mm);
  return to == Frame::kRas ? RasFlip(lps) : lps;
}

// A direction has no position, so the origin is not subtracted. The result is not normalised.
Vec3 DirectionToVoxelMm(const Volume& v, const Vec3& d, Frame from) {
  if (from == Frame::kVoxelMm) return d;
  return Apply(Inverse(v.direction()), from == Frame::kRas ? RasFlip(d) : d);
}

// Measured between the centres of the first and last voxels, hence the minus one: 512 columns of
// 0.5 mm reach 255.5, not 256.
Vec3 VoxelMmExtent(const Volume& v) {
  return {(v.width() - 1) * v.spacing()[0], (v.height() - 1) * v.spacing()[1],
          v.slicePosition(v.slices() - 1)};
}

void RequireInsideVolume(const Volume& v, const Vec3& mm, const std::string& what) {
  for (size_t a = 0; a < 3; ++a)
    if (!std::isfinite(mm[a])) throw PlanError(what + " is not a finite point");
  const Vec3 hi = VoxelMmExtent(v);
  bool inside = true;
  for (size_t a = 0; a < 3; ++a) {
    const double tol = 1e-6 * (1 + hi[a]);
    if (mm[a] < -tol || mm[a] > hi[a] + tol) inside = false;
  }
  if (inside) return;
  // Name the side in the patient's own terms: LPS x runs to the left, y to
  // posterior, z to superior. A stack whose axes are not the patient's (an
  // oblique or gantry-tilted series) is measured against its patient-space
  // bounding box, so a point far above the volume is "superior", never the
  // stack axis that happens to be checked first.
  static const char* kLow[3] = {"right", "anterior", "inferior"};
  static const char* kHigh[3] = {"left", "posterior", "superior"};
  static const char kAxis[3] = {'x', 'y', 'z'};
  Vec3 lo{HUGE_VAL, HUGE_VAL, HUGE_VAL}, up{-HUGE_VAL, -HUGE_VAL, -HUGE_VAL};
  for (int c = 0; c < 8; ++c) {
    const Vec3 corner = Patient(v, {c & 1 ? hi[0] : 0, c & 2 ? hi[1] : 0, c & 4 ? hi[2] : 0});
    for (size_t r = 0; r < 3; ++r) {
      lo[r] = std::min(lo[r], corner[r]);
      up[r] = std::max(up[r], corner[r]);
    }
  }
  const Vec3 p = Patient(v, mm);
  double over = 0;
  size_t axis = 0;
  bool high = false;
  for (size_t r = 0; r < 3; ++r) {
    const double tol = 1e-6 * (1 + up[r] - lo[r]);
    if (lo[r] - p[r] > std::max(over, tol)) over = lo[r] - p[r], axis = r, high = false;
    if (p[r] - up[r] > std::max(over, tol)) over = p[r] - up[r], axis = r, high = true;
  }
  if (over == 0) {
    // Inside the patient-space box but off the stack's own (slanted) box:
    // the stack axis it leaves by, named by the patient direction that axis
    // mostly runs along.
    for (size_t a = 0; a < 3; ++a) {
      const double excess = std::max(-mm[a], mm[a] - hi[a]);
      if (excess <= over) continue;
      over = excess;
      size_t r = 0;
      for (size_t k = 1; k < 3; ++k)
        if (std::fabs(v.direction()[k][a]) > std::fabs(v.direction()[r][a])) r = k;
      axis = r;
      high = (mm[a] > hi[a]) != (v.direction()[r][a] < 0);
    }
  }
  throw PlanError(what + " lies outside the volume: " + Mm(over) + " mm beyond its " +
                  (high ? kHigh[axis] : kLow[axis]) + " end (" + kAxis[axis] + ")");
}

Vec3 ViewGeometry::PixelToPatient(double x, double y) const {
  Vec3 base = origin, along = rowDirection;
  // The sign is tested before the cast, since a negative value would turn into a huge index.
  // Positions off the stored columns fall through to the linear formula, which extends the view
  // straight from its origin.
  if (!columnOrigins.empty() && x >= 0 && size_t(std::lround(x)) < columnOrigins.size()) {
    base = columnOrigins[size_t(std::lround(x))];
    // The column's own origin already includes the way along the curve, so x must not be added
    // again. A fractional x snaps to the nearest column: 2.4 uses column 2.
    x = 0;
  } else if (!rowOrigins.empty() && y >= 0 && size_t(std::lround(y)) < rowOrigins.size()) {
    const size_t row = size_t(std::lround(y));
    base = rowOrigins[row];
    // Rows without a direction of their own share rowDirection.
    if (row < rowDirections.size()) along = rowDirections[row];
    y = 0;
  }
  Vec3 p;
  for (size_t r = 0; r < 3; ++r)
    p[r] = base[r] + x * spacingX * along[r] + y * spacingY * columnDirection[r];
  return p;
}

// Pixel to voxel is start + n * step, and spacing turns that into mm: start 10, step 0.5 and
// spacing 0.8 put pixel 4 at voxel 12, or 9.6 mm.
ViewGeometry GeometryOf(const Volume& v, const AxialPlan& p) {
  const Vec3& sp = v.spacing();
  const double z = v.slicePosition(p.slice);
  return Planar(v, "axial", p.width, p.height, [&](double x, double y) {
    return Vec3{(p.startX + x * p.stepX) * sp[0], (p.startY + y * p.stepY) * sp[1], z};
  });
}

ViewGeometry GeometryOf(const Volume& v, const OrthoPlan& p) {
  const Vec3& sp = v.spacing();
  const RowZ z = RowsZ(v, p.rows, p.pixelSpacing);
  const bool sag = p.orientation == Orientation::kSagittal;
  return Planar(v, sag ? "sagittal" : "coronal", p.width, int32_t(p.rows.size()),
                [&](double x, double y) {
                  // The fixed coordinate is the plan's line. x counts whole voxels along the other
                  // in-slice axis, because the plan takes one column per voxel.
                  return sag ? Vec3{p.line * sp[0], x * sp[1], z(y)}
                             : Vec3{x * sp[0], p.line * sp[1], z(y)};
                });
}

ViewGeometry GeometryOf(const Volume& v, const ObliquePlan& p) {
  const Vec3& sp = v.spacing();
  const RowZ z = RowsZ(v, p.rows, p.pixelSpacing);
  const char* kind = !p.along                           ? "oblique"
                     : *p.along == Orientation::kSagittal ? "sagittal"
                                                          : "coronal";
  return Planar(v, kind, p.width, int32_t(p.rows.size()), [&](double x, double y) {
    return Vec3{(p.startX + x * p.stepX) * sp[0], (p.startY + x * p.stepY) * sp[1], z(y)};
  });
}

ViewGeometry GeometryOf(const Volume& v, const TiltedPlan& p) {
  const Vec3& sp = v.spacing();
  const RowZ z = RowsZ(v, p.rows, p.pixelSpacing);
  return Planar(v, "tilted", p.width, int32_t(p.rows.size()), [&](double x, double y) {
    // Going down a row also shifts the point within the slice, by rowStepX and rowStepY, which is
    // what tilts the plane.
    return Vec3{(p.startX + x * p.stepX + y * p.rowStepX) * sp[0],
                (p.startY + x * p.stepY + y * p.rowStepY) * sp[1], z(y)};
  });
}

ViewGeometry GeometryOf(const Volume& v, const CurvedPlan& p) {
  const Vec3& sp = v.spacing();
  const RowZ z = RowsZ(v, p.rows, p.pixelSpacing);
  ViewGeometry g;
  g.kind = "curved";
  g.width = p.width();
  g.height = int32_t(p.rows.size());
  // Column origins sit at the height of row 0; PixelToPatient goes down from there along
  // columnDirection.
  for (const auto& s : p.samples) g.columnOrigins.push_back(Patient(v, {s[0] * sp[0], s[1] * sp[1], z(0)}));
  if (!g.columnOrigins.empty()) g.origin = g.columnOrigins.front();
  // A difference of two mapped points, so the volume origin cancels and the sign of the row step
  // is kept.
  const Vec3 down = Sub(Patient(v, {0, 0, z(1)}), Patient(v, {0, 0, z(0)}));
  g.spacingY = Norm(down);
  g.columnDirection = Unit(down);
  g.spacingX = p.pixelSpacing;  // arc length between neighbouring columns
  // Along the curve the direction changes; rowDirection is the first
  // segment's.
  if (g.columnOrigins.size() > 1) g.rowDirection = Unit(Sub(g.columnOrigins[1], g.columnOrigins[0]));
  return g;
}

ViewGeometry GeometryOf(const Volume& v, const CurvedSaCoPlan& p) {
  const Vec3& sp = v.spacing();
  const bool sag = p.orientation == Orientation::kSagittal;
  ViewGeometry g;
  g.kind = sag ? "curved-sagittal" : "curved-coronal";
  g.width = p.width;
  g.height = int32_t(p.rows.size());
  // Here the rows follow the curve, so their z need not be evenly spaced. Each row's blend is used
  // directly instead of RowsZ.
  for (const CurvedSaCoRow& r : p.rows) {
    const double line = r.line + r.lineFraction, z = BlendZ(v, r.slice);
    g.rowOrigins.push_back(Patient(v, sag ? Vec3{p.startPos * sp[0], line * sp[1], z}
                                          : Vec3{line * sp[0], p.startPos * sp[1], z}));
  }
  if (!g.rowOrigins.empty()) g.origin = g.rowOrigins.front();
  // Rows are straight and parallel, so one step along the row, taken as a difference to cancel the
  // origin, serves the whole view.
  const Vec3 along = Sub(Patient(v, sag ? Vec3{p.stepPos * sp[0], 0, 0} : Vec3{0, p.stepPos * sp[1], 0}),
                         Patient(v, {0, 0, 0}));
  g.spacingX = Norm(along);
  g.rowDirection = Unit(along);
  g.spacingY = p.pixelSpacing;  // arc length between neighbouring rows
  if (g.rowOrigins.size() > 1) g.columnDirection = Unit(Sub(g.rowOrigins[1], g.rowOrigins[0]));
  return g;
}

ViewGeometry GeometryOf(const Volume& v, const CenterlinePlan& p) {
  ViewGeometry g;
  g.kind = p.kind == CenterlineKind::kStraightened ? "straightened"
           : p.kind == CenterlineKind::kStretched  ? "stretched"
                                                    : "cross-section";
  g.width = p.width;
  g.height = int32_t(p.rows.size());
  // Must come before the calls to front(), which are undefined on an empty vector.
  if (p.rows.empty()) return g;
  // A row's step in the patient: its voxel-mm direction over one pixel.
  auto step = [&](const CenterlineRow& r) {
    return Sub(Patient(v, Add(r.origin, Scale(r.direction, p.pixelSpacing))), Patient(v, r.origin));
  };
  const Vec3 dx = step(p.rows.front());
  g.origin = Patient(v, p.rows.front().origin);
  g.spacingX = Norm(dx);
  g.rowDirection = Unit(dx);
  if (p.kind == CenterlineKind::kCrossSection) {
    // A plane: rows evenly spaced down it (one row: across the row and the
    // curve's tangent nearest the plane).
    Vec3 dy;
    if (p.rows.size() > 1) {
      dy = Sub(Patient(v, p.rows[1].origin), g.origin);
    } else {
      // The middle tangent stands for the curve at the centre of the section; without tangents the
      // z axis is used.
      const Vec3 t = p.tangents.empty() ? Vec3{0, 0, 1} : p.tangents[p.tangents.size() / 2];
      dy = Sub(Patient(v, Add(p.rows.front().origin,
                              Scale(Unit(Cross(p.rows.front().direction, t)), p.pixelSpacing))),
               g.origin);
    }
    g.spacingY = Norm(dy);
    g.columnDirection = Unit(dy);
    // Returns without row origins, so PixelToPatient treats the section as a flat plane.
    return g;
  }
  g.spacingY = p.pixelSpacing;  // arc length between neighbouring rows
  for (const CenterlineRow& r : p.rows) {
    g.rowOrigins.push_back(Patient(v, r.origin));
    // A straightened view can turn from row to row, so it records a direction per row; a stretched
    // view keeps the first row's.
    if (p.kind == CenterlineKind::kStraightened) g.rowDirections.push_back(Unit(step(r)));
  }
  if (p.samples.size() > 1)
    g.columnDirection = Unit(Sub(Patient(v, p.samples[1]), Patient(v, p.samples[0])));
  return g;
}

std::string GeometryJson(const ViewGeometry& g) {
  std::string s = "{\n  \"view\": \"" + g.kind + "\",\n  \"frame\": \"LPS\",\n";
  char b[160];
  // The x spacing comes first, then y, the reverse of the order in DICOM's Pixel Spacing.
  std::snprintf(b, sizeof b, "  \"width\": %d,\n  \"height\": %d,\n  \"pixel_spacing\": [%.9g, %.9g],\n",
                g.width, g.height, g.spacingX, g.spacingY);
  s += b;
  s += "  \"origin\": ";
  Json(s, g.origin);
  s += ",\n  \"row_direction\": ";
  Json(s, g.rowDirection);
  s += ",\n  \"column_direction\": ";
  Json(s, g.columnDirection);
  // Writes its comma in front, so an empty list can be left out without leaving a stray comma
  // behind.
  auto list = [&](const char* name, const std::vector<Vec3>& pts) {
    if (pts.empty()) return;
    s += ",\n  \"";
    s += name;
    s += "\": [";
    for (size_t i = 0; i < pts.size(); ++i) {
      s += i ? ",\n    " : "\n    ";
      Json(s, pts[i]);
    }
    s += "\n  ]";
  };
  list("column_origins", g.columnOrigins);
  list("row_origins", g.rowOrigins);
  list("row_directions", g.rowDirections);
  s += "\n}\n";
  return s;
}

}  // namespace tarvelin::toolkit
