// The toolkit's band rendering on 1, 2, 4, 8 and all threads: sagittal,
// tilted, oblique, 2x axial zoom and double-oblique (tilted30) views of a
// 512 x 512 x 300 volume, unchecked (the export calls alone), at the best SIMD level.
//
// Beside them, three yardsticks on the same thread counts, each a bare loop
// split over n threads that are started once and poll between rounds (no
// pool, no sharing):
//   Lines/oblique/n  one load from every cache line of the volume that the
//                    oblique view reads (computed from its call's positions),
//                    the slices split in n parts as the bands split them;
//   Stream/n         a sequential read of 256 MB (the memory's bandwidth);
//   Compute/n        vector arithmetic on 4 KB per thread, in chunks taken
//                    from a shared counter (the cores alone);
//   Into/<view>/n    the view through the pool as Threads/, into one image
//                    reused from call to call (no fresh pages per call);
//   Bare/<view>/n    the view's rows in n equal bands, band t rendered by
//                    thread t of such a team (one thread each, unchecked,
//                    through the toolkit's call for caller storage) into one
//                    image: the work of the pool's bands, with their own
//                    setup (plans, row copies, packs), without the pool.
// The threads wait for a round by polling, giving the core away now and
// then (the "all threads" rows have more threads than the run has cores).
// Each reports the bytes it reads per round, so that thread_table.py can give
// the bandwidth a view would need against the bandwidth there is.
//
//   tarvelin_threads_bench --benchmark_repetitions=10
//     --benchmark_enable_random_interleaving=true --benchmark_out=out.json
//   python3 bench/thread_table.py out.json      # speed-up and efficiency
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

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
  // Double-oblique: the tilted plane also turned 30 degrees about the slice
  // axis, so its rows cross slice rows and slices at once.
  ViewRequest turned = tilted;
  turned.angle = 30;
  views.push_back({"tilted30", turned});
  return views;
}

void BM_Render(benchmark::State& state, const ViewRequest& request, int threads) {
  tarvelin::bench::RenderFrames(state, BigVolume(), request, threads, false);
  state.counters["threads"] = threads;
}

// An image of the plan's size, its pixels allocated once for every frame.
Image ImageFor(const ViewPlan& plan) {
  const auto [w, h] = PlanSize(plan);
  Image out;
  out.width = w;
  out.height = h;
  out.pixels.resize(size_t(w) * size_t(h));
  return out;
}

void BM_Into(benchmark::State& state, const ViewRequest& request, int threads) {
  const Volume& v = BigVolume();
  const ViewPlan plan = PlanView(v, request);
  Image out = ImageFor(plan);
  const PixelTarget target = TargetOf(out);
  const RenderOptions o{threads, false};
  for (auto _ : state) {
    RenderPlanInto(v, plan, o, target);
    benchmark::DoNotOptimize(out.pixels.data());
  }
  state.counters["threads"] = threads;
}

void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  _mm_pause();
#else
  std::this_thread::yield();
#endif
}

// n threads (this one included) that run part(t) for t = 0 .. n-1 each
// round, started once and polling between rounds.
class Team {
 public:
  Team(int n, std::function<void(int)> part) : n_(n), part_(std::move(part)) {
    for (int t = 1; t < n_; ++t)
      threads_.emplace_back([this, t] {
        for (int seen = 0;;) {
          int r;
          for (int i = 1; (r = round_.load(std::memory_order_acquire)) == seen; ++i) Wait(i);
          if (r < 0) return;
          seen = r;
          part_(t);
          done_.fetch_add(1, std::memory_order_acq_rel);
        }
      });
  }
  ~Team() {
    round_.store(-1, std::memory_order_release);
    for (auto& t : threads_) t.join();
  }
  void Round() {
    done_.store(0, std::memory_order_relaxed);
    round_.fetch_add(1, std::memory_order_acq_rel);
    part_(0);
    for (int i = 1; done_.load(std::memory_order_acquire) != n_ - 1; ++i) Wait(i);
  }

 private:
  static void Wait(int i) {
    CpuRelax();
    if (i % 64 == 0) std::this_thread::yield();
  }
  int n_;
  std::function<void(int)> part_;
  std::vector<std::thread> threads_;
  std::atomic<int> round_{0}, done_{0};
};

void Rounds(benchmark::State& state, int threads, double bytes, const std::function<void(int)>& part) {
  Team team(threads, part);
  for (auto _ : state) team.Round();
  state.counters["threads"] = threads;
  state.counters["bytes"] = bytes;
}

// The first voxel of every cache line the oblique view's bilinear samples
// touch, per slice, in the order the samples reach them.
std::vector<std::vector<const int16_t*>> ObliqueLines() {
  const Volume& v = BigVolume();
  ViewRequest r;
  r.kind = ViewKind::kOblique;
  r.angle = 30;
  const ViewPlan plan = PlanView(v, r);
  const auto block = MakeBlock(std::get<ObliquePlan>(plan));
  const int32_t w = block->sliceWidth;
  const int64_t pitch = int64_t(w) * block->sliceHeight;
  std::vector<std::vector<const int16_t*>> lines(size_t(block->sliceCount));
  for (int32_t s = 0; s < block->sliceCount; ++s) {
    const int16_t* slice = v.data() + block->volOffset + s * pitch;
    std::set<uintptr_t> seen;
    uint32_t x = uint32_t(block->startX);
    uint32_t y = uint32_t(block->startY);
    for (int32_t j = 0; j < block->sampleCount; ++j) {
      const int64_t cell = int64_t(int32_t(y) >> 12) * w + (int32_t(x) >> 12);
      for (const int64_t at : {cell, cell + 1, cell + w, cell + w + 1}) {
        const auto line = reinterpret_cast<uintptr_t>(slice + at) & ~uintptr_t{63};
        if (seen.insert(line).second) lines[size_t(s)].push_back(slice + at);
      }
      x += uint32_t(block->stepX);
      y += uint32_t(block->stepY);
    }
  }
  return lines;
}

