// Fills the row blend's slot of the kernel table for one CPU level.
#include "core/dispatch.h"

namespace tarvelin {

void MagzDspInit(KernelTable* table, CpuLevel level) {
#if defined(TARVELIN_HAVE_SSE2)
  if (level == CpuLevel::kSse2) table->mprMagZ = MprMagZ_SSE2;
#endif
#if defined(TARVELIN_HAVE_AVX2)
  if (level == CpuLevel::kAvx2) table->mprMagZ = MprMagZ_AVX2;
#endif
#if defined(TARVELIN_HAVE_AVX512)
  if (level == CpuLevel::kAvx512) table->mprMagZ = MprMagZ_AVX512;
#endif
#if defined(TARVELIN_HAVE_NEON)
  if (level == CpuLevel::kNeon) table->mprMagZ = MprMagZ_NEON;
#endif
  (void)table;
  (void)level;
}

}  // namespace tarvelin
