// The vector forms of the line gather (the first stage of MprSagiCoro)
// against the reference form, at every level this machine runs. Volume and
// intermediate image share one buffer sized exactly to the voxels the
// reference touches, ending against an inaccessible page.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>

#include "core/dispatch.h"
#include "core/fixed12.h"
#include "guard_buffer.h"
#include "simd_buffers.h"
#include "simd_forms.h"
#include "reformat/reformat.h"

namespace tarvelin {
namespace {

using test::GuardBuffer;

// tmp points at tmpBase and vol at volBase of one index space.
struct GatherCase {
  int64_t tmpBase, volBase;
  int32_t tmpOffset, volOffset, sampleStep, linesPerSlice, lineWidth, sampleCount, sliceCount;
};

void CheckGather(CpuLevel level, const GatherCase& c, uint32_t seed, const std::string& what) {
  const KernelTable* k = test::FormsFor(level);
  ASSERT_NE(k, nullptr);
  test::Span ar{std::min(c.tmpBase, c.volBase), std::max(c.tmpBase, c.volBase) + 1};
  const int32_t slicePitch = Mul32(c.linesPerSlice, c.lineWidth);
  int64_t t = c.tmpBase + c.tmpOffset;
  for (int32_t s = 0; s < c.sliceCount; ++s) {
    for (int32_t j = 0; j < c.sampleCount; ++j) {
      ar.Add(c.volBase + c.volOffset + int64_t{s} * slicePitch + int64_t{j} * c.sampleStep);
      ar.Add(t++);
    }
  }
  const auto size = static_cast<size_t>(ar.hi - ar.lo);
  GuardBuffer a(size), b(size);
  test::FillAlike(a, b, seed);
  GatherLines_C(a.data() + (c.tmpBase - ar.lo), a.data() + (c.volBase - ar.lo), c.tmpOffset,
                c.volOffset, c.sampleStep, c.linesPerSlice, c.lineWidth, c.sampleCount,
                c.sliceCount);
  k->gatherLines(b.data() + (c.tmpBase - ar.lo), b.data() + (c.volBase - ar.lo), c.tmpOffset,
                 c.volOffset, c.sampleStep, c.linesPerSlice, c.lineWidth, c.sampleCount,
                 c.sliceCount);
  for (size_t i = 0; i < size; ++i) ASSERT_EQ(b[i], a[i]) << what << ": voxel " << i;
}

class SimdGatherTest : public ::testing::TestWithParam<CpuLevel> {
 protected:
  void SetUp() override {
    if (test::FormsFor(GetParam()) == nullptr) GTEST_SKIP() << CpuLevelName(GetParam()) << " unavailable";
  }
};

// Coronal (step 1), sagittal (step = row pitch), mirrored, repeated and
// jumping lines, around the vector lengths; slices closer than a line.
TEST_P(SimdGatherTest, ShapeTable) {
  TARVELIN_SKIP_WITHOUT_OWN_FORM("gatherLines");
  int id = 0;
  for (const int32_t count : {-1, 0, 1, 7, 8, 9, 15, 16, 17, 33, 64}) {
    for (const int32_t step : {1, -1, 0, 37, -37, 3}) {
      for (const int32_t slices : {0, 1, 3}) {
        GatherCase c{};
        c.tmpBase = 0;
        c.volBase = 5000;
        c.tmpOffset = 1;
        c.volOffset = std::max(0, -step) * std::max(count, 0) + 1;
        c.sampleStep = step;
        c.linesPerSlice = 5;
        c.lineWidth = 41;
        c.sampleCount = count;
        c.sliceCount = slices;
        CheckGather(GetParam(), c, static_cast<uint32_t>(++id),
                    "count " + std::to_string(count) + " step " + std::to_string(step) +
                        " slices " + std::to_string(slices));
        if (HasFatalFailure()) return;
      }
    }
  }
}

// The intermediate image written over the volume lines still to be read.
TEST_P(SimdGatherTest, Overlapping) {
  TARVELIN_SKIP_WITHOUT_OWN_FORM("gatherLines");
  int id = 0;
  for (const int32_t step : {1, 2, -1}) {
    for (const int64_t shift : {-20, -1, 0, 1, 5, 16, 17}) {
      GatherCase c{};
      c.tmpBase = 200 + shift;
      c.volBase = 200;
      c.volOffset = step < 0 ? 40 : 0;
      c.sampleStep = step;
      c.linesPerSlice = 1;
      c.lineWidth = 20;
      c.sampleCount = 20;
      c.sliceCount = 3;
      CheckGather(GetParam(), c, static_cast<uint32_t>(++id),
                  "step " + std::to_string(step) + " shift " + std::to_string(shift));
      if (HasFatalFailure()) return;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Levels, SimdGatherTest,
                         ::testing::Values(CpuLevel::kSse2, CpuLevel::kAvx2, CpuLevel::kNeon),
                         [](const ::testing::TestParamInfo<CpuLevel>& param) {
                           return std::string(CpuLevelName(param.param));
                         });

}  // namespace
}  // namespace tarvelin
