// NEON forms of the axial zooms (bodies in zoom_tpl.h). A group's 8 pairs are
// two vectors of four, each pair one 32-bit load (the plan stores column
// indices); madd is a widening multiply of the int16 halves and a pairwise
// add, and the narrowing move keeps the low 16 bits of sum >> 15.
#include <arm_neon.h>

#include <cstdint>
#include <cstring>

#include "zoom/zoom_plan.h"

namespace tarvelin::zoom {
namespace {

constexpr bool kWindow = false;
constexpr bool kInterleave = false;

struct G8 {
  int32x4_t lo, hi;  // columns 0..3 and 4..7 of the group
};
struct RowWeights {
  int16x8_t top, bottom;  // 16 - r and r in every 16-bit lane
};

inline int32_t Pair(const int16_t* p) {
  int32_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
inline int32x4_t Pairs4(RowRef row, const int32_t* xi) {
  int32x4_t v = vdupq_n_s32(Pair(row.At(xi[0])));
  v = vsetq_lane_s32(Pair(row.At(xi[1])), v, 1);
  v = vsetq_lane_s32(Pair(row.At(xi[2])), v, 2);
  return vsetq_lane_s32(Pair(row.At(xi[3])), v, 3);
}
// x86 madd: per 32-bit lane, the two int16 products summed.
inline int32x4_t Madd(int32x4_t pairs, int16x8_t w) {
  const int16x8_t a = vreinterpretq_s16_s32(pairs);
  return vpaddq_s32(vmull_s16(vget_low_s16(a), vget_low_s16(w)), vmull_high_s16(a, w));
}

inline G8 GroupPairs(RowRef row, const ColumnGroup& g) {
  return {Pairs4(row, g.index), Pairs4(row, g.index + 4)};
}
inline G8 LoadHeld(const int32_t* p) { return {vld1q_s32(p), vld1q_s32(p + 4)}; }
inline void StoreHeld(int32_t* p, G8 v) {
  vst1q_s32(p, v.lo);
  vst1q_s32(p + 4, v.hi);
}
inline G8 MaddTable(G8 p, const int16_t* w) {
  return {Madd(p.lo, vld1q_s16(w)), Madd(p.hi, vld1q_s16(w + 8))};
}
inline RowWeights MakeRowWeights(int32_t r) {
  return {vdupq_n_s16(static_cast<int16_t>(16 - r)), vdupq_n_s16(static_cast<int16_t>(r))};
}
inline G8 MaddRows(G8 top, G8 bottom, const int16_t* cw, RowWeights rw) {
  const int16x8_t cw0 = vld1q_s16(cw);
  const int16x8_t cw1 = vld1q_s16(cw + 8);
  return {vaddq_s32(Madd(top.lo, vmulq_s16(cw0, rw.top)), Madd(bottom.lo, vmulq_s16(cw0, rw.bottom))),
          vaddq_s32(Madd(top.hi, vmulq_s16(cw1, rw.top)), Madd(bottom.hi, vmulq_s16(cw1, rw.bottom)))};
}
inline void StoreGroup(int16_t* out, G8 s) {
  const int16x8_t v = vcombine_s16(vmovn_s32(vshrq_n_s32(s.lo, 15)), vmovn_s32(vshrq_n_s32(s.hi, 15)));
  vst1q_s16(out, vaddq_s16(v, vdupq_n_s16(1)));
}
inline void StoreGroups2(int16_t* out, G8 a, G8 b) {
  StoreGroup(out, a);
  StoreGroup(out + kGroup, b);
}

using Vec16 = int16x8_t;
constexpr int32_t kLanes16 = 8;
inline Vec16 Splat16(int16_t v) { return vdupq_n_s16(v); }
inline void Store16(int16_t* p, Vec16 v) { vst1q_s16(p, v); }

}  // namespace
}  // namespace tarvelin::zoom

#define TARVELIN_FORM(name) name##_NEON
#include "zoom/zoom_tpl.h"
#undef TARVELIN_FORM
