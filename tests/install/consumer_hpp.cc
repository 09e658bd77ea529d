// The C++ side of the installed headers: a sagittal plane through a 3-slice
// volume built with tarvelin::ParamBlock, linked through the same package.
#include <cstdio>
#include <vector>

#include <tarvelin.hpp>

int main() {
  // Three slices of 2 x 2 voxels; column 1 of every slice is sampled
  // (sampleStep = width, one sample per row) and slices are blended.
  const std::vector<int16_t> vol = {0, 10, 0, 20,  0, 74, 0, 84,  0, 138, 0, 148};
  tarvelin::MprSagiCoroBlock b(2);
  b->tmpOffset = 0;
  b->volOffset = 1;
  b->sampleStep = 2;
  b->linesPerSlice = 2;
  b->sampleCount = 2;
  b->sliceCount = 3;
  b->throughSlice = {0, 0, 2, 2, 1, 2};  // dst/srcOffset, width, rows, steps
  b[0] = {0, 32};                        // halfway between slices 0 and 1
  b[1] = {1, 64};                        // slice 2
  std::vector<int16_t> tmp(6), dst(4);
  if (MprSagiCoro(dst.data(), tmp.data(), vol.data(), b.get()) != 0) return 1;
  // One whole unit is added before the shift: (10 + 74 + 2) / 2 = 43, ...
  const std::vector<int16_t> want = {43, 53, 139, 149};
  if (dst != want) {
    std::fprintf(stderr, "consumer_hpp: got %d %d %d %d\n", dst[0], dst[1], dst[2], dst[3]);
    return 1;
  }
  std::printf("consumer_hpp: ok\n");
  return 0;
}
