// The bodies of the vector axial zooms (MprMag, MprMagA), shared by the SSE2,
// AVX2 and NEON files: the row loops over planned column groups (the plan
// and the strip loop are in zoom_plan.h).
//
// Each output voxel is (w0*s0 + w1*s1 + w2*s2 + w3*s3 + 32768) >> 15. The
// voxel pairs (s0, s1) and (s2, s3) are adjacent in memory, so one 32-bit lane
// holds a pair and madd with the weight pair (w0, w1) or (w2, w3) gives its
// part of the sum in 32 bits, exactly. Every table weight fits int16 (the
// largest, 32767, is the phase (0, 0) entry; the others are at most 30720),
// so the pairs are (w0, w1) and (w2, w3), never sums of weights. Row weights
// are the column pair ((16 - c) * 128, c * 128) times 16 - r (top) and r
// (bottom), which stays below 32768 for r >= 1; row phase 0 takes its top
// weights from the table (32767/1 at column phase 0) and has no bottom
// weights, so the bottom row is not read there.
//
// The including file (the target's ops) defines, in namespace
// tarvelin::zoom's anonymous namespace:
//   kWindow       whether GroupPairs uses the plan's 8-voxel windows
//   kInterleave   whether StoreGroups2 expects the plan's interleaved pairs
//                 of groups (see PlanGroups)
//   G8            the 8 voxel pairs (or the 8 sums) of one column group, as
//                 8 int32 lanes
//   G8 GroupPairs(RowRef row, const ColumnGroup& g)   the pairs of g's columns
//   G8 LoadHeld(const int32_t*), void StoreHeld(int32_t*, G8)
//   G8 MaddTable(G8 pairs, const int16_t* w)   madd with the 16 weights w
//   RowWeights MakeRowWeights(int32_t r)       for row phase r >= 1
//   G8 MaddRows(G8 top, G8 bottom, const int16_t* cw, RowWeights)
//       top . (cw * (16 - r)) + bottom . (cw * r), the products in 16 bits
//   void StoreGroup(int16_t* out, G8 sums)     8 outputs: (sum >> 15) + 1 in 16 bits
//   void StoreGroups2(int16_t* out, G8 a, G8 b)  16 outputs of two groups
//   Vec16, kLanes16, Vec16 Splat16(int16_t), void Store16(int16_t*, Vec16)
// and the macro TARVELIN_FORM(name) that gives each form its suffixed name.
//
// (sum + 32768) >> 15 is (sum >> 15) + 1 exactly, and |sum| <= 2^30, so
// sum >> 15 fits int16; the unit is added after the narrowing in 16 bits,
// which wraps 32767 + 1 to -32768 as the low 16 bits of the reference do.
//
// No include guard: included once per vector file.
#include <cstddef>
#include <cstdint>

#include "zoom/zoom.h"
#include "zoom/zoom_plan.h"

namespace tarvelin::zoom {
namespace {

struct Ops {
  static constexpr bool kWindow = zoom::kWindow;
  static constexpr bool kInterleave = zoom::kInterleave;
  static constexpr bool kRowCache = true;

  template <bool kPhase0, typename Pairs>
  static void Rows(const ColumnGroup* groups, int32_t count, int16_t* out, int32_t r,
                   Pairs&& pairs) {
    const RowWeights rw = MakeRowWeights(kPhase0 ? 1 : r);
    auto sums = [&](int32_t g) {
      G8 top, bottom;
      if (kPhase0) {
        pairs(g, &top, nullptr);
        return MaddTable(top, groups[g].lw);
      }
      pairs(g, &top, &bottom);
      return MaddRows(top, bottom, groups[g].cw, rw);
    };
    int32_t g = 0;
    for (; g + 2 <= count; g += 2) StoreGroups2(out + g * kGroup, sums(g), sums(g + 1));
    if (g < count) StoreGroup(out + g * kGroup, sums(g));
  }

  // `count` whole groups of one output row from the source row `top`.
  static void Row(const ColumnGroup* groups, int32_t count, int16_t* out, RowRef top,
                  ptrdiff_t pitch, int32_t r) {
    const RowRef bottom = top.Below(pitch);
    auto fetch = [&](int32_t g, G8* t, G8* b) {
      *t = GroupPairs(top, groups[g]);
      if (b != nullptr) *b = GroupPairs(bottom, groups[g]);
    };
    if (r == 0) {
      Rows<true>(groups, count, out, r, fetch);
    } else {
      Rows<false>(groups, count, out, r, fetch);
    }
  }

  // The pairs of every group of one source row, 8 lanes per group.
  static void FetchRow(const ColumnGroup* groups, int32_t count, RowRef row, int32_t* pairs) {
    for (int32_t g = 0; g < count; ++g) StoreHeld(pairs + g * kGroup, GroupPairs(row, groups[g]));
  }

  // The same output row from pairs fetched before (top and bottom source rows).
  static void RowFromPairs(const ColumnGroup* groups, int32_t count, int16_t* out,
                           const int32_t* top, const int32_t* bottom, int32_t r) {
    auto held = [&](int32_t g, G8* t, G8* b) {
      *t = LoadHeld(top + g * kGroup);
      if (b != nullptr) *b = LoadHeld(bottom + g * kGroup);
    };
    if (r == 0) {
      Rows<true>(groups, count, out, r, held);
    } else {
      Rows<false>(groups, count, out, r, held);
    }
  }

  static void Fill(int16_t* out, int32_t count, int16_t v) {
    const Vec16 f = Splat16(v);
    int32_t n = 0;
    for (; n + kLanes16 <= count; n += kLanes16) Store16(out + n, f);
    FillRun(out + n, count - n, v);
  }
};

}  // namespace
}  // namespace tarvelin::zoom

namespace tarvelin {

void TARVELIN_FORM(MprMag)(int16_t* dst, int16_t* src, int32_t dstOffset, int32_t srcOffset,
                           int32_t srcWidth, int32_t srcHeight, int32_t startX, int32_t startY,
                           int32_t dstWidth, int32_t dstHeight, int32_t stepX, int32_t stepY) {
  const zoom::ZoomCall z{dst,       src,       dstOffset, srcOffset, srcWidth, srcHeight,
                         startX,    startY,    dstWidth,  dstHeight, stepX,    stepY};
  if (srcWidth < 1 || srcHeight < 1 || !zoom::ZoomUnbounded<zoom::Ops>(z))
    MprMag_C(dst, src, dstOffset, srcOffset, srcWidth, srcHeight, startX, startY, dstWidth,
             dstHeight, stepX, stepY);
}

void TARVELIN_FORM(MprMagA)(int16_t* dst, int16_t* src, int32_t dstOffset, int32_t srcOffset,
                            int32_t srcWidth, int32_t srcHeight, int32_t startX, int32_t startY,
                            int32_t dstWidth, int32_t dstHeight, int32_t stepX, int32_t stepY,
                            int32_t fillValue) {
  const zoom::ZoomCall z{dst,       src,       dstOffset, srcOffset, srcWidth, srcHeight,
                         startX,    startY,    dstWidth,  dstHeight, stepX,    stepY};
  if (srcWidth < 1 || srcHeight < 1 || !zoom::ZoomBounded<zoom::Ops>(z, Low16(fillValue)))
    MprMagA_C(dst, src, dstOffset, srcOffset, srcWidth, srcHeight, startX, startY, dstWidth,
              dstHeight, stepX, stepY, fillValue);
}

}  // namespace tarvelin
