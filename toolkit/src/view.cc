#include "tarvelin/view.h"

#include <algorithm>
#include <cmath>
#include <optional>

#include "tarvelin/phantom.h"

namespace tarvelin::toolkit {
namespace {

constexpr double kPi = 3.14159265358979323846;

// Distance (mm) from the first to the last voxel centre along an axis.
double Extent(const Volume& v, int axis) {
  // Slices need not be evenly spaced, so the last position is used instead of a multiple of the
  // spacing; this takes the first slice to lie at 0.
  return axis == 2 ? v.slicePosition(v.slices() - 1)
                   : (v.size()[size_t(axis)] - 1) * v.spacing()[size_t(axis)];
}

}  // namespace

// The order must be that of the ViewKind enumerators: ViewKindName indexes the list by kind and
// ParseViewKind turns an index back into one.
const std::vector<std::string>& ViewKindNames() {
  static const std::vector<std::string> names = {"axial",   "sagittal", "coronal",
                                                 "oblique", "tilted",   "curved",
                                                 "curved-sagittal", "curved-coronal",
                                                 "straightened", "stretched", "cross-section"};
  return names;
}

// The pointer stays valid, as the list is static and never changed.
const char* ViewKindName(ViewKind kind) { return ViewKindNames()[size_t(kind)].c_str(); }

ViewKind ParseViewKind(const std::string& name) {
  const auto& names = ViewKindNames();
  auto it = std::find(names.begin(), names.end(), name);
  if (it == names.end()) throw PlanError("unknown view kind '" + name + "'");
  return ViewKind(it - names.begin());
}

std::vector<std::array<double, 2>> DefaultAxialCurve(const Volume& v, bool phantom) {
  if (phantom) return PhantomArchCurve(v);
  const double cx = Extent(v, 0) / 2, cy = Extent(v, 1) / 2;
  // The arc runs from 200 to 340 degrees in 15 points around the slice centre. Extents of 200 by
  // 300 mm give radius 70 and centre (100, 150), so its middle point is (100, 80).
  const double r = 0.35 * std::min(Extent(v, 0), Extent(v, 1));
  std::vector<std::array<double, 2>> p;
  for (int d = 200; d <= 340; d += 10) {
    const double a = d * kPi / 180;
    p.push_back({cx + r * std::cos(a), cy + r * std::sin(a)});
  }
  return p;
}

std::vector<std::array<double, 2>> DefaultSaCoCurve(const Volume& v, bool phantom,
                                                    Orientation orientation) {
  const bool sag = orientation == Orientation::kSagittal;
  // Only the sagittal view has a phantom curve here; a coronal phantom request gets the general
  // one below.
  if (phantom && sag) return PhantomSpineCurve(v);
  const double h = Extent(v, sag ? 1 : 0), z = Extent(v, 2);
  std::vector<std::array<double, 2>> p;
  for (int i = 0; i <= 10; ++i) {
    const double t = i / 10.0;
    // Eleven points (in-plane position, z) from 95% of the height down to 5%, bowing from the
    // middle of the slice to 65% of its extent halfway.
    p.push_back({h * (0.5 + 0.15 * std::sin(t * kPi)), z * (0.95 - 0.9 * t)});
  }
  return p;
}

bool IsCenterlineKind(ViewKind kind) {
  return kind == ViewKind::kStraightened || kind == ViewKind::kStretched ||
         kind == ViewKind::kCrossSection;
}

CenterlinePlan PlanCenterlineView(const Volume& v, const ViewRequest& r) {
  if (!IsCenterlineKind(r.kind)) throw PlanError("not a centreline view");
  if (r.at) throw PlanError("a point to pass through does not place a centreline view; give its curve");
  CenterlineView c;
  c.kind = r.kind == ViewKind::kStraightened ? CenterlineKind::kStraightened
           : r.kind == ViewKind::kStretched  ? CenterlineKind::kStretched
                                             : CenterlineKind::kCrossSection;
  for (const Vec3& p : r.curve3d) c.points.push_back(ToVoxelMm(v, p, r.frame));
  if (c.points.empty()) {
    if (r.phantom) {
      const double x = Extent(v, 0) / 2;
      for (const auto& yz : PhantomSpineCurve(v)) c.points.push_back({x, yz[0], yz[1]});
    } else {
      const Vec3 e{Extent(v, 0), Extent(v, 1), Extent(v, 2)};
      for (int i = 0; i <= 20; ++i) {
        const double t = i / 20.0;
        c.points.push_back({e[0] * (0.5 + 0.15 * std::sin(t * kPi)),
                            e[1] * (0.5 + 0.1 * std::sin(2 * t * kPi)), e[2] * (0.9 - 0.8 * t)});
      }
    }
  }
  c.rotate = r.rotate;
  c.arcPosition = r.arcPosition;
  c.width = r.width;
  // Straightened and stretched views are as tall as their curve is long: a
  // height is a fit (ViewFit), not a plan.
  c.height = r.kind == ViewKind::kCrossSection ? r.height : 0;
  c.fill = r.fill;
  c.zoom = r.zoom;
  return PlanCenterline(v, c);
}

ViewPlan PlanView(const Volume& v, const ViewRequest& request) {
  if (IsCenterlineKind(request.kind))
    throw PlanError(std::string(ViewKindName(request.kind)) +
                    " is a centreline view: it has no single plane (no slab, no plane geometry)");
  const ViewRequest r = InVoxelMm(v, request);
  if (!(r.zoom > 0) || !std::isfinite(r.zoom)) throw PlanError("zoom must be positive");
  // The pixel spacing of a kind planned at the finer in-slice spacing, zoomed
  // (0 at zoom 1: the planner's own default, exactly as before).
  const double zoomed = r.zoom == 1 ? 0 : std::min(v.spacing()[0], v.spacing()[1]) / r.zoom;
  switch (r.kind) {
    case ViewKind::kAxial: {
      AxialView a;
      a.z = r.position;
      a.centerX = r.centerX;
      a.centerY = r.centerY;
      a.zoom = r.zoom;
      a.width = r.width;
      a.height = r.height;
      a.mirrorX = r.mirrorX;
      a.mirrorY = r.mirrorY;
      if (r.unbounded)
        a.fill.reset();
      else
        a.fill = r.fill;
      return PlanAxial(v, a);
    }
    case ViewKind::kSagittal:
    case ViewKind::kCoronal: {
      OrthoView a;
      a.orientation =
          r.kind == ViewKind::kSagittal ? Orientation::kSagittal : Orientation::kCoronal;
      a.position = r.position;
      const OrthoPlan o = PlanOrtho(v, a);
      if (r.zoom == 1) return o;
      // Zoomed: the oblique line along the same column (row) of every
      // slice, at the row (column) spacing over the zoom. On the last
      // column (row) its samples keep a thousandth of a voxel inside it: a
      // bilinear sample needs the voxel after its own.
      const bool sag = a.orientation == Orientation::kSagittal;
      const auto& sp = v.spacing();
      constexpr double kInside = 1.0 / 1000;
      ObliqueView line;
      line.angle = sag ? 90 : 0;
      line.spacing = o.pixelSpacing / r.zoom;
      if (sag) {
        line.centerX = std::min(double(o.line), v.width() - 1 - kInside) * sp[0];
        line.centerY = (v.height() - 1) * sp[1] / 2;
      } else {
        line.centerX = (v.width() - 1) * sp[0] / 2;
        line.centerY = std::min(double(o.line), v.height() - 1 - kInside) * sp[1];
      }
      ObliquePlan p = PlanOblique(v, line);
      p.along = a.orientation;
      return p;
    }
    case ViewKind::kOblique: {
      ObliqueView a;
      a.centerX = r.centerX;
      a.centerY = r.centerY;
      a.angle = std::isnan(r.angle) ? 45 : r.angle;
      a.spacing = zoomed;
      return PlanOblique(v, a);
    }
    case ViewKind::kTilted: {
      TiltedView a;
      if (r.normal) {
        a = TiltedFromNormal(v, {r.centerX, r.centerY, r.position}, *r.normal);
      } else {
        a.centerX = r.centerX;
        a.centerY = r.centerY;
        a.centerZ = r.position;
        a.angle = std::isnan(r.angle) ? 0 : r.angle;
        a.tilt = r.tilt;
      }
      a.width = r.width;
      a.height = r.height;
      a.fill = r.fill;
      a.spacing = zoomed;
      return PlanTilted(v, a);
    }
    case ViewKind::kCurved: {
      CurvedView a;
      a.points = r.curve.empty() ? DefaultAxialCurve(v, r.phantom) : r.curve;
      a.spacing = zoomed;
      return PlanCurved(v, a);
    }
    case ViewKind::kCurvedSagittal:
    case ViewKind::kCurvedCoronal: {
      CurvedSaCoView a;
      a.orientation =
          r.kind == ViewKind::kCurvedSagittal ? Orientation::kSagittal : Orientation::kCoronal;
      a.points = r.curve.empty() ? DefaultSaCoCurve(v, r.phantom, a.orientation) : r.curve;
      a.spacing = zoomed;
      return PlanCurvedSaCo(v, a);
    }
    default:
      break;
  }
  throw PlanError("unknown view kind");
}

Image RenderPlan(const Volume& v, const ViewPlan& plan, const RenderOptions& o) {
  // Each plan type resolves to its own Render overload at compile time.
  return std::visit([&](const auto& p) { return Render(v, p, o); }, plan);
}

void RenderPlanInto(const Volume& v, const ViewPlan& plan, const RenderOptions& o,
                    const PixelTarget& t) {
  std::visit([&](const auto& p) { RenderInto(v, p, o, t); }, plan);
}

namespace {

// A view planned at `planned` (width, height) into `t` through the request's
// fit: `render` writes the planned pixels into a target of the planned size.
// Without a fit that is `t` itself; a fit that only pads gives the part of
// `t` the planned pixels land on (the rest takes the fill); a fit that cuts
// renders into an image aside and copies the part that is kept.
template <class RenderTo>
void FitInto(const ViewRequest& r, std::array<int32_t, 2> planned, const PixelTarget& t,
             RenderTo render) {
  const std::optional<ViewFit> fit = FitOf(r, planned);
  if (!fit) {
    render(t);
    return;
  }
  CheckTarget(t, fit->width, fit->height);
  auto row = [&](int32_t y) { return t.data + int64_t(y) * t.rowStride; };
  // Output columns [x0, x1) and rows [y0, y1) come from the plan's pixels.
  const int32_t x0 = std::max(0, -fit->offsetX), x1 = std::min(fit->width, planned[0] - fit->offsetX);
  const int32_t y0 = std::max(0, -fit->offsetY), y1 = std::min(fit->height, planned[1] - fit->offsetY);
  for (int32_t y = 0; y < t.height; ++y) {
    if (y < y0 || y >= y1 || x0 >= x1) {
      std::fill_n(row(y), t.width, fit->fill);
    } else {
      std::fill(row(y), row(y) + x0, fit->fill);
      std::fill(row(y) + x1, row(y) + t.width, fit->fill);
    }
  }
  if (x0 >= x1 || y0 >= y1) return;
  if (fit->offsetX <= 0 && fit->offsetY <= 0) {
    PixelTarget part;
    part.data = row(y0) + x0;
    part.rowStride = t.rowStride;
    part.width = planned[0];
    part.height = planned[1];
    render(part);
    return;
  }
  Image img;
  img.width = planned[0];
  img.height = planned[1];
  img.pixels.resize(size_t(planned[0]) * size_t(planned[1]));
  render(TargetOf(img));
  for (int32_t y = y0; y < y1; ++y)
    std::copy_n(img.pixels.data() + size_t(y + fit->offsetY) * size_t(img.width) +
                    size_t(x0 + fit->offsetX),
                x1 - x0, row(y) + x0);
}

}  // namespace

void RenderViewInto(const Volume& v, const ViewRequest& r, const PixelTarget& t) {
  RenderOptions o;
  o.threads = r.threads;
  o.checked = r.checked;
  if (IsCenterlineKind(r.kind)) {
    if (r.slabThickness != 0) throw PlanError("thick slabs are not available on centreline views");
    const CenterlinePlan p = PlanCenterlineView(v, r);
    FitInto(r, {p.width, int32_t(p.rows.size())}, t,
            [&](const PixelTarget& to) { RenderInto(v, p, o, to); });
  } else if (r.slabThickness == 0) {
    const ViewPlan p = PlanView(v, r);
    FitInto(r, PlanSize(p), t, [&](const PixelTarget& to) { RenderPlanInto(v, p, o, to); });
  } else {
    const SlabPlan s = PlanSlab(v, r);
    FitInto(r, {s.width, s.height}, t, [&](const PixelTarget& to) { RenderSlabInto(v, s, o, to); });
  }
}

Image RenderView(const Volume& v, const ViewRequest& r) {
  RenderOptions o;
  o.threads = r.threads;
  o.checked = r.checked;
  Image img;
  if (IsCenterlineKind(r.kind)) {
    if (r.slabThickness != 0) throw PlanError("thick slabs are not available on centreline views");
    img = Render(v, PlanCenterlineView(v, r), o);
  } else if (r.slabThickness == 0) {
    img = RenderPlan(v, PlanView(v, r), o);
  } else {
    img = RenderSlab(v, PlanSlab(v, r), o);
  }
  if (const auto fit = FitOf(r, {img.width, img.height})) return Fitted(img, *fit);
  return img;
}

}  // namespace tarvelin::toolkit
