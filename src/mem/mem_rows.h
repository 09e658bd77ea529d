// Scalar helpers of the vector forms of the strided copies.
#ifndef TARVELIN_MEM_MEM_ROWS_H_
#define TARVELIN_MEM_MEM_ROWS_H_

#include <cstdint>

namespace tarvelin::mem {
// Internal linkage: compiled into each instruction-set file with its flags.
namespace {

// Whether the destination run d[0 .. width) and the source voxels
// s[0], s[step], ..., s[(width - 1) * step] (step +1 or -1) share a voxel.
// Addresses of unrelated buffers are compared as integers.
inline bool RunsOverlap(const int16_t* d, const int16_t* s, int32_t width, int32_t step) {
  const auto pd = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(d));
  const auto ps = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(s));
  const uint64_t bytes = static_cast<uint64_t>(width) * 2u;
  const uint64_t s0 = step > 0 ? ps : ps - bytes + 2u;
  return pd < s0 + bytes && s0 < pd + bytes;
}

// The reference order: each voxel read immediately before it is written.
inline void CopyOne(int16_t* d, const int16_t* s, int32_t width, int32_t step) {
  int64_t q = 0;
  for (int32_t n = 0; n < width; ++n, q += step) d[n] = s[q];
}

}  // namespace
}  // namespace tarvelin::mem

#endif  // TARVELIN_MEM_MEM_ROWS_H_
