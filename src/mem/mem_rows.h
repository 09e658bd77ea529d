// Scalar helpers of the vector forms of the strided copies.
#ifndef TARVELIN_MEM_MEM_ROWS_H_
#define TARVELIN_MEM_MEM_ROWS_H_

#include <cstdint>

namespace tarvelin::mem {
// Internal linkage: compiled into each instruction-set file with its flags.
namespace {

// Destination columns per pass of the tiled transposes (see
// CopyTransposedTiles).
constexpr int32_t kTransposeBlock = 32;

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

// Whether voxel ranges [a0, a1) of `a` and [b0, b1) of `b` intersect.
inline bool SpansOverlap(const int16_t* a, int64_t a0, int64_t a1, const int16_t* b, int64_t b0,
                         int64_t b1) {
  const auto pa = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(a));
  const auto pb = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(b));
  return pa + static_cast<uint64_t>(a0) * 2u < pb + static_cast<uint64_t>(b1) * 2u &&
         pb + static_cast<uint64_t>(b0) * 2u < pa + static_cast<uint64_t>(a1) * 2u;
}

// The transposing copy with a source line step of 1 (destination row i is
// source column i when the element step is the source pitch), as tiles of
// kRows x 8 voxels transposed in registers: the kRows voxels of 8 consecutive
// source lines at one element are contiguous. Runs only when every destination row is apart from
// the others (|dstPitch| >= width) and the destination does not overlap the
// source, so the order of the writes does not matter; the last tile of a row
// or column is shifted back to end at the last voxel (it rewrites voxels
// with the same values). Returns false, having done nothing, otherwise.
// copyTile(d, dstPitch, s, srcElementStep) writes d[t * dstPitch + j] =
// s[j * srcElementStep + t] for t < kRows, j < 8 (the vector file's transpose).
template <int32_t kRows, class CopyTile>
inline bool CopyTransposedTiles(int16_t* dst, const int16_t* src, int32_t dstOffset,
                                int32_t srcOffset, int32_t dstPitch, int32_t width,
                                int32_t height, int32_t srcElementStep, int32_t srcRowStep,
                                CopyTile&& copyTile) {
  if (srcRowStep != 1 || width < 8 || height < kRows) return false;
  if (dstPitch < width && dstPitch > -width) return false;
  const int64_t dRows = int64_t{height - 1} * dstPitch;
  const int64_t sCols = int64_t{width - 1} * srcElementStep;
  const int64_t d0 = dstOffset + (dRows < 0 ? dRows : 0);
  const int64_t d1 = dstOffset + (dRows < 0 ? 0 : dRows) + width;
  const int64_t s0 = srcOffset + (sCols < 0 ? sCols : 0);
  const int64_t s1 = srcOffset + (sCols < 0 ? 0 : sCols) + height;
  if (SpansOverlap(dst, d0, d1, src, s0, s1)) return false;
  // Destination columns in blocks of kTransposeBlock, each block down all the
  // rows: a block reads kTransposeBlock source lines (one 64-byte line each
  // for 32 / kRows tiles in a row) and fills whole 64-byte lines of kRows
  // destination rows at a time. Going down the source lines for every 8 destination rows
  // instead reads each source line four times once the lines of one pass (a
  // pitch apart, so in few cache sets) no longer stay in L1.
  for (int32_t nb = 0; nb < width; nb += kTransposeBlock) {
    const int32_t nEnd = width - nb < kTransposeBlock ? width : nb + kTransposeBlock;
    for (int32_t i = 0;; i += kRows) {
      const int32_t ti = i + kRows <= height ? i : height - kRows;
      for (int32_t n = nb; n < nEnd; n += 8) {
        const int32_t tn = n + 8 <= width ? n : width - 8;
        copyTile(dst + (dstOffset + int64_t{ti} * dstPitch + tn), dstPitch,
                 src + (srcOffset + ti + int64_t{tn} * srcElementStep), srcElementStep);
      }
      if (ti + kRows >= height) break;
    }
  }
  return true;
}

}  // namespace
}  // namespace tarvelin::mem

#endif  // TARVELIN_MEM_MEM_ROWS_H_
