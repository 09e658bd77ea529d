// Row blending and the two-stage reformats (gathered lines, oblique lines):
// worked cases run against the library and the model. Output, intermediate
// image and volume are compared whole, canary margins included.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "model/harness.h"

namespace tarvelin::test {
namespace {

using V = std::vector<int16_t>;
constexpr int16_t F = 8738;    // untouched output voxel
constexpr int16_t T = -5555;   // untouched intermediate voxel

// Output buffer of `n` voxels of F with `values` placed at `at`, `at` +
// stride, ...
V Placed(size_t n, std::vector<std::pair<size_t, int16_t>> values) {
  // Each pair holds an absolute index into the buffer and the value to put there. Indexing is
  // unchecked, so an index has to stay below n; a repeated index keeps the last value.
  V v(n, F);
  for (auto& [i, x] : values) v[i] = x;
  return v;
}

V Cat(V a, const V& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Builds the parameter block handed to the calls: one head followed by as many blend entries as
// the list holds. The row count inside the head is not derived from the list, so a case must not
// ask for more rows than it supplies blends.
template <class Head>
ParamBlock<Head, SliceBlend> BlockOf(const Head& head, const std::vector<SliceBlend>& blends) {
  ParamBlock<Head, SliceBlend> b(blends.size());
  b.head() = head;
  for (size_t i = 0; i < blends.size(); ++i) b[i] = blends[i];
  return b;
}

// ------------------------------------------------------------------ MprMagZ

struct MagZCase {
  const char* name;
  V src;
  MprMagZParams head;
  std::vector<SliceBlend> blends;
  // Its length also sizes the destination canvas, so cases that write nothing still need a full
  // run of F here.
  V want;  // whole destination after the call
};

TEST(MprMagZ, Table) {
  const V rows2{10, 20, 30, 74, 84, 94};
  const V nine{100, 200, 300, 400, 500, 600, 700, 800, 900};
  // The head lists destination offset, srcOffset, width, rowCount, dstPixelStep and destination
  // row step. A blend {i, w} mixes source rows i and i + 1, counted in widths from srcOffset, as
  // floor(((64 - w) * a + w * b + 64) / 64), cut to 16 bits. With w = 32, a = 10 and b = 74 that
  // is (320 + 2368 + 64) / 64 = 43. In the transposed case 100 and 400 at weight 16 give 75 + 100
  // + 1 = 176, and a pixel step of 4 puts that row at 1, 5 and 9.
  const MagZCase cases[] = {
      {"weights 0, 32, 64", rows2, {0, 0, 3, 3, 1, 3}, {{0, 0}, {0, 32}, {0, 64}},
       {11, 21, 31, 43, 53, 63, 75, 85, 95}},
      {"weights -1 and 65 extrapolate", rows2, {0, 0, 3, 2, 1, 3}, {{0, -1}, {0, 65}},
       {10, 20, 30, 76, 86, 96}},
      {"extremes wrap to the low 16 bits", {32767, 32767, -32768, 32767, 0, 0}, {0, 0, 3, 2, 1, 3},
       {{0, 32}, {0, 0}}, {-32768, 16384, -16383, -32768, -32768, -32767}},
      {"negative sums floor", {-5, -5, -2, -1, -2, 0}, {0, 0, 3, 2, 1, 3}, {{0, 32}, {0, 0}},
       {-2, -3, 0, -4, -4, -1}},
      {"transposed output", {F, F, 100, 200, 300, 400, 500, 600, 700, 800, 900},
       {1, 2, 3, 2, 4, 1}, {{0, 16}, {1, 48}},
       Placed(12, {{1, 176}, {5, 276}, {9, 376}, {2, 626}, {6, 726}, {10, 826}})},
      {"negative steps write backwards", rows2, {8, 0, 3, 2, -1, -4}, {{0, 0}, {0, 64}},
       Placed(9, {{8, 11}, {7, 21}, {6, 31}, {4, 75}, {3, 85}, {2, 95}})},
      {"negative index reads before srcOffset", rows2, {0, 3, 3, 1, 1, 3}, {{-1, 64}},
       {75, 85, 95}},
      {"indices in any order", nine, {0, 0, 3, 3, 1, 3}, {{1, 0}, {0, 64}, {1, 64}},
       {401, 501, 601, 401, 501, 601, 701, 801, 901}},
      {"dstPixelStep 0 keeps the last pixel", {1, 2, 3, 11, 12, 13}, {0, 0, 3, 1, 0, 1}, {{0, 0}},
       {4, F, F, F}},
      {"overlapping rows: the later row wins", rows2, {0, 0, 3, 2, 1, 0}, {{0, 0}, {0, 64}},
       {75, 85, 95, F}},
      {"rowCount 0", rows2, {0, 0, 3, 0, 1, 3}, {{0, 0}}, V(6, F)},
      {"negative rowCount", rows2, {0, 0, 3, -1, 1, 3}, {{0, 0}}, V(6, F)},
      {"width 0", rows2, {0, 0, 0, 2, 1, 3}, {{0, 0}, {0, 0}}, V(6, F)},
      {"negative width", rows2, {0, 0, -3, 2, 1, 3}, {{0, 0}, {0, 0}}, V(6, F)},
  };
  for (const Impl* impl : BothImpls()) {
    for (const MagZCase& c : cases) {
      SCOPED_TRACE(std::string(impl->name) + ": " + c.name);
      auto block = BlockOf(c.head, c.blends);
      Canvas src(c.src), dst(c.want.size(), F);
      // A return of 0 is expected even when the row count or width is zero or negative.
      EXPECT_EQ(impl->mprMagZ(dst.data(), src.data(), block.get()), 0);
      EXPECT_TRUE(SameVoxels(dst, Canvas(c.want)));
      // The input must come through unchanged, not just the output be right.
      EXPECT_TRUE(SameVoxels(src, Canvas(c.src)));
    }
  }
}

// Every output equals one unit above the floor of the exact blend: checked
// over all weights 0..64 for a few pairs, including the extremes.
TEST(MprMagZ, RoundingOverAllWeights) {
  // Two rows of five, so voxel n blends with voxel n + 5: the pairs are (-32768, 32767), (32767,
  // -32768), (-5, -2), (0, 1) and (7, 6).
  const V src{-32768, 32767, -5, 0, 7, 32767, -32768, -2, 1, 6};
  for (int16_t w = 0; w <= 64; ++w) {
    auto block = BlockOf(MprMagZParams{0, 0, 5, 1, 1, 5}, {{0, w}});
    Canvas s(src), d(5, F);
    MprMagZ(d.data(), s.data(), block.get());
    for (int n = 0; n < 5; ++n) {
      const long long a = src[static_cast<size_t>(n)], b = src[static_cast<size_t>(n + 5)];
      // Computed in 64 bits so the expected value does not depend on the width or shifts of the
      // code under test. Adding 64, a whole unit, is what puts the result one above the floor.
      long long t = (64 - w) * a + w * b + 64;
      // Division in C++ truncates toward zero, so negative sums need their own branch to floor.
      // For -5 and -2 at weight 1, t = -315 - 2 + 64 = -253, and -((253 + 63) / 64) = -4, where
      // plain division would give -3.
      long long q = t >= 0 ? t / 64 : -((-t + 63) / 64);
      // Keeps the low 16 bits, so 32767 + 1 is expected as -32768 rather than clamped.
      EXPECT_EQ(d[static_cast<size_t>(n)], static_cast<int16_t>(static_cast<uint16_t>(q & 0xFFFF)))
          << "weight " << w << " pixel " << n;
    }
  }
}

// ------------------------------------------------------- two-stage runner

struct TwoStageWant {
  // tmpInit is the intermediate image before the call and sets its size, so tmpWant has to be
  // equally long. dstWant sizes the output, which starts as all F.
  V tmpInit, tmpWant, dstWant;
};

// Runs one case through both implementations with fresh buffers, so neither sees what the other
// wrote. The call argument is a small adapter that picks the matching function from an Impl, which
// lets the sagittal/coronal and oblique tables share this check.
template <class Block, class Call>
void CheckTwoStage(const Block& block, const V& vol, const TwoStageWant& w, Call call) {
  for (const Impl* impl : BothImpls()) {
    SCOPED_TRACE(impl->name);
    Canvas v(vol), t(w.tmpInit), d(w.dstWant.size(), F);
    EXPECT_EQ(call(*impl, d.data(), t.data(), v.data(), block.get()), 0);
    // Checking the intermediate image apart from the output shows which of the two stages went
    // wrong.
    EXPECT_TRUE(SameVoxels(t, Canvas(w.tmpWant))) << "intermediate image";
    EXPECT_TRUE(SameVoxels(d, Canvas(w.dstWant))) << "output";
    EXPECT_TRUE(SameVoxels(v, Canvas(vol))) << "volume";
  }
}

// -------------------------------------------------------------- MprSagiCoro

// Three slices of 4 x 3 voxels, voxel (x, y) of slice z = 100z + 10y + x.
V SmallStack() {
  V v;
  // x runs fastest, so voxel (x, y, z) sits at 12z + 4y + x; the offsets and steps in the cases
  // rely on this.
  for (int z = 0; z < 3; ++z)
    for (int y = 0; y < 3; ++y)
      for (int x = 0; x < 4; ++x) v.push_back(static_cast<int16_t>(100 * z + 10 * y + x));
  return v;
}

struct SagiCase {
  const char* name;
  V vol;
  MprSagiCoroParams head;
  std::vector<SliceBlend> blends;
  TwoStageWant want;
};

TEST(MprSagiCoro, Table) {
  const V stack = SmallStack();
  // Two rows of three for cases whose first stage gathers nothing. The second stage still runs on
  // them: 10 and 74 at weight 32 give 43.
  const V preset{10, 20, 30, 74, 84, 94};
  // The head lists intermediate offset, volume offset, sampleStep, a row factor, sampleCount,
  // sliceCount, then the blend head. Slices lie row factor times blend width apart, 4 * 3 = 12 in
  // the sagittal case, while gathered lines are packed sampleCount apart. The blend-width case
  // separates the two: lines of 2 fill six voxels, yet blending reads rows of 4, so row 0 is 0, 1,
  // 100, 101 and the intermediate image needs eight voxels. Gathering copies values exactly; only
  // blending adds the 1.
  const SagiCase cases[] = {
      {"sagittal", stack, {2, 1, 4, 4, 3, 3, {0, 2, 3, 4, 1, 3}},
       {{0, 0}, {0, 32}, {1, 0}, {1, 64}},
       {V(11, T), {T, T, 1, 11, 21, 101, 111, 121, 201, 211, 221},
        {2, 12, 22, 52, 62, 72, 102, 112, 122, 202, 212, 222}}},
      {"coronal, transposed output", stack, {0, 8, 1, 3, 4, 3, {1, 0, 4, 3, 3, 1}},
       {{0, 16}, {1, 48}, {1, 64}},
       {V(12, T), {20, 21, 22, 23, 120, 121, 122, 123, 220, 221, 222, 223},
        {F, 46, 196, 221, 47, 197, 222, 48, 198, 223, 49, 199, 224}}},
      {"slice distance follows the blend width", stack, {0, 0, 1, 3, 2, 3, {0, 0, 4, 1, 1, 4}},
       {{0, 0}}, {V(8, 0), {0, 1, 100, 101, 200, 201, 0, 0}, {1, 2, 101, 102}}},
      {"sampleStep 0 repeats one voxel", stack, {0, 5, 0, 4, 3, 2, {0, 0, 3, 1, 1, 3}}, {{0, 32}},
       {V(6, T), {11, 11, 11, 111, 111, 111}, {62, 62, 62}}},
      {"extremes copied bit for bit", {32767, -32768, 32767, -32768}, {0, 0, 1, 1, 2, 2,
       {0, 0, 2, 2, 1, 2}}, {{0, 0}, {0, 64}},
       {V(4, T), {32767, -32768, 32767, -32768}, {-32768, -32767, -32768, -32767}}},
      {"sliceCount 0: blends what tmp holds", stack, {0, 0, 4, 4, 3, 0, {0, 0, 3, 1, 1, 3}},
       {{0, 32}}, {preset, preset, {43, 53, 63}}},
      {"negative sliceCount", stack, {0, 0, 4, 4, 3, -2, {0, 0, 3, 1, 1, 3}}, {{0, 32}},
       {preset, preset, {43, 53, 63}}},
      {"sampleCount 0", stack, {0, 0, 4, 4, 0, 3, {0, 0, 3, 1, 1, 3}}, {{0, 32}},
       {preset, preset, {43, 53, 63}}},
      {"negative sampleCount", stack, {0, 0, 4, 4, -3, 3, {0, 0, 3, 1, 1, 3}}, {{0, 32}},
       {preset, preset, {43, 53, 63}}},
  };
  for (const SagiCase& c : cases) {
    SCOPED_TRACE(c.name);
    CheckTwoStage(BlockOf(c.head, c.blends), c.vol, c.want,
                  [](const Impl& i, int16_t* d, int16_t* t, const int16_t* v,
                     const MprSagiCoroParams* p) { return i.mprSagiCoro(d, t, v, p); });
  }
}

// -------------------------------------------------------------- MprOblAxial

// Two slices of 4 x 4 voxels, voxel (x, y) of slice s = 10x + 100y + 500s.
V ObliqueStack() {
  V v;
  // The values are linear in x and y, so interpolating between four neighbours gives 10x + 100y +
  // 500s exactly, before rounding, and expected samples can be worked out by hand.
  for (int s = 0; s < 2; ++s)
    for (int y = 0; y < 4; ++y)
      for (int x = 0; x < 4; ++x) v.push_back(static_cast<int16_t>(10 * x + 100 * y + 500 * s));
  return v;
}

// Two 4 x 4 slices of zeros with the given voxels of slice 0 set.
V SparseStack(std::vector<std::pair<size_t, int16_t>> set) {
  // Slice 1 stays zero as long as the indices are below 16, so its samples come out as 1, the
  // added unit alone. Index 4 is the first voxel of the second row.
  V v(32, 0);
  for (auto& [i, x] : set) v[i] = x;
  return v;
}

struct OblCase {
  const char* name;
  V vol;
  MprOblAxialParams head;
  std::vector<SliceBlend> blends;
  TwoStageWant want;
};

TEST(MprOblAxial, Table) {
  const V stack = ObliqueStack();
  const std::vector<SliceBlend> three{{0, 0}, {0, 32}, {0, 64}};
  // Positions are in 1/4096 voxel: the start is (0.5, 0.25) and the step (0.75, 0.5). The first
  // sample is 5 + 25 + 1 = 31; the second, at (1.25, 0.75), is 12.5 + 75 + 1 = 88.5, floored to
  // 88; the third, at (2, 1.25), is 146. The second slice adds 500.
  const V tmpWorked{31, 88, 146, 531, 588, 646};
  const V preset{10, 20, 30, 74, 84, 94};
  // Only the reserved field and the blend head vary, so the four worked cases must share one
  // intermediate image.
  auto worked = [](int32_t reserved, MprMagZParams ts) {
    return MprOblAxialParams{0, 0, reserved, 4, 4, 3, 2, 3072, 2048, 2048, 1024, ts};
  };
  // Both stages add one unit, so a constant 100 becomes 101 and then 102, and 32767 wraps to
  // -32768 and then -32767. Neighbours are found by linear index with no clamping at row ends: at
  // x = -0.25 in row 1, 400 from the end of row 0 weighs a quarter and 800 three quarters, giving
  // 100 + 600 + 1 = 701. At phase (0,0) the 100 would give 101 on its own; the expected 99 shows
  // the -32768 that starts the next row still pulling on it.
  const OblCase cases[] = {
      {"worked example", stack, worked(0, {0, 0, 3, 3, 1, 3}), three,
       {V(6, T), tmpWorked, {32, 89, 147, 282, 339, 397, 532, 589, 647}}},
      {"worked example transposed", stack, worked(0, {0, 0, 3, 3, 3, 1}), three,
       {V(6, T), tmpWorked, {32, 282, 532, 89, 339, 589, 147, 397, 647}}},
      {"reserved0 is not read", stack, worked(0x7FFFFFFF, {0, 0, 3, 3, 1, 3}), three,
       {V(6, T), tmpWorked, {32, 89, 147, 282, 339, 397, 532, 589, 647}}},
      {"reserved0 -1", stack, worked(-1, {0, 0, 3, 3, 1, 3}), three,
       {V(6, T), tmpWorked, {32, 89, 147, 282, 339, 397, 532, 589, 647}}},
      {"tmpOffset and volOffset", Cat(V(5, 0), stack), MprOblAxialParams{3, 5, 0, 4, 4, 3, 2, 3072,
       2048, 2048, 1024, {1, 3, 3, 1, 1, 3}}, {{0, 64}},
       {V(9, T), {T, T, T, 31, 88, 146, 531, 588, 646}, {F, 532, 589, 647}}},
      {"constant 100", V(32, 100), MprOblAxialParams{0, 0, 0, 4, 4, 3, 2, 1000, 700, 300, 2500,
       {0, 0, 3, 1, 1, 3}}, {{0, 40}}, {V(6, T), V(6, 101), {102, 102, 102}}},
      {"constant 32767", V(32, 32767), MprOblAxialParams{0, 0, 0, 4, 4, 3, 2, 1000, 700, 300, 2500,
       {0, 0, 3, 1, 1, 3}}, {{0, 40}}, {V(6, T), V(6, -32768), {-32767, -32767, -32767}}},
      {"phase (0,0): the next row's first voxel keeps weight 1",
       SparseStack({{3, 100}, {4, -32768}}),
       MprOblAxialParams{0, 0, 0, 4, 4, 1, 2, 0, 0, 3 * 4096, 0, {0, 0, 1, 1, 1, 1}}, {{0, 0}},
       {V(2, T), {99, 1}, {100}}},
      {"x = -0.25 reads the previous row's last voxel", SparseStack({{3, 400}, {4, 800}}),
       MprOblAxialParams{0, 0, 0, 4, 4, 1, 2, 0, 0, -1024, 4096, {0, 0, 1, 1, 1, 1}}, {{0, 0}},
       {V(2, T), {701, 1}, {702}}},
      {"zero steps sample one position", stack,
       MprOblAxialParams{0, 0, 0, 4, 4, 3, 2, 0, 0, 2048, 1024, {0, 0, 3, 1, 1, 3}}, {{0, 64}},
       {V(6, T), {31, 31, 31, 531, 531, 531}, {532, 532, 532}}},
      {"sliceCount 0: blends what tmp holds", stack,
       MprOblAxialParams{0, 0, 0, 4, 4, 3, 0, 3072, 2048, 2048, 1024, {0, 0, 3, 1, 1, 3}},
       {{0, 32}}, {preset, preset, {43, 53, 63}}},
      {"negative sliceCount", stack,
       MprOblAxialParams{0, 0, 0, 4, 4, 3, -1, 3072, 2048, 2048, 1024, {0, 0, 3, 1, 1, 3}},
       {{0, 32}}, {preset, preset, {43, 53, 63}}},
      {"sampleCount 0", stack,
       MprOblAxialParams{0, 0, 0, 4, 4, 0, 2, 3072, 2048, 2048, 1024, {0, 0, 3, 1, 1, 3}},
       {{0, 32}}, {preset, preset, {43, 53, 63}}},
      {"negative sampleCount", stack,
       MprOblAxialParams{0, 0, 0, 4, 4, -5, 2, 3072, 2048, 2048, 1024, {0, 0, 3, 1, 1, 3}},
       {{0, 32}}, {preset, preset, {43, 53, 63}}},
  };
  for (const OblCase& c : cases) {
    SCOPED_TRACE(c.name);
    CheckTwoStage(BlockOf(c.head, c.blends), c.vol, c.want,
                  [](const Impl& i, int16_t* d, int16_t* t, const int16_t* v,
                     const MprOblAxialParams* p) { return i.mprOblAxial(d, t, v, p); });
  }
}

}  // namespace
}  // namespace tarvelin::test
