#include "tarvelin/plan.h"

#include <algorithm>
#include <atomic>
#include <cstdio>

#include "arc_length.h"

namespace tarvelin::toolkit {
namespace {

constexpr double kPi = 3.14159265358979323846;
// Sample positions keep this far (voxels) inside the last column/row, so the
// 2x2 cell of a bilinear sample never leaves the slice after rounding.
constexpr double kEdge = 1.0 / 1024;

std::string Mm(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, std::fabs(v) < 1e9 ? "%.1f" : "%g", v);
  return buf;
}

std::atomic<int32_t> g_maxViewSide{kDefaultMaxViewSide};

std::string Count(double n) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.0f", n);
  return buf;
}

std::string G(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%g", v);
  return buf;
}

// A computed width or height, checked against MaxViewSide() before it
// becomes an int (a double beyond int32 would not convert) or an allocation.
// `what` says which side of which view, `why` what made it that large.
int32_t ViewSide(double n, const std::string& what, const std::string& why) {
  if (!(n >= 1)) throw PlanError(what + " would be empty");
  const int32_t limit = MaxViewSide();
  if (!(n <= limit))
    throw PlanError(what + " would be " + (n < 1e15 ? Count(n) : std::string("over 1e15")) +
                    " pixels" + (why.empty() ? "" : " (" + why + ")") +
                    ", over the limit of " + std::to_string(limit) +
                    " pixels per side (raise it with --max-side)");
  return int32_t(n);
}

// Views across the stack store each row's slice index in 16 bits.
void RequireStackSlices(const Volume& v) {
  if (v.slices() > kMaxStackSlices)
    throw PlanError("the volume has " + std::to_string(v.slices()) +
                    " slices; views across slices handle at most " +
                    std::to_string(kMaxStackSlices));
}

void RequireVolume(const Volume& v) {
  if (v.width() < 1 || v.height() < 1 || v.slices() < 1 || v.data() == nullptr)
    throw PlanError("the volume is empty");
  // The exports address voxels with signed 32-bit offsets.
  if (v.voxelCount() > size_t(INT32_MAX) - size_t(v.width()) - 1)
    throw PlanError("the volume has too many voxels for 32-bit voxel offsets");
  for (double s : v.spacing())
    if (!(s > 0) || !std::isfinite(s)) throw PlanError("the volume spacing must be positive");
}

// A plan across the stack with the slice geometry of `v` filled in.
template <class Plan>
Plan StackPlan(const Volume& v) {
  Plan p;
  p.sliceWidth = v.width();
  p.sliceHeight = v.height();
  p.sliceCount = v.slices();
  return p;
}

// What every view across the slices needs: a volume the exports can take,
// two slices at least, and slice indices that fit the blocks.
void RequireAcrossSlices(const Volume& v) {
  RequireVolume(v);
  RequireStackSlices(v);
  if (v.slices() < 2) throw PlanError("the volume has a single slice: no view across slices");
}

double MinSpacing(const Volume& v) { return std::min(v.spacing()[0], v.spacing()[1]); }

std::vector<double> SliceZ(const Volume& v) {
  std::vector<double> z(static_cast<size_t>(v.slices()));
  for (int32_t k = 0; k < v.slices(); ++k) z[size_t(k)] = v.slicePosition(k);
  for (size_t k = 1; k < z.size(); ++k)
    if (!(z[k] > z[k - 1])) throw PlanError("slice positions must increase along the stack");
  return z;
}

// True when higher slice positions are more superior (the stack axis points
// to the head, as in a DICOM axial series sorted by position).
bool SuperiorIsUp(const Volume& v) { return v.direction()[2][2] >= 0; }

void RequireInside(double value, double lo, double hi, const char* what) {
  const double tol = 1e-6 * std::max(1.0, std::fabs(hi - lo));
  if (!(value >= lo - tol && value <= hi + tol))
    throw PlanError(std::string(what) + " " + Mm(value) + " mm lies outside the volume (" + Mm(lo) +
                    " to " + Mm(hi) + " mm)");
}

int32_t Add32(int64_t a, int64_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
}
int32_t Mul32(int64_t a, int64_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) * static_cast<uint32_t>(b));
}
// start + n * step modulo 2^32: the position an export reaches after n steps.
int32_t Advance(int32_t start, int32_t step, int32_t n) { return Add32(start, Mul32(step, n)); }

void RowRange(int32_t total, int32_t& begin, int32_t& end) {
  if (end < 0) end = total;
  if (begin < 0 || begin > end || end > total) throw PlanError("row range outside the view");
}

// Columns [begin, end) of a view `width` wide, one fixed-pitch row at most;
// end < 0 means as far as the row or the view reaches.
void ColumnRange(int32_t width, int32_t begin, int32_t& end) {
  if (end < 0) end = std::min(width, begin + kFixedRowPitch);
  if (begin < 0 || begin > end || end > width || end - begin > kFixedRowPitch)
    throw PlanError("column range outside the view or wider than 512");
}

