// Row drivers shared by the vector forms of the row blend and the gather.
// Each row (or slice) runs by vectors only where it provably gives the
// reference's voxels; anything else runs the reference's own loop for that
// row, and rows stay in the reference's order.
#ifndef TARVELIN_REFORMAT_MAGZ_ROWS_H_
#define TARVELIN_REFORMAT_MAGZ_ROWS_H_

#include <emmintrin.h>

#include <cstdint>

#include "core/fixed12.h"
#include "mem/transpose_sse2.h"
#include "tarvelin.h"

namespace tarvelin::magz {
// Internal linkage: compiled into each instruction-set file with its flags.
namespace {

// (64 - w, w) as two int16 in one 32-bit lane, low half first.
inline int32_t WeightPair(int32_t w) {
  const auto lo = static_cast<uint32_t>(static_cast<uint16_t>(64 - w));
  const auto hi = static_cast<uint32_t>(static_cast<uint16_t>(w));
  return static_cast<int32_t>(lo | (hi << 16));
}

// Whether byte ranges [a0, a1) and [b0, b1) of two buffers intersect
// (addresses compared as integers).
inline bool Overlaps(const int16_t* a, int64_t aFirst, int64_t aEnd, const int16_t* b,
                     int64_t bFirst, int64_t bEnd) {
  const auto pa = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(a));
  const auto pb = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(b));
  return pa + static_cast<uint64_t>(aFirst) * 2u < pb + static_cast<uint64_t>(bEnd) * 2u &&
         pb + static_cast<uint64_t>(bFirst) * 2u < pa + static_cast<uint64_t>(aEnd) * 2u;
}

// Low 16 bits of ((64 - w) * a + w * b + 64) >> 6 for 8 pixels (SSE2; the
// AVX2 file compiles the same code with VEX encodings), computed as
// (t >> 6) + 1 with t = (64 - w) * a + w * b: adding 64 adds exactly one unit
// at bit 6, also when t wraps; the unit is added in 16 bits after the pack.
// Bits 6..21 of t are shifted into a sign-extended 16-bit range first, so the
// saturating pack keeps them whatever the weight.
inline __m128i Blend8(const int16_t* a, const int16_t* b, __m128i weights) {
  const __m128i va = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a));
  const __m128i vb = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b));
  __m128i lo = _mm_madd_epi16(_mm_unpacklo_epi16(va, vb), weights);
  __m128i hi = _mm_madd_epi16(_mm_unpackhi_epi16(va, vb), weights);
  lo = _mm_srai_epi32(_mm_slli_epi32(lo, 10), 16);
  hi = _mm_srai_epi32(_mm_slli_epi32(hi, 10), 16);
  return _mm_add_epi16(_mm_packs_epi32(lo, hi), _mm_set1_epi16(1));
}

constexpr int32_t kTile = 8;

// Whether output rows i .. i + 7, written as the 8 voxels of each column of a
// transposed output (row step 1, |pixel step| >= 8, so no two of their
// pixels share a voxel), may run as one tile: their weights fit 16 bits and
// none of their source rows overlaps the tile's output span.
inline bool TileFits(const int16_t* dst, int64_t d, const int16_t* src, int32_t srcOffset,
                     int32_t width, int32_t dstPixelStep, const SliceBlend* blends) {
  const int64_t span = int64_t{width - 1} * dstPixelStep;
  const int64_t first = d + (span < 0 ? span : 0);
  const int64_t end = d + (span < 0 ? 0 : span) + kTile;
  for (int32_t t = 0; t < kTile; ++t) {
    if (64 - blends[t].weight > 32767) return false;
    const int64_t rowA = srcOffset + int64_t{Mul32(blends[t].index, width)};
    if (Overlaps(dst, first, end, src, rowA, rowA + 2 * int64_t{width})) return false;
  }
  return true;
}

// Output rows i .. i + 7 of a transposed output: 8 x 8 blocks blended row by
// row, transposed, and stored as 8 consecutive voxels per pixel. The last
// block ends at the last pixel (it may redo pixels; nothing it writes is read).
inline void BlendTile(int16_t* dst, int64_t d, const int16_t* src, int32_t srcOffset,
                      int32_t width, int32_t dstPixelStep, const SliceBlend* blends) {
  const int16_t* rowA[kTile];
  __m128i weights[kTile];
  for (int32_t t = 0; t < kTile; ++t) {
    rowA[t] = src + (srcOffset + int64_t{Mul32(blends[t].index, width)});
    weights[t] = _mm_set1_epi32(WeightPair(blends[t].weight));
  }
  auto block = [&](int32_t n) {
    __m128i v[kTile];
    for (int32_t t = 0; t < kTile; ++t) v[t] = Blend8(rowA[t] + n, rowA[t] + width + n, weights[t]);
    mem::Transpose8x8(v);
    for (int32_t j = 0; j < kTile; ++j)
      _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + (d + int64_t{n + j} * dstPixelStep)), v[j]);
  };
  int32_t n = 0;
  for (; n + kTile <= width; n += kTile) block(n);
  if (n < width) block(width - kTile);
}

