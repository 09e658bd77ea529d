// The toolkit's checked rendering against the unchecked export calls: the
// cost of the extent checks per frame for sagittal, oblique, curved and
// tilted (double-oblique) views of a 512 x 512 x 300 volume, on 1 and 8
// threads, and a tilted plane of the phantom that crosses every slice.
//
//   tarvelin_checked_bench --benchmark_repetitions=3
#include <benchmark/benchmark.h>

#include <optional>
#include <string>
#include <vector>

#include "tarvelin/phantom.h"
#include "tarvelin/view.h"
#include "toolkit_render.h"
#include "toolkit_volume.h"

namespace {

using namespace tarvelin::toolkit;

const Volume& Phantom() {
  static const Volume v = MakePhantom();
  return v;
}

struct View {
  const char* name;
  const Volume& (*volume)();
  ViewRequest request;
};

ViewRequest Request(ViewKind kind, double angle = kUnset, double tilt = 30) {
  ViewRequest r;
  r.kind = kind;
  r.angle = angle;
  r.tilt = tilt;
  return r;
}

std::vector<View> Views() {
  const auto big = &tarvelin::bench::BigVolume;
  std::vector<View> views = {
      {"sagittal", big, Request(ViewKind::kSagittal)},
      {"oblique", big, Request(ViewKind::kOblique, 30)},
      {"curved", big, Request(ViewKind::kCurved)},
      {"curved-sagittal", big, Request(ViewKind::kCurvedSagittal)},
      {"tilted", big, Request(ViewKind::kTilted, 30, 30)},
  };
  // Through the phantom's centre of rotation at z 102 mm, steep enough to
  // cross every slice.
  ViewRequest steep = Request(ViewKind::kTilted);
  steep.centerX = steep.centerY = 115;
  steep.position = 102;
  steep.normal = Vec3{0.8365, 0.4829, 0.2588};
  views.push_back({"phantom-steep", &Phantom, steep});
  // The same plane 4 mm lower: its top rows read past the volume's end.
  steep.position = 98;
  views.push_back({"phantom-steep-end", &Phantom, steep});
  return views;
}

void BM_Render(benchmark::State& state, const View& view, int threads, bool checked) {
  tarvelin::bench::RenderFrames(state, view.volume(), view.request, threads, checked);
}

}  // namespace

int main(int argc, char** argv) {
  static const std::vector<View> views = Views();
  for (const View& view : views)
    for (const int n : {1, 8})
      for (const bool checked : {true, false})
        tarvelin::bench::FrameTimes(benchmark::RegisterBenchmark(
            (std::string(checked ? "Checked/" : "Unchecked/") + view.name + "/" +
             std::to_string(n))
                .c_str(),
            BM_Render, view, n, checked));
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
