#include "core/dispatch.h"

#include <atomic>

#if (defined(__i386__) || defined(__x86_64__)) && (defined(__GNUC__) || defined(__clang__))
#include <cpuid.h>
#endif

#if defined(__i386__) || defined(__x86_64__) || defined(_M_IX86) || defined(_M_X64)
#define TARVELIN_X86 1
#endif
#if defined(__aarch64__) || defined(_M_ARM64)
#define TARVELIN_ARM64 1
#endif

namespace tarvelin {
namespace {

constexpr KernelTable kScalarTable = {
    CpuLevel::kScalar, MprMagZ_C,  GatherLines_C, SampleLine_C, MprOblSagiCoro_C, SampleCurve_C,
    CurveMprSaCo_C,    MprMag_C,   MprMagA_C,     MemClear_C,   MemToMem_C,       MemToMemT_C,
};

constexpr int kLevels = 5;

// What this build compiled in (cpu.cmake defines the macros for the kernel files).
bool Compiled(CpuLevel level) {
  switch (level) {
    case CpuLevel::kScalar: return true;
#if defined(TARVELIN_HAVE_SSE2)
    case CpuLevel::kSse2: return true;
#endif
#if defined(TARVELIN_HAVE_AVX2)
    case CpuLevel::kAvx2: return true;
#endif
#if defined(TARVELIN_HAVE_NEON)
    case CpuLevel::kNeon: return true;
#endif
#if defined(TARVELIN_HAVE_AVX512)
    case CpuLevel::kAvx512: return true;
#endif
    default: return false;
  }
}

#if defined(TARVELIN_X86) && (defined(__GNUC__) || defined(__clang__))
// Whether the OS saves the opmask and all 32 zmm registers across context
// switches (XCR0 bits 1, 2, 5, 6 and 7: SSE, AVX, opmask, ZMM_Hi256,
// Hi16_ZMM). Checked here as well as by __builtin_cpu_supports, whose AVX-512
// answer depends on the compiler's runtime library version.
bool OsSavesZmmState() {
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0 || (ecx & bit_OSXSAVE) == 0) return false;
  unsigned lo = 0, hi = 0;
  __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
  (void)hi;
  return (lo & 0xE6u) == 0xE6u;
}
#endif

bool CpuSupports(CpuLevel level) {
  switch (level) {
    case CpuLevel::kScalar: return true;
#if defined(TARVELIN_X86) && (defined(__GNUC__) || defined(__clang__))
    case CpuLevel::kSse2: return __builtin_cpu_supports("sse2");
    // AVX2 also needs the OS to save the ymm state; __builtin_cpu_supports
    // checks OSXSAVE/XCR0 along with the CPUID bit.
    case CpuLevel::kAvx2: return __builtin_cpu_supports("avx2");
    case CpuLevel::kAvx512:
      return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("avx512f") &&
             __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512dq") &&
             __builtin_cpu_supports("avx512vl") && OsSavesZmmState();
#endif
#if defined(TARVELIN_ARM64)
    case CpuLevel::kNeon: return true;  // Advanced SIMD is mandatory on AArch64.
#endif
#if defined(__EMSCRIPTEN__) && defined(TARVELIN_HAVE_SSE2)
    // WebAssembly: the SSE2 level is the SIMD128 level (the SSE2 forms
    // compiled to SIMD128, the lane-op samplers over core/lanes_wasm.h), and
    // an engine without SIMD128 refuses the whole module, so a running module
    // has it.
    // The loader picks this build or the scalar one by feature detection.
    case CpuLevel::kSse2: return true;
#endif
    default: return false;
  }
}

const KernelTable* TableFor(CpuLevel level);

// The level whose table a level starts from: AVX2 builds on the SSE2 forms
// (a kernel without an AVX2 form runs its SSE2 form there), AVX-512 on the
// AVX2 forms; SSE2 and NEON start from the scalar forms.
CpuLevel BaseLevel(CpuLevel level) {
  switch (level) {
    case CpuLevel::kAvx2: return CpuLevel::kSse2;
    case CpuLevel::kAvx512: return CpuLevel::kAvx2;
    default: return CpuLevel::kScalar;
  }
}

KernelTable Build(CpuLevel level) {
  KernelTable t = *TableFor(BaseLevel(level));
  t.level = level;
  MemDspInit(&t, level);
  ZoomDspInit(&t, level);
  ReformatDspInit(&t, level);
  CurvedDspInit(&t, level);
  return t;
}

// One table per level, built on the first request of that level into a
// function-local static (initialisation is thread-safe); only pointers to
// these tables are published.
const KernelTable* TableFor(CpuLevel level) {
  switch (level) {
    case CpuLevel::kScalar: return &kScalarTable;
    case CpuLevel::kSse2: { static const KernelTable t = Build(CpuLevel::kSse2); return &t; }
    case CpuLevel::kAvx2: { static const KernelTable t = Build(CpuLevel::kAvx2); return &t; }
    case CpuLevel::kNeon: { static const KernelTable t = Build(CpuLevel::kNeon); return &t; }
    case CpuLevel::kAvx512: { static const KernelTable t = Build(CpuLevel::kAvx512); return &t; }
  }
  return &kScalarTable;
}

std::atomic<const KernelTable*> g_table{nullptr};

}  // namespace

bool CpuLevelAvailable(CpuLevel level) { return Compiled(level) && CpuSupports(level); }

CpuLevel DetectedCpuLevel() {
  for (int i = kLevels - 1; i > 0; --i) {
    const auto level = static_cast<CpuLevel>(i);
    if (CpuLevelAvailable(level)) return level;
  }
  return CpuLevel::kScalar;
}

const KernelTable* KernelsFor(CpuLevel level) {
  return CpuLevelAvailable(level) ? TableFor(level) : nullptr;
}

const KernelTable& Kernels() {
  const KernelTable* t = g_table.load(std::memory_order_acquire);
  if (t == nullptr) {
    t = TableFor(DetectedCpuLevel());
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
    case CpuLevel::kAvx512: return "avx512";
  }
  return "unknown";
}

}  // namespace tarvelin
