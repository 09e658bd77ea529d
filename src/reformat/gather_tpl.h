// The body of the vector line gather (the first stage of the sagittal/coronal
// plane), shared by the SSE2, AVX2 and NEON files. A contiguous line that
// does not overlap its row of the intermediate image is copied by vectors; any
// other line runs the reference's loop, read four samples ahead where that is
// exact.
//
// The including file (the target's ops) defines, in namespace
// tarvelin::gather's anonymous namespace:
//   Vec, kLanes              a vector of kLanes int16 pixels
//   Vec Load(const int16_t*), void Store(int16_t*, Vec)   unaligned
// and the macro TARVELIN_FORM(name) that gives the form its suffixed name.
//
// No include guard: included once per vector file.
#include <cstdint>

#include "core/fixed12.h"
#include "reformat/overlaps.h"
#include "reformat/reformat.h"

namespace tarvelin::gather {
namespace {

using reformat::Overlaps;

// A line of count >= kLanes voxels; the last vector ends at the last voxel.
inline void CopyRun(int16_t* t, const int16_t* p, int32_t count) {
  int32_t n = 0;
  for (; n + kLanes <= count; n += kLanes) Store(t + n, Load(p + n));
  if (n < count) Store(t + count - kLanes, Load(p + count - kLanes));
}

}  // namespace
}  // namespace tarvelin::gather

namespace tarvelin {

void TARVELIN_FORM(GatherLines)(int16_t* tmp, const int16_t* vol, int32_t tmpOffset,
                                int32_t volOffset, int32_t sampleStep, int32_t linesPerSlice,
                                int32_t lineWidth, int32_t sampleCount, int32_t sliceCount) {
  using namespace gather;
  const int32_t slicePitch = Mul32(linesPerSlice, lineWidth);
  int64_t t = tmpOffset;
  int64_t v = volOffset;
  for (int32_t s = 0; s < sliceCount; ++s, v += slicePitch) {
    if (sampleCount <= 0) continue;
    if (sampleStep == 1 && sampleCount >= kLanes &&
        !Overlaps(tmp, t, t + sampleCount, vol, v, v + sampleCount)) {
      CopyRun(tmp + t, vol + v, sampleCount);
      t += sampleCount;
      continue;
    }
    // A strided line: four independent loads per step keep several cache
    // misses in flight.
    int64_t p = v;
    int32_t j = 0;
    // Reading ahead of the writes is exact when the line does not overlap
    // its row of the intermediate image.
    const int64_t last = v + int64_t{sampleCount - 1} * sampleStep;
    const bool apart = !Overlaps(tmp, t, t + sampleCount, vol, v < last ? v : last,
                                 (v < last ? last : v) + 1);
    if (apart) {
      const int64_t st = sampleStep;
      for (; j + 4 <= sampleCount; j += 4, p += 4 * st, t += 4) {
        const int16_t a = vol[p];
        const int16_t b = vol[p + st];
        const int16_t c = vol[p + 2 * st];
        const int16_t e = vol[p + 3 * st];
        tmp[t] = a;
        tmp[t + 1] = b;
        tmp[t + 2] = c;
        tmp[t + 3] = e;
      }
    }
    for (; j < sampleCount; ++j, p += sampleStep) tmp[t++] = vol[p];
  }
}

}  // namespace tarvelin