inline void BlendRowOne(int16_t* dst, int64_t d, const int16_t* src, int64_t rowA, int64_t rowB,
                        int32_t width, int32_t dstPixelStep, int32_t w) {
  const int32_t wa = 64 - w;
  int64_t out = d;
  for (int32_t n = 0; n < width; ++n, out += dstPixelStep) {
    const int32_t a = src[rowA + n];
    const int32_t b = src[rowB + n];
    dst[out] = Low16(Add32(Add32(Mul32(wa, a), Mul32(w, b)), 64) >> 6);
  }
}

template <typename Rows>
void BlendRows(int16_t* dst, const int16_t* src, int32_t dstOffset, int32_t srcOffset,
               int32_t width, int32_t rowCount, int32_t dstPixelStep, int32_t dstRowStep,
               const SliceBlend* blends) {
  if (rowCount <= 0) return;
  int64_t d = dstOffset;
  const bool tiles = dstRowStep == 1 && (dstPixelStep >= kTile || dstPixelStep <= -kTile) &&
                     width >= kTile;
  for (int32_t i = 0; i < rowCount; ++i, d += dstRowStep) {
    if (width <= 0) continue;
    if (tiles && rowCount - i >= kTile &&
        TileFits(dst, d, src, srcOffset, width, dstPixelStep, blends + i)) {
      BlendTile(dst, d, src, srcOffset, width, dstPixelStep, blends + i);
      i += kTile - 1;
      d += kTile - 1;
      continue;
    }
    const int32_t k = blends[i].index;
    const int32_t w = blends[i].weight;
    const int64_t rowA = srcOffset + int64_t{Mul32(k, width)};
    const int64_t rowB = rowA + width;
    const bool weightsFit = 64 - w <= 32767;
    if (dstPixelStep != 1 || width < Rows::kLanes || !weightsFit ||
        Overlaps(dst, d, d + width, src, rowA, rowB + width)) {
      BlendRowOne(dst, d, src, rowA, rowB, width, dstPixelStep, w);
    } else {
      Rows::Blend(dst + d, src + rowA, src + rowB, width, w);
    }
  }
}

template <typename Rows>
void Gather(int16_t* tmp, const int16_t* vol, int32_t tmpOffset, int32_t volOffset,
            int32_t sampleStep, int32_t linesPerSlice, int32_t lineWidth, int32_t sampleCount,
            int32_t sliceCount) {
  const int32_t slicePitch = Mul32(linesPerSlice, lineWidth);
  int64_t t = tmpOffset;
  int64_t v = volOffset;
  for (int32_t s = 0; s < sliceCount; ++s, v += slicePitch) {
    if (sampleCount <= 0) continue;
    if (sampleStep == 1 && sampleCount >= Rows::kLanes &&
        !Overlaps(tmp, t, t + sampleCount, vol, v, v + sampleCount)) {
      Rows::Copy(tmp + t, vol + v, sampleCount);
      t += sampleCount;
      continue;
    }
    // A strided line: four independent loads per step keep several cache
    // misses in flight.
    int64_t p = v;
    int32_t j = 0;
    // Reading ahead of the writes is exact when the line does not overlap
    // its row of the intermediate image.
    const int64_t last = v + int64_t{sampleCount - 1} * sampleStep;
    const bool apart = !Overlaps(tmp, t, t + sampleCount, vol, v < last ? v : last,
                                 (v < last ? last : v) + 1);
    if (apart) {
      const int64_t st = sampleStep;
      for (; j + 4 <= sampleCount; j += 4, p += 4 * st, t += 4) {
        const int16_t a = vol[p];
        const int16_t b = vol[p + st];
        const int16_t c = vol[p + 2 * st];
        const int16_t e = vol[p + 3 * st];
        tmp[t] = a;
        tmp[t + 1] = b;
        tmp[t + 2] = c;
        tmp[t + 3] = e;
      }
    }
    for (; j < sampleCount; ++j, p += sampleStep) tmp[t++] = vol[p];
  }
}

}  // namespace
}  // namespace tarvelin::magz

#endif  // TARVELIN_REFORMAT_MAGZ_ROWS_H_
