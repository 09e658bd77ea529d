// Orthogonal and oblique reformat kernels.
#ifndef TARVELIN_REFORMAT_REFORMAT_H_
#define TARVELIN_REFORMAT_REFORMAT_H_

#include <cstdint>

#include "tarvelin.h"

namespace tarvelin {

// Row blending in 64ths (MprMagZ): output pixel n of row i, at
// dstOffset + i*dstRowStep + n*dstPixelStep, is ((64-w)*a + w*b + 64) >> 6 of
// the source voxels srcOffset + k*width + n and that plus width.
using MprMagZFn = void (*)(int16_t* dst, const int16_t* src, int32_t dstOffset,
                           int32_t srcOffset, int32_t width, int32_t rowCount,
                           int32_t dstPixelStep, int32_t dstRowStep, const SliceBlend* blends);

// First stage of the sagittal/coronal reformat: line j of slice s, at
// volOffset + s*(linesPerSlice*lineWidth) + j*sampleStep, is copied densely to
// tmp from tmpOffset. lineWidth is the second stage's width (the row pitch of
// the intermediate image), which fixes the slice pitch.
using GatherLinesFn = void (*)(int16_t* tmp, const int16_t* vol, int32_t tmpOffset,
                               int32_t volOffset, int32_t sampleStep, int32_t linesPerSlice,
                               int32_t lineWidth, int32_t sampleCount, int32_t sliceCount);

// First stage of the oblique axial reformat: the Fixed12 line (startX + j*stepX,
// startY + j*stepY) sampled bilinearly in each slice, densely into tmp.
using SampleLineFn = void (*)(int16_t* tmp, const int16_t* vol, int32_t tmpOffset,
                              int32_t volOffset, int32_t sliceWidth, int32_t sliceHeight,
                              int32_t sampleCount, int32_t sliceCount, int32_t stepX,
                              int32_t stepY, int32_t startX, int32_t startY);

// The one-pass oblique plane across slices (MprOblSagiCoro), 512-voxel rows.
using MprOblSagiCoroFn = void (*)(int16_t* dst, const int16_t* vol, int32_t dstOffset,
                                  int32_t volOffset, int32_t sliceWidth, int32_t sliceHeight,
                                  int32_t dstWidth, int32_t dstHeight, int32_t startX,
                                  int32_t startY, int32_t stepX, int32_t stepY,
                                  int32_t rowStepX, int32_t rowStepY, int32_t fillValue,
                                  const SliceBlend* blends);

// Output rows of the cross-slice reformats are always this many voxels apart.
constexpr int32_t kCrossSliceRowPitch = 512;

void MprMagZ_C(int16_t* dst, const int16_t* src, int32_t dstOffset, int32_t srcOffset,
               int32_t width, int32_t rowCount, int32_t dstPixelStep, int32_t dstRowStep,
               const SliceBlend* blends);
void GatherLines_C(int16_t* tmp, const int16_t* vol, int32_t tmpOffset, int32_t volOffset,
                   int32_t sampleStep, int32_t linesPerSlice, int32_t lineWidth,
                   int32_t sampleCount, int32_t sliceCount);
void SampleLine_C(int16_t* tmp, const int16_t* vol, int32_t tmpOffset, int32_t volOffset,
                  int32_t sliceWidth, int32_t sliceHeight, int32_t sampleCount,
                  int32_t sliceCount, int32_t stepX, int32_t stepY, int32_t startX,
                  int32_t startY);
void MprOblSagiCoro_C(int16_t* dst, const int16_t* vol, int32_t dstOffset, int32_t volOffset,
                      int32_t sliceWidth, int32_t sliceHeight, int32_t dstWidth,
                      int32_t dstHeight, int32_t startX, int32_t startY, int32_t stepX,
                      int32_t stepY, int32_t rowStepX, int32_t rowStepY, int32_t fillValue,
                      const SliceBlend* blends);

// Row blend and gather, bit-identical to the _C forms.
#if defined(TARVELIN_HAVE_SSE2)
void MprMagZ_SSE2(int16_t* dst, const int16_t* src, int32_t dstOffset, int32_t srcOffset,
                  int32_t width, int32_t rowCount, int32_t dstPixelStep, int32_t dstRowStep,
                  const SliceBlend* blends);
void GatherLines_SSE2(int16_t* tmp, const int16_t* vol, int32_t tmpOffset, int32_t volOffset,
                      int32_t sampleStep, int32_t linesPerSlice, int32_t lineWidth,
                      int32_t sampleCount, int32_t sliceCount);
#endif
#if defined(TARVELIN_HAVE_AVX2)
void MprMagZ_AVX2(int16_t* dst, const int16_t* src, int32_t dstOffset, int32_t srcOffset,
                  int32_t width, int32_t rowCount, int32_t dstPixelStep, int32_t dstRowStep,
                  const SliceBlend* blends);
void GatherLines_AVX2(int16_t* tmp, const int16_t* vol, int32_t tmpOffset, int32_t volOffset,
                      int32_t sampleStep, int32_t linesPerSlice, int32_t lineWidth,
                      int32_t sampleCount, int32_t sliceCount);
#endif

// Oblique samplers, bit-identical to the _C forms.
#if defined(TARVELIN_HAVE_SSE2)
void SampleLine_SSE2(int16_t* tmp, const int16_t* vol, int32_t tmpOffset, int32_t volOffset,
                     int32_t sliceWidth, int32_t sliceHeight, int32_t sampleCount,
                     int32_t sliceCount, int32_t stepX, int32_t stepY, int32_t startX,
                     int32_t startY);
void MprOblSagiCoro_SSE2(int16_t* dst, const int16_t* vol, int32_t dstOffset,
                         int32_t volOffset, int32_t sliceWidth, int32_t sliceHeight,
                         int32_t dstWidth, int32_t dstHeight, int32_t startX, int32_t startY,
                         int32_t stepX, int32_t stepY, int32_t rowStepX, int32_t rowStepY,
                         int32_t fillValue, const SliceBlend* blends);
#endif
#if defined(TARVELIN_HAVE_AVX2)
void SampleLine_AVX2(int16_t* tmp, const int16_t* vol, int32_t tmpOffset, int32_t volOffset,
                     int32_t sliceWidth, int32_t sliceHeight, int32_t sampleCount,
                     int32_t sliceCount, int32_t stepX, int32_t stepY, int32_t startX,
                     int32_t startY);
void MprOblSagiCoro_AVX2(int16_t* dst, const int16_t* vol, int32_t dstOffset,
                         int32_t volOffset, int32_t sliceWidth, int32_t sliceHeight,
                         int32_t dstWidth, int32_t dstHeight, int32_t startX, int32_t startY,
                         int32_t stepX, int32_t stepY, int32_t rowStepX, int32_t rowStepY,
                         int32_t fillValue, const SliceBlend* blends);
#endif

}  // namespace tarvelin

#endif  // TARVELIN_REFORMAT_REFORMAT_H_
