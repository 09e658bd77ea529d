// AVX2 form of the one-pass oblique plane across slices, bit-identical to
// MprOblSagiCoro_C.
//
// Eight output voxels of a row at a time. Positions advance as vectors with
// wrapping 32-bit adds; the integer parts and phases come from shifts and
// masks, the position test from compares. Inside lanes fetch their voxel pairs
// with plain loads, or with masked 32-bit gathers where some lanes lie
// outside (those read nothing), the four weights
// are formed arithmetically (they equal the table, including 32767/1 at phase
// (0, 0)), and madd on 16-bit pairs does the bilinear sums and the slice blend.
// Rows that step exactly one voxel along x (planes tilted about the x axis)
// have one phase per row and read runs of consecutive voxels: those take two
// overlapping vector loads per slice row instead of one load per voxel pair.
#include <immintrin.h>

#include <cstdint>
#include <cstring>

#include "core/fixed12.h"
#include "core/pairs_avx2.h"
#include "core/weight_table.h"
#include "reformat/reformat.h"

namespace tarvelin {
namespace {

// Per-row constants.
struct Row {
  const int* slice0;   // voxel (0, 0) of slice k
  const int* slice0b;  // one row further
  const int* slice1;   // voxel (0, 0) of slice k + 1
  const int* slice1b;
  __m256i blend;       // 16-bit pairs (64 - w, w), 64 - w taken modulo 2^16
  __m256i blendFix;    // 0xFFFF0000 when 64 - w does not fit int16, else 0
};

struct Geometry {
  __m256i width, height, minusOne, fill;
};

// The slice blend of the two bilinear sums: the low 16 bits of the result
// are those of (a * (64 - w) + b * w + 32) >> 5 with a = s0 >> 16 and
// b = s1 >> 16, which equals the reference's (A * (64 - w) + B * w + 32768)
// >> 15 with A = a * 1024 and B = b * 1024, bit for bit modulo 2^32.
inline __m256i BlendSlices(const Row& row, __m256i s0, __m256i s1) {
  // a and b both fit int16: pair them as (a, b).
  const __m256i hi = _mm256_set1_epi32(static_cast<int>(0xFFFF0000u));
  const __m256i ab = _mm256_or_si256(_mm256_srli_epi32(s0, 16), _mm256_and_si256(s1, hi));
  // a * (64 - w) + b * w modulo 2^32; when 64 - w was taken modulo 2^16 the
  // madd is short by a * 65536, which is s0 & 0xFFFF0000.
  const __m256i sum = _mm256_add_epi32(_mm256_madd_epi16(ab, row.blend),
                                       _mm256_and_si256(s0, row.blendFix));
  return _mm256_srai_epi32(_mm256_add_epi32(sum, _mm256_set1_epi32(32)), 5);
}

// Eight voxels at positions (x, y); lanes past `live` are neither read nor
// meant to be stored.
inline __m256i Sample8(const Row& row, const Geometry& g, __m256i x, __m256i y, __m256i live) {
  const __m256i xi = _mm256_srai_epi32(x, 12);
  const __m256i yi = _mm256_srai_epi32(y, 12);
  __m256i inside = _mm256_and_si256(_mm256_cmpgt_epi32(yi, g.minusOne),
                                    _mm256_cmpgt_epi32(g.height, yi));
  inside = _mm256_and_si256(inside, _mm256_and_si256(_mm256_cmpgt_epi32(xi, g.minusOne),
                                                     _mm256_cmpgt_epi32(g.width, xi)));
  inside = _mm256_and_si256(inside, live);
  if (_mm256_testz_si256(inside, inside)) return g.fill;

  const __m256i m15 = _mm256_set1_epi32(15);
  const __m256i c = _mm256_and_si256(_mm256_srai_epi32(x, 8), m15);
  const __m256i r = _mm256_and_si256(_mm256_srai_epi32(y, 8), m15);
  // 16-bit pairs (16 - c, c) and (16 - r, 16 - r), (r, r).
  const __m256i cc = _mm256_sub_epi32(_mm256_add_epi32(_mm256_set1_epi32(16),
                                                       _mm256_slli_epi32(c, 16)), c);
  const __m256i rInv = _mm256_sub_epi32(_mm256_set1_epi32(16), r);
  const __m256i rr0 = _mm256_or_si256(rInv, _mm256_slli_epi32(rInv, 16));
  const __m256i rr1 = _mm256_or_si256(r, _mm256_slli_epi32(r, 16));
  // (16 - r)(16 - c) * 128 is 32768 only at phase (0, 0), where it wraps to
  // 0x8000; adding 0xFFFF to the pair turns (0x8000, 0) into (32767, 1).
  const __m256i origin = _mm256_cmpeq_epi32(_mm256_or_si256(r, c), _mm256_setzero_si256());
  const __m256i w01 = _mm256_add_epi32(_mm256_slli_epi16(_mm256_mullo_epi16(rr0, cc), 7),
                                       _mm256_srli_epi32(origin, 16));
  const __m256i w23 = _mm256_slli_epi16(_mm256_mullo_epi16(rr1, cc), 7);

  const __m256i idx = _mm256_add_epi32(_mm256_mullo_epi32(yi, g.width), xi);
  __m256i p00, p01, p10, p11;
  if (_mm256_movemask_epi8(inside) == -1) {
    int32_t at[8];
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(at), idx);
    p00 = LoadPairs8(row.slice0, at);
    p01 = LoadPairs8(row.slice0b, at);
    p10 = LoadPairs8(row.slice1, at);
    p11 = LoadPairs8(row.slice1b, at);
  } else {
    // Near the slice's edges: masked gathers read nothing for outside lanes.
    const __m256i zero = _mm256_setzero_si256();
    p00 = _mm256_mask_i32gather_epi32(zero, row.slice0, idx, inside, 2);
    p01 = _mm256_mask_i32gather_epi32(zero, row.slice0b, idx, inside, 2);
    p10 = _mm256_mask_i32gather_epi32(zero, row.slice1, idx, inside, 2);
    p11 = _mm256_mask_i32gather_epi32(zero, row.slice1b, idx, inside, 2);
  }
  const __m256i s0 = _mm256_add_epi32(_mm256_madd_epi16(p00, w01), _mm256_madd_epi16(p01, w23));
  const __m256i s1 = _mm256_add_epi32(_mm256_madd_epi16(p10, w01), _mm256_madd_epi16(p11, w23));
  return _mm256_blendv_epi8(g.fill, BlendSlices(row, s0, s1), inside);
}

// Sixteen consecutive voxels of one slice row, xi .. xi + 15 at one phase
// (steps of exactly one voxel along x): the pairs (p + j, p + j + 1) come
// from two overlapping loads at p and p + 1, which together read p .. p + 16,
// exactly the voxels the scalar form reads for these samples.
inline __m256i RunPairsLo(uintptr_t at) {
  const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at));
  const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at + sizeof(int16_t)));
  return _mm256_unpacklo_epi16(a, b);
}
inline __m256i RunPairsHi(uintptr_t at) {
  const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at));
  const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at + sizeof(int16_t)));
  return _mm256_unpackhi_epi16(a, b);
}

