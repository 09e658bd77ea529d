/*
 * Plain C++ loops that fold a row into a running maximum, minimum or sum and finish the mean; the
 * SIMD forms hand them their leftover elements, so rounding must agree.
 */
#include "slab/slab_kernels.h"

#include <algorithm>

namespace tarvelin::toolkit::slab {

void MaxRow_C(int16_t* acc, const int16_t* src, size_t n) {
  for (size_t i = 0; i < n; ++i) acc[i] = std::max(acc[i], src[i]);
}

void MinRow_C(int16_t* acc, const int16_t* src, size_t n) {
  for (size_t i = 0; i < n; ++i) acc[i] = std::min(acc[i], src[i]);
}

void AddRow_C(int32_t* sum, int32_t* count, const int16_t* src, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    sum[i] += src[i];
    count[i] += 1;
  }
}

void MeanRow_C(int16_t* dst, const int32_t* sum, const int32_t* count, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    const int64_t a = 2 * int64_t(sum[i]) + count[i];
    const int64_t b = 2 * int64_t(std::max(count[i], 1));
    // Floor division (C++ division truncates towards zero).
    int64_t q = a / b;
    // Sum -5 over 3 planes: -7 / 6 truncates to -1 and steps down to -2.
    if (a % b != 0 && a < 0) --q;
    dst[i] = static_cast<int16_t>(q);
  }
}

}  // namespace tarvelin::toolkit::slab
