// What the toolkit benchmarks share: one rendered frame of a planned view per
// iteration, and the registration of a frame benchmark (wall time in
// microseconds, with the minimum over the repetitions).
#ifndef TARVELIN_BENCH_TOOLKIT_RENDER_H_
#define TARVELIN_BENCH_TOOLKIT_RENDER_H_

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "tarvelin/view.h"

namespace tarvelin::bench {

inline void RenderFrames(benchmark::State& state, const toolkit::Volume& v,
                         toolkit::ViewRequest request, int threads, bool checked) {
  request.threads = threads;
  request.checked = checked;
  const toolkit::ViewPlan plan = toolkit::PlanView(v, request);
  int64_t pixels = 0;
  for (auto _ : state) {
    const toolkit::Image img = toolkit::RenderPlan(v, plan, {threads, checked});
    pixels = int64_t{img.width} * img.height;
    benchmark::DoNotOptimize(img.pixels.data());
  }
  state.counters["pixels"] = static_cast<double>(pixels);
}

inline void FrameTimes(benchmark::internal::Benchmark* b) {
  b->UseRealTime()
      ->Unit(benchmark::kMicrosecond)
      ->ComputeStatistics("min", [](const std::vector<double>& v) {
        return *std::min_element(v.begin(), v.end());
      });
}

}  // namespace tarvelin::bench

#endif  // TARVELIN_BENCH_TOOLKIT_RENDER_H_
