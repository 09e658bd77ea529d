// Orthogonal and oblique reformat kernels.
#ifndef TARVELIN_REFORMAT_REFORMAT_H_
#define TARVELIN_REFORMAT_REFORMAT_H_

#include <cstdint>

#include "tarvelin.h"

namespace tarvelin {

// Row blending in 64ths (MprMagZ): output pixel n of row i, at
// dstOffset + i*dstRowStep + n*dstPixelStep, is ((64-w)*a + w*b + 64) >> 6 of
// the source voxels srcOffset + k*width + n and that plus width.
using MprMagZKernel = void(int16_t* dst, const int16_t* src, int32_t dstOffset,
                           int32_t srcOffset, int32_t width, int32_t rowCount,
                           int32_t dstPixelStep, int32_t dstRowStep, const SliceBlend* blends);
using MprMagZFn = MprMagZKernel*;

// First stage of the sagittal/coronal reformat: line j of slice s, at
// volOffset + s*(linesPerSlice*lineWidth) + j*sampleStep, is copied densely to
// tmp from tmpOffset. lineWidth is the second stage's width (the row pitch of
// the intermediate image), which fixes the slice pitch.
using GatherLinesKernel = void(int16_t* tmp, const int16_t* vol, int32_t tmpOffset,
                               int32_t volOffset, int32_t sampleStep, int32_t linesPerSlice,
                               int32_t lineWidth, int32_t sampleCount, int32_t sliceCount);
using GatherLinesFn = GatherLinesKernel*;

// First stage of the oblique axial reformat: the Fixed12 line (startX + j*stepX,
// startY + j*stepY) sampled bilinearly in each slice, densely into tmp.
using SampleLineKernel = void(int16_t* tmp, const int16_t* vol, int32_t tmpOffset,
                              int32_t volOffset, int32_t sliceWidth, int32_t sliceHeight,
                              int32_t sampleCount, int32_t sliceCount, int32_t stepX,
                              int32_t stepY, int32_t startX, int32_t startY);
using SampleLineFn = SampleLineKernel*;

// The one-pass oblique plane across slices (MprOblSagiCoro), 512-voxel rows.
using MprOblSagiCoroKernel = void(int16_t* dst, const int16_t* vol, int32_t dstOffset,
                                  int32_t volOffset, int32_t sliceWidth, int32_t sliceHeight,
                                  int32_t dstWidth, int32_t dstHeight, int32_t startX,
                                  int32_t startY, int32_t stepX, int32_t stepY,
                                  int32_t rowStepX, int32_t rowStepY, int32_t fillValue,
                                  const SliceBlend* blends);
using MprOblSagiCoroFn = MprOblSagiCoroKernel*;

// Output rows of the cross-slice reformats are always this many voxels apart.
constexpr int32_t kCrossSliceRowPitch = 512;

// The reference forms and the vector forms (bit-identical to them; each
// hands a call or a row it cannot do exactly to the _C form).
MprMagZKernel MprMagZ_C;
GatherLinesKernel GatherLines_C;
SampleLineKernel SampleLine_C;
MprOblSagiCoroKernel MprOblSagiCoro_C;
#if defined(TARVELIN_HAVE_SSE2)
MprMagZKernel MprMagZ_SSE2;
GatherLinesKernel GatherLines_SSE2;
SampleLineKernel SampleLine_SSE2;
MprOblSagiCoroKernel MprOblSagiCoro_SSE2;
#endif
#if defined(TARVELIN_HAVE_AVX2)
MprMagZKernel MprMagZ_AVX2;
GatherLinesKernel GatherLines_AVX2;
SampleLineKernel SampleLine_AVX2;
MprOblSagiCoroKernel MprOblSagiCoro_AVX2;
#endif
#if defined(TARVELIN_HAVE_AVX512)
MprMagZKernel MprMagZ_AVX512;
MprOblSagiCoroKernel MprOblSagiCoro_AVX512;
#endif
#if defined(TARVELIN_HAVE_NEON)
MprMagZKernel MprMagZ_NEON;
GatherLinesKernel GatherLines_NEON;
SampleLineKernel SampleLine_NEON;
MprOblSagiCoroKernel MprOblSagiCoro_NEON;
#endif

}  // namespace tarvelin

#endif  // TARVELIN_REFORMAT_REFORMAT_H_
