// Strided fill and copy kernels.
#ifndef TARVELIN_MEM_MEM_H_
#define TARVELIN_MEM_MEM_H_

#include <cstdint>

namespace tarvelin {

using MemClearFn = void (*)(int16_t* dst, int32_t dstOffset, int32_t width, int32_t height,
                            int32_t dstPitch, int32_t value);
using MemToMemFn = void (*)(int16_t* dst, const int16_t* src, int32_t dstOffset,
                            int32_t srcOffset, int32_t dstPitch, int32_t srcPitch,
                            int32_t width, int32_t height);
using MemToMemTFn = void (*)(int16_t* dst, const int16_t* src, int32_t dstOffset,
                             int32_t srcOffset, int32_t dstPitch, int32_t width, int32_t height,
                             int32_t srcElementStep, int32_t srcRowStep);

void MemClear_C(int16_t* dst, int32_t dstOffset, int32_t width, int32_t height,
                int32_t dstPitch, int32_t value);
void MemToMem_C(int16_t* dst, const int16_t* src, int32_t dstOffset, int32_t srcOffset,
                int32_t dstPitch, int32_t srcPitch, int32_t width, int32_t height);
void MemToMemT_C(int16_t* dst, const int16_t* src, int32_t dstOffset, int32_t srcOffset,
                 int32_t dstPitch, int32_t width, int32_t height, int32_t srcElementStep,
                 int32_t srcRowStep);

// Vector forms, bit-identical to the _C forms (overlapping rows and other
// steps run the _C order).
#if defined(TARVELIN_HAVE_SSE2)
void MemClear_SSE2(int16_t* dst, int32_t dstOffset, int32_t width, int32_t height,
                   int32_t dstPitch, int32_t value);
void MemToMem_SSE2(int16_t* dst, const int16_t* src, int32_t dstOffset, int32_t srcOffset,
                   int32_t dstPitch, int32_t srcPitch, int32_t width, int32_t height);
void MemToMemT_SSE2(int16_t* dst, const int16_t* src, int32_t dstOffset, int32_t srcOffset,
                    int32_t dstPitch, int32_t width, int32_t height, int32_t srcElementStep,
                    int32_t srcRowStep);
#endif
#if defined(TARVELIN_HAVE_AVX2)
void MemClear_AVX2(int16_t* dst, int32_t dstOffset, int32_t width, int32_t height,
                   int32_t dstPitch, int32_t value);
void MemToMem_AVX2(int16_t* dst, const int16_t* src, int32_t dstOffset, int32_t srcOffset,
                   int32_t dstPitch, int32_t srcPitch, int32_t width, int32_t height);
void MemToMemT_AVX2(int16_t* dst, const int16_t* src, int32_t dstOffset, int32_t srcOffset,
                    int32_t dstPitch, int32_t width, int32_t height, int32_t srcElementStep,
                    int32_t srcRowStep);
#endif

}  // namespace tarvelin

#endif  // TARVELIN_MEM_MEM_H_
