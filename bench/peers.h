// Registration of the comparison benchmarks that run beside the exports.
#ifndef TARVELIN_BENCH_PEERS_H_
#define TARVELIN_BENCH_PEERS_H_

#include <cstdint>
#include <string>

#include "cases.h"

#include <benchmark/benchmark.h>

namespace tarvelin_bench {

// memcpy or memset of the case's output bytes (every alignment variant), and
// for the sagittal plane a plain strided gather of the same voxels.
void RegisterBaselines(const Case& c);

// cv::resize INTER_LINEAR and cv::remap with fixed-point maps on CV_16SC1,
// one thread; registered for the zoom cases.
void RegisterOpenCvPeers(const Case& c);

// vtkImageReslice, linear and nearest, on short data, one thread; registered
// for the planes across slices and for the 2x zoom.
void RegisterVtkPeers(const Case& c);

// Common counters of every benchmark: output voxels per call, so per-voxel
// times can be derived from any row of the JSON output.
void SetVoxelCounters(benchmark::State& state, int64_t voxels);

// Settings shared by every benchmark: microseconds, wall-clock time (the
// calls are single-threaded), and a "min" statistic over repetitions, which
// the ratio table prefers because it is the least disturbed by other load.
benchmark::internal::Benchmark* Timed(benchmark::internal::Benchmark* b);

// "Baseline/memcpy/zoom2x/a0" and the like.
std::string BenchName(const std::string& group, const std::string& what,
                      const std::string& caseName, const std::string& variant);

}  // namespace tarvelin_bench

#endif  // TARVELIN_BENCH_PEERS_H_
