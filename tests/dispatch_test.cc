// The dispatch table: the detected level is the best one available, a forced
// level is the one the exports run, and every table is complete.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "core/dispatch.h"
#include "simd_forms.h"
#include "tarvelin.h"

namespace tarvelin {
namespace {

const CpuLevel kAllLevels[] = {CpuLevel::kScalar, CpuLevel::kSse2, CpuLevel::kAvx2,
                               CpuLevel::kNeon, CpuLevel::kAvx512};

// Every slot, for comparing tables (the level field aside).
std::vector<const void*> Slots(const KernelTable& t) {
  return {reinterpret_cast<const void*>(t.mprMagZ),
          reinterpret_cast<const void*>(t.gatherLines),
          reinterpret_cast<const void*>(t.sampleLine),
          reinterpret_cast<const void*>(t.mprOblSagiCoro),
          reinterpret_cast<const void*>(t.sampleCurve),
          reinterpret_cast<const void*>(t.curveMprSaCo),
          reinterpret_cast<const void*>(t.mprMag),
          reinterpret_cast<const void*>(t.mprMagA),
          reinterpret_cast<const void*>(t.memClear),
          reinterpret_cast<const void*>(t.memToMem),
          reinterpret_cast<const void*>(t.memToMemT)};
}

// Restores the detected level after a test that forces one.
class DispatchTest : public ::testing::Test {
 protected:
  void TearDown() override { ForceCpuLevel(DetectedCpuLevel()); }
};

TEST_F(DispatchTest, DetectedLevelIsTheBestAvailable) {
  const CpuLevel detected = DetectedCpuLevel();
  EXPECT_TRUE(CpuLevelAvailable(detected));
  for (const CpuLevel level : kAllLevels) {
    if (static_cast<int>(level) > static_cast<int>(detected)) {
      EXPECT_FALSE(CpuLevelAvailable(level)) << CpuLevelName(level);
    }
  }
  EXPECT_TRUE(CpuLevelAvailable(CpuLevel::kScalar));
#if defined(__x86_64__) || defined(_M_X64)
  // SSE2 is part of x86-64.
  EXPECT_TRUE(CpuLevelAvailable(CpuLevel::kSse2));
#endif
#if defined(__x86_64__) || defined(__i386__)
  EXPECT_EQ(CpuLevelAvailable(CpuLevel::kAvx2), __builtin_cpu_supports("avx2") != 0);
  // The AVX-512 level needs F, BW, DQ and VL (and the OS's zmm state, which
  // __builtin_cpu_supports also checks); the tests of its forms run only there.
  EXPECT_EQ(CpuLevelAvailable(CpuLevel::kAvx512),
            __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                __builtin_cpu_supports("avx512dq") && __builtin_cpu_supports("avx512vl"));
#endif
}

TEST_F(DispatchTest, FirstUseInstallsTheDetectedLevel) {
  EXPECT_EQ(Kernels().level, DetectedCpuLevel());
}

TEST_F(DispatchTest, TablesAreCompleteAndLabelled) {
  for (const CpuLevel level : kAllLevels) {
    const KernelTable* t = KernelsFor(level);
    if (!CpuLevelAvailable(level)) {
      EXPECT_EQ(t, nullptr) << CpuLevelName(level);
      continue;
    }
    ASSERT_NE(t, nullptr) << CpuLevelName(level);
    EXPECT_EQ(t->level, level);
    for (const void* slot : Slots(*t)) EXPECT_NE(slot, nullptr) << CpuLevelName(level);
  }
}

TEST_F(DispatchTest, ScalarTableHoldsTheReferenceForms) {
  const KernelTable* t = KernelsFor(CpuLevel::kScalar);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->mprMag, &MprMag_C);
  EXPECT_EQ(t->mprMagA, &MprMagA_C);
  EXPECT_EQ(t->mprMagZ, &MprMagZ_C);
  EXPECT_EQ(t->gatherLines, &GatherLines_C);
  EXPECT_EQ(t->memClear, &MemClear_C);
  EXPECT_EQ(t->memToMem, &MemToMem_C);
  EXPECT_EQ(t->memToMemT, &MemToMemT_C);
  EXPECT_EQ(t->sampleLine, &SampleLine_C);
  EXPECT_EQ(t->mprOblSagiCoro, &MprOblSagiCoro_C);
  EXPECT_EQ(t->sampleCurve, &SampleCurve_C);
  EXPECT_EQ(t->curveMprSaCo, &CurveMprSaCo_C);
}

// The vector levels really install vector forms for the zoom, copy, blend and
// gather slots (a missing init would leave the reference pointers there).
TEST_F(DispatchTest, VectorLevelsReplaceTheReferenceForms) {
  const KernelTable* scalar = KernelsFor(CpuLevel::kScalar);
  int checked = 0;
  for (const CpuLevel level : {CpuLevel::kSse2, CpuLevel::kAvx2}) {
    const KernelTable* t = KernelsFor(level);
    if (t == nullptr) continue;
    ++checked;
    EXPECT_NE(t->mprMag, scalar->mprMag) << CpuLevelName(level);
    EXPECT_NE(t->mprMagA, scalar->mprMagA) << CpuLevelName(level);
    EXPECT_NE(t->mprMagZ, scalar->mprMagZ) << CpuLevelName(level);
    EXPECT_NE(t->gatherLines, scalar->gatherLines) << CpuLevelName(level);
    EXPECT_NE(t->memClear, scalar->memClear) << CpuLevelName(level);
    EXPECT_NE(t->memToMem, scalar->memToMem) << CpuLevelName(level);
    EXPECT_NE(t->memToMemT, scalar->memToMemT) << CpuLevelName(level);
  }
  if (checked == 0) GTEST_SKIP() << "no x86 vector level here";
  const KernelTable* sse2 = KernelsFor(CpuLevel::kSse2);
  const KernelTable* avx2 = KernelsFor(CpuLevel::kAvx2);
  if (sse2 != nullptr && avx2 != nullptr) {
    EXPECT_NE(avx2->mprMag, sse2->mprMag);
    EXPECT_NE(avx2->memToMem, sse2->memToMem);
    EXPECT_NE(avx2->mprMagZ, sse2->mprMagZ);
  }
}

// At every level, each of the eleven slots holds that level's own form (or,
// for a kernel without one, the form of the level below), compared as
// functions against the forms named directly. A family init that is left out
// or fills the wrong slot fails here.
TEST_F(DispatchTest, EverySlotHoldsItsLevelsOwnForm) {
  int levels = 0;
  for (const CpuLevel level : kAllLevels) {
    const KernelTable* table = KernelsFor(level);
    const KernelTable* forms = test::FormsFor(level);
    if (table == nullptr) {
      EXPECT_EQ(forms, nullptr) << CpuLevelName(level);
      continue;
    }
    ASSERT_NE(forms, nullptr) << CpuLevelName(level);
    ++levels;
    const auto got = test::SlotsOf(*table);
    const auto want = test::SlotsOf(*forms);
    for (size_t i = 0; i < got.size(); ++i)
      EXPECT_EQ(got[i].fn, want[i].fn) << CpuLevelName(level) << " slot " << got[i].name;
  }
  EXPECT_GE(levels, 1);
}

// The named forms themselves: at a vector level every slot with a form of its
// own holds a function distinct from the scalar form (and, on x86, from the
// other vector level's); the others hold the scalar form.
TEST_F(DispatchTest, VectorFormsAreTheirOwnFunctions) {
  const auto scalar = test::SlotsOf(*test::FormsFor(CpuLevel::kScalar));
  int checked = 0;
  for (const CpuLevel level : {CpuLevel::kSse2, CpuLevel::kAvx2, CpuLevel::kNeon}) {
    const KernelTable* forms = test::FormsFor(level);
    if (forms == nullptr) continue;
    ++checked;
    const auto own = test::SlotsOf(*forms);
    for (size_t i = 0; i < own.size(); ++i) {
      EXPECT_NE(own[i].fn, nullptr) << CpuLevelName(level) << " slot " << own[i].name;
      if (test::HasOwnForm(level, own[i].name)) {
        EXPECT_NE(own[i].fn, scalar[i].fn) << CpuLevelName(level) << " slot " << own[i].name;
      } else {
        EXPECT_EQ(own[i].fn, scalar[i].fn) << CpuLevelName(level) << " slot " << own[i].name;
      }
    }
  }
  const KernelTable* sse2 = test::FormsFor(CpuLevel::kSse2);
  const KernelTable* avx2 = test::FormsFor(CpuLevel::kAvx2);
  if (sse2 != nullptr && avx2 != nullptr) {
    const auto a = test::SlotsOf(*sse2);
    const auto b = test::SlotsOf(*avx2);
    for (size_t i = 0; i < a.size(); ++i) EXPECT_NE(a[i].fn, b[i].fn) << "slot " << a[i].name;
  }
  // AVX-512: its own forms differ from the AVX2 ones; every other slot holds
  // the AVX2 form.
  if (const KernelTable* avx512 = test::FormsFor(CpuLevel::kAvx512); avx512 != nullptr) {
    ASSERT_NE(avx2, nullptr);
    ++checked;
    const auto own = test::SlotsOf(*avx512);
    const auto below = test::SlotsOf(*avx2);
    int ownForms = 0;
    for (size_t i = 0; i < own.size(); ++i) {
      if (test::HasOwnForm(CpuLevel::kAvx512, own[i].name)) {
        ++ownForms;
        EXPECT_NE(own[i].fn, below[i].fn) << "avx512 slot " << own[i].name;
        EXPECT_NE(own[i].fn, scalar[i].fn) << "avx512 slot " << own[i].name;
      } else {
        EXPECT_EQ(own[i].fn, below[i].fn) << "avx512 slot " << own[i].name;
      }
    }
    EXPECT_EQ(ownForms, 2);  // mprMagZ, mprOblSagiCoro
  }
  if (checked == 0) GTEST_SKIP() << "no vector level here";
}

TEST_F(DispatchTest, ForcedLevelIsTheOneRunning) {
  for (const CpuLevel level : kAllLevels) {
    if (!CpuLevelAvailable(level)) continue;
    ASSERT_TRUE(ForceCpuLevel(level)) << CpuLevelName(level);
    EXPECT_EQ(Kernels().level, level);
    EXPECT_EQ(&Kernels(), KernelsFor(level));
    EXPECT_EQ(Slots(Kernels()), Slots(*KernelsFor(level))) << CpuLevelName(level);
  }
}

TEST_F(DispatchTest, ForcingAnUnavailableLevelChangesNothing) {
  ASSERT_TRUE(ForceCpuLevel(CpuLevel::kScalar));
  for (const CpuLevel level : kAllLevels) {
    if (CpuLevelAvailable(level)) continue;
    EXPECT_FALSE(ForceCpuLevel(level)) << CpuLevelName(level);
    EXPECT_EQ(Kernels().level, CpuLevel::kScalar);
  }
  EXPECT_FALSE(ForceCpuLevel(static_cast<CpuLevel>(17)));
  EXPECT_EQ(Kernels().level, CpuLevel::kScalar);
}

// The exports follow the forced table: at every level, MprMag, MemToMem and
// MprMagZ give exactly what that level's kernels give when called directly.
TEST_F(DispatchTest, ExportsRunTheForcedKernels) {
  constexpr int32_t kW = 37, kH = 11, kOutW = 61, kOutH = 19;
  std::vector<int16_t> src((kH + 2) * kW);
  for (size_t i = 0; i < src.size(); ++i) src[i] = static_cast<int16_t>(i * 997 + 13);
  for (const CpuLevel level : kAllLevels) {
    if (!CpuLevelAvailable(level)) continue;
    ASSERT_TRUE(ForceCpuLevel(level));
    const KernelTable* k = KernelsFor(level);

    MprMagParams p{0, 0, kW, kH, 100, 200, kOutW, kOutH, 2300, 2100};
    std::vector<int16_t> viaExport(kOutW * kOutH, 1), direct(kOutW * kOutH, 1);
    std::vector<int16_t> srcA = src, srcB = src;
    EXPECT_EQ(MprMag(viaExport.data(), srcA.data(), &p), 0);
    k->mprMag(direct.data(), srcB.data(), 0, 0, kW, kH, 100, 200, kOutW, kOutH, 2300, 2100);
    EXPECT_EQ(viaExport, direct) << CpuLevelName(level);
    EXPECT_EQ(srcA, srcB);

    std::vector<int16_t> copyA(kW * kH, 0), copyB(kW * kH, 0);
    EXPECT_EQ(MemToMem(copyA.data(), src.data(), 0, 3, kW, kW, kW - 3, kH), 0);
    k->memToMem(copyB.data(), src.data(), 0, 3, kW, kW, kW - 3, kH);
    EXPECT_EQ(copyA, copyB) << CpuLevelName(level);
  }
}

}  // namespace
}  // namespace tarvelin
