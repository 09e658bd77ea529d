// SSE2 form of the curved axial sampler (first stage of the curved axial
// reformat), bit-identical to SampleCurve_C.
//
// The curve is the same in every slice, so the cell offsets and the weight
// pairs of a run of points are worked out once (with the scalar arithmetic and
// the weight table itself) and reused for every slice. Per slice the
// voxel pairs (p, p + 1) and (p + pitch, p + pitch + 1), exactly the four
// voxels the scalar form reads, are loaded as 32-bit values and weighted by
// madd, four samples to a vector.
#include <emmintrin.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "core/fixed12.h"
#include "core/weight_table.h"
#include "curved/curved.h"

namespace tarvelin {
namespace {

constexpr int32_t kRun = 512;  // points whose geometry is cached on the stack

// Address of the voxel `offset` voxels from vol, formed as an integer: the
// slice origin itself may lie outside the buffer even though every voxel read
// is inside.
inline uintptr_t VoxelAddress(const int16_t* vol, int64_t offset) {
  return reinterpret_cast<uintptr_t>(vol) + static_cast<uintptr_t>(offset) * sizeof(int16_t);
}

// The voxel pair (v[at], v[at + 1]) as one 32-bit value, low voxel first.
inline int32_t LoadPair(uintptr_t base, int32_t at) {
  int32_t pair;
  std::memcpy(&pair, reinterpret_cast<const void*>(base + static_cast<uintptr_t>(at) * 2u),
              sizeof(pair));
  return pair;
}

// The two int16 weights of one voxel pair, low half first.
inline int32_t WeightPair(int16_t low, int16_t high) {
  return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint16_t>(low)) |
                              (static_cast<uint32_t>(static_cast<uint16_t>(high)) << 16));
}

// Low 16 bits of each 32-bit lane of a and b, packed to eight int16.
inline __m128i PackLow16(__m128i a, __m128i b) {
  return _mm_packs_epi32(_mm_srai_epi32(_mm_slli_epi32(a, 16), 16),
                         _mm_srai_epi32(_mm_slli_epi32(b, 16), 16));
}

inline __m128i Sum4(uintptr_t top, uintptr_t bottom, const int32_t* cell, const int32_t* w01,
                    const int32_t* w23) {
  const __m128i a = _mm_setr_epi32(LoadPair(top, cell[0]), LoadPair(top, cell[1]),
                                   LoadPair(top, cell[2]), LoadPair(top, cell[3]));
  const __m128i b = _mm_setr_epi32(LoadPair(bottom, cell[0]), LoadPair(bottom, cell[1]),
                                   LoadPair(bottom, cell[2]), LoadPair(bottom, cell[3]));
  const __m128i sum =
      _mm_add_epi32(_mm_madd_epi16(a, _mm_loadu_si128(reinterpret_cast<const __m128i*>(w01))),
                    _mm_madd_epi16(b, _mm_loadu_si128(reinterpret_cast<const __m128i*>(w23))));
  return _mm_srai_epi32(_mm_add_epi32(sum, _mm_set1_epi32(32768)), 15);
}

// One slice: n cached samples (n <= kRun) into out. The voxel pairs are read
// one lane at a time, exactly those the scalar form reads; the weighting is
// two madd instructions per four samples.
void SampleRun(int16_t* out, uintptr_t top, uintptr_t bottom, const int32_t* cell,
               const int32_t* w01, const int32_t* w23, int32_t n) {
  int32_t j = 0;
  for (; j + 8 <= n; j += 8) {
    const __m128i lo = Sum4(top, bottom, cell + j, w01 + j, w23 + j);
    const __m128i hi = Sum4(top, bottom, cell + j + 4, w01 + j + 4, w23 + j + 4);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + j), PackLow16(lo, hi));
  }
  for (; j < n; ++j) {
    const int32_t sum = _mm_cvtsi128_si32(_mm_madd_epi16(
                            _mm_cvtsi32_si128(LoadPair(top, cell[j])), _mm_cvtsi32_si128(w01[j]))) +
                        _mm_cvtsi128_si32(_mm_madd_epi16(
                            _mm_cvtsi32_si128(LoadPair(bottom, cell[j])), _mm_cvtsi32_si128(w23[j])));
    out[j] = Low16((sum + 32768) >> 15);
  }
}

}  // namespace

void SampleCurve_SSE2(int16_t* tmp, const int16_t* vol, int32_t tmpOffset, int32_t volOffset,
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
