// The vector forms of the oblique samplers against the reference forms, voxel
// for voxel, at every level this machine runs: the line sampler of the
// oblique axial reformat and the oblique plane across slices. Every buffer
// (volume, intermediate or output image, blend records) is sized exactly to
// what the reference reads or writes and ends against an inaccessible page,
// so a vector form that touches one element more faults.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "core/dispatch.h"
#include "core/fixed12.h"
#include "simd_buffers.h"
#include "simd_forms.h"
#include "reformat/reformat.h"

namespace tarvelin {
namespace {

// Case labels built by appending (GCC 12's -Wrestrict misreads the inlined
// insert of `"text" + std::string` in the 32-bit MinGW build).
std::string Join(std::initializer_list<std::string_view> parts) {
  std::string s;
  for (std::string_view part : parts) s.append(part);
  return s;
}

using test::GuardBuffer;

using test::GuardedRecords;
using test::kPatterns;
using test::Pattern;
using test::Span;
using test::Twin;
using test::Voxel;

class SimdReformatTest : public ::testing::TestWithParam<CpuLevel> {
 protected:
  void SetUp() override {
    if (test::FormsFor(GetParam()) == nullptr) GTEST_SKIP() << CpuLevelName(GetParam()) << " unavailable";
  }
  const KernelTable& K() const { return *test::FormsFor(GetParam()); }
};

// ---------------------------------------------------------------------------
// Line sampler (first stage of the oblique axial reformat).

struct LineCase {
  int32_t tmpOffset, volOffset, sliceWidth, sliceHeight, sampleCount, sliceCount;
  int32_t stepX, stepY, startX, startY;
};

Span LineReads(const LineCase& c) {
  Span s;
  const int32_t pitch = Mul32(c.sliceWidth, c.sliceHeight);
  int64_t v = c.volOffset;
  for (int32_t k = 0; k < c.sliceCount; ++k, v += pitch) {
    int32_t x = c.startX, y = c.startY;
    for (int32_t j = 0; j < c.sampleCount; ++j, x = Add32(x, c.stepX), y = Add32(y, c.stepY)) {
      const int64_t cell = v + Add32(Mul32(IntPart(y), c.sliceWidth), IntPart(x));
      for (const int64_t d : {int64_t{0}, int64_t{1}, int64_t{c.sliceWidth}, int64_t{c.sliceWidth} + 1})
        s.Add(cell + d);
    }
  }
  return s;
}

void CheckLine(const KernelTable& k, const LineCase& c, Pattern pattern, uint32_t seed,
               const std::string& what) {
  SCOPED_TRACE(what);
  Twin vol(LineReads(c));
  vol.Fill(pattern, seed);
  Span written;
  if (c.sampleCount > 0 && c.sliceCount > 0) {
    written.Add(c.tmpOffset);
    written.Add(c.tmpOffset + int64_t{c.sampleCount} * c.sliceCount - 1);
  }
  Twin tmp(written);
  tmp.Fill(Pattern::kRamp, 0);
  SampleLine_C(tmp.Ref(), vol.Ref(), c.tmpOffset, c.volOffset, c.sliceWidth, c.sliceHeight,
               c.sampleCount, c.sliceCount, c.stepX, c.stepY, c.startX, c.startY);
  k.sampleLine(tmp.Out(), vol.Out(), c.tmpOffset, c.volOffset, c.sliceWidth, c.sliceHeight,
               c.sampleCount, c.sliceCount, c.stepX, c.stepY, c.startX, c.startY);
  ASSERT_EQ(tmp.Mismatch(), -1);
  ASSERT_EQ(vol.Mismatch(), -1) << "volume written";
}

constexpr int32_t kOne = kFixed12One;

// Widths 1, lanes - 1, lanes, lanes + 1 for 4 and 8 lanes, odd widths, runs
// longer than the cached run; steps positive, negative, zero and jumping;
// positions at column/row -1, at the last column/row and just past them.
const LineCase kLineCases[] = {
    // tmpOff volOff  sw   sh   n     slices stepX        stepY       startX          startY
    {0, 0, 4, 4, 3, 2, 3072, 2048, 2048, 1024},
    {0, 0, 16, 16, 1, 3, 1000, 700, 5 * kOne + 123, 3 * kOne},
    {1, 0, 16, 16, 3, 2, 1000, 700, 5 * kOne, 3 * kOne},
    {0, 1, 16, 16, 4, 2, -1000, 700, 9 * kOne, 3 * kOne},
    {-1, -1, 16, 16, 5, 2, 1000, -700, 5 * kOne, 9 * kOne},
    {0, 0, 16, 16, 7, 3, 3333, 0, 0, 7 * kOne},
    {0, 0, 16, 16, 8, 3, 0, 1777, 3 * kOne + 77, 0},
    {0, 0, 16, 16, 9, 2, 0, 0, 3 * kOne + 0x900, 4 * kOne + 0x500},
    {3, 17, 16, 16, 15, 2, 700, 300, 0, 0},
    {0, 0, 16, 16, 16, 2, -700, -300, 15 * kOne + 4095, 15 * kOne + 4095},
    {0, 0, 16, 16, 17, 2, 600, 600, 0, 0},
    {5, 0, 33, 9, 33, 4, 4096, 0, -kOne / 4, 1 * kOne},         // column -1: previous row
    {0, 0, 33, 9, 31, 2, 0, 4096, 32 * kOne + 0x300, -kOne},    // last column, row -1
    {0, 0, 33, 9, 12, 2, 0, 1024, 33 * kOne, 5 * kOne},         // just past the last column
    {0, 0, 33, 9, 12, 2, 512, 0, 20 * kOne, 8 * kOne + 3000},   // last row: next slice below
    {0, 0, 33, 9, 12, 2, 512, 0, 20 * kOne, 9 * kOne},          // just past the last row
    {0, 0, 64, 64, 40, 2, 9 * kOne + 5, -7 * kOne - 3, 0, 63 * kOne},  // jumps
    {0, 0, 512, 4, 513, 2, 4096 - 1, 0, 0, kOne},               // one more than a run
    {0, 0, 700, 3, 1025, 2, 2730, 0, 0, kOne},                  // three runs
    {0, 0, 40, 30, 200, 1, -kOne / 3, kOne / 7, 39 * kOne, 2 * kOne},
    {0, 0, 16, 16, 0, 3, 1000, 700, 0, 0},                      // nothing sampled
    {0, 0, 16, 16, 5, 0, 1000, 700, 0, 0},
    {0, 0, 16, 16, -4, 2, 1000, 700, 0, 0},
    {0, 0, 16, 16, 6, -1, 1000, 700, 0, 0},
    {0, 0, 16, 16, 11, 2, kOne, kOne, 0, 0},                    // phase (0, 0) throughout
};

TEST_P(SimdReformatTest, LineShapeTable) {
  TARVELIN_SKIP_WITHOUT_OWN_FORM("sampleLine");
  for (size_t i = 0; i < std::size(kLineCases); ++i)
    for (const Pattern p : kPatterns)
      CheckLine(K(), kLineCases[i], p, static_cast<uint32_t>(i),
                Join({"line case ", std::to_string(i), " pattern ", std::to_string(static_cast<int>(p))}));
}

// The sampler takes slices two at a time (an odd last one alone) and, in
// each block, touches the line a fixed number of samples on, in the same
// slices or, near a run's end, in the next pair: slice counts odd and even,
// run lengths around that distance and around a block, runs longer than the
// cached run, lines that leave a small slice (the touched voxel outside the
// buffer) and slice pitches of 0 and below 0.
TEST_P(SimdReformatTest, LineSlicePairsAndLookAhead) {
  TARVELIN_SKIP_WITHOUT_OWN_FORM("sampleLine");
  for (const int32_t slices : {1, 2, 3, 4, 5, 7}) {
    for (const int32_t n : {1, 7, 8, 9, 24, 31, 32, 33, 39, 40, 41, 47, 64, 65, 511, 512, 513, 545}) {
      const LineCase c{2, 3, 48, 40, n, slices, 3547, 2048, 1 * kOne + 77, 3 * kOne + 99};
      CheckLine(K(), c, Pattern::kRandom, static_cast<uint32_t>(n * 8 + slices),
                Join({"slices ", std::to_string(slices), " samples ", std::to_string(n)}));
    }
  }
  // Slices that repeat (height 0: pitch 0) or run backwards (negative pitch).
  const LineCase repeats[] = {
      {0, 0, 40, 0, 50, 5, 3000, 500, 2 * kOne, 3 * kOne},
      {0, 4 * 40 * 9, 40, -9, 70, 5, 2000, 400, 1 * kOne, 2 * kOne},
      {0, 0, 1024, 2, 600, 3, 4096 + 300, 0, 0, 0},  // the next pair's touch past the volume
  };
  for (const LineCase& c : repeats) CheckLine(K(), c, Pattern::kExtremes, 7, "repeating slices");
}

// Positions that wrap around 2^32 along the line.
TEST_P(SimdReformatTest, LineWrappingPositions) {
  TARVELIN_SKIP_WITHOUT_OWN_FORM("sampleLine");
  const LineCase cases[] = {
      {0, 0, 2, 2, 9, 2, 2048, 0, INT32_MAX - 3 * 2048, 0},
      {0, 0, 2, 2, 9, 2, 0, 2048, 0, INT32_MAX - 3 * 2048},
      {0, 0, 2, 2, 10, 2, -4096, 0, INT32_MIN + 4 * 4096, 0},
  };
  for (const LineCase& c : cases) CheckLine(K(), c, Pattern::kRandom, 1, "wrap");
}

TEST_P(SimdReformatTest, LineRandomCalls) {
  TARVELIN_SKIP_WITHOUT_OWN_FORM("sampleLine");
  std::mt19937 rng(20261222);
  auto uni = [&](int32_t lo, int32_t hi) {
    return std::uniform_int_distribution<int32_t>(lo, hi)(rng);
  };
  for (int n = 0; n < 300; ++n) {
    LineCase c{};
    c.sliceWidth = uni(1, 48);
    c.sliceHeight = uni(1, 24);
    c.sliceCount = uni(1, 4);
    c.sampleCount = uni(1, 90);
    c.tmpOffset = uni(-3, 3);
    c.volOffset = uni(-5, 5);
    c.startX = uni(-2 * kOne, (c.sliceWidth + 1) * kOne);
    c.startY = uni(-2 * kOne, (c.sliceHeight + 1) * kOne);
    c.stepX = uni(-2 * kOne, 2 * kOne);
    c.stepY = uni(-2 * kOne, 2 * kOne);
    CheckLine(K(), c, n % 5 == 0 ? Pattern::kExtremes : Pattern::kRandom, static_cast<uint32_t>(n),
              Join({"random line ", std::to_string(n)}));
  }
}

// ---------------------------------------------------------------------------
// Oblique plane across slices.

struct PlaneCase {
  int32_t dstOffset, volOffset, sliceWidth, sliceHeight, dstWidth, dstHeight;
  int32_t startX, startY, stepX, stepY, rowStepX, rowStepY, fillValue;
  std::vector<SliceBlend> blends;  // dstHeight entries
};

Span PlaneReads(const PlaneCase& c) {
  Span s;
  const int32_t pitch = Mul32(c.sliceWidth, c.sliceHeight);
  int32_t rowX = c.startX, rowY = c.startY;
  for (int32_t i = 0; i < c.dstHeight; ++i) {
    const int64_t base = Add32(c.volOffset, Mul32(c.blends[static_cast<size_t>(i)].index, pitch));
    int32_t x = rowX, y = rowY;
    for (int32_t j = 0; j < c.dstWidth; ++j, x = Add32(x, c.stepX), y = Add32(y, c.stepY)) {
      const int32_t xi = IntPart(x), yi = IntPart(y);
      if (yi < 0 || yi >= c.sliceHeight || xi < 0 || xi >= c.sliceWidth) continue;
      const int64_t p = base + int64_t{yi} * c.sliceWidth + xi;
      for (const int64_t d : {int64_t{0}, int64_t{pitch}})
        for (const int64_t e : {int64_t{0}, int64_t{1}, int64_t{c.sliceWidth}, int64_t{c.sliceWidth} + 1})
          s.Add(p + d + e);
    }
    rowX = Add32(rowX, c.rowStepX);
    rowY = Add32(rowY, c.rowStepY);
  }
  return s;
}

void CheckPlane(const KernelTable& k, const PlaneCase& c, Pattern pattern, uint32_t seed,
                const std::string& what) {
  SCOPED_TRACE(what);
  Twin vol(PlaneReads(c));
  vol.Fill(pattern, seed);
  Span written;
  if (c.dstWidth > 0 && c.dstHeight > 0) {
    written.Add(c.dstOffset);
    written.Add(c.dstOffset + int64_t{kCrossSliceRowPitch} * (c.dstHeight - 1) + c.dstWidth - 1);
  }
  Twin dst(written);
  dst.Fill(Pattern::kRamp, 0);
  const size_t rows = static_cast<size_t>(std::max(c.dstHeight, 0));
  GuardedRecords<SliceBlend> blends(rows);
  if (rows > 0) std::memcpy(blends.data(), c.blends.data(), rows * sizeof(SliceBlend));
  MprOblSagiCoro_C(dst.Ref(), vol.Ref(), c.dstOffset, c.volOffset, c.sliceWidth, c.sliceHeight,
                   c.dstWidth, c.dstHeight, c.startX, c.startY, c.stepX, c.stepY, c.rowStepX,
                   c.rowStepY, c.fillValue, blends.data());
  k.mprOblSagiCoro(dst.Out(), vol.Out(), c.dstOffset, c.volOffset, c.sliceWidth, c.sliceHeight,
                   c.dstWidth, c.dstHeight, c.startX, c.startY, c.stepX, c.stepY, c.rowStepX,
                   c.rowStepY, c.fillValue, blends.data());
  ASSERT_EQ(dst.Mismatch(), -1);
  ASSERT_EQ(vol.Mismatch(), -1) << "volume written";
}

std::vector<SliceBlend> Blends(int32_t rows, int16_t index, std::vector<int16_t> weights) {
  std::vector<SliceBlend> b;
  for (int32_t i = 0; i < rows; ++i)
    b.push_back({index, weights[static_cast<size_t>(i) % weights.size()]});
  return b;
}

std::vector<PlaneCase> PlaneCases() {
  const std::vector<int16_t> w = {0, 1, 16, 32, 48, 63, 64, 65, -3, 999, -999, 300};
  const std::vector<int16_t> extreme = {-32768, -32704, -32703, 32767, -1, 128};
  std::vector<PlaneCase> cases;
  // dstOff volOff sw sh dstW dstH startX startY stepX stepY rowStepX rowStepY fill blends
  for (const int32_t width : {1, 3, 4, 5, 7, 8, 9, 15, 16, 17, 31}) {
    cases.push_back({0, 0, 20, 12, width, 3, 2 * kOne + 100, kOne, 2100, 900, 300, 2 * kOne, 7,
                     Blends(3, 0, w)});
  }
  // Plane leaving the slice on every side (lanes partly inside), fill
  // values with bits above 16.
  cases.push_back({1, 0, 12, 10, 40, 14, -3 * kOne, -2 * kOne, 1500, 700, 300, kOne, 65536 + 5,
                   Blends(14, 0, w)});
  cases.push_back({0, 1, 12, 10, 37, 6, 14 * kOne, 11 * kOne, -1500, -700, -300, -kOne, -1,
                   Blends(6, 1, w)});
  // Edges: last column and last row are inside whatever their phase; one
  // unit further is outside, and so is -1.
  cases.push_back({0, 0, 3, 2, 9, 2, 3 * kOne - 1, 0, 0, 1024, 0, 2 * kOne - 1, -7, Blends(2, 0, w)});
  cases.push_back({0, 0, 3, 2, 9, 2, 3 * kOne - 1 - 4 * 1, 0, 1, 0, 0, 0, -7, Blends(2, 0, w)});
  cases.push_back({0, 0, 3, 2, 9, 2, -9, -1, 1, 0, 0, 1, -7, Blends(2, 0, w)});
  cases.push_back({0, 0, 3, 2, 5, 2, 10240, 0, 0, 0, -10240, 6144, 0, Blends(2, 0, {0})});
  // Negative slice index: slice -1 with volOffset one slice pitch.
  cases.push_back({0, 40 * 30, 40, 30, 23, 4, kOne, kOne, kOne / 2, kOne / 3, 0, kOne, 9,
                   Blends(4, -1, w)});
  // Extreme weights, including those where 64 - w does not fit int16.
  cases.push_back({0, 0, 20, 12, 21, 6, 0, 0, 2900, 1300, 0, kOne, 0, Blends(6, 0, extreme)});
  // Rows wider than 512 overlap the next row.
  cases.push_back({0, 0, 600, 3, 514, 2, 0, kOne / 2, kOne, 0, 7, kOne, 3, Blends(2, 0, {5, 60})});
  cases.push_back({0, 0, 40, 30, 512, 3, 0, 0, 100, 50, kOne, kOne, 3, Blends(3, 0, w)});
  // Zero and negative steps, phase (0, 0) everywhere.
  cases.push_back({0, 0, 20, 12, 17, 4, 5 * kOne, 5 * kOne, 0, 0, 0, 0, 0, Blends(4, 0, w)});
  cases.push_back({0, 0, 20, 12, 17, 4, 19 * kOne, 11 * kOne, -kOne, -kOne, -kOne, 0, 0,
                   Blends(4, 0, w)});
  // Rows stepping exactly one voxel along x (runs of consecutive voxels):
  // widths around 8 and 16, rows entering and leaving the slice in x and y,
  // a run ending on the last column, phase (0, 0), weights far outside 0..64.
  for (const int32_t width : {1, 8, 15, 16, 17, 31, 32, 33, 47, 64, 100}) {
    cases.push_back({0, 0, 70, 9, width, 12, 3 * kOne + 0x5A0, -2 * kOne + 0x123, kOne, 0, 0x3F0,
                     kOne - 0x77, 5, Blends(12, 0, w)});
  }
  cases.push_back({0, 0, 40, 8, 60, 6, -5 * kOne - 0x300, 2 * kOne, kOne, 0, 0, kOne, -3,
                   Blends(6, 0, w)});
  cases.push_back({0, 0, 40, 8, 40, 4, 8 * kOne + 0x800, 7 * kOne + 0x400, kOne, 0, 0, 0, 1,
                   Blends(4, 0, w)});   // run reaching column 39 of row 7, the volume's end
  cases.push_back({0, 0, 40, 8, 32, 4, 8 * kOne, kOne, kOne, 0, 0, kOne, 1, Blends(4, 0, extreme)});
  cases.push_back({1, 40 * 8, 40, 8, 33, 4, 0, kOne, kOne, 0, kOne, kOne / 2, 1, Blends(4, -1, w)});
  // Nothing written; a slice of no width or height gives only fill.
  cases.push_back({0, 0, 20, 12, 0, 3, 0, 0, 1, 1, 1, 1, 0, Blends(3, 0, w)});
  cases.push_back({0, 0, 20, 12, -5, 3, 0, 0, 1, 1, 1, 1, 0, Blends(3, 0, w)});
  cases.push_back({0, 0, 20, 12, 9, 0, 0, 0, 1, 1, 1, 1, 0, {}});
  cases.push_back({0, 0, 20, 12, 9, -2, 0, 0, 1, 1, 1, 1, 0, {}});
  cases.push_back({0, 0, 0, 12, 9, 2, 0, 0, 1, 1, 1, 1, 4, Blends(2, 0, w)});
  cases.push_back({0, 0, 20, -1, 9, 2, 0, 0, 1, 1, 1, 1, 4, Blends(2, 0, w)});
  return cases;
}

TEST_P(SimdReformatTest, PlaneShapeTable) {
  TARVELIN_SKIP_WITHOUT_OWN_FORM("mprOblSagiCoro");
  const std::vector<PlaneCase> cases = PlaneCases();
  for (size_t i = 0; i < cases.size(); ++i)
    for (const Pattern p : kPatterns)
      CheckPlane(K(), cases[i], p, static_cast<uint32_t>(i),
                 Join({"plane case ", std::to_string(i), " pattern ", std::to_string(static_cast<int>(p))}));
}

TEST_P(SimdReformatTest, PlaneWrappingPositions) {
  TARVELIN_SKIP_WITHOUT_OWN_FORM("mprOblSagiCoro");
  // Positions that wrap from INT32_MAX to INT32_MIN go from inside (huge
  // slice) to outside; the forms must agree on where.
  const PlaneCase cases[] = {
      {0, 0, 1 << 19, 1, 12, 2, INT32_MAX - 5 * 4096, 0, 4096, 0, 0, 0, 11, Blends(2, 0, {3})},
      {0, 0, 1 << 19, 1, 40, 2, INT32_MAX - 20 * 4096, 0, 4096, 0, 0, 0, 11, Blends(2, 0, {3})},
      {0, 0, 1 << 19, 1, 40, 2, INT32_MAX - 16 * 4096 + 1, 0, 4096, 0, 0, 0, 11, Blends(2, 0, {3})},
  };
  for (const PlaneCase& c : cases) CheckPlane(K(), c, Pattern::kRandom, 1, "wrap");
}

TEST_P(SimdReformatTest, PlaneRandomCalls) {
  TARVELIN_SKIP_WITHOUT_OWN_FORM("mprOblSagiCoro");
  std::mt19937 rng(7);
  auto uni = [&](int32_t lo, int32_t hi) {
    return std::uniform_int_distribution<int32_t>(lo, hi)(rng);
  };
  for (int n = 0; n < 300; ++n) {
    PlaneCase c{};
    c.sliceWidth = uni(1, 40);
    c.sliceHeight = uni(1, 20);
    c.dstWidth = uni(1, 70);
    c.dstHeight = uni(1, 5);
    c.dstOffset = uni(0, 3);
    const int32_t slices = 4;
    c.volOffset = 2 * c.sliceWidth * c.sliceHeight + uni(-2, 2);
    c.startX = uni(-3 * kOne, (c.sliceWidth + 2) * kOne);
    c.startY = uni(-3 * kOne, (c.sliceHeight + 2) * kOne);
    const bool run = n % 3 == 0;  // one voxel per sample along x
    c.stepX = run ? kOne : uni(-kOne, kOne);
    c.stepY = run ? 0 : uni(-kOne, kOne);
    c.rowStepX = uni(-kOne, kOne);
    c.rowStepY = uni(-kOne, kOne);
    c.fillValue = static_cast<int32_t>(rng());
    for (int32_t i = 0; i < c.dstHeight; ++i)
      c.blends.push_back({static_cast<int16_t>(uni(-2, slices - 2)),
                          static_cast<int16_t>(n % 7 == 0 ? uni(-32768, 32767) : uni(-999, 999))});
    CheckPlane(K(), c, n % 5 == 0 ? Pattern::kExtremes : Pattern::kRandom, static_cast<uint32_t>(n),
               Join({"random plane ", std::to_string(n)}));
  }
}

TEST_P(SimdReformatTest, PlaneRowsEnteringAndLeavingTheSlice) {
  TARVELIN_SKIP_WITHOUT_OWN_FORM("mprOblSagiCoro");
  // Rows in any direction that start outside the slice, cross it and leave
  // it again: the inside samples of each row are found as one interval, so
  // its ends must fall on the same samples as the reference's tests,
  // including rows that only graze a corner (a few samples, or one, inside)
  // and rows entering exactly on an integer part's boundary.
  std::mt19937 rng(11);
  auto uni = [&](int32_t lo, int32_t hi) {
    return std::uniform_int_distribution<int32_t>(lo, hi)(rng);
  };
  for (int n = 0; n < 400; ++n) {
    PlaneCase c{};
    c.sliceWidth = uni(1, 48);
    c.sliceHeight = uni(1, 48);
    c.dstWidth = uni(1, 200);
    c.dstHeight = uni(1, 4);
    c.dstOffset = uni(0, 2);
    c.volOffset = c.sliceWidth * c.sliceHeight + uni(-1, 1);
    const int32_t w = c.sliceWidth * kOne, h = c.sliceHeight * kOne;
    // Start left of, right of, above or below the slice (or inside it), on
    // or next to a voxel boundary half of the time.
    const int32_t side = n % 5;
    c.startX = side == 0 ? uni(-8 * kOne, -1) : side == 1 ? uni(w, w + 8 * kOne) : uni(-kOne, w + kOne);
    c.startY = side == 2 ? uni(-8 * kOne, -1) : side == 3 ? uni(h, h + 8 * kOne) : uni(-kOne, h + kOne);
    if (n % 2 == 0) {
      c.startX = (c.startX / kOne) * kOne + uni(-1, 1);
      c.startY = (c.startY / kOne) * kOne + uni(-1, 1);
    }
    c.stepX = uni(-3 * kOne / 2, 3 * kOne / 2);
    c.stepY = uni(-3 * kOne / 2, 3 * kOne / 2);
    if (n % 7 == 0) c.stepX = 0;
    if (n % 11 == 0) c.stepY = 0;
    if (n % 13 == 0) c.stepX = kOne * uni(-1, 1);
    c.rowStepX = uni(-2 * kOne, 2 * kOne);
    c.rowStepY = uni(-2 * kOne, 2 * kOne);
    c.fillValue = static_cast<int32_t>(rng());
    for (int32_t i = 0; i < c.dstHeight; ++i)
      c.blends.push_back({static_cast<int16_t>(uni(-1, 0)),
                          static_cast<int16_t>(n % 9 == 0 ? uni(-32768, 32767) : uni(-99, 99))});
    CheckPlane(K(), c, n % 4 == 0 ? Pattern::kExtremes : Pattern::kRandom, static_cast<uint32_t>(n),
               Join({"crossing plane ", std::to_string(n)}));
  }
}

TEST_P(SimdReformatTest, PlaneRowsWrappingInsideSmallSlices) {
  TARVELIN_SKIP_WITHOUT_OWN_FORM("mprOblSagiCoro");
  // Steps large enough that a row's positions wrap around 2^32 and come
  // back into the slice: the inside samples are then no single interval.
  const PlaneCase cases[] = {
      // x returns to the same place every 4 samples: inside at j = 0, 4, 8...
      {0, 0, 20, 12, 64, 2, 3 * kOne + 5, 2 * kOne, 0x40000000, 0, 0, kOne, -9, Blends(2, 0, {7})},
      // y wraps once in the middle of a long row.
      {0, 0, 20, 12, 100, 2, 4 * kOne, 5 * kOne, 300, 0x03000000, 0, 0, -9, Blends(2, 0, {0, 64})},
      // Both wrap, one voxel per sample apart from that.
      {0, 0, 20, 12, 80, 3, 2 * kOne, kOne, static_cast<int32_t>(0x80000000u) + kOne,
       static_cast<int32_t>(0x80000000u), kOne, 0, 5, Blends(3, 0, {1, 32, 63})},
      // A row ending exactly at INT32_MAX (no wrap) and one sample further.
      {0, 0, 20, 12, 33, 2, INT32_MAX - 32 * 0x01000000, kOne, 0x01000000, 0, 0, 1, 2,
       Blends(2, 0, {5})},
      {0, 0, 20, 12, 34, 2, INT32_MAX - 32 * 0x01000000, kOne, 0x01000000, 0, 0, 1, 2,
       Blends(2, 0, {5})},
  };
  int n = 0;
  for (const PlaneCase& c : cases) {
    for (const Pattern p : kPatterns)
      CheckPlane(K(), c, p, static_cast<uint32_t>(n), Join({"wrapping row ", std::to_string(n)}));
    ++n;
  }
}

TEST_P(SimdReformatTest, PlaneInsideIntervalEndsOnTheBoundary) {
  TARVELIN_SKIP_WITHOUT_OWN_FORM("mprOblSagiCoro");
  // Rows that creep across one edge of the slice by one Fixed12 unit per
  // sample, so the first or last inside sample is exactly 0 or
  // extent * 4096 - 1 and its neighbour exactly -1 or extent * 4096.
  int n = 0;
  for (const bool alongY : {false, true}) {
    for (const int32_t dir : {1, -1}) {
      for (const bool highEdge : {false, true}) {
        for (int32_t off = 0; off < 4; ++off) {
          PlaneCase c{};
          c.sliceWidth = 20;
          c.sliceHeight = 12;
          c.dstWidth = 64;
          c.dstHeight = 2;
          const int32_t extent = (alongY ? c.sliceHeight : c.sliceWidth) * kOne;
          const int32_t edge = highEdge ? extent : 0;  // the first position outside (high) or inside (low)
          // The row reaches the edge after 30 + off samples.
          const int32_t start = edge - dir * (30 + off);
          int32_t& pos = alongY ? c.startY : c.startX;
          int32_t& other = alongY ? c.startX : c.startY;
          pos = start;
          other = (alongY ? c.sliceWidth : c.sliceHeight) * kOne / 2 + 0x350;
          (alongY ? c.stepY : c.stepX) = dir;
          c.rowStepX = alongY ? 0x123 : 1;
          c.rowStepY = alongY ? 1 : 0x123;
          c.fillValue = 1234;
          c.blends = Blends(2, 0, {21, 40});
          CheckPlane(K(), c, Pattern::kRandom, static_cast<uint32_t>(n), Join({"edge case ", std::to_string(n)}));
          ++n;
        }
      }
    }
  }
}

TEST_P(SimdReformatTest, PlaneTurnedRowsInWideSlices) {
  TARVELIN_SKIP_WITHOUT_OWN_FORM("mprOblSagiCoro");
  // Double-oblique rows (both steps of one sign, up to 2 voxels along x and
  // one along y, so the AVX-512 form's row windows serve most blocks and the
  // steepest rows fall back to pair loads) over slices of at least 16 x 8
  // voxels, long enough to have many whole blocks inside. Half the cases
  // have their rows' inside parts end (or, stepping back, start) on the
  // slice's last cell, and half of those use the last slice pair, so the
  // call's highest read is the last voxel before the guard page.
  std::mt19937 rng(27);
  auto uni = [&](int32_t lo, int32_t hi) {
    return std::uniform_int_distribution<int32_t>(lo, hi)(rng);
  };
  for (int n = 0; n < 400; ++n) {
    PlaneCase c{};
    c.sliceWidth = uni(16, 90);
    c.sliceHeight = uni(8, 40);
    c.dstWidth = uni(32, 160);
    c.dstHeight = uni(1, 4);
    c.dstOffset = uni(0, 2);
    const int32_t slices = uni(2, 3);
    c.volOffset = uni(0, 3);
    const int32_t sign = n % 2 == 0 ? 1 : -1;
    c.stepX = sign * (n % 10 == 0 ? uni(0, 4 * kOne) : uni(0, 2 * kOne));
    c.stepY = sign * (n % 10 == 1 ? uni(0, 2 * kOne) : uni(0, kOne));
    if (n % 17 == 0) c.stepY = 0;
    if (n % 19 == 0) c.stepX = 0;
    c.rowStepX = uni(-kOne, kOne);
    c.rowStepY = uni(-kOne, kOne);
    const int32_t w = c.sliceWidth * kOne, h = c.sliceHeight * kOne;
    if (n % 4 < 2) {
      // The last row's inside part ends on cell (width - 1, height - 1) (or,
      // stepping back, starts there): every row is the last one's shifted.
      const int32_t last = c.dstWidth - 1 - uni(0, 5);
      const int32_t x = w - 1 - uni(0, kOne - 1), y = h - 1 - uni(0, kOne - 1);
      const int32_t rows = c.dstHeight - 1;
      c.startX = Add32(sign > 0 ? x - last * c.stepX : x, -rows * c.rowStepX);
      c.startY = Add32(sign > 0 ? y - last * c.stepY : y, -rows * c.rowStepY);
    } else {
      c.startX = uni(0, w - 1);
      c.startY = uni(0, h - 1);
    }
    c.fillValue = static_cast<int32_t>(rng());
    for (int32_t i = 0; i < c.dstHeight; ++i)
      c.blends.push_back({static_cast<int16_t>(n % 4 == 0 ? slices - 2 : uni(0, slices - 2)),
                          static_cast<int16_t>(n % 7 == 0 ? uni(-32768, 32767) : uni(-99, 99))});
    CheckPlane(K(), c, n % 3 == 0 ? Pattern::kExtremes : Pattern::kRandom, static_cast<uint32_t>(n),
               Join({"turned plane ", std::to_string(n)}));
  }
}

TEST_P(SimdReformatTest, PlaneInsideIntervalLengths) {
  TARVELIN_SKIP_WITHOUT_OWN_FORM("mprOblSagiCoro");
  // Rows along a diagonal whose inside part is 0 .. 40 samples long, placed
  // at every offset in the row: intervals shorter than one block, exactly
  // one or two blocks, and a last block that overlaps the one before.
  int n = 0;
  for (int32_t inside = 0; inside <= 40; ++inside) {
    for (const int32_t before : {0, 1, 7, 8, 9, 17}) {
      PlaneCase c{};
      c.sliceWidth = inside + 1;
      c.sliceHeight = 3;
      c.dstWidth = before + inside + 11;
      c.dstHeight = 2;
      c.volOffset = 0;
      // x crosses 0 at sample `before`; the slice is inside + 1 voxels wide,
      // with a step of 1 + 1/64 voxel the row leaves it after `inside` samples.
      c.stepX = kOne + 64;
      c.startX = -before * c.stepX;
      c.stepY = 37;
      c.startY = kOne / 2;
      c.rowStepX = 1;
      c.rowStepY = kOne / 3;
      c.fillValue = -77;
      c.blends = Blends(2, 0, {13, 64});
      CheckPlane(K(), c, n % 2 ? Pattern::kExtremes : Pattern::kRandom, static_cast<uint32_t>(n),
                 Join({"inside ", std::to_string(inside), " after ", std::to_string(before)}));
      ++n;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Levels, SimdReformatTest,
                         ::testing::Values(CpuLevel::kSse2, CpuLevel::kAvx2, CpuLevel::kNeon,
                                           CpuLevel::kAvx512),
                         [](const ::testing::TestParamInfo<CpuLevel>& p) {
                           return std::string(CpuLevelName(p.param));
                         });

}  // namespace
}  // namespace tarvelin
