// NEON forms of the strided fill and copies (bodies in mem_tpl.h).
#include <arm_neon.h>

#include <cstdint>

#include "core/fixed12.h"
#include "mem/mem.h"
#include "mem/mem_rows.h"
#include "mem/transpose_neon.h"

namespace tarvelin {
namespace {

using mem::CopyTile8x8;
constexpr int32_t kTransposeRows = 8;
inline void CopyTransposeTile(int16_t* d, int32_t dstPitch, const int16_t* s, int32_t srcStep) {
  mem::CopyTile8x8(d, dstPitch, s, srcStep);
}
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

}  // namespace
}  // namespace tarvelin

#define TARVELIN_MEM_FORM(name) name##_NEON
#include "mem/mem_tpl.h"
#undef TARVELIN_MEM_FORM
