// Patient-space geometry: points in DICOM's LPS or Slicer's RAS frame, or in
// the planners' own millimetres, and where every pixel of a planned view
// lies in the patient.
//
// "Voxel mm" are the planners' coordinates: x = column * spacing[0], y = row
// * spacing[1], z = slicePosition(slice), measured from the centre of voxel
// (0, 0, 0) along the volume's own axes. A point p in voxel mm lies at
//   origin + direction * p
// in patient LPS coordinates (the slice positions run along the stack axis,
// so uneven gaps keep this exact). RAS is LPS with x and y negated.
#ifndef TARVELIN_TOOLKIT_GEOMETRY_H_
#define TARVELIN_TOOLKIT_GEOMETRY_H_

#include <string>
#include <vector>

#include "tarvelin/centerline.h"
#include "tarvelin/plan.h"
#include "tarvelin/volume.h"

namespace tarvelin::toolkit {

enum class Frame { kLps, kRas, kVoxelMm };
// "lps", "ras", "voxel-mm"; std::invalid_argument otherwise.
Frame ParseFrame(const std::string& name);
const char* FrameName(Frame f);

// Points (with the origin) and directions (without) between a frame and
// voxel mm.
Vec3 ToVoxelMm(const Volume& v, const Vec3& point, Frame from);
Vec3 FromVoxelMm(const Volume& v, const Vec3& voxelMm, Frame to);
Vec3 DirectionToVoxelMm(const Volume& v, const Vec3& direction, Frame from);

// The box of voxel centres in voxel mm: [0, (n - 1) * spacing] across the
// slice, [0, slicePosition(last)] along the stack.
Vec3 VoxelMmExtent(const Volume& v);
// Throws PlanError when `voxelMm` lies outside that box, saying by how many
// mm and towards which side of the patient (measured against the box's
// patient-space bounds, so that a tilted or oblique stack names the side the
// point really lies beyond) (e.g. "--at (10.0, 20.0, 500.0) mm LPS lies
// outside the volume: 259.5 mm beyond its superior end (z)"). `what` and
// `shown` name the point as the user gave it.
void RequireInsideVolume(const Volume& v, const Vec3& voxelMm, const std::string& what);

// Where a rendered view lies in the patient (LPS, mm). The centre of pixel
// (x, y) is at
//   origin + x * spacingX * rowDirection + y * spacingY * columnDirection
// for the planar views. Curved views have one line of positions per curve
// point: the panoramic view (`curved`) lists the top pixel of each column in
// columnOrigins (columns run down columnDirection), the curves drawn on a
// sagittal or coronal view list the first pixel of each row in rowOrigins
// (rows run along rowDirection).
//
// The centreline views: each output row is a line through the volume. The
// straightened and stretched views list pixel (0, y) of each row in
// rowOrigins (row y is the curve's sample y, the curve runs through the
// middle column); the straightened view's rows turn with the curve, each
// along its own rowDirections[y], the stretched view's all run along
// rowDirection. spacingX is the mm between pixels of a row, spacingY the arc
// length between rows, columnDirection the curve's first segment. The
// cross-section is a plane: pixel (0, 0) top left, rows along the frame's
// direction at the arc position, columns down the plane.
struct ViewGeometry {
  std::string kind;  // "axial", "sagittal", "coronal", "oblique", "tilted", "curved", ...
  int32_t width = 0, height = 0;
  double spacingX = 1, spacingY = 1;  // mm between neighbouring pixel centres
  Vec3 origin{0, 0, 0};
  Vec3 rowDirection{1, 0, 0};
  Vec3 columnDirection{0, 1, 0};
  std::vector<Vec3> columnOrigins;  // curved: pixel (x, 0) for each x
  std::vector<Vec3> rowOrigins;     // curved-sagittal/-coronal, straightened, stretched: pixel (0, y)
  std::vector<Vec3> rowDirections;  // straightened: the direction of row y, for each y
  // The centre of pixel (x, y) in LPS (fractions allowed on planar views).
  Vec3 PixelToPatient(double x, double y) const;
};

ViewGeometry GeometryOf(const Volume& v, const AxialPlan& plan);
ViewGeometry GeometryOf(const Volume& v, const OrthoPlan& plan);
ViewGeometry GeometryOf(const Volume& v, const ObliquePlan& plan);
ViewGeometry GeometryOf(const Volume& v, const TiltedPlan& plan);
ViewGeometry GeometryOf(const Volume& v, const CurvedPlan& plan);
ViewGeometry GeometryOf(const Volume& v, const CurvedSaCoPlan& plan);
ViewGeometry GeometryOf(const Volume& v, const CenterlinePlan& plan);

// JSON text of a view's geometry (one object, vectors as [x, y, z] arrays,
// LPS mm), for hosts that draw crosshairs or map clicks back.
std::string GeometryJson(const ViewGeometry& g);

}  // namespace tarvelin::toolkit

#endif  // TARVELIN_TOOLKIT_GEOMETRY_H_