// The block of a one-pass reformat (tilted, curved sagittal/coronal) for
// rows [begin, end) and columns [colBegin, colEnd) of plan `p`, its shared
// fields set: where the rows land in the fixed-pitch output and the slice
// size. Settles begin and end as RowRange does.
template <class Block, class Plan>
Block OnePassBlock(const Plan& p, int32_t& begin, int32_t& end, int32_t colBegin, int32_t colEnd) {
  RowRange(int32_t(p.rows.size()), begin, end);
  ColumnRange(p.width, colBegin, colEnd);
  Block b(size_t(end - begin));
  b->dstOffset = begin * kFixedRowPitch;
  b->volOffset = 0;
  b->sliceWidth = p.sliceWidth;
  b->sliceHeight = p.sliceHeight;
  b->dstWidth = colEnd - colBegin;
  b->dstHeight = end - begin;
  return b;
}

// Slices [first, last + 1] that rows [begin, end) blend.
std::pair<int32_t, int32_t> SliceSpan(const std::vector<Blend>& rows, int32_t begin, int32_t end) {
  if (begin == end) return {0, 0};
  int32_t lo = rows[size_t(begin)].slice, hi = lo;
  for (int32_t i = begin; i < end; ++i) {
    lo = std::min(lo, rows[size_t(i)].slice);
    hi = std::max(hi, rows[size_t(i)].slice);
  }
  return {lo, hi + 1};
}

std::vector<Blend> BlendRows(const Volume& v, const std::vector<double>& zs) {
  RequireStackSlices(v);
  const std::vector<double> stack = SliceZ(v);
  std::vector<Blend> rows;
  rows.reserve(zs.size());
  for (double z : zs) rows.push_back(BlendAt(stack, z));
  return rows;
}

// Fills the through-slice stage shared by the two-stage reformats: output
// rows [begin, end) of `rows`, written upright and packed `width` wide.
// Returns the first slice gathered and the number of slices.
template <class Block>
std::pair<int32_t, int32_t> FillThroughSlice(Block& b, MprMagZParams& ts,
                                             const std::vector<Blend>& rows, int32_t begin,
                                             int32_t end, int32_t width) {
  auto [first, last] = SliceSpan(rows, begin, end);
  const int32_t count = begin == end ? 0 : last - first + 1;
  ts.dstOffset = begin * width;  // bands share one packed output image
  ts.srcOffset = 0;
  ts.width = width;
  ts.rowCount = end - begin;
  ts.dstPixelStep = 1;
  ts.dstRowStep = width;
  for (int32_t i = begin; i < end; ++i) {
    const Blend& r = rows[size_t(i)];
    b[size_t(i - begin)] = SliceBlend{static_cast<int16_t>(r.slice - first),
                                      ToWeight64(r.fraction)};
  }
  return {first, count};
}

int16_t ToInt16(int32_t v, const char* what) {
  if (v < INT16_MIN || v > INT16_MAX) throw PlanError(std::string(what) + " does not fit 16 bits");
  return static_cast<int16_t>(v);
}

}  // namespace

int32_t ToFixed12(double voxels, const char* what) {
  const double f = std::round(voxels * 4096.0);
  if (!(f >= double(INT32_MIN) && f <= double(INT32_MAX)))
    throw PlanError(std::string(what) + " does not fit a Fixed12 position");
  return static_cast<int32_t>(f);
}

int16_t ToWeight64(double fraction) {
  const double w = std::round(std::clamp(fraction, 0.0, 1.0) * 64.0);
  return static_cast<int16_t>(w);
}

Blend BlendAt(const Volume& volume, double z) { return BlendAt(SliceZ(volume), z); }

std::vector<double> SlicePositions(const Volume& volume) { return SliceZ(volume); }

Blend BlendAt(const std::vector<double>& zs, double z) {
  if (zs.size() < 2) throw PlanError("the volume has a single slice: no view across slices");
  RequireInside(z, zs.front(), zs.back(), "position");
  return BlendIn(zs, z);
}

Blend BlendIn(const std::vector<double>& zs, double z) {
  z = std::clamp(z, zs.front(), zs.back());
  auto it = std::upper_bound(zs.begin(), zs.end(), z);
  int32_t k = int32_t(it - zs.begin()) - 1;
  k = std::clamp(k, 0, int32_t(zs.size()) - 2);
  const double f = (z - zs[size_t(k)]) / (zs[size_t(k) + 1] - zs[size_t(k)]);
  return Blend{k, std::clamp(f, 0.0, 1.0)};
}

int32_t MaxViewSide() { return g_maxViewSide.load(std::memory_order_relaxed); }

int32_t CheckedViewSide(double n, const std::string& what, const std::string& why) {
  return ViewSide(n, what, why);
}

