// Thick slabs of a 512 x 512 x 300 volume at 0.7 mm: a 10 mm MIP of a
// sagittal and of a tilted view (15 planes) against one plane of the same
// view and against its 15 planes rendered one call each, on one thread and
// on eight. The reduction rows are timed on their own at every SIMD level.
//
//   tarvelin_slab_bench --benchmark_repetitions=3
// Ratios worth reading: slab/8 threads over plane/1 thread, and slab/1 over
// planes/1 (the cost of the reduction on top of the plane calls).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include "../toolkit/src/slab/slab_kernels.h"
#include "tarvelin/view.h"
#include "toolkit_volume.h"

namespace {

using namespace tarvelin::toolkit;

using tarvelin::bench::BigVolume;

ViewRequest Request(ViewKind kind, double slab, int threads) {
  ViewRequest r;
  r.kind = kind;
  r.tilt = 30;
  r.slabThickness = slab;
  r.slabMode = SlabMode::kMip;
  r.threads = threads;
  r.checked = false;  // the planes alone, not the extent checks
  return r;
}

void BM_Plane(benchmark::State& state, ViewKind kind) {
  const Volume& v = BigVolume();
  const ViewRequest r = Request(kind, 0, 1);
  const ViewPlan plan = PlanView(v, r);
  for (auto _ : state) benchmark::DoNotOptimize(RenderPlan(v, plan, {1, false}).pixels.data());
}

void BM_SeparatePlanes(benchmark::State& state, ViewKind kind) {
  const Volume& v = BigVolume();
  const SlabPlan s = PlanSlab(v, Request(kind, 10, 1));
  state.counters["planes"] = s.planeCount();
  for (auto _ : state)
    for (const SlabPlane& p : s.planes)
      for (const SlabPiece& piece : p.pieces)
        benchmark::DoNotOptimize(RenderPlan(v, piece.plan, {1, false}).pixels.data());
}

void BM_Slab(benchmark::State& state, ViewKind kind) {
  const Volume& v = BigVolume();
  const int threads = int(state.range(0));
  const ViewRequest r = Request(kind, 10, threads);
  const SlabPlan s = PlanSlab(v, r);
  state.counters["planes"] = s.planeCount();
  for (auto _ : state) benchmark::DoNotOptimize(RenderSlab(v, s, {threads, false}).pixels.data());
}

BENCHMARK_CAPTURE(BM_Plane, sagittal, ViewKind::kSagittal)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_SeparatePlanes, sagittal, ViewKind::kSagittal)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_Slab, sagittal, ViewKind::kSagittal)
    ->Arg(1)
    ->Arg(8)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_Plane, tilted, ViewKind::kTilted)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_SeparatePlanes, tilted, ViewKind::kTilted)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_Slab, tilted, ViewKind::kTilted)
    ->Arg(1)
    ->Arg(8)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// One reduction row of a 512 x 512 view per iteration, per level.
void BM_MaxRow(benchmark::State& state) {
  namespace sl = tarvelin::toolkit::slab;
  const sl::SlabKernels* k = sl::SlabKernelsFor(sl::SlabLevel(state.range(0)));
  if (!k) {
    state.SkipWithError("level not available");
    return;
  }
  std::vector<int16_t> acc(512 * 512, 0), src(512 * 512);
  std::mt19937 rng(1);
  for (auto& x : src) x = static_cast<int16_t>(rng());
  for (auto _ : state) {
    k->maxRow(acc.data(), src.data(), src.size());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(src.size() * 4));
  state.SetLabel(k->name);
}
BENCHMARK(BM_MaxRow)->DenseRange(0, 2);

}  // namespace

BENCHMARK_MAIN();
