// Axial zoom kernels: unbounded (MprMag) and bounded with a fill voxel (MprMagA).
#ifndef TARVELIN_ZOOM_ZOOM_H_
#define TARVELIN_ZOOM_ZOOM_H_

#include <cstdint>

namespace tarvelin {

// Both forms write the guard rows first (rows srcHeight and srcHeight + 1
// counted from src receive row srcHeight - 1), then the dstHeight x dstWidth
// packed output. srcWidth < 1 or srcHeight < 1 touches nothing; dstWidth or
// dstHeight <= 0 writes no output voxel but still writes the guard rows.
using MprMagKernel = void(int16_t* dst, int16_t* src, int32_t dstOffset, int32_t srcOffset,
                          int32_t srcWidth, int32_t srcHeight, int32_t startX, int32_t startY,
                          int32_t dstWidth, int32_t dstHeight, int32_t stepX, int32_t stepY);
using MprMagFn = MprMagKernel*;
using MprMagAKernel = void(int16_t* dst, int16_t* src, int32_t dstOffset, int32_t srcOffset,
                           int32_t srcWidth, int32_t srcHeight, int32_t startX, int32_t startY,
                           int32_t dstWidth, int32_t dstHeight, int32_t stepX, int32_t stepY,
                           int32_t fillValue);
using MprMagAFn = MprMagAKernel*;

// Copies row srcHeight - 1 (from src) into rows srcHeight and srcHeight + 1.
void WriteGuardRows(int16_t* src, int32_t srcWidth, int32_t srcHeight);

// The reference forms and the vector forms (bit-identical to them; each
// hands a call or a row it cannot do exactly to the _C form).
MprMagKernel MprMag_C;
MprMagAKernel MprMagA_C;
#if defined(TARVELIN_HAVE_SSE2)
MprMagKernel MprMag_SSE2;
MprMagAKernel MprMagA_SSE2;
#endif
#if defined(TARVELIN_HAVE_AVX2)
MprMagKernel MprMag_AVX2;
MprMagAKernel MprMagA_AVX2;
#endif
#if defined(TARVELIN_HAVE_NEON)
MprMagKernel MprMag_NEON;
MprMagAKernel MprMagA_NEON;
#endif

}  // namespace tarvelin

#endif  // TARVELIN_ZOOM_ZOOM_H_
