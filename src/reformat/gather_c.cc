// Reference form of the line gather: the first stage of the sagittal/coronal
// plane, which copies one strided line per slice into the intermediate image.
#include "core/fixed12.h"
#include "reformat/reformat.h"

namespace tarvelin {

void GatherLines_C(int16_t* tmp, const int16_t* vol, int32_t tmpOffset, int32_t volOffset,
                   int32_t sampleStep, int32_t linesPerSlice, int32_t lineWidth,
                   int32_t sampleCount, int32_t sliceCount) {
  const int32_t slicePitch = Mul32(linesPerSlice, lineWidth);
  int64_t t = tmpOffset;
  int64_t v = volOffset;
  for (int32_t s = 0; s < sliceCount; ++s, v += slicePitch) {
    int64_t p = v;
    for (int32_t j = 0; j < sampleCount; ++j, p += sampleStep) tmp[t++] = vol[p];
  }
}

}  // namespace tarvelin
