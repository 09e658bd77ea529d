// Fills this family's slots of the kernel table for one CPU level.
#include "core/dispatch.h"

namespace tarvelin {

// The level is matched exactly, not as a minimum, so a call sets the three slots from one
// instruction set only. If that set is not compiled in, the table keeps whatever the slots held
// before the call.
void MemDspInit(KernelTable* table, CpuLevel level) {
#if defined(TARVELIN_HAVE_SSE2)
  if (level == CpuLevel::kSse2) {
    table->memClear = MemClear_SSE2;
    table->memToMem = MemToMem_SSE2;
    table->memToMemT = MemToMemT_SSE2;
  }
#endif
#if defined(TARVELIN_HAVE_AVX2)
  if (level == CpuLevel::kAvx2) {
    table->memClear = MemClear_AVX2;
    table->memToMem = MemToMem_AVX2;
    table->memToMemT = MemToMemT_AVX2;
  }
#endif
#if defined(TARVELIN_HAVE_NEON)
  if (level == CpuLevel::kNeon) {
    table->memClear = MemClear_NEON;
    table->memToMem = MemToMem_NEON;
    table->memToMemT = MemToMemT_NEON;
  }
#endif
  (void)table;
  (void)level;
}

}  // namespace tarvelin
