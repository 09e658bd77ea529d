// Reference form of the row blend in 64ths.
#include "core/fixed12.h"
#include "reformat/reformat.h"

namespace tarvelin {

void MprMagZ_C(int16_t* dst, const int16_t* src, int32_t dstOffset, int32_t srcOffset,
               int32_t width, int32_t rowCount, int32_t dstPixelStep, int32_t dstRowStep,
               const SliceBlend* blends) {
  if (rowCount <= 0) return;
  int64_t d = dstOffset;
  for (int32_t i = 0; i < rowCount; ++i, d += dstRowStep) {
    const int32_t k = blends[i].index;
    const int32_t w = blends[i].weight;
    const int32_t wa = 64 - w;
    const int64_t rowA = srcOffset + int64_t{Mul32(k, width)};
    const int64_t rowB = rowA + width;
    int64_t out = d;
    for (int32_t n = 0; n < width; ++n, out += dstPixelStep) {
      const int32_t a = src[rowA + n];
      const int32_t b = src[rowB + n];
      // With weights outside 0..64 the 32-bit sum may wrap; only bits 6..21
      // reach the voxel, so wrapping arithmetic gives the exact low 16 bits.
      const int32_t t = Add32(Add32(Mul32(wa, a), Mul32(w, b)), 64);
      dst[out] = Low16(t >> 6);
    }
  }
}

}  // namespace tarvelin
