// The in-slice bilinear sampler shared by the NEON forms of the oblique
// axial and curved axial first stages. Include only from *_neon.cc files.
//
// As the SSE2 form: the cell offsets and weight pairs of a run are planned
// once (cell_sampler_tpl.h) and reused for every slice; per slice the voxel
// pairs (p, p + 1) and (p + pitch, p + pitch + 1), exactly the four voxels the
// scalar form reads, are loaded as 32-bit lanes. The pair weighting that x86
// does with madd is a widening multiply of the int16 lanes and a pairwise add
// of neighbouring products (vmull + vpaddq), the same wrapping 32-bit sums.
#ifndef TARVELIN_CORE_CELL_SAMPLER_NEON_H_
#define TARVELIN_CORE_CELL_SAMPLER_NEON_H_

#include <arm_neon.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "core/fixed12.h"
#include "core/pairs_neon.h"
#include "core/weight_table.h"

namespace tarvelin {
namespace {

constexpr int32_t kCellRun = 512;  // samples whose geometry is cached on the stack

inline int32x4_t Sum4(uintptr_t top, uintptr_t bottom, const int32_t* cell, const int32_t* w01,
                      const int32_t* w23) {
  const int32x4_t sum = vaddq_s32(MaddPairs(LoadPairs4(top, cell), vld1q_s32(w01)),
                                  MaddPairs(LoadPairs4(bottom, cell), vld1q_s32(w23)));
  return vshrq_n_s32(vaddq_s32(sum, vdupq_n_s32(32768)), 15);
}

// One slice: n cached samples (n <= kCellRun) into out.
inline void SampleCellRun(int16_t* out, uintptr_t top, uintptr_t bottom, const int32_t* cell,
                          const int32_t* w01, const int32_t* w23, int32_t n) {
  int32_t j = 0;
  for (; j + 8 <= n; j += 8) {
    const int32x4_t lo = Sum4(top, bottom, cell + j, w01 + j, w23 + j);
    const int32x4_t hi = Sum4(top, bottom, cell + j + 4, w01 + j + 4, w23 + j + 4);
    vst1q_s16(out + j, vcombine_s16(vmovn_s32(lo), vmovn_s32(hi)));
  }
  for (; j < n; ++j) {
    const int32_t sum = MaddPair(LoadPair(top, cell[j]), w01[j]) +
                        MaddPair(LoadPair(bottom, cell[j]), w23[j]);
    out[j] = Low16((sum + 32768) >> 15);
  }
}

}  // namespace
}  // namespace tarvelin

#include "core/cell_sampler_tpl.h"

#endif  // TARVELIN_CORE_CELL_SAMPLER_NEON_H_