void BM_Lines(benchmark::State& state, int threads) {
  static const auto lines = ObliqueLines();
  double bytes = 0;
  for (const auto& l : lines) bytes += 64.0 * double(l.size());
  const int slices = int(lines.size());
  std::vector<int64_t> sums(size_t(threads) * 16);
  Rounds(state, threads, bytes, [&](int t) {
    int64_t sum = 0;
    for (int s = slices * t / threads; s < slices * (t + 1) / threads; ++s)
      for (const int16_t* p : lines[size_t(s)]) sum += *p;
    sums[size_t(t) * 16] = sum;
  });
  benchmark::DoNotOptimize(sums.data());
}

void BM_Stream(benchmark::State& state, int threads) {
  static const std::vector<int64_t> buffer(size_t{256} << 17, 1);  // 256 MB
  const size_t n = buffer.size();
  std::vector<int64_t> sums(size_t(threads) * 8);
  Rounds(state, threads, double(n) * 8, [&](int t) {
    int64_t a = 0, b = 0, c = 0, d = 0;
    for (size_t i = n * size_t(t) / size_t(threads); i + 4 <= n * size_t(t + 1) / size_t(threads); i += 4) {
      a += buffer[i];
      b += buffer[i + 1];
      c += buffer[i + 2];
      d += buffer[i + 3];
    }
    sums[size_t(t) * 8] = a + b + c + d;
  });
  benchmark::DoNotOptimize(sums.data());
}

void BM_Compute(benchmark::State& state, int threads) {
  // 4800 passes over 2048 int16 values, each thread on its own copy, taken
  // 25 at a time from a shared counter (as the bands are, so that a core
  // that is slow at the moment does less): about the work of a view, in
  // registers and L1 only.
  constexpr int kPasses = 4800, kChunk = 25;
  std::vector<std::vector<int16_t>> data(size_t(threads), std::vector<int16_t>(2048, 3));
  std::atomic<int> next{0}, arrived{0};
  Rounds(state, threads, 0, [&](int t) {
    int16_t* p = data[size_t(t)].data();
    for (int c; (c = next.fetch_add(kChunk, std::memory_order_relaxed)) < kPasses;)
      for (int pass = c; pass < c + kChunk; ++pass) {
        for (int i = 0; i < 2048; ++i) p[i] = int16_t((p[i] * 7 + 5) >> 1);
        benchmark::ClobberMemory();
      }
    // The last one to finish resets the counter for the next round.
    if (arrived.fetch_add(1, std::memory_order_acq_rel) + 1 == threads) {
      arrived.store(0, std::memory_order_relaxed);
      next.store(0, std::memory_order_relaxed);
    }
  });
}

void BM_Bare(benchmark::State& state, const ViewRequest& request, int threads) {
  const Volume& v = BigVolume();
  const ViewPlan plan = PlanView(v, request);
  Image out = ImageFor(plan);
  const int32_t w = out.width, h = out.height;
  std::vector<ViewPlan> bands;
  std::vector<PixelTarget> targets;
  for (int t = 0; t < threads; ++t) {
    const int32_t b = int32_t(int64_t(h) * t / threads), e = int32_t(int64_t(h) * (t + 1) / threads);
    bands.push_back(PlanRows(plan, b, e));
    PixelTarget target;
    target.data = out.pixels.data() + size_t(b) * size_t(w);
    target.rowStride = w;
    target.width = w;
    target.height = e - b;
    targets.push_back(target);
  }
  const RenderOptions one{1, false};
  Rounds(state, threads, 0, [&](int t) {
    RenderPlanInto(v, bands[size_t(t)], one, targets[size_t(t)]);
  });
}

}  // namespace

int main(int argc, char** argv) {
  const int all = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  std::vector<int> counts = {1, 2, 4, 6, 8};
  if (std::find(counts.begin(), counts.end(), all) == counts.end()) counts.push_back(all);
  for (const View& view : Views())
    for (const int n : counts)
      tarvelin::bench::FrameTimes(benchmark::RegisterBenchmark(
          ("Threads/" + std::string(view.name) + "/" + std::to_string(n)).c_str(), BM_Render,
          view.request, n));
  for (const View& view : Views())
    for (const int n : counts)
      tarvelin::bench::FrameTimes(benchmark::RegisterBenchmark(
          ("Into/" + std::string(view.name) + "/" + std::to_string(n)).c_str(), BM_Into,
          view.request, n));
  for (const View& view : Views())
    for (const int n : counts)
      tarvelin::bench::FrameTimes(benchmark::RegisterBenchmark(
          ("Bare/" + std::string(view.name) + "/" + std::to_string(n)).c_str(), BM_Bare,
          view.request, n));
  for (const int n : counts) {
    tarvelin::bench::FrameTimes(benchmark::RegisterBenchmark(
        ("Lines/oblique/" + std::to_string(n)).c_str(), BM_Lines, n));
    tarvelin::bench::FrameTimes(
        benchmark::RegisterBenchmark(("Stream/" + std::to_string(n)).c_str(), BM_Stream, n));
    tarvelin::bench::FrameTimes(
        benchmark::RegisterBenchmark(("Compute/" + std::to_string(n)).c_str(), BM_Compute, n));
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
