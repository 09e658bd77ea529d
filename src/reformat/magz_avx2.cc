// AVX2 form of the row blend in 64ths (body in magz_tpl.h): 16 pixels per
// vector; transposed outputs use the 8-pixel tiles of magz_x86_tile.h
// (VEX-encoded here).
#include <immintrin.h>

#include "reformat/magz_x86_tile.h"

namespace tarvelin::magz {
namespace {

using Vec = __m256i;
using Weights = __m256i;
constexpr int32_t kLanes = 16;

inline Vec Load(const int16_t* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }
inline void Store(int16_t* p, Vec v) { _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v); }
inline Weights MakeWeights(int32_t w) { return _mm256_set1_epi32(WeightPair(w)); }

// As BlendTile, with in-lane unpack and pack (which put the 16 results back
// in order).
template <bool kInRange>
inline Vec Blend(Vec a, Vec b, Weights weights) {
  __m256i lo = _mm256_madd_epi16(_mm256_unpacklo_epi16(a, b), weights);
  __m256i hi = _mm256_madd_epi16(_mm256_unpackhi_epi16(a, b), weights);
  if (kInRange) {
    lo = _mm256_srai_epi32(lo, 6);
    hi = _mm256_srai_epi32(hi, 6);
  } else {
    lo = _mm256_srai_epi32(_mm256_slli_epi32(lo, 10), 16);
    hi = _mm256_srai_epi32(_mm256_slli_epi32(hi, 10), 16);
  }
  return _mm256_add_epi16(_mm256_packs_epi32(lo, hi), _mm256_set1_epi16(1));
}

}  // namespace
}  // namespace tarvelin::magz

#define TARVELIN_FORM(name) name##_AVX2
#include "reformat/magz_tpl.h"
#undef TARVELIN_FORM
