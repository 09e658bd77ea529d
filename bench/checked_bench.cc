// The toolkit's checked rendering against the unchecked export calls: the
// cost of the extent checks per frame for sagittal, oblique, curved and
// tilted (double-oblique) views of a 512 x 512 x 300 volume, on 1 and 8
// threads, and a tilted plane of the phantom through every slice.
//
//   tarvelin_checked_bench --benchmark_repetitions=3
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "tarvelin/phantom.h"
#include "tarvelin/view.h"
#include "toolkit_volume.h"

namespace {

using namespace tarvelin::toolkit;

using tarvelin::bench::BigVolume;

const Volume& Phantom() {
  static const Volume v = MakePhantom();
  return v;
}

struct View {
  const char* name;
  const Volume& (*volume)();
  ViewRequest request;
};

std::vector<View> Views() {
  std::vector<View> views;
  ViewRequest sag;
  sag.kind = ViewKind::kSagittal;
  views.push_back({"sagittal", &BigVolume, sag});
  ViewRequest oblique;
  oblique.kind = ViewKind::kOblique;
  oblique.angle = 30;
  views.push_back({"oblique", &BigVolume, oblique});
  ViewRequest curved;
  curved.kind = ViewKind::kCurved;
  views.push_back({"curved", &BigVolume, curved});
  ViewRequest curvedSag;
  curvedSag.kind = ViewKind::kCurvedSagittal;
  views.push_back({"curved-sagittal", &BigVolume, curvedSag});
  ViewRequest tilted;
  tilted.kind = ViewKind::kTilted;
  tilted.angle = 30;
  tilted.tilt = 30;
  views.push_back({"tilted", &BigVolume, tilted});
  // A plane of the phantom that crosses every slice and reaches past the
  // end of the volume (its last rows read a padded copy).
  ViewRequest steep;
  steep.kind = ViewKind::kTilted;
  steep.centerX = steep.centerY = 115;
  steep.position = 102;
  steep.normal = Vec3{0.8365, 0.4829, 0.2588};
  views.push_back({"phantom-steep", &Phantom, steep});
  return views;
}

void BM_Render(benchmark::State& state, const View& view, int threads, bool checked) {
  const Volume& v = view.volume();
  ViewRequest request = view.request;
  request.threads = threads;
  request.checked = checked;
  const ViewPlan plan = PlanView(v, request);
  int64_t pixels = 0;
  for (auto _ : state) {
    const Image img = RenderPlan(v, plan, {threads, checked});
    pixels = int64_t{img.width} * img.height;
    benchmark::DoNotOptimize(img.pixels.data());
  }
  state.counters["pixels"] = static_cast<double>(pixels);
}

}  // namespace

int main(int argc, char** argv) {
  static const std::vector<View> views = Views();
  for (const View& view : views)
    for (const int n : {1, 8})
      for (const bool checked : {true, false})
        benchmark::RegisterBenchmark((std::string(checked ? "Checked/" : "Unchecked/") +
                                      view.name + "/" + std::to_string(n))
                                         .c_str(),
                                     BM_Render, view, n, checked)
            ->UseRealTime()
            ->Unit(benchmark::kMicrosecond)
            ->ComputeStatistics("min", [](const std::vector<double>& v) {
              return *std::min_element(v.begin(), v.end());
            });
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
