// Opening a series from the PACS against opening the same files from disk,
// side by side in one run: the test PACS (scripts/orthanc.sh) must be up and
// TARVELIN_TEST_DICOMWEB_URL set, as for the PACS tests.
//
//   Pacs/OpenFromDisk        OpenVolume on the folder of files
//   Pacs/RetrieveAndOpen     OpenSeries: WADO-RS into a private folder, then the same reader
//   Pacs/RetrieveOnly        the WADO-RS answer parsed, its bytes dropped
//
// TARVELIN_PACS_BENCH_SIZE (default 512x512x300) sets the series.
//
// The two opening rows also carry their memory, from one more open in a
// forked child: peak_x, the caller's peak resident growth over the volume's
// bytes, and decoder_peak_x, the peak of the reader's decoder child over
// the same.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <utility>

#include "tarvelin/dicomweb.h"
#include "tarvelin/io.h"
#include "tarvelin/phantom.h"

namespace {

using namespace tarvelin::toolkit;

struct Series {
  std::string dir;
  dicomweb::Address address;
  dicomweb::ClientOptions options;
  uint64_t voxelBytes = 0;
  ~Series() {
    std::error_code ec;
    std::filesystem::remove_all(std::filesystem::path(dir).parent_path(), ec);
  }
};

// Written and stored once, for every benchmark of the run.
Series& TheSeries() {
  static std::unique_ptr<Series> s = [] {
    auto out = std::make_unique<Series>();
    const char* url = std::getenv("TARVELIN_TEST_DICOMWEB_URL");
    if (!url || !*url) {
      std::fprintf(stderr, "TARVELIN_TEST_DICOMWEB_URL is not set: start the test PACS (scripts/orthanc.sh)\n");
      std::exit(1);
    }
    PhantomOptions p;
    p.size = {512, 512, 300};
    p.spacing = {0.7, 0.7, 1.0};
    if (const char* size = std::getenv("TARVELIN_PACS_BENCH_SIZE")) {
      if (std::sscanf(size, "%dx%dx%d", &p.size[0], &p.size[1], &p.size[2]) != 3) {
        std::fprintf(stderr, "TARVELIN_PACS_BENCH_SIZE: expected WxHxD\n");
        std::exit(1);
      }
    }
    std::random_device rd;
    std::string root = (std::filesystem::temp_directory_path() / ("tarvelin-pacs-bench-" + std::to_string(rd()))).string();
    std::filesystem::create_directories(root);
    out->dir = root + "/series";
    WriteDicomSeries(MakePhantom(p), out->dir);
    out->voxelBytes = uint64_t(p.size[0]) * uint64_t(p.size[1]) * uint64_t(p.size[2]) * 2;
    InputOptions disk;
    disk.path = out->dir;
    Volume v = OpenVolume(disk);
    out->address = dicomweb::ParseAddress(url);
    out->address.study = v.acquisition.studyUid;
    out->address.series = v.acquisition.seriesUid;
    out->options.credentials = dicomweb::CredentialsFromEnvironment();
    dicomweb::StoreResult r = dicomweb::Client(out->address, out->options).store(dicomweb::SeriesFiles(out->dir));
    if (r.accepted != p.size[2]) {
      std::fprintf(stderr, "the PACS accepted %d of %d instances\n", r.accepted, p.size[2]);
      std::exit(1);
    }
    return out;
  }();
  return *s;
}

long StatusKb(const char* field) {
  std::FILE* f = std::fopen("/proc/self/status", "r");
  if (!f) return -1;
  char line[256];
  long kb = -1;
  while (std::fgets(line, sizeof line, f))
    if (std::strncmp(line, field, std::strlen(field)) == 0) kb = std::atol(line + std::strlen(field) + 1);
  std::fclose(f);
  return kb;
}

// One open in a forked child, whose peak resident size starts again from its
// size at the start (/proc/self/clear_refs): the caller's growth and the
// decoder child's peak, in kB; {-1, -1} when it could not be measured.
template <class F>
std::pair<long, long> PeakOfOneOpen(F open) {
  struct Kb {
    long caller = -1, decoder = -1;
  };
  int fds[2];
  if (::pipe(fds) != 0) return {-1, -1};
  std::fflush(stdout);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    if (std::FILE* c = std::fopen("/proc/self/clear_refs", "w")) {
      std::fputs("5", c);
      std::fclose(c);
    }
    Kb kb;
    const long start = StatusKb("VmRSS:");
    try {
      if (open().voxelCount() > 0) kb.caller = StatusKb("VmHWM:") - start;
    } catch (...) {
    }
    rusage children{};
    ::getrusage(RUSAGE_CHILDREN, &children);
    kb.decoder = children.ru_maxrss;
    if (::write(fds[1], &kb, sizeof kb) != sizeof kb) ::_exit(2);
    ::_exit(0);
  }
  ::close(fds[1]);
  Kb kb;
  if (pid < 0 || ::read(fds[0], &kb, sizeof kb) != sizeof kb) kb = {};
  ::close(fds[0]);
  int status = 0;
  if (pid > 0) ::waitpid(pid, &status, 0);
  return {kb.caller, kb.decoder};
}

template <class F>
void MemoryCounters(benchmark::State& state, const Series& s, F open) {
  const auto [caller, decoder] = PeakOfOneOpen(open);
  const double volumeKb = double(s.voxelBytes) / 1024.0;
  state.counters["peak_x"] = caller < 0 ? -1 : double(caller) / volumeKb;
  state.counters["decoder_peak_x"] = decoder < 0 ? -1 : double(decoder) / volumeKb;
}

void OpenFromDisk(benchmark::State& state) {
  Series& s = TheSeries();
  InputOptions disk;
  disk.path = s.dir;
  for (auto _ : state) benchmark::DoNotOptimize(OpenVolume(disk).data());
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(s.voxelBytes));
  MemoryCounters(state, s, [&] { return OpenVolume(disk); });
}

void RetrieveAndOpen(benchmark::State& state) {
  Series& s = TheSeries();
  for (auto _ : state) benchmark::DoNotOptimize(dicomweb::OpenSeries(s.address, s.options).data());
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(s.voxelBytes));
  MemoryCounters(state, s, [&] { return dicomweb::OpenSeries(s.address, s.options); });
}

void RetrieveOnly(benchmark::State& state) {
  Series& s = TheSeries();
  class Drop : public dicomweb::InstanceSink {
   public:
    void begin(int32_t) override {}
    void write(const char* data, size_t size) override { benchmark::DoNotOptimize(data + size); }
    void end() override {}
    void reset() override {}
  } drop;
  dicomweb::Client client(s.address, s.options);
  for (auto _ : state) benchmark::DoNotOptimize(client.retrieveSeries(s.address.study, s.address.series, drop));
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(s.voxelBytes));
}

BENCHMARK(OpenFromDisk)->Name("Pacs/OpenFromDisk")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(RetrieveAndOpen)->Name("Pacs/RetrieveAndOpen")->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(RetrieveOnly)->Name("Pacs/RetrieveOnly")->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
