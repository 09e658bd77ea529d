// SSE2 forms of the axial zooms (bodies in zoom_tpl.h). A group's 8 pairs are
// two vectors of four; SSE2 has no variable shuffle, so the plan stores column
// indices and each pair is one 32-bit load.
#include <emmintrin.h>

#include <cstdint>
#include <cstring>

#include "zoom/zoom_plan.h"

namespace tarvelin::zoom {
namespace {

constexpr bool kWindow = false;
constexpr bool kInterleave = false;

struct G8 {
  __m128i lo, hi;  // columns 0..3 and 4..7 of the group
};
struct RowWeights {
  __m128i top, bottom;  // 16 - r and r in every 16-bit lane
};

inline __m128i Load128(const void* p) { return _mm_loadu_si128(static_cast<const __m128i*>(p)); }
inline void Store128(void* p, __m128i v) { _mm_storeu_si128(static_cast<__m128i*>(p), v); }

inline __m128i Pair(const int16_t* p) {
  int32_t v;
  std::memcpy(&v, p, sizeof v);
  return _mm_cvtsi32_si128(v);
}
// Pairs of four columns.
inline __m128i Pairs4(RowRef row, const int32_t* xi) {
  const __m128i a = _mm_unpacklo_epi32(Pair(row.At(xi[0])), Pair(row.At(xi[1])));
  const __m128i b = _mm_unpacklo_epi32(Pair(row.At(xi[2])), Pair(row.At(xi[3])));
  return _mm_unpacklo_epi64(a, b);
}
inline G8 GroupPairs(RowRef row, const ColumnGroup& g) {
  return {Pairs4(row, g.index), Pairs4(row, g.index + 4)};
}
inline G8 LoadHeld(const int32_t* p) { return {Load128(p), Load128(p + 4)}; }
inline void StoreHeld(int32_t* p, G8 v) {
  Store128(p, v.lo);
  Store128(p + 4, v.hi);
}
inline G8 MaddTable(G8 p, const int16_t* w) {
  return {_mm_madd_epi16(p.lo, Load128(w)), _mm_madd_epi16(p.hi, Load128(w + 8))};
}
inline RowWeights MakeRowWeights(int32_t r) {
  return {_mm_set1_epi16(static_cast<int16_t>(16 - r)), _mm_set1_epi16(static_cast<int16_t>(r))};
}
inline G8 MaddRows(G8 top, G8 bottom, const int16_t* cw, RowWeights rw) {
  const __m128i cw0 = Load128(cw);
  const __m128i cw1 = Load128(cw + 8);
  return {_mm_add_epi32(_mm_madd_epi16(top.lo, _mm_mullo_epi16(cw0, rw.top)),
                        _mm_madd_epi16(bottom.lo, _mm_mullo_epi16(cw0, rw.bottom))),
          _mm_add_epi32(_mm_madd_epi16(top.hi, _mm_mullo_epi16(cw1, rw.top)),
                        _mm_madd_epi16(bottom.hi, _mm_mullo_epi16(cw1, rw.bottom)))};
}
inline void StoreGroup(int16_t* out, G8 s) {
  Store128(out, _mm_add_epi16(_mm_packs_epi32(_mm_srai_epi32(s.lo, 15), _mm_srai_epi32(s.hi, 15)),
                              _mm_set1_epi16(1)));
}
inline void StoreGroups2(int16_t* out, G8 a, G8 b) {
  StoreGroup(out, a);
  StoreGroup(out + kGroup, b);
}

using Vec16 = __m128i;
constexpr int32_t kLanes16 = 8;
inline Vec16 Splat16(int16_t v) { return _mm_set1_epi16(v); }
inline void Store16(int16_t* p, Vec16 v) { Store128(p, v); }

}  // namespace
}  // namespace tarvelin::zoom

#define TARVELIN_FORM(name) name##_SSE2
#include "zoom/zoom_tpl.h"
#undef TARVELIN_FORM
