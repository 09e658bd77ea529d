// SSE2 forms of the strided fill and copies (bodies in mem_tpl.h).
#include <emmintrin.h>

#include <cstdint>

#include "core/fixed12.h"
#include "mem/mem.h"
#include "mem/mem_rows.h"
#include "mem/transpose_sse2.h"

namespace tarvelin {
namespace {

using mem::CopyTile8x8;
constexpr int32_t kTransposeRows = 8;
inline void CopyTransposeTile(int16_t* d, int32_t dstPitch, const int16_t* s, int32_t srcStep) {
  mem::CopyTile8x8(d, dstPitch, s, srcStep);
}
using Vec = __m128i;
constexpr int32_t kLanes = 8;
constexpr uint32_t kVectorBytes = 16;

inline Vec Load(const int16_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
inline void Store(int16_t* p, Vec v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }
inline Vec Splat(int16_t v) { return _mm_set1_epi16(v); }
inline Vec ReverseLanes(Vec v) {
  // 0x1B picks words 3, 2, 1, 0; each shuffle reverses one 64-bit half and passes the other
  // through.
  v = _mm_shufflehi_epi16(_mm_shufflelo_epi16(v, 0x1B), 0x1B);
  // Swaps the halves: lane 0, now in lane 3, ends in lane 7.
  return _mm_shuffle_epi32(v, 0x4E);
}

}  // namespace
}  // namespace tarvelin

#define TARVELIN_MEM_FORM(name) name##_SSE2
#include "mem/mem_tpl.h"
#undef TARVELIN_MEM_FORM