// Output voxels j .. j + 15 of a row whose samples are the consecutive inside
// voxels from `offset` (relative to each slice base) on, with weights w01/w23.
inline void Run16(int16_t* out, const Row& row, int64_t offset, __m256i w01, __m256i w23) {
  const uintptr_t shift = static_cast<uintptr_t>(offset) * sizeof(int16_t);
  const uintptr_t r00 = reinterpret_cast<uintptr_t>(row.slice0) + shift;
  const uintptr_t r01 = reinterpret_cast<uintptr_t>(row.slice0b) + shift;
  const uintptr_t r10 = reinterpret_cast<uintptr_t>(row.slice1) + shift;
  const uintptr_t r11 = reinterpret_cast<uintptr_t>(row.slice1b) + shift;
  // Lanes of the lo half hold samples 0-3 and 8-11, of the hi half 4-7 and
  // 12-15; packing lo with hi restores the order.
  const __m256i s0lo = _mm256_add_epi32(_mm256_madd_epi16(RunPairsLo(r00), w01),
                                        _mm256_madd_epi16(RunPairsLo(r01), w23));
  const __m256i s0hi = _mm256_add_epi32(_mm256_madd_epi16(RunPairsHi(r00), w01),
                                        _mm256_madd_epi16(RunPairsHi(r01), w23));
  const __m256i s1lo = _mm256_add_epi32(_mm256_madd_epi16(RunPairsLo(r10), w01),
                                        _mm256_madd_epi16(RunPairsLo(r11), w23));
  const __m256i s1hi = _mm256_add_epi32(_mm256_madd_epi16(RunPairsHi(r10), w01),
                                        _mm256_madd_epi16(RunPairsHi(r11), w23));
  const __m256i lo = BlendSlices(row, s0lo, s1lo);
  const __m256i hi = BlendSlices(row, s0hi, s1hi);
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(out),
                      _mm256_packs_epi32(_mm256_srai_epi32(_mm256_slli_epi32(lo, 16), 16),
                                         _mm256_srai_epi32(_mm256_slli_epi32(hi, 16), 16)));
}

}  // namespace

