// Reference form of the oblique axial line sampler (first stage).
#include "core/bilinear.h"
#include "core/fixed12.h"
#include "reformat/reformat.h"

namespace tarvelin {

void SampleLine_C(int16_t* tmp, const int16_t* vol, int32_t tmpOffset, int32_t volOffset,
                  int32_t sliceWidth, int32_t sliceHeight, int32_t sampleCount,
                  int32_t sliceCount, int32_t stepX, int32_t stepY, int32_t startX,
                  int32_t startY) {
  const int32_t slicePitch = Mul32(sliceWidth, sliceHeight);
  int64_t t = tmpOffset;
  int64_t v = volOffset;
  for (int32_t s = 0; s < sliceCount; ++s, v += slicePitch) {
    int32_t x = startX;
    int32_t y = startY;
    for (int32_t j = 0; j < sampleCount; ++j, x = Add32(x, stepX), y = Add32(y, stepY)) {
      const int64_t cell = v + int64_t{Add32(Mul32(IntPart(y), sliceWidth), IntPart(x))};
      tmp[t++] = BilinearSample(vol + cell, sliceWidth, Phase(y), Phase(x));
    }
  }
}

}  // namespace tarvelin
