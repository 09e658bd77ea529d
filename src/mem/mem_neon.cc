// NEON forms of the strided fill and copies (bodies in mem_tpl.h).
#include <arm_neon.h>

#include <cstdint>

#include "core/fixed12.h"
#include "mem/mem.h"
#include "mem/mem_rows.h"

namespace tarvelin {
namespace {

using Vec = int16x8_t;
constexpr int32_t kLanes = 8;
constexpr uint32_t kVectorBytes = 16;

inline Vec Load(const int16_t* p) { return vld1q_s16(p); }
inline void Store(int16_t* p, Vec v) { vst1q_s16(p, v); }
inline Vec Splat(int16_t v) { return vdupq_n_s16(v); }
inline Vec ReverseLanes(Vec v) {
  const Vec r = vrev64q_s16(v);  // reversed within each 64-bit half
  return vextq_s16(r, r, 4);     // halves swapped
}

// d[t * dstPitch + j] = s[j * srcStep + t]: two rounds of trn (16- then
// 32-bit lanes) and a swap of 64-bit halves.
inline void CopyTile8x8(int16_t* d, int32_t dstPitch, const int16_t* s, int32_t srcStep) {
  Vec r[8];
  for (int32_t j = 0; j < 8; ++j) r[j] = vld1q_s16(s + int64_t{j} * srcStep);
  const int16x8x2_t a0 = vtrnq_s16(r[0], r[1]), a1 = vtrnq_s16(r[2], r[3]);
  const int16x8x2_t a2 = vtrnq_s16(r[4], r[5]), a3 = vtrnq_s16(r[6], r[7]);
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
  const Vec col[8] = {lo(b0.val[0], c0.val[0]), lo(b1.val[0], c1.val[0]),
                      lo(b0.val[1], c0.val[1]), lo(b1.val[1], c1.val[1]),
                      hi(b0.val[0], c0.val[0]), hi(b1.val[0], c1.val[0]),
                      hi(b0.val[1], c0.val[1]), hi(b1.val[1], c1.val[1])};
  for (int32_t t = 0; t < 8; ++t) vst1q_s16(d + int64_t{t} * dstPitch, col[t]);
}

}  // namespace
}  // namespace tarvelin

#define TARVELIN_MEM_FORM(name) name##_NEON
#include "mem/mem_tpl.h"
#undef TARVELIN_MEM_FORM