void SetMaxViewSide(int32_t pixels) {
  if (pixels < 1) throw PlanError("the view size limit must be at least 1 pixel");
  g_maxViewSide.store(pixels, std::memory_order_relaxed);
}

std::vector<double> StackRows(const Volume& volume, double pitch) {
  RequireStackSlices(volume);
  const std::vector<double> zs = SliceZ(volume);
  const double lo = zs.front(), hi = zs.back();
  const int32_t n = ViewSide(std::floor((hi - lo) / pitch + 1e-9) + 1, "a view across the slices",
                             "the slices span " + Mm(hi - lo) + " mm, one row per " + G(pitch) +
                                 " mm");
  std::vector<double> rows(static_cast<size_t>(n));
  const bool up = SuperiorIsUp(volume);
  for (int32_t i = 0; i < n; ++i) rows[size_t(i)] = up ? hi - i * pitch : lo + i * pitch;
  return rows;
}

// ------------------------------------------------------------ axial zoom

AxialPlan PlanAxial(const Volume& v, const AxialView& view) {
  RequireVolume(v);
  if (!(view.zoom > 0) || !std::isfinite(view.zoom)) throw PlanError("zoom must be positive");
  if (view.width < 0 || view.height < 0) throw PlanError("output size must be positive");
  const auto& sp = v.spacing();
  const std::vector<double> zs = SliceZ(v);
  AxialPlan p;
  const double z = std::isnan(view.z) ? zs[zs.size() / 2] : view.z;
  RequireInside(z, zs.front(), zs.back(), "slice position");
  size_t best = 0;
  for (size_t k = 1; k < zs.size(); ++k)
    if (std::fabs(zs[k] - z) < std::fabs(zs[best] - z)) best = k;
  p.slice = int32_t(best);
  p.srcWidth = v.width();
  p.srcHeight = v.height();
  const double cx = std::isnan(view.centerX) ? (v.width() - 1) * sp[0] / 2 : view.centerX;
  const double cy = std::isnan(view.centerY) ? (v.height() - 1) * sp[1] / 2 : view.centerY;
  RequireInside(cx, 0, (v.width() - 1) * sp[0], "centre x");
  RequireInside(cy, 0, (v.height() - 1) * sp[1], "centre y");
  p.pixelSpacing = MinSpacing(v) / view.zoom;
  const std::string why = "zoom " + G(view.zoom) + "; --size sets the size";
  p.width = view.width ? view.width
                       : ViewSide(std::max(1.0, std::round(v.width() * sp[0] / p.pixelSpacing)),
                                  "the axial view's width", why);
  p.height = view.height ? view.height
                         : ViewSide(std::max(1.0, std::round(v.height() * sp[1] / p.pixelSpacing)),
                                    "the axial view's height", why);
  p.stepX = p.pixelSpacing / sp[0] * (view.mirrorX ? -1 : 1);
  p.stepY = p.pixelSpacing / sp[1] * (view.mirrorY ? -1 : 1);
  // One output pixel may cover at most what a Fixed12 step can say.
  if (!(std::max(std::fabs(p.stepX), std::fabs(p.stepY)) < 524288))
    throw PlanError("zoom " + G(view.zoom) + " is too small: one output pixel would span more "
                    "than 524287 voxels");
  // Pixel n's centre lies (n + 0.5 - width / 2) pixels from the view centre.
  p.startX = cx / sp[0] + (0.5 - p.width / 2.0) * p.stepX;
  p.startY = cy / sp[1] + (0.5 - p.height / 2.0) * p.stepY;
  p.fill = view.fill;
  if (!p.fill) {
    // Unbounded zoom: every sample must fall inside the slice.
    const MprMagAParams b = MakeBlock(p);
    for (int32_t n : {0, p.width - 1}) {
      const int32_t xi = Advance(b.startX, b.stepX, n) >> 12;
      if (xi < 0 || xi >= p.srcWidth)
        throw PlanError("the view leaves the slice horizontally; give a fill value");
    }
    for (int32_t m : {0, p.height - 1}) {
      const int32_t yi = Advance(b.startY, b.stepY, m) >> 12;
      if (yi < 0 || yi >= p.srcHeight)
        throw PlanError("the view leaves the slice vertically; give a fill value");
    }
  }
  return p;
}

MprMagAParams MakeBlock(const AxialPlan& p, int32_t begin, int32_t end) {
  RowRange(p.height, begin, end);
  MprMagAParams b{};
  b.dstOffset = begin * p.width;
  b.srcOffset = 0;
  b.srcWidth = p.srcWidth;
  b.srcHeight = p.srcHeight;
  b.stepX = ToFixed12(p.stepX, "stepX");
  b.stepY = ToFixed12(p.stepY, "stepY");
  b.startX = ToFixed12(p.startX, "startX");
  b.startY = Advance(ToFixed12(p.startY, "startY"), b.stepY, begin);
  b.dstWidth = p.width;
  b.dstHeight = end - begin;
  b.fillValue = p.fill.value_or(0);
  return b;
}

