// Curved reformat kernels.
#ifndef TARVELIN_CURVED_CURVED_H_
#define TARVELIN_CURVED_CURVED_H_

#include <cstdint>

#include "tarvelin.h"

namespace tarvelin {

// First stage of the curved axial reformat: each of sampleCount points sampled
// bilinearly in each slice, densely into tmp from tmpOffset.
using SampleCurveFn = void (*)(int16_t* tmp, const int16_t* vol, int32_t tmpOffset,
                               int32_t volOffset, int32_t sliceWidth, int32_t sliceHeight,
                               int32_t sampleCount, int32_t sliceCount,
                               const CurvePoint* points);

// The one-pass curved plane across slices and lines (CurveMprSaCo), 512-voxel rows.
using CurveMprSaCoFn = void (*)(int16_t* dst, const int16_t* vol, int32_t dstOffset,
                                int32_t volOffset, int32_t sliceWidth, int32_t sliceHeight,
                                int32_t dstWidth, int32_t dstHeight, int32_t sampleStride,
                                int32_t lineStride, int32_t startPos, int32_t stepPos,
                                const CurveBlendPoint* points);

void SampleCurve_C(int16_t* tmp, const int16_t* vol, int32_t tmpOffset, int32_t volOffset,
                   int32_t sliceWidth, int32_t sliceHeight, int32_t sampleCount,
                   int32_t sliceCount, const CurvePoint* points);
void CurveMprSaCo_C(int16_t* dst, const int16_t* vol, int32_t dstOffset, int32_t volOffset,
                    int32_t sliceWidth, int32_t sliceHeight, int32_t dstWidth,
                    int32_t dstHeight, int32_t sampleStride, int32_t lineStride,
                    int32_t startPos, int32_t stepPos, const CurveBlendPoint* points);

// Faster forms, bit-identical to the _C forms.
#if defined(TARVELIN_HAVE_SSE2)
void SampleCurve_SSE2(int16_t* tmp, const int16_t* vol, int32_t tmpOffset, int32_t volOffset,
                      int32_t sliceWidth, int32_t sliceHeight, int32_t sampleCount,
                      int32_t sliceCount, const CurvePoint* points);
void CurveMprSaCo_SSE2(int16_t* dst, const int16_t* vol, int32_t dstOffset, int32_t volOffset,
                       int32_t sliceWidth, int32_t sliceHeight, int32_t dstWidth,
                       int32_t dstHeight, int32_t sampleStride, int32_t lineStride,
                       int32_t startPos, int32_t stepPos, const CurveBlendPoint* points);
#endif
#if defined(TARVELIN_HAVE_AVX2)
void SampleCurve_AVX2(int16_t* tmp, const int16_t* vol, int32_t tmpOffset, int32_t volOffset,
                      int32_t sliceWidth, int32_t sliceHeight, int32_t sampleCount,
                      int32_t sliceCount, const CurvePoint* points);
void CurveMprSaCo_AVX2(int16_t* dst, const int16_t* vol, int32_t dstOffset, int32_t volOffset,
                       int32_t sliceWidth, int32_t sliceHeight, int32_t dstWidth,
                       int32_t dstHeight, int32_t sampleStride, int32_t lineStride,
                       int32_t startPos, int32_t stepPos, const CurveBlendPoint* points);
#endif

}  // namespace tarvelin

#endif  // TARVELIN_CURVED_CURVED_H_
