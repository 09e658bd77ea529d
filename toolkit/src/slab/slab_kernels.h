// Row kernels of the thick-slab reduction: every pixel of a slab is the
// maximum, the minimum or the mean of the planes that cover it.
//
// Each kernel has one signature and a family of forms (_C the reference,
// _SSE2 and _AVX2 beside it); every form gives the same bits for every input
// in the contract:
//   MaxRow / MinRow   acc[i] = max/min(acc[i], src[i])
//   AddRow            sum[i] += src[i], count[i] += 1
//   MeanRow           dst[i] = floor((2 sum[i] + count[i]) / (2 count[i])),
//                     the mean rounded half up (towards +infinity); a count
//                     of 0 divides by 2 (gives sum[i] for the sum 0 it has)
// Contract of MeanRow: count[i] >= 0 and sum[i] a sum of count[i] int16
// values (so the mean fits int16); counts stay below 65536, so no sum
// leaves int32.
#ifndef TARVELIN_TOOLKIT_SLAB_KERNELS_H_
#define TARVELIN_TOOLKIT_SLAB_KERNELS_H_

#include <cstddef>
#include <cstdint>

namespace tarvelin::toolkit::slab {

// Each kernel's type, written once; every form is declared through it.
using ExtremeRowKernel = void(int16_t* acc, const int16_t* src, size_t n);
using AddRowKernel = void(int32_t* sum, int32_t* count, const int16_t* src, size_t n);
using MeanRowKernel = void(int16_t* dst, const int32_t* sum, const int32_t* count, size_t n);
using ExtremeRowFn = ExtremeRowKernel*;
using AddRowFn = AddRowKernel*;
using MeanRowFn = MeanRowKernel*;

ExtremeRowKernel MaxRow_C, MinRow_C;
AddRowKernel AddRow_C;
MeanRowKernel MeanRow_C;
#if defined(TARVELIN_HAVE_SSE2)
ExtremeRowKernel MaxRow_SSE2, MinRow_SSE2;
AddRowKernel AddRow_SSE2;
MeanRowKernel MeanRow_SSE2;
#endif
#if defined(TARVELIN_HAVE_AVX2)
ExtremeRowKernel MaxRow_AVX2, MinRow_AVX2;
AddRowKernel AddRow_AVX2;
MeanRowKernel MeanRow_AVX2;
#endif

enum class SlabLevel { kScalar, kSse2, kAvx2 };

struct SlabKernels {
  SlabLevel level;
  const char* name;
  ExtremeRowFn maxRow;
  ExtremeRowFn minRow;
  AddRowFn addRow;
  MeanRowFn meanRow;
};

// The forms of one level, or nullptr when this build or CPU lacks it.
const SlabKernels* SlabKernelsFor(SlabLevel level);
// The best level this machine runs (chosen once).
const SlabKernels& SlabKernelsInUse();

}  // namespace tarvelin::toolkit::slab

#endif  // TARVELIN_TOOLKIT_SLAB_KERNELS_H_
