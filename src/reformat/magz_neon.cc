// NEON form of the row blend in 64ths (body in magz_tpl.h). The vector and
// the transposed tile are both 8 pixels. t = (64 - w) * a + w * b is a widening multiply and a
// multiply-accumulate in 32-bit lanes (wrapping, like x86 madd), and the
// narrowing move keeps exactly the low 16 bits of t >> 6, whatever the
// weight, so no range case is needed.
#include <arm_neon.h>

#include <cstdint>

#include "mem/transpose_neon.h"

namespace tarvelin::magz {
namespace {

using Vec = int16x8_t;
constexpr int32_t kLanes = 8;

struct Weights {
  int16x4_t lower;  // 64 - w (its low 16 bits)
  int16x4_t upper;  // w
};

inline Vec Load(const int16_t* p) { return vld1q_s16(p); }
inline void Store(int16_t* p, Vec v) { vst1q_s16(p, v); }
inline Weights MakeWeights(int32_t w) {
  return {vdup_n_s16(static_cast<int16_t>(64 - w)), vdup_n_s16(static_cast<int16_t>(w))};
}
template <bool kInRange>
inline Vec Blend(Vec a, Vec b, Weights weights) {
  int32x4_t lo = vmull_s16(vget_low_s16(a), weights.lower);
  int32x4_t hi = vmull_s16(vget_high_s16(a), weights.lower);
  lo = vmlal_s16(lo, vget_low_s16(b), weights.upper);
  hi = vmlal_s16(hi, vget_high_s16(b), weights.upper);
  const Vec t = vcombine_s16(vmovn_s32(vshrq_n_s32(lo, 6)), vmovn_s32(vshrq_n_s32(hi, 6)));
  return vaddq_s16(t, vdupq_n_s16(1));
}

using Tile = Vec;
using TileWeights = Weights;
inline TileWeights MakeTileWeights(int32_t w) { return MakeWeights(w); }
inline Tile LoadTile(const int16_t* p) { return Load(p); }
inline void StoreTile(int16_t* p, Tile v) { Store(p, v); }
template <bool kInRange>
inline Tile BlendTile(Tile a, Tile b, TileWeights weights) {
  return Blend<kInRange>(a, b, weights);
}
inline void TransposeTile(Tile v[8]) { mem::Transpose8x8(v); }
constexpr int32_t kTileWidth = 8;
inline void StoreTileColumns(int16_t* dst, int64_t at, int32_t pixelStep, const Tile v[8]) {
  for (int32_t j = 0; j < 8; ++j) StoreTile(dst + (at + int64_t{j} * pixelStep), v[j]);
}

}  // namespace
}  // namespace tarvelin::magz

#define TARVELIN_FORM(name) name##_NEON
#include "reformat/magz_tpl.h"
#undef TARVELIN_FORM
