// One call from a view description to pixels: the view kind, its position
// and options in millimetres and degrees, with the same defaults everywhere
// (the `tarvelin` command, the viewer, the Python module all fill a
// ViewRequest and call RenderView).
//
//   ViewRequest r;
//   r.kind = ViewKind::kTilted;
//   r.position = 120;            // mm: the plane's centre height
//   r.tilt = 40;
//   r.threads = 4;
//   Image img = RenderView(volume, r);
//
// Fields a kind does not use are ignored. Unset (NaN) positions and angles
// take the defaults below; PlanView gives the plan behind the pixels (its
// geometry, MakeBlock for the exact export parameters).
//
// Defaults per kind:
//   axial            position: the middle slice; centre: the slice centre;
//                    zoom 1; size: the slice's extent; fill -1000 (MprMagA),
//                    `unbounded` for no fill (MprMag);
//   sagittal/coronal position: the middle column/row;
//   oblique          centre: the slice centre; angle 45;
//   tilted           centre: the volume centre (position = its z); angle 0,
//                    tilt 30, or the plane through the centre with `normal`;
//                    size: covers the volume; fill -1000;
//   curved           curve: the phantom's arch (phantom = true) or an arc
//                    across the front half of the slice;
//   curved-sagittal  curve (y, z): the phantom's spine or a gentle bow;
//   curved-coronal   curve (x, z): a gentle bow from top to bottom.
// Positions are mm from the centre of voxel (0, 0, 0) along the volume's axes
// (see plan.h). Errors are PlanError (one line for the user).
//
// Zoom and size, every kind: `zoom` divides the kind's own pixel spacing
// (the finer in-slice spacing; sagittal: the row spacing, coronal: the
// column spacing; centreline kinds: the finest spacing), and every kind but
// sagittal and coronal is planned at that spacing (its rows, samples and
// curve points that much closer), so its geometry is its plan's. A sagittal
// or coronal view at a zoom other than 1 is planned as the oblique line
// along its column or row (the same line of every slice, sampled bilinearly
// at the finer spacing; on the last column or row, 1/1000 voxel inside it).
// `width` and `height` are the output size: axial, tilted and cross-section
// views are planned at that size (straightened and stretched ones at that
// width); every other kind, and the height of straightened and stretched
// views, is cut to it or padded with `fill` about the middle of the view
// (ViewFit). GeometryOf(volume, request) gives the geometry of what
// RenderView returns, fit included. Zoom 1 without a size renders exactly
// the plan of each kind as it always was.
#ifndef TARVELIN_TOOLKIT_VIEW_H_
#define TARVELIN_TOOLKIT_VIEW_H_

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "tarvelin/centerline.h"
#include "tarvelin/geometry.h"
#include "tarvelin/plan.h"
#include "tarvelin/render.h"
#include "tarvelin/volume.h"

