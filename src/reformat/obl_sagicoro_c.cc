// Reference form of the oblique plane across slices.
#include "core/bilinear.h"
#include "core/fixed12.h"
#include "reformat/reformat.h"

namespace tarvelin {

void MprOblSagiCoro_C(int16_t* dst, const int16_t* vol, int32_t dstOffset, int32_t volOffset,
                      int32_t sliceWidth, int32_t sliceHeight, int32_t dstWidth,
                      int32_t dstHeight, int32_t startX, int32_t startY, int32_t stepX,
                      int32_t stepY, int32_t rowStepX, int32_t rowStepY, int32_t fillValue,
                      const SliceBlend* blends) {
  if (dstHeight <= 0) return;
  const int16_t fill = Low16(fillValue);
  const int32_t slicePitch = Mul32(sliceWidth, sliceHeight);
  int64_t rowOrigin = dstOffset;
  int32_t rowX = startX;
  int32_t rowY = startY;
  for (int32_t i = 0; i < dstHeight; ++i) {
    const int32_t k = blends[i].index;
    const int32_t w = blends[i].weight;
    const int32_t base = Add32(volOffset, Mul32(k, slicePitch));
    int32_t x = rowX;
    int32_t y = rowY;
    for (int32_t j = 0; j < dstWidth; ++j, x = Add32(x, stepX), y = Add32(y, stepY)) {
      const int32_t xi = IntPart(x);
      const int32_t yi = IntPart(y);
      if (yi < 0 || yi >= sliceHeight || xi < 0 || xi >= sliceWidth) {
        dst[rowOrigin + j] = fill;
        continue;
      }
      const int32_t r = Phase(y);
      const int32_t c = Phase(x);
      const int64_t p = int64_t{base} + int64_t{yi} * sliceWidth + xi;
      const int32_t s0 = BilinearSum(vol + p, sliceWidth, r, c);
      const int32_t s1 = BilinearSum(vol + p + slicePitch, sliceWidth, r, c);
      // Each slice contributes half its interpolated value, floored (>> 16).
      const int32_t a = Mul32(s0 >> 16, 1024);
      const int32_t b = Mul32(s1 >> 16, 1024);
      // Outside 0..64 the products may wrap; bits 15..30 are still exact.
      const int32_t sum = Add32(Add32(Mul32(a, 64 - w), Mul32(b, w)), 32768);
      dst[rowOrigin + j] = Low16(sum >> 15);
    }
    rowX = Add32(rowX, rowStepX);
    rowY = Add32(rowY, rowStepY);
    rowOrigin += kCrossSliceRowPitch;
  }
}

}  // namespace tarvelin
