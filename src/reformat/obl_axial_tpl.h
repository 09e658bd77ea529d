// The oblique axial line sampler (first stage of the oblique axial reformat)
// over the shared cell sampler, bit-identical to SampleLine_C. The including
// file includes its target's core/lanes_<target>.h and defines
// TARVELIN_FORM(name), the suffixed name of the form.
//
// No include guard: included once per vector file.
#include "core/cell_sampler_tpl.h"
#include "core/fixed12.h"
#include "reformat/reformat.h"

namespace tarvelin {

void TARVELIN_FORM(SampleLine)(int16_t* tmp, const int16_t* vol, int32_t tmpOffset,
                               int32_t volOffset, int32_t sliceWidth, int32_t sliceHeight,
                               int32_t sampleCount, int32_t sliceCount, int32_t stepX,
                               int32_t stepY, int32_t startX, int32_t startY) {
  int32_t x = startX;
  int32_t y = startY;
  cells::SampleCells(tmp, vol, tmpOffset, volOffset, sliceWidth, sliceHeight, sampleCount, sliceCount,
              [&](int32_t* cell, int32_t* weightIndex) {
                *weightIndex = WeightIndex(Phase(y), Phase(x));
                *cell = Add32(Mul32(IntPart(y), sliceWidth), IntPart(x));
                x = Add32(x, stepX);
                y = Add32(y, stepY);
              });
}

}  // namespace tarvelin
