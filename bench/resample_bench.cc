// Resampling an oblique volume onto patient axes: the phantom (256 x 256 x
// 160) turned 12 degrees about z and 8 about x, on 1, 2, 4 and 8 threads,
// checked and unchecked; items are output voxels.
//
//   tarvelin_resample_bench --benchmark_repetitions=3
#include <benchmark/benchmark.h>

#include <cmath>

#include "tarvelin/phantom.h"
#include "tarvelin/resample.h"

namespace {

using namespace tarvelin::toolkit;

const Volume& Oblique() {
  static const Volume v = [] {
    Volume vol = MakePhantom(PhantomOptions{});
    const double a = 12 * 3.14159265358979323846 / 180, b = 8 * 3.14159265358979323846 / 180;
    const Mat3 rz = {{{std::cos(a), -std::sin(a), 0}, {std::sin(a), std::cos(a), 0}, {0, 0, 1}}};
    const Mat3 rx = {{{1, 0, 0}, {0, std::cos(b), -std::sin(b)}, {0, std::sin(b), std::cos(b)}}};
    Mat3 d{};
    for (size_t r = 0; r < 3; ++r)
      for (size_t c = 0; c < 3; ++c)
        for (size_t k = 0; k < 3; ++k) d[r][c] += rx[r][k] * rz[k][c];
    vol.setDirection(d);
    return vol;
  }();
  return v;
}

void BM_ResampleToPatient(benchmark::State& state) {
  ResampleOptions o;
  o.threads = int(state.range(0));
  o.checked = state.range(1) != 0;
  size_t voxels = 0;
  for (auto _ : state) {
    const Volume out = ResampleToPatient(Oblique(), o);
    voxels = out.voxelCount();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(voxels));
}
BENCHMARK(BM_ResampleToPatient)
    ->ArgsProduct({{1, 2, 4, 8}, {0, 1}})
    ->ArgNames({"threads", "checked"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
