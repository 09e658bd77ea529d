// The 8-pixel (128-bit) ops of the row blend for the SSE2 file: its vector
// and its transposed tiles (see magz_tpl.h).
#ifndef TARVELIN_REFORMAT_MAGZ_X86_TILE_H_
#define TARVELIN_REFORMAT_MAGZ_X86_TILE_H_

#include <emmintrin.h>

#include <cstdint>

#include "mem/transpose_sse2.h"
#include "reformat/magz_x86_pair.h"

namespace tarvelin::magz {
// Internal linkage: compiled into each instruction-set file with its flags.
namespace {

using Tile = __m128i;
using TileWeights = __m128i;

inline TileWeights MakeTileWeights(int32_t w) { return _mm_set1_epi32(WeightPair(w)); }
inline Tile LoadTile(const int16_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
inline void StoreTile(int16_t* p, Tile v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }

// a and b interleaved into (a, b) pairs and madd with (64 - w, w) give
// t = (64 - w) * a + w * b in 32 bits with the reference's wrap-around. The
// result is (t >> 6) + 1: adding 64 adds exactly one unit at bit 6, also when
// t wraps, so the unit is added in 16 bits after the pack. kInRange
// (0 <= w <= 64): t >> 6 fits int16 and one shift suffices; otherwise bits
// 6..21 of t are shifted into a sign-extended 16-bit range first, so the
// saturating pack keeps them whatever the weight.
template <bool kInRange>
inline Tile BlendTile(Tile a, Tile b, TileWeights weights) {
  __m128i lo = _mm_madd_epi16(_mm_unpacklo_epi16(a, b), weights);
  __m128i hi = _mm_madd_epi16(_mm_unpackhi_epi16(a, b), weights);
  if (kInRange) {
    lo = _mm_srai_epi32(lo, 6);
    hi = _mm_srai_epi32(hi, 6);
  } else {
    lo = _mm_srai_epi32(_mm_slli_epi32(lo, 10), 16);
    hi = _mm_srai_epi32(_mm_slli_epi32(hi, 10), 16);
  }
  return _mm_add_epi16(_mm_packs_epi32(lo, hi), _mm_set1_epi16(1));
}

inline void TransposeTile(Tile v[8]) { mem::Transpose8x8(v); }

// The 8 x 8 tile's pixel j (its 8 rows' voxels) at dst + at + j * pixelStep.
inline void StoreTileColumns(int16_t* dst, int64_t at, int32_t pixelStep, const Tile v[8]) {
  for (int32_t j = 0; j < 8; ++j) StoreTile(dst + (at + int64_t{j} * pixelStep), v[j]);
}

}  // namespace
}  // namespace tarvelin::magz

#endif  // TARVELIN_REFORMAT_MAGZ_X86_TILE_H_
