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
};

// Opens a volume; throws InputError with a one-line message on any failure.
Volume OpenVolume(const InputOptions& options);

}  // namespace tarvelin::toolkit

#endif  // TARVELIN_TOOLKIT_IO_H_
