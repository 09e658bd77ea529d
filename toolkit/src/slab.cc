// Thick slabs: the planes of a slab planned from the view's own plan, each
// rendered with the view's export, reduced row by row.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <type_traits>

#include "slab/slab_kernels.h"
#include "tarvelin/view.h"

namespace tarvelin::toolkit {
namespace {

// Sample positions keep this far (voxels) inside the last column/row, as the
// planners do.
constexpr double kEdge = 1.0 / 1024;

// Rounds to hundredths of a mm first; %g then drops trailing zeros, so 2.5 prints as "2.5" and
// 0.333 as "0.33".
std::string Mm(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%g", std::round(v * 100) / 100);
  return buf;
}

std::vector<double> SliceZ(const Volume& v) { return SlicePositions(v); }

// Needs ascending positions. With fewer than two there is no gap and the result stays infinity,
// which is why PlanSlab calls it only for two slices or more.
double MinGap(const std::vector<double>& z) {
  double g = std::numeric_limits<double>::infinity();
  for (size_t k = 1; k < z.size(); ++k) g = std::min(g, z[k] - z[k - 1]);
  return g;
}

// mm from the first to the last voxel centre along each axis.
Vec3 Extents(const Volume& v, const std::vector<double>& z) {
  return {(v.width() - 1) * v.spacing()[0], (v.height() - 1) * v.spacing()[1],
          z.back() - z.front()};
}

// Grows with the length of the stack; the + 1 keeps it above zero when all positions coincide. A
// 300 mm stack gives about 0.0003 mm.
double Tolerance(const std::vector<double>& z) { return 1e-6 * (z.back() - z.front() + 1); }

// Both ends count as inside. The tolerance keeps a plane whose computed height misses an end slice
// by rounding alone; the callers then clamp or snap that height back onto the stack.
bool InStack(double z, const std::vector<double>& zs) {
  const double tol = Tolerance(zs);
  return z >= zs.front() - tol && z <= zs.back() + tol;
}

// The z (voxel mm) a blend between slices names.
double HeightOf(const Volume& v, const Blend& b) {
  const double z0 = v.slicePosition(b.slice);
  // The last slice has no next one to blend with, so its own position is returned before slice + 1
  // is read.
  if (b.fraction == 0 || b.slice + 1 >= v.slices()) return z0;
  return z0 + b.fraction * (v.slicePosition(b.slice + 1) - z0);
}

// The clamp takes up the tolerance InStack allows: a height accepted just beyond an end slice
// becomes that slice.
Blend BlendClamped(const Volume&, const std::vector<double>& zs, double z) {
  return BlendAt(zs, std::clamp(z, zs.front(), zs.back()));
}

void RequireFits(double thickness, double extent, const char* direction) {
  // The relative slack lets a slab exactly as wide as the volume pass when rounding put the extent
  // a hair below it.
  if (thickness > extent * (1 + 1e-9))
    throw PlanError("slab thickness " + Mm(thickness) + " mm is wider than the volume along " +
                    direction + " (" + Mm(extent) + " mm)");
}

// Runs [begin, end) of consecutive true values.
std::vector<std::pair<int32_t, int32_t>> Runs(const std::vector<bool>& ok) {
  std::vector<std::pair<int32_t, int32_t>> runs;
  for (int32_t i = 0; i < int32_t(ok.size());) {
    if (!ok[size_t(i)]) {
      ++i;
      continue;
    }
    int32_t j = i;
    while (j < int32_t(ok.size()) && ok[size_t(j)]) ++j;
    runs.push_back({i, j});
    i = j;
  }
  return runs;
}

Vec3 Normalized(Vec3 a) {
  const double l = std::sqrt(a[0] * a[0] + a[1] * a[1] + a[2] * a[2]);
  // A zero vector is returned unchanged instead of being divided into NaNs.
  if (l > 0)
    for (double& x : a) x /= l;
  return a;
}

// The finest spacing of the axes a direction has a component along.
double FinestAlong(const Vec3& n, const Vec3& spacing) {
  double d = std::numeric_limits<double>::infinity();
  for (size_t i = 0; i < 3; ++i)
    if (std::fabs(n[i]) > 1e-9) d = std::min(d, spacing[i]);
  return d;
}

// Unit 2-D normals of a polyline given in mm (central differences).
std::vector<std::array<double, 2>> Normals2(const std::vector<std::array<double, 2>>& p) {
  std::vector<std::array<double, 2>> n(p.size(), {0, 0});
  for (size_t j = 0; j < p.size(); ++j) {
    // At either end the missing neighbour is replaced by the point itself, so the tangent there is
    // one-sided.
    const auto& a = p[j > 0 ? j - 1 : 0];
    const auto& b = p[j + 1 < p.size() ? j + 1 : j];
    const double tx = b[0] - a[0], ty = b[1] - a[1], l = std::hypot(tx, ty);
    // The tangent turned by a quarter: (1, 0) gives (0, 1). Where the neighbours coincide the
    // normal stays (0, 0), and that point keeps its place at every offset.
    if (l > 0) n[j] = {-ty / l, tx / l};
  }
  return n;
}

// What the per-kind functions share. It holds references only, to objects that live in PlanSlab's
// call, and the functions append their planes to s.planes.
struct Planner {
  const Volume& v;
  const std::vector<double>& zs;
  SlabPlan& s;
};

// ----------------------------------------------------------- per view kind

void AxialPlanes(Planner& P, const AxialPlan& c, const std::vector<int32_t>& ks) {
  for (int32_t k : ks) {
    const double z = P.zs[size_t(c.slice)] + k * P.s.planeSpacing;
    // Planes beyond the stack are dropped, not clamped; clamping would count the end slice again
    // for each of them.
    if (!InStack(z, P.zs)) continue;
    size_t best = 0;
    // The strict comparison gives a tie to the lower slice.
    for (size_t i = 1; i < P.zs.size(); ++i)
      if (std::fabs(P.zs[i] - z) < std::fabs(P.zs[best] - z)) best = i;
    AxialPlan p = c;
    p.slice = int32_t(best);
    P.s.planes.push_back({k * P.s.planeSpacing, {{p, 0, 0}}});
  }
}

// The plane spacing here is the voxel spacing across the view, so one step of k is exactly one
// line and nothing is interpolated between lines. Offsets that leave the slice are dropped.
void OrthoPlanes(Planner& P, const OrthoPlan& c, const std::vector<int32_t>& ks) {
  const bool sag = c.orientation == Orientation::kSagittal;
  const int32_t lines = sag ? c.sliceWidth : c.sliceHeight;
  for (int32_t k : ks) {
    // Added in 64 bits so that a large k cannot overflow before the range test.
    const int64_t line = int64_t(c.line) + k;
    if (line < 0 || line >= lines) continue;
    OrthoPlan p = c;
    p.line = int32_t(line);
    P.s.planes.push_back({k * P.s.planeSpacing, {{p, 0, 0}}});
  }
}

// Where an export starting at `start` stands after n steps, in its own
// Fixed12 arithmetic (32-bit wrap-around), as a position whose Fixed12 form
// is exactly that: a plan starting there renders what the longer one
// renders from its n-th row or sample on.
double Advanced(double start, double step, int32_t n) {
  // Unsigned arithmetic makes the wrap-around well defined, and a negative step still subtracts
  // modulo 2^32. Start 1.5 with step 0.25 and n = 4 is 6144 + 4 * 1024 = 10240, which is 2.5.
  const uint32_t f = uint32_t(ToFixed12(start, "start")) +
                     uint32_t(ToFixed12(step, "step")) * uint32_t(n);
  return double(int32_t(f)) / 4096;
}

// The export's own position of sample n: start + n * step in Fixed12.
int64_t FixedAt(double start, double step, int32_t n) {
  return int64_t(ToFixed12(start, "start")) + int64_t(n) * ToFixed12(step, "step");
}
// The sample needs its own cell and the next one. For size 512 the last cell accepted is 510, so
// position 511 itself is refused; a size of 1 accepts nothing.
bool CellInside(int64_t fixed, int32_t size) {
  const int64_t cell = fixed >> 12;  // floor
  return fixed >= 0 && cell <= size - 2;
}

// The planes `ks` of a view whose planes off the centre keep the runs of
// their rows or samples that stay inside the volume. offset(o, ok) sets the
// mask `ok` of the plane o mm off the centre and returns the maker of its
// pieces: piece(a, b) for the run [a, b).
template <class Plan, class Offset>
void RunPlanes(Planner& P, const Plan& c, const std::vector<int32_t>& ks, Offset offset) {
  for (int32_t k : ks) {
    const double o = k * P.s.planeSpacing;
    // The centre plane goes in whole and untested, so it is the same plan as the view without a
    // slab and covers every output pixel.
    if (k == 0) {
      P.s.planes.push_back({0, {{c, 0, 0}}});
      continue;
    }
    std::vector<bool> ok;
    // This call must come before Runs, as it fills the mask. The maker it returns holds the
    // shifted positions that the mask was computed from.
    const auto piece = offset(o, ok);
    SlabPlane plane{o, {}};
    // A plane that leaves the volume and comes back yields several pieces. The pixels between them
    // are just not covered by this plane.
    for (auto [a, b] : Runs(ok)) plane.pieces.push_back(piece(a, b));
    // A plane wholly outside adds nothing, so s.planes can end up shorter than nominalPlanes.
    if (!plane.pieces.empty()) P.s.planes.push_back(std::move(plane));
  }
}

// Shifts the line's start along the normal and leaves its step alone, which gives a parallel line
// with the same sampling. Samples are output columns here, so a run [a, b) becomes a piece at
// column a with all the rows.
void ObliquePlanes(Planner& P, const ObliquePlan& c, const std::vector<int32_t>& ks) {
  const auto& sp = P.v.spacing();
  const Vec3 n = P.s.direction;
  RunPlanes(P, c, ks, [&](double o, std::vector<bool>& ok) {
    // The offset is in mm and the start in voxels, hence the division by each axis's spacing.
    const double sx = c.startX + o * n[0] / sp[0], sy = c.startY + o * n[1] / sp[1];
    ok.resize(size_t(c.width));
    // Tests the positions in the export's own fixed-point form, not in doubles, which could
    // disagree with it at the border.
    for (int32_t i = 0; i < c.width; ++i)
      ok[size_t(i)] = CellInside(FixedAt(sx, c.stepX, i), c.sliceWidth) &&
                      CellInside(FixedAt(sy, c.stepY, i), c.sliceHeight);
    return [&c, sx, sy](int32_t a, int32_t b) {
      ObliquePlan p = c;
      // Start exactly where the whole line's sample a lies.
      p.startX = double(FixedAt(sx, c.stepX, a)) / 4096;
      p.startY = double(FixedAt(sy, c.stepY, a)) / 4096;
      p.width = b - a;
      return SlabPiece{p, 0, a};
    };
  });
}

// A shift along the normal changes both the height of each row and where it starts in the slice.
// Only the height is tested here; x and y are not. The mask runs over output rows, so pieces start
// at row a, column 0.
void TiltedPlanes(Planner& P, const TiltedPlan& c, const std::vector<int32_t>& ks) {
  const auto& sp = P.v.spacing();
  const Vec3 n = P.s.direction;
  std::vector<double> z(c.rows.size());
  for (size_t i = 0; i < z.size(); ++i) z[i] = HeightOf(P.v, c.rows[i]);
  RunPlanes(P, c, ks, [&](double o, std::vector<bool>& ok) {
    ok.resize(z.size());
    for (size_t i = 0; i < z.size(); ++i) ok[i] = InStack(z[i] + o * n[2], P.zs);
    // o is copied because it is a parameter of the lambda that is returning; the other captures
    // outlive the call.
    return [&, o](int32_t a, int32_t b) {
      TiltedPlan p = c;
      // The piece's first row is row a of the shifted plane, so the start must take in the a row
      // steps before it.
      p.startX = Advanced(c.startX + o * n[0] / sp[0], c.rowStepX, a);
      p.startY = Advanced(c.startY + o * n[1] / sp[1], c.rowStepY, a);
      // The centre's blends name unshifted heights, so each kept row gets a new one for its own
      // shifted z.
      p.rows.clear();
      for (int32_t i = a; i < b; ++i)
        p.rows.push_back(BlendClamped(P.v, P.zs, z[size_t(i)] + o * n[2]));
      return SlabPiece{p, a, 0};
    };
  });
}

// Moves each sample of the curve along its own normal, so the planes are parallel curves rather
// than shifted copies. The output columns stay paired with the centre's samples, and a run becomes
// a piece at column a.
void CurvedPlanes(Planner& P, const CurvedPlan& c, const std::vector<int32_t>& ks) {
  const auto& sp = P.v.spacing();
  std::vector<std::array<double, 2>> mm;
  // Normals are taken in mm: with unequal pixel spacings, a right angle in voxel units is not one
  // in the body.
  for (const auto& s : c.samples) mm.push_back({s[0] * sp[0], s[1] * sp[1]});
  const auto normals = Normals2(mm);
  RunPlanes(P, c, ks, [&](double o, std::vector<bool>& ok) {
    std::vector<std::array<double, 2>> moved(mm.size());
    ok.resize(mm.size());
    for (size_t j = 0; j < mm.size(); ++j) {
      const double x = (mm[j][0] + o * normals[j][0]) / sp[0];
      const double y = (mm[j][1] + o * normals[j][1]) / sp[1];
      moved[j] = {x, y};
      // A slice 512 wide accepts x up to 511 - 1/1024, so the neighbour used for interpolation
      // still exists.
      ok[j] = x >= 0 && x <= c.sliceWidth - 1 - kEdge && y >= 0 && y <= c.sliceHeight - 1 - kEdge;
    }
    // The maker outlives this call's locals, so it takes the shifted samples with it.
    return [&c, moved = std::move(moved)](int32_t a, int32_t b) {
      CurvedPlan p = c;
      p.samples.assign(moved.begin() + a, moved.begin() + b);
      return SlabPiece{p, 0, a};
    };
  });
}

// The same idea as CurvedPlanes, in the plane of line position and height: each curve point is one
// output row, so a move along its normal changes both its line and its slice blend. A run becomes
// a piece at row a.
void CurvedSaCoPlanes(Planner& P, const CurvedSaCoPlan& c, const std::vector<int32_t>& ks) {
  const bool sag = c.orientation == Orientation::kSagittal;
  const int32_t lines = sag ? c.sliceHeight : c.sliceWidth;
  const double lineSp = sag ? P.v.spacing()[1] : P.v.spacing()[0];
  std::vector<std::array<double, 2>> mm;  // (position across lines, z)
  for (const auto& r : c.rows) mm.push_back({(r.line + r.lineFraction) * lineSp, HeightOf(P.v, r.slice)});
  const auto normals = Normals2(mm);
  RunPlanes(P, c, ks, [&](double o, std::vector<bool>& ok) {
    std::vector<CurvedSaCoRow> moved(mm.size());
    ok.resize(mm.size());
    for (size_t j = 0; j < mm.size(); ++j) {
      const double pos = mm[j][0] + o * normals[j][0], z = mm[j][1] + o * normals[j][1];
      // The tiny slack admits a position on the last line that rounding pushed past it; the clamps
      // below bring it back.
      ok[j] = pos >= 0 && pos <= (lines - 1) * lineSp * (1 + 1e-12) && InStack(z, P.zs);
      // Rejected rows keep default values. They are never copied, since the runs hold accepted
      // rows only.
      if (!ok[j]) continue;
      const double l = std::clamp(pos / lineSp, 0.0, double(lines - 1));
      moved[j].slice = BlendClamped(P.v, P.zs, z);
      moved[j].line = std::min(int32_t(std::floor(l)), std::max(lines - 2, 0));
      moved[j].lineFraction = std::clamp(l - moved[j].line, 0.0, 1.0);
    }
    return [&c, moved = std::move(moved)](int32_t a, int32_t b) {
      CurvedSaCoPlan p = c;
      p.rows.assign(moved.begin() + a, moved.begin() + b);
      return SlabPiece{p, a, 0};
    };
  });
}

}  // namespace

// ParseSlabMode compares against these strings, so the two accept and print the same names. A new
// mode needs a case here and an entry in that function's list.
const char* SlabModeName(SlabMode mode) {
  switch (mode) {
    case SlabMode::kMip:
      return "mip";
    case SlabMode::kMinip:
      return "minip";
    case SlabMode::kMean:
      return "mean";
  }
  return "?";
}

// The match is exact, including case.
SlabMode ParseSlabMode(const std::string& name) {
  for (SlabMode m : {SlabMode::kMip, SlabMode::kMinip, SlabMode::kMean})
    if (name == SlabModeName(m)) return m;
  throw PlanError("unknown slab mode '" + name + "' (mip, minip or mean)");
}

// Width and height in output pixels. RenderSlab places pieces by this size, so a piece's plan must
// have its rows, samples or width cut to the run it covers.
std::array<int32_t, 2> PlanSize(const ViewPlan& plan) {
  return std::visit(
      [](const auto& p) -> std::array<int32_t, 2> {
        using T = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<T, AxialPlan>)
          return {p.width, p.height};
        else if constexpr (std::is_same_v<T, CurvedPlan>)
          return {p.width(), int32_t(p.rows.size())};
        else
          return {p.width, int32_t(p.rows.size())};
      },
      plan);
}

