// tarvelin_bench: every export at every CPU level this machine runs, through
// the exported functions (so the dispatch is part of what is measured), next
// to memcpy/memset/gather baselines and the optional OpenCV and VTK peers.
//
// Benchmark names: <Export>/<case>/<level>/<alignment>, Baseline/<what>/<case>/
// <alignment> and Peer/<what>/<case>/<alignment or "own">. After timing, each
// export's output (its whole buffer, guard pages included) is compared with
// the output of the scalar level for the same call; any difference fails the
// run with exit status 1.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>

#include "cases.h"
#include "core/dispatch.h"
#include "peers.h"

namespace tarvelin_bench {
namespace {

using tarvelin::CpuLevel;

int g_failures = 0;

constexpr CpuLevel kAllLevels[] = {CpuLevel::kScalar, CpuLevel::kSse2, CpuLevel::kAvx2,
                                   CpuLevel::kNeon};

// The scalar level's output of this instance's call, from the same starting
// pattern, computed once.
void EnsureReference(Instance& in) {
  if (!in.ref.empty()) return;
  const CpuLevel saved = tarvelin::Kernels().level;
  tarvelin::ForceCpuLevel(CpuLevel::kScalar);
  in.dst.FillPattern(in.patternSeed);
  in.call();
  in.ref.assign(in.dst.raw(), in.dst.raw() + in.dst.rawBytes());
  tarvelin::ForceCpuLevel(saved);
}

// Reports the first differing voxel of the output check; returns true when
// the output matches.
bool CheckOutput(const std::string& name, Instance& in) {
  const unsigned char* got = in.dst.raw();
  if (std::memcmp(got, in.ref.data(), in.ref.size()) == 0) return true;
  std::size_t i = 0;
  while (got[i] == in.ref[i]) ++i;
  std::size_t differing = 0;
  for (std::size_t k = i; k < in.ref.size(); ++k) differing += got[k] != in.ref[k] ? 1 : 0;
  const long long start = reinterpret_cast<const unsigned char*>(in.dst.data()) - got;
  std::fprintf(stderr,
               "OUTPUT MISMATCH %s: %zu bytes differ; the first at byte %lld from the output "
               "start: got 0x%02x, scalar level 0x%02x\n",
               name.c_str(), differing, static_cast<long long>(i) - start, got[i], in.ref[i]);
  return false;
}

void RunExport(benchmark::State& state, const std::string& name, Instance& in, CpuLevel level,
               int64_t voxels) {
  EnsureReference(in);
  if (!tarvelin::ForceCpuLevel(level)) {
    state.SkipWithError("CPU level not available");
    return;
  }
  if (tarvelin::Kernels().level != level) {
    ++g_failures;
    state.SkipWithError("forced CPU level is not the one running");
    return;
  }
  in.dst.FillPattern(in.patternSeed);
  for (auto _ : state) {
    in.call();
    benchmark::ClobberMemory();
  }
  SetVoxelCounters(state, voxels);
  if (!CheckOutput(name, in)) {
    ++g_failures;
    state.SkipWithError("output differs from the scalar level");
  }
}

// The CPU model with its family/model/stepping numbers, for the table's
// heading (Linux; empty elsewhere). Virtual machines often report a bare
// "model name", and the numbers still tell the core generation.
std::string CpuModel() {
  std::ifstream in("/proc/cpuinfo");
  std::string line, name, family, model, stepping;
  auto value = [&line] {
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos) return std::string();
    const std::size_t start = line.find_first_not_of(' ', colon + 1);
    return start == std::string::npos ? std::string() : line.substr(start);
  };
  while (std::getline(in, line)) {
    if (line.empty()) break;  // the first processor's block is enough
    if (line.rfind("model name", 0) == 0) name = value();
    else if (line.rfind("cpu family", 0) == 0) family = value();
    else if (line.rfind("model", 0) == 0) model = value();
    else if (line.rfind("stepping", 0) == 0) stepping = value();
  }
  if (!family.empty()) name += " (family " + family + " model " + model + " stepping " + stepping + ")";
  return name;
}

void RegisterAll() {
  benchmark::AddCustomContext("tarvelin_cpu", CpuModel());
  std::string levels;
  for (CpuLevel level : kAllLevels) {
    if (!tarvelin::CpuLevelAvailable(level)) continue;
    if (!levels.empty()) levels += ",";
    levels += tarvelin::CpuLevelName(level);
  }
  benchmark::AddCustomContext("tarvelin_levels", levels);
  benchmark::AddCustomContext(
      "tarvelin_alignment",
      "a0: every buffer starts on a 4096-byte boundary; a2: the output starts 2 bytes later");

  for (const Case& c : BuildCases()) {
    benchmark::AddCustomContext("case " + c.exportName + "/" + c.name, c.description);
    for (Align a : {Align::kA0, Align::kA2}) {
      std::shared_ptr<Instance> inst = c.make(a);
      for (CpuLevel level : kAllLevels) {
        if (!tarvelin::CpuLevelAvailable(level)) continue;
        const std::string name =
            c.exportName + "/" + c.name + "/" + tarvelin::CpuLevelName(level) + "/" + AlignName(a);
        const int64_t voxels = c.outputVoxels;
        Timed(benchmark::RegisterBenchmark(
            name.c_str(), [inst, name, level, voxels](benchmark::State& state) {
              RunExport(state, name, *inst, level, voxels);
            }));
      }
    }
    RegisterBaselines(c);
    RegisterOpenCvPeers(c);
    RegisterVtkPeers(c);
  }
}

}  // namespace
}  // namespace tarvelin_bench

#if !defined(TARVELIN_BENCH_OPENCV)
void tarvelin_bench::RegisterOpenCvPeers(const Case&) {}
#endif
#if !defined(TARVELIN_BENCH_VTK)
void tarvelin_bench::RegisterVtkPeers(const Case&) {}
#endif

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  tarvelin_bench::RegisterAll();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (tarvelin_bench::g_failures > 0) {
    std::fprintf(stderr, "%d benchmark(s) failed their output check against the scalar level\n",
                 tarvelin_bench::g_failures);
    return 1;
  }
  return 0;
}
