// The toolkit's band rendering on 1, 2, 4, 8 and all threads: sagittal,
// tilted, oblique and 2x axial zoom views of a 512 x 512 x 300 volume,
// unchecked (the export calls alone), at the best SIMD level.
//
//   tarvelin_threads_bench --benchmark_repetitions=3
//   python3 bench/thread_table.py out.json      # speed-up and efficiency
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "tarvelin/view.h"
#include "toolkit_render.h"
#include "toolkit_volume.h"

namespace {

using namespace tarvelin::toolkit;

using tarvelin::bench::BigVolume;

struct View {
  const char* name;
  ViewRequest request;
};

std::vector<View> Views() {
  std::vector<View> views;
  ViewRequest sag;
  sag.kind = ViewKind::kSagittal;
  views.push_back({"sagittal", sag});
  ViewRequest tilted;
  tilted.kind = ViewKind::kTilted;
  tilted.tilt = 30;
  views.push_back({"tilted", tilted});
  ViewRequest oblique;
  oblique.kind = ViewKind::kOblique;
  oblique.angle = 30;
  views.push_back({"oblique", oblique});
  ViewRequest zoom;
  zoom.kind = ViewKind::kAxial;
  zoom.zoom = 2;
  views.push_back({"zoom2x", zoom});
  return views;
}

void BM_Render(benchmark::State& state, const ViewRequest& request, int threads) {
  tarvelin::bench::RenderFrames(state, BigVolume(), request, threads, false);
  state.counters["threads"] = threads;
}

}  // namespace

int main(int argc, char** argv) {
  const int all = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  std::vector<int> counts = {1, 2, 4, 8};
  if (std::find(counts.begin(), counts.end(), all) == counts.end()) counts.push_back(all);
  for (const View& view : Views())
    for (const int n : counts)
      tarvelin::bench::FrameTimes(benchmark::RegisterBenchmark(
          ("Threads/" + std::string(view.name) + "/" + std::to_string(n)).c_str(), BM_Render,
          view.request, n));
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
