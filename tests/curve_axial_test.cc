// Curved axial reformat: worked cases run against the library and the model,
// with output, intermediate image and volume compared whole.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "model/harness.h"

namespace tarvelin::test {
namespace {

using V = std::vector<int16_t>;
// No expected output below holds this value, so a voxel the kernel skips keeps it and fails the
// whole-buffer comparison.
constexpr int16_t F = 8738;   // untouched output voxel
// Also appears in an expected image: in the tmpOffset case it marks voxels 0, 1 and 14, which must
// survive the run.
constexpr int16_t T = -5555;  // untouched intermediate voxel

// `slices` slices of 4 x 4 voxels, voxel (x, y) of slice s = 10x + 100y + 500s.
V Stack(int slices = 2) {
  // x runs fastest, so voxel (x, y) of slice s sits at index 16s + 4y + x. The values are linear
  // in x and y, so a bilinear sample equals the formula at the fractional position: (0.5, 0.25) in
  // slice 1 gives 5 + 25 + 500 = 530.
  V v;
  for (int s = 0; s < slices; ++s)
    for (int y = 0; y < 4; ++y)
      for (int x = 0; x < 4; ++x) v.push_back(static_cast<int16_t>(10 * x + 100 * y + 500 * s));
  return v;
}

// Two 4 x 4 slices of zeros with single voxels set by flat index, which must stay below 32.
V Sparse(std::vector<std::pair<size_t, int16_t>> set) {
  V v(32, 0);
  for (auto& [i, x] : set) v[i] = x;
  return v;
}

struct CurveCase {
  std::string name;
  V vol;
  int32_t tmpOffset, volOffset, reserved0, sampleCount, sliceCount;
  std::vector<CurvePoint> points;  // the rest of the 513 are left zero
  // By position: the second value is where reading starts in the intermediate image, the third the
  // samples per line, the fourth the number of output lines, which must match the blends. The last
  // two are the output steps between samples and between lines; swapping 1, 3 for 3, 1 transposes
  // the result.
  MprMagZParams throughSlice;
  // First slice and weight of the slice after it, in 64ths: {0, 32} on 31 and 531 gives 281, and
  // the added 1 makes 282.
  std::vector<SliceBlend> blends;
  // The length of dstWant also sets the size of the output buffer.
  V tmpInit, tmpWant, dstWant;
};

void CheckCurve(const CurveCase& c) {
  SCOPED_TRACE(c.name);
  CurveMprAxialBlock block(c.blends.size());
  block->tmpOffset = c.tmpOffset;
  block->volOffset = c.volOffset;
  block->reserved0 = c.reserved0;
  block->sliceWidth = 4;
  block->sliceHeight = 4;
  block->sampleCount = c.sampleCount;
  block->sliceCount = c.sliceCount;
  for (size_t j = 0; j < c.points.size(); ++j) block->points[j] = c.points[j];
  block->throughSlice = c.throughSlice;
  for (size_t i = 0; i < c.blends.size(); ++i) block[i] = c.blends[i];
  for (const Impl* impl : BothImpls()) {
    SCOPED_TRACE(impl->name);
    // Fresh buffers for each implementation, so the second cannot pass on results left by the
    // first.
    Canvas vol(c.vol), tmp(c.tmpInit), dst(c.dstWant.size(), F);
    EXPECT_EQ(impl->curveMprAxial(dst.data(), tmp.data(), vol.data(), block.get()), 0);
    EXPECT_TRUE(SameVoxels(tmp, Canvas(c.tmpWant))) << "intermediate image";
    EXPECT_TRUE(SameVoxels(dst, Canvas(c.dstWant))) << "output";
    EXPECT_TRUE(SameVoxels(vol, Canvas(c.vol))) << "volume";
  }
}

TEST(CurveMprAxial, Table) {
  // Fractions are in 4096ths. The second point is x = 1.25, y = 1.75, so slice 0 gives 12.5 + 175
  // = 187.5, cut to 187, plus 1 = 188.
  const std::vector<CurvePoint> worked{{0, 0x800, 0, 0x400}, {1, 0x400, 1, 0xC00}, {2, 0, 2, 0}};
  const std::vector<SliceBlend> three{{0, 0}, {0, 32}, {0, 64}};
  const V tmpWorked{31, 188, 221, 531, 688, 721};
  const V outWorked{32, 189, 222, 282, 439, 472, 532, 689, 722};
  // Two lines of three samples, used where a count of 0 or less skips the sampling. The blend
  // still runs on them: (10 + 74) / 2 + 1 = 43.
  const V preset{10, 20, 30, 74, 84, 94};
  // Mixed phases for the constant volumes, where the position must not matter. Sampling and
  // blending each add 1 and wrap rather than saturate: 32767 becomes -32768, then -32767.
  const std::vector<CurvePoint> assorted{{0, 0x300, 0, 0x900}, {2, 0xF00, 1, 0x100},
                                         {1, 0, 2, 0xA00}};
  // In the fraction-bits case 0x8FF and 0x4AB act as 0x800 and 0x400 and give 31; using all the
  // bits would give 35. In the column -1 case the index is 4 * 1 - 1 = 3, so the sample is 400 / 4
  // + 800 * 3 / 4 + 1 = 701.
  std::vector<CurveCase> cases = {
      {"worked example", Stack(), 0, 0, 0, 3, 2, worked, {0, 0, 3, 3, 1, 3}, three, V(6, T),
       tmpWorked, outWorked},
      {"worked example transposed", Stack(), 0, 0, 0, 3, 2, worked, {0, 0, 3, 3, 3, 1}, three,
       V(6, T), tmpWorked, {32, 282, 532, 189, 439, 689, 222, 472, 722}},
      {"reserved0 is not read", Stack(), 0, 0, -1, 3, 2, worked, {0, 0, 3, 3, 1, 3}, three, V(6, T),
       tmpWorked, outWorked},
      {"phase (0,0): right neighbour keeps weight 1", Sparse({{0, 100}, {1, -32768}}), 0, 0, 0, 1,
       2, {{0, 0, 0, 0}}, {0, 0, 1, 1, 1, 1}, {{0, 0}}, V(2, T), {99, 1}, {100}},
      {"only bits 8..11 of the fractions count", Stack(), 0, 0, 0, 2, 2,
       {{0, 0x8FF, 0, 0x4AB}, {0, -1, 0, 0x500}}, {0, 0, 2, 1, 1, 2}, {{0, 64}}, V(4, T),
       {31, 41, 531, 541}, {532, 542}},
      {"column -1 is the previous row's last voxel", Sparse({{3, 400}, {4, 800}}), 0, 0, 0, 1, 2,
       {{-1, 0xC00, 1, 0}}, {0, 0, 1, 1, 1, 1}, {{0, 0}}, V(2, T), {701, 1}, {702}},
      {"constant 100", V(32, 100), 0, 0, 0, 3, 2, assorted, {0, 0, 3, 1, 1, 3}, {{0, 40}}, V(6, T),
       V(6, 101), V(3, 102)},
      {"constant -5", V(32, -5), 0, 0, 0, 3, 2, assorted, {0, 0, 3, 1, 1, 3}, {{0, 40}}, V(6, T),
       V(6, -4), V(3, -3)},
      {"constant 32767", V(32, 32767), 0, 0, 0, 3, 2, assorted, {0, 0, 3, 1, 1, 3}, {{0, 40}},
       V(6, T), V(6, -32768), V(3, -32767)},
      {"constant -32768", V(32, -32768), 0, 0, 0, 3, 2, assorted, {0, 0, 3, 1, 1, 3}, {{0, 40}},
       V(6, T), V(6, -32767), V(3, -32766)},
      {"tmpOffset 2, 4 samples, 3 slices write voxels 2..13", Stack(3), 2, 0, 0, 4, 3,
       {{0, 0, 0, 0}, {1, 0, 1, 0}, {2, 0, 2, 0}, {3, 0, 0, 0}}, {0, 2, 4, 2, 1, 4},
       {{0, 0}, {1, 64}}, V(15, T),
       {T, T, 1, 111, 221, 31, 501, 611, 721, 531, 1001, 1111, 1221, 1031, T},
       {2, 112, 222, 32, 1002, 1112, 1222, 1032}},
      {"sliceCount 0: blends what tmp holds", Stack(), 0, 0, 0, 3, 0, worked, {0, 0, 3, 1, 1, 3},
       {{0, 32}}, preset, preset, {43, 53, 63}},
      {"negative sliceCount", Stack(), 0, 0, 0, 3, -1, worked, {0, 0, 3, 1, 1, 3}, {{0, 32}},
       preset, preset, {43, 53, 63}},
      {"sampleCount 0", Stack(), 0, 0, 0, 0, 2, worked, {0, 0, 3, 1, 1, 3}, {{0, 32}}, preset,
       preset, {43, 53, 63}},
      {"negative sampleCount", Stack(), 0, 0, 0, -3, 2, worked, {0, 0, 3, 1, 1, 3}, {{0, 32}},
       preset, preset, {43, 53, 63}},
  };
  // sampleCount 513 reads every point, the last one directly before
  // throughSlice: all points at (0, 0) but the last, at (2, 2).
  {
    std::vector<CurvePoint> points(TARVELIN_CURVE_POINTS, CurvePoint{0, 0, 0, 0});
    points.back() = CurvePoint{2, 0, 2, 0};
    // Parentheses matter here: braces would make a vector of the two values 512 and 1.
    V tmpWant(512, 1);
    tmpWant.push_back(221);
    tmpWant.insert(tmpWant.end(), 512, 501);
    tmpWant.push_back(721);
    V dstWant(512, 2);
    dstWant.push_back(222);
    cases.push_back({"sampleCount 513", Stack(), 0, 0, 0, 513, 2, points, {0, 0, 513, 1, 1, 513},
                     {{0, 0}}, V(1026, T), tmpWant, dstWant});
  }
  for (const CurveCase& c : cases) CheckCurve(c);
}

}  // namespace
}  // namespace tarvelin::test
