// The bodies of the vector strided fill and copies, shared by the SSE2, AVX2
// and NEON files. The including file (the target's ops) defines, in namespace
// tarvelin's anonymous namespace:
//   Vec                      a vector of kLanes int16 voxels
//   kLanes, kVectorBytes     its lanes and bytes
//   Vec Load(const int16_t*), void Store(int16_t*, Vec)   unaligned
//   Vec Splat(int16_t)       one voxel in every lane
//   Vec ReverseLanes(Vec)    lane n to lane kLanes - 1 - n
//   void CopyTile8x8(int16_t* d, int32_t dstPitch, const int16_t* s, int32_t srcStep)
//                            d[t * dstPitch + j] = s[j * srcStep + t], t, j < 8
//   kTransposeRows, CopyTransposeTile   the same for t < kTransposeRows (8, or 16
//                            where two 8 x 8 transposes fit one register)
// and the macro TARVELIN_MEM_FORM(name) that gives each export form its
// suffixed name.
//
// The reference copies one voxel at a time, which fixes the result when
// source and destination overlap. A row is copied by vectors only where its
// source and destination runs are disjoint (then any order gives the same
// voxels); an overlapping row runs the one-voxel loop. Rows stay in order, so
// a row sees the writes of the rows before it exactly as in the reference.
// The last vector of a row is placed to end at the row's last voxel (it may
// repeat voxels already done), so nothing outside the row is read or written.
//
// Where both pitches equal the width and the two blocks are disjoint, the
// whole block is one copy (std::memcpy).
//
// No include guard: included once per vector file.
#include <cstring>

namespace tarvelin {
namespace {

// Voxels from p to its next vector-size boundary (0 .. kLanes - 1; 0 for
// a pointer that is not even 2-byte aligned, which then stays unaligned).
inline int32_t FirstAligned(const int16_t* p) {
  const auto a = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p));
  if (a & 1u) return 0;
  return static_cast<int32_t>(((0u - a) & (kVectorBytes - 1u)) / 2u);
}

// Copies a run of width >= kLanes voxels from a disjoint source.
inline void CopyRun(int16_t* d, const int16_t* s, int32_t width) {
  // One unaligned vector, then whole vectors from the first 16-byte
  // boundary of the destination (stores that straddle cache lines cost more
  // than the voxels written twice).
  Store(d, Load(s));
  int32_t n = FirstAligned(d);
  for (; n + 2 * kLanes <= width; n += 2 * kLanes) {
    const Vec a = Load(s + n);
    const Vec b = Load(s + n + kLanes);
    Store(d + n, a);
    Store(d + n + kLanes, b);
  }
  for (; n + kLanes <= width; n += kLanes) Store(d + n, Load(s + n));
  if (n < width) Store(d + width - kLanes, Load(s + width - kLanes));
}

// d[n] = s[-n] for a run of width >= kLanes voxels from a disjoint source.
inline void CopyRunReversed(int16_t* d, const int16_t* s, int32_t width) {
  auto block = [&](int32_t n) { Store(d + n, ReverseLanes(Load(s - n - (kLanes - 1)))); };
  int32_t n = 0;
  for (; n + kLanes <= width; n += kLanes) block(n);
  if (n < width) block(width - kLanes);
}

// Rows that follow each other on both sides (both pitches equal to the
// width): one block of width x height voxels, copied at once where the two
// blocks do not share a voxel (then the order of the writes cannot matter).
// The C library's copy moves large blocks faster than a loop of vector moves
// (string moves, wider stores). Returns false, having done nothing, otherwise.
inline bool CopyBlock(int16_t* dst, const int16_t* src, int32_t dstOffset, int32_t srcOffset,
                      int32_t dstPitch, int32_t srcPitch, int32_t width, int32_t height) {
  if (height < 2 || width < 1 || dstPitch != width || srcPitch != width) return false;
  const int64_t voxels = int64_t{width} * height;
  if (mem::SpansOverlap(dst, dstOffset, dstOffset + voxels, src, srcOffset, srcOffset + voxels))
    return false;
  std::memcpy(dst + dstOffset, src + srcOffset, static_cast<size_t>(voxels) * sizeof(int16_t));
  return true;
}

}  // namespace

