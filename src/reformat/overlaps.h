// The overlap test of the reformat vector bodies (magz_tpl.h, gather_tpl.h):
// a vector form reads ahead of its writes only where input and output are
// apart.
#ifndef TARVELIN_REFORMAT_OVERLAPS_H_
#define TARVELIN_REFORMAT_OVERLAPS_H_

#include <cstdint>

namespace tarvelin::reformat {
// Internal linkage: compiled into each instruction-set file with its flags.
namespace {

// Whether voxel ranges [aFirst, aEnd) of a and [bFirst, bEnd) of b intersect
// (addresses compared as integers).
inline bool Overlaps(const int16_t* a, int64_t aFirst, int64_t aEnd, const int16_t* b,
                     int64_t bFirst, int64_t bEnd) {
  const auto pa = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(a));
  const auto pb = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(b));
  return pa + static_cast<uint64_t>(aFirst) * 2u < pb + static_cast<uint64_t>(bEnd) * 2u &&
         pb + static_cast<uint64_t>(bFirst) * 2u < pa + static_cast<uint64_t>(aEnd) * 2u;
}

}  // namespace
}  // namespace tarvelin::reformat

#endif  // TARVELIN_REFORMAT_OVERLAPS_H_
