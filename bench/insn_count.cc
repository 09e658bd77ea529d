// One kernel call at one CPU level, for counting instructions under an
// emulator (scripts/a64-insn-count.sh): speed cannot be measured there, so
// the instructions executed per output voxel of a NEON form and of the
// scalar form are compared instead.
//
//   insn_count KERNEL LEVEL CALLS     LEVEL: scalar | neon (or sse2, avx2)
//
// The geometry of each case is a small version of the benchmark's (the
// emulator's trace is long); the difference between CALLS = 2 and CALLS = 1
// is one call. Prints the case's output voxel count.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "core/dispatch.h"
#include "tarvelin.h"

namespace {

using tarvelin::CpuLevel;
using tarvelin::KernelTable;

constexpr int32_t kW = 128;      // slice width and height
constexpr int32_t kSlices = 64;  // slices of the volume

std::vector<int16_t> Pattern(size_t n) {
  std::vector<int16_t> v(n);
  uint32_t x = 12345;
  for (auto& e : v) {
    x = x * 1103515245u + 12345u;
    e = static_cast<int16_t>((x >> 16) & 0x0FFF);
  }
  return v;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: insn_count KERNEL scalar|sse2|avx2|neon CALLS\n");
    return 2;
  }
  const std::string kernel = argv[1];
  const std::string levelName = argv[2];
  const int calls = std::atoi(argv[3]);
  CpuLevel level = CpuLevel::kScalar;
  if (levelName == "neon") level = CpuLevel::kNeon;
  if (levelName == "sse2") level = CpuLevel::kSse2;
  if (levelName == "avx2") level = CpuLevel::kAvx2;
  const KernelTable* k = tarvelin::KernelsFor(level);
  if (k == nullptr) {
    std::fprintf(stderr, "insn_count: level %s not available\n", argv[2]);
    return 1;
  }
  std::vector<int16_t> vol = Pattern(size_t{kW} * kW * (kSlices + 1));
  std::vector<int16_t> out(size_t{1} << 20);
  std::vector<SliceBlend> blends(512);
  for (int i = 0; i < 512; ++i)
    blends[i] = {static_cast<int16_t>(i / 9), static_cast<int16_t>((i * 7) % 64)};
  std::vector<CurvePoint> points(kW);
  for (int j = 0; j < kW; ++j)
    points[j] = {static_cast<int16_t>(j * 3 / 4), static_cast<int16_t>(j * 1111),
                 static_cast<int16_t>(10 + j / 2), static_cast<int16_t>(j * 777)};
  std::vector<CurveBlendPoint> rows(512);
  for (int i = 0; i < 512; ++i)
    rows[i] = {static_cast<int16_t>(i / 9), static_cast<int16_t>((i * 5) % 64),
               static_cast<int16_t>(10 + i / 8), static_cast<int16_t>((i * 3) % 64)};
  long voxels = 0;
  for (int c = 0; c < calls; ++c) {
    if (kernel == "memClear") {
      k->memClear(out.data(), 0, kW, kW, kW, 7), voxels = kW * kW;
    } else if (kernel == "memToMem") {
      k->memToMem(out.data(), vol.data(), 0, 0, kW, kW, kW, kW), voxels = kW * kW;
    } else if (kernel == "memToMemT") {
      k->memToMemT(out.data(), vol.data(), 0, 0, kW, kW, kW, kW, 1), voxels = kW * kW;
    } else if (kernel == "mprMag") {
      k->mprMag(out.data(), vol.data(), 0, 0, kW, kW, 0, 0, 2 * kW, 2 * kW, 2048, 2048);
      voxels = 4 * kW * kW;
    } else if (kernel == "mprMagA") {
      k->mprMagA(out.data(), vol.data(), 0, 0, kW, kW, -8 * 4096, 0, 2 * kW, 2 * kW, 2048, 2048,
                 -1000);
      voxels = 4 * kW * kW;
    } else if (kernel == "mprMagZ") {
      k->mprMagZ(out.data(), vol.data(), 0, 0, kW, 2 * kW, 1, kW, blends.data());
      voxels = 2 * kW * kW;
    } else if (kernel == "gatherLines") {
      k->gatherLines(out.data(), vol.data(), 0, 5, kW, kW, kW, kW, kSlices), voxels = kW * kSlices;
    } else if (kernel == "sampleLine") {
      k->sampleLine(out.data(), vol.data(), 0, 0, kW, kW, kW, kSlices, 3547, 2048, 4096, 4096);
      voxels = kW * kSlices;
    } else if (kernel == "mprOblSagiCoro") {
      // Double oblique: rows turned in the slice (3547, 2048 per voxel).
      k->mprOblSagiCoro(out.data(), vol.data(), 0, 0, kW, kW, kW, kW, 0, 4096, 3547, 2048,
                        -2048, 3547, -1000, blends.data());
      voxels = kW * kW;
    } else if (kernel == "mprOblSagiCoro.tilted") {
      // Tilted about the x axis only: rows of consecutive voxels (the run path).
      k->mprOblSagiCoro(out.data(), vol.data(), 0, 0, kW, kW, kW, kW, 0, 4096, 4096, 0, 0, 2048,
                        -1000, blends.data());
      voxels = kW * kW;
    } else if (kernel == "curveMprSaCo.sagittal") {
      // Rows down the slice columns (line stride 1).
      k->curveMprSaCo(out.data(), vol.data(), 0, 0, kW, kW, kW, kW, kW, 1, 2048, 3000, rows.data());
      voxels = kW * kW;
    } else if (kernel == "sampleCurve") {
      k->sampleCurve(out.data(), vol.data(), 0, 0, kW, kW, kW, kSlices, points.data());
      voxels = kW * kSlices;
    } else if (kernel == "curveMprSaCo") {
      k->curveMprSaCo(out.data(), vol.data(), 0, 0, kW, kW, kW, kW, 1, kW, 2048, 3000, rows.data());
      voxels = kW * kW;
    } else {
      std::fprintf(stderr, "insn_count: unknown kernel %s\n", kernel.c_str());
      return 2;
    }
  }
  std::printf("%ld\n", voxels);
  return 0;
}
