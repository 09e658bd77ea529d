// The 512 x 512 x 300 volume (0.7 mm) the toolkit benchmarks render: smooth
// structure plus noise, so every voxel differs and nothing is constant.
#ifndef TARVELIN_BENCH_TOOLKIT_VOLUME_H_
#define TARVELIN_BENCH_TOOLKIT_VOLUME_H_

#include <cstdint>

#include "tarvelin/volume.h"

namespace tarvelin::bench {

inline const toolkit::Volume& BigVolume() {
  static const toolkit::Volume v = [] {
    toolkit::Volume vol({512, 512, 300}, {0.7, 0.7, 0.7});
    uint32_t h = 12345;
    for (int32_t k = 0; k < 300; ++k)
      for (int32_t j = 0; j < 512; ++j) {
        int16_t* row = vol.slice(k) + size_t(j) * 512;
        for (int32_t i = 0; i < 512; ++i) {
          h = h * 1664525u + 1013904223u;
          row[i] = static_cast<int16_t>(((i * 7 + j * 3 + k * 5) & 1023) - 512 + int32_t(h >> 26));
        }
      }
    return vol;
  }();
  return v;
}

}  // namespace tarvelin::bench

#endif  // TARVELIN_BENCH_TOOLKIT_VOLUME_H_
