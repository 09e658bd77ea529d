// View planning in physical space.
//
// A planner takes a Volume and a view described in millimetres and degrees and
// returns a plan: the geometry of the export call in voxel units (doubles),
// the output size and the output pixel spacing. One function per plan kind,
// MakeBlock, turns a plan into the fixed-point parameter block; it is the only
// place where millimetres become Fixed12 positions and 64ths:
//   - a position or step in voxels becomes round(v * 4096) (half away from
//     zero), rejected when it does not fit 32 bits;
//   - a blend fraction f in [0, 1] between two slices or lines becomes
//     round(f * 64), so 1/128 of a slice is the largest rounding error;
//   - CurvePoint fields are the integer part (Fixed12 >> 12) and the low 12
//     bits of the rounded Fixed12 position.
//
// Coordinates: a position "in mm" is measured along the volume's own axes
// from the centre of voxel (0, 0, 0): x = column * spacing[0], y = row *
// spacing[1], z = slicePosition(slice) (the actual slice positions, so uneven
// gaps are honoured). Output images put superior at the top (the slice with
// the largest patient z when the stack axis points up), column 0 of a slice on
// the left of axial and coronal views, and row 0 on the left of sagittal ones.
#ifndef TARVELIN_TOOLKIT_PLAN_H_
#define TARVELIN_TOOLKIT_PLAN_H_

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "tarvelin.h"
#include "tarvelin.hpp"
#include "tarvelin/volume.h"

