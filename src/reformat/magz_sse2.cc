// SSE2 forms of the row blend in 64ths and of the sagittal/coronal gather.
//
// Blend: a and b of 8 pixels are interleaved into (a, b) pairs and pmaddwd
// with the pair (64 - w, w) gives (64 - w) * a + w * b in 32 bits with the
// reference's wrap-around (both weights must fit int16, which holds for every
// weight from -32703 to 32767; others run the reference loop).
// Unpack and pack put the 8 results back in order.
#include <emmintrin.h>

#include <cstdint>

#include "reformat/magz_rows.h"
#include "reformat/reformat.h"

namespace tarvelin {
namespace {

inline __m128i Load(const int16_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }

// Low 16 bits of ((64 - w) * a + w * b + 64) >> 6 for 8 pixels.
inline __m128i Blend8(const int16_t* a, const int16_t* b, __m128i weights) {
  const __m128i va = Load(a);
  const __m128i vb = Load(b);
  const __m128i bias = _mm_set1_epi32(64);
  __m128i lo = _mm_add_epi32(_mm_madd_epi16(_mm_unpacklo_epi16(va, vb), weights), bias);
  __m128i hi = _mm_add_epi32(_mm_madd_epi16(_mm_unpackhi_epi16(va, vb), weights), bias);
  // Bits 6..21, sign-extended, so the saturating pack keeps them.
  lo = _mm_srai_epi32(_mm_slli_epi32(lo, 10), 16);
  hi = _mm_srai_epi32(_mm_slli_epi32(hi, 10), 16);
  return _mm_packs_epi32(lo, hi);
}

struct Sse2Rows {
  static constexpr int32_t kLanes = 8;
  static void Blend(int16_t* d, int32_t pixelStep, const int16_t* a, const int16_t* b,
                    int32_t width, int32_t w) {
    const __m128i weights = _mm_set1_epi32(magz::WeightPair(w));
    auto block = [&](int32_t n, int32_t first) {
      const __m128i v = Blend8(a + n, b + n, weights);
      if (pixelStep == 1) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(d + n), v);
      } else {
        int16_t out[kLanes];
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out), v);
        magz::Scatter(d, pixelStep, out, kLanes, n, first);
      }
    };
    int32_t n = 0;
    for (; n + kLanes <= width; n += kLanes) block(n, n);
    if (n < width) block(width - kLanes, n);
  }
  static void Copy(int16_t* t, const int16_t* p, int32_t count) {
    int32_t n = 0;
    for (; n + kLanes <= count; n += kLanes)
      _mm_storeu_si128(reinterpret_cast<__m128i*>(t + n), Load(p + n));
    if (n < count)
      _mm_storeu_si128(reinterpret_cast<__m128i*>(t + count - kLanes), Load(p + count - kLanes));
  }
};

}  // namespace

void MprMagZ_SSE2(int16_t* dst, const int16_t* src, int32_t dstOffset, int32_t srcOffset,
                  int32_t width, int32_t rowCount, int32_t dstPixelStep, int32_t dstRowStep,
                  const SliceBlend* blends) {
  magz::BlendRows<Sse2Rows>(dst, src, dstOffset, srcOffset, width, rowCount, dstPixelStep,
                            dstRowStep, blends);
}

void GatherLines_SSE2(int16_t* tmp, const int16_t* vol, int32_t tmpOffset, int32_t volOffset,
                      int32_t sampleStep, int32_t linesPerSlice, int32_t lineWidth,
                      int32_t sampleCount, int32_t sliceCount) {
  magz::Gather<Sse2Rows>(tmp, vol, tmpOffset, volOffset, sampleStep, linesPerSlice, lineWidth,
                         sampleCount, sliceCount);
}

}  // namespace tarvelin
