// Strided fill and copy kernels.
#ifndef TARVELIN_MEM_MEM_H_
#define TARVELIN_MEM_MEM_H_

#include <cstdint>

namespace tarvelin {

using MemClearKernel = void(int16_t* dst, int32_t dstOffset, int32_t width, int32_t height,
                            int32_t dstPitch, int32_t value);
using MemClearFn = MemClearKernel*;
using MemToMemKernel = void(int16_t* dst, const int16_t* src, int32_t dstOffset,
                            int32_t srcOffset, int32_t dstPitch, int32_t srcPitch,
                            int32_t width, int32_t height);
using MemToMemFn = MemToMemKernel*;
using MemToMemTKernel = void(int16_t* dst, const int16_t* src, int32_t dstOffset,
                             int32_t srcOffset, int32_t dstPitch, int32_t width, int32_t height,
                             int32_t srcElementStep, int32_t srcRowStep);
using MemToMemTFn = MemToMemTKernel*;

// The reference forms and the vector forms (bit-identical to them; each
// hands a call or a row it cannot do exactly to the _C form).
MemClearKernel MemClear_C;
MemToMemKernel MemToMem_C;
MemToMemTKernel MemToMemT_C;
#if defined(TARVELIN_HAVE_SSE2)
MemClearKernel MemClear_SSE2;
MemToMemKernel MemToMem_SSE2;
MemToMemTKernel MemToMemT_SSE2;
#endif
#if defined(TARVELIN_HAVE_AVX2)
MemClearKernel MemClear_AVX2;
MemToMemKernel MemToMem_AVX2;
MemToMemTKernel MemToMemT_AVX2;
#endif
#if defined(TARVELIN_HAVE_NEON)
MemClearKernel MemClear_NEON;
MemToMemKernel MemToMem_NEON;
MemToMemTKernel MemToMemT_NEON;
#endif

}  // namespace tarvelin

#endif  // TARVELIN_MEM_MEM_H_
