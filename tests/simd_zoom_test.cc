// The vector forms of the axial zooms against the reference forms, voxel for
// voxel, at every level this machine runs. Every case runs on buffers sized
// exactly to what the reference reads and writes, ending against an
// inaccessible page, so a vector form that reads or writes one voxel more
// faults.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "core/dispatch.h"
#include "core/fixed12.h"
#include "guard_buffer.h"
#include "simd_forms.h"
#include "zoom/zoom.h"

namespace tarvelin {
namespace {

using test::GuardBuffer;

struct ZoomCase {
  int32_t srcWidth, srcHeight, srcOffset, dstOffset;
  int32_t startX, startY, dstWidth, dstHeight, stepX, stepY;
  int32_t fillValue;  // MprMagA only
};

// kMax/kMin: constant 32767 (whose result 32768 is stored as -32768) and -32768.
enum class Pattern { kRandom, kExtremes, kRamp, kMax, kMin };

// The reference's footprint in the source, relative to src: [lo, hi).
struct Span {
  int64_t lo, hi;
};

Span SourceSpan(const ZoomCase& c, bool bounded) {
  // Guard rows: row srcHeight - 1 read, rows srcHeight and srcHeight + 1 written.
  int64_t lo = std::min<int64_t>(0, int64_t{c.srcHeight - 1} * c.srcWidth);
  int64_t hi = int64_t{c.srcHeight + 2} * c.srcWidth;
  int32_t y = c.startY;
  for (int32_t m = 0; m < c.dstHeight; ++m, y = Add32(y, c.stepY)) {
    const int32_t yi = IntPart(y);
    if (bounded && (yi < 0 || yi >= c.srcHeight)) continue;
    int32_t x = c.startX;
    for (int32_t n = 0; n < c.dstWidth; ++n, x = Add32(x, c.stepX)) {
      const int32_t xi = IntPart(x);
      if (bounded && (xi < 0 || xi >= c.srcWidth)) continue;
      const int64_t p = c.srcOffset + int64_t{yi} * c.srcWidth + xi;
      lo = std::min(lo, p);
      hi = std::max(hi, p + c.srcWidth + 2);
    }
  }
  return {lo, hi};
}

int16_t Voxel(Pattern pattern, std::mt19937& rng, int64_t i) {
  switch (pattern) {
    case Pattern::kRandom: return static_cast<int16_t>(rng() & 0xFFFF);
    case Pattern::kExtremes: return (i & 1) ? int16_t{32767} : int16_t{-32768};
    case Pattern::kMax: return 32767;
    case Pattern::kMin: return -32768;
    case Pattern::kRamp: break;
  }
  return static_cast<int16_t>(i * 7 - 1000);
}

// Runs the reference and `level`'s form on identical buffers and compares
// the whole source (guard rows) and destination buffers.
void CheckZoom(CpuLevel level, const ZoomCase& c, bool bounded, Pattern pattern, uint32_t seed,
               const std::string& what) {
  const KernelTable* k = test::FormsFor(level);
  ASSERT_NE(k, nullptr);
  const Span span = SourceSpan(c, bounded);
  const auto srcVoxels = static_cast<size_t>(span.hi - span.lo);
  const auto dstVoxels = static_cast<size_t>(int64_t{c.dstOffset} + int64_t{c.dstWidth} * c.dstHeight);
  GuardBuffer srcRef(srcVoxels), srcOut(srcVoxels), dstRef(dstVoxels), dstOut(dstVoxels);
  std::mt19937 rng(seed);
  for (size_t i = 0; i < srcVoxels; ++i)
    srcRef[i] = srcOut[i] = Voxel(pattern, rng, static_cast<int64_t>(i));
  for (size_t i = 0; i < dstVoxels; ++i) dstRef[i] = dstOut[i] = static_cast<int16_t>(0x5A5A ^ i);
  int16_t* sRef = srcRef.data() - span.lo;
  int16_t* sOut = srcOut.data() - span.lo;
  if (bounded) {
    MprMagA_C(dstRef.data(), sRef, c.dstOffset, c.srcOffset, c.srcWidth, c.srcHeight, c.startX,
              c.startY, c.dstWidth, c.dstHeight, c.stepX, c.stepY, c.fillValue);
    k->mprMagA(dstOut.data(), sOut, c.dstOffset, c.srcOffset, c.srcWidth, c.srcHeight, c.startX,
               c.startY, c.dstWidth, c.dstHeight, c.stepX, c.stepY, c.fillValue);
  } else {
    MprMag_C(dstRef.data(), sRef, c.dstOffset, c.srcOffset, c.srcWidth, c.srcHeight, c.startX,
             c.startY, c.dstWidth, c.dstHeight, c.stepX, c.stepY);
    k->mprMag(dstOut.data(), sOut, c.dstOffset, c.srcOffset, c.srcWidth, c.srcHeight, c.startX,
              c.startY, c.dstWidth, c.dstHeight, c.stepX, c.stepY);
  }
  for (size_t i = 0; i < dstVoxels; ++i) {
    ASSERT_EQ(dstOut[i], dstRef[i]) << what << ": dst voxel " << i << " (column "
                                    << (static_cast<int64_t>(i) - c.dstOffset) % std::max(1, c.dstWidth)
                                    << ")";
  }
  for (size_t i = 0; i < srcVoxels; ++i) ASSERT_EQ(srcOut[i], srcRef[i]) << what << ": src " << i;
}

constexpr int32_t kOne = 4096;

// Shapes that break vector code: widths around the group of 8 and the
// 16-voxel window, odd offsets, phase 0, negative, zero and jumping steps,
// windows that end at the last voxel read.
const ZoomCase kCases[] = {
    // srcW srcH srcOff dstOff startX startY dstW dstH stepX stepY fill
    {5, 4, 0, 0, 0, 0, 10, 8, 2048, 2048, 7},
    {5, 4, 0, 0, 900, 300, 3, 2, 3 * 512, 700, 7},
    {5, 4, 7, 3, 0, 0, 10, 8, 2048, 2048, 7},
    {1, 3, 0, 0, 0, 0, 4, 4, 1024, 1024, 7},
    {64, 40, 0, 0, 0, 0, 1, 80, 2048, 2048, 7},
    {64, 40, 0, 1, 0, 0, 7, 80, 2048, 2048, 7},
    {64, 40, 0, 0, 0, 0, 8, 80, 2048, 2048, 7},
    {64, 40, 1, 0, 0, 0, 9, 80, 2048, 2048, 7},
    {64, 40, 0, 0, 0, 0, 15, 80, 2048, 2048, 7},
    {64, 40, 0, 0, 0, 0, 16, 80, 2048, 2048, 7},
    {64, 40, 0, 0, 100, 0, 17, 80, 2048, 2048, 7},
    {64, 40, 0, 0, 0, 0, 127, 79, 2048, 2048, 7},
    {64, 40, 0, 0, 0, 0, 128, 80, 2048, 2048, 7},
    {64, 40, -1, 0, kOne, 0, 126, 78, 2048, 2048, 7},
    {64, 40, 0, 0, 0, 0, 32, 20, 8192, 8192, 7},        // 0.5x: the window is exactly full
    {64, 40, 0, 0, 123, 77, 31, 20, 8191, 8192, 7},
    {64, 40, 0, 0, 0, 0, 31, 20, 8193, 8192, 7},        // just too far apart for the window
    {64, 40, 0, 0, 0, 0, 87, 29, 2990, 2990, 7},        // about 1.37x
    {64, 40, 0, 0, 63 * kOne + 100, 39 * kOne, 70, 40, -2048, -2048, 7},  // mirrored
    {64, 40, 0, 0, 63 * kOne + 4095, 0, 33, 40, -8192, 4096, 7},
    {64, 40, 0, 0, 5 * kOne + 17, 3 * kOne, 40, 30, 0, 0, 7},   // zero steps
    {64, 40, 0, 0, 0, 0, 9, 5, 7 * kOne + 13, 9 * kOne, 7},     // jumps
    {300, 3, 0, 0, 0, 0, 600, 6, 2048, 2048, 7},              // a longer row than one strip
    {1100, 2, 0, 0, 0, 0, 1100, 3, 4096, 1000, 7},            // phase (0, 0) everywhere
    {64, 40, 0, 0, -(kOne + 300), kOne, 24, 10, 2048, 2048, 7},  // reads before the row start
    {64, 40, 0, 0, -(6 * kOne), -(2 * kOne), 100, 50, 2048, 2048, -7},
    {64, 40, 0, 0, 60 * kOne, 37 * kOne, 40, 20, 2048, 2048, 0x12345},
    {17, 17, 0, 0, 0, 0, 33, 33, 2048, 2048, 7},              // row span of exactly 17 voxels
    {16, 16, 0, 0, 0, 0, 31, 31, 2048, 2048, 7},              // too narrow for the window
};

const Pattern kPatterns[] = {Pattern::kRandom, Pattern::kExtremes, Pattern::kRamp, Pattern::kMax,
                             Pattern::kMin};

class SimdZoomTest : public ::testing::TestWithParam<CpuLevel> {
 protected:
  void SetUp() override {
    if (test::FormsFor(GetParam()) == nullptr) GTEST_SKIP() << CpuLevelName(GetParam()) << " unavailable";
  }
};

TEST_P(SimdZoomTest, MprMagShapeTable) {
  TARVELIN_SKIP_WITHOUT_OWN_FORM("mprMag");
  for (size_t i = 0; i < std::size(kCases); ++i)
    for (const Pattern p : kPatterns)
      CheckZoom(GetParam(), kCases[i], false, p, static_cast<uint32_t>(i),
                "case " + std::to_string(i) + " pattern " + std::to_string(static_cast<int>(p)));
}

TEST_P(SimdZoomTest, MprMagAShapeTable) {
  TARVELIN_SKIP_WITHOUT_OWN_FORM("mprMagA");
  for (size_t i = 0; i < std::size(kCases); ++i)
    for (const Pattern p : kPatterns)
      CheckZoom(GetParam(), kCases[i], true, p, static_cast<uint32_t>(i),
                "case " + std::to_string(i) + " pattern " + std::to_string(static_cast<int>(p)));
}

// Positions that wrap around 2^32 within a row or down the rows: the vector
// forms must give the reference's voxels there too.
TEST_P(SimdZoomTest, WrappingPositions) {
  TARVELIN_SKIP_WITHOUT_OWN_FORM("mprMag");
  const ZoomCase cases[] = {
      {1, 2, 0, 0, INT32_MAX - 3 * 2048, 0, 8, 2, 2048, 0, 7},
      {1, 2, 0, 0, 0, INT32_MAX - 2048, 3, 3, 0, 2048, 7},
      {1, 2, 0, 0, INT32_MIN + 4096, 0, 9, 1, -4096 * 3, 0, 7},
  };
  for (const ZoomCase& c : cases) {
    CheckZoom(GetParam(), c, false, Pattern::kRandom, 1, "wrap");
    CheckZoom(GetParam(), c, true, Pattern::kRandom, 1, "wrap bounded");
  }
}

// Randomized in-contract calls: any slice, pan, zoom or mirror, offsets.
TEST_P(SimdZoomTest, RandomCalls) {
  TARVELIN_SKIP_WITHOUT_OWN_FORM("mprMag");
  std::mt19937 rng(20261222);
  auto uniform = [&](int32_t lo, int32_t hi) {
    return std::uniform_int_distribution<int32_t>(lo, hi)(rng);
  };
  for (int iter = 0; iter < 400; ++iter) {
    ZoomCase c{};
    c.srcWidth = uniform(1, 90);
    c.srcHeight = uniform(1, 30);
    c.srcOffset = uniform(0, 3) == 0 ? uniform(-5, 40) : 0;
    c.dstOffset = uniform(0, 3);
    c.dstWidth = uniform(0, 150);
    c.dstHeight = uniform(0, 12);
    const int32_t stepChoices[] = {2048, 4096, 8192, 2990, 1024, 1, 0};
    c.stepX = uniform(0, 2) == 0 ? stepChoices[uniform(0, 6)] : uniform(-3 * kOne, 3 * kOne);
    if (uniform(0, 4) == 0) c.stepX = -c.stepX;
    c.stepY = uniform(-2 * kOne, 2 * kOne);
    c.startX = uniform(-3 * kOne, (c.srcWidth + 3) * kOne);
    c.startY = uniform(-3 * kOne, (c.srcHeight + 3) * kOne);
    c.fillValue = static_cast<int32_t>(rng());
    const Pattern p = kPatterns[uniform(0, 4)];
    const bool bounded = (iter & 1) != 0;
    CheckZoom(GetParam(), c, bounded, p, static_cast<uint32_t>(iter),
              "random " + std::to_string(iter));
    if (HasFatalFailure()) return;
  }
}

INSTANTIATE_TEST_SUITE_P(Levels, SimdZoomTest,
                         ::testing::Values(CpuLevel::kSse2, CpuLevel::kAvx2, CpuLevel::kNeon),
                         [](const ::testing::TestParamInfo<CpuLevel>& param) {
                           return std::string(CpuLevelName(param.param));
                         });

}  // namespace
}  // namespace tarvelin
