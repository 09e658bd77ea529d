// The bilinear sampling step shared by the zooms and the in-slice samplers
// (internal linkage, as in fixed12.h).
#ifndef TARVELIN_CORE_BILINEAR_H_
#define TARVELIN_CORE_BILINEAR_H_

#include <cstddef>
#include <cstdint>

#include "core/fixed12.h"
#include "core/weight_table.h"

namespace tarvelin {
namespace {

// Weighted sum of the four voxels at p, p + 1, p + pitch, p + pitch + 1 with
// the table weights of (r, c). Cannot overflow: |sum| <= 32768 * 32768.
inline int32_t BilinearSum(const int16_t* p, ptrdiff_t pitch, int32_t r, int32_t c) {
  const int32_t i = WeightIndex(r, c);
  return BilinearBlock(0)[i] * int32_t{p[0]} + BilinearBlock(1)[i] * int32_t{p[1]} +
         BilinearBlock(2)[i] * int32_t{p[pitch]} + BilinearBlock(3)[i] * int32_t{p[pitch + 1]};
}

// BilinearSample: one whole unit (32768) added before the arithmetic shift by
// 15; the low 16 bits of the result are the voxel (no clamping). The sum lies
// within +-2^30, so adding the unit cannot overflow.
inline int16_t BilinearSample(const int16_t* p, ptrdiff_t pitch, int32_t r, int32_t c) {
  return Low16((BilinearSum(p, pitch, r, c) + 32768) >> 15);
}

}  // namespace
}  // namespace tarvelin

#endif  // TARVELIN_CORE_BILINEAR_H_
