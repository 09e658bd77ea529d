// In-register 8 x 8 transpose of int16 voxels for the NEON files.
#ifndef TARVELIN_MEM_TRANSPOSE_NEON_H_
#define TARVELIN_MEM_TRANSPOSE_NEON_H_

#include <arm_neon.h>

#include <cstdint>

namespace tarvelin::mem {
// Internal linkage: compiled into each instruction-set file with its flags.
namespace {

// v[t][j] becomes v[j][t]: two rounds of trn (16- then 32-bit lanes) and a
// swap of 64-bit halves.
inline void Transpose8x8(int16x8_t v[8]) {
  const int16x8x2_t a0 = vtrnq_s16(v[0], v[1]), a1 = vtrnq_s16(v[2], v[3]);
  const int16x8x2_t a2 = vtrnq_s16(v[4], v[5]), a3 = vtrnq_s16(v[6], v[7]);
  auto trn32 = [](int16x8_t x, int16x8_t y) {
    return vtrnq_s32(vreinterpretq_s32_s16(x), vreinterpretq_s32_s16(y));
  };
  // Rows 0..3: b0 holds columns 0/4 (val[0]) and 2/6 (val[1]), b1 columns
  // 1/5 and 3/7 (low half / high half); c0, c1 the same for rows 4..7.
  const int32x4x2_t b0 = trn32(a0.val[0], a1.val[0]), b1 = trn32(a0.val[1], a1.val[1]);
  const int32x4x2_t c0 = trn32(a2.val[0], a3.val[0]), c1 = trn32(a2.val[1], a3.val[1]);
  auto lo = [](int32x4_t x, int32x4_t y) {
    return vreinterpretq_s16_s32(vcombine_s32(vget_low_s32(x), vget_low_s32(y)));
  };
  auto hi = [](int32x4_t x, int32x4_t y) {
    return vreinterpretq_s16_s32(vcombine_s32(vget_high_s32(x), vget_high_s32(y)));
  };
  v[0] = lo(b0.val[0], c0.val[0]);
  v[1] = lo(b1.val[0], c1.val[0]);
  v[2] = lo(b0.val[1], c0.val[1]);
  v[3] = lo(b1.val[1], c1.val[1]);
  v[4] = hi(b0.val[0], c0.val[0]);
  v[5] = hi(b1.val[0], c1.val[0]);
  v[6] = hi(b0.val[1], c0.val[1]);
  v[7] = hi(b1.val[1], c1.val[1]);
}

// One 8 x 8 tile: d[t * dstPitch + j] = s[j * srcStep + t].
inline void CopyTile8x8(int16_t* d, int32_t dstPitch, const int16_t* s, int32_t srcStep) {
  int16x8_t v[8];
  for (int32_t j = 0; j < 8; ++j) v[j] = vld1q_s16(s + int64_t{j} * srcStep);
  Transpose8x8(v);
  for (int32_t t = 0; t < 8; ++t) vst1q_s16(d + int64_t{t} * dstPitch, v[t]);
}

}  // namespace
}  // namespace tarvelin::mem

#endif  // TARVELIN_MEM_TRANSPOSE_NEON_H_
