// SSE2 form of the one-pass oblique plane across slices, bit-identical to
// MprOblSagiCoro_C.
//
// Four output voxels of a row at a time. Positions advance as vectors with
// wrapping 32-bit adds; the integer parts and phases come from shifts and
// masks, the position test from compares. Inside lanes load their voxel pairs
// one lane at a time (outside lanes read nothing), the four weights are formed
// arithmetically (they equal the table, including 32767/1 at phase (0, 0)),
// and madd on 16-bit pairs does the bilinear sums and the slice blend.
#include <emmintrin.h>

#include <cstdint>
#include <cstring>

#include "core/fixed12.h"
#include "core/pairs_sse2.h"
#include "core/weight_table.h"
#include "reformat/reformat.h"

namespace tarvelin {
namespace {

struct Row {
  uintptr_t slice0;   // voxel (0, 0) of slice k
  uintptr_t slice0b;  // one row further
  uintptr_t slice1;   // voxel (0, 0) of slice k + 1
  uintptr_t slice1b;
  __m128i blend;      // 16-bit pairs (64 - w, w), 64 - w taken modulo 2^16
  __m128i blendFix;   // 0xFFFF0000 when 64 - w does not fit int16, else 0
};

struct Geometry {
  __m128i width, height, minusOne, fill;
};

// The slice blend of the two bilinear sums: the low 16 bits of the result
// are those of (a * (64 - w) + b * w + 32) >> 5 with a = s0 >> 16 and
// b = s1 >> 16, which equals the reference's (A * (64 - w) + B * w + 32768)
// >> 15 with A = a * 1024 and B = b * 1024, bit for bit modulo 2^32.
inline __m128i BlendSlices(const Row& row, __m128i s0, __m128i s1) {
  // a and b both fit int16: pair them as (a, b).
  const __m128i hi = _mm_set1_epi32(static_cast<int>(0xFFFF0000u));
  const __m128i ab = _mm_or_si128(_mm_srli_epi32(s0, 16), _mm_and_si128(s1, hi));
  // a * (64 - w) + b * w modulo 2^32; when 64 - w was taken modulo 2^16 the
  // madd is short by a * 65536, which is s0 & 0xFFFF0000.
  const __m128i sum = _mm_add_epi32(_mm_madd_epi16(ab, row.blend), _mm_and_si128(s0, row.blendFix));
  return _mm_srai_epi32(_mm_add_epi32(sum, _mm_set1_epi32(32)), 5);
}

// Four voxels at positions (x, y); lanes where `live` is clear are not read.
inline __m128i Sample4(const Row& row, const Geometry& g, __m128i x, __m128i y, __m128i live) {
  const __m128i xi = _mm_srai_epi32(x, 12);
  const __m128i yi = _mm_srai_epi32(y, 12);
  __m128i inside = _mm_and_si128(_mm_cmpgt_epi32(yi, g.minusOne), _mm_cmpgt_epi32(g.height, yi));
  inside = _mm_and_si128(inside, _mm_and_si128(_mm_cmpgt_epi32(xi, g.minusOne),
                                               _mm_cmpgt_epi32(g.width, xi)));
  inside = _mm_and_si128(inside, live);
  const int laneMask = _mm_movemask_ps(_mm_castsi128_ps(inside));
  if (laneMask == 0) return g.fill;

  const __m128i m15 = _mm_set1_epi32(15);
  const __m128i c = _mm_and_si128(_mm_srai_epi32(x, 8), m15);
  const __m128i r = _mm_and_si128(_mm_srai_epi32(y, 8), m15);
  const __m128i cc = _mm_sub_epi32(_mm_add_epi32(_mm_set1_epi32(16), _mm_slli_epi32(c, 16)), c);
  const __m128i rInv = _mm_sub_epi32(_mm_set1_epi32(16), r);
  const __m128i rr0 = _mm_or_si128(rInv, _mm_slli_epi32(rInv, 16));
  const __m128i rr1 = _mm_or_si128(r, _mm_slli_epi32(r, 16));
  // (16 - r)(16 - c) * 128 is 32768 only at phase (0, 0), where it wraps to
  // 0x8000; adding 0xFFFF to the pair turns (0x8000, 0) into (32767, 1).
  const __m128i origin = _mm_cmpeq_epi32(_mm_or_si128(r, c), _mm_setzero_si128());
  const __m128i w01 = _mm_add_epi32(_mm_slli_epi16(_mm_mullo_epi16(rr0, cc), 7),
                                    _mm_srli_epi32(origin, 16));
  const __m128i w23 = _mm_slli_epi16(_mm_mullo_epi16(rr1, cc), 7);

  int32_t idx[4];
  _mm_storeu_si128(reinterpret_cast<__m128i*>(idx),
                   _mm_add_epi32(MulLo32(yi, g.width), xi));
  __m128i q00, q01, q10, q11;
  if (laneMask == 15) {
    q00 = LoadPairs(row.slice0, idx);
    q01 = LoadPairs(row.slice0b, idx);
    q10 = LoadPairs(row.slice1, idx);
    q11 = LoadPairs(row.slice1b, idx);
  } else {
    // Near the slice's edges: outside lanes read nothing.
    int32_t p00[4] = {0, 0, 0, 0}, p01[4] = {0, 0, 0, 0}, p10[4] = {0, 0, 0, 0},
            p11[4] = {0, 0, 0, 0};
    for (int l = 0; l < 4; ++l) {
      if ((laneMask >> l) & 1) {
        p00[l] = LoadPair(row.slice0, idx[l]);
        p01[l] = LoadPair(row.slice0b, idx[l]);
        p10[l] = LoadPair(row.slice1, idx[l]);
        p11[l] = LoadPair(row.slice1b, idx[l]);
      }
    }
    const auto load = [](const int32_t* v) {
      return _mm_loadu_si128(reinterpret_cast<const __m128i*>(v));
    };
    q00 = load(p00);
    q01 = load(p01);
    q10 = load(p10);
    q11 = load(p11);
  }
  const __m128i s0 = _mm_add_epi32(_mm_madd_epi16(q00, w01), _mm_madd_epi16(q01, w23));
  const __m128i s1 = _mm_add_epi32(_mm_madd_epi16(q10, w01), _mm_madd_epi16(q11, w23));
  const __m128i sum = BlendSlices(row, s0, s1);
  return _mm_or_si128(_mm_and_si128(inside, sum), _mm_andnot_si128(inside, g.fill));
}

// Eight consecutive voxels of one slice row, xi .. xi + 7 at one phase (steps
// of exactly one voxel along x): the pairs (p + j, p + j + 1) come from two
// overlapping loads at p and p + 1, which together read p .. p + 8, exactly
// the voxels the scalar form reads for these samples.
inline __m128i RunSum(uintptr_t top, uintptr_t bottom, __m128i w01, __m128i w23, bool high) {
  const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(top));
  const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(top + sizeof(int16_t)));
  const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bottom));
  const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bottom + sizeof(int16_t)));
  const __m128i ab = high ? _mm_unpackhi_epi16(a, b) : _mm_unpacklo_epi16(a, b);
  const __m128i cd = high ? _mm_unpackhi_epi16(c, d) : _mm_unpacklo_epi16(c, d);
  return _mm_add_epi32(_mm_madd_epi16(ab, w01), _mm_madd_epi16(cd, w23));
}

