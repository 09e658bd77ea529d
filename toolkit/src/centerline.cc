#include "tarvelin/centerline.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <sstream>

#include "arc_length.h"
#include "tarvelin/geometry.h"
#include "tarvelin/vec3.h"

namespace tarvelin::toolkit {
namespace {

constexpr double kPi = 3.14159265358979323846;
// Largest turn between neighbouring curve samples the frame follows.
constexpr double kMaxTurnDegrees = 60;

using namespace vec3;

Vec3 Unit(const Vec3& a) {
  // A zero vector comes back unchanged instead of dividing by zero. In the turn checks its dot
  // product is 0, which reads as 90 degrees and is refused.
  const double n = Norm(a);
  return n > 0 ? Scale(a, 1 / n) : a;
}

std::string Mm(double v) {
  char b[32];
  std::snprintf(b, sizeof b, "%.1f", v);
  return b;
}

std::string Point(const Vec3& p) {
  char b[96];
  std::snprintf(b, sizeof b, "(%.1f, %.1f, %.1f)", p[0], p[1], p[2]);
  return b;
}

std::vector<double> SliceZ(const Volume& v) { return SlicePositions(v); }

}  // namespace

std::vector<Vec3> ResampleCurve3(const std::vector<Vec3>& pts, double spacing,
                                 std::vector<double>* arcOut) {
  std::vector<Vec3> out;
  std::vector<double> arc;
  if (pts.size() < 2 || !(spacing > 0)) return out;
  const auto length = WalkArcLength(
      pts, spacing, [](const Vec3& a, const Vec3& b) { return Norm(Sub(b, a)); },
      [&](size_t seg, double f, double s) {
        out.push_back(Add(pts[seg - 1], Scale(Sub(pts[seg], pts[seg - 1]), f)));
        arc.push_back(s);
      });
  // The 100001 points are zeros that carry nothing but their number; PlanCenterline rejects the
  // size before it reads a sample. arcOut is left untouched here, as it is for unusable input.
  if (!length) {  // far too many for any view: report the count only
    out.resize(100001);
    return out;
  }
  const double total = *length;
  // Keep the last point when the length is not a whole number of steps.
  if (total - arc.back() > 1e-6 * spacing) {
    // A length of 10 at spacing 3 gives 0, 3, 6, 9 and then 10, so the last step can be shorter
    // than the others. Code that walks the samples must use the arc values, not index times
    // spacing.
    out.push_back(pts.back());
    arc.push_back(total);
  }
  if (arcOut) *arcOut = std::move(arc);
  return out;
}

// Describes the part of a row that lies between the first and last slice as a plan one pixel wide,
// with one plan row per sample. `first` receives the index of that part's first sample in the full
// row. When no sample lies within the slices it returns false and leaves p and first unchanged.
bool RowPlan(const Volume& v, const CenterlineRow& row, int32_t count, double ps, int16_t fill,
             TiltedPlan& p, int32_t& first) {
  const std::vector<double> zs = SliceZ(v);
  const auto& sp = v.spacing();
  // The tolerance grows with the stack height, so a sample meant to lie on an end slice is not
  // lost to rounding.
  const double tol = 1e-6 * (zs.back() - zs.front() + 1);
  int32_t a = -1, b = -1;
  // z changes linearly with i, so the samples inside form one unbroken run and its two ends are
  // enough. With slices from 0 to 10 mm, a start at z = -1 and steps of 0.5 mm straight up, a = 2
  // and b = 23.
  for (int32_t i = 0; i < count; ++i) {
    const double z = row.origin[2] + i * ps * row.direction[2];
    if (z >= zs.front() - tol && z <= zs.back() + tol) {
      if (a < 0) a = i;
      b = i + 1;
    }
  }
  if (a < 0) return false;
  p = TiltedPlan{};
  p.sliceWidth = v.width();
  p.sliceHeight = v.height();
  p.sliceCount = v.slices();
  p.width = 1;
  p.fill = fill;
  p.pixelSpacing = ps;
  // The plan is one column wide, so the walk along the picture row is done by the row steps, in
  // voxels: mm divided by the in-plane spacing.
  p.stepX = p.stepY = 0;
  p.rowStepX = ps * row.direction[0] / sp[0];
  p.rowStepY = ps * row.direction[1] / sp[1];
  // Starts at sample a rather than 0, to match the rows added below and the offset returned in
  // `first`.
  p.startX = (row.origin[0] + a * ps * row.direction[0]) / sp[0];
  p.startY = (row.origin[1] + a * ps * row.direction[1]) / sp[1];
  for (int32_t i = a; i < b; ++i) {
    const double z = row.origin[2] + i * ps * row.direction[2];
    p.rows.push_back(BlendIn(zs, z));
  }
  first = a;
  return true;
}

CenterlinePlan PlanCenterline(const Volume& v, const CenterlineView& view) {
  if (v.width() < 1 || v.height() < 1 || v.slices() < 2 || v.data() == nullptr)
    throw PlanError("a centreline view needs a volume of at least two slices");
  const auto& pts = view.points;
  if (pts.size() < 2)
    throw PlanError("a 3-D curve needs at least 2 points, got " + std::to_string(pts.size()));
  for (size_t i = 0; i < pts.size(); ++i) {
    for (double c : pts[i])
      if (!std::isfinite(c))
        throw PlanError("curve point " + std::to_string(i + 1) + " is not a finite number");
    RequireInsideVolume(v, pts[i], "curve point " + std::to_string(i + 1) + " " + Point(pts[i]) + " mm");
    if (i > 0 && Norm(Sub(pts[i], pts[i - 1])) < 1e-6)
      throw PlanError("curve points " + std::to_string(i) + " and " + std::to_string(i + 1) +
                      " repeat " + Point(pts[i]) + " mm");
  }
  const std::vector<double> zs = SliceZ(v);
  double gap = 1e300;
  for (size_t k = 1; k < zs.size(); ++k) gap = std::min(gap, zs[k] - zs[k - 1]);
  const auto& sp = v.spacing();
  if (!(view.zoom > 0) || !std::isfinite(view.zoom)) throw PlanError("zoom must be positive");
  const double ps = (view.spacing > 0 ? view.spacing : std::min({sp[0], sp[1], gap})) / view.zoom;
  CenterlinePlan p;
  p.kind = view.kind;
  p.pixelSpacing = ps;
  p.fill = view.fill;
  // Each output row is its own export call, so any length works; the sample
  // count (one row each) is bounded like any view side, checked on the
  // curve's length before a sample is made.
  double length = 0;
  for (size_t i = 1; i < pts.size(); ++i) length += Norm(Sub(pts[i], pts[i - 1]));
  CheckedViewSide(std::floor(length / ps + 1e-9) + 1, "the centreline view's height",
                  "a curve of " + (length < 1e15 ? Mm(length) : std::string("over 1e15")) +
                      " mm, one row per " + Mm(ps) + " mm");
  p.samples = ResampleCurve3(pts, ps, &p.arc);
  const size_t n = p.samples.size();
  if (n < 2 || n > size_t(MaxViewSide()))
    throw PlanError("the curve has " + std::to_string(n) + " points after resampling at " + Mm(ps) +
                    " mm");
  // Turns between neighbouring segments, at the input points and between
  // samples: the frame follows a curve, not a corner.
  for (size_t i = 1; i + 1 < pts.size(); ++i) {
    const double c = Dot(Unit(Sub(pts[i], pts[i - 1])), Unit(Sub(pts[i + 1], pts[i])));
    const double turn = std::acos(std::clamp(c, -1.0, 1.0)) * 180 / kPi;
    if (turn > kMaxTurnDegrees) {
      double s = 0;
      for (size_t k = 1; k <= i; ++k) s += Norm(Sub(pts[k], pts[k - 1]));
      throw PlanError("the curve turns by " + Mm(turn) + " degrees at point " + std::to_string(i + 1) +
                      " (" + Mm(s) + " mm along it): a kink sharper than " +
                      Mm(kMaxTurnDegrees) + " degrees cannot be followed");
    }
  }
  for (size_t j = 1; j + 1 < n; ++j) {
    const double c = Dot(Unit(Sub(p.samples[j], p.samples[j - 1])),
                         Unit(Sub(p.samples[j + 1], p.samples[j])));
    const double turn = std::acos(std::clamp(c, -1.0, 1.0)) * 180 / kPi;
    if (turn > kMaxTurnDegrees)
      throw PlanError("the curve turns by " + Mm(turn) + " degrees within one sample at " +
                      Mm(p.arc[j]) + " mm along it: a kink sharper than " + Mm(kMaxTurnDegrees) +
                      " degrees cannot be followed");
  }
  // Tangents by central differences.
  p.tangents.resize(n);
  for (size_t j = 0; j < n; ++j)
    p.tangents[j] = Unit(Sub(p.samples[j + 1 < n ? j + 1 : j], p.samples[j > 0 ? j - 1 : 0]));
  // Rotation-minimising frame by double reflection (Wang, Juttler, Zheng and
  // Liu 2008): the normal is carried from sample to sample by two
  // reflections, which turn it with the tangent and no more.
  std::vector<Vec3> r(n);
  const Vec3 t0 = p.tangents[0];
  const Vec3 ref = std::fabs(t0[0]) < 0.9 ? Vec3{1, 0, 0} : Vec3{0, 1, 0};
  r[0] = Unit(Sub(ref, Scale(t0, Dot(ref, t0))));
  for (size_t j = 0; j + 1 < n; ++j) {
    const Vec3 v1 = Sub(p.samples[j + 1], p.samples[j]);
    const double c1 = Dot(v1, v1);
    const Vec3 rl = Sub(r[j], Scale(v1, 2 / c1 * Dot(v1, r[j])));
    const Vec3 tl = Sub(p.tangents[j], Scale(v1, 2 / c1 * Dot(v1, p.tangents[j])));
    const Vec3 v2 = Sub(p.tangents[j + 1], tl);
    const double c2 = Dot(v2, v2);
    Vec3 next = c2 > 1e-24 ? Sub(rl, Scale(v2, 2 / c2 * Dot(v2, rl))) : rl;
    // Keep it exactly perpendicular and of unit length against drift.
    r[j + 1] = Unit(Sub(next, Scale(p.tangents[j + 1], Dot(next, p.tangents[j + 1]))));
  }
  const double a = view.rotate * kPi / 180;
  p.normals.resize(n);
  for (size_t j = 0; j < n; ++j)
    p.normals[j] = Add(Scale(r[j], std::cos(a)), Scale(Cross(p.tangents[j], r[j]), std::sin(a)));

  const Vec3 ext = VoxelMmExtent(v);
  if (view.width < 0 || view.height < 0) throw PlanError("output size must be positive");
  p.width = view.width ? view.width
                       : (CheckedViewSide(std::max(1.0, std::round(std::min(ext[0], ext[1]) / 2 / ps)),
                                          "the centreline view's width", "") |
                          1);
  const double c = (p.width - 1) / 2.0;
  switch (view.kind) {
    case CenterlineKind::kStraightened:
      for (size_t j = 0; j < n; ++j)
        p.rows.push_back({Sub(p.samples[j], Scale(p.normals[j], c * ps)), p.normals[j]});
      break;
    case CenterlineKind::kStretched: {
      const Vec3 u = p.normals[0];
      for (size_t j = 0; j < n; ++j) p.rows.push_back({Sub(p.samples[j], Scale(u, c * ps)), u});
      break;
    }
    case CenterlineKind::kCrossSection: {
      const double at = std::isnan(view.arcPosition) ? p.length() / 2 : view.arcPosition;
      if (!(at >= -1e-9 && at <= p.length() + 1e-9))
        throw PlanError("arc position " + Mm(at) + " mm lies outside the curve (0 to " +
                        Mm(p.length()) + " mm)");
      size_t j = 0;
      while (j + 2 < n && p.arc[j + 1] < at) ++j;
      const double f = std::clamp((at - p.arc[j]) / (p.arc[j + 1] - p.arc[j]), 0.0, 1.0);
      const Vec3 point = Add(p.samples[j], Scale(Sub(p.samples[j + 1], p.samples[j]), f));
      const Vec3 t = Unit(Add(Scale(p.tangents[j], 1 - f), Scale(p.tangents[j + 1], f)));
      const Vec3 nr = f < 0.5 ? p.normals[j] : p.normals[j + 1];
      const Vec3 rr = Unit(Sub(nr, Scale(t, Dot(nr, t))));
      const Vec3 up = Cross(t, rr);
      const int32_t h = view.height ? view.height : p.width;
      const double cy = (h - 1) / 2.0;
      for (int32_t y = 0; y < h; ++y)
        p.rows.push_back({Add(Sub(point, Scale(rr, c * ps)), Scale(up, (cy - y) * ps)), rr});
      break;
    }
  }
  if (p.rows.size() > 65536 || p.width > 65536) throw PlanError("centreline view too large");
  return p;
}

void RenderInto(const Volume& v, const CenterlinePlan& plan, const RenderOptions& o,
                const PixelTarget& t) {
  CheckTarget(t, plan.width, int32_t(plan.rows.size()));
  RenderOptions one = o;
  one.threads = 1;
  ForEachBand(t.height, o.threads, [&](int, int32_t begin, int32_t end) {
    TiltedPlan tp;
    Image col;
    for (int32_t y = begin; y < end; ++y) {
      int16_t* row = t.data + int64_t(y) * t.rowStride;
      int32_t first = 0;
      if (!RowPlan(v, plan.rows[size_t(y)], plan.width, plan.pixelSpacing, plan.fill, tp, first)) {
        std::fill_n(row, t.width, plan.fill);
        continue;
      }
      // One column, one sample per row of the call: the row of the picture;
      // the samples outside the stack keep the fill.
      RenderInto(v, tp, one, col);
      const int32_t n = int32_t(col.pixels.size());
      std::fill_n(row, first, plan.fill);
      std::copy(col.pixels.begin(), col.pixels.end(), row + first);
      std::fill(row + first + n, row + t.width, plan.fill);
    }
  });
}

Image Render(const Volume& v, const CenterlinePlan& plan, const RenderOptions& o) {
  Image img;
  img.width = plan.width;
  img.height = int32_t(plan.rows.size());
  img.spacingX = img.spacingY = plan.pixelSpacing;
  img.pixels.resize(size_t(img.width) * size_t(img.height));
  RenderInto(v, plan, o, TargetOf(img));
  return img;
}

// The first character that is not blank decides the format: a brace or bracket means JSON,
// anything else one point a line. Text without points gives an empty list, and `frame` is set only
// when JSON names a coordinate system.
std::vector<Vec3> ParseCurvePoints(const std::string& text, std::string* frame) {
  std::vector<Vec3> pts;
  const size_t start = text.find_first_not_of(" \t\r\n");
  if (start != std::string::npos && (text[start] == '{' || text[start] == '[')) {
    // JSON markups: every "position": [x, y, z] in order.
    const size_t cs = text.find("\"coordinateSystem\"");
    if (cs != std::string::npos && frame) {
      const size_t q = text.find('"', text.find(':', cs) + 1);
      const size_t e = q == std::string::npos ? q : text.find('"', q + 1);
      if (e != std::string::npos) *frame = text.substr(q + 1, e - q - 1);
    }
    size_t at = 0;
    while ((at = text.find("\"position\"", at)) != std::string::npos) {
      const size_t open = text.find('[', at), close = text.find(']', open);
      if (open == std::string::npos || close == std::string::npos)
        throw PlanError("curve file: entry " + std::to_string(pts.size() + 1) + " has no [x, y, z]");
      std::string inner = text.substr(open + 1, close - open - 1);
      std::replace(inner.begin(), inner.end(), ',', ' ');
      std::istringstream s(inner);
      Vec3 p;
      std::string extra;
      // Reading a further word must fail, so [1, 2] and [1, 2, 3, 4] are both refused.
      if (!(s >> p[0] >> p[1] >> p[2]) || (s >> extra))
        throw PlanError("curve file: entry " + std::to_string(pts.size() + 1) +
                        " is not three numbers");
      pts.push_back(p);
      at = close;
    }
    return pts;
  }
  std::istringstream in(text);
  std::string line;
  // n counts blank and comment lines too, so the message gives the line as an editor shows it.
  for (int n = 1; std::getline(in, line); ++n) {
    line = line.substr(0, line.find('#'));
    std::replace(line.begin(), line.end(), ',', ' ');
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    std::istringstream s(line);
    Vec3 p;
    std::string extra;
    if (!(s >> p[0] >> p[1] >> p[2]) || (s >> extra))
      throw PlanError("curve file line " + std::to_string(n) + ": expected three numbers x y z");
    pts.push_back(p);
  }
  return pts;
}

}  // namespace tarvelin::toolkit