// --------------------------------------------------- sagittal and coronal

OrthoPlan PlanOrtho(const Volume& v, const OrthoView& view) {
  RequireVolume(v);
  RequireStackSlices(v);
  const auto& sp = v.spacing();
  OrthoPlan p = StackPlan<OrthoPlan>(v);
  p.orientation = view.orientation;
  const bool sag = view.orientation == Orientation::kSagittal;
  const int32_t lines = sag ? v.width() : v.height();
  const double step = sag ? sp[0] : sp[1];
  const double pos = std::isnan(view.position) ? (lines - 1) / 2 * step : view.position;
  RequireInside(pos, 0, (lines - 1) * step, sag ? "sagittal position" : "coronal position");
  p.line = std::clamp(int32_t(std::lround(pos / step)), 0, lines - 1);
  p.width = sag ? v.height() : v.width();
  p.pixelSpacing = sag ? sp[1] : sp[0];
  if (v.slices() < 2) throw PlanError("the volume has a single slice: no view across slices");
  p.rows = BlendRows(v, StackRows(v, p.pixelSpacing));
  return p;
}

MprSagiCoroBlock MakeBlock(const OrthoPlan& p, int32_t begin, int32_t end) {
  RowRange(int32_t(p.rows.size()), begin, end);
  MprSagiCoroBlock b(size_t(end - begin));
  auto [first, count] = FillThroughSlice(b, b->throughSlice, p.rows, begin, end, p.width);
  const bool sag = p.orientation == Orientation::kSagittal;
  const int32_t pitch = p.sliceWidth * p.sliceHeight;
  b->tmpOffset = 0;
  b->volOffset = first * pitch + (sag ? p.line : p.line * p.sliceWidth);
  b->sampleStep = sag ? p.sliceWidth : 1;
  b->linesPerSlice = sag ? p.sliceWidth : p.sliceHeight;
  b->sampleCount = p.width;
  b->sliceCount = count;
  return b;
}

// ------------------------------------------- oblique line through the stack

namespace {
// Interval of t with lo <= origin + t * dir <= hi (dir may be 0).
bool Clip(double origin, double dir, double lo, double hi, double& tmin, double& tmax) {
  if (std::fabs(dir) < 1e-12) return origin >= lo && origin <= hi;
  double a = (lo - origin) / dir, b = (hi - origin) / dir;
  if (a > b) std::swap(a, b);
  tmin = std::max(tmin, a);
  tmax = std::min(tmax, b);
  return tmin <= tmax;
}
}  // namespace

ObliquePlan PlanOblique(const Volume& v, const ObliqueView& view) {
  RequireAcrossSlices(v);
  const auto& sp = v.spacing();
  ObliquePlan p = StackPlan<ObliquePlan>(v);
  if (!(view.spacing >= 0) || !std::isfinite(view.spacing))
    throw PlanError("the oblique view's pixel spacing must be a positive number of mm");
  p.pixelSpacing = view.spacing > 0 ? view.spacing : MinSpacing(v);
  const double cx = std::isnan(view.centerX) ? (v.width() - 1) * sp[0] / 2 : view.centerX;
  const double cy = std::isnan(view.centerY) ? (v.height() - 1) * sp[1] / 2 : view.centerY;
  RequireInside(cx, 0, (v.width() - 1) * sp[0], "centre x");
  RequireInside(cy, 0, (v.height() - 1) * sp[1], "centre y");
  if (view.length < 0) throw PlanError("line length must not be negative");
  if (!std::isfinite(view.angle)) throw PlanError("the oblique angle must be a finite number of degrees");
  const double a = view.angle * kPi / 180;
  const double dx = std::cos(a) / sp[0], dy = std::sin(a) / sp[1];  // voxels per mm
  const double ox = cx / sp[0], oy = cy / sp[1];
  double tmin = -1e300, tmax = 1e300;
  if (view.length > 0) {
    tmin = -view.length / 2;
    tmax = view.length / 2;
  }
  if (!Clip(ox, dx, 0, v.width() - 1 - kEdge, tmin, tmax) ||
      !Clip(oy, dy, 0, v.height() - 1 - kEdge, tmin, tmax))
    throw PlanError("the oblique line misses the slice");
  // Samples on a grid through the centre, pixelSpacing mm apart.
  const double ps = p.pixelSpacing;
  const double j0 = std::ceil(tmin / ps - 1e-9), j1 = std::floor(tmax / ps + 1e-9);
  if (!(j1 - j0 + 1 >= 2)) throw PlanError("the oblique line is shorter than two samples");
  p.width = ViewSide(j1 - j0 + 1, "the oblique view's width", "");
  p.stepX = dx * ps;
  p.stepY = dy * ps;
  p.startX = ox + j0 * p.stepX;
  p.startY = oy + j0 * p.stepY;
  p.rows = BlendRows(v, StackRows(v, ps));
  return p;
}

