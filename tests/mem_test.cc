// Strided fill, copy and lattice copy: worked cases, run against the library
// and against the model. Every buffer has canary margins; sources are checked
// to be unchanged.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "model/harness.h"

namespace tarvelin::test {
namespace {

using V = std::vector<int16_t>;

// Start value of the clear cases; 9 differs from the fill values, so untouched voxels stand out.
const V kNines(12, 9);

// One fill of a twelve-voxel buffer. Row i starts at dstOffset + i * dstPitch, so with a negative
// pitch the offset names the highest row, and every row has to stay inside the twelve voxels.
struct ClearCase {
  const char* name;
  int32_t dstOffset, width, height, dstPitch, value;
  V want;  // the twelve voxels after the call, starting from twelve 9s
};

// Covers pitches of either sign and zero, and sizes of zero or less, which must return 0 and leave
// the buffer as it was. With offset 8 and pitch -4 the rows start at 8, 4 and 0.
TEST(MemClear, Table) {
  // The value is 0x18001. Its low half 0x8001 reads as -32767 in a signed voxel, and the set bit
  // 16 must have no influence.
  const int32_t highOneLowMinus32767 = (1 << 16) | 0x8001;
  const ClearCase cases[] = {
      {"high half ignored, low half signed", 1, 3, 2, 5, highOneLowMinus32767,
       {9, -32767, -32767, -32767, 9, 9, -32767, -32767, -32767, 9, 9, 9}},
      {"negative pitch runs rows backwards", 8, 2, 3, -4, 0, {0, 0, 9, 9, 0, 0, 9, 9, 0, 0, 9, 9}},
      {"odd width stops exactly", 0, 5, 1, 5, 7, {7, 7, 7, 7, 7, 9, 9, 9, 9, 9, 9, 9}},
      {"zero pitch fills one row again", 2, 3, 3, 0, -1, {9, 9, -1, -1, -1, 9, 9, 9, 9, 9, 9, 9}},
      {"odd start, odd width, two rows", 1, 5, 2, 6, static_cast<int32_t>(0x7FFF8000u),
       {9, -32768, -32768, -32768, -32768, -32768, 9, -32768, -32768, -32768, -32768, -32768}},
      {"width 1 on every row", 11, 1, 4, -3, 42, {9, 9, 42, 9, 9, 42, 9, 9, 42, 9, 9, 42}},
      {"whole buffer, even width", 0, 12, 1, 0, 32767, V(12, 32767)},
      {"width 0", 0, 0, 3, 4, 1, kNines},
      {"negative width", 0, -2, 3, 4, 1, kNines},
      {"height 0", 0, 4, 0, 4, 1, kNines},
      {"negative height", 0, 4, -1, 4, 1, kNines},
  };
  for (const Impl* impl : BothImpls()) {
    for (const ClearCase& c : cases) {
      SCOPED_TRACE(std::string(impl->name) + ": " + c.name);
      // A new buffer for each case and implementation keeps one result from leaking into the next.
      Canvas dst(kNines);
      EXPECT_EQ(impl->memClear(dst.data(), c.dstOffset, c.width, c.height, c.dstPitch, c.value), 0);
      // Wrapping the expected voxels in a Canvas gives them the same canary margins, so a write
      // outside the twelve voxels also shows as a difference.
      EXPECT_TRUE(SameVoxels(dst, Canvas(c.want)));
    }
  }
}

// One rectangle copy. In place, both offsets count from the start of the same buffer and src stays
// empty.
struct CopyCase {
  const char* name;
  bool inPlace;  // source and destination are the same buffer
  V dst;         // initial destination (and source when in place)
  V src;         // separate source
  int32_t dstOffset, srcOffset, dstPitch, srcPitch, width, height;
  V want;
};

// Index i holds i + 1, so each value in a result tells which source voxel it came from.
const V kOneToSeven{1, 2, 3, 4, 5, 6, 7};
const V kOneToTwelve{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};

// Overlapping copies must behave as if voxels were copied one at a time in ascending order.
// Copying five voxels from index 0 to index 1 spreads the first one, giving 1 1 1 1 1 1 7, where
// memmove would give 1 1 2 3 4 5 7.
TEST(MemToMem, Table) {
  // The two-row overlap works the same way across rows: row 0 writes 1 2 to indexes 2 and 3, and
  // row 1 then reads those for indexes 4 and 5.
  const CopyCase cases[] = {
      {"destination one after source repeats the first voxel", true, kOneToSeven, {}, 1, 0, 7, 7,
       5, 1, {1, 1, 1, 1, 1, 1, 7}},
      {"destination one before source shifts down", true, kOneToSeven, {}, 0, 1, 7, 7, 5, 1,
       {2, 3, 4, 5, 6, 6, 7}},
      {"two rows overlapping across rows", true, kOneToSeven, {}, 2, 0, 2, 2, 2, 2,
       {1, 2, 1, 2, 1, 2, 7}},
      {"different pitches", false, V(12, 0), kOneToTwelve, 0, 0, 4, 3, 2, 3,
       {1, 2, 0, 0, 4, 5, 0, 0, 7, 8, 0, 0}},
      {"negative source pitch", false, V(12, 0), kOneToTwelve, 0, 9, 4, -3, 2, 3,
       {10, 11, 0, 0, 7, 8, 0, 0, 4, 5, 0, 0}},
      {"negative destination pitch", false, V(12, 0), kOneToTwelve, 8, 0, -4, 4, 3, 3,
       {9, 10, 11, 0, 5, 6, 7, 0, 1, 2, 3, 0}},
      {"zero source pitch repeats a row", false, V(12, 0), kOneToTwelve, 1, 4, 3, 0, 3, 2,
       {0, 5, 6, 7, 5, 6, 7, 0, 0, 0, 0, 0}},
      {"zero destination pitch keeps the last row", false, V(12, 0), kOneToTwelve, 3, 0, 0, 4, 2,
       3, {0, 0, 0, 9, 10, 0, 0, 0, 0, 0, 0, 0}},
      {"extremes copied bit for bit", false, V(4, 0), {-32768, 32767, -1, 0}, 0, 0, 4, 4, 4, 1,
       {-32768, 32767, -1, 0}},
      {"width 0", false, V(12, 0), kOneToTwelve, 0, 0, 4, 4, 0, 3, V(12, 0)},
      {"negative width", false, V(12, 0), kOneToTwelve, 0, 0, 4, 4, -1, 3, V(12, 0)},
      {"height 0", false, V(12, 0), kOneToTwelve, 0, 0, 4, 4, 4, 0, V(12, 0)},
      {"negative height", false, V(12, 0), kOneToTwelve, 0, 0, 4, 4, 4, -2, V(12, 0)},
  };
  for (const Impl* impl : BothImpls()) {
    for (const CopyCase& c : cases) {
      SCOPED_TRACE(std::string(impl->name) + ": " + c.name);
      Canvas dst(c.dst);
      Canvas src(c.src);
      // In place the source pointer aliases the destination, so later reads can see what the call
      // has already written.
      const int16_t* s = c.inPlace ? dst.data() : src.data();
      EXPECT_EQ(impl->memToMem(dst.data(), s, c.dstOffset, c.srcOffset, c.dstPitch, c.srcPitch,
                               c.width, c.height),
                0);
      EXPECT_TRUE(SameVoxels(dst, Canvas(c.want)));
      // For in-place cases src is an empty Canvas that the call never receives, so this compares
      // only margins; the other cases prove the source was left alone.
      EXPECT_TRUE(SameVoxels(src, Canvas(c.src)));
    }
  }
}

// One lattice copy. Destination voxel n of row i comes from srcOffset + i * srcRowStep + n *
// srcElementStep, so the two steps alone decide whether it transposes, mirrors or repeats.
struct LatticeCase {
  const char* name;
  bool inPlace;
  V dst, src;
  int32_t dstOffset, srcOffset, dstPitch, width, height, srcElementStep, srcRowStep;
  V want;
};

TEST(MemToMemT, Table) {
  const V six{1, 2, 3, 4, 5, 6};
  // In the transpose, element step 3 and row step 1 read indexes 0 3, then 1 4, then 2 5. In the
  // in-place case, row 0 writes 1 to index 1 before row 1 reads index 1, so index 3 becomes 1 and
  // not 2.
  const LatticeCase cases[] = {
      {"transpose of 2 rows of 3", false, V(6, 0), six, 0, 0, 2, 2, 3, 3, 1, {1, 4, 2, 5, 3, 6}},
      {"mirror with a negative element step", false, V(6, 0), six, 0, 2, 3, 3, 2, -1, 3,
       {3, 2, 1, 6, 5, 4}},
      {"zero element step repeats one voxel", false, V(8, 0), six, 0, 1, 4, 4, 2, 0, 3,
       {2, 2, 2, 2, 5, 5, 5, 5}},
      {"rows backwards with a negative row step", false, V(6, 0), six, 0, 3, 3, 3, 2, 1, -3,
       {4, 5, 6, 1, 2, 3}},
      {"offset destination rows with gaps", false, V(10, 0), six, 1, 5, 5, 3, 2, -2, -1,
       {0, 6, 4, 2, 0, 0, 5, 3, 1, 0}},
      {"zero row step and destination pitch", false, V(4, 0), six, 1, 0, 0, 2, 3, 4, 0,
       {0, 1, 5, 0}},
      {"in place, later reads see earlier writes", true, {1, 2, 3, 4, 5, 6, 0, 0}, {}, 1, 0, 2, 2,
       2, 3, 1, {1, 1, 4, 1, 5, 6, 0, 0}},
      {"width 0", false, V(6, 0), six, 0, 0, 2, 0, 3, 3, 1, V(6, 0)},
      {"negative width", false, V(6, 0), six, 0, 0, 2, -4, 3, 3, 1, V(6, 0)},
      {"height 0", false, V(6, 0), six, 0, 0, 2, 2, 0, 3, 1, V(6, 0)},
      {"negative height", false, V(6, 0), six, 0, 0, 2, 2, -3, 3, 1, V(6, 0)},
  };
  // srcPitch is not read: every value of it gives the same result.
  const int32_t pitches[] = {0, 3, -1, 0x7FFFFFFF, static_cast<int32_t>(0x80000000u)};
  for (const Impl* impl : BothImpls()) {
    for (const LatticeCase& c : cases) {
      // Both buffers are rebuilt for each pitch, since the in-place case changes its own input.
      // The extreme pitches would throw an index far outside the buffer if they entered the
      // address.
      for (int32_t srcPitch : pitches) {
        SCOPED_TRACE(std::string(impl->name) + ": " + c.name + ", srcPitch " +
                     std::to_string(srcPitch));
        Canvas dst(c.dst);
        Canvas src(c.src);
        const int16_t* s = c.inPlace ? dst.data() : src.data();
        EXPECT_EQ(impl->memToMemT(dst.data(), s, c.dstOffset, c.srcOffset, c.dstPitch, srcPitch,
                                  c.width, c.height, c.srcElementStep, c.srcRowStep),
                  0);
        EXPECT_TRUE(SameVoxels(dst, Canvas(c.want)));
        EXPECT_TRUE(SameVoxels(src, Canvas(c.src)));
      }
    }
  }
}

}  // namespace
}  // namespace tarvelin::test
