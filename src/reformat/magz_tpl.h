// The bodies of the vector row blend in 64ths (MprMagZ), shared by the SSE2,
// AVX2 and NEON files. Each row runs by vectors only where it provably gives
// the reference's voxels; anything else runs the reference's own loop for
// that row, and rows stay in the reference's order.
//
// The including file (the target's ops) defines, in namespace
// tarvelin::magz's anonymous namespace:
//   Vec, kLanes              a vector of kLanes int16 pixels
//   Vec Load(const int16_t*), void Store(int16_t*, Vec)   unaligned
//   Weights MakeWeights(int32_t w)    the pair (64 - w, w) in every lane
//                                     (64 - w <= 32767: both fit int16)
//   template <bool kInRange> Vec Blend(Vec a, Vec b, Weights)
//       low 16 bits of ((64 - w) * a + w * b + 64) >> 6 per pixel, with the
//       reference's 32-bit wrap-around; kInRange promises 0 <= w <= 64
//   Tile, kTileWidth, TileWeights MakeTileWeights(int32_t w), Tile LoadTile(const int16_t*),
//   template <bool> Tile BlendTile(Tile, Tile, TileWeights)
//                                     the same for kTileWidth pixels (8 or 16)
//   void TransposeTile(Tile v[8])     8 x 8 transposes (one per 8 pixels of the tile)
//   void StoreTileColumns(int16_t* dst, int64_t at, int32_t pixelStep, const Tile v[8])
//                                     the transposed tile's pixel j (j < kTileWidth), its
//                                     8 rows' voxels, at dst + at + j * pixelStep
// and the macro TARVELIN_FORM(name) that gives each form its suffixed name.
//
// No include guard: included once per vector file.
#include <cstdint>

#include "core/fixed12.h"
#include "reformat/overlaps.h"
#include "reformat/reformat.h"
#include "tarvelin.h"

namespace tarvelin::magz {
namespace {

using reformat::Overlaps;

constexpr int32_t kTile = 8;

inline bool InRange(int32_t w) { return w >= 0 && w <= 64; }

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

// Output rows i .. i + 7 of a transposed output, pixels [n0, n1): 8 x 8
// blocks blended row by row, transposed, and stored as 8 consecutive voxels
// per pixel. A block past the last pixel is moved back to end there (it may
// redo pixels; nothing it writes is read).
inline void BlendTileRows(int16_t* dst, int64_t d, const int16_t* src, int32_t srcOffset,
                          int32_t width, int32_t dstPixelStep, const SliceBlend* blends,
                          int32_t n0, int32_t n1) {
  const int16_t* rowA[kTile];
  TileWeights weights[kTile];
  for (int32_t t = 0; t < kTile; ++t) {
    rowA[t] = src + (srcOffset + int64_t{Mul32(blends[t].index, width)});
    weights[t] = MakeTileWeights(blends[t].weight);
  }
  auto block = [&](int32_t n) {
    Tile v[kTile];
    for (int32_t t = 0; t < kTile; ++t)
      v[t] = BlendTile<false>(LoadTile(rowA[t] + n), LoadTile(rowA[t] + width + n), weights[t]);
    TransposeTile(v);
    StoreTileColumns(dst, d + int64_t{n} * dstPixelStep, dstPixelStep, v);
  };
  for (int32_t n = n0; n < n1; n += kTileWidth)
    block(n + kTileWidth <= width ? n : width - kTileWidth);
}

// Pixels per pass of a transposed output written in column blocks (see
// BlendTransposed).
constexpr int32_t kTransposeBlock = 32;

// Whether a transposed output (row step 1, |pixel step| >= rowCount >= 8,
// so no two pixels of the call share a voxel) may run as tiles in any order:
// every weight fits 16 bits and no source row overlaps the call's output.
inline bool TransposedFits(const int16_t* dst, int64_t d, const int16_t* src, int32_t srcOffset,
                           int32_t width, int32_t rowCount, int32_t dstPixelStep,
                           const SliceBlend* blends) {
  if (rowCount < kTile || width < kTileWidth) return false;
  if (dstPixelStep < rowCount && dstPixelStep > -rowCount) return false;
  const int64_t span = int64_t{width - 1} * dstPixelStep;
  const int64_t first = d + (span < 0 ? span : 0);
  const int64_t end = d + (span < 0 ? 0 : span) + rowCount;
  for (int32_t t = 0; t < rowCount; ++t) {
    if (64 - blends[t].weight > 32767) return false;
    const int64_t rowA = srcOffset + int64_t{Mul32(blends[t].index, width)};
    if (Overlaps(dst, first, end, src, rowA, rowA + 2 * int64_t{width})) return false;
  }
  return true;
}

// A transposed output that TransposedFits: blocks of kTransposeBlock pixels,
// each down all the rows 8 at a time (the last 8 moved back to end at the
// last row), so the destination lines of a block (a pixel step apart, few
// cache sets) are filled whole while they stay in L1; going along the
// whole row for every 8 rows instead fetches each destination line four times.
inline void BlendTransposed(int16_t* dst, int64_t d, const int16_t* src, int32_t srcOffset,
                            int32_t width, int32_t rowCount, int32_t dstPixelStep,
                            const SliceBlend* blends) {
  for (int32_t nb = 0; nb < width; nb += kTransposeBlock) {
    const int32_t nEnd = width - nb < kTransposeBlock ? width : nb + kTransposeBlock;
    for (int32_t i = 0;; i += kTile) {
      const int32_t ti = i + kTile <= rowCount ? i : rowCount - kTile;
      BlendTileRows(dst, d + ti, src, srcOffset, width, dstPixelStep, blends + ti, nb, nEnd);
      if (ti + kTile >= rowCount) break;
    }
  }
}

// The reference loop for one row.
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

// A row of width >= kLanes pixels written with pixel step 1, two vectors at a
// time; the last vector ends at the last pixel.
template <bool kInRange>
inline void BlendRun(int16_t* d, const int16_t* a, const int16_t* b, int32_t width,
                     Weights weights) {
  int32_t n = 0;
  for (; n + 2 * kLanes <= width; n += 2 * kLanes) {
    const Vec x = Blend<kInRange>(Load(a + n), Load(b + n), weights);
    const Vec y = Blend<kInRange>(Load(a + n + kLanes), Load(b + n + kLanes), weights);
    Store(d + n, x);
    Store(d + n + kLanes, y);
  }
  for (; n + kLanes <= width; n += kLanes)
    Store(d + n, Blend<kInRange>(Load(a + n), Load(b + n), weights));
  if (n < width) {
    const int32_t last = width - kLanes;
    Store(d + last, Blend<kInRange>(Load(a + last), Load(b + last), weights));
  }
}

}  // namespace
}  // namespace tarvelin::magz

