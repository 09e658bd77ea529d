// 32-bit lane ops for the AVX-512 form of the double-oblique sampler
// (obl_sagicoro_tpl.h): V is sixteen int32 lanes (the ops and their meaning
// are listed in lanes_sse2.h; masks are vectors of all-ones lanes, as there),
// plus the row-window op below, which needs AVX-512 BW's word permutes.
// Include only from *_avx512.cc files.
#ifndef TARVELIN_CORE_LANES_AVX512_H_
#define TARVELIN_CORE_LANES_AVX512_H_

#include <immintrin.h>

#include <cstdint>

#include "core/pairs.h"

// The double-oblique body takes its inside cells' pairs from row windows.
#define TARVELIN_LANES_WINDOW_SUMS 1

namespace tarvelin::lanes {
// Internal linkage: compiled into each instruction-set file with its flags.
namespace {

using V = __m512i;
constexpr int32_t kLanes = 16;

inline V Set1(int32_t v) { return _mm512_set1_epi32(v); }
inline V Lanes() { return _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15); }
inline V Load(const int32_t* p) { return _mm512_loadu_si512(p); }
inline void Store(int32_t* p, V v) { _mm512_storeu_si512(p, v); }
inline V Add(V a, V b) { return _mm512_add_epi32(a, b); }
inline V Sub(V a, V b) { return _mm512_sub_epi32(a, b); }
inline V Mul(V a, V b) { return _mm512_mullo_epi32(a, b); }
inline V And(V a, V b) { return _mm512_and_si512(a, b); }
inline V Or(V a, V b) { return _mm512_or_si512(a, b); }
template <int n> inline V Srai(V v) { return _mm512_srai_epi32(v, n); }
template <int n> inline V Srli(V v) { return _mm512_srli_epi32(v, n); }
template <int n> inline V Slli(V v) { return _mm512_slli_epi32(v, n); }
inline V Mullo16(V a, V b) { return _mm512_mullo_epi16(a, b); }
inline V CmpGt(V a, V b) { return _mm512_movm_epi32(_mm512_cmpgt_epi32_mask(a, b)); }
inline V CmpEq(V a, V b) { return _mm512_movm_epi32(_mm512_cmpeq_epi32_mask(a, b)); }
inline V Madd(V pairs, V weights) { return _mm512_madd_epi16(pairs, weights); }
inline V Select(V mask, V a, V b) {
  return _mm512_mask_blend_epi32(_mm512_movepi32_mask(mask), b, a);
}
inline bool None(V mask) { return _mm512_movepi32_mask(mask) == 0; }
inline bool All(V mask) { return _mm512_movepi32_mask(mask) == 0xFFFF; }

// Sixteen voxel pairs at base + 2 * idx[l], loaded one by one (outside the
// windowed inside path these serve only the rows near the slice's edges).
inline V LoadPairsAt(uintptr_t base, const int32_t* at) {
  auto four = [&](int i) {
    return _mm_setr_epi32(LoadPair(base, at[i]), LoadPair(base, at[i + 1]),
                          LoadPair(base, at[i + 2]), LoadPair(base, at[i + 3]));
  };
  const __m256i lo = _mm256_inserti128_si256(_mm256_castsi128_si256(four(0)), four(4), 1);
  const __m256i hi = _mm256_inserti128_si256(_mm256_castsi128_si256(four(8)), four(12), 1);
  return _mm512_inserti64x4(_mm512_castsi256_si512(lo), hi, 1);
}
inline V LoadPairs(uintptr_t base, V idx) {
  alignas(64) int32_t at[16];
  Store(at, idx);
  return LoadPairsAt(base, at);
}
// Masked gather: lanes outside mask read nothing and hold 0.
inline V LoadPairsMasked(uintptr_t base, V idx, V mask) {
  return _mm512_mask_i32gather_epi32(_mm512_setzero_si512(), _mm512_movepi32_mask(mask), idx,
                                     reinterpret_cast<const void*>(base), 2);
}

// Low 16 bits of each 32-bit lane (vpmovdw truncates), a's lanes then b's.
inline void StoreLow16x2(int16_t* out, V a, V b) {
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), _mm512_cvtepi32_epi16(a));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 16), _mm512_cvtepi32_epi16(b));
}

// The pairs (at[j], at[j + 1]) of the 32 voxels from at (reading at[0 .. 32]):
// the in-lane unpacks leave samples 0-3, 8-11, 16-19, 24-27 in *lo and the
// others in *hi, and StoreRun's in-lane pack puts them back in order.
inline void RunPairs(uintptr_t at, V* lo, V* hi) {
  const V a = _mm512_loadu_si512(reinterpret_cast<const void*>(at));
  const V b = _mm512_loadu_si512(reinterpret_cast<const void*>(at + sizeof(int16_t)));
  *lo = _mm512_unpacklo_epi16(a, b);
  *hi = _mm512_unpackhi_epi16(a, b);
}
inline void StoreRun(int16_t* out, V lo, V hi) {
  _mm512_storeu_si512(out, _mm512_packs_epi32(_mm512_srai_epi32(_mm512_slli_epi32(lo, 16), 16),
                                              _mm512_srai_epi32(_mm512_slli_epi32(hi, 16), 16)));
}

