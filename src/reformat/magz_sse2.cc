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

struct Sse2Rows {
  static constexpr int32_t kLanes = 8;
  // A row of width >= kLanes pixels written with pixel step 1.
  static void Blend(int16_t* d, const int16_t* a, const int16_t* b, int32_t width, int32_t w) {
    const __m128i weights = _mm_set1_epi32(magz::WeightPair(w));
    int32_t n = 0;
    for (; n + 2 * kLanes <= width; n += 2 * kLanes) {
      const __m128i x = magz::Blend8(a + n, b + n, weights);
      const __m128i y = magz::Blend8(a + n + kLanes, b + n + kLanes, weights);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(d + n), x);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(d + n + kLanes), y);
    }
    for (; n + kLanes <= width; n += kLanes) _mm_storeu_si128(reinterpret_cast<__m128i*>(d + n), magz::Blend8(a + n, b + n, weights));
    if (n < width) _mm_storeu_si128(reinterpret_cast<__m128i*>(d + width - kLanes), magz::Blend8(a + width - kLanes, b + width - kLanes, weights));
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