int32_t SlabPlaneCount(double thickness, double spacing) {
  if (!std::isfinite(thickness) || thickness < 0)
    throw PlanError("slab thickness must be a positive number of mm");
  if (!(spacing > 0) || !std::isfinite(spacing)) throw PlanError("slab plane spacing must be positive");
  // The small subtraction keeps a thickness that is a whole multiple of the spacing from gaining a
  // plane through rounding. A thickness of 0 comes out as 0 here and is raised to 1 below.
  const double n = std::ceil(thickness / spacing - 1e-9);
  // Tested before the cast, which is undefined for a double too large for int32. It also keeps the
  // count at 65535 or less after the step to odd, the limit the mean's int32 sums rely on.
  if (!(n < 65535)) throw PlanError("the slab would need more than 65535 planes");
  int32_t count = std::max(1, int32_t(n));
  // An odd count has a plane on the view itself and equally many on each side: 10 mm at 1 mm
  // spacing gives 11 planes.
  if (count % 2 == 0) ++count;
  return count;
}

// Plans the view itself first, then derives the slab direction and plane spacing from that plan,
// checks that the slab fits, and lastly lets the function for the plan's type add the planes. The
// order matters: direction needs the centre plan, and the planes need the direction and spacing
// already stored in s.
SlabPlan PlanSlab(const Volume& v, const ViewRequest& r) {
  SlabPlan s;
  s.thickness = r.slabThickness;
  s.mode = r.slabMode;
  if (!std::isfinite(r.slabThickness) || r.slabThickness < 0)
    throw PlanError("slab thickness must be a positive number of mm");
  s.centre = PlanView(v, r);
  const auto size = PlanSize(s.centre);
  s.width = size[0];
  s.height = size[1];
  // Zero means no slab: the plan holds the view alone, and direction and spacing are left unset.
  if (r.slabThickness == 0) {
    s.planes.push_back({0, {{s.centre, 0, 0}}});
    return s;
  }
  // Sagittal and coronal slabs step along x or y and need no second slice.
  if (v.slices() < 2 && r.kind != ViewKind::kSagittal && r.kind != ViewKind::kCoronal)
    throw PlanError("the volume has a single slice: no slab across slices");
  const std::vector<double> zs = SliceZ(v);
  const Vec3& sp = v.spacing();
  const Vec3 ext = Extents(v, zs);
  // One slice has no gap, so the volume's own z spacing stands in for the infinity MinGap would
  // give.
  const double gap = zs.size() > 1 ? MinGap(zs) : sp[2];
  const Vec3 spacing{sp[0], sp[1], gap};
  // Direction and plane spacing of each kind.
  switch (r.kind) {
    case ViewKind::kAxial:
      s.direction = {0, 0, 1};
      break;
    case ViewKind::kSagittal:
      s.direction = {1, 0, 0};
      break;
    case ViewKind::kCoronal:
      s.direction = {0, 1, 0};
      break;
    case ViewKind::kOblique: {
      const auto& p = std::get<ObliquePlan>(s.centre);
      // The line's step in mm turned by a quarter: a line along +x gets the normal +y.
      s.direction = Normalized({-p.stepY * sp[1], p.stepX * sp[0], 0});
      break;
    }
    case ViewKind::kTilted: {
      const auto& p = std::get<TiltedPlan>(s.centre);
      const Vec3 u = Normalized({p.stepX * sp[0], p.stepY * sp[1], 0});
      Vec3 w{p.rowStepX * sp[0], p.rowStepY * sp[1], 0};
      const double in = std::hypot(w[0], w[1]);
      // The plan keeps only the in-plane part of the step between rows. Rows lie one pixel spacing
      // apart, so the height part follows from Pythagoras: spacing 1 and in-plane 0.6 give 0.8.
      // The max guards against a slightly negative difference when the plane is flat.
      double dz = std::sqrt(std::max(0.0, p.pixelSpacing * p.pixelSpacing - in * in));
      // The root loses the sign, which the heights of the first and last row give back.
      if (p.rows.size() > 1 && HeightOf(v, p.rows.back()) < HeightOf(v, p.rows.front())) dz = -dz;
      w[2] = dz;
      // The cross product of the directions along a row and down the rows. For u = (1, 0, 0) and w
      // pointing to -z it gives +y.
      s.direction = Normalized({u[1] * w[2] - u[2] * w[1], u[2] * w[0] - u[0] * w[2],
                                u[0] * w[1] - u[1] * w[0]});
      break;
    }
    default:
      // A curve has no single normal; its planes use the normals computed at each of its points.
      s.direction = {0, 0, 0};
  }
  double across = 0;  // the volume's extent along the slab direction
  const char* along = "the slab direction";
  switch (r.kind) {
    case ViewKind::kCurved:
      // The normal may point anywhere in the slice, so the finer spacing and the shorter extent
      // are taken, whichever way the curve runs.
      s.planeSpacing = std::min(sp[0], sp[1]);
      across = std::min(ext[0], ext[1]);
      along = "the curve's normal";
      break;
    case ViewKind::kCurvedSagittal:
    case ViewKind::kCurvedCoronal:
      s.planeSpacing = std::min(r.kind == ViewKind::kCurvedSagittal ? sp[1] : sp[0], gap);
      across = std::min(r.kind == ViewKind::kCurvedSagittal ? ext[1] : ext[0], ext[2]);
      along = "the curve's normal";
      break;
    default:
      s.planeSpacing = FinestAlong(s.direction, spacing);
      // The width of the volume's box seen along the direction: (0.6, 0.8, 0) in a box of 100 by
      // 200 by 50 mm gives 60 + 160 = 220 mm.
      for (size_t i = 0; i < 3; ++i) across += std::fabs(s.direction[i]) * ext[i];
      along = r.kind == ViewKind::kAxial      ? "z"
              : r.kind == ViewKind::kSagittal ? "x"
              : r.kind == ViewKind::kCoronal  ? "y"
                                              : "the plane's normal";
  }
  RequireFits(r.slabThickness, across, along);
  s.nominalPlanes = SlabPlaneCount(r.slabThickness, s.planeSpacing);
  std::vector<int32_t> ks;
  // Five planes give k = -2 to 2. Since the count is odd, k = 0 is always among them, and planes
  // are stored in order of rising offset.
  for (int32_t k = -(s.nominalPlanes - 1) / 2; k <= (s.nominalPlanes - 1) / 2; ++k) ks.push_back(k);
  Planner P{v, zs, s};
  // The plan's type picks one function; both sagittal and coronal arrive as OrthoPlan, and both of
  // their curved forms as CurvedSaCoPlan. A plan type without a branch here would get no planes.
  std::visit(
      [&](const auto& c) {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, AxialPlan>) AxialPlanes(P, c, ks);
        if constexpr (std::is_same_v<T, OrthoPlan>) OrthoPlanes(P, c, ks);
        if constexpr (std::is_same_v<T, ObliquePlan>) ObliquePlanes(P, c, ks);
        if constexpr (std::is_same_v<T, TiltedPlan>) TiltedPlanes(P, c, ks);
        if constexpr (std::is_same_v<T, CurvedPlan>) CurvedPlanes(P, c, ks);
        if constexpr (std::is_same_v<T, CurvedSaCoPlan>) CurvedSaCoPlanes(P, c, ks);
      },
      s.centre);
  return s;
}