// Row windows. A group of eight cells whose positions step (stepX, stepY)
// per sample lies on the slice rows yLow .. yHigh + 1 and the columns
// xLow .. xHigh + 1. One 32-byte load per slice row fills two rows per zmm,
// and word permutes pick every cell's four voxels (top pairs in lanes 0-7,
// bottom pairs in lanes 8-15) from them, where the AVX2 form inserts the
// pairs one by one.
//
// WindowRows says which layout fits a row of the plane: 0 (none: the caller
// loads pairs), 6 or 8 slice rows of 16 voxels. Steps of one sign only, so
// that a group's first and last cells hold its lowest and highest reads, at
// most 2 voxels along x (16 words per window) and 6/7 voxel along y, and
// slices of at least 16 x 8 voxels.
//
// What is read: slice k's windows start at its lowest read, (yLow, xLow), and
// reach at most 15 words past the last row's reads and kRows rows down, all
// below slice k + 1's reads. Slice k + 1's windows are the kRows rows ending
// at yHigh + 1, whose last one is loaded with a mask up to its highest read
// (yHigh + 1, xHigh + 1); every other row ends before the next row's reads
// start (the slice is at least 16 wide) and starts after slice k's reads.
inline int WindowRows(int32_t stepX, int32_t stepY, int32_t width, int32_t height) {
  const bool oneSign = (stepX >= 0 && stepY >= 0) || (stepX <= 0 && stepY <= 0);
  const int64_t ax = stepX < 0 ? -int64_t{stepX} : stepX;
  const int64_t ay = stepY < 0 ? -int64_t{stepY} : stepY;
  if (!oneSign || 7 * ax > 14 * 4096 || width < 16 || height < 8) return 0;
  if (7 * ay <= 4 * 4096) return 6;
  if (7 * ay <= 6 * 4096) return 8;
  return 0;
}

template <int kRows>
inline void WindowRowsTop(uintptr_t at, uintptr_t pitch, __m512i* z) {
  for (int r = 0; r < kRows; r += 2, at += 2 * pitch) {
    const __m256i lo = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at));
    const __m256i hi = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at + pitch));
    z[r / 2] = _mm512_inserti64x4(_mm512_castsi256_si512(lo), hi, 1);
  }
}

// Permutes the eight cells' top and bottom pairs out of kRows / 2 zmm.
template <int kRows>
inline __m512i PickPairs(const __m512i* z, __m512i idx) {
  const __m512i lo = _mm512_permutex2var_epi16(z[0], idx, z[1]);
  __m512i hi;
  if constexpr (kRows == 6) {
    hi = _mm512_permutexvar_epi16(idx, z[2]);
  } else {
    hi = _mm512_permutex2var_epi16(z[2], idx, z[3]);
  }
  return _mm512_mask_blend_epi16(_mm512_test_epi16_mask(idx, _mm512_set1_epi16(64)), lo, hi);
}

