// View planners fed random views on small volumes of random geometry, then
// rendered through the checked calls. A plan the planner accepts must render
// without touching memory outside the buffers; PlanError and CheckError are
// the only acceptable refusals.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cmath>

#include "tarvelin/check.h"
#include "tarvelin/plan.h"
#include "tarvelin/render.h"

using namespace tarvelin::toolkit;

namespace {

// Gives a position for an axis `range` mm long. Most draws reach a quarter of the length past
// either end: a range of 40 gives -10 to 50.
double Mm(FuzzedDataProvider& in, double range) {
  switch (in.ConsumeIntegralInRange<int>(0, 7)) {
    case 0: return kUnset;
    case 1: return in.ConsumeFloatingPoint<double>();  // anything, inf and NaN included
    // The last double below the far edge, where rounding could carry a position past the final
    // voxel.
    case 2: return std::nextafter(range, 0.0);
    default: return in.ConsumeFloatingPointInRange<double>(-0.25 * range, 1.25 * range);
  }
}

// May return no points or a single one, so planners also meet curves that have no length.
std::vector<std::array<double, 2>> Points(FuzzedDataProvider& in, double rx, double ry) {
  std::vector<std::array<double, 2>> p(in.ConsumeIntegralInRange<size_t>(0, 12));
  for (auto& q : p) q = {Mm(in, rx), Mm(in, ry)};
  return p;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const std::array<int32_t, 3> dims = {in.ConsumeIntegralInRange<int32_t>(1, 40),
                                       in.ConsumeIntegralInRange<int32_t>(1, 40),
                                       in.ConsumeIntegralInRange<int32_t>(1, 24)};
  const Vec3 spacing = {in.ConsumeFloatingPointInRange<double>(0.2, 3.0),
                        in.ConsumeFloatingPointInRange<double>(0.2, 3.0),
                        in.ConsumeFloatingPointInRange<double>(0.2, 5.0)};
  Volume v(dims, spacing);
  // The multiplication comes before the shift, and the cast keeps 16 bits: voxel 1 becomes 40503,
  // stored as -25033. This spreads values over the signed range without using input.
  for (size_t n = 0; n < v.voxelCount(); ++n) v.data()[n] = int16_t(n * 2654435761u >> 16);
  if (in.ConsumeBool() && dims[2] > 1) {
    std::vector<double> pos(static_cast<size_t>(dims[2]));
    double z = 0;
    // Each slice takes z before the step is added, so positions start at 0 and strictly rise:
    // steps of 2 and 0.5 give 0, 2, 2.5.
    for (auto& p : pos) {
      p = z;
      z += in.ConsumeFloatingPointInRange<double>(0.05, 6.0);
    }
    v.setSlicePositions(pos);
  }
  // Computed after the slice positions are set, because rz depends on the last one. With that
  // slice at 2.5 mm and a spacing of 1, rz is 3.5.
  const double rx = dims[0] * spacing[0], ry = dims[1] * spacing[1],
               rz = v.slicePosition(dims[2] - 1) + spacing[2];
  RenderOptions ro;
  ro.threads = in.ConsumeIntegralInRange<int>(1, 3);
  ro.checked = true;
  try {
    switch (in.ConsumeIntegralInRange<int>(0, 5)) {
      case 0: {
        AxialView a;
        a.z = Mm(in, rz);
        a.centerX = Mm(in, rx);
        a.centerY = Mm(in, ry);
        // Zero and negative zooms are included, as are empty and negative sizes below, so the
        // planner must handle them or refuse.
        a.zoom = in.ConsumeFloatingPointInRange<double>(-1, 16);
        a.width = in.ConsumeIntegralInRange<int32_t>(-2, 300);
        a.height = in.ConsumeIntegralInRange<int32_t>(-2, 300);
        a.mirrorX = in.ConsumeBool();
        a.mirrorY = in.ConsumeBool();
        if (in.ConsumeBool()) a.fill = std::nullopt;
        Render(v, PlanAxial(v, a), ro);
        break;
      }
      case 1: {
        OrthoView o;
        o.orientation = in.ConsumeBool() ? Orientation::kSagittal : Orientation::kCoronal;
        // The orientation must be set first, as it picks the axis: a sagittal plane is placed
        // along x, a coronal one along y.
        o.position = Mm(in, o.orientation == Orientation::kSagittal ? rx : ry);
        Render(v, PlanOrtho(v, o), ro);
        break;
      }
      case 2: {
        ObliqueView o;
        o.centerX = Mm(in, rx);
        o.centerY = Mm(in, ry);
        o.angle = in.ConsumeFloatingPointInRange<double>(-720, 720);
        // The upper limit is far beyond the slice's diagonal, so a line can leave the slice at
        // both ends: sides of 40 and 30 mm allow 210 mm against a diagonal of 50.
        o.length = in.ConsumeFloatingPointInRange<double>(-10, 3 * (rx + ry));
        Render(v, PlanOblique(v, o), ro);
        break;
      }
      case 3: {
        TiltedView t;
        t.centerX = Mm(in, rx);
        t.centerY = Mm(in, ry);
        t.centerZ = Mm(in, rz);
        t.angle = in.ConsumeFloatingPointInRange<double>(-360, 360);
        t.tilt = in.ConsumeFloatingPointInRange<double>(-180, 180);
        // Widths go past 512, the fixed row distance of the one-pass plane kernels.
        t.width = in.ConsumeIntegralInRange<int32_t>(-2, 700);
        t.height = in.ConsumeIntegralInRange<int32_t>(-2, 300);
        Render(v, PlanTilted(v, t), ro);
        break;
      }
      case 4: {
        CurvedView c;
        c.points = Points(in, rx, ry);
        c.spacing = in.ConsumeFloatingPointInRange<double>(-1, 4);
        Render(v, PlanCurved(v, c), ro);
        break;
      }
      default: {
        CurvedSaCoView c;
        c.orientation = in.ConsumeBool() ? Orientation::kSagittal : Orientation::kCoronal;
        // The second coordinate is a height here, so points lie in (y, z) for sagittal and (x, z)
        // for coronal.
        c.points = Points(in, c.orientation == Orientation::kSagittal ? ry : rx, rz);
        // Both ends are drawn independently, so `from` may lie beyond `to`, or either may be
        // unset.
        c.from = Mm(in, rx);
        c.to = Mm(in, rx);
        c.spacing = in.ConsumeFloatingPointInRange<double>(-1, 4);
        Render(v, PlanCurvedSaCo(v, c), ro);
        break;
      }
    }
  } catch (const PlanError&) {
  } catch (const CheckError&) {
  }
  // Views refused by the planner or the checker also end here, as ordinary results.
  return 0;
}
