// Fills the oblique samplers' slots of the kernel table for one CPU level.
#include "core/dispatch.h"

namespace tarvelin {

void OblDspInit(KernelTable* table, CpuLevel level) {
  (void)table;
#if defined(TARVELIN_HAVE_SSE2)
  if (level == CpuLevel::kSse2) {
    table->sampleLine = SampleLine_SSE2;
    table->mprOblSagiCoro = MprOblSagiCoro_SSE2;
  }
#endif
#if defined(TARVELIN_HAVE_AVX2)
  if (level == CpuLevel::kAvx2) {
    table->sampleLine = SampleLine_AVX2;
    table->mprOblSagiCoro = MprOblSagiCoro_AVX2;
  }
#endif
#if defined(TARVELIN_HAVE_AVX512)
  // sampleLine keeps its AVX2 form (BaseLevel): the first stage is at its
  // memory floor.
  if (level == CpuLevel::kAvx512) table->mprOblSagiCoro = MprOblSagiCoro_AVX512;
#endif
#if defined(TARVELIN_HAVE_NEON)
  if (level == CpuLevel::kNeon) {
    table->sampleLine = SampleLine_NEON;
    table->mprOblSagiCoro = MprOblSagiCoro_NEON;
  }
#endif
  (void)level;
}

}  // namespace tarvelin
