// AVX2 form of the row blend in 64ths (body in magz_tpl.h): 16 pixels per
// vector, also in the tiles of a transposed output (two 8 x 8 transposes side
// by side, one per 128-bit lane).
#include <immintrin.h>

#include <cstdint>

#include "mem/transpose_avx2.h"
#include "reformat/magz_x86_pair.h"

namespace tarvelin::magz {
namespace {

using Vec = __m256i;
using Weights = __m256i;
constexpr int32_t kLanes = 16;

inline Vec Load(const int16_t* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }
inline void Store(int16_t* p, Vec v) { _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v); }
inline Weights MakeWeights(int32_t w) { return _mm256_set1_epi32(WeightPair(w)); }

// As BlendTile of magz_x86_tile.h (the SSE2 form), with in-lane unpack and pack (which put
// the 16 results back in order).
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

// Tiles of 8 rows x 16 pixels: pixels 0..7 in the low 128-bit lane, 8..15 in
// the high one, and the in-lane unpacks transpose both halves at once.
constexpr int32_t kTileWidth = 16;
using Tile = Vec;
using TileWeights = Weights;
inline TileWeights MakeTileWeights(int32_t w) { return MakeWeights(w); }
inline Tile LoadTile(const int16_t* p) { return Load(p); }
template <bool kInRange>
inline Tile BlendTile(Tile a, Tile b, TileWeights weights) {
  return Blend<kInRange>(a, b, weights);
}
inline void TransposeTile(Tile v[8]) { mem::Transpose8x8Lanes(v); }
inline void StoreTileColumns(int16_t* dst, int64_t at, int32_t pixelStep, const Tile v[8]) {
  mem::StoreLanes(dst + at, pixelStep, v);
}

}  // namespace
}  // namespace tarvelin::magz

#define TARVELIN_FORM(name) name##_AVX2
#include "reformat/magz_tpl.h"
#undef TARVELIN_FORM
