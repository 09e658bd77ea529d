// Fills the curved family's slots of the kernel table for one CPU level.
#include "core/dispatch.h"

namespace tarvelin {

void CurvedDspInit(KernelTable* table, CpuLevel level) {
  (void)table;
#if defined(TARVELIN_HAVE_SSE2)
  if (level == CpuLevel::kSse2) {
    table->sampleCurve = SampleCurve_SSE2;
    table->curveMprSaCo = CurveMprSaCo_SSE2;
  }
#endif
#if defined(TARVELIN_HAVE_AVX2)
  if (level == CpuLevel::kAvx2) {
    table->sampleCurve = SampleCurve_AVX2;
    table->curveMprSaCo = CurveMprSaCo_AVX2;
  }
#endif
#if defined(TARVELIN_HAVE_NEON)
  if (level == CpuLevel::kNeon) {
    table->sampleCurve = SampleCurve_NEON;
    table->curveMprSaCo = CurveMprSaCo_NEON;
  }
#endif
  (void)level;
}

}  // namespace tarvelin