// The bilinear sums s = (pair (p, p+1) madd w01) + (pair (p+W, p+W+1) madd
// w23) of the sixteen inside cells (xi, yi) in the slices at slice0 and
// slice1, as two groups of eight (lanes 0-7 and 8-15). `rising`: the steps
// are both >= 0 (each group's first cell has its lowest row and column),
// else both <= 0 (its last cell has them).
template <int kRows>
[[gnu::always_inline]] inline void WindowSums(uintptr_t slice0, uintptr_t slice1, int32_t width,
                                              bool rising, V xi, V yi, V w01, V w23, V* s0,
                                              V* s1) {
  static_assert(kRows == 6 || kRows == 8, "two slice rows per zmm, three or four zmm");
  const uintptr_t pitch = static_cast<uintptr_t>(width) * sizeof(int16_t);
  // Each group's corners, in lanes: (xLow, yLow) of groups 0 and 1 in lanes
  // 0-3, (xHigh, yHigh) in lanes 4-7 (yi's lanes are 16-31 of the pair).
  const __m512i lowFirst = _mm512_setr_epi32(0, 8, 16, 24, 7, 15, 23, 31, 0, 0, 0, 0, 0, 0, 0, 0);
  const __m512i highFirst = _mm512_setr_epi32(7, 15, 23, 31, 0, 8, 16, 24, 0, 0, 0, 0, 0, 0, 0, 0);
  const __m512i c = _mm512_permutex2var_epi32(xi, rising ? lowFirst : highFirst, yi);
  const __m128i low = _mm512_castsi512_si128(c);                 // xl0 xl1 yl0 yl1
  const __m128i high = _mm512_extracti32x4_epi32(c, 1);          // xh0 xh1 yh0 yh1
  const __m128i span = _mm_sub_epi32(high, low);                 // column and row spans
  const __m128i yLow = _mm_shuffle_epi32(low, 0xEE);             // yl0 yl1 yl0 yl1
  const __m128i ySpan = _mm_shuffle_epi32(span, 0xEE);
  alignas(16) int32_t origin[4], words[4], raise[4];
  // Cell offset of each group's first window voxel; the mask of the words
  // xLow .. xHigh + 1; how many rows above yLow slice k + 1's windows start.
  _mm_store_si128(reinterpret_cast<__m128i*>(origin),
                  _mm_add_epi32(_mm_mullo_epi32(yLow, _mm_set1_epi32(width)), low));
  _mm_store_si128(reinterpret_cast<__m128i*>(words),
                  _mm_sub_epi32(_mm_sllv_epi32(_mm_set1_epi32(1),
                                               _mm_add_epi32(span, _mm_set1_epi32(2))),
                                _mm_set1_epi32(1)));
  const __m128i up = _mm_sub_epi32(_mm_set1_epi32(kRows - 2), ySpan);
  _mm_store_si128(reinterpret_cast<__m128i*>(raise), up);
  // Word index of each cell's top-left voxel in its group's windows, 16 per
  // row; its lane takes the words (t, t + 1), the bottom pair (t + 16, t + 17).
  const __m128i firstWord = _mm_add_epi32(_mm_slli_epi32(yLow, 4), low);
  const V base = _mm512_permutexvar_epi32(
      _mm512_setr_epi32(0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1),
      _mm512_castsi128_si512(firstWord));
  const V t = Sub(Add(Slli<4>(yi), xi), base);
  const V d = Or(t, Slli<16>(Add(t, Set1(1))));
  const V bottom = _mm512_mask_set1_epi32(_mm512_setzero_si512(), 0xFF00, 0x00100010);
  // Slice k + 1's windows sit `raise` rows lower in their zmm.
  const V raised = _mm512_permutexvar_epi32(
      _mm512_setr_epi32(0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1),
      _mm512_castsi128_si512(_mm_mullo_epi32(up, _mm_set1_epi32(0x00100010))));
  const V d1 = Add(d, raised);
  const V w0 = _mm512_shuffle_i64x2(w01, w23, 0x44);
  const V w1 = _mm512_shuffle_i64x2(w01, w23, 0xEE);
  auto group = [&](int g, V idx0, V idx1, V w, V* m0, V* m1) {
    const uintptr_t at = static_cast<uintptr_t>(int64_t{origin[g]}) * sizeof(int16_t);
    __m512i a[kRows / 2];
    __m512i b[kRows / 2];
    WindowRowsTop<kRows>(slice0 + at, pitch, a);
    // Slice k + 1: the rows ending at yHigh + 1, the last one masked.
    const uintptr_t first = slice1 + at - static_cast<uintptr_t>(raise[g]) * pitch;
    WindowRowsTop<kRows - 2>(first, pitch, b);
    const uintptr_t last = first + static_cast<uintptr_t>(kRows - 1) * pitch;
    const __m256i lo = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(last - pitch));
    const __m256i hi = _mm256_maskz_loadu_epi16(static_cast<__mmask16>(words[g]),
                                                reinterpret_cast<const void*>(last));
    b[kRows / 2 - 1] = _mm512_inserti64x4(_mm512_castsi256_si512(lo), hi, 1);
    *m0 = Madd(PickPairs<kRows>(a, idx0), w);
    *m1 = Madd(PickPairs<kRows>(b, idx1), w);
  };
  V a0, b0, a1, b1;
  group(0, Add(_mm512_shuffle_i64x2(d, d, 0x44), bottom),
        Add(_mm512_shuffle_i64x2(d1, d1, 0x44), bottom), w0, &a0, &b0);
  group(1, Add(_mm512_shuffle_i64x2(d, d, 0xEE), bottom),
        Add(_mm512_shuffle_i64x2(d1, d1, 0xEE), bottom), w1, &a1, &b1);
  // Each group's top and bottom sums lie in its two halves.
  *s0 = Add(_mm512_shuffle_i64x2(a0, a1, 0x44), _mm512_shuffle_i64x2(a0, a1, 0xEE));
  *s1 = Add(_mm512_shuffle_i64x2(b0, b1, 0x44), _mm512_shuffle_i64x2(b0, b1, 0xEE));
}

}  // namespace
}  // namespace tarvelin::lanes

#endif  // TARVELIN_CORE_LANES_AVX512_H_
