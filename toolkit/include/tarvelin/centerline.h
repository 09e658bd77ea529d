// Views along a 3-D centreline (a vessel, an airway, a spinal canal): the
// curve is a polyline of points in voxel mm (see plan.h; PlanCenterline
// converts from the request's frame), resampled at equal arc length.
//
//   straightened  one output row per curve point, top to bottom: the line
//                 through the point perpendicular to the curve, along a
//                 rotation-minimising frame (it turns as little as the curve
//                 lets it, never flips at an inflection), spun by `rotate`
//                 degrees about the curve. The centreline is the middle
//                 column, straight.
//   stretched     one output row per curve point (rows one pixel of arc
//                 length apart, so the image is as tall as the curve is long),
//                 every row along the same direction: the frame's direction at
//                 the first point, spun by `rotate`; the up-direction stays.
//   cross-section the plane perpendicular to the curve at arc length
//                 `arcPosition` (mm from the first point), rows along the
//                 frame's direction there, the curve's point at the centre.
//
// Every output row is a line segment in 3-D sampled by one export call: a
// one-column MprOblSagiCoro plane, whose rows may each sit at their own
// height, samples any segment (its in-slice steps are the segment's x and y
// steps, its row heights the segment's z). Samples outside the slice take
// the fill value, rows outside the stack too.
//
// Errors (PlanError, one line): fewer than 2 points, points that are not
// finite, repeated consecutive points, a point outside the volume, more
// samples than MaxViewSide() (plan.h; checked on the curve's length before
// resampling), and a kink the frame cannot follow (a
// turn of more than 60 degrees between neighbouring samples, said where
// along the curve).
#ifndef TARVELIN_TOOLKIT_CENTERLINE_H_
#define TARVELIN_TOOLKIT_CENTERLINE_H_

#include <cstdint>
#include <string>
#include <vector>

#include "tarvelin/plan.h"
#include "tarvelin/render.h"
#include "tarvelin/volume.h"

namespace tarvelin::toolkit {

enum class CenterlineKind { kStraightened, kStretched, kCrossSection };

struct CenterlineView {
  CenterlineKind kind = CenterlineKind::kStraightened;
  std::vector<Vec3> points;     // voxel mm
  double rotate = 0;            // degrees about the curve
  double arcPosition = kUnset;  // cross-section: mm along the curve; unset: the middle
  int32_t width = 0;            // pixels across; 0: half the smaller in-slice extent
  int32_t height = 0;           // cross-section rows; 0: as wide as it is
  double spacing = 0;           // mm per pixel and between curve samples; 0: finest spacing
  double zoom = 1;              // pixels per `spacing` (the finest spacing / zoom when 0)
  int16_t fill = -1000;
};

// One output row: `count` samples from `origin` (voxel mm), `spacing` apart
// along the unit `direction`.
struct CenterlineRow {
  Vec3 origin{0, 0, 0};
  Vec3 direction{1, 0, 0};
};

struct CenterlinePlan {
  CenterlineKind kind = CenterlineKind::kStraightened;
  int32_t width = 0;
  std::vector<CenterlineRow> rows;
  double pixelSpacing = 1;
  int16_t fill = -1000;
  // The resampled curve, its arc lengths, tangents and frame directions
  // (rotation applied): for the geometry of the picture and for callers
  // that place marks on it.
  std::vector<Vec3> samples, tangents, normals;
  std::vector<double> arc;
  double length() const { return arc.empty() ? 0 : arc.back(); }
};

CenterlinePlan PlanCenterline(const Volume& volume, const CenterlineView& view);
Image Render(const Volume& volume, const CenterlinePlan& plan, const RenderOptions& options = {});
// The same pixels into caller storage of the plan's size (CheckTarget).
void RenderInto(const Volume& volume, const CenterlinePlan& plan, const RenderOptions& options,
                const PixelTarget& into);

// The one-column tilted plan that samples `count` points of a row (rows
// outside the stack are left out: `first` is the first sample it covers).
// Returns false when no sample lies within the stack.
bool RowPlan(const Volume& volume, const CenterlineRow& row, int32_t count, double spacing,
             int16_t fill, TiltedPlan& plan, int32_t& first);

// The curve resampled at equal arc length `spacing` apart (first and last
// points kept), with arc lengths.
std::vector<Vec3> ResampleCurve3(const std::vector<Vec3>& points, double spacing,
                                 std::vector<double>* arc = nullptr);

// Points from text: one point per line ("x y z" or "x,y,z"; '#' starts a
// comment), or a JSON markups file (Slicer's: "controlPoints" with
// "position": [x, y, z]; `frame` is set from its "coordinateSystem", LPS
// or RAS). Throws PlanError naming the line or entry at fault.
std::vector<Vec3> ParseCurvePoints(const std::string& text, std::string* frame = nullptr);

}  // namespace tarvelin::toolkit

#endif  // TARVELIN_TOOLKIT_CENTERLINE_H_
