// The size of a view whose plan has its own: cut or padded about its
// middle, its geometry following.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <vector>

#include "tarvelin/vec3.h"
#include "tarvelin/view.h"

namespace tarvelin::toolkit {
namespace {

using namespace vec3;

Vec3 Unit(const Vec3& a) {
  const double n = Norm(a);
  return n > 0 ? Scale(a, 1 / n) : a;
}

int32_t FloorHalf(int32_t n) { return n >= 0 ? n / 2 : -((-n + 1) / 2); }

// Position i of a list of points `step` mm apart, continued past either
// end along its end segment (or `along` for a single point).
Vec3 Continued(const std::vector<Vec3>& p, int64_t i, double step, const Vec3& along) {
  const int64_t n = int64_t(p.size());
  if (i >= 0 && i < n) return p[size_t(i)];
  if (n == 1) return Add(p[0], Scale(along, double(i) * step));
  if (i < 0) return Add(p[0], Scale(Unit(Sub(p[1], p[0])), double(i) * step));
  return Add(p[size_t(n - 1)], Scale(Unit(Sub(p[size_t(n - 1)], p[size_t(n - 2)])), double(i - (n - 1)) * step));
}

}  // namespace

std::optional<ViewFit> FitOf(const ViewRequest& r, std::array<int32_t, 2> planned) {
  if (r.width < 0 || r.height < 0) throw PlanError("output size must be positive");
  ViewFit f;
  f.width = r.width > 0 ? r.width : planned[0];
  f.height = r.height > 0 ? r.height : planned[1];
  if (f.width == planned[0] && f.height == planned[1]) return std::nullopt;
  CheckedViewSide(f.width, "the view's width", "--size");
  CheckedViewSide(f.height, "the view's height", "--size");
  f.offsetX = FloorHalf(planned[0] - f.width);
  f.offsetY = FloorHalf(planned[1] - f.height);
  f.fill = r.fill;
  return f;
}

std::optional<ViewFit> FitOf(const Volume& v, const ViewRequest& r) {
  if (IsCenterlineKind(r.kind)) {
    const CenterlinePlan p = PlanCenterlineView(v, r);
    return FitOf(r, {p.width, int32_t(p.rows.size())});
  }
  return FitOf(r, PlanSize(PlanView(v, r)));
}

Image Fitted(const Image& img, const ViewFit& f) {
  Image out;
  out.width = f.width;
  out.height = f.height;
  out.spacingX = img.spacingX;
  out.spacingY = img.spacingY;
  out.pixels.assign(size_t(f.width) * size_t(f.height), f.fill);
  // Output columns [x0, x1) and rows [y0, y1) come from the image.
  const int32_t x0 = std::max(0, -f.offsetX), x1 = std::min(f.width, img.width - f.offsetX);
  const int32_t y0 = std::max(0, -f.offsetY), y1 = std::min(f.height, img.height - f.offsetY);
  for (int32_t y = y0; y < y1; ++y)
    if (x0 < x1)
      std::copy_n(img.pixels.begin() + ptrdiff_t(size_t(y + f.offsetY) * size_t(img.width) +
                                                 size_t(x0 + f.offsetX)),
                  x1 - x0, out.pixels.begin() + ptrdiff_t(size_t(y) * size_t(f.width) + size_t(x0)));
  return out;
}

ViewGeometry Fitted(const ViewGeometry& g, const ViewFit& f) {
  ViewGeometry o = g;
  o.width = f.width;
  o.height = f.height;
  const Vec3 dx = Scale(g.rowDirection, f.offsetX * g.spacingX);
  const Vec3 dy = Scale(g.columnDirection, f.offsetY * g.spacingY);
  o.origin = Add(Add(g.origin, dx), dy);
  if (!g.columnOrigins.empty()) {
    // Panoramic: column x is the curve's point x + offsetX, moved down the
    // columns by the rows cut or added above.
    o.columnOrigins.clear();
    for (int32_t x = 0; x < f.width; ++x)
      o.columnOrigins.push_back(
          Add(Continued(g.columnOrigins, int64_t(x) + f.offsetX, g.spacingX, g.rowDirection), dy));
    o.origin = o.columnOrigins.front();
  }
  if (!g.rowOrigins.empty()) {
    // Rows along a curve: row y is the curve's row y + offsetY, moved along
    // its own direction by the columns cut or added on the left.
    o.rowOrigins.clear();
    o.rowDirections.clear();
    const int64_t n = int64_t(g.rowOrigins.size());
    for (int32_t y = 0; y < f.height; ++y) {
      const int64_t row = int64_t(y) + f.offsetY;
      const size_t near = size_t(std::clamp<int64_t>(row, 0, n - 1));
      const Vec3 along = g.rowDirections.empty() ? g.rowDirection : g.rowDirections[near];
      o.rowOrigins.push_back(Add(Continued(g.rowOrigins, row, g.spacingY, g.columnDirection),
                                 Scale(along, f.offsetX * g.spacingX)));
      if (!g.rowDirections.empty()) o.rowDirections.push_back(along);
    }
    o.origin = o.rowOrigins.front();
  }
  return o;
}

ViewGeometry GeometryOf(const Volume& v, const ViewRequest& r) {
  ViewGeometry g = IsCenterlineKind(r.kind) ? GeometryOf(v, PlanCenterlineView(v, r))
                                            : GeometryOf(v, PlanView(v, r));
  g.kind = ViewKindName(r.kind);
  if (const auto fit = FitOf(r, {g.width, g.height})) return Fitted(g, *fit);
  return g;
}

}  // namespace tarvelin::toolkit
