// Reformatted planes saved for other viewers: a DICOM derived series in the
// source's study, or one NIfTI volume.
#ifndef TARVELIN_TOOLKIT_EXPORT_H_
#define TARVELIN_TOOLKIT_EXPORT_H_

#include <string>
#include <vector>

#include "tarvelin/render.h"
#include "tarvelin/volume.h"

namespace tarvelin::toolkit {

// One reformatted image and where it lies: the centre of pixel (0, 0) at
// `position`, columns increasing along `rowDirection`, rows along
// `columnDirection` (unit vectors; LPS mm). Pixels are the source volume's
// values.
struct ReformatImage {
  Image image;
  Vec3 position{0, 0, 0};
  Vec3 rowDirection{1, 0, 0}, columnDirection{0, 1, 0};
};

struct DerivedSeriesOptions {
  std::string description = "Tarvelin reformat";  // Series Description
  std::string derivation;                        // Derivation Description: view and slab
  double sliceThickness = 0;                     // mm (the slab, or the plane spacing)
  int32_t seriesNumber = 1001;
};

// Writes the images as one new DICOM series (Image Type
// DERIVED\SECONDARY\REFORMATTED, a new Series Instance UID in the source's
// study, frame of reference and patient when the source is DICOM; new ones
// otherwise), one file per image (image_0000.dcm, ...), int16 values stored
// with the source's Rescale Slope/Intercept. `dir` must not exist or be an
// empty directory: the series is written into a hidden temporary directory
// beside it and renamed to `dir` only when complete, so a failure (or an
// interrupted run) leaves no partial series under that name. Returns the
// new Series Instance UID. Throws InputError.
std::string WriteDerivedSeries(const Volume& source, const std::vector<ReformatImage>& images,
                               const std::string& dir, const DerivedSeriesOptions& options);

// The images as one volume (NIfTI through WriteNifti; `path` must not
// exist): equal sizes required; slices are placed from the first image
// along the mean step between image positions, so a stack of parallel,
// evenly spaced planes is exact and a curved stack's geometry approximate
// (the returned note says so; empty otherwise).
std::string WriteReformatNifti(const std::vector<ReformatImage>& images, const std::string& path);

}  // namespace tarvelin::toolkit

#endif  // TARVELIN_TOOLKIT_EXPORT_H_
