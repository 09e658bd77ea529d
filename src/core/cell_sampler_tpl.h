// The slice loop of the in-slice cell sampler, shared by cell_sampler_sse2.h
// and cell_sampler_avx2.h: each defines kCellRun, WeightPair, VoxelAddress and
// SampleCellRun for its vector width and then includes this file.
//
// No include guard: included once by each of those headers.

namespace tarvelin {
namespace {

// Samples sampleCount cells in each of sliceCount slices, densely into tmp
// from tmpOffset. nextCell(&cell, &weightIndex) gives the cell offset within
// a slice (row * sliceWidth + column, 32-bit arithmetic) and the weight-table
// index of each sample in order, once per call.
template <class NextCell>
void SampleCells(int16_t* tmp, const int16_t* vol, int32_t tmpOffset, int32_t volOffset,
                 int32_t sliceWidth, int32_t sliceHeight, int32_t sampleCount,
                 int32_t sliceCount, NextCell&& nextCell) {
  if (sampleCount <= 0 || sliceCount <= 0) return;
  const int32_t slicePitch = Mul32(sliceWidth, sliceHeight);
  // Cached geometry of one run; the arrays are padded to whole vectors so the
  // tail's (masked-off) lanes load defined values.
  int32_t cell[kCellRun];
  int32_t w01[kCellRun];
  int32_t w23[kCellRun];
  for (int32_t j0 = 0; j0 < sampleCount; j0 += kCellRun) {
    const int32_t n = std::min(kCellRun, sampleCount - j0);
    for (int32_t j = 0; j < kCellRun; ++j) {
      if (j < n) {
        int32_t i = 0;
        nextCell(&cell[j], &i);
        w01[j] = WeightPair(BilinearBlock(0)[i], BilinearBlock(1)[i]);
        w23[j] = WeightPair(BilinearBlock(2)[i], BilinearBlock(3)[i]);
      } else {
        cell[j] = w01[j] = w23[j] = 0;
      }
    }
    int64_t v = volOffset;
    int64_t t = int64_t{tmpOffset} + j0;
    for (int32_t s = 0; s < sliceCount; ++s, v += slicePitch, t += sampleCount) {
      SampleCellRun(tmp + t, VoxelAddress(vol, v), VoxelAddress(vol, v + sliceWidth), cell, w01,
                    w23, n);
    }
  }
}

}  // namespace
}  // namespace tarvelin
