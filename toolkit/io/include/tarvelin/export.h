// Reformatted planes saved for other viewers: a DICOM derived series in the
// source's study, or one NIfTI volume.
#ifndef TARVELIN_TOOLKIT_EXPORT_H_
#define TARVELIN_TOOLKIT_EXPORT_H_

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "tarvelin/output_file.h"
#include "tarvelin/render.h"
#include "tarvelin/view.h"
#include "tarvelin/volume.h"

namespace tarvelin::toolkit {

// One reformatted image and where it lies: the centre of pixel (0, 0) at
// `position`, columns increasing along `rowDirection`, rows along
// `columnDirection` (unit vectors; LPS mm). Pixels are the source volume's
// values.
struct PlanePlace {
  Vec3 position{0, 0, 0};
  Vec3 rowDirection{1, 0, 0}, columnDirection{0, 1, 0};
};
struct ReformatImage : PlanePlace {
  Image image;
};

// A stack known by where its planes lie before any is rendered: the writers
// render plane k (render(k), any order the writer likes, each call
// independent) and write it before the next, so an export holds one plane at
// a time, never the stack. `places` gives the count.
struct PlaneStack {
  std::vector<PlanePlace> places;
  std::function<Image(size_t)> render;
  double step = 0;       // as ReformatStack
  double minGap = 0, maxGap = 0;
  std::string slabNote;
};
// The images already rendered, as a stack (render(k) copies image k).
PlaneStack StackOf(const std::vector<ReformatImage>& images);

// The planes of an axial, sagittal or coronal export: planes across the
// volume's z, x or y axis at exactly `step` mm apart, from the first voxel
// centre (or slice) to the last (0: every slice, column or row, each exactly
// where it lies). A plane between two grid planes (slices, columns or rows)
// k and k + 1, at fraction f, blends their views (`view` with its position
// set to each of them) pixel by pixel in 64ths, w = round(64 f):
//   ((64 - w) a + w b + 32) >> 6  (rounded half up),
// so it lies within 1/128 of a voxel of where its position says; a plane
// within 1/128 of a grid plane is that plane's own view, unblended. Each
// image's position is the exact one (the grid planes' positions blended by
// f, the patient mapping being linear along an axis). `view` gives the kind
// (kAxial, kSagittal or kCoronal, else PlanError), the slab, the threads,
// the size options; its position and frame are set here (voxel mm). More
// planes than MaxViewSide() (plan.h) is a PlanError before any is rendered.
struct ReformatStack {
  std::vector<ReformatImage> images;
  double step = 0;       // mm between planes (axial at step 0: the mean slice gap)
  double minGap = 0, maxGap = 0;  // the smallest and largest gap between planes (mm)
  std::string slabNote;  // DescribeSlab of the planes' slab ("" without one)
};
ReformatStack ParallelStack(const Volume& volume, const ViewRequest& view, double step);
// The same planes unrendered (`volume` must outlive the stack): what the
// export streams to its writer. ParallelStack renders every plane of it.
PlaneStack ParallelPlanes(const Volume& volume, const ViewRequest& view, double step);

struct DerivedSeriesOptions {
  std::string description = "Tarvelin reformat";  // Series Description
  std::string derivation;                        // Derivation Description: view and slab
  double sliceThickness = 0;                     // mm (the slab, or the plane spacing)
  int32_t seriesNumber = 1001;
  // kNever: `dir` must name nothing, and nothing that takes the name while
  // the series is written (an empty folder included) is replaced
  // (OutputDirectory's Overwrite::kNever): for writers that never overwrite.
  Overwrite overwrite = Overwrite::kReplace;
};

// Writes the images as one new DICOM series (Image Type
// DERIVED\SECONDARY\REFORMATTED, a new Series Instance UID in the source's
// study, frame of reference and patient when the source is DICOM, with a
// Referenced Series Sequence naming the source's series; new ones
// otherwise), one file per image (image_0000.dcm, ...), int16 values stored
// with the source's Rescale Slope/Intercept; parallel planes evenly spaced
// also get Spacing Between Slices, measured from their positions. `dir` must not exist or be an
// empty directory: the series is written into a hidden temporary directory
// beside it and renamed to `dir` only when complete, so a failure (or an
// interrupted run) leaves no partial series under that name. Returns the
// new Series Instance UID. Throws InputError; a write that fails (a full
// disk) names the series, the image and the system's reason in one line.
// The planes are rendered and written one at a time.
std::string WriteDerivedSeries(const Volume& source, const PlaneStack& planes,
                               const std::string& dir, const DerivedSeriesOptions& options);
std::string WriteDerivedSeries(const Volume& source, const std::vector<ReformatImage>& images,
                               const std::string& dir, const DerivedSeriesOptions& options);

// The images as one volume (NIfTI through WriteNifti; `path` must not
// exist, and nothing planted there while it is written is followed or
// replaced: OutputFile with Overwrite::kNever): equal sizes required (the
// first plane's, checked as each is rendered); slices are placed from the first image
// along the mean step between image positions, so a stack of parallel,
// evenly spaced planes is exact, and the geometry of a curved stack (planes
// that turn) or of parallel planes unevenly spaced is approximate: the
// returned note says which (empty when exact). The planes are rendered and
// written (compressed for .nii.gz) one at a time.
std::string WriteReformatNifti(const PlaneStack& planes, const std::string& path);
std::string WriteReformatNifti(const std::vector<ReformatImage>& images, const std::string& path);

}  // namespace tarvelin::toolkit

#endif  // TARVELIN_TOOLKIT_EXPORT_H_
