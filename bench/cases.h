// The measured calls: one Case per export and geometry, built for each
// alignment variant into an Instance that owns its buffers and parameters.
#ifndef TARVELIN_BENCH_CASES_H_
#define TARVELIN_BENCH_CASES_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bench_util.h"
#include "tarvelin.h"

namespace tarvelin_bench {

// A zoom as the library sees it (Fixed12 start and step, output size), so a
// peer can be set up to produce the same output grid.
struct ZoomGeometry {
  int32_t srcWidth = 0;
  int32_t srcHeight = 0;
  int32_t startX = 0;
  int32_t startY = 0;
  int32_t stepX = 0;
  int32_t stepY = 0;
  int32_t dstWidth = 0;
  int32_t dstHeight = 0;
  bool bounded = false;  // positions outside the slice get fillValue
  int32_t fillValue = 0;
};

// A plane across the slices of the shared volume. In-slice positions are
// Fixed12; sliceZ[i] is the slice coordinate of output row i (in slices).
struct PlaneGeometry {
  int32_t dstWidth = 0;
  int32_t dstHeight = 0;
  int32_t startX = 0;
  int32_t startY = 0;
  int32_t stepX = 0;
  int32_t stepY = 0;
  int32_t rowStepX = 0;
  int32_t rowStepY = 0;
  int32_t fillValue = 0;
  double sliceSpacing = 1.0;  // slice distance in units of the in-slice voxel
  std::vector<double> sliceZ;
};

// What the measured call is compared with: memcpy or memset of its output
// bytes, and for the sagittal plane also a plain strided gather of its voxels.
enum class Baseline { kMemcpy, kMemset };

// One placement of one case: buffers, parameters and the call itself.
struct Instance {
  Buffer dst;                   // output; compared whole, guard pages included
  std::function<void()> call;   // one call of the export
  std::shared_ptr<void> owned;  // inputs, intermediate image, parameter block
  std::vector<unsigned char> ref;  // output of the scalar level, once known
  uint32_t patternSeed = 1;
};

struct Case {
  std::string exportName;  // MprMag, ...
  std::string name;        // geometry, e.g. zoom2x
  std::string description;
  int64_t outputVoxels = 0;
  Baseline baseline = Baseline::kMemcpy;
  bool gatherBaseline = false;  // strided gather of the sagittal voxels
  bool pairLoadBaseline = false;  // the voxel pair loads of a plane across slices
  // The volume offsets (in voxels) of the voxel pairs the export reads from
  // the shared volume, in its order, for the floor rows (distinct lines
  // loaded once; the pair loads alone); empty where the case has none.
  std::function<std::vector<uint32_t>()> pairOrder;
  std::shared_ptr<const ZoomGeometry> zoom;
  std::shared_ptr<const PlaneGeometry> plane;
  std::function<std::unique_ptr<Instance>(Align)> make;
};

std::vector<Case> BuildCases();

// A slice coordinate in 64ths as a SliceBlend: slices index and index + 1,
// the second with weight 0..63.
SliceBlend BlendAt(double z);

// Output rows of a reformat of the shared volume with square pixels: 512 rows
// over 299 slice gaps, so one slice gap is 512/299 in-slice voxels.
constexpr int32_t kPlaneRows = 512;
constexpr double kSliceSpacing = 512.0 / 299.0;

}  // namespace tarvelin_bench

#endif  // TARVELIN_BENCH_CASES_H_
