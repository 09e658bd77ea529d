// Speed of one build at every kernel level it runs, on the benchmark
// program's cases (bench/cases.cc: 512 x 512 slices, a 512 x 512 x 300
// volume), single thread. Built natively and with Emscripten, so the
// WebAssembly levels and the native ones are timed by the same loop;
// wasm/bench/speed.sh runs them all and prints the ratio table.
//
//   tarvelin_wasm_speed [milliseconds per measurement] [repetitions] [case]
// (case: only the cases whose "<export>/<case>" name contains it).
// Prints one line per case and level: "<export>/<case> <level> <ns per call>"
// (the minimum over the repetitions). Every level's output (guard pages
// included) must equal the scalar level's, or the program exits with 1.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "cases.h"
#include "core/dispatch.h"

using tarvelin::CpuLevel;
using namespace tarvelin_bench;

namespace {

const char* LevelName(CpuLevel level) {
#if defined(__EMSCRIPTEN__)
  return level == CpuLevel::kScalar ? "wasm-scalar" : "wasm-simd128";
#else
  return level == CpuLevel::kScalar ? "native-scalar" : tarvelin::CpuLevelName(level);
#endif
}

double NowNs() {
  return std::chrono::duration<double, std::nano>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

int main(int argc, char** argv) {
  const double minNs = (argc > 1 ? std::atof(argv[1]) : 200) * 1e6;
  const int reps = argc > 2 ? std::atoi(argv[2]) : 5;
  const char* only = argc > 3 ? argv[3] : "";
  int failures = 0;
  for (const Case& c : BuildCases()) {
    if (std::strstr((c.exportName + "/" + c.name).c_str(), only) == nullptr) continue;
    auto in = c.make(Align::kA0);
    tarvelin::ForceCpuLevel(CpuLevel::kScalar);
    in->dst.FillPattern(in->patternSeed);
    in->call();
    in->ref.assign(in->dst.raw(), in->dst.raw() + in->dst.rawBytes());
    // The levels take turns, one repetition each, so a change of load on a
    // shared machine falls on every level alike.
    std::vector<CpuLevel> levels;
    for (CpuLevel level : {CpuLevel::kScalar, CpuLevel::kSse2, CpuLevel::kAvx2, CpuLevel::kNeon}) {
      if (!tarvelin::ForceCpuLevel(level)) continue;
      in->dst.FillPattern(in->patternSeed);
      in->call();  // warm-up, and the output checked below
      if (std::memcmp(in->dst.raw(), in->ref.data(), in->ref.size()) != 0) {
        std::fprintf(stderr, "OUTPUT MISMATCH %s/%s at level %s\n", c.exportName.c_str(),
                     c.name.c_str(), LevelName(level));
        ++failures;
      }
      levels.push_back(level);
    }
    std::vector<double> best(levels.size(), 0);
    for (int r = 0; r < reps; ++r) {
      for (size_t l = 0; l < levels.size(); ++l) {
        tarvelin::ForceCpuLevel(levels[l]);
        long calls = 0;
        const double t0 = NowNs();
        double t = t0;
        while (t - t0 < minNs) {
          in->call();
          ++calls;
          t = NowNs();
        }
        const double ns = (t - t0) / double(calls);
        if (r == 0 || ns < best[l]) best[l] = ns;
      }
    }
    for (size_t l = 0; l < levels.size(); ++l)
      std::printf("%s/%s %s %.0f\n", c.exportName.c_str(), c.name.c_str(), LevelName(levels[l]),
                  best[l]);
    std::fflush(stdout);
  }
  tarvelin::ForceCpuLevel(tarvelin::DetectedCpuLevel());
  return failures ? 1 : 0;
}
