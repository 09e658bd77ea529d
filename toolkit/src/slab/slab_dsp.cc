/*
 * Chooses the row kernels at run time: each level's functions sit in a constant table, which is
 * handed out only if the build contains it and the CPU can run it. The choice is made on first use
 * and then kept, with the scalar table as the fallback.
 */
#include "slab/slab_kernels.h"

#include <initializer_list>

namespace tarvelin::toolkit::slab {
namespace {

bool CpuHas(SlabLevel level) {
#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
  if (level == SlabLevel::kSse2) return __builtin_cpu_supports("sse2");
  if (level == SlabLevel::kAvx2) return __builtin_cpu_supports("avx2");
#endif
#if defined(__EMSCRIPTEN__) && defined(TARVELIN_HAVE_SSE2)
  // WebAssembly: the SSE2 rows are compiled to SIMD128, which a running
  // SIMD128 module has (the loader picks the scalar build elsewhere).
  if (level == SlabLevel::kSse2) return true;
#endif
  // Reached by levels not settled above, so elsewhere only scalar passes.
  return level == SlabLevel::kScalar;
}

constexpr SlabKernels kScalar{SlabLevel::kScalar, "scalar", MaxRow_C, MinRow_C, AddRow_C,
                              MeanRow_C};
#if defined(TARVELIN_HAVE_SSE2)
constexpr SlabKernels kSse2{SlabLevel::kSse2, "sse2", MaxRow_SSE2, MinRow_SSE2, AddRow_SSE2,
                            MeanRow_SSE2};
#endif
#if defined(TARVELIN_HAVE_AVX2)
constexpr SlabKernels kAvx2{SlabLevel::kAvx2, "avx2", MaxRow_AVX2, MinRow_AVX2, AddRow_AVX2,
                            MeanRow_AVX2};
#endif

}  // namespace

// Returns a static table that the caller must not free; nullptr has to be checked for.
const SlabKernels* SlabKernelsFor(SlabLevel level) {
  if (!CpuHas(level)) return nullptr;
  switch (level) {
    case SlabLevel::kScalar:
      return &kScalar;
    case SlabLevel::kSse2:
#if defined(TARVELIN_HAVE_SSE2)
      return &kSse2;
#else
      return nullptr;
#endif
    case SlabLevel::kAvx2:
#if defined(TARVELIN_HAVE_AVX2)
      return &kAvx2;
#else
      return nullptr;
#endif
  }
  return nullptr;
}

const SlabKernels& SlabKernelsInUse() {
  // A function-local static: initialised once, safely across threads.
  static const SlabKernels* best = [] {
    // Widest first, as the first table found wins; a wider level would have to go in front.
    for (SlabLevel l : {SlabLevel::kAvx2, SlabLevel::kSse2})
      if (const SlabKernels* k = SlabKernelsFor(l)) return k;
    return &kScalar;
  }();
  return *best;
}

}  // namespace tarvelin::toolkit::slab
