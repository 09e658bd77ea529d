// The curved axial point sampler (first stage of the curved axial reformat)
// over the shared cell sampler, bit-identical to SampleCurve_C. The including
// file includes its target's core/lanes_<target>.h and defines
// TARVELIN_FORM(name), the suffixed name of the form.
//
// No include guard: included once per vector file.
#include "core/cell_sampler_tpl.h"
#include "core/fixed12.h"
#include "curved/curved.h"

namespace tarvelin {

void TARVELIN_FORM(SampleCurve)(int16_t* tmp, const int16_t* vol, int32_t tmpOffset,
                                int32_t volOffset, int32_t sliceWidth, int32_t sliceHeight,
                                int32_t sampleCount, int32_t sliceCount,
                                const CurvePoint* points) {
  const CurvePoint* pt = points;
  cells::SampleCells(tmp, vol, tmpOffset, volOffset, sliceWidth, sliceHeight, sampleCount, sliceCount,
              [&](int32_t* cell, int32_t* weightIndex) {
                *weightIndex = WeightIndex((int32_t{pt->yFraction} >> 8) & 15,
                                           (int32_t{pt->xFraction} >> 8) & 15);
                *cell = Add32(Mul32(pt->y, sliceWidth), pt->x);
                ++pt;
              });
}

}  // namespace tarvelin