namespace tarvelin {

void TARVELIN_FORM(MprMagZ)(int16_t* dst, const int16_t* src, int32_t dstOffset,
                            int32_t srcOffset, int32_t width, int32_t rowCount,
                            int32_t dstPixelStep, int32_t dstRowStep, const SliceBlend* blends) {
  using namespace magz;
  if (rowCount <= 0) return;
  int64_t d = dstOffset;
  const bool tiles = dstRowStep == 1 && (dstPixelStep >= kTile || dstPixelStep <= -kTile) &&
                     width >= kTileWidth;
  if (tiles && TransposedFits(dst, d, src, srcOffset, width, rowCount, dstPixelStep, blends)) {
    BlendTransposed(dst, d, src, srcOffset, width, rowCount, dstPixelStep, blends);
    return;
  }
  for (int32_t i = 0; i < rowCount; ++i, d += dstRowStep) {
    if (width <= 0) continue;
    if (tiles && rowCount - i >= kTile &&
        TileFits(dst, d, src, srcOffset, width, dstPixelStep, blends + i)) {
      BlendTileRows(dst, d, src, srcOffset, width, dstPixelStep, blends + i, 0, width);
      i += kTile - 1;
      d += kTile - 1;
      continue;
    }
    const int32_t k = blends[i].index;
    const int32_t w = blends[i].weight;
    const int64_t rowA = srcOffset + int64_t{Mul32(k, width)};
    const int64_t rowB = rowA + width;
    const bool weightsFit = 64 - w <= 32767;
    if (dstPixelStep != 1 || width < kLanes || !weightsFit ||
        Overlaps(dst, d, d + width, src, rowA, rowB + width)) {
      BlendRowOne(dst, d, src, rowA, rowB, width, dstPixelStep, w);
    } else if (InRange(w)) {
      BlendRun<true>(dst + d, src + rowA, src + rowB, width, MakeWeights(w));
    } else {
      BlendRun<false>(dst + d, src + rowA, src + rowB, width, MakeWeights(w));
    }
  }
}

}  // namespace tarvelin
