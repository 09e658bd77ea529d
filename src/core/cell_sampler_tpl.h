// The in-slice bilinear sampler shared by the vector forms of the oblique
// axial and curved axial first stages (obl_axial_tpl.h, curve_axial_tpl.h),
// over the 32-bit lane ops of the including file's target
// (core/lanes_<target>.h, which the including file includes first).
//
// A line or a curve is the same in every slice, so the cell offsets and the
// weight pairs of a run of samples are worked out once (with the scalar
// arithmetic and the weight table itself) and reused for every slice. Per
// slice the voxel pairs (p, p + 1) and (p + pitch, p + pitch + 1), exactly the
// four voxels the scalar form reads, are loaded as 32-bit lanes and weighted
// by two madd per kLanes samples; the last samples of a run load nothing for
// the lanes past its end.
//
// No include guard: included once per vector file.
#include <algorithm>
#include <cstdint>
#include <cstring>

#include "core/fixed12.h"
#include "core/pairs.h"
#include "core/weight_table.h"

namespace tarvelin::cells {
namespace {

using namespace lanes;

constexpr int32_t kCellRun = 512;  // samples whose geometry is cached on the stack
constexpr int32_t kBlock = 8;      // samples per store
constexpr int32_t kVecs = kBlock / kLanes;

// (pairs . w01 + pairs below . w23 + 32768) >> 15 per lane.
inline V Sum(V pairsTop, V pairsBottom, V w01, V w23) {
  return Srai<15>(Add(Add(Madd(pairsTop, w01), Madd(pairsBottom, w23)), Set1(32768)));
}

// One slice: n cached samples (n <= kCellRun) into out.
inline void SampleCellRun(int16_t* out, uintptr_t top, uintptr_t bottom, const int32_t* cell,
                          const int32_t* w01, const int32_t* w23, int32_t n) {
  int32_t j = 0;
  V v[kVecs];
  for (; j + kBlock <= n; j += kBlock) {
    for (int32_t h = 0; h < kVecs; ++h) {
      const int32_t at = j + h * kLanes;
      v[h] = Sum(LoadPairsAt(top, cell + at), LoadPairsAt(bottom, cell + at),
                 Load(w01 + at), Load(w23 + at));
    }
    StoreLow16x8(out + j, v);
  }
  if (j < n) {
    const int32_t left = n - j;
    for (int32_t h = 0; h < kVecs; ++h) {
      const int32_t at = j + h * kLanes;
      const V live = CmpGt(Set1(left - h * kLanes), Lanes());
      const V idx = Load(cell + at);
      v[h] = Sum(LoadPairsMasked(top, idx, live), LoadPairsMasked(bottom, idx, live),
                 Load(w01 + at), Load(w23 + at));
    }
    int16_t lanes[kBlock];
    StoreLow16x8(lanes, v);
    std::memcpy(out + j, lanes, static_cast<size_t>(left) * sizeof(int16_t));
  }
}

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
  // Cached geometry of one run; the arrays are padded to whole blocks so the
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
}  // namespace tarvelin::cells
