// Fills this family's slots of the kernel table for one CPU level.
#include "core/dispatch.h"

namespace tarvelin {

void ZoomDspInit(KernelTable* table, CpuLevel level) {
  (void)table;
#if defined(TARVELIN_HAVE_SSE2)
  if (level == CpuLevel::kSse2) {
    table->mprMag = MprMag_SSE2;
    table->mprMagA = MprMagA_SSE2;
  }
#endif
#if defined(TARVELIN_HAVE_AVX2)
  if (level == CpuLevel::kAvx2) {
    table->mprMag = MprMag_AVX2;
    table->mprMagA = MprMagA_AVX2;
  }
#endif
#if defined(TARVELIN_HAVE_NEON)
  if (level == CpuLevel::kNeon) {
    table->mprMag = MprMag_NEON;
    table->mprMagA = MprMagA_NEON;
  }
#endif
  (void)level;
}

}  // namespace tarvelin
