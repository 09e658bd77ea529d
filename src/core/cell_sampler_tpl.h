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
// On a large volume the time goes to memory, not to the arithmetic: a line
// through a 512 x 512 slice crosses a new 4 KiB page every few samples and
// every slice's pages are new. Two slices are sampled side by side, and each
// block touches the line a few blocks on, so those misses overlap with the
// work instead of following it.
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
// Slices sampled together: the offsets and weights of a block are loaded once
// for both, and the two slices' misses overlap.
constexpr int32_t kSliceGroup = 2;
// How far ahead (in samples) each block touches its slices: a line that lies
// that far on, so a new page's translation and first line are on their way
// before the block that needs them (the hardware prefetchers stop at 4 KiB
// pages, and a line through a large slice reaches a new page every few
// samples).
constexpr int32_t kAhead = 32;

// (pairs . w01 + pairs below . w23 + 32768) >> 15 per lane.
inline V Sum(V pairsTop, V pairsBottom, V w01, V w23) {
  return Srai<15>(Add(Add(Madd(pairsTop, w01), Madd(pairsBottom, w23)), Set1(32768)));
}

// A hint only: never faults, reads nothing the result depends on.
inline void Touch(uintptr_t at) { __builtin_prefetch(reinterpret_cast<const void*>(at)); }

// Where the rows of the slices of one group start.
struct SliceRows {
  int16_t* out[kSliceGroup];
  uintptr_t top[kSliceGroup];
  uintptr_t bottom[kSliceGroup];
};

// Samples [j, j + kBlock) of g slices (g <= kSliceGroup); `ahead` is the
// address, relative to each slice's top row, of a voxel kAhead samples on.
template <int32_t g>
inline void SampleBlock(const SliceRows& rows, const int32_t* cell, const int32_t* w01,
                        const int32_t* w23, int32_t j, uintptr_t ahead) {
  V w01v[kVecs];
  V w23v[kVecs];
  for (int32_t h = 0; h < kVecs; ++h) {
    w01v[h] = Load(w01 + j + h * kLanes);
    w23v[h] = Load(w23 + j + h * kLanes);
  }
  for (int32_t k = 0; k < g; ++k) {
    Touch(rows.top[k] + ahead);
    V v[kVecs];
    for (int32_t h = 0; h < kVecs; ++h) {
      const int32_t at = j + h * kLanes;
      v[h] = Sum(LoadPairsAt(rows.top[k], cell + at), LoadPairsAt(rows.bottom[k], cell + at),
                 w01v[h], w23v[h]);
    }
    StoreLow16x8(rows.out[k] + j, v);
  }
}

// The last n - j (< kBlock) samples of one slice.
inline void SampleTail(int16_t* out, uintptr_t top, uintptr_t bottom, const int32_t* cell,
                       const int32_t* w01, const int32_t* w23, int32_t j, int32_t n) {
  const int32_t left = n - j;
  V v[kVecs];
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

// One group of g slices: n cached samples (n <= kCellRun) of each. The blocks
// near the run's end touch the start of the next group's slices, g slice
// pitches on (`groupBytes`).
template <int32_t g>
inline void SampleCellRun(const SliceRows& rows, const int32_t* cell, const int32_t* w01,
                          const int32_t* w23, int32_t n, uintptr_t groupBytes) {
  const int32_t blocks = n - n % kBlock;
  const int32_t sameRun = std::max(0, std::min(blocks, n - kAhead));
  int32_t j = 0;
  for (; j < sameRun; j += kBlock)
    SampleBlock<g>(rows, cell, w01, w23, j, static_cast<uintptr_t>(cell[j + kAhead]) * 2u);
  for (; j < blocks; j += kBlock) {
    const int32_t next = std::min(j + kAhead - n, n - 1);
    SampleBlock<g>(rows, cell, w01, w23, j,
                   groupBytes + static_cast<uintptr_t>(cell[next]) * 2u);
  }
  if (j < n) {
    for (int32_t k = 0; k < g; ++k)
      SampleTail(rows.out[k], rows.top[k], rows.bottom[k], cell, w01, w23, j, n);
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
  const uintptr_t groupBytes =
      static_cast<uintptr_t>(int64_t{slicePitch} * kSliceGroup) * sizeof(int16_t);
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
    int32_t s = 0;
    SliceRows rows;
    for (; s + kSliceGroup <= sliceCount; s += kSliceGroup) {
      for (int32_t k = 0; k < kSliceGroup; ++k, v += slicePitch, t += sampleCount) {
        rows.out[k] = tmp + t;
        rows.top[k] = VoxelAddress(vol, v);
        rows.bottom[k] = VoxelAddress(vol, v + sliceWidth);
      }
      SampleCellRun<kSliceGroup>(rows, cell, w01, w23, n, groupBytes);
    }
    for (; s < sliceCount; ++s, v += slicePitch, t += sampleCount) {
      rows.out[0] = tmp + t;
      rows.top[0] = VoxelAddress(vol, v);
      rows.bottom[0] = VoxelAddress(vol, v + sliceWidth);
      SampleCellRun<1>(rows, cell, w01, w23, n, groupBytes);
    }
  }
}

}  // namespace
}  // namespace tarvelin::cells
