// The vector forms of the strided fill and copies against the reference
// forms, at every level this machine runs. Source and destination live in one
// buffer sized exactly to the voxels the reference touches and ending against
// an inaccessible page, so overlapping calls, over-reads and over-writes all
// show up.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <random>
#include <string>

#include "core/dispatch.h"
#include "guard_buffer.h"
#include "simd_forms.h"
#include "mem/mem.h"

namespace tarvelin {
namespace {

using test::GuardBuffer;

struct CopyCase {
  int64_t dstBase, srcBase;  // where dst and src point, in one shared space
  int32_t dstOffset, srcOffset, dstPitch, srcPitch, width, height;
  int32_t srcElementStep, srcRowStep;  // MemToMemT only
};

enum class Kind { kClear, kCopy, kCopyT };

// Calls `visit` with every index (in the shared space) the reference touches.
void Touched(const CopyCase& c, Kind kind, const std::function<void(int64_t)>& visit) {
  if (c.width <= 0) return;
  int64_t d = c.dstBase + c.dstOffset;
  int64_t s = c.srcBase + c.srcOffset;
  for (int32_t i = 0; i < c.height; ++i) {
    int64_t q = s;
    for (int32_t n = 0; n < c.width; ++n) {
      visit(d + n);
      if (kind == Kind::kCopy) visit(s + n);
      if (kind == Kind::kCopyT) visit(q);
      q += c.srcElementStep;
    }
    d += c.dstPitch;
    s += kind == Kind::kCopyT ? c.srcRowStep : c.srcPitch;
  }
}

void Run(const KernelTable& k, Kind kind, const CopyCase& c, int16_t* dst, const int16_t* src,
         int32_t value) {
  switch (kind) {
    case Kind::kClear:
      k.memClear(dst, c.dstOffset, c.width, c.height, c.dstPitch, value);
      break;
    case Kind::kCopy:
      k.memToMem(dst, src, c.dstOffset, c.srcOffset, c.dstPitch, c.srcPitch, c.width, c.height);
      break;
    case Kind::kCopyT:
      k.memToMemT(dst, src, c.dstOffset, c.srcOffset, c.dstPitch, c.width, c.height,
                  c.srcElementStep, c.srcRowStep);
      break;
  }
}

void Check(CpuLevel level, Kind kind, const CopyCase& c, uint32_t seed, const std::string& what) {
  const KernelTable* k = test::FormsFor(level);
  ASSERT_NE(k, nullptr);
  const KernelTable* ref = test::FormsFor(CpuLevel::kScalar);
  int64_t lo = std::min(c.dstBase, c.srcBase);
  int64_t hi = std::max(c.dstBase, c.srcBase) + 1;
  Touched(c, kind, [&](int64_t i) {
    lo = std::min(lo, i);
    hi = std::max(hi, i + 1);
  });
  const auto size = static_cast<size_t>(hi - lo);
  GuardBuffer a(size), b(size);
  std::mt19937 rng(seed);
  for (size_t i = 0; i < size; ++i) {
    const auto v = static_cast<int16_t>(i % 3 == 0 ? (i & 4 ? 32767 : -32768) : int(rng() & 0xFFFF));
    a[i] = b[i] = v;
  }
  const int32_t value = static_cast<int32_t>(rng());
  Run(*ref, kind, c, a.data() + (c.dstBase - lo), a.data() + (c.srcBase - lo), value);
  Run(*k, kind, c, b.data() + (c.dstBase - lo), b.data() + (c.srcBase - lo), value);
  for (size_t i = 0; i < size; ++i)
    ASSERT_EQ(b[i], a[i]) << what << ": voxel " << i << " of " << size;
}

class SimdMemTest : public ::testing::TestWithParam<CpuLevel> {
 protected:
  void SetUp() override {
    if (test::FormsFor(GetParam()) == nullptr) GTEST_SKIP() << CpuLevelName(GetParam()) << " unavailable";
  }
};

const int32_t kWidths[] = {-1, 0, 1, 7, 8, 9, 15, 16, 17, 31, 32, 33, 47, 100};

// Disjoint source and destination: every width around the vector lengths,
// offsets of +-1, pitches that run backwards, repeat a row or make rows overlap.
TEST_P(SimdMemTest, ShapeTable) {
  TARVELIN_SKIP_WITHOUT_OWN_FORM("memToMem");
  int id = 0;
  for (const int32_t w : kWidths) {
    const int32_t pitches[] = {w, w + 1, -w, 0, w - 1, 3 * w + 5};
    for (const int32_t pitch : pitches) {
      for (const int32_t off : {0, 1}) {
        const int32_t h = 3;
        CopyCase c{};
        c.dstBase = 0;
        c.srcBase = 5000;  // far apart
        c.dstOffset = off + 2 * std::max(0, -pitch) * h;
        c.srcOffset = 1 - off + 2 * std::max(0, -pitch) * h;
        c.dstPitch = pitch;
        c.srcPitch = -pitch + 1;
        c.srcOffset += 2 * std::max(0, pitch) * h;
        c.width = w;
        c.height = h;
        const std::string what = "w " + std::to_string(w) + " pitch " + std::to_string(pitch) +
                                 " off " + std::to_string(off);
        Check(GetParam(), Kind::kClear, c, static_cast<uint32_t>(++id), "clear " + what);
        Check(GetParam(), Kind::kCopy, c, static_cast<uint32_t>(++id), "copy " + what);
        for (const int32_t step : {1, -1, 0, 2, 7}) {
          c.srcElementStep = step;
          c.srcRowStep = pitch;
          c.srcOffset = 4 * 100 + std::max(0, -step) * w;
          Check(GetParam(), Kind::kCopyT, c, static_cast<uint32_t>(++id),
                "copyT step " + std::to_string(step) + " " + what);
        }
        if (HasFatalFailure()) return;
      }
    }
  }
}

// Source and destination in the same rows, a few voxels apart in either
// direction: the result is the one-voxel-at-a-time one (a destination one
// voxel after its source repeats the first voxel along the row).
TEST_P(SimdMemTest, OverlappingCopies) {
  TARVELIN_SKIP_WITHOUT_OWN_FORM("memToMem");
  int id = 0;
  for (const int32_t w : {9, 16, 17, 33, 64}) {
    for (const int64_t shift : {-33, -17, -16, -15, -8, -1, 0, 1, 7, 8, 15, 16, 17, 40}) {
      for (const int32_t step : {1, -1}) {
        CopyCase c{};
        c.dstBase = 200;
        c.srcBase = 200 + shift;
        c.dstPitch = w;
        c.srcPitch = w;
        c.width = w;
        c.height = 3;
        c.srcElementStep = step;
        c.srcRowStep = w;
        c.srcOffset = step < 0 ? w - 1 : 0;
        const std::string what = "w " + std::to_string(w) + " shift " + std::to_string(shift) +
                                 " step " + std::to_string(step);
        Check(GetParam(), Kind::kCopy, c, static_cast<uint32_t>(++id), "copy " + what);
        Check(GetParam(), Kind::kCopyT, c, static_cast<uint32_t>(++id), "copyT " + what);
        // Rows that walk into each other: the next row's source was just written.
        c.srcPitch = w + static_cast<int32_t>(shift);
        c.dstPitch = w - 1;
        c.srcRowStep = c.srcPitch;
        Check(GetParam(), Kind::kCopy, c, static_cast<uint32_t>(++id), "copy rows " + what);
        Check(GetParam(), Kind::kCopyT, c, static_cast<uint32_t>(++id), "copyT rows " + what);
        if (HasFatalFailure()) return;
      }
    }
  }
}

// Rows that follow each other on both sides (both pitches equal to the
// width), the blocks disjoint, touching end to start, or overlapping by one
// voxel, a row or most of the block, before or after: a disjoint block may be
// copied at once, an overlapping one only in the reference's order.
TEST_P(SimdMemTest, ContiguousBlocks) {
  TARVELIN_SKIP_WITHOUT_OWN_FORM("memToMem");
  int id = 0;
  for (const int32_t w : {8, 16, 17, 33, 64, 100}) {
    for (const int32_t h : {2, 3, 7}) {
      const int64_t block = int64_t{w} * h;
      const int64_t shifts[] = {-block - 50, -block, -block + 1, -w, -1, 1, w, block - 1, block,
                                block + 7};
      for (const int64_t shift : shifts) {
        CopyCase c{};
        c.dstBase = 2000;
        c.srcBase = 2000 + shift;
        c.dstOffset = 3;
        c.srcOffset = 3;
        c.dstPitch = w;
        c.srcPitch = w;
        c.width = w;
        c.height = h;
        c.srcElementStep = 1;
        c.srcRowStep = w;
        const std::string what = "w " + std::to_string(w) + " h " + std::to_string(h) +
                                 " shift " + std::to_string(shift);
        Check(GetParam(), Kind::kCopy, c, static_cast<uint32_t>(++id), "copy " + what);
        Check(GetParam(), Kind::kCopyT, c, static_cast<uint32_t>(++id), "copyT " + what);
        if (HasFatalFailure()) return;
      }
    }
  }
}

// Transposed copies (line step 1): destination row i is source column i,
// also mirrored, with the element step 0, with gapped or backwards
// destination rows, and over the source itself.
TEST_P(SimdMemTest, TransposeTable) {
  TARVELIN_SKIP_WITHOUT_OWN_FORM("memToMemT");
  int id = 0;
  // Rows longer than 32 are copied in several column blocks.
  for (const int32_t w : {1, 7, 8, 9, 15, 16, 17, 31, 33, 47, 64, 70}) {  // destination row length
    for (const int32_t h : {1, 7, 8, 9, 16, 23}) {            // destination rows
      const int32_t srcPitch = h + 2;
      for (const int32_t e : {srcPitch, -srcPitch, 0, 3}) {
        for (const int32_t pitch : {w, w + 3, -w, w - 1}) {
          for (const int64_t srcBase : {int64_t{5000}, int64_t{0}, int64_t{w / 2}}) {
            CopyCase c{};
            c.dstBase = 0;
            c.srcBase = srcBase;
            c.dstOffset = pitch < 0 ? -pitch * (h - 1) + 1 : 1;
            c.srcOffset = (e < 0 ? -e * (w - 1) : 0) + 1;
            c.dstPitch = pitch;
            c.width = w;
            c.height = h;
            c.srcElementStep = e;
            c.srcRowStep = 1;
            Check(GetParam(), Kind::kCopyT, c, static_cast<uint32_t>(++id),
                  "transpose w " + std::to_string(w) + " h " + std::to_string(h) + " step " +
                      std::to_string(e) + " pitch " + std::to_string(pitch) + " src at " +
                      std::to_string(srcBase));
            if (HasFatalFailure()) return;
          }
        }
      }
    }
  }
}

TEST_P(SimdMemTest, RandomCalls) {
  TARVELIN_SKIP_WITHOUT_OWN_FORM("memClear");
  std::mt19937 rng(7);
  auto uniform = [&](int32_t lo, int32_t hi) {
    return std::uniform_int_distribution<int32_t>(lo, hi)(rng);
  };
  for (int iter = 0; iter < 600; ++iter) {
    CopyCase c{};
    c.width = uniform(-2, 90);
    c.height = uniform(-1, 6);
    c.dstPitch = uniform(-120, 120);
    c.srcPitch = uniform(-120, 120);
    c.srcElementStep = uniform(0, 1) ? (uniform(0, 1) ? 1 : -1) : uniform(-130, 130);
    c.srcRowStep = uniform(-200, 200);
    c.dstOffset = uniform(0, 800);
    c.srcOffset = uniform(0, 800) + 130 * 90;
    c.dstBase = 0;
    c.srcBase = uniform(0, 2) == 0 ? uniform(-300, 300) : 40000;
    const Kind kind = static_cast<Kind>(iter % 3);
    Check(GetParam(), kind, c, static_cast<uint32_t>(iter), "random " + std::to_string(iter));
    if (HasFatalFailure()) return;
  }
}

INSTANTIATE_TEST_SUITE_P(Levels, SimdMemTest,
                         ::testing::Values(CpuLevel::kSse2, CpuLevel::kAvx2, CpuLevel::kNeon),
                         [](const ::testing::TestParamInfo<CpuLevel>& param) {
                           return std::string(CpuLevelName(param.param));
                         });

}  // namespace
}  // namespace tarvelin