MprOblAxialBlock MakeBlock(const ObliquePlan& p, int32_t begin, int32_t end) {
  RowRange(int32_t(p.rows.size()), begin, end);
  MprOblAxialBlock b(size_t(end - begin));
  auto [first, count] = FillThroughSlice(b, b->throughSlice, p.rows, begin, end, p.width);
  b->tmpOffset = 0;
  b->volOffset = first * p.sliceWidth * p.sliceHeight;
  b->sliceWidth = p.sliceWidth;
  b->sliceHeight = p.sliceHeight;
  b->sampleCount = p.width;
  b->sliceCount = count;
  b->stepX = ToFixed12(p.stepX, "stepX");
  b->stepY = ToFixed12(p.stepY, "stepY");
  b->startX = ToFixed12(p.startX, "startX");
  b->startY = ToFixed12(p.startY, "startY");
  return b;
}

// ---------------------------------------------- plane tilted across slices

namespace {
// Extent, along its two directions, of the part of the plane c + a u + b w
// that lies inside the box [lo, hi].
struct PlaneSpan {
  double aMin = 0, aMax = 0, bMin = 0, bMax = 0;
};
PlaneSpan PlaneInBox(const Vec3& c, const Vec3& u, const Vec3& w, const Vec3& lo, const Vec3& hi) {
  // Six boundary lines p(a, b) = bound; the extremes lie on the corners of
  // the polygon they enclose, which contains (0, 0).
  struct Line {
    double ca, cb, rhs;
  };
  std::vector<Line> lines;
  for (int r = 0; r < 3; ++r)
    for (double bound : {lo[size_t(r)], hi[size_t(r)]})
      lines.push_back({u[size_t(r)], w[size_t(r)], bound - c[size_t(r)]});
  auto inside = [&](double a, double b) {
    for (int r = 0; r < 3; ++r) {
      const double x = c[size_t(r)] + a * u[size_t(r)] + b * w[size_t(r)];
      const double tol = 1e-9 * (1 + std::fabs(hi[size_t(r)] - lo[size_t(r)]));
      if (x < lo[size_t(r)] - tol || x > hi[size_t(r)] + tol) return false;
    }
    return true;
  };
  PlaneSpan s;
  for (size_t m = 0; m < lines.size(); ++m)
    for (size_t n = m + 1; n < lines.size(); ++n) {
      const Line& p = lines[m];
      const Line& q = lines[n];
      const double det = p.ca * q.cb - p.cb * q.ca;
      if (std::fabs(det) < 1e-12) continue;
      const double a = (p.rhs * q.cb - p.cb * q.rhs) / det;
      const double b = (p.ca * q.rhs - p.rhs * q.ca) / det;
      if (!inside(a, b)) continue;
      s.aMin = std::min(s.aMin, a);
      s.aMax = std::max(s.aMax, a);
      s.bMin = std::min(s.bMin, b);
      s.bMax = std::max(s.bMax, b);
    }
  return s;
}
}  // namespace