// Output voxels j .. j + 7 of a row whose samples are the consecutive inside
// voxels from `offset` (relative to each slice base) on, with weights w01/w23.
inline void Run8(int16_t* out, const Row& row, int64_t offset, __m128i w01, __m128i w23) {
  const uintptr_t shift = static_cast<uintptr_t>(offset) * sizeof(int16_t);
  const uintptr_t r00 = row.slice0 + shift, r01 = row.slice0b + shift;
  const uintptr_t r10 = row.slice1 + shift, r11 = row.slice1b + shift;
  const __m128i lo = BlendSlices(row, RunSum(r00, r01, w01, w23, false),
                                 RunSum(r10, r11, w01, w23, false));
  const __m128i hi = BlendSlices(row, RunSum(r00, r01, w01, w23, true),
                                 RunSum(r10, r11, w01, w23, true));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out), PackLow16(lo, hi));
}

}  // namespace

void MprOblSagiCoro_SSE2(int16_t* dst, const int16_t* vol, int32_t dstOffset,
                         int32_t volOffset, int32_t sliceWidth, int32_t sliceHeight,
                         int32_t dstWidth, int32_t dstHeight, int32_t startX, int32_t startY,
                         int32_t stepX, int32_t stepY, int32_t rowStepX, int32_t rowStepY,
                         int32_t fillValue, const SliceBlend* blends) {
  if (dstHeight <= 0) return;
  const int32_t slicePitch = Mul32(sliceWidth, sliceHeight);
  Geometry g;
  g.width = _mm_set1_epi32(sliceWidth);
  g.height = _mm_set1_epi32(sliceHeight);
  g.minusOne = _mm_set1_epi32(-1);
  g.fill = _mm_set1_epi32(fillValue);
  const __m128i lane = _mm_setr_epi32(0, 1, 2, 3);
  const __m128i laneX = _mm_setr_epi32(0, stepX, Mul32(stepX, 2), Mul32(stepX, 3));
  const __m128i laneY = _mm_setr_epi32(0, stepY, Mul32(stepY, 2), Mul32(stepY, 3));
  const __m128i stepX4 = _mm_set1_epi32(Mul32(stepX, 4));
  const __m128i stepY4 = _mm_set1_epi32(Mul32(stepY, 4));
  const __m128i all = _mm_set1_epi32(-1);
  const bool runs = stepY == 0 && stepX == kFixed12One;
  int64_t rowOrigin = dstOffset;
  int32_t rowX = startX;
  int32_t rowY = startY;
  for (int32_t i = 0; i < dstHeight; ++i, rowOrigin += kCrossSliceRowPitch) {
    const int32_t k = blends[i].index;
    const int32_t w = blends[i].weight;
    const int64_t base = Add32(volOffset, Mul32(k, slicePitch));
    Row row;
    row.slice0 = VoxelAddress(vol, base);
    row.slice0b = VoxelAddress(vol, base + sliceWidth);
    row.slice1 = VoxelAddress(vol, base + slicePitch);
    row.slice1b = VoxelAddress(vol, base + slicePitch + sliceWidth);
    const int32_t inv = 64 - w;
    row.blend = _mm_set1_epi32(static_cast<int32_t>((static_cast<uint32_t>(inv) & 0xFFFFu) |
                                                    (static_cast<uint32_t>(w) << 16)));
    row.blendFix = _mm_set1_epi32(inv > 32767 ? static_cast<int>(0xFFFF0000u) : 0);
    int16_t* out = dst + rowOrigin;
    int32_t j = 0;
    if (runs && IntPart(rowY) >= 0 && IntPart(rowY) < sliceHeight) {
      // Rows along x at one voxel per sample: the phase is the same for the
      // whole row, and wherever eight samples are all inside they are
      // consecutive voxels of one slice row.
      const int32_t wi = WeightIndex(Phase(rowY), Phase(rowX));
      const __m128i w01 = _mm_set1_epi32(WeightPair(BilinearBlock(0)[wi], BilinearBlock(1)[wi]));
      const __m128i w23 = _mm_set1_epi32(WeightPair(BilinearBlock(2)[wi], BilinearBlock(3)[wi]));
      const int64_t rowOffset = int64_t{IntPart(rowY)} * sliceWidth;
      int32_t xs = rowX;
      for (; j + 8 <= dstWidth; j += 8, xs = Add32(xs, 8 * kFixed12One)) {
        const int32_t xi = IntPart(xs);
        if (xi >= 0 && int64_t{xi} + 7 < sliceWidth &&
            int64_t{xs} + 7 * kFixed12One <= INT32_MAX) {
          Run8(out + j, row, rowOffset + xi, w01, w23);
        } else {
          const __m128i xv = _mm_add_epi32(_mm_set1_epi32(xs), laneX);
          const __m128i yv = _mm_set1_epi32(rowY);
          const __m128i lo = Sample4(row, g, xv, yv, all);
          const __m128i hi = Sample4(row, g, _mm_add_epi32(xv, stepX4), yv, all);
          _mm_storeu_si128(reinterpret_cast<__m128i*>(out + j), PackLow16(lo, hi));
        }
      }
    }
    __m128i x = _mm_add_epi32(_mm_set1_epi32(Add32(rowX, Mul32(j, stepX))), laneX);
    __m128i y = _mm_add_epi32(_mm_set1_epi32(Add32(rowY, Mul32(j, stepY))), laneY);
    for (; j + 8 <= dstWidth; j += 8) {
      const __m128i lo = Sample4(row, g, x, y, all);
      x = _mm_add_epi32(x, stepX4);
      y = _mm_add_epi32(y, stepY4);
      const __m128i hi = Sample4(row, g, x, y, all);
      x = _mm_add_epi32(x, stepX4);
      y = _mm_add_epi32(y, stepY4);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + j), PackLow16(lo, hi));
    }
    if (j < dstWidth) {
      const int32_t left = dstWidth - j;
      const __m128i lo = Sample4(row, g, x, y, _mm_cmpgt_epi32(_mm_set1_epi32(left), lane));
      x = _mm_add_epi32(x, stepX4);
      y = _mm_add_epi32(y, stepY4);
      const __m128i hi = Sample4(row, g, x, y, _mm_cmpgt_epi32(_mm_set1_epi32(left - 4), lane));
      int16_t lanes[8];
      _mm_storeu_si128(reinterpret_cast<__m128i*>(lanes), PackLow16(lo, hi));
      std::memcpy(out + j, lanes, static_cast<size_t>(left) * sizeof(int16_t));
    }
    rowX = Add32(rowX, rowStepX);
    rowY = Add32(rowY, rowStepY);
  }
}

}  // namespace tarvelin
