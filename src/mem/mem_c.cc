// Reference forms of the strided fill and copies: one voxel at a time, rows in
// order, voxels ascending, each voxel read immediately before it is written.
// That order defines the result of overlapping copies.
#include <cstring>

#include "core/fixed12.h"
#include "mem/mem.h"

namespace tarvelin {

void MemClear_C(int16_t* dst, int32_t dstOffset, int32_t width, int32_t height,
                int32_t dstPitch, int32_t value) {
  const int16_t v = Low16(value);
  // Two voxels per 32-bit store, odd width finished with one 16-bit store.
  // memcpy keeps the unaligned 32-bit store well defined.
  const uint32_t pair = static_cast<uint32_t>(static_cast<uint16_t>(v)) * 0x00010001u;
  int64_t row = dstOffset;
  for (int32_t i = 0; i < height; ++i, row += dstPitch) {
    if (width <= 0) continue;
    int16_t* p = dst + row;
    int32_t n = 0;
    for (; n + 2 <= width; n += 2) std::memcpy(p + n, &pair, sizeof pair);
    if (n < width) p[n] = v;
  }
}

void MemToMem_C(int16_t* dst, const int16_t* src, int32_t dstOffset, int32_t srcOffset,
                int32_t dstPitch, int32_t srcPitch, int32_t width, int32_t height) {
  int64_t d = dstOffset;
  int64_t s = srcOffset;
  for (int32_t i = 0; i < height; ++i, d += dstPitch, s += srcPitch) {
    for (int32_t n = 0; n < width; ++n) dst[d + n] = src[s + n];
  }
}

void MemToMemT_C(int16_t* dst, const int16_t* src, int32_t dstOffset, int32_t srcOffset,
                 int32_t dstPitch, int32_t width, int32_t height, int32_t srcElementStep,
                 int32_t srcRowStep) {
  int64_t d = dstOffset;
  int64_t s = srcOffset;
  for (int32_t i = 0; i < height; ++i, d += dstPitch, s += srcRowStep) {
    int64_t q = s;
    for (int32_t n = 0; n < width; ++n, q += srcElementStep) dst[d + n] = src[q];
  }
}

}  // namespace tarvelin
