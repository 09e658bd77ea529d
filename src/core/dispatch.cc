#include "core/dispatch.h"

#include <atomic>

namespace tarvelin {
namespace {

constexpr KernelTable kScalarTable = {
    CpuLevel::kScalar, MprMagZ_C,   GatherLines_C, SampleLine_C,   MprOblSagiCoro_C, SampleCurve_C,
    CurveMprSaCo_C,    MprMag_C,    MprMagA_C,     MemClear_C,     MemToMem_C,       MemToMemT_C,
};

std::atomic<const KernelTable*> g_table{nullptr};

}  // namespace

CpuLevel DetectedCpuLevel() { return CpuLevel::kScalar; }

bool CpuLevelAvailable(CpuLevel level) { return level == CpuLevel::kScalar; }

const KernelTable* KernelsFor(CpuLevel level) {
  if (!CpuLevelAvailable(level)) return nullptr;
  switch (level) {
    default: return &kScalarTable;
  }
}

const KernelTable& Kernels() {
  const KernelTable* t = g_table.load(std::memory_order_acquire);
  if (t == nullptr) {
    t = KernelsFor(DetectedCpuLevel());
    g_table.store(t, std::memory_order_release);
  }
  return *t;
}

bool ForceCpuLevel(CpuLevel level) {
  const KernelTable* t = KernelsFor(level);
  if (t == nullptr) return false;
  g_table.store(t, std::memory_order_release);
  return true;
}

const char* CpuLevelName(CpuLevel level) {
  switch (level) {
    case CpuLevel::kScalar: return "scalar";
    case CpuLevel::kSse2: return "sse2";
    case CpuLevel::kAvx2: return "avx2";
    case CpuLevel::kNeon: return "neon";
  }
  return "unknown";
}

}  // namespace tarvelin
