// AVX2 forms of the strided fill and copies (bodies in mem_tpl.h).
#include <immintrin.h>

#include <cstdint>

#include "core/fixed12.h"
#include "mem/mem.h"
#include "mem/mem_rows.h"
#include "mem/transpose_avx2.h"
#include "mem/transpose_sse2.h"

namespace tarvelin {
namespace {

using mem::CopyTile8x8;
constexpr int32_t kTransposeRows = 16;
inline void CopyTransposeTile(int16_t* d, int32_t dstPitch, const int16_t* s, int32_t srcStep) {
  mem::CopyTile16x8(d, dstPitch, s, srcStep);
}
using Vec = __m256i;
constexpr int32_t kLanes = 16;
constexpr uint32_t kVectorBytes = 32;

inline Vec Load(const int16_t* p) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}
inline void Store(int16_t* p, Vec v) { _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v); }
inline Vec Splat(int16_t v) { return _mm256_set1_epi16(v); }
inline Vec ReverseLanes(Vec v) {
  // The byte shuffle cannot cross the 128-bit halves, so it reverses eight voxels within each.
  const __m256i rev = _mm256_setr_epi8(14, 15, 12, 13, 10, 11, 8, 9, 6, 7, 4, 5, 2, 3, 0, 1, 14,
                                       15, 12, 13, 10, 11, 8, 9, 6, 7, 4, 5, 2, 3, 0, 1);
  // 0x4E picks quadwords 2, 3, 0, 1, swapping the halves: lane 0, now in lane 7, ends in lane 15.
  return _mm256_permute4x64_epi64(_mm256_shuffle_epi8(v, rev), 0x4E);
}

}  // namespace
}  // namespace tarvelin

#define TARVELIN_MEM_FORM(name) name##_AVX2
#include "mem/mem_tpl.h"
#undef TARVELIN_MEM_FORM