TiltedPlan PlanTilted(const Volume& v, const TiltedView& view) {
  RequireAcrossSlices(v);
  if (view.width < 0 || view.height < 0) throw PlanError("output size must be positive");
  const auto& sp = v.spacing();
  const std::vector<double> zs = SliceZ(v);
  TiltedPlan p = StackPlan<TiltedPlan>(v);
  p.fill = view.fill;
  if (!(view.spacing >= 0) || !std::isfinite(view.spacing))
    throw PlanError("the tilted view's pixel spacing must be a positive number of mm");
  const double ps = p.pixelSpacing = view.spacing > 0 ? view.spacing : MinSpacing(v);
  const double cx = std::isnan(view.centerX) ? (v.width() - 1) * sp[0] / 2 : view.centerX;
  const double cy = std::isnan(view.centerY) ? (v.height() - 1) * sp[1] / 2 : view.centerY;
  const double cz = std::isnan(view.centerZ) ? (zs.front() + zs.back()) / 2 : view.centerZ;
  RequireInside(cx, 0, (v.width() - 1) * sp[0], "centre x");
  RequireInside(cy, 0, (v.height() - 1) * sp[1], "centre y");
  RequireInside(cz, zs.front(), zs.back(), "centre z");
  if (!std::isfinite(view.angle) || !std::isfinite(view.tilt))
    throw PlanError("the tilted view's angle and tilt must be finite numbers of degrees");
  const double a = view.angle * kPi / 180, t = view.tilt * kPi / 180;
  const double ux = std::cos(a), uy = std::sin(a);  // row direction (mm)
  const double nx = -uy, ny = ux;                   // in-slice normal
  const double st = std::sin(t), ct = std::cos(t);
  const double zdir = SuperiorIsUp(v) ? -1 : 1;     // z change per row, superior first
  // The part of the plane inside the volume, in plane coordinates (a along
  // the rows, b down the columns, mm from the centre): the default size
  // covers exactly the grid rows and columns (through the centre) that
  // cross it.
  const double zdz = zdir * st;
  const PlaneSpan span = PlaneInBox({cx, cy, cz}, {ux, uy, 0}, {ct * nx, ct * ny, zdz},
                                    {0, 0, zs.front()},
                                    {(v.width() - 1) * sp[0], (v.height() - 1) * sp[1], zs.back()});
  double i0, j0, count;
  if (view.width) {
    p.width = view.width;
    i0 = -(p.width - 1) / 2.0;
    if (p.width > 65536) throw PlanError("tilted view width out of range");
  } else {
    i0 = std::ceil(span.aMin / ps - 1e-9);
    p.width = ViewSide(std::floor(span.aMax / ps + 1e-9) - i0 + 1, "the tilted view's width",
                       "--size sets the size");
  }
  if (view.height) {
    count = view.height;
    j0 = -(count - 1) / 2;
    if (count > 65536) throw PlanError("tilted view height out of range");
  } else {
    j0 = std::ceil(span.bMin / ps - 1e-9);
    count = ViewSide(std::floor(span.bMax / ps + 1e-9) - j0 + 1, "the tilted view's height",
                     "--size sets the size");
  }
  std::vector<double> zrows;
  for (int32_t i = 0; i < int32_t(count); ++i) {
    const double z = cz + zdir * st * (j0 + i) * ps;
    const double tol = 1e-6 * (zs.back() - zs.front() + 1);
    if (z < zs.front() - tol || z > zs.back() + tol)
      throw PlanError("the tilted plane leaves the stack at output row " + std::to_string(i) +
                      " (z " + Mm(z) + " mm); lower the height or the tilt");
    zrows.push_back(std::clamp(z, zs.front(), zs.back()));
  }
  p.rows = BlendRows(v, zrows);
  const double a0 = i0 * ps, b0 = j0 * ps;
  p.stepX = ps * ux / sp[0];
  p.stepY = ps * uy / sp[1];
  p.rowStepX = ps * ct * nx / sp[0];
  p.rowStepY = ps * ct * ny / sp[1];
  p.startX = (cx + a0 * ux + b0 * ct * nx) / sp[0];
  p.startY = (cy + a0 * uy + b0 * ct * ny) / sp[1];
  return p;
}

TiltedView TiltedFromNormal(const Volume& v, const Vec3& c, const Vec3& normal) {
  Vec3 n = normal;
  for (double x : n)
    if (!std::isfinite(x)) throw PlanError("the plane normal must be three finite numbers");
  // Scaled by its largest component first, so that 1e308 or 1e-300 squared
  // neither overflows nor vanishes.
  const double big = std::max({std::fabs(n[0]), std::fabs(n[1]), std::fabs(n[2])});
  if (!(big > 0)) throw PlanError("the plane normal must not be zero");
  for (double& x : n) x /= big;
  const double len = std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
  for (double& x : n) x /= len;
  if (n[2] < 0)
    for (double& x : n) x = -x;
  // PlanTilted's plane is spanned by u = (cos a, sin a, 0) and
  // v = (-cos t sin a, cos t cos a, zdir sin t); u x v =
  // (zdir sin t sin a, -zdir sin t cos a, cos t).
  const double zdir = SuperiorIsUp(v) ? -1 : 1;
  TiltedView view;
  view.centerX = c[0];
  view.centerY = c[1];
  view.centerZ = c[2];
  view.tilt = std::acos(std::clamp(n[2], -1.0, 1.0)) * 180 / kPi;
  const double st = std::sqrt(n[0] * n[0] + n[1] * n[1]);
  view.angle = st > 1e-12 ? std::atan2(zdir * n[0], -zdir * n[1]) * 180 / kPi : 0;
  // Either direction along the horizontal line spans the plane; rows run
  // towards +x or +y (whichever dominates), as in the axial, coronal and
  // sagittal views. Turning the rows round while keeping superior at the top
  // (the plane seen from its other side) takes the supplement of the tilt.
  const double ux = std::cos(view.angle * kPi / 180), uy = std::sin(view.angle * kPi / 180);
  if ((std::fabs(ux) >= std::fabs(uy) ? ux : uy) < 0) {
    view.angle = view.angle > 0 ? view.angle - 180 : view.angle + 180;
    view.tilt = 180 - view.tilt;
  }
  return view;
}

