// Reference form of the curved axial sampler (first stage).
#include "core/bilinear.h"
#include "core/fixed12.h"
#include "curved/curved.h"

namespace tarvelin {

// Samples are packed without gaps: sample j of slice s lands at tmpOffset + s * sampleCount + j.
// The same points serve each slice.
void SampleCurve_C(int16_t* tmp, const int16_t* vol, int32_t tmpOffset, int32_t volOffset,
                   int32_t sliceWidth, int32_t sliceHeight, int32_t sampleCount,
                   int32_t sliceCount, const CurvePoint* points) {
  const int32_t slicePitch = Mul32(sliceWidth, sliceHeight);
  int64_t t = tmpOffset;
  int64_t v = volOffset;
  for (int32_t s = 0; s < sliceCount; ++s, v += slicePitch) {
    for (int32_t j = 0; j < sampleCount; ++j) {
      const CurvePoint& pt = points[j];
      const int64_t cell = v + int64_t{Add32(Mul32(pt.y, sliceWidth), pt.x)};
      // Bits 8 to 11 of the fraction select one of 16 phases, so 0x0980 gives 9; the lower bits
      // are dropped without rounding.
      const int32_t r = (int32_t{pt.yFraction} >> 8) & 15;
      const int32_t c = (int32_t{pt.xFraction} >> 8) & 15;
      tmp[t++] = BilinearSample(vol + cell, sliceWidth, r, c);
    }
  }
}

}  // namespace tarvelin
