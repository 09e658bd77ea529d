// Fills this family's slots of the kernel table for one CPU level.
#include "core/dispatch.h"

namespace tarvelin {

void OblDspInit(KernelTable* table, CpuLevel level) {
  (void)table;
  (void)level;
}

}  // namespace tarvelin
