// AVX2 form of the row blend in 64ths (body in magz_tpl.h): 16 pixels per
// vector, also in the tiles of a transposed output (two 8 x 8 transposes side
// by side, one per 128-bit lane).
#include <immintrin.h>

#include <cstdint>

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
inline void TransposeTile(Tile v[8]) {
  const __m256i a0 = _mm256_unpacklo_epi16(v[0], v[1]), a1 = _mm256_unpackhi_epi16(v[0], v[1]);
  const __m256i a2 = _mm256_unpacklo_epi16(v[2], v[3]), a3 = _mm256_unpackhi_epi16(v[2], v[3]);
  const __m256i a4 = _mm256_unpacklo_epi16(v[4], v[5]), a5 = _mm256_unpackhi_epi16(v[4], v[5]);
  const __m256i a6 = _mm256_unpacklo_epi16(v[6], v[7]), a7 = _mm256_unpackhi_epi16(v[6], v[7]);
  const __m256i b0 = _mm256_unpacklo_epi32(a0, a2), b1 = _mm256_unpackhi_epi32(a0, a2);
  const __m256i b2 = _mm256_unpacklo_epi32(a1, a3), b3 = _mm256_unpackhi_epi32(a1, a3);
  const __m256i b4 = _mm256_unpacklo_epi32(a4, a6), b5 = _mm256_unpackhi_epi32(a4, a6);
  const __m256i b6 = _mm256_unpacklo_epi32(a5, a7), b7 = _mm256_unpackhi_epi32(a5, a7);
  v[0] = _mm256_unpacklo_epi64(b0, b4);
  v[1] = _mm256_unpackhi_epi64(b0, b4);
  v[2] = _mm256_unpacklo_epi64(b1, b5);
  v[3] = _mm256_unpackhi_epi64(b1, b5);
  v[4] = _mm256_unpacklo_epi64(b2, b6);
  v[5] = _mm256_unpackhi_epi64(b2, b6);
  v[6] = _mm256_unpacklo_epi64(b3, b7);
  v[7] = _mm256_unpackhi_epi64(b3, b7);
}
inline void StoreTileColumns(int16_t* dst, int64_t at, int32_t pixelStep, const Tile v[8]) {
  for (int32_t j = 0; j < 8; ++j) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + (at + int64_t{j} * pixelStep)),
                     _mm256_castsi256_si128(v[j]));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + (at + int64_t{j + 8} * pixelStep)),
                     _mm256_extracti128_si256(v[j], 1));
  }
}

}  // namespace
}  // namespace tarvelin::magz

#define TARVELIN_FORM(name) name##_AVX2
#include "reformat/magz_tpl.h"
#undef TARVELIN_FORM
