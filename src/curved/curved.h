// Curved reformat kernels.
#ifndef TARVELIN_CURVED_CURVED_H_
#define TARVELIN_CURVED_CURVED_H_

#include <cstdint>

#include "tarvelin.h"

namespace tarvelin {

// First stage of the curved axial reformat: each of sampleCount points sampled
// bilinearly in each slice, densely into tmp from tmpOffset.
using SampleCurveKernel = void(int16_t* tmp, const int16_t* vol, int32_t tmpOffset,
                               int32_t volOffset, int32_t sliceWidth, int32_t sliceHeight,
                               int32_t sampleCount, int32_t sliceCount,
                               const CurvePoint* points);
using SampleCurveFn = SampleCurveKernel*;

// The one-pass curved plane across slices and lines (CurveMprSaCo), 512-voxel rows.
using CurveMprSaCoKernel = void(int16_t* dst, const int16_t* vol, int32_t dstOffset,
                                int32_t volOffset, int32_t sliceWidth, int32_t sliceHeight,
                                int32_t dstWidth, int32_t dstHeight, int32_t sampleStride,
                                int32_t lineStride, int32_t startPos, int32_t stepPos,
                                const CurveBlendPoint* points);
using CurveMprSaCoFn = CurveMprSaCoKernel*;

// The reference forms and the vector forms (bit-identical to them; each
// hands a call or a row it cannot do exactly to the _C form).
SampleCurveKernel SampleCurve_C;
CurveMprSaCoKernel CurveMprSaCo_C;
#if defined(TARVELIN_HAVE_SSE2)
SampleCurveKernel SampleCurve_SSE2;
CurveMprSaCoKernel CurveMprSaCo_SSE2;
#endif
#if defined(TARVELIN_HAVE_AVX2)
SampleCurveKernel SampleCurve_AVX2;
CurveMprSaCoKernel CurveMprSaCo_AVX2;
#endif
#if defined(TARVELIN_HAVE_NEON)
SampleCurveKernel SampleCurve_NEON;
CurveMprSaCoKernel CurveMprSaCo_NEON;
#endif

}  // namespace tarvelin

#endif  // TARVELIN_CURVED_CURVED_H_