MprOblSagiCoroBlock MakeBlock(const TiltedPlan& p, int32_t begin, int32_t end, int32_t colBegin,
                              int32_t colEnd) {
  auto b = OnePassBlock<MprOblSagiCoroBlock>(p, begin, end, colBegin, colEnd);
  b->stepX = ToFixed12(p.stepX, "stepX");
  b->stepY = ToFixed12(p.stepY, "stepY");
  b->rowStepX = ToFixed12(p.rowStepX, "rowStepX");
  b->rowStepY = ToFixed12(p.rowStepY, "rowStepY");
  b->startX = Advance(Advance(ToFixed12(p.startX, "startX"), b->rowStepX, begin), b->stepX,
                      colBegin);
  b->startY = Advance(Advance(ToFixed12(p.startY, "startY"), b->rowStepY, begin), b->stepY,
                      colBegin);
  b->fillValue = p.fill;
  for (int32_t i = begin; i < end; ++i) {
    const Blend& r = p.rows[size_t(i)];
    b[size_t(i - begin)] = SliceBlend{ToInt16(r.slice, "slice index"), ToWeight64(r.fraction)};
  }
  return b;
}

// -------------------------------------------------- panoramic curved plane

std::vector<std::array<double, 2>> ResampleCurve(const std::vector<std::array<double, 2>>& pts,
                                                 double spacing) {
  using Point = std::array<double, 2>;
  std::vector<Point> out;
  if (pts.empty() || !(spacing > 0)) return out;
  if (pts.size() == 1) return pts;  // no length: the one sample at arc 0
  const auto length = WalkArcLength(
      pts, spacing, [](const Point& a, const Point& b) { return std::hypot(b[0] - a[0], b[1] - a[1]); },
      [&](size_t seg, double f, double) {
        out.push_back({pts[seg - 1][0] + f * (pts[seg][0] - pts[seg - 1][0]),
                       pts[seg - 1][1] + f * (pts[seg][1] - pts[seg - 1][1])});
      });
  if (!length) out.resize(100001);  // far too many for any view: report the count only
  return out;
}

namespace {
// The curve resampled `spacing` apart for a view that gives each sample a
// column (`side` "width") or a row ("height"): the sample count follows from
// the curve's length and is checked against MaxViewSide() before a single
// sample is made, so an absurdly long curve is one line, not an allocation.
std::vector<std::array<double, 2>> CurveSamples(const std::vector<std::array<double, 2>>& points,
                                                double spacing, const char* side) {
  if (points.size() < 2)
    throw PlanError("a curve needs at least 2 points, got " + std::to_string(points.size()));
  for (size_t i = 0; i < points.size(); ++i)
    if (!std::isfinite(points[i][0]) || !std::isfinite(points[i][1]))
      throw PlanError("curve point " + std::to_string(i + 1) + " is not a finite number");
  double length = 0;
  for (size_t i = 1; i < points.size(); ++i)
    length += std::hypot(points[i][0] - points[i - 1][0], points[i][1] - points[i - 1][1]);
  const double n = std::floor(length / spacing + 1e-9) + 1;
  if (!(n >= 2))
    throw PlanError("the curve has " + Count(std::isfinite(n) ? n : 0) +
                    " point after resampling at " + Mm(spacing) + " mm (2 at least)");
  ViewSide(n, std::string("the curved view's ") + side,
           "a curve of " + (length < 1e15 ? Mm(length) : std::string("over 1e15")) +
               " mm, one sample per " + G(spacing) + " mm");
  auto s = ResampleCurve(points, spacing);
  if (s.size() < 2 || s.size() > size_t(MaxViewSide()))
    throw PlanError("the curve has " + std::to_string(s.size()) +
                    " points after resampling at " + Mm(spacing) + " mm");
  return s;
}
}  // namespace

CurvedPlan PlanCurved(const Volume& v, const CurvedView& view) {
  RequireAcrossSlices(v);
  const auto& sp = v.spacing();
  CurvedPlan p = StackPlan<CurvedPlan>(v);
  p.pixelSpacing = view.spacing > 0 ? view.spacing : MinSpacing(v);
  for (auto& s : CurveSamples(view.points, p.pixelSpacing, "width")) {
    const double x = s[0] / sp[0], y = s[1] / sp[1];
    if (!(x >= 0 && x <= v.width() - 1 && y >= 0 && y <= v.height() - 1))
      throw PlanError("curve point (" + Mm(s[0]) + ", " + Mm(s[1]) +
                      ") mm lies outside the volume");
    p.samples.push_back({std::min(x, v.width() - 1 - kEdge), std::min(y, v.height() - 1 - kEdge)});
  }
  p.rows = BlendRows(v, StackRows(v, p.pixelSpacing));
  return p;
}

