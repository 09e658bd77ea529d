// The memory-bound limits each export is compared with: memcpy or memset of
// exactly its output bytes, and a plain strided gather of the voxels the
// sagittal plane reads. Placement follows the same alignment variants.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <vector>

#include "bench_util.h"
#include "peers.h"

namespace tarvelin_bench {

std::string BenchName(const std::string& group, const std::string& what,
                      const std::string& caseName, const std::string& variant) {
  return group + "/" + what + "/" + caseName + "/" + variant;
}

namespace {
double Minimum(const std::vector<double>& v) {
  double m = v.empty() ? 0.0 : v[0];
  for (double x : v) m = x < m ? x : m;
  return m;
}
}  // namespace

benchmark::internal::Benchmark* Timed(benchmark::internal::Benchmark* b) {
  return b->Unit(benchmark::kMicrosecond)->UseRealTime()->ComputeStatistics("min", Minimum);
}

void SetVoxelCounters(benchmark::State& state, int64_t voxels) {
  state.counters["voxels"] = benchmark::Counter(static_cast<double>(voxels));
  state.SetItemsProcessed(state.iterations() * voxels);
  state.SetBytesProcessed(state.iterations() * voxels * static_cast<int64_t>(sizeof(int16_t)));
}

namespace {

struct CopyPair {
  Buffer src;
  Buffer dst;
};

// The voxels MprSagiCoro gathers for a sagittal plane at column 256: one per
// slice row, 512 voxels apart, in every slice, written densely.
void GatherSagittal(int16_t* out, const int16_t* vol) {
  std::size_t t = 0;
  for (int32_t s = 0; s < Volume::kSlices; ++s) {
    const int16_t* p = vol + std::size_t{static_cast<uint32_t>(s)} * Volume::kSlicePitch + 256;
    for (int32_t j = 0; j < Volume::kHeight; ++j) out[t++] = p[std::size_t{static_cast<uint32_t>(j)} * Volume::kWidth];
  }
}

}  // namespace

void RegisterBaselines(const Case& c) {
  const int64_t voxels = c.outputVoxels;
  const std::size_t n = static_cast<std::size_t>(voxels);
  for (Align a : {Align::kA0, Align::kA2}) {
    auto bufs = std::make_shared<CopyPair>();
    bufs->src.Reset(n, 0);
    FillVoxels(bufs->src.data(), n, 21);
    bufs->dst.Reset(n, OutputOffsetBytes(a));
    if (c.baseline == Baseline::kMemset) {
      Timed(benchmark::RegisterBenchmark(
          BenchName("Baseline", "memset", c.name, AlignName(a)).c_str(),
          [bufs, n, voxels](benchmark::State& state) {
            int16_t* d = bufs->dst.data();
            for (auto _ : state) {
              std::memset(d, 0xFC, n * sizeof(int16_t));
              benchmark::DoNotOptimize(d);
              benchmark::ClobberMemory();
            }
            SetVoxelCounters(state, voxels);
          }));
    } else {
      Timed(benchmark::RegisterBenchmark(
          BenchName("Baseline", "memcpy", c.name, AlignName(a)).c_str(),
          [bufs, n, voxels](benchmark::State& state) {
            int16_t* d = bufs->dst.data();
            const int16_t* s = bufs->src.data();
            for (auto _ : state) {
              std::memcpy(d, s, n * sizeof(int16_t));
              benchmark::DoNotOptimize(d);
              benchmark::ClobberMemory();
            }
            SetVoxelCounters(state, voxels);
          }));
    }
    if (c.gatherBaseline) {
      auto out = std::make_shared<Buffer>(std::size_t{Volume::kHeight} * Volume::kSlices,
                                          OutputOffsetBytes(a));
      Timed(benchmark::RegisterBenchmark(
          BenchName("Baseline", "gather", c.name, AlignName(a)).c_str(),
          [out](benchmark::State& state) {
            const int16_t* vol = SharedVolume().data();
            int16_t* d = out->data();
            for (auto _ : state) {
              GatherSagittal(d, vol);
              benchmark::DoNotOptimize(d);
              benchmark::ClobberMemory();
            }
            // Per voxel gathered: 300 slices x 512.
            SetVoxelCounters(state, int64_t{Volume::kHeight} * Volume::kSlices);
          }));
    }
  }
}

}  // namespace tarvelin_bench