// Empty for a view without a slab, so a caller can tell that there is nothing to describe.
std::string DescribeSlab(const SlabPlan& s) {
  if (s.thickness == 0) return {};
  const char* mode = s.mode == SlabMode::kMip ? "MIP" : s.mode == SlabMode::kMinip ? "MinIP" : "mean";
  return Mm(s.thickness) + " mm " + mode + " of " + std::to_string(s.planeCount()) + " planes " +
         Mm(s.planeSpacing) + " mm apart";
}

ViewPlan PlanRows(const ViewPlan& plan, int32_t begin, int32_t end) {
  return std::visit(
      [&](const auto& p) -> ViewPlan {
        using T = std::decay_t<decltype(p)>;
        T q = p;
        if constexpr (std::is_same_v<T, AxialPlan>) {
          q.startY = Advanced(p.startY, p.stepY, begin);
          q.height = end - begin;
        } else {
          q.rows.assign(p.rows.begin() + begin, p.rows.begin() + end);
          if constexpr (std::is_same_v<T, TiltedPlan>) {
            q.startX = Advanced(p.startX, p.rowStepX, begin);
            q.startY = Advanced(p.startY, p.rowStepY, begin);
          }
        }
        return q;
      },
      plan);
}

namespace {

// Output rows per unit of work: small enough that the voxels the planes of
// one band read stay in cache from one plane to the next (neighbouring
// planes read the same cache lines).
constexpr int32_t kBandRows = 16;

}  // namespace

