// Reference forms of the axial zooms, step by step as documented in zoom.h.
#include "core/bilinear.h"
#include "core/fixed12.h"
#include "zoom/zoom.h"

namespace tarvelin {

// The buffer needs room for srcHeight + 2 rows from src: with width 4 and height 3, last is 8 and
// voxels 8..11 go to 12..15 and 16..19.
void WriteGuardRows(int16_t* src, int32_t srcWidth, int32_t srcHeight) {
  const int64_t last = int64_t{srcHeight - 1} * srcWidth;
  for (int32_t n = 0; n < srcWidth; ++n) src[last + srcWidth + n] = src[last + n];
  // With srcOffset 0, sampling the last column of row srcHeight - 1 reads one voxel past row
  // srcHeight, which is the first voxel of this second guard row.
  for (int32_t n = 0; n < srcWidth; ++n) src[last + 2 * int64_t{srcWidth} + n] = src[last + n];
}

void MprMag_C(int16_t* dst, int16_t* src, int32_t dstOffset, int32_t srcOffset,
              int32_t srcWidth, int32_t srcHeight, int32_t startX, int32_t startY,
              int32_t dstWidth, int32_t dstHeight, int32_t stepX, int32_t stepY) {
  if (srcWidth < 1 || srcHeight < 1) return;
  WriteGuardRows(src, srcWidth, srcHeight);
  // Offsets are kept as integers from the buffer pointers, so no pointer is
  // ever formed outside the caller's buffers.
  int64_t out = dstOffset;
  int32_t y = startY;
  for (int32_t m = 0; m < dstHeight; ++m, y = Add32(y, stepY)) {
    const int32_t r = Phase(y);
    // Positions are not range-checked here, so the caller must keep every sampled voxel and its
    // neighbours inside the buffer.
    const int64_t rowStart = srcOffset + int64_t{IntPart(y)} * srcWidth;
    int32_t x = startX;
    for (int32_t n = 0; n < dstWidth; ++n, x = Add32(x, stepX))
      dst[out++] = BilinearSample(src + rowStart + IntPart(x), srcWidth, r, Phase(x));
  }
}

void MprMagA_C(int16_t* dst, int16_t* src, int32_t dstOffset, int32_t srcOffset,
               int32_t srcWidth, int32_t srcHeight, int32_t startX, int32_t startY,
               int32_t dstWidth, int32_t dstHeight, int32_t stepX, int32_t stepY,
               int32_t fillValue) {
  if (srcWidth < 1 || srcHeight < 1) return;
  WriteGuardRows(src, srcWidth, srcHeight);
  // Only the low 16 bits count, so 65535 fills with -1.
  const int16_t fill = Low16(fillValue);
  int64_t out = dstOffset;
  int32_t y = startY;
  for (int32_t m = 0; m < dstHeight; ++m, y = Add32(y, stepY)) {
    const int32_t yi = IntPart(y);
    // Only the integer part is tested, so a position past row srcHeight - 1 by a fraction is still
    // sampled, blending with the row below.
    if (yi < 0 || yi >= srcHeight) {
      // A skipped row still advances out by dstWidth, which keeps later rows in place.
      for (int32_t n = 0; n < dstWidth; ++n) dst[out++] = fill;
      continue;
    }
    const int32_t r = Phase(y);
    const int64_t rowStart = srcOffset + int64_t{yi} * srcWidth;
    int32_t x = startX;
    for (int32_t n = 0; n < dstWidth; ++n, x = Add32(x, stepX)) {
      const int32_t xi = IntPart(x);
      dst[out++] = (xi < 0 || xi >= srcWidth)
                       ? fill
                       : BilinearSample(src + rowStart + xi, srcWidth, r, Phase(x));
    }
  }
}

}  // namespace tarvelin
