// AVX-512 form of the row blend in 64ths (body in magz_tpl.h): 32 pixels per
// vector, half the operations per byte of the AVX2 form; transposed outputs
// use the 8-pixel tiles of magz_x86_tile.h (EVEX/VEX-encoded here).
// GCC 12's AVX-512 intrinsics start some operations from an undefined vector
// and warn about it where they are inlined (fixed in GCC 13).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#endif
#include <immintrin.h>

#include "reformat/magz_x86_tile.h"

namespace tarvelin::magz {
namespace {

using Vec = __m512i;
using Weights = __m512i;
constexpr int32_t kLanes = 32;
constexpr int32_t kTileWidth = 8;

inline Vec Load(const int16_t* p) { return _mm512_loadu_si512(p); }
inline void Store(int16_t* p, Vec v) { _mm512_storeu_si512(p, v); }
inline Weights MakeWeights(int32_t w) { return _mm512_set1_epi32(WeightPair(w)); }

// As BlendTile, with in-lane unpack and pack (which put the 32 results back
// in order).
template <bool kInRange>
inline Vec Blend(Vec a, Vec b, Weights weights) {
  __m512i lo = _mm512_madd_epi16(_mm512_unpacklo_epi16(a, b), weights);
  __m512i hi = _mm512_madd_epi16(_mm512_unpackhi_epi16(a, b), weights);
  if (kInRange) {
    lo = _mm512_srai_epi32(lo, 6);
    hi = _mm512_srai_epi32(hi, 6);
  } else {
    lo = _mm512_srai_epi32(_mm512_slli_epi32(lo, 10), 16);
    hi = _mm512_srai_epi32(_mm512_slli_epi32(hi, 10), 16);
  }
  return _mm512_add_epi16(_mm512_packs_epi32(lo, hi), _mm512_set1_epi16(1));
}

}  // namespace
}  // namespace tarvelin::magz

#define TARVELIN_FORM(name) name##_AVX512
#include "reformat/magz_tpl.h"
#undef TARVELIN_FORM