namespace {

bool OnePiece(const SlabPlan& s) {
  return s.planes.size() == 1 && s.planes[0].pieces.size() == 1 && s.planes[0].pieces[0].row == 0 &&
         s.planes[0].pieces[0].col == 0;
}

}  // namespace

Image RenderSlab(const Volume& v, const SlabPlan& s, const RenderOptions& o) {
  if (OnePiece(s)) return RenderPlan(v, s.planes[0].pieces[0].plan, o);
  Image out;
  out.width = s.width;
  out.height = s.height;
  out.spacingX = out.spacingY = std::visit([](const auto& p) { return p.pixelSpacing; }, s.centre);
  out.pixels.resize(size_t(s.width) * size_t(s.height));
  RenderSlabInto(v, s, o, TargetOf(out));
  return out;
}

void RenderSlabInto(const Volume& v, const SlabPlan& s, const RenderOptions& o,
                    const PixelTarget& t) {
  if (OnePiece(s)) {
    RenderPlanInto(v, s.planes[0].pieces[0].plan, o, t);
    return;
  }
  CheckTarget(t, s.width, s.height);
  const slab::SlabKernels& K = slab::SlabKernelsInUse();
  const size_t W = size_t(s.width);
  const bool mean = s.mode == SlabMode::kMean;
  const int16_t start = s.mode == SlabMode::kMip ? INT16_MIN : INT16_MAX;
  RenderOptions one = o;
  one.threads = 1;
  const int32_t bands = std::max((s.height + kBandRows - 1) / kBandRows, 1);
  // Bands of output rows, each reducing every plane over its own rows: the
  // sum is exact and max/min do not depend on order, so the pixels are the
  // same for any split.
  ForEachBand(bands, o.threads, [&](int, int32_t bandBegin, int32_t bandEnd) {
    std::vector<int16_t> acc;
    std::vector<int32_t> sum, count;
    for (int32_t band = bandBegin; band < bandEnd; ++band) {
      const int32_t r0 = band * kBandRows, r1 = std::min(s.height, r0 + kBandRows);
      const size_t n = size_t(r1 - r0) * W;
      if (mean) {
        sum.assign(n, 0);
        count.assign(n, 0);
      } else {
        acc.assign(n, start);
      }
      for (const SlabPlane& plane : s.planes)
        for (const SlabPiece& piece : plane.pieces) {
          const auto size = PlanSize(piece.plan);
          const int32_t a = std::max(r0, piece.row), b = std::min(r1, piece.row + size[1]);
          if (a >= b) continue;
          if (piece.col + size[0] > s.width || piece.row + size[1] > s.height)
            throw PlanError("slab plane does not fit the view");
          const Image img = RenderPlan(v, PlanRows(piece.plan, a - piece.row, b - piece.row), one);
          for (int32_t y = 0; y < img.height; ++y) {
            const size_t at = size_t(a - r0 + y) * W + size_t(piece.col);
            const int16_t* src = img.pixels.data() + size_t(y) * size_t(img.width);
            if (mean)
              K.addRow(sum.data() + at, count.data() + at, src, size_t(img.width));
            else if (s.mode == SlabMode::kMip)
              K.maxRow(acc.data() + at, src, size_t(img.width));
            else
              K.minRow(acc.data() + at, src, size_t(img.width));
          }
        }
      for (int32_t y = r0; y < r1; ++y) {
        int16_t* dst = t.data + int64_t(y) * t.rowStride;
        const size_t at = size_t(y - r0) * W;
        if (mean)
          K.meanRow(dst, sum.data() + at, count.data() + at, W);
        else
          std::copy_n(acc.begin() + ptrdiff_t(at), W, dst);
      }
    }
  });
}

}  // namespace tarvelin::toolkit
