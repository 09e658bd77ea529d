// The vector forms of the curved samplers against the reference forms, voxel
// for voxel, at every level this machine runs: the point sampler of the
// curved axial reformat and the curved plane across slices and lines. Every
// buffer (volume, intermediate or output image, point records) is sized
// exactly to what the reference reads or writes and ends against an
// inaccessible page, so a vector form that touches one element more faults.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "core/dispatch.h"
#include "core/fixed12.h"
#include "simd_buffers.h"
#include "simd_forms.h"
#include "curved/curved.h"
#include "reformat/reformat.h"

namespace tarvelin {
namespace {

using test::GuardBuffer;
using test::GuardedRecords;
using test::kPatterns;
using test::Pattern;
using test::Span;
using test::Twin;
using test::Voxel;

class SimdCurvedTest : public ::testing::TestWithParam<CpuLevel> {
 protected:
  void SetUp() override {
    if (test::FormsFor(GetParam()) == nullptr) GTEST_SKIP() << CpuLevelName(GetParam()) << " unavailable";
  }
  const KernelTable& K() const { return *test::FormsFor(GetParam()); }
};

constexpr int32_t kOne = kFixed12One;

// ---------------------------------------------------------------------------
// Point sampler (first stage of the curved axial reformat).

struct CurveCase {
  int32_t tmpOffset, volOffset, sliceWidth, sliceHeight, sliceCount;
  std::vector<CurvePoint> points;  // sampleCount = points.size(), or as given
  int32_t sampleCount;
};

Span CurveReads(const CurveCase& c) {
  Span s;
  const int32_t pitch = Mul32(c.sliceWidth, c.sliceHeight);
  int64_t v = c.volOffset;
  for (int32_t k = 0; k < c.sliceCount; ++k, v += pitch) {
    for (int32_t j = 0; j < c.sampleCount; ++j) {
      const CurvePoint& pt = c.points[static_cast<size_t>(j)];
      const int64_t cell = v + Add32(Mul32(pt.y, c.sliceWidth), pt.x);
      for (const int64_t d : {int64_t{0}, int64_t{1}, int64_t{c.sliceWidth}, int64_t{c.sliceWidth} + 1})
        s.Add(cell + d);
    }
  }
  return s;
}

void CheckCurve(const KernelTable& k, const CurveCase& c, Pattern pattern, uint32_t seed,
                const std::string& what) {
  SCOPED_TRACE(what);
  Twin vol(CurveReads(c));
  vol.Fill(pattern, seed);
  Span written;
  if (c.sampleCount > 0 && c.sliceCount > 0) {
    written.Add(c.tmpOffset);
    written.Add(c.tmpOffset + int64_t{c.sampleCount} * c.sliceCount - 1);
  }
  Twin tmp(written);
  tmp.Fill(Pattern::kRamp, 0);
  // Only the points sampled are readable: the record after the last one faults.
  const size_t used = static_cast<size_t>(std::max(c.sampleCount, 0));
  GuardedRecords<CurvePoint> points(used);
  if (used > 0) std::memcpy(points.data(), c.points.data(), used * sizeof(CurvePoint));
  SampleCurve_C(tmp.Ref(), vol.Ref(), c.tmpOffset, c.volOffset, c.sliceWidth, c.sliceHeight,
                c.sampleCount, c.sliceCount, points.data());
  k.sampleCurve(tmp.Out(), vol.Out(), c.tmpOffset, c.volOffset, c.sliceWidth, c.sliceHeight,
                c.sampleCount, c.sliceCount, points.data());
  ASSERT_EQ(tmp.Mismatch(), -1);
  ASSERT_EQ(vol.Mismatch(), -1) << "volume written";
}

// A curve of n points wandering over a sliceWidth x sliceHeight slice and
// one voxel beyond each edge (column -1, row -1, the last column and row and
// one past them), with fraction fields that use every bit.
std::vector<CurvePoint> Wander(std::mt19937& rng, int32_t n, int32_t sliceWidth, int32_t sliceHeight) {
  std::vector<CurvePoint> pts;
  for (int32_t j = 0; j < n; ++j) {
    const auto x = static_cast<int16_t>(static_cast<int32_t>(rng() % static_cast<uint32_t>(sliceWidth + 2)) - 1);
    const auto y = static_cast<int16_t>(static_cast<int32_t>(rng() % static_cast<uint32_t>(sliceHeight + 2)) - 1);
    pts.push_back({x, static_cast<int16_t>(rng() & 0xFFFF), y, static_cast<int16_t>(rng() & 0xFFFF)});
  }
  return pts;
}

std::vector<CurveCase> CurveCases() {
  std::mt19937 rng(5);
  std::vector<CurveCase> cases;
  // Point counts 1, lanes - 1, lanes, lanes + 1 for 4 and 8 lanes, odd
  // counts, the full 513 and more than one cached run.
  for (const int32_t n : {1, 3, 4, 5, 7, 8, 9, 15, 16, 17, 33, 513, 1100}) {
    const int32_t offset = n % 3 == 0 ? -1 : n % 3 == 1 ? 0 : 1;
    cases.push_back({offset, offset, 24, 10, 3, Wander(rng, n, 24, 10), n});
  }
  // The worked curve: phases (8, 4), (4, 12), (0, 0).
  cases.push_back({0, 0, 4, 4, 2, {{0, 0x800, 0, 0x400}, {1, 0x400, 1, 0xC00}, {2, 0, 2, 0}}, 3});
  // Fractions with stray bits, -1 (phase 15), column -1 of row 1.
  cases.push_back({0, 0, 4, 4, 2,
                   {{0, 0x8FF, 0, 0x4AB}, {0, -1, 0, 0x500}, {-1, 0xC00, 1, 0}, {3, 0, 3, 0},
                    {4, 0x100, 3, -1}},
                   5});
  // Every point at phase (0, 0), and many points on one cell.
  std::vector<CurvePoint> same(19, CurvePoint{5, 0, 5, 0});
  cases.push_back({2, 0, 24, 10, 2, same, 19});
  // Nothing sampled.
  cases.push_back({0, 0, 24, 10, 3, {}, 0});
  cases.push_back({0, 0, 24, 10, 0, Wander(rng, 9, 24, 10), 9});
  cases.push_back({0, 0, 24, 10, -2, Wander(rng, 9, 24, 10), 9});
  cases.push_back({0, 0, 24, 10, 3, {}, -5});
  return cases;
}

TEST_P(SimdCurvedTest, CurveShapeTable) {
  TARVELIN_SKIP_WITHOUT_OWN_FORM("sampleCurve");
  const std::vector<CurveCase> cases = CurveCases();
  for (size_t i = 0; i < cases.size(); ++i)
    for (const Pattern p : kPatterns)
      CheckCurve(K(), cases[i], p, static_cast<uint32_t>(i),
                 "curve case " + std::to_string(i) + " pattern " + std::to_string(static_cast<int>(p)));
}

TEST_P(SimdCurvedTest, CurveRandomCalls) {
  TARVELIN_SKIP_WITHOUT_OWN_FORM("sampleCurve");
  std::mt19937 rng(99);
  for (int n = 0; n < 200; ++n) {
    const auto width = static_cast<int32_t>(1 + rng() % 40);
    const auto height = static_cast<int32_t>(1 + rng() % 20);
    const auto count = static_cast<int32_t>(1 + rng() % 100);
    CurveCase c{static_cast<int32_t>(rng() % 5) - 2, static_cast<int32_t>(rng() % 5) - 2, width,
                height, static_cast<int32_t>(1 + rng() % 4), Wander(rng, count, width, height), count};
    CheckCurve(K(), c, n % 5 == 0 ? Pattern::kExtremes : Pattern::kRandom, static_cast<uint32_t>(n),
               "random curve " + std::to_string(n));
  }
}

// ---------------------------------------------------------------------------
// Curved plane across slices and lines.

struct SacoCase {
  int32_t dstOffset, volOffset, sliceWidth, sliceHeight, dstWidth, dstHeight;
  int32_t sampleStride, lineStride, startPos, stepPos;
  std::vector<CurveBlendPoint> points;  // dstHeight records
};

Span SacoReads(const SacoCase& c) {
  Span s;
  const int32_t pitch = Mul32(c.sliceWidth, c.sliceHeight);
  for (int32_t i = 0; i < c.dstHeight; ++i) {
    const CurveBlendPoint& pt = c.points[static_cast<size_t>(i)];
    const int32_t base = Add32(Add32(c.volOffset, Mul32(pt.slice, pitch)), Mul32(pt.line, c.lineStride));
    int32_t t = c.startPos;
    for (int32_t j = 0; j < c.dstWidth; ++j, t = Add32(t, c.stepPos)) {
      const int64_t q = int64_t{base} + int64_t{IntPart(t)} * c.sampleStride;
      for (const int64_t d : {int64_t{0}, int64_t{pitch}})
        for (const int64_t e : {int64_t{0}, int64_t{c.sampleStride}, int64_t{c.lineStride},
                                int64_t{c.lineStride} + c.sampleStride})
          s.Add(q + d + e);
    }
  }
  return s;
}

void CheckSaco(const KernelTable& k, const SacoCase& c, Pattern pattern, uint32_t seed,
               const std::string& what) {
  SCOPED_TRACE(what);
  Twin vol(SacoReads(c));
  vol.Fill(pattern, seed);
  Span written;
  if (c.dstWidth > 0 && c.dstHeight > 0) {
    written.Add(c.dstOffset);
    written.Add(c.dstOffset + int64_t{kCrossSliceRowPitch} * (c.dstHeight - 1) + c.dstWidth - 1);
  }
  Twin dst(written);
  dst.Fill(Pattern::kRamp, 0);
  const size_t rows = static_cast<size_t>(std::max(c.dstHeight, 0));
  GuardedRecords<CurveBlendPoint> points(rows);
  if (rows > 0) std::memcpy(points.data(), c.points.data(), rows * sizeof(CurveBlendPoint));
  CurveMprSaCo_C(dst.Ref(), vol.Ref(), c.dstOffset, c.volOffset, c.sliceWidth, c.sliceHeight,
                 c.dstWidth, c.dstHeight, c.sampleStride, c.lineStride, c.startPos, c.stepPos,
                 points.data());
  k.curveMprSaCo(dst.Out(), vol.Out(), c.dstOffset, c.volOffset, c.sliceWidth, c.sliceHeight,
                 c.dstWidth, c.dstHeight, c.sampleStride, c.lineStride, c.startPos, c.stepPos,
                 points.data());
  ASSERT_EQ(dst.Mismatch(), -1);
  ASSERT_EQ(vol.Mismatch(), -1) << "volume written";
}

// Rows between slices 0/1 and lines 1..lineCount-2, weights cycling through
// `slice` and `line`.
std::vector<CurveBlendPoint> Points(int32_t rows, int16_t slice, int16_t line,
                                    const std::vector<int16_t>& sliceWeights,
                                    const std::vector<int16_t>& lineWeights) {
  std::vector<CurveBlendPoint> p;
  for (int32_t i = 0; i < rows; ++i) {
    const auto n = static_cast<size_t>(i);
    p.push_back({slice, sliceWeights[n % sliceWeights.size()], static_cast<int16_t>(line + i % 3),
                 lineWeights[(n * 5 + 1) % lineWeights.size()]});
  }
  return p;
}

std::vector<SacoCase> SacoCases() {
  const std::vector<int16_t> w = {0, 1, 16, 32, 48, 63, 64, 65, -3, 999, -999, 40};
  const std::vector<int16_t> extreme = {-32768, -32704, -32703, 32767, -999, 300};
  const int32_t sw = 30, sh = 12;
  std::vector<SacoCase> cases;
  // dstOff volOff sw sh dstW dstH sampleStride lineStride startPos stepPos points
  for (const int32_t width : {1, 3, 4, 5, 7, 8, 9, 15, 16, 17, 27}) {
    // Rows along slice rows, and along slice columns.
    cases.push_back({0, 0, sw, sh, width, 3, 1, sw, kOne / 3, 1000, Points(3, 0, 1, w, w)});
    cases.push_back({0, 0, sw, sh, width, 3, sw, 1, kOne / 3, 1000, Points(3, 0, 1, w, w)});
  }
  // Offsets of +-1, half a voxel before the line, negative and zero steps.
  cases.push_back({1, -1, sw, sh, 23, 4, 1, sw, -2048, 1500, Points(4, 0, 2, w, w)});
  cases.push_back({-1, 1, sw, sh, 23, 4, sw, 1, -2048, 700, Points(4, 0, 2, w, w)});
  cases.push_back({0, 0, sw, sh, 19, 3, 1, sw, 28 * kOne, -1300, Points(3, 0, 1, w, w)});
  cases.push_back({0, 0, sw, sh, 19, 3, sw, 1, 5 * kOne + 0x700, 0, Points(3, 0, 1, w, w)});
  cases.push_back({0, 0, sw, sh, 13, 3, 1, sw, 2 * kOne, kOne, Points(3, 0, 1, w, w)});  // phase 0
  cases.push_back({0, 0, sw, sh, 11, 2, 1, sw, 0, 3 * kOne + 17, Points(2, 0, 1, w, w)});  // jumps
  // One voxel per step: samples are consecutive voxels along the line, read
  // as runs (along slice rows) or sharing slice rows (along columns); widths
  // around 8 and 16, fractional start, a run ending at the volume's end.
  for (const int32_t width : {8, 9, 16, 17, 33}) {
    cases.push_back({0, 0, 40, 40, width, 3, 1, 40, 3 * kOne + 0x6C0, kOne, Points(3, 0, 1, w, w)});
    cases.push_back({0, 0, 40, 40, width, 3, 40, 1, 3 * kOne + 0x6C0, kOne, Points(3, 0, 1, w, w)});
  }
  cases.push_back({0, 0, 24, 24, 23, 2, 1, 24, 0, kOne, Points(2, 0, 22, {64}, {64})});
  cases.push_back({0, 0, 24, 24, 23, 2, 24, 1, 0, kOne, Points(2, 0, 22, {64}, {64})});
  cases.push_back({0, 0, sw, sh, 24, 6, sw, 1, -kOne, kOne, Points(6, 0, 1, extreme, extreme)});
  // Mirrored line order, both strides 1, and strides with no neighbouring
  // pairs (taken by the reference form).
  cases.push_back({0, 0, sw, sh, 17, 3, 1, -sw, kOne, 1200, Points(3, 0, -5, w, w)});
  cases.push_back({0, 0, sw, sh, 17, 3, 1, 1, kOne, 1200, Points(3, 0, 1, w, w)});
  cases.push_back({0, 0, sw, sh, 17, 3, -1, sw, 20 * kOne, 1200, Points(3, 0, 1, w, w)});
  cases.push_back({0, 0, sw, sh, 17, 3, 3, 7, kOne, 1200, Points(3, 0, 1, w, w)});
  // Negative slice index; extreme weights, including those where 64 - w
  // does not fit int16.
  cases.push_back({0, sw * sh, sw, sh, 21, 4, 1, sw, kOne, 900, Points(4, -1, 1, w, w)});
  cases.push_back({0, 0, sw, sh, 21, 6, 1, sw, kOne, 900, Points(6, 0, 1, extreme, extreme)});
  cases.push_back({0, 0, sw, sh, 21, 6, sw, 1, kOne, 900, Points(6, 0, 1, extreme, w)});
  // Rows wider than 512 overlap the next row; rows wider than a cached run.
  cases.push_back({0, 0, 600, 4, 514, 2, 1, 600, 0, 4096 - 5, Points(2, 0, 1, w, w)});
  cases.push_back({3, 0, 4, 600, 1030, 2, 4, 1, 0, 2048, Points(2, 0, 1, w, w)});
  // Nothing written.
  cases.push_back({0, 0, sw, sh, 0, 3, 1, sw, 0, 1, Points(3, 0, 1, w, w)});
  cases.push_back({0, 0, sw, sh, -2, 3, 1, sw, 0, 1, Points(3, 0, 1, w, w)});
  cases.push_back({0, 0, sw, sh, 9, 0, 1, sw, 0, 1, {}});
  cases.push_back({0, 0, sw, sh, 9, -1, 1, sw, 0, 1, {}});
  return cases;
}

TEST_P(SimdCurvedTest, SacoShapeTable) {
  TARVELIN_SKIP_WITHOUT_OWN_FORM("curveMprSaCo");
  const std::vector<SacoCase> cases = SacoCases();
  for (size_t i = 0; i < cases.size(); ++i)
    for (const Pattern p : kPatterns)
      CheckSaco(K(), cases[i], p, static_cast<uint32_t>(i),
                "saco case " + std::to_string(i) + " pattern " + std::to_string(static_cast<int>(p)));
}

// Positions that wrap around 2^32 along the row.
TEST_P(SimdCurvedTest, SacoWrappingPositions) {
  TARVELIN_SKIP_WITHOUT_OWN_FORM("curveMprSaCo");
  const std::vector<int16_t> w = {7, 50};
  const SacoCase cases[] = {
      {0, 0, 2, 2, 9, 2, 1, 2, INT32_MAX - 3 * 2048, 2048, Points(2, 0, 0, w, w)},
      {0, 0, 2, 2, 10, 2, 2, 1, INT32_MIN + 4 * 4096, -4096, Points(2, 0, 0, w, w)},
      // One voxel per step across the wrap, in both orientations.
      {0, 0, 2, 2, 24, 2, 1, 2, INT32_MAX - 11 * 4096, 4096, Points(2, 0, 0, w, w)},
      {0, 0, 2, 2, 24, 2, 2, 1, INT32_MAX - 3 * 4096, 4096, Points(2, 0, 0, w, w)},
  };
  for (const SacoCase& c : cases) CheckSaco(K(), c, Pattern::kRandom, 1, "wrap");
}

TEST_P(SimdCurvedTest, SacoRandomCalls) {
  TARVELIN_SKIP_WITHOUT_OWN_FORM("curveMprSaCo");
  std::mt19937 rng(31);
  auto uni = [&](int32_t lo, int32_t hi) {
    return std::uniform_int_distribution<int32_t>(lo, hi)(rng);
  };
  for (int n = 0; n < 300; ++n) {
    SacoCase c{};
    c.sliceWidth = uni(2, 40);
    c.sliceHeight = uni(2, 20);
    const bool alongRows = n % 2 == 0;
    c.sampleStride = alongRows ? 1 : c.sliceWidth;
    c.lineStride = alongRows ? c.sliceWidth : 1;
    const int32_t lineLength = alongRows ? c.sliceWidth : c.sliceHeight;
    const int32_t lines = alongRows ? c.sliceHeight : c.sliceWidth;
    c.dstWidth = uni(1, 70);
    c.dstHeight = uni(1, 5);
    c.dstOffset = uni(-2, 2);
    c.volOffset = 2 * c.sliceWidth * c.sliceHeight + uni(-2, 2);
    c.startPos = uni(-kOne, lineLength * kOne);
    c.stepPos = n % 3 == 0 ? kOne : uni(-kOne, kOne);
    for (int32_t i = 0; i < c.dstHeight; ++i) {
      const bool wild = n % 7 == 0;
      c.points.push_back({static_cast<int16_t>(uni(-2, 1)),
                          static_cast<int16_t>(wild ? uni(-32768, 32767) : uni(-999, 999)),
                          static_cast<int16_t>(uni(-1, lines - 1)),
                          static_cast<int16_t>(wild ? uni(-32768, 32767) : uni(-999, 999))});
    }
    CheckSaco(K(), c, n % 5 == 0 ? Pattern::kExtremes : Pattern::kRandom, static_cast<uint32_t>(n),
              "random saco " + std::to_string(n));
  }
}

INSTANTIATE_TEST_SUITE_P(Levels, SimdCurvedTest,
                         ::testing::Values(CpuLevel::kSse2, CpuLevel::kAvx2, CpuLevel::kNeon),
                         [](const ::testing::TestParamInfo<CpuLevel>& p) {
                           return std::string(CpuLevelName(p.param));
                         });

}  // namespace
}  // namespace tarvelin
