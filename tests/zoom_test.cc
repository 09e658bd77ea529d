// Axial zoom, unbounded and bounded: worked cases on a 5 x 4 ramp slice whose
// voxel (column i, row j) is 110 * j + i + 100, run against the library and
// the model. Each case checks its known output voxels, that nothing outside
// the output rectangle is written, that the source changes in exactly its two
// guard rows, and that the library and the model agree on every voxel.
#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <utility>
#include <vector>

#include "model/harness.h"

namespace tarvelin::test {
namespace {

using V = std::vector<int16_t>;

constexpr int16_t kDstFill = 8738;
constexpr int kRamp = INT_MIN;

struct Run {
  int at;
  V values;
};

struct ZoomCase {
  const char* name;
  bool bounded;
  MprMagAParams p;  // for MprMag only the first ten fields are used
  int srcVoxels;    // source buffer size (at least the slice and its guard rows)
  int constant;     // kRamp, or the value of every slice voxel
  std::vector<Run> known;
  bool touchesNothing = false;  // out-of-interface sizes: no read, no write
};

// A ramp (or constant) slice of srcWidth x srcHeight from src, guard rows
// pre-filled with values the call must overwrite, and distinct values past
// them.
Canvas MakeSource(const ZoomCase& c) {
  Canvas src(static_cast<size_t>(c.srcVoxels));
  const int w = c.p.srcWidth, h = c.p.srcHeight;
  for (int n = 0; n < c.srcVoxels; ++n) {
    int16_t v = static_cast<int16_t>(5000 + n);
    if (w >= 1 && h >= 1 && n < w * h) {
      v = c.constant == kRamp ? static_cast<int16_t>(110 * (n / w) + n % w + 100)
                              : static_cast<int16_t>(c.constant);
    } else if (w >= 1 && h >= 1 && n < (h + 2) * w) {
      v = static_cast<int16_t>(-1000 - n);
    }
    src[static_cast<size_t>(n)] = v;
  }
  return src;
}

Canvas ExpectedSource(const ZoomCase& c) {
  Canvas want = MakeSource(c);
  if (c.touchesNothing) return want;
  const int w = c.p.srcWidth, h = c.p.srcHeight;
  for (int g = 0; g < 2; ++g)
    for (int i = 0; i < w; ++i)
      want[static_cast<size_t>((h + g) * w + i)] = want[static_cast<size_t>((h - 1) * w + i)];
  return want;
}

size_t DstVoxels(const MprMagAParams& p) {
  long long n = 16;
  if (p.dstWidth > 0 && p.dstHeight > 0)
    n = static_cast<long long>(p.dstOffset) + static_cast<long long>(p.dstWidth) * p.dstHeight + 4;
  return static_cast<size_t>(n);
}

struct Outcome {
  Canvas dst, src;
};

Outcome RunZoom(const Impl& impl, const ZoomCase& c) {
  Outcome o{Canvas(DstVoxels(c.p), kDstFill), MakeSource(c)};
  int32_t r = 0;
  if (c.bounded) {
    r = impl.mprMagA(o.dst.data(), o.src.data(), &c.p);
  } else {
    MprMagParams q{c.p.dstOffset, c.p.srcOffset, c.p.srcWidth, c.p.srcHeight, c.p.startX,
                   c.p.startY,    c.p.dstWidth,  c.p.dstHeight, c.p.stepX,    c.p.stepY};
    r = impl.mprMag(o.dst.data(), o.src.data(), &q);
  }
  EXPECT_EQ(r, 0);
  return o;
}

void CheckZoom(const ZoomCase& c) {
  Outcome lib = RunZoom(LibraryImpl(), c);
  Outcome mod = RunZoom(ModelImpl(), c);
  for (const Outcome* o : {&lib, &mod}) {
    SCOPED_TRACE(o == &lib ? "library" : "model");
    for (const Run& run : c.known)
      for (size_t n = 0; n < run.values.size(); ++n)
        EXPECT_EQ(o->dst[static_cast<size_t>(run.at) + n], run.values[n])
            << "output voxel " << run.at + static_cast<int>(n);
    // Nothing outside the output rectangle.
    Canvas outside = o->dst;
    if (c.p.dstWidth > 0 && c.p.dstHeight > 0)
      for (int n = 0; n < c.p.dstWidth * c.p.dstHeight; ++n)
        outside[static_cast<size_t>(c.p.dstOffset + n)] = kDstFill;
    EXPECT_TRUE(SameVoxels(outside, Canvas(DstVoxels(c.p), kDstFill)));
    EXPECT_TRUE(SameVoxels(o->src, ExpectedSource(c)));
  }
  EXPECT_TRUE(SameVoxels(lib.dst, mod.dst)) << "library against model";
}

// Fields: dstOffset, srcOffset, srcWidth, srcHeight, startX, startY,
// dstWidth, dstHeight, stepX, stepY, fillValue.
constexpr int32_t kVoxel = 4096;

std::vector<ZoomCase> CommonCases(bool bounded) {
  std::vector<ZoomCase> v = {
      {"2x zoom", bounded, {0, 0, 5, 4, 0, 0, 10, 8, 2048, 2048, 0}, 30, kRamp,
       {{0, {101, 101, 102, 102, 103, 103, 104, 104, 105, 158}},
        {70, {431, 431, 432, 432, 433, 433, 434, 434, 435, 433}},
        {68, {434, 433}}}},
      {"width 3, uneven steps", bounded, {0, 0, 5, 4, 900, 300, 3, 2, 3 * 512, 700, 0}, 30, kRamp,
       {{0, {108, 108, 108, 121, 122, 122}}}},
      {"dstWidth 0", bounded, {0, 0, 5, 4, 0, 0, 0, 3, 2048, 2048, 0}, 30, kRamp, {}},
      {"dstHeight 0", bounded, {0, 0, 5, 4, 0, 0, 3, 0, 2048, 2048, 0}, 30, kRamp, {}},
      {"negative dstWidth writes only the guard rows", bounded,
       {0, 0, 5, 4, 0, 0, -3, 2, 2048, 2048, 0}, 30, kRamp, {}},
      {"negative dstHeight writes only the guard rows", bounded,
       {0, 0, 5, 4, 0, 0, 3, -2, 2048, 2048, 0}, 30, kRamp, {}},
      {"srcOffset 7, dstOffset 3", bounded, {3, 7, 5, 4, 0, 0, 3, 2, kVoxel, kVoxel, 0}, 30, kRamp,
       {{3, {213}}}},
      {"srcWidth 1, srcHeight 3", bounded, {0, 0, 1, 3, 0, 0, 1, 3, kVoxel, kVoxel, 0}, 6, kRamp,
       {{0, {101, 211, 321}}}},
      {"constant 100", bounded, {0, 0, 5, 4, 700, 300, 6, 5, 1500, 2100, 0}, 30, 100,
       {{0, V(30, 101)}}},
      {"constant 32767", bounded, {0, 0, 5, 4, 700, 300, 6, 5, 1500, 2100, 0}, 30, 32767,
       {{0, V(30, -32768)}}},
      {"constant -32768", bounded, {0, 0, 5, 4, 700, 300, 6, 5, 1500, 2100, 0}, 30, -32768,
       {{0, V(30, -32767)}}},
      {"srcWidth 0 touches nothing", bounded, {0, 0, 0, 4, 0, 0, 2, 2, kVoxel, kVoxel, 0}, 30,
       kRamp, {{0, V(4, kDstFill)}}, true},
      {"negative srcWidth touches nothing", bounded, {0, 0, -5, 4, 0, 0, 2, 2, kVoxel, kVoxel, 0},
       30, kRamp, {{0, V(4, kDstFill)}}, true},
      {"srcHeight 0 touches nothing", bounded, {0, 0, 5, 0, 0, 0, 2, 2, kVoxel, kVoxel, 0}, 30,
       kRamp, {{0, V(4, kDstFill)}}, true},
      {"negative srcHeight touches nothing", bounded, {0, 0, 5, -1, 0, 0, 2, 2, kVoxel, kVoxel, 0},
       30, kRamp, {{0, V(4, kDstFill)}}, true},
  };
  // Row lengths around the groups of four: compared with the model.
  for (int32_t w : {1, 2, 4, 5, 6, 7, 9, 10, 13}) {
    v.push_back({"row length around groups of four", bounded,
                 {2, 0, 5, 4, 900, 300, w, 3, 1100, 3000, 0}, 30, kRamp, {}});
  }
  return v;
}

TEST(MprMag, Table) {
  std::vector<ZoomCase> cases = CommonCases(false);
  const std::vector<ZoomCase> own = {
      {"negative x reads before the row start", false,
       {0, 0, 5, 4, -(kVoxel + 300), kVoxel, 2, 1, 2048, 0, 0}, 30, kRamp, {{0, {104, 144}}}},
      {"negative step mirrors", false,
       {0, 0, 5, 4, 4 * kVoxel + 100, 3 * kVoxel + 2048, 9, 1, -2048, 0, 0}, 30, kRamp,
       {{0, {435, 434, 434, 433, 433, 432, 432, 431, 431}}}},
  };
  cases.insert(cases.end(), own.begin(), own.end());
  for (const ZoomCase& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " (dstWidth " + std::to_string(c.p.dstWidth) + ")");
    CheckZoom(c);
  }
}

TEST(MprMagA, Table) {
  std::vector<ZoomCase> cases = CommonCases(true);
  V row1{7, 7, 7, 101, 101, 102, 102, 103, 103, 104};
  V row8{7, 7, 7, 431, 431, 432, 432, 433, 433, 434};
  const std::vector<ZoomCase> own = {
      {"view from (-1.5, -0.5) with fill 7", true,
       {0, 0, 5, 4, -(kVoxel + 2048), -2048, 10, 11, 2048, 2048, 7}, 30, kRamp,
       {{0, V(10, 7)},
        {10, row1},
        {20, {7, 7, 7}},
        {30, {7, 7, 7}},
        {40, {7, 7, 7}},
        {50, {7, 7, 7}},
        {60, {7, 7, 7}},
        {70, row8},
        {80, row8},
        {90, V(20, 7)}}},
      {"last column and last row at phase 8", true,
       {0, 0, 5, 4, 4 * kVoxel + 2048, 3 * kVoxel + 2048, 2, 2, kVoxel, kVoxel, -7}, 30, kRamp,
       {{0, {433, -7, -7, -7}}}},
      {"integer part -1 is outside", true, {0, 0, 5, 4, -1, 0, 3, 1, 1, 0, 5}, 30, kRamp,
       {{0, {5, 101, 101}}}},
      {"fill slot upper half ignored (-1)", true,
       {0, 0, 5, 4, -kVoxel, 0, 2, 2, kVoxel, kVoxel, static_cast<int32_t>(0x1234FFFFu)}, 30,
       kRamp, {{0, {-1, 101, -1, 211}}}},
      {"fill slot low half 32768 is -32768", true,
       {0, 0, 5, 4, 0, -1, 1, 2, 0, kVoxel, static_cast<int32_t>(0xABCD8000u)}, 30, kRamp,
       {{0, {-32768, 204}}}},
      {"bounds counted from the sampling base", true,
       {0, 7, 5, 4, 3 * kVoxel, 2 * kVoxel, 3, 3, kVoxel, kVoxel, 7}, 33, kRamp,
       {{0, {431, 432, 7, 431, 432, 7, 7, 7, 7}}}},
      {"every row outside", true, {1, 0, 5, 4, 0, 4 * kVoxel, 3, 2, 2048, -5 * kVoxel, -3}, 30,
       kRamp, {{1, V(6, -3)}}},
  };
  cases.insert(cases.end(), own.begin(), own.end());
  for (const ZoomCase& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " (dstWidth " + std::to_string(c.p.dstWidth) + ")");
    CheckZoom(c);
  }
}

// With every position inside the slice the bounded zoom is the zoom.
TEST(MprMagA, InsideEqualsMprMag) {
  const MprMagAParams views[] = {
      {0, 0, 5, 4, 0, 0, 10, 8, 2048, 2048, 7},
      {0, 0, 5, 4, 4 * kVoxel + 4095, 3 * kVoxel + 4095, 9, 7, -2300, -1700, 7},
      {1, 0, 5, 4, 100, 200, 2, 3, 3 * kVoxel, 4 * kVoxel / 3, -1},
  };
  for (const MprMagAParams& p : views) {
    ZoomCase bounded{"inside", true, p, 30, kRamp, {}};
    ZoomCase plain{"inside", false, p, 30, kRamp, {}};
    Outcome a = RunZoom(LibraryImpl(), bounded);
    Outcome b = RunZoom(LibraryImpl(), plain);
    EXPECT_TRUE(SameVoxels(a.dst, b.dst));
    EXPECT_TRUE(SameVoxels(a.src, b.src));
  }
}

}  // namespace
}  // namespace tarvelin::test