namespace tarvelin::toolkit {

enum class ViewKind {
  kAxial,
  kSagittal,
  kCoronal,
  kOblique,
  kTilted,
  kCurved,          // panoramic: a curve in the slice plane through every slice
  kCurvedSagittal,  // a curve (y, z) drawn on a sagittal view
  kCurvedCoronal,   // a curve (x, z) drawn on a coronal view
  kStraightened,    // along a 3-D centreline (centerline.h), straightened
  kStretched,       // along a 3-D centreline, stretched
  kCrossSection,    // across a 3-D centreline at an arc length
};

// "axial", "sagittal", "coronal", "oblique", "tilted", "curved",
// "curved-sagittal", "curved-coronal", "straightened", "stretched",
// "cross-section".
const std::vector<std::string>& ViewKindNames();
const char* ViewKindName(ViewKind kind);
// Throws PlanError for an unknown name.
ViewKind ParseViewKind(const std::string& name);

// Thick slab: every output pixel reduces the planes of the slab through it
// to their maximum (MIP), minimum (MinIP) or mean. See SlabPlan.
enum class SlabMode { kMip, kMinip, kMean };
// "mip", "minip", "mean"; ParseSlabMode throws PlanError for other names.
const char* SlabModeName(SlabMode mode);
SlabMode ParseSlabMode(const std::string& name);

struct ViewRequest {
  ViewKind kind = ViewKind::kAxial;
  double position = kUnset;                   // mm: slice z (axial, tilted), x (sagittal), y (coronal)
  double centerX = kUnset, centerY = kUnset;  // mm in the slice plane (axial, oblique, tilted)
  double angle = kUnset;                      // degrees from +x towards +y; oblique 45, tilted 0
  double tilt = 30;                           // degrees from axial (tilted)
  std::optional<Vec3> normal;                 // tilted: the plane's normal instead of angle/tilt
  std::vector<std::array<double, 2>> curve;   // curved kinds, mm; empty: the default curve
  std::vector<Vec3> curve3d;                  // centreline kinds, in `frame`; empty: a default
  double rotate = 0;                          // centreline kinds: degrees about the curve
  double arcPosition = kUnset;                // cross-section: mm along the curve; unset: middle
  double zoom = 1;                            // output pixels per voxel (see above)
  int32_t width = 0, height = 0;              // output size; 0: the default extent
  bool mirrorX = false, mirrorY = false;      // axial
  int16_t fill = -1000;                       // HU outside the slice (axial, tilted, padding)
  bool unbounded = false;                     // axial without a fill (must stay inside)
  double slabThickness = 0;                   // mm; 0: one plane (see SlabPlan)
  SlabMode slabMode = SlabMode::kMip;
  bool phantom = false;                       // default curves follow the phantom's tubes
  int threads = 1;                            // bands rendered at once
  bool checked = true;                        // extents checked before every export call
  // The frame of position, centre, normal, curve and `at`: voxel mm (the
  // planners' own, the default here) or patient LPS / RAS. A scalar position
  // is that frame's x (sagittal), y (coronal) or z (axial, tilted); in-slice
  // centres and curves take the volume centre for the coordinate they leave
  // out. Angles are measured in the volume's own axes.
  Frame frame = Frame::kVoxelMm;
  // A point the view passes through (in `frame`): the slice (axial), the
  // plane (sagittal, coronal), the line's centre (oblique), the plane's
  // centre (tilted). Outside the volume: PlanError saying by how much.
  std::optional<Vec3> at;
};

// The request with every position in voxel mm and `at` applied (PlanView
// does this first).
ViewRequest InVoxelMm(const Volume& volume, const ViewRequest& request);

using ViewPlan =
    std::variant<AxialPlan, OrthoPlan, ObliquePlan, TiltedPlan, CurvedPlan, CurvedSaCoPlan>;

// The plan of the request's central plane (not for the centreline kinds:
// PlanCenterlineView).
ViewPlan PlanView(const Volume& volume, const ViewRequest& request);
bool IsCenterlineKind(ViewKind kind);
// The centreline view of a request (points converted from its frame; the
// default curve: the phantom's spine tube or a gentle 3-D bow through the
// volume).
CenterlinePlan PlanCenterlineView(const Volume& volume, const ViewRequest& request);
// Where the plan's pixels lie in the patient (see geometry.h).
ViewGeometry GeometryOf(const Volume& volume, const ViewPlan& plan);
// Renders a plan of any kind.
Image RenderPlan(const Volume& volume, const ViewPlan& plan, const RenderOptions& options = {});
// The same into caller storage of the plan's size (render.h: PixelTarget).
void RenderPlanInto(const Volume& volume, const ViewPlan& plan, const RenderOptions& options,
                    const PixelTarget& into);
// PlanSlab + RenderSlab with the request's threads and checks (a request
// without a slab renders its one plane), then the request's ViewFit.
Image RenderView(const Volume& volume, const ViewRequest& request);
// RenderView's pixels written into caller storage, which must have the size
// of the view (GeometryOf(volume, request).width and height; PlanError
// otherwise, before anything is written). The bands write the target
// themselves; a fit that only pads renders into the part of the target the
// plan covers and fills the rest, a fit that cuts renders the plan aside.
void RenderViewInto(const Volume& volume, const ViewRequest& request, const PixelTarget& into);

// The cut or padding that gives a rendered view the request's size when its
// plan does not: output pixel (x, y) is the plan's pixel (x + offsetX,
// y + offsetY), or `fill` where that lies outside it. The offsets centre the
// plan's pixels in the output (floor((planned - asked) / 2) each way).
struct ViewFit {
  int32_t width = 0, height = 0;
  int32_t offsetX = 0, offsetY = 0;
  int16_t fill = -1000;
};
// The fit of a request whose plan renders `planned` (width, height); none
// when the plan has the size asked (or no size is asked). PlanError for a
// side over MaxViewSide().
std::optional<ViewFit> FitOf(const ViewRequest& request, std::array<int32_t, 2> planned);
// The request's fit on this volume (planning its view to find the size).
std::optional<ViewFit> FitOf(const Volume& volume, const ViewRequest& request);
Image Fitted(const Image& image, const ViewFit& fit);
// The geometry of the fitted picture: the origin moved by the offsets;
// curve positions (column or row origins) cut, or continued beyond the
// curve's ends along its end segments for the padding.
ViewGeometry Fitted(const ViewGeometry& geometry, const ViewFit& fit);
// Where the pixels RenderView(volume, request) returns lie: the plan's
// geometry (PlanView or PlanCenterlineView), fitted, `kind` the request's.
ViewGeometry GeometryOf(const Volume& volume, const ViewRequest& request);

// ------------------------------------------------------------ thick slabs
//
// A slab of thickness T mm is made of N planes parallel to the view's plane
// (for curved views: the curved surface moved along its own normal),
// d = one voxel of the finest spacing along the slab direction apart:
//   N = the smallest odd number with N * d >= T, planes at k * d for
//   k = -(N - 1) / 2 ... (N - 1) / 2 from the view's plane.
// Each plane stands for a layer one voxel thick; the N layers cover the
// thickness, centred on the view's plane, and overshoot it by less than one
// voxel on each side (T = 10 mm at d = 0.7 mm: 15 planes, -4.9 to +4.9 mm,
// layers covering 10.5 mm). A T below d gives the view's plane alone.
//
//   slab direction and d per view:
//     axial             z, the smallest slice gap (planes: nearest slices)
//     sagittal/coronal  x / y, that axis' spacing (planes: whole columns/rows)
//     oblique           the in-slice normal of the line, the finer in-slice spacing
//     tilted            the plane's normal, the finest spacing of the axes it has a
//                       component along
//     curved            the curve's in-slice normal at each sample, the finer
//                       in-slice spacing
//     curved-sagittal   the curve's normal in the (y, z) plane; the finer of the
//     curved-coronal    line spacing and the smallest slice gap ((x, z) plane)
//
// Each plane is one or a few export calls (of the view's own export); pixels
// of a plane that fall outside the volume take no part (a slab near the edge
// of the volume reduces the planes that are there; for tilted views, in-slice
// positions outside the slice still take the fill value, as in the plain
// view). The view's plane always takes part. MIP and MinIP are exact; the
// mean is the integer sum divided by the number of planes, rounded half up
// (towards +infinity): floor((2 sum + n) / (2 n)). The result is the same for
// every thread count and every SIMD level.
//
// Thickness errors (PlanError): not finite, negative, or wider than the
// volume along the slab direction.

// One piece of a plane: its plan's pixels land at column `col`, row `row` of
// the output image.
struct SlabPiece {
  ViewPlan plan;
  int32_t row = 0, col = 0;
};
struct SlabPlane {
  double offset = 0;  // mm along the slab direction from the view's plane
  std::vector<SlabPiece> pieces;
};
struct SlabPlan {
  ViewPlan centre;               // the view's plane (also planes[i] with offset 0)
  SlabMode mode = SlabMode::kMip;
  double thickness = 0;          // mm, as asked (0: no slab)
  double planeSpacing = 0;       // d, mm
  int32_t nominalPlanes = 1;     // N
  Vec3 direction{0, 0, 0};       // unit slab direction (mm axes); zero for curved views
  std::vector<SlabPlane> planes; // the planes that meet the volume, centre included
  int32_t width = 0, height = 0; // output size (the centre plan's)
  int32_t planeCount() const { return int32_t(planes.size()); }
};

// N for a thickness and a plane spacing (both mm); throws PlanError for a
// thickness that is negative or not finite, or more than 65535 planes.
int32_t SlabPlaneCount(double thickness, double spacing);
// The slab of a request (slabThickness 0: the centre plane alone).
SlabPlan PlanSlab(const Volume& volume, const ViewRequest& request);
// Renders and reduces every plane (planes shared out over `threads`).
Image RenderSlab(const Volume& volume, const SlabPlan& plan, const RenderOptions& options = {});
// The same into caller storage of the slab's size.
void RenderSlabInto(const Volume& volume, const SlabPlan& plan, const RenderOptions& options,
                    const PixelTarget& into);
// "10 mm MIP of 15 planes 0.7 mm apart" (empty without a slab).
std::string DescribeSlab(const SlabPlan& plan);
// Output width and height of any plan.
std::array<int32_t, 2> PlanSize(const ViewPlan& plan);
// Rows [begin, end) of a plan as a plan of their own, rendering exactly the
// pixels the whole plan renders there.
ViewPlan PlanRows(const ViewPlan& plan, int32_t begin, int32_t end);

// The default curves (mm) RenderView uses when `curve` is empty.
std::vector<std::array<double, 2>> DefaultAxialCurve(const Volume& volume, bool phantom);
std::vector<std::array<double, 2>> DefaultSaCoCurve(const Volume& volume, bool phantom,
                                                    Orientation orientation);

}  // namespace tarvelin::toolkit

#endif  // TARVELIN_TOOLKIT_VIEW_H_