void TARVELIN_MEM_FORM(MemClear)(int16_t* dst, int32_t dstOffset, int32_t width, int32_t height,
                   int32_t dstPitch, int32_t value) {
  if (width < kLanes) {
    MemClear_C(dst, dstOffset, width, height, dstPitch, value);
    return;
  }
  const Vec v = Splat(Low16(value));
  int64_t row = dstOffset;
  for (int32_t i = 0; i < height; ++i, row += dstPitch) {
    int16_t* p = dst + row;
    Store(p, v);
    int32_t n = FirstAligned(p);
    for (; n + 2 * kLanes <= width; n += 2 * kLanes) {
      Store(p + n, v);
      Store(p + n + kLanes, v);
    }
    for (; n + kLanes <= width; n += kLanes) Store(p + n, v);
    if (n < width) Store(p + width - kLanes, v);
  }
}

void TARVELIN_MEM_FORM(MemToMem)(int16_t* dst, const int16_t* src, int32_t dstOffset, int32_t srcOffset,
                   int32_t dstPitch, int32_t srcPitch, int32_t width, int32_t height) {
  if (width < kLanes) {
    MemToMem_C(dst, src, dstOffset, srcOffset, dstPitch, srcPitch, width, height);
    return;
  }
  if (CopyBlock(dst, src, dstOffset, srcOffset, dstPitch, srcPitch, width, height)) return;
  int64_t d = dstOffset;
  int64_t s = srcOffset;
  for (int32_t i = 0; i < height; ++i, d += dstPitch, s += srcPitch) {
    if (mem::RunsOverlap(dst + d, src + s, width, 1)) {
      mem::CopyOne(dst + d, src + s, width, 1);
    } else {
      CopyRun(dst + d, src + s, width);
    }
  }
}

void TARVELIN_MEM_FORM(MemToMemT)(int16_t* dst, const int16_t* src, int32_t dstOffset, int32_t srcOffset,
                    int32_t dstPitch, int32_t width, int32_t height, int32_t srcElementStep,
                    int32_t srcRowStep) {
  // Wide tiles, or 8 x 8 ones for fewer rows than a wide tile has.
  if (mem::CopyTransposedTiles<kTransposeRows>(dst, src, dstOffset, srcOffset, dstPitch, width,
                                               height, srcElementStep, srcRowStep,
                                               CopyTransposeTile) ||
      (kTransposeRows > 8 &&
       mem::CopyTransposedTiles<8>(dst, src, dstOffset, srcOffset, dstPitch, width, height,
                                   srcElementStep, srcRowStep, CopyTile8x8)))
    return;
  if (width < kLanes || (srcElementStep != 1 && srcElementStep != -1)) {
    MemToMemT_C(dst, src, dstOffset, srcOffset, dstPitch, width, height, srcElementStep,
                srcRowStep);
    return;
  }
  if (srcElementStep == 1 &&
      CopyBlock(dst, src, dstOffset, srcOffset, dstPitch, srcRowStep, width, height))
    return;
  int64_t d = dstOffset;
  int64_t s = srcOffset;
  for (int32_t i = 0; i < height; ++i, d += dstPitch, s += srcRowStep) {
    if (mem::RunsOverlap(dst + d, src + s, width, srcElementStep)) {
      mem::CopyOne(dst + d, src + s, width, srcElementStep);
    } else if (srcElementStep == 1) {
      CopyRun(dst + d, src + s, width);
    } else {
      CopyRunReversed(dst + d, src + s, width);
    }
  }
}

}  // namespace tarvelin
