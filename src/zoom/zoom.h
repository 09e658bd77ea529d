// Axial zoom kernels: unbounded (MprMag) and bounded with a fill voxel (MprMagA).
#ifndef TARVELIN_ZOOM_ZOOM_H_
#define TARVELIN_ZOOM_ZOOM_H_

#include <cstdint>

namespace tarvelin {

// Both forms write the guard rows first (rows srcHeight and srcHeight + 1
// counted from src receive row srcHeight - 1), then the dstHeight x dstWidth
// packed output. srcWidth < 1 or srcHeight < 1 touches nothing; dstWidth or
// dstHeight <= 0 writes no output voxel but still writes the guard rows.
using MprMagFn = void (*)(int16_t* dst, int16_t* src, int32_t dstOffset, int32_t srcOffset,
                          int32_t srcWidth, int32_t srcHeight, int32_t startX, int32_t startY,
                          int32_t dstWidth, int32_t dstHeight, int32_t stepX, int32_t stepY);
using MprMagAFn = void (*)(int16_t* dst, int16_t* src, int32_t dstOffset, int32_t srcOffset,
                           int32_t srcWidth, int32_t srcHeight, int32_t startX, int32_t startY,
                           int32_t dstWidth, int32_t dstHeight, int32_t stepX, int32_t stepY,
                           int32_t fillValue);

// Copies row srcHeight - 1 (from src) into rows srcHeight and srcHeight + 1.
void WriteGuardRows(int16_t* src, int32_t srcWidth, int32_t srcHeight);

void MprMag_C(int16_t* dst, int16_t* src, int32_t dstOffset, int32_t srcOffset,
              int32_t srcWidth, int32_t srcHeight, int32_t startX, int32_t startY,
              int32_t dstWidth, int32_t dstHeight, int32_t stepX, int32_t stepY);
void MprMagA_C(int16_t* dst, int16_t* src, int32_t dstOffset, int32_t srcOffset,
               int32_t srcWidth, int32_t srcHeight, int32_t startX, int32_t startY,
               int32_t dstWidth, int32_t dstHeight, int32_t stepX, int32_t stepY,
               int32_t fillValue);

// Vector forms, bit-identical to the _C forms (which they call where their
// fast paths do not apply).
#if defined(TARVELIN_HAVE_SSE2)
void MprMag_SSE2(int16_t* dst, int16_t* src, int32_t dstOffset, int32_t srcOffset,
                 int32_t srcWidth, int32_t srcHeight, int32_t startX, int32_t startY,
                 int32_t dstWidth, int32_t dstHeight, int32_t stepX, int32_t stepY);
void MprMagA_SSE2(int16_t* dst, int16_t* src, int32_t dstOffset, int32_t srcOffset,
                  int32_t srcWidth, int32_t srcHeight, int32_t startX, int32_t startY,
                  int32_t dstWidth, int32_t dstHeight, int32_t stepX, int32_t stepY,
                  int32_t fillValue);
#endif
#if defined(TARVELIN_HAVE_AVX2)
void MprMag_AVX2(int16_t* dst, int16_t* src, int32_t dstOffset, int32_t srcOffset,
                 int32_t srcWidth, int32_t srcHeight, int32_t startX, int32_t startY,
                 int32_t dstWidth, int32_t dstHeight, int32_t stepX, int32_t stepY);
void MprMagA_AVX2(int16_t* dst, int16_t* src, int32_t dstOffset, int32_t srcOffset,
                  int32_t srcWidth, int32_t srcHeight, int32_t startX, int32_t startY,
                  int32_t dstWidth, int32_t dstHeight, int32_t stepX, int32_t stepY,
                  int32_t fillValue);
#endif

}  // namespace tarvelin

#endif  // TARVELIN_ZOOM_ZOOM_H_
