// Fills the reformat family's slots of the kernel table for one CPU level.
#include "core/dispatch.h"

namespace tarvelin {

// Row blend (magz_dsp.cc), line gather (gather_dsp.cc), oblique samplers
// (obl_dsp.cc).
void MagzDspInit(KernelTable* table, CpuLevel level);
void GatherDspInit(KernelTable* table, CpuLevel level);
void OblDspInit(KernelTable* table, CpuLevel level);

void ReformatDspInit(KernelTable* table, CpuLevel level) {
  MagzDspInit(table, level);
  GatherDspInit(table, level);
  OblDspInit(table, level);
}

}  // namespace tarvelin
