// Fills the line gather's slot of the kernel table for one CPU level.
#include "core/dispatch.h"

namespace tarvelin {

void GatherDspInit(KernelTable* table, CpuLevel level) {
#if defined(TARVELIN_HAVE_SSE2)
  if (level == CpuLevel::kSse2) table->gatherLines = GatherLines_SSE2;
#endif
#if defined(TARVELIN_HAVE_AVX2)
  if (level == CpuLevel::kAvx2) table->gatherLines = GatherLines_AVX2;
#endif
#if defined(TARVELIN_HAVE_NEON)
  if (level == CpuLevel::kNeon) table->gatherLines = GatherLines_NEON;
#endif
  (void)table;
  (void)level;
}

}  // namespace tarvelin