void MprOblSagiCoro_AVX2(int16_t* dst, const int16_t* vol, int32_t dstOffset,
                         int32_t volOffset, int32_t sliceWidth, int32_t sliceHeight,
                         int32_t dstWidth, int32_t dstHeight, int32_t startX, int32_t startY,
                         int32_t stepX, int32_t stepY, int32_t rowStepX, int32_t rowStepY,
                         int32_t fillValue, const SliceBlend* blends) {
  if (dstHeight <= 0) return;
  const int32_t slicePitch = Mul32(sliceWidth, sliceHeight);
  Geometry g;
  g.width = _mm256_set1_epi32(sliceWidth);
  g.height = _mm256_set1_epi32(sliceHeight);
  g.minusOne = _mm256_set1_epi32(-1);
  g.fill = _mm256_set1_epi32(fillValue);
  const __m256i lane = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
  // Lane offsets j * step and the advance by eight, all modulo 2^32.
  const __m256i laneX = _mm256_mullo_epi32(lane, _mm256_set1_epi32(stepX));
  const __m256i laneY = _mm256_mullo_epi32(lane, _mm256_set1_epi32(stepY));
  const __m256i stepX8 = _mm256_set1_epi32(Mul32(stepX, 8));
  const __m256i stepY8 = _mm256_set1_epi32(Mul32(stepY, 8));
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
    row.blend = _mm256_set1_epi32(static_cast<int32_t>(
        (static_cast<uint32_t>(inv) & 0xFFFFu) | (static_cast<uint32_t>(w) << 16)));
    row.blendFix = _mm256_set1_epi32(inv > 32767 ? static_cast<int>(0xFFFF0000u) : 0);
    int16_t* out = dst + rowOrigin;
    const __m256i all = _mm256_set1_epi32(-1);
    int32_t j = 0;
    if (runs && IntPart(rowY) >= 0 && IntPart(rowY) < sliceHeight) {
      // Rows along x at one voxel per sample: the phase is the same for the
      // whole row, and wherever sixteen samples are all inside they are
      // consecutive voxels of one slice row.
      const int32_t wi = WeightIndex(Phase(rowY), Phase(rowX));
      const __m256i w01 = _mm256_set1_epi32(WeightPair(BilinearBlock(0)[wi], BilinearBlock(1)[wi]));
      const __m256i w23 = _mm256_set1_epi32(WeightPair(BilinearBlock(2)[wi], BilinearBlock(3)[wi]));
      const int64_t rowOffset = int64_t{IntPart(rowY)} * sliceWidth;
      int32_t x = rowX;
      for (; j + 16 <= dstWidth; j += 16, x = Add32(x, 16 * kFixed12One)) {
        const int32_t xi = IntPart(x);
        if (xi >= 0 && int64_t{xi} + 15 < sliceWidth &&
            int64_t{x} + 15 * kFixed12One <= INT32_MAX) {
          Run16(out + j, row, rowOffset + xi, w01, w23);
        } else {
          const __m256i xv = _mm256_add_epi32(_mm256_set1_epi32(x), laneX);
          const __m256i yv = _mm256_set1_epi32(rowY);
          _mm_storeu_si128(reinterpret_cast<__m128i*>(out + j),
                           PackLow16(Sample8(row, g, xv, yv, all)));
          _mm_storeu_si128(reinterpret_cast<__m128i*>(out + j + 8),
                           PackLow16(Sample8(row, g, _mm256_add_epi32(xv, stepX8), yv, all)));
        }
      }
    }
    __m256i x = _mm256_add_epi32(_mm256_set1_epi32(Add32(rowX, Mul32(j, stepX))), laneX);
    __m256i y = _mm256_add_epi32(_mm256_set1_epi32(Add32(rowY, Mul32(j, stepY))), laneY);
    for (; j + 8 <= dstWidth; j += 8) {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + j), PackLow16(Sample8(row, g, x, y, all)));
      x = _mm256_add_epi32(x, stepX8);
      y = _mm256_add_epi32(y, stepY8);
    }
    if (j < dstWidth) {
      const int32_t left = dstWidth - j;
      const __m256i live = _mm256_cmpgt_epi32(_mm256_set1_epi32(left), lane);
      int16_t lanes[8];
      _mm_storeu_si128(reinterpret_cast<__m128i*>(lanes), PackLow16(Sample8(row, g, x, y, live)));
      std::memcpy(out + j, lanes, static_cast<size_t>(left) * sizeof(int16_t));
    }
    rowX = Add32(rowX, rowStepX);
    rowY = Add32(rowY, rowStepY);
  }
}

}  // namespace tarvelin
