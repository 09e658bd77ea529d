// AVX2 forms of the axial zooms (bodies in zoom_tpl.h). A group's 8 pairs are
// one vector. They come from two 8-voxel windows (one per 128-bit half, four
// outputs each) and vpshufb where four outputs span at most 8 voxels and
// every voxel of the window is read by the reference anyway; otherwise
// vpgatherdd fetches exactly the eight pairs. The plan interleaves the columns
// of each pair of groups so that the in-lane pack stores 16 outputs in order.
#include <immintrin.h>

#include <cstdint>

#include "zoom/zoom_plan.h"

namespace tarvelin::zoom {
namespace {

constexpr bool kWindow = true;
constexpr bool kInterleave = true;

using G8 = __m256i;
struct RowWeights {
  __m256i top, bottom;  // 16 - r and r in every 16-bit lane
};

inline __m256i Load256(const void* p) { return _mm256_loadu_si256(static_cast<const __m256i*>(p)); }
inline void Store256(void* p, __m256i v) { _mm256_storeu_si256(static_cast<__m256i*>(p), v); }

inline G8 GroupPairs(RowRef row, const ColumnGroup& g) {
  if (g.window[0] != kNoWindow) {
    const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row.At(g.window[0])));
    const __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row.At(g.window[1])));
    return _mm256_shuffle_epi8(_mm256_inserti128_si256(_mm256_castsi128_si256(lo), hi, 1),
                               Load256(g.pick));
  }
  return _mm256_i32gather_epi32(reinterpret_cast<const int*>(row.At(g.window[1])), Load256(g.rel),
                                2);
}
inline G8 LoadHeld(const int32_t* p) { return Load256(p); }
inline void StoreHeld(int32_t* p, G8 v) { Store256(p, v); }
inline G8 MaddTable(G8 p, const int16_t* w) { return _mm256_madd_epi16(p, Load256(w)); }
inline RowWeights MakeRowWeights(int32_t r) {
  return {_mm256_set1_epi16(static_cast<int16_t>(16 - r)),
          _mm256_set1_epi16(static_cast<int16_t>(r))};
}
inline G8 MaddRows(G8 top, G8 bottom, const int16_t* cw, RowWeights rw) {
  const __m256i w = Load256(cw);
  return _mm256_add_epi32(_mm256_madd_epi16(top, _mm256_mullo_epi16(w, rw.top)),
                          _mm256_madd_epi16(bottom, _mm256_mullo_epi16(w, rw.bottom)));
}
inline void StoreGroup(int16_t* out, G8 s) {
  const __m256i a = _mm256_srai_epi32(s, 15);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out),
                   _mm_add_epi16(_mm_packs_epi32(_mm256_castsi256_si128(a),
                                                 _mm256_extracti128_si256(a, 1)),
                                 _mm_set1_epi16(1)));
}
// The in-lane pack gives a0-3 b0-3 | a4-7 b4-7, which the plan's interleaved
// pair of groups makes columns 0..15 in order.
inline void StoreGroups2(int16_t* out, G8 a, G8 b) {
  Store256(out, _mm256_add_epi16(
                    _mm256_packs_epi32(_mm256_srai_epi32(a, 15), _mm256_srai_epi32(b, 15)),
                    _mm256_set1_epi16(1)));
}

using Vec16 = __m256i;
constexpr int32_t kLanes16 = 16;
inline Vec16 Splat16(int16_t v) { return _mm256_set1_epi16(v); }
inline void Store16(int16_t* p, Vec16 v) { Store256(p, v); }

}  // namespace
}  // namespace tarvelin::zoom

#define TARVELIN_FORM(name) name##_AVX2
#include "zoom/zoom_tpl.h"
#undef TARVELIN_FORM
