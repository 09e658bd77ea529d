// AVX2 form of the curved axial sampler (first stage of the curved axial
// reformat), bit-identical to SampleCurve_C.
//
// The curve is the same in every slice, so the cell offsets and the weight
// pairs of a run of points are worked out once (with the scalar arithmetic and
// the weight table itself) and reused for every slice. Per slice, eight
// samples at a time: two 32-bit gathers fetch the voxel pairs (p, p + 1) and
// (p + pitch, p + pitch + 1), exactly the four voxels the scalar form reads,
// and two madd instructions form the weighted sum.
#include <immintrin.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "core/fixed12.h"
#include "core/weight_table.h"
#include "curved/curved.h"

namespace tarvelin {
namespace {

constexpr int32_t kRun = 512;  // points whose geometry is cached on the stack

// vol + offset voxels, formed without pointer arithmetic outside the buffer:
// the slice origin itself may lie outside it even though every voxel read is
// inside.
inline const int* VoxelAddress(const int16_t* vol, int64_t offset) {
  return reinterpret_cast<const int*>(reinterpret_cast<uintptr_t>(vol) +
                                      static_cast<uintptr_t>(offset) * sizeof(int16_t));
}

// The two int16 weights of one voxel pair, low half first.
inline int32_t WeightPair(int16_t low, int16_t high) {
  return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint16_t>(low)) |
                              (static_cast<uint32_t>(static_cast<uint16_t>(high)) << 16));
}

// The voxel pair (v[at], v[at + 1]) as one 32-bit value, low voxel first.
inline int32_t LoadPair(const int* base, int32_t at) {
  int32_t pair;
  std::memcpy(&pair,
              reinterpret_cast<const void*>(reinterpret_cast<uintptr_t>(base) +
                                            static_cast<uintptr_t>(at) * sizeof(int16_t)),
              sizeof(pair));
  return pair;
}

// Eight voxel pairs at the offsets at[0..7]. Plain loads: on some cores
// (AMD Zen 3) eight of them with inserts outrun one vpgatherdd.
inline __m256i LoadPairs8(const int* base, const int32_t* at) {
  const __m128i lo = _mm_setr_epi32(LoadPair(base, at[0]), LoadPair(base, at[1]),
                                    LoadPair(base, at[2]), LoadPair(base, at[3]));
  const __m128i hi = _mm_setr_epi32(LoadPair(base, at[4]), LoadPair(base, at[5]),
                                    LoadPair(base, at[6]), LoadPair(base, at[7]));
  return _mm256_inserti128_si256(_mm256_castsi128_si256(lo), hi, 1);
}

// Low 16 bits of each 32-bit lane, packed to eight int16 (no saturation).
inline __m128i PackLow16(__m256i v) {
  const __m256i s = _mm256_srai_epi32(_mm256_slli_epi32(v, 16), 16);
  return _mm_packs_epi32(_mm256_castsi256_si128(s), _mm256_extracti128_si256(s, 1));
}

// One slice: n samples (n <= kRun) of the cached run into out.
void SampleRun(int16_t* out, const int* top, const int* bottom, const int32_t* cell,
               const int32_t* w01, const int32_t* w23, int32_t n) {
  const __m256i unit = _mm256_set1_epi32(32768);
  int32_t j = 0;
  for (; j + 8 <= n; j += 8) {
    const __m256i a = LoadPairs8(top, cell + j);
    const __m256i b = LoadPairs8(bottom, cell + j);
    const __m256i sum = _mm256_add_epi32(
        _mm256_madd_epi16(a, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(w01 + j))),
        _mm256_madd_epi16(b, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(w23 + j))));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + j),
                     PackLow16(_mm256_srai_epi32(_mm256_add_epi32(sum, unit), 15)));
  }
  if (j < n) {
    // Masked gathers read nothing for the lanes past the end.
    const int32_t left = n - j;
    const __m256i mask = _mm256_cmpgt_epi32(_mm256_set1_epi32(left),
                                            _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
    const __m256i idx = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(cell + j));
    const __m256i zero = _mm256_setzero_si256();
    const __m256i a = _mm256_mask_i32gather_epi32(zero, top, idx, mask, 2);
    const __m256i b = _mm256_mask_i32gather_epi32(zero, bottom, idx, mask, 2);
    const __m256i sum = _mm256_add_epi32(
        _mm256_madd_epi16(a, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(w01 + j))),
        _mm256_madd_epi16(b, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(w23 + j))));
    int16_t lanes[8];
    _mm_storeu_si128(reinterpret_cast<__m128i*>(lanes),
                     PackLow16(_mm256_srai_epi32(_mm256_add_epi32(sum, unit), 15)));
    std::memcpy(out + j, lanes, static_cast<size_t>(left) * sizeof(int16_t));
  }
}

}  // namespace

void SampleCurve_AVX2(int16_t* tmp, const int16_t* vol, int32_t tmpOffset, int32_t volOffset,
                      int32_t sliceWidth, int32_t sliceHeight, int32_t sampleCount,
                      int32_t sliceCount, const CurvePoint* points) {
  if (sampleCount <= 0 || sliceCount <= 0) return;
  const int32_t slicePitch = Mul32(sliceWidth, sliceHeight);
  // Cached geometry of one run; the arrays are padded to whole vectors so the
  // tail's (masked-off) lanes load defined values.
  int32_t cell[kRun];
  int32_t w01[kRun];
  int32_t w23[kRun];
  for (int32_t j0 = 0; j0 < sampleCount; j0 += kRun) {
    const int32_t n = std::min(kRun, sampleCount - j0);
    for (int32_t j = 0; j < kRun; ++j) {
      if (j < n) {
        const CurvePoint& pt = points[j0 + j];
        const int32_t i = WeightIndex((int32_t{pt.yFraction} >> 8) & 15,
                                      (int32_t{pt.xFraction} >> 8) & 15);
        cell[j] = Add32(Mul32(pt.y, sliceWidth), pt.x);
        w01[j] = WeightPair(BilinearBlock(0)[i], BilinearBlock(1)[i]);
        w23[j] = WeightPair(BilinearBlock(2)[i], BilinearBlock(3)[i]);
      } else {
        cell[j] = w01[j] = w23[j] = 0;
      }
    }
    int64_t v = volOffset;
    int64_t t = int64_t{tmpOffset} + j0;
    for (int32_t s = 0; s < sliceCount; ++s, v += slicePitch, t += sampleCount) {
      SampleRun(tmp + t, VoxelAddress(vol, v), VoxelAddress(vol, v + sliceWidth), cell, w01,
                w23, n);
    }
  }
}

}  // namespace tarvelin