namespace tarvelin::toolkit {

// A view that cannot be planned on this volume (position outside it, a
// curve with too few or too many points, a size of zero...). what() is one
// line for the user.
class PlanError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

constexpr double kUnset = std::numeric_limits<double>::quiet_NaN();
// Curve points one panoramic export call takes: a longer curve is rendered
// in several calls of at most this many columns each (a column depends only
// on its own curve point, so the pieces join without a seam).
constexpr int32_t kMaxCurvePoints = TARVELIN_CURVE_POINTS;  // 513
constexpr int32_t kFixedRowPitch = 512;  // output row pitch of the one-pass reformats

// The largest width or height (pixels) a planner gives a view whose size it
// computes itself: 16384 unless changed (the command's --max-side). A view
// that would be larger is a PlanError naming the size and this limit, raised
// before anything is allocated. Process-wide; safe to change from any thread.
constexpr int32_t kDefaultMaxViewSide = 16384;
int32_t MaxViewSide();
void SetMaxViewSide(int32_t pixels);
// `n` pixels as a view side: PlanError when it is below 1 or above
// MaxViewSide() (`what` names the side, `why` what made it that large).
int32_t CheckedViewSide(double n, const std::string& what, const std::string& why);

// More slices than one view across the stack can address (blend entries hold
// 16-bit slice indices): such a volume is refused by those views.
constexpr int32_t kMaxStackSlices = 32767;

// Row or column of a slice that an orthogonal or curved view runs along.
enum class Orientation { kSagittal, kCoronal };

// A height between slices `slice` and `slice` + 1: `fraction` 0 is slice
// `slice`, 1 is slice `slice` + 1.
struct Blend {
  int32_t slice = 0;
  double fraction = 0;
};

// Places z (mm, slice-position scale) between two neighbouring slices.
// Throws PlanError when z lies outside the stack or the stack has < 2 slices.
Blend BlendAt(const Volume& volume, double z);
// The same for slice positions `sliceZ` (increasing, at least two) already
// at hand, z clamped to the stack: no check and no copy, for callers that
// place many heights on one volume.
Blend BlendIn(const std::vector<double>& sliceZ, double z);
// The slice positions of `volume` (mm, increasing; PlanError otherwise),
// gathered once per plan, and BlendAt over them: a plan with a row per
// output line must not gather them again for each row.
std::vector<double> SlicePositions(const Volume& volume);
Blend BlendAt(const std::vector<double>& slicePositions, double z);
// The z of the output rows of a view that spans the stack with rows `pitch`
// mm apart, superior first.
std::vector<double> StackRows(const Volume& volume, double pitch);

// Fixed-point conversions used by MakeBlock (exposed for tests).
int32_t ToFixed12(double voxels, const char* what);
int16_t ToWeight64(double fraction);

// ------------------------------------------------------------ axial zoom
struct AxialView {
  double z = kUnset;                  // mm; nearest slice. Unset: middle slice
  double centerX = kUnset, centerY = kUnset;  // mm; unset: slice centre
  double zoom = 1;                    // output pixels per voxel of the finer axis
  int32_t width = 0, height = 0;      // output size; 0: the slice's extent
  bool mirrorX = false, mirrorY = false;
  std::optional<int16_t> fill = -1000;  // set: MprMagA with this fill; unset: MprMag
};
struct AxialPlan {
  int32_t slice = 0;
  int32_t srcWidth = 0, srcHeight = 0;
  double startX = 0, startY = 0, stepX = 0, stepY = 0;  // voxels
  int32_t width = 0, height = 0;
  std::optional<int16_t> fill;
  double pixelSpacing = 1;  // mm, both axes
  // Source buffer: the slice plus its two guard rows.
  size_t srcVoxels() const { return size_t(srcHeight + 2) * size_t(srcWidth); }
  size_t outputVoxels() const { return size_t(width) * size_t(height); }
};
AxialPlan PlanAxial(const Volume& volume, const AxialView& view);
// Zoom block for output rows [rowBegin, rowEnd) (all rows by default); the
// first ten fields are MprMagParams, the eleventh MprMagA's fill voxel.
MprMagAParams MakeBlock(const AxialPlan& plan, int32_t rowBegin = 0, int32_t rowEnd = -1);

// --------------------------------------------------- sagittal and coronal
struct OrthoView {
  Orientation orientation = Orientation::kSagittal;
  double position = kUnset;  // mm along x (sagittal) or y (coronal); unset: centre
};
struct OrthoPlan {
  Orientation orientation = Orientation::kSagittal;
  int32_t line = 0;             // column (sagittal) or row (coronal)
  int32_t sliceWidth = 0, sliceHeight = 0, sliceCount = 0;
  int32_t width = 0;            // samples per slice = output width
  std::vector<Blend> rows;      // one per output row, superior first
  double pixelSpacing = 1;      // mm, both axes
  size_t tmpVoxels() const { return size_t(sliceCount) * size_t(width); }
  size_t outputVoxels() const { return size_t(width) * rows.size(); }
};
OrthoPlan PlanOrtho(const Volume& volume, const OrthoView& view);
MprSagiCoroBlock MakeBlock(const OrthoPlan& plan, int32_t rowBegin = 0, int32_t rowEnd = -1);

// ------------------------------------------- oblique line through the stack
struct ObliqueView {
  double centerX = kUnset, centerY = kUnset;  // mm; unset: slice centre
  double angle = 45;                          // degrees from the +x axis towards +y
  double length = 0;                          // mm; 0: the whole chord through the slice
  double spacing = 0;                         // mm between samples and rows; 0: finer in-slice spacing
};
struct ObliquePlan {
  int32_t sliceWidth = 0, sliceHeight = 0, sliceCount = 0;
  double startX = 0, startY = 0, stepX = 0, stepY = 0;  // voxels
  int32_t width = 0;          // samples per slice
  std::vector<Blend> rows;
  double pixelSpacing = 1;
  // Set on a zoomed sagittal or coronal view (view.h): the line along that
  // column or row, named so by its geometry.
  std::optional<Orientation> along;
  size_t tmpVoxels() const { return size_t(sliceCount) * size_t(width); }
  size_t outputVoxels() const { return size_t(width) * rows.size(); }
};
ObliquePlan PlanOblique(const Volume& volume, const ObliqueView& view);
MprOblAxialBlock MakeBlock(const ObliquePlan& plan, int32_t rowBegin = 0, int32_t rowEnd = -1);

// ---------------------------------------------- plane tilted across slices
// Rows are horizontal: they run along `angle` (degrees from +x towards +y)
// in the slice plane. Tilt 0 is the axial plane through the centre; the
// plane turns about its row direction, so 90 gives a vertical plane (a
// sagittal one at angle 90, a coronal one at angle 0).
struct TiltedView {
  double centerX = kUnset, centerY = kUnset, centerZ = kUnset;  // mm; unset: centre
  double angle = 0;
  double tilt = 30;
  int32_t width = 0, height = 0;  // output size; 0: cover the volume
  int16_t fill = -1000;
  double spacing = 0;             // mm between pixels, both ways; 0: finer in-slice spacing
};
struct TiltedPlan {
  int32_t sliceWidth = 0, sliceHeight = 0, sliceCount = 0;
  double startX = 0, startY = 0, stepX = 0, stepY = 0, rowStepX = 0, rowStepY = 0;
  int32_t width = 0;
  std::vector<Blend> rows;
  int16_t fill = -1000;
  double pixelSpacing = 1;
  // Output rows are 512 voxels apart: a view wider than 512 is rendered in
  // column strips of at most 512, each with its own 512-pitch buffer.
  int32_t strips() const { return (width + kFixedRowPitch - 1) / kFixedRowPitch; }
  size_t stripVoxels() const { return size_t(kFixedRowPitch) * rows.size(); }
  size_t outputVoxels() const { return size_t(width) * rows.size(); }
};
TiltedPlan PlanTilted(const Volume& volume, const TiltedView& view);
// The tilted view of the plane through `center` (mm) with normal `normal`
// (mm axes x, y, z; any length, not zero): the row direction is the
// horizontal line of the plane, the tilt the plane's angle from axial.
TiltedView TiltedFromNormal(const Volume& volume, const Vec3& center, const Vec3& normal);
// Block for output rows [rowBegin, rowEnd) and columns [colBegin, colEnd)
// (colEnd - colBegin at most 512).
MprOblSagiCoroBlock MakeBlock(const TiltedPlan& plan, int32_t rowBegin = 0, int32_t rowEnd = -1,
                              int32_t colBegin = 0, int32_t colEnd = -1);

// -------------------------------------------------- panoramic curved plane
struct CurvedView {
  std::vector<std::array<double, 2>> points;  // (x, y) mm in the slice plane
  double spacing = 0;                         // mm between samples; 0: finer in-slice spacing
};
// A curve of any length: one column per sample, at most MaxViewSide() of
// them (the bound is checked on the curve's length before any sample is
// made). Up to 513 samples are one export call; a longer curve is rendered
// in calls of 513 columns (the last one shorter), with pixels identical to
// those of the separate views of its pieces.
struct CurvedPlan {
  int32_t sliceWidth = 0, sliceHeight = 0, sliceCount = 0;
  std::vector<std::array<double, 2>> samples;  // (column, row) voxels, equal arc length
  std::vector<Blend> rows;
  double pixelSpacing = 1;
  int32_t width() const { return int32_t(samples.size()); }
  // Export calls per band of rows.
  int32_t calls() const { return (width() + kMaxCurvePoints - 1) / kMaxCurvePoints; }
  // Intermediate voxels of one call.
  size_t tmpVoxels() const {
    return size_t(sliceCount) * size_t(std::min(width(), kMaxCurvePoints));
  }
  size_t outputVoxels() const { return samples.size() * rows.size(); }
};
CurvedPlan PlanCurved(const Volume& volume, const CurvedView& view);
// Block for output rows [rowBegin, rowEnd) and columns [colBegin, colEnd)
// (colEnd - colBegin at most 513; colEnd -1: as far as 513 columns or the
// view reach). Its through-slice stage writes straight into the whole
// image (row pitch: the view's width); its intermediate image holds the
// call's columns only.
CurveMprAxialBlock MakeBlock(const CurvedPlan& plan, int32_t rowBegin = 0, int32_t rowEnd = -1,
                             int32_t colBegin = 0, int32_t colEnd = -1);

// Resamples a polyline at equal arc length, `spacing` apart, first and last
// points kept (the last sample lands on the end when the length is a whole
// multiple of spacing, else within one spacing of it).
std::vector<std::array<double, 2>> ResampleCurve(const std::vector<std::array<double, 2>>& points,
                                                 double spacing);

// ---------------------------- curve drawn on a sagittal or coronal view
// Points are (in-plane position, z) in mm: (y, z) on a sagittal view, (x, z)
// on a coronal one. Each output row is one point of the resampled curve (the
// first at the top); it runs straight along x (sagittal) or y (coronal) from
// `from` to `to` mm.
struct CurvedSaCoView {
  Orientation orientation = Orientation::kSagittal;
  std::vector<std::array<double, 2>> points;
  double from = kUnset, to = kUnset;  // mm along the row; unset: the whole line
  double spacing = 0;
};
struct CurvedSaCoRow {
  Blend slice;
  int32_t line = 0;      // row (sagittal) or column (coronal) of the slice
  double lineFraction = 0;
};
struct CurvedSaCoPlan {
  Orientation orientation = Orientation::kSagittal;
  int32_t sliceWidth = 0, sliceHeight = 0, sliceCount = 0;
  double startPos = 0, stepPos = 0;  // voxels along the line
  int32_t width = 0;
  std::vector<CurvedSaCoRow> rows;
  double pixelSpacing = 1;
  int32_t strips() const { return (width + kFixedRowPitch - 1) / kFixedRowPitch; }
  size_t stripVoxels() const { return size_t(kFixedRowPitch) * rows.size(); }
  size_t outputVoxels() const { return size_t(width) * rows.size(); }
};
CurvedSaCoPlan PlanCurvedSaCo(const Volume& volume, const CurvedSaCoView& view);
CurveMprSaCoBlock MakeBlock(const CurvedSaCoPlan& plan, int32_t rowBegin = 0, int32_t rowEnd = -1,
                            int32_t colBegin = 0, int32_t colEnd = -1);

}  // namespace tarvelin::toolkit

#endif  // TARVELIN_TOOLKIT_PLAN_H_
