// Opening volumes from files: raw, DICOM series, NIfTI, NRRD, MetaImage.
#ifndef TARVELIN_TOOLKIT_IO_H_
#define TARVELIN_TOOLKIT_IO_H_

#include <array>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "tarvelin/volume.h"

namespace tarvelin::toolkit {

// A failure to open or decode an input: what() is one line for the user.
class InputError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A headerless file of voxels, described on the command line.
struct RawOptions {
  std::array<int32_t, 3> size{0, 0, 0};  // columns, rows, slices
  std::string type = "int16";            // int8 uint8 int16 uint16 int32 uint32 float32 float64
  bool bigEndian = false;
  Vec3 spacing{1, 1, 1};                 // mm
  uint64_t headerBytes = 0;              // bytes skipped before the voxels
};

struct InputOptions {
  std::string path;                // file or directory
  std::optional<RawOptions> raw;   // set: read `path` as raw voxels
  std::string series;              // DICOM: series instance UID or 0-based index
  int32_t volume = 0;              // 4-D inputs (NIfTI): which volume, 0 the first
  // CT series with a gantry tilt: shift each slice back into place (as
  // dcm2niix and Slicer do); false keeps the sheared stack.
  bool tiltCorrection = true;
  // NRRD "data file" and MetaImage ElementDataFile may name any path
  // (absolute, with ".."): true (for services) reads detached data only
  // from the header's own folder or below it, links resolved. Either way the
  // notes name every data file read.
  bool dataFilesBeside = false;
};

// Opens a volume; throws InputError with a one-line message on any failure.
//
// The kind of input follows from the path: a directory or any other file is
// read as DICOM, .nii/.nii.gz as NIfTI-1/2, .nrrd/.nhdr as NRRD, .mha/.mhd as
// MetaImage; `raw` overrides all of them. Voxels become int16 (scaled by the
// file's slope/intercept, rounded to nearest, clamped with a warning note).
// Volumes whose axes are a permutation or flip of the patient axes are
// reoriented so that i runs to patient left, j to posterior and k to superior
// (an axial stack in DICOM's LPS coordinates); oblique volumes are only
// permuted to their nearest patient axes. `notes` records what was done.
Volume OpenVolume(const InputOptions& options);

// One DICOM series found under a path.
struct SeriesInfo {
  std::string uid;
  std::string modality;
  std::string description;
  int32_t number = 0;     // Series Number, 0 when absent
  int32_t images = 0;     // image files in the series
  int32_t columns = 0, rows = 0;
};
// Every image series in a DICOM file or directory (searched recursively),
// in the order InputOptions::series indexes them. InputError when there is
// no DICOM image.
std::vector<SeriesInfo> ListDicomSeries(const std::string& path);

// Writers, for round trips and conversions. Each throws InputError on failure.
//
// NIfTI-1, int16, geometry in the sform (and qform when the axes are
// orthonormal); gzip-compressed when the name ends in .gz. Written through an
// OutputFile (output_file.h): never through a planted link, never over a
// device, FIFO or link with a regular file. NIfTI spaces its slices evenly:
// a volume with uneven slice positions is resampled to even spacing (the
// median gap) at its real positions, each new slice blended in 64ths between
// its two neighbours; `note`, when given, says so (and is cleared otherwise).
void WriteNifti(const Volume& v, const std::string& path, std::string* note = nullptr);

struct DicomWriteOptions {
  std::string seriesUid;             // generated when empty
  int32_t seriesNumber = 1;
  std::string description = "tarvelin";
  std::string modality = "CT";
  double slope = 1.0, intercept = 0.0;   // stored = (value - intercept) / slope
  // "explicit-le" (default), "implicit-le", "rle", "jpeg-lossless", "jpeg-ls-lossless".
  std::string transferSyntax = "explicit-le";
  // Window Width / Window Center to store (in the volume's values); width 0:
  // none.
  double windowWidth = 0, windowCenter = 0;
};
// One single-frame file per slice (slice_0000.dcm, ...) in `dir`. Image
// Position follows the volume's geometry (slice positions included), so
// tilted and unevenly spaced stacks are written as such. The series is
// written beside `dir` and put in place whole (see OutputDirectory in
// output_file.h): `dir` is created, or replaced when it is empty or holds
// only slice_NNNN.dcm files (an earlier series of this writer); a `dir`
// holding anything else is refused and left as it was. A failure leaves
// `dir` as it was.
void WriteDicomSeries(const Volume& v, const std::string& dir, const DicomWriteOptions& options = {});

}  // namespace tarvelin::toolkit

#endif  // TARVELIN_TOOLKIT_IO_H_
