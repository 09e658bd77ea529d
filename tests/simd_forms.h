// Each level's kernel forms, named directly rather than taken from the
// dispatch table: the vector-form tests run these, and the dispatch test
// checks that every slot of every built table holds exactly these functions.
// A slot left unhooked in the dispatch then fails both ways: its table holds
// the wrong function, and the form tests still test the real vector form.
//
// A kernel without a form of its own at a level runs the form of the level
// below (AVX-512 over AVX2, AVX2 over SSE2, SSE2 and NEON over scalar), so
// that is what the table for the level must hold.
#ifndef TARVELIN_TESTS_SIMD_FORMS_H_
#define TARVELIN_TESTS_SIMD_FORMS_H_

#include <array>
#include <cstddef>
#include <string_view>

#include "core/dispatch.h"

namespace tarvelin::test {

inline KernelTable ScalarForms() {
  KernelTable t{};
  t.level = CpuLevel::kScalar;
  t.mprMagZ = MprMagZ_C;
  t.gatherLines = GatherLines_C;
  t.sampleLine = SampleLine_C;
  t.mprOblSagiCoro = MprOblSagiCoro_C;
  t.sampleCurve = SampleCurve_C;
  t.curveMprSaCo = CurveMprSaCo_C;
  t.mprMag = MprMag_C;
  t.mprMagA = MprMagA_C;
  t.memClear = MemClear_C;
  t.memToMem = MemToMem_C;
  t.memToMemT = MemToMemT_C;
  return t;
}

#if defined(TARVELIN_HAVE_SSE2)
inline KernelTable Sse2Forms() {
  KernelTable t{};
  t.level = CpuLevel::kSse2;
  t.mprMagZ = MprMagZ_SSE2;
  t.gatherLines = GatherLines_SSE2;
  t.sampleLine = SampleLine_SSE2;
  t.mprOblSagiCoro = MprOblSagiCoro_SSE2;
  t.sampleCurve = SampleCurve_SSE2;
  t.curveMprSaCo = CurveMprSaCo_SSE2;
  t.mprMag = MprMag_SSE2;
  t.mprMagA = MprMagA_SSE2;
  t.memClear = MemClear_SSE2;
  t.memToMem = MemToMem_SSE2;
  t.memToMemT = MemToMemT_SSE2;
  return t;
}
#endif

#if defined(TARVELIN_HAVE_AVX2)
inline KernelTable Avx2Forms() {
  KernelTable t{};
  t.level = CpuLevel::kAvx2;
  t.mprMagZ = MprMagZ_AVX2;
  t.gatherLines = GatherLines_AVX2;
  t.sampleLine = SampleLine_AVX2;
  t.mprOblSagiCoro = MprOblSagiCoro_AVX2;
  t.sampleCurve = SampleCurve_AVX2;
  t.curveMprSaCo = CurveMprSaCo_AVX2;
  t.mprMag = MprMag_AVX2;
  t.mprMagA = MprMagA_AVX2;
  t.memClear = MemClear_AVX2;
  t.memToMem = MemToMem_AVX2;
  t.memToMemT = MemToMemT_AVX2;
  return t;
}
#endif

#if defined(TARVELIN_HAVE_AVX512)
// The slots with an AVX-512 form of their own; the others hold the AVX2 form.
constexpr const char* kAvx512OwnSlots[] = {"mprMagZ", "mprOblSagiCoro"};

inline KernelTable Avx512Forms() {
  KernelTable t = Avx2Forms();
  t.level = CpuLevel::kAvx512;
  t.mprMagZ = MprMagZ_AVX512;
  t.mprOblSagiCoro = MprOblSagiCoro_AVX512;
  return t;
}
#endif

#if defined(TARVELIN_HAVE_NEON)
inline KernelTable NeonForms() {
  KernelTable t{};
  t.level = CpuLevel::kNeon;
  t.mprMagZ = MprMagZ_NEON;
  t.gatherLines = GatherLines_NEON;
  t.sampleLine = SampleLine_NEON;
  t.mprOblSagiCoro = MprOblSagiCoro_NEON;
  t.sampleCurve = SampleCurve_NEON;
  t.curveMprSaCo = CurveMprSaCo_NEON;
  t.memClear = MemClear_NEON;
  t.memToMem = MemToMem_NEON;
  t.memToMemT = MemToMemT_NEON;
  t.mprMag = MprMag_NEON;
  t.mprMagA = MprMagA_NEON;
  return t;
}
#endif

// The forms of `level`, or nullptr where the level cannot run here.
inline const KernelTable* FormsFor(CpuLevel level) {
  if (!CpuLevelAvailable(level)) return nullptr;
  static const KernelTable scalar = ScalarForms();
  switch (level) {
    case CpuLevel::kScalar: return &scalar;
#if defined(TARVELIN_HAVE_SSE2)
    case CpuLevel::kSse2: { static const KernelTable t = Sse2Forms(); return &t; }
#endif
#if defined(TARVELIN_HAVE_AVX2)
    case CpuLevel::kAvx2: { static const KernelTable t = Avx2Forms(); return &t; }
#endif
#if defined(TARVELIN_HAVE_NEON)
    case CpuLevel::kNeon: { static const KernelTable t = NeonForms(); return &t; }
#endif
#if defined(TARVELIN_HAVE_AVX512)
    case CpuLevel::kAvx512: { static const KernelTable t = Avx512Forms(); return &t; }
#endif
    default: return nullptr;
  }
}

// Whether `level` has a form of its own in the slot named `slot`.
inline bool HasOwnForm(CpuLevel level, const char* slot) {
  if (level == CpuLevel::kScalar) return false;
#if defined(TARVELIN_HAVE_AVX512)
  if (level == CpuLevel::kAvx512) {
    for (const char* own : kAvx512OwnSlots)
      if (std::string_view(own) == slot) return true;
    return false;
  }
#endif
  (void)slot;
  return true;
}

// In a vector-form test: skips the level when it has no form of its own in
// `slot` (it runs the scalar form there, or the form of the level below,
// which that level's run of the test already compares).
#define TARVELIN_SKIP_WITHOUT_OWN_FORM(slot)                                      \
  do {                                                                            \
    if (!::tarvelin::test::HasOwnForm(GetParam(), slot))                         \
      GTEST_SKIP() << CpuLevelName(GetParam()) << " has no form of its own in " slot; \
  } while (0)

// The eleven slots by name, for comparing tables slot by slot.
struct Slot {
  const char* name;
  const void* fn;
};
inline std::array<Slot, 11> SlotsOf(const KernelTable& t) {
  auto p = [](auto fn) { return reinterpret_cast<const void*>(fn); };
  return {{{"mprMagZ", p(t.mprMagZ)},
           {"gatherLines", p(t.gatherLines)},
           {"sampleLine", p(t.sampleLine)},
           {"mprOblSagiCoro", p(t.mprOblSagiCoro)},
           {"sampleCurve", p(t.sampleCurve)},
           {"curveMprSaCo", p(t.curveMprSaCo)},
           {"mprMag", p(t.mprMag)},
           {"mprMagA", p(t.mprMagA)},
           {"memClear", p(t.memClear)},
           {"memToMem", p(t.memToMem)},
           {"memToMemT", p(t.memToMemT)}}};
}
static_assert(sizeof(KernelTable) == sizeof(void*) * 12, "a slot was added: list it in SlotsOf");

}  // namespace tarvelin::test

#endif  // TARVELIN_TESTS_SIMD_FORMS_H_
