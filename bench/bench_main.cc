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
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>

#if defined(__linux__)
#include <sched.h>
#endif

#include "cases.h"
#include "core/dispatch.h"
#include "peers.h"

namespace tarvelin_bench {
namespace {

using tarvelin::CpuLevel;

int g_failures = 0;

constexpr CpuLevel kAllLevels[] = {CpuLevel::kScalar, CpuLevel::kSse2, CpuLevel::kAvx2,
                                   CpuLevel::kNeon, CpuLevel::kAvx512};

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

// The first line of a sysfs file, or "" when it cannot be read.
std::string ReadLine(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

// The cores this process may run on, as a taskset-style list ("12",
// "10-14"); "" where the affinity cannot be read.
std::string PinnedCores() {
#if defined(__linux__)
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) != 0) return "";
  std::string out;
  for (int c = 0; c < CPU_SETSIZE; ++c) {
    if (!CPU_ISSET(c, &set)) continue;
    int last = c;
    while (last + 1 < CPU_SETSIZE && CPU_ISSET(last + 1, &set)) ++last;
    if (!out.empty()) out += ",";
    out += last == c ? std::to_string(c) : std::to_string(c) + "-" + std::to_string(last);
    c = last;
  }
  return out;
#else
  return "";
#endif
}

// The first pinned core (the one the single-thread figures ran on), or 0.
int FirstPinnedCore() {
  const std::string cores = PinnedCores();
  return cores.empty() ? 0 : std::atoi(cores.c_str());
}

// The data and unified caches of that core, e.g. "L1d 48K, L2 1024K, L3
// 32768K (shared by 0-14)" (Linux sysfs; "" elsewhere).
std::string CacheSizes() {
  std::string out;
  const std::string dir = "/sys/devices/system/cpu/cpu" + std::to_string(FirstPinnedCore()) + "/cache/index";
  for (int i = 0; i < 8; ++i) {
    const std::string level = ReadLine(dir + std::to_string(i) + "/level");
    if (level.empty()) break;
    const std::string type = ReadLine(dir + std::to_string(i) + "/type");
    if (type == "Instruction") continue;
    if (!out.empty()) out += ", ";
    out += "L" + level + (type == "Data" ? "d " : " ") + ReadLine(dir + std::to_string(i) + "/size");
    const std::string shared = ReadLine(dir + std::to_string(i) + "/shared_cpu_list");
    if (level == "3" && !shared.empty()) out += " (shared by cores " + shared + ")";
  }
  return out;
}

// The vector instruction sets the CPU reports that matter to the kernels'
// levels (present, whether or not this build has a level for them).
std::string SimdPresent() {
  std::string out;
  auto add = [&out](const char* name, bool has) {
    if (!has) return;
    if (!out.empty()) out += ",";
    out += name;
  };
#if defined(__x86_64__) || defined(__i386__)
  __builtin_cpu_init();
  add("sse2", __builtin_cpu_supports("sse2"));
  add("ssse3", __builtin_cpu_supports("ssse3"));
  add("sse4.1", __builtin_cpu_supports("sse4.1"));
  add("avx", __builtin_cpu_supports("avx"));
  add("avx2", __builtin_cpu_supports("avx2"));
  add("fma", __builtin_cpu_supports("fma"));
  add("avx512f", __builtin_cpu_supports("avx512f"));
  add("avx512bw", __builtin_cpu_supports("avx512bw"));
  add("avx512dq", __builtin_cpu_supports("avx512dq"));
  add("avx512vl", __builtin_cpu_supports("avx512vl"));
  add("avx512vbmi", __builtin_cpu_supports("avx512vbmi"));
#elif defined(__aarch64__)
  add("neon", true);
#endif
  return out;
}

void RegisterAll() {
  benchmark::AddCustomContext("tarvelin_cpu", CpuModel());
  benchmark::AddCustomContext("tarvelin_caches", CacheSizes());
  benchmark::AddCustomContext("tarvelin_simd_present", SimdPresent());
  benchmark::AddCustomContext("tarvelin_pinned_cores", PinnedCores());
  // Other load on the machine at the start (1, 5 and 15 minute averages).
  benchmark::AddCustomContext("tarvelin_load_average", ReadLine("/proc/loadavg"));
  benchmark::AddCustomContext("tarvelin_best_level",
                              tarvelin::CpuLevelName(tarvelin::DetectedCpuLevel()));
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
