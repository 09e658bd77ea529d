// Reference form of the curved plane across slices and lines.
#include "core/fixed12.h"
#include "core/weight_table.h"
#include "curved/curved.h"
#include "reformat/reformat.h"

namespace tarvelin {

void CurveMprSaCo_C(int16_t* dst, const int16_t* vol, int32_t dstOffset, int32_t volOffset,
                    int32_t sliceWidth, int32_t sliceHeight, int32_t dstWidth,
                    int32_t dstHeight, int32_t sampleStride, int32_t lineStride,
                    int32_t startPos, int32_t stepPos, const CurveBlendPoint* points) {
  const int32_t slicePitch = Mul32(sliceWidth, sliceHeight);
  if (dstHeight <= 0) return;
  int64_t rowOrigin = dstOffset;
  for (int32_t i = 0; i < dstHeight; ++i, rowOrigin += kCrossSliceRowPitch) {
    const int32_t k = points[i].slice;
    const int32_t wk = points[i].sliceWeight;
    const int32_t s = points[i].line;
    const int32_t ws = points[i].lineWeight;
    const int32_t base = Add32(Add32(volOffset, Mul32(k, slicePitch)), Mul32(s, lineStride));
    int32_t t = startPos;
    for (int32_t j = 0; j < dstWidth; ++j, t = Add32(t, stepPos)) {
      const int64_t q = int64_t{base} + int64_t{IntPart(t)} * sampleStride;
      const LinearWeightPair lw = LinearWeights(Phase(t));
      // Half the interpolated value, floored (>> 16), per line and slice; the
      // blends in 64ths may wrap outside 0..64, and only bits 11..26 of the
      // final sum reach the voxel, so wrapping arithmetic stays exact.
      auto lineBlend = [&](int64_t at) {
        const int32_t a0 = (lw.lower * vol[at] + lw.upper * vol[at + sampleStride]) >> 16;
        const int32_t a1 = (lw.lower * vol[at + lineStride] +
                            lw.upper * vol[at + lineStride + sampleStride]) >> 16;
        return Add32(Mul32(a1, ws), Mul32(a0, 64 - ws));
      };
      const int32_t bk = lineBlend(q);
      const int32_t bk1 = lineBlend(q + slicePitch);
      const int32_t sum = Add32(Add32(Mul32(bk1, wk), Mul32(bk, 64 - wk)), 2048);
      dst[rowOrigin + j] = Low16(sum >> 11);
    }
  }
}

}  // namespace tarvelin
