// Row drivers shared by the vector forms of the row blend and the gather.
// Each row (or slice) runs by vectors only where it provably gives the
// reference's voxels; anything else runs the reference's own loop for that
// row, and rows stay in the reference's order.
#ifndef TARVELIN_REFORMAT_MAGZ_ROWS_H_
#define TARVELIN_REFORMAT_MAGZ_ROWS_H_

#include <cstdint>

#include "core/fixed12.h"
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

// Stores the block out[] of pixels n .. n + lanes - 1 at d[k * pixelStep],
// from pixel `first` on (earlier pixels of a final, shifted block are done).
inline void Scatter(int16_t* d, int32_t pixelStep, const int16_t* out, int32_t lanes, int32_t n,
                    int32_t first) {
  for (int32_t j = first - n; j < lanes; ++j) d[int64_t{n + j} * pixelStep] = out[j];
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
  const int64_t span = int64_t{width - 1} * dstPixelStep;
  for (int32_t i = 0; i < rowCount; ++i, d += dstRowStep) {
    if (width <= 0) continue;
    const int32_t k = blends[i].index;
    const int32_t w = blends[i].weight;
    const int64_t rowA = srcOffset + int64_t{Mul32(k, width)};
    const int64_t rowB = rowA + width;
    const bool weightsFit = 64 - w <= 32767;
    const int64_t outFirst = d + (span < 0 ? span : 0);
    const int64_t outLast = d + (span < 0 ? 0 : span);
    if (width < Rows::kLanes || !weightsFit ||
        Overlaps(dst, outFirst, outLast + 1, src, rowA, rowB + width)) {
      BlendRowOne(dst, d, src, rowA, rowB, width, dstPixelStep, w);
    } else {
      Rows::Blend(dst + d, dstPixelStep, src + rowA, src + rowB, width, w);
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
