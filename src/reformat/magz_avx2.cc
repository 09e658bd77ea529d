// AVX2 forms of the row blend in 64ths and of the sagittal/coronal gather.
//
// Blend: a and b of 16 pixels are interleaved into (a, b) pairs and vpmaddwd
// with the pair (64 - w, w) gives (64 - w) * a + w * b in 32 bits with the
// reference's wrap-around (both weights must fit int16, which holds for every
// weight from -32703 to 32767; others run the reference loop). In-lane
// unpack and pack put the 16 results back in order.
#include <immintrin.h>

#include <cstdint>

#include "reformat/magz_rows.h"
#include "reformat/reformat.h"

namespace tarvelin {
namespace {

inline __m256i Load(const int16_t* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }

// Low 16 bits of ((64 - w) * a + w * b + 64) >> 6 for 16 pixels, computed as
// (t >> 6) + 1 with t = (64 - w) * a + w * b (adding 64 adds exactly one unit
// at bit 6, also when t wraps), the unit added in 16 bits after the pack.
// kInRange (0 <= w <= 64): t >> 6 lies in [-32768, 32767], one shift suffices;
// otherwise bits 6..21 of t are shifted into a sign-extended 16-bit range.
template <bool kInRange>
inline __m256i Blend16(const int16_t* a, const int16_t* b, __m256i weights) {
  const __m256i va = Load(a);
  const __m256i vb = Load(b);
  __m256i lo = _mm256_madd_epi16(_mm256_unpacklo_epi16(va, vb), weights);
  __m256i hi = _mm256_madd_epi16(_mm256_unpackhi_epi16(va, vb), weights);
  if (kInRange) {
    lo = _mm256_srai_epi32(lo, 6);
    hi = _mm256_srai_epi32(hi, 6);
  } else {
    lo = _mm256_srai_epi32(_mm256_slli_epi32(lo, 10), 16);
    hi = _mm256_srai_epi32(_mm256_slli_epi32(hi, 10), 16);
  }
  return _mm256_add_epi16(_mm256_packs_epi32(lo, hi), _mm256_set1_epi16(1));
}

struct Avx2Rows {
  static constexpr int32_t kLanes = 16;
  template <bool kInRange>
  static void BlendRun(int16_t* d, const int16_t* a, const int16_t* b, int32_t width,
                       __m256i weights) {
    int32_t n = 0;
    for (; n + 2 * kLanes <= width; n += 2 * kLanes) {
      const __m256i x = Blend16<kInRange>(a + n, b + n, weights);
      const __m256i y = Blend16<kInRange>(a + n + kLanes, b + n + kLanes, weights);
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(d + n), x);
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(d + n + kLanes), y);
    }
    for (; n + kLanes <= width; n += kLanes)
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(d + n), Blend16<kInRange>(a + n, b + n, weights));
    if (n < width) {
      const int32_t last = width - kLanes;
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(d + last),
                          Blend16<kInRange>(a + last, b + last, weights));
    }
  }
  // A row of width >= kLanes pixels written with pixel step 1.
  static void Blend(int16_t* d, const int16_t* a, const int16_t* b, int32_t width, int32_t w) {
    const __m256i weights = _mm256_set1_epi32(magz::WeightPair(w));
    if (w >= 0 && w <= 64) {
      BlendRun<true>(d, a, b, width, weights);
    } else {
      BlendRun<false>(d, a, b, width, weights);
    }
  }
  static void Copy(int16_t* t, const int16_t* p, int32_t count) {
    int32_t n = 0;
    for (; n + kLanes <= count; n += kLanes)
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(t + n), Load(p + n));
    if (n < count)
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(t + count - kLanes), Load(p + count - kLanes));
  }
};

}  // namespace

void MprMagZ_AVX2(int16_t* dst, const int16_t* src, int32_t dstOffset, int32_t srcOffset,
                  int32_t width, int32_t rowCount, int32_t dstPixelStep, int32_t dstRowStep,
                  const SliceBlend* blends) {
  magz::BlendRows<Avx2Rows>(dst, src, dstOffset, srcOffset, width, rowCount, dstPixelStep,
                            dstRowStep, blends);
}

void GatherLines_AVX2(int16_t* tmp, const int16_t* vol, int32_t tmpOffset, int32_t volOffset,
                      int32_t sampleStep, int32_t linesPerSlice, int32_t lineWidth,
                      int32_t sampleCount, int32_t sliceCount) {
  magz::Gather<Avx2Rows>(tmp, vol, tmpOffset, volOffset, sampleStep, linesPerSlice, lineWidth,
                         sampleCount, sliceCount);
}

}  // namespace tarvelin