CurveMprAxialBlock MakeBlock(const CurvedPlan& p, int32_t begin, int32_t end, int32_t colBegin,
                             int32_t colEnd) {
  RowRange(int32_t(p.rows.size()), begin, end);
  const int32_t width = p.width();
  if (colEnd < 0) colEnd = std::min(width, colBegin + kMaxCurvePoints);
  if (colBegin < 0 || colBegin > colEnd || colEnd > width || colEnd - colBegin > kMaxCurvePoints)
    throw PlanError("column range outside the view or wider than 513");
  const int32_t n = colEnd - colBegin;
  CurveMprAxialBlock b(size_t(end - begin));
  auto [first, count] = FillThroughSlice(b, b->throughSlice, p.rows, begin, end, n);
  // The intermediate image is n wide; the output rows are the whole view's.
  b->throughSlice.dstOffset = begin * width + colBegin;
  b->throughSlice.dstRowStep = width;
  b->tmpOffset = 0;
  b->volOffset = first * p.sliceWidth * p.sliceHeight;
  b->sliceWidth = p.sliceWidth;
  b->sliceHeight = p.sliceHeight;
  b->sampleCount = n;
  b->sliceCount = count;
  for (int32_t j = 0; j < n; ++j) {
    const auto& s = p.samples[size_t(colBegin + j)];
    const int32_t fx = ToFixed12(s[0], "curve x");
    const int32_t fy = ToFixed12(s[1], "curve y");
    b->points[j] = CurvePoint{ToInt16(fx >> 12, "curve x"), static_cast<int16_t>(fx & 0xFFF),
                              ToInt16(fy >> 12, "curve y"), static_cast<int16_t>(fy & 0xFFF)};
  }
  return b;
}

// ---------------------------- curve drawn on a sagittal or coronal view

CurvedSaCoPlan PlanCurvedSaCo(const Volume& v, const CurvedSaCoView& view) {
  RequireAcrossSlices(v);
  const auto& sp = v.spacing();
  const bool sag = view.orientation == Orientation::kSagittal;
  CurvedSaCoPlan p = StackPlan<CurvedSaCoPlan>(v);
  p.orientation = view.orientation;
  p.pixelSpacing = view.spacing > 0 ? view.spacing : MinSpacing(v);
  // The curve moves between lines (rows for sagittal, columns for coronal);
  // output rows run along the other in-slice axis.
  const int32_t lines = sag ? v.height() : v.width();
  const double lineSp = sag ? sp[1] : sp[0];
  const int32_t along = sag ? v.width() : v.height();
  const double alongSp = sag ? sp[0] : sp[1];
  const std::vector<double> stack = SliceZ(v);
  for (auto& s : CurveSamples(view.points, p.pixelSpacing, "height")) {
    RequireInside(s[0], 0, (lines - 1) * lineSp, "curve point");
    CurvedSaCoRow row;
    row.slice = BlendAt(stack, s[1]);
    const double l = std::clamp(s[0] / lineSp, 0.0, double(lines - 1));
    row.line = std::min(int32_t(std::floor(l)), std::max(lines - 2, 0));
    row.lineFraction = std::clamp(l - row.line, 0.0, 1.0);
    p.rows.push_back(row);
  }
  if (lines < 2 || along < 2) throw PlanError("the slices are too small for a curved view");
  const double from = std::isnan(view.from) ? 0 : view.from;
  const double to = std::isnan(view.to) ? (along - 1) * alongSp : view.to;
  RequireInside(from, 0, (along - 1) * alongSp, "row start");
  RequireInside(to, 0, (along - 1) * alongSp, "row end");
  if (!(to > from)) throw PlanError("the row end must lie after the row start");
  p.startPos = from / alongSp;
  p.stepPos = p.pixelSpacing / alongSp;
  const double last = std::min(to / alongSp, along - 1 - kEdge);
  p.width = ViewSide(std::floor((last - p.startPos) / p.stepPos + 1e-9) + 1,
                     "the curved view's width", "");
  return p;
}

CurveMprSaCoBlock MakeBlock(const CurvedSaCoPlan& p, int32_t begin, int32_t end, int32_t colBegin,
                            int32_t colEnd) {
  auto b = OnePassBlock<CurveMprSaCoBlock>(p, begin, end, colBegin, colEnd);
  const bool sag = p.orientation == Orientation::kSagittal;
  b->sampleStride = sag ? 1 : p.sliceWidth;
  b->lineStride = sag ? p.sliceWidth : 1;
  b->stepPos = ToFixed12(p.stepPos, "stepPos");
  b->startPos = Advance(ToFixed12(p.startPos, "startPos"), b->stepPos, colBegin);
  for (int32_t i = begin; i < end; ++i) {
    const CurvedSaCoRow& r = p.rows[size_t(i)];
    b[size_t(i - begin)] =
        CurveBlendPoint{ToInt16(r.slice.slice, "slice index"), ToWeight64(r.slice.fraction),
                        ToInt16(r.line, "line index"), ToWeight64(r.lineFraction)};
  }
  return b;
}

}  // namespace tarvelin::toolkit
