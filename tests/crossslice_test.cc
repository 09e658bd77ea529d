// The one-pass reformats across slices (oblique and curved), whose output
// rows are 512 voxels apart: worked cases run against the library and the
// model, output and volume compared whole with canary margins.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "model/harness.h"

namespace tarvelin::test {
namespace {

using V = std::vector<int16_t>;
constexpr int16_t F = 8738;  // untouched output voxel
// Positions carry 12 fraction bits: 4096 is one voxel, 2048 half a voxel. The interpolation phase
// is the top 4 of those bits, so it changes every 256.
constexpr int32_t kVoxel = 4096;

// Expected output: rows of `width` voxels 512 apart from `offset`, written in
// row order over a buffer of F, so later rows overwrite earlier ones.
Canvas RowsAt512(int32_t offset, int32_t width, int32_t height, const V& rowMajor) {
  // The last row starts furthest on, so its end plus 8 margin voxels bounds the buffer even when
  // rows overlap. Offset 2, width 3 and height 3 give 2 + 1024 + 3 + 8 = 1037. An empty output
  // still gets 16 voxels, so that a stray write has somewhere to show.
  const size_t size =
      width > 0 && height > 0 ? static_cast<size_t>(offset + 512 * (height - 1) + width + 8) : 16;
  Canvas c(size, F);
  // Returns before rowMajor is read, so cases without output can pass an empty list.
  if (width <= 0 || height <= 0) return c;
  for (int32_t i = 0; i < height; ++i)
    for (int32_t j = 0; j < width; ++j)
      c[static_cast<size_t>(offset + 512 * i + j)] = rowMajor[static_cast<size_t>(i * width + j)];
  return c;
}

// `slices` slices of `w` x `h` voxels; slice s holds `perSlice[s]` everywhere.
V ConstantSlices(int w, int h, const std::vector<int16_t>& perSlice) {
  // Within one slice the interpolated sample does not depend on position, which leaves the blend
  // between slices as the only thing that can change the result.
  V v;
  for (int16_t x : perSlice) v.insert(v.end(), static_cast<size_t>(w * h), x);
  return v;
}

// ----------------------------------------------------------- MprOblSagiCoro

MprOblSagiCoroParams Obl(int32_t dstOffset, int32_t volOffset, int32_t w, int32_t h,
                         int32_t dstWidth, int32_t dstHeight, int32_t startX, int32_t startY,
                         int32_t stepX, int32_t stepY, int32_t rowStepX, int32_t rowStepY,
                         int32_t fill) {
  // Value initialisation zeroes the reserved fields, which have no argument here; the
  // reserved-field case sets them afterwards.
  MprOblSagiCoroParams p{};
  p.dstOffset = dstOffset;
  p.volOffset = volOffset;
  p.sliceWidth = w;
  p.sliceHeight = h;
  p.dstWidth = dstWidth;
  p.dstHeight = dstHeight;
  p.startX = startX;
  p.startY = startY;
  p.stepX = stepX;
  p.stepY = stepY;
  p.rowStepX = rowStepX;
  p.rowStepY = rowStepY;
  p.fillValue = fill;
  return p;
}

// One call and its expected output. blends holds one entry per output row, and want stays empty
// when either output dimension is zero or negative.
struct OblCase {
  std::string name;
  V vol;
  MprOblSagiCoroParams head;
  std::vector<SliceBlend> blends;
  V want;  // dstWidth x dstHeight, row-major
};

// Packs the head and blends into one contiguous block, then runs each implementation against the
// same expectation. The comparison covers the whole destination, so writes in the gaps between
// rows fail too.
void CheckObl(const OblCase& c) {
  SCOPED_TRACE(c.name);
  ParamBlock<MprOblSagiCoroParams, SliceBlend> block(c.blends.size());
  block.head() = c.head;
  for (size_t i = 0; i < c.blends.size(); ++i) block[i] = c.blends[i];
  const Canvas want = RowsAt512(c.head.dstOffset, c.head.dstWidth, c.head.dstHeight, c.want);
  for (const Impl* impl : BothImpls()) {
    SCOPED_TRACE(impl->name);
    // Fresh copies for each implementation, so neither can pass on voxels the other wrote, and a
    // changed volume is noticed against c.vol.
    Canvas vol(c.vol), dst(want.size(), F);
    EXPECT_EQ(impl->mprOblSagiCoro(dst.data(), vol.data(), block.get()), 0);
    EXPECT_TRUE(SameVoxels(dst, want));
    EXPECT_TRUE(SameVoxels(vol, Canvas(c.vol)));
  }
}

// The wanted value is v with its lowest bit set, whatever the weight or phase. It follows from
// halving the sample with a floor, blending, doubling and adding 1: 100 gives 50, then 100 + 1 =
// 101, while -5 gives -3, then -6 + 1 = -5. A form that kept the low bit would return 102 for 101.
TEST(MprOblSagiCoro, ConstantDataAtEveryWeightAndPhase) {
  const std::pair<int16_t, int16_t> table[] = {{100, 101}, {101, 101}, {0, 1},
                                               {-1, -1},   {-4, -3},   {-5, -5},
                                               {32767, 32767}, {-32768, -32767}};
  const std::vector<SliceBlend> blends{{0, 0}, {0, 1}, {0, 17}, {0, 32}, {0, 63}, {0, 64}};
  for (auto [v, out] : table) {
    // Rows at six weights, voxels at assorted phases, all inside 3 x 2 slices.
    CheckObl({"constant " + std::to_string(v), ConstantSlices(3, 2, {v, v, v}),
              Obl(0, 0, 3, 2, 4, 6, 0, 300, 1500, 700, 111, 250, -7), blends, V(24, out)});
  }
}

TEST(MprOblSagiCoro, Table) {
  const V ramp = [] {
    V v;
    for (int n = 0; n < 18; ++n) v.push_back(static_cast<int16_t>(100 * (n + 1)));
    return v;
  }();
  // Both voxels are set in slices 0 and 1 (index 6 starts slice 1). At phase (0, 0) the sum is 2 *
  // 32767 + 32767 * 1 = 98301, and its floor over 65536 is 1, so the output is 2 * 1 + 1 = 3.
  V phase0Big = ConstantSlices(3, 2, {0, 0, 0});
  phase0Big[0] = phase0Big[6] = 2;
  phase0Big[1] = phase0Big[7] = 32767;
  // Without the neighbour the sum is 65534, just short of 65536, so the half is 0 and the output
  // 1. The pair of cases thus shows whether the weight of 1 is really applied.
  V phase0Zero = phase0Big;
  phase0Zero[1] = phase0Zero[7] = 0;
  // The third slice is needed even for slice index 0: at the last column and row, the neighbours
  // of a voxel in slice 1 lie in slice 2.
  const V twoLevels = ConstantSlices(3, 2, {100, 200, 200});
  // A single output voxel at (x, y); with one row and one column the steps have no effect and can
  // be 0.
  auto at = [](int32_t x, int32_t y) { return Obl(0, 0, 3, 2, 1, 1, x, y, 0, 0, 0, 0, -7); };
  // Same geometry and blend as the "weight 16" case, so any use of the reserved fields would show
  // as a result other than 126.
  MprOblSagiCoroParams reserved = Obl(0, 0, 3, 2, 2, 1, 0, 0, 2048, 0, 0, 0, -7);
  reserved.reserved0 = -1;
  reserved.reserved1 = reserved.reserved3 = reserved.reserved6 = 0x7FFFFFFF;
  // Weights are not clamped to 0..64: with halves 50 and 100, weight 65 gives (50 * -1 + 100 * 65)
  // >> 5 = 201, plus 1 is 202. Results keep their low 16 bits: halves -16384 and 16383 at weight
  // 300 give 274422 + 1, which wraps to 12279. The fill value is also cut to 16 bits, but gets no
  // added unit. Positions are inside from 0 up to, but not including, the slice size.
  const OblCase cases[] = {
      {"weight 0", twoLevels, Obl(0, 0, 3, 2, 2, 1, 0, 0, 2048, 0, 0, 0, -7), {{0, 0}}, {101, 101}},
      {"weight 16", twoLevels, Obl(0, 0, 3, 2, 2, 1, 0, 0, 2048, 0, 0, 0, -7), {{0, 16}}, {126, 126}},
      {"weight 32", twoLevels, Obl(0, 0, 3, 2, 2, 1, 0, 0, 2048, 0, 0, 0, -7), {{0, 32}}, {151, 151}},
      {"weight 64", twoLevels, Obl(0, 0, 3, 2, 2, 1, 0, 0, 2048, 0, 0, 0, -7), {{0, 64}}, {201, 201}},
      {"weight 65", twoLevels, Obl(0, 0, 3, 2, 2, 1, 0, 0, 2048, 0, 0, 0, -7), {{0, 65}}, {202, 202}},
      {"weight -3", twoLevels, Obl(0, 0, 3, 2, 2, 1, 0, 0, 2048, 0, 0, 0, -7), {{0, -3}}, {96, 96}},
      {"101 and 201 at weight 1", ConstantSlices(3, 2, {101, 201, 201}), at(0, 0), {{0, 1}}, {102}},
      {"-100 and 100 at weight 48", ConstantSlices(3, 2, {-100, 100, 100}), at(0, 0), {{0, 48}},
       {51}},
      {"phase (0,0): right neighbour 32767 keeps weight 1", phase0Big, at(0, 0), {{0, 0}}, {3}},
      {"phase (0,0): right neighbour 0", phase0Zero, at(0, 0), {{0, 0}}, {1}},
      {"last column blends the next row's first voxel", ramp, at(10240, 0), {{0, 0}}, {351}},
      {"last row blends the next slice's first row", ramp, at(0, 6144), {{0, 0}}, {551}},
      {"x = width - 1/4096 is inside", ConstantSlices(3, 2, {101, 101, 101}),
       at(3 * kVoxel - 1, 0), {{0, 40}}, {101}},
      {"x = width is outside", twoLevels, at(3 * kVoxel, 0), {{0, 0}}, {-7}},
      {"x = -1 is outside", twoLevels, at(-1, 0), {{0, 0}}, {-7}},
      {"y = height - 1/4096 is inside", ConstantSlices(3, 2, {101, 101, 101}),
       at(0, 2 * kVoxel - 1), {{0, 40}}, {101}},
      {"y = height is outside", twoLevels, at(0, 2 * kVoxel), {{0, 0}}, {-7}},
      {"y = -1 is outside", twoLevels, at(0, -1), {{0, 0}}, {-7}},
      {"last column and last row at phase 15 read one voxel past slice k + 1",
       ConstantSlices(3, 2, {101, 101, 101}), at(3 * kVoxel - 1, 2 * kVoxel - 1), {{0, 64}}, {101}},
      {"fill value 65536 + 5 writes 5", twoLevels,
       Obl(1, 0, 3, 2, 3, 2, -kVoxel, 0, kVoxel, 0, 0, 0, 65536 + 5), {{0, 0}, {0, 0}},
       {5, 101, 101, 5, 101, 101}},
      {"fill value -1", twoLevels, Obl(0, 0, 3, 2, 2, 1, 0, -kVoxel, 0, 0, 0, 0, -1), {{0, 0}},
       {-1, -1}},
      {"rows step across the slice edge", twoLevels,
       Obl(2, 0, 3, 2, 3, 3, 0, 0, kVoxel, 0, 0, kVoxel, -7), {{0, 0}, {0, 64}, {0, 0}},
       {101, 101, 101, 201, 201, 201, -7, -7, -7}},
      {"514 wide: row 1 overwrites the end of row 0", twoLevels,
       Obl(0, 0, 3, 2, 514, 2, 0, 0, 0, 0, 0, 0, -7), {{0, 0}, {0, 64}},
       [] {
         // Lists both full rows; RowsAt512 then lets row 1 replace columns 512 and 513 of row 0,
         // so the order in which rows are written matters.
         V v(514, 101);
         v.insert(v.end(), 514, 201);
         return v;
       }()},
      {"slice index -1 from volOffset one slice on", twoLevels,
       Obl(0, 6, 3, 2, 1, 1, 0, 0, 0, 0, 0, 0, -7), {{-1, 16}}, {126}},
      {"-32768 and 32767 at weight 300 wrap", ConstantSlices(3, 2, {-32768, 32767, 32767}),
       at(0, 0), {{0, 300}}, {12279}},
      {"reserved fields are not read", twoLevels, reserved, {{0, 16}}, {126, 126}},
      {"sliceWidth 0: all fill", V{1}, Obl(0, 0, 0, 2, 3, 1, 0, 0, 100, 0, 0, 0, -7), {{0, 0}},
       {-7, -7, -7}},
      {"negative sliceHeight: all fill", V{1}, Obl(0, 0, 3, -2, 3, 1, 0, 0, 100, 0, 0, 0, -7),
       {{0, 0}}, {-7, -7, -7}},
      {"dstWidth 0", twoLevels, Obl(0, 0, 3, 2, 0, 2, 0, 0, 0, 0, 0, 0, -7), {{0, 0}, {0, 0}}, {}},
      {"negative dstWidth", twoLevels, Obl(0, 0, 3, 2, -1, 2, 0, 0, 0, 0, 0, 0, -7),
       {{0, 0}, {0, 0}}, {}},
      {"dstHeight 0", twoLevels, Obl(0, 0, 3, 2, 2, 0, 0, 0, 0, 0, 0, 0, -7), {}, {}},
      {"negative dstHeight", twoLevels, Obl(0, 0, 3, 2, 2, -4, 0, 0, 0, 0, 0, 0, -7), {}, {}},
  };
  for (const OblCase& c : cases) CheckObl(c);
}

// ------------------------------------------------------------- CurveMprSaCo

CurveMprSaCoParams SaCo(int32_t dstOffset, int32_t volOffset, int32_t w, int32_t h,
                        int32_t dstWidth, int32_t dstHeight, int32_t sampleStride,
                        int32_t lineStride, int32_t startPos, int32_t stepPos) {
  // Positional initialisation, so the order must follow the struct's declaration; the literal 0
  // goes to the reserved third field.
  return CurveMprSaCoParams{dstOffset, volOffset, 0, w, h, dstWidth, dstHeight,
                            sampleStride, lineStride, startPos, stepPos};
}

// Each point serves one output row and reads as slice index, slice weight, line index, line
// weight. Both weights are in 64ths.
struct SaCoCase {
  std::string name;
  V vol;
  CurveMprSaCoParams head;
  std::vector<CurveBlendPoint> points;
  V want;
};

// Returns the block by value. It owns the head and points, so it must outlive the pointer taken
// from get().
ParamBlock<CurveMprSaCoParams, CurveBlendPoint> SaCoBlock(
    const CurveMprSaCoParams& head, const std::vector<CurveBlendPoint>& points) {
  ParamBlock<CurveMprSaCoParams, CurveBlendPoint> block(points.size());
  block.head() = head;
  for (size_t i = 0; i < points.size(); ++i) block[i] = points[i];
  return block;
}

// Same procedure as CheckObl, with the curve's points in place of the slice blends.
void CheckSaCo(const SaCoCase& c) {
  SCOPED_TRACE(c.name);
  auto block = SaCoBlock(c.head, c.points);
  const Canvas want = RowsAt512(c.head.dstOffset, c.head.dstWidth, c.head.dstHeight, c.want);
  for (const Impl* impl : BothImpls()) {
    SCOPED_TRACE(impl->name);
    Canvas vol(c.vol), dst(want.size(), F);
    EXPECT_EQ(impl->curveMprSaCo(dst.data(), vol.data(), block.get()), 0);
    EXPECT_TRUE(SameVoxels(dst, want));
    EXPECT_TRUE(SameVoxels(vol, Canvas(c.vol)));
  }
}

// Slices of 4 x 3 whose rows 0 and 1 hold `line0` and `line1`, row 2 zeros.
V TwoLines(int16_t line0, int16_t line1, int slices = 3) {
  V v;
  for (int s = 0; s < slices; ++s) {
    v.insert(v.end(), 4, line0);
    v.insert(v.end(), 4, line1);
    v.insert(v.end(), 4, 0);
  }
  return v;
}

TEST(CurveMprSaCo, ConstantDataAtEveryWeightAndPhase) {
  const std::pair<int16_t, int16_t> table[] = {{100, 101}, {101, 101}, {0, 1},
                                               {-1, -1},   {-4, -3},   {-5, -5},
                                               {32767, 32767}, {-32768, -32767}};
  // Slice and line indices stop at 1, because each also needs its successor and there are three
  // slices of three lines. Positions run from 300 to 2900, so samples 0 and 1 of a line are
  // enough.
  const std::vector<CurveBlendPoint> points{{0, 0, 0, 0}, {0, 64, 0, 64}, {0, 17, 1, 40},
                                            {1, 32, 0, 5}, {0, 1, 1, 63}};
  for (auto [v, out] : table) {
    CheckSaCo({"constant " + std::to_string(v), ConstantSlices(4, 3, {v, v, v}),
               SaCo(0, 0, 4, 3, 3, 5, 1, 4, 300, 1300), points, V(15, out)});
  }
}

TEST(CurveMprSaCo, Table) {
  const V twoLevels = ConstantSlices(4, 3, {100, 200, 200});
  V phase0Big = TwoLines(0, 0);
  V phase0Zero;
  // Fills each line of each slice alike, so that blending lines or slices cannot alter the sample.
  // The sums are those of the phase (0, 0) cases above: 98301 gives 3, and 65534 gives 1.
  for (size_t row = 0; row < phase0Big.size() / 4; ++row) {
    phase0Big[row * 4] = 2;
    phase0Big[row * 4 + 1] = 32767;
  }
  phase0Zero = phase0Big;
  for (size_t row = 0; row < phase0Zero.size() / 4; ++row) phase0Zero[row * 4 + 1] = 0;
  V beforeLine = TwoLines(0, 0);
  for (int s = 0; s < 3; ++s) {
    beforeLine[static_cast<size_t>(12 * s + 3)] = 400;  // last voxel of row 0
    beforeLine[static_cast<size_t>(12 * s + 4)] = 800;  // first voxel of row 1
  }
  const CurveMprSaCoParams one = SaCo(0, 0, 4, 3, 1, 1, 1, 4, 0, 0);
  // Positions 1000 and 2000 have phases 3 and 7. The data used with it is constant along a line,
  // so both columns must agree.
  const CurveMprSaCoParams two = SaCo(0, 0, 4, 3, 2, 1, 1, 4, 1000, 1000);
  CurveMprSaCoParams reserved = two;
  reserved.reserved0 = static_cast<int32_t>(0x80000000u);
  const SaCoCase cases[] = {
      {"sliceWeight 0", twoLevels, two, {{0, 0, 0, 0}}, {101, 101}},
      {"sliceWeight 16", twoLevels, two, {{0, 16, 0, 0}}, {126, 126}},
      {"sliceWeight 64", twoLevels, two, {{0, 64, 0, 0}}, {201, 201}},
      {"sliceWeight 65", twoLevels, two, {{0, 65, 0, 0}}, {202, 202}},
      {"sliceWeight -3", twoLevels, two, {{0, -3, 0, 0}}, {96, 96}},
      {"101 and 201 at weight 1", ConstantSlices(4, 3, {101, 201, 201}), one, {{0, 1, 0, 0}},
       {102}},
      {"-100 and 100 at weight 48", ConstantSlices(4, 3, {-100, 100, 100}), one, {{0, 48, 0, 0}},
       {51}},
      {"lineWeight 16", TwoLines(100, 200), two, {{0, 0, 0, 16}}, {126, 126}},
      {"lineWeight 32", TwoLines(100, 200), two, {{0, 37, 0, 32}}, {151, 151}},
      {"-7 and 9 at lineWeight 40", TwoLines(-7, 9), two, {{1, 20, 0, 40}}, {3, 3}},
      {"phase 0: next sample 32767 keeps weight 1", phase0Big, one, {{0, 0, 0, 0}}, {3}},
      {"phase 0: next sample 0", phase0Zero, one, {{0, 0, 0, 0}}, {1}},
      {"startPos -1/2 reads the voxel before the line", beforeLine,
       SaCo(0, 0, 4, 3, 1, 1, 1, 4, -2048, 0), {{0, 0, 1, 0}}, {601}},
      {"514 wide: row 1 overwrites the end of row 0", twoLevels,
       SaCo(0, 0, 4, 3, 514, 2, 1, 4, 0, 0), {{0, 0, 0, 0}, {0, 64, 0, 0}},
       [] {
         V v(514, 101);
         v.insert(v.end(), 514, 201);
         return v;
       }()},
      {"-32768 and 32767 at sliceWeight -999 wrap", ConstantSlices(4, 3, {-32768, 32767, 32767}),
       one, {{0, -999, 0, 0}}, {-7136}},
      {"negative slice index from volOffset one slice on", twoLevels,
       SaCo(3, 12, 4, 3, 2, 1, 1, 4, 1000, 1000), {{-1, 16, 0, 0}}, {126, 126}},
      {"reserved0 is not read", twoLevels, reserved, {{0, 16, 0, 0}}, {126, 126}},
      {"dstWidth 0", twoLevels, SaCo(0, 0, 4, 3, 0, 1, 1, 4, 0, 0), {{0, 0, 0, 0}}, {}},
      {"negative dstWidth", twoLevels, SaCo(0, 0, 4, 3, -2, 1, 1, 4, 0, 0), {{0, 0, 0, 0}}, {}},
      {"dstHeight 0", twoLevels, SaCo(0, 0, 4, 3, 2, 0, 1, 4, 0, 0), {}, {}},
      {"negative dstHeight", twoLevels, SaCo(0, 0, 4, 3, 2, -1, 1, 4, 0, 0), {}, {}},
  };
  for (const SaCoCase& c : cases) CheckSaCo(c);
}

// Rows along slice rows of a volume and along slice columns of its
// slice-by-slice transpose give the same plane.
TEST(CurveMprSaCo, OrientationsAgreeOnTransposedData) {
  // Three different sizes, so that a mixed-up stride reads other voxels instead of passing by
  // symmetry.
  constexpr int W = 5, H = 4, S = 3;
  V vol(W * H * S), transposed(W * H * S);
  uint32_t seed = 12345;
  for (int s = 0; s < S; ++s)
    for (int y = 0; y < H; ++y)
      for (int x = 0; x < W; ++x) {
        // Unsigned arithmetic wraps modulo 2^32, and the fixed seed makes each run use the same
        // data.
        seed = seed * 1664525u + 1013904223u;
        const auto v = static_cast<int16_t>(static_cast<uint16_t>(seed >> 16));
        vol[static_cast<size_t>(s * W * H + y * W + x)] = v;
        // The transposed slice has rows of H voxels, so stepping x moves by H and stepping y moves
        // by 1.
        transposed[static_cast<size_t>(s * W * H + x * H + y)] = v;
      }
  // Includes weights outside 0..64, so the two layouts must agree on extrapolated and wrapped
  // results too. Slice indices reach 1 and line indices 2, which keeps their successors inside S =
  // 3 and H = 4.
  const std::vector<CurveBlendPoint> points{
      {0, 0, 0, 0}, {1, 64, 2, 64}, {0, 23, 1, 41}, {1, -5, 2, 70}, {0, 300, 0, -999}};
  const int32_t dstWidth = 4, dstHeight = static_cast<int32_t>(points.size());
  // Both blocks sample along x and choose lines along y. Only the strides are swapped, (1, W)
  // against (H, 1), together with the slice dimensions. The last position, 300 + 3 * 3000 = 9300,
  // reads voxels 2 and 3 of the 5.
  auto rows = SaCoBlock(SaCo(0, 0, W, H, dstWidth, dstHeight, 1, W, 300, 3000), points);
  auto cols = SaCoBlock(SaCo(0, 0, H, W, dstWidth, dstHeight, H, 1, 300, 3000), points);
  const size_t size = 512 * (dstHeight - 1) + dstWidth;
  for (const Impl* impl : BothImpls()) {
    SCOPED_TRACE(impl->name);
    Canvas a(size, F), b(size, F);
    impl->curveMprSaCo(a.data(), vol.data(), rows.get());
    impl->curveMprSaCo(b.data(), transposed.data(), cols.get());
    EXPECT_TRUE(SameVoxels(a, b));
    // Two untouched buffers would also compare equal, so this confirms that something was written.
    EXPECT_NE(a[0], F);
  }
}

}  // namespace
}  // namespace tarvelin::test
