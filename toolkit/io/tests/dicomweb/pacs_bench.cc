// Opening a series from the PACS against opening the same files from disk,
// side by side in one run: the test PACS (scripts/orthanc.sh) must be up and
// TARVELIN_TEST_DICOMWEB_URL set, as for the PACS tests.
//
//   Pacs/OpenFromDisk        OpenVolume on the folder of files
//   Pacs/RetrieveAndOpen     OpenSeries: WADO-RS, each instance decoded as it arrives
//   Pacs/RetrieveOnly        the WADO-RS answer parsed, its bytes dropped
//
// TARVELIN_PACS_BENCH_SIZE (default 512x512x300) sets the series.
//
// The two opening rows also carry their memory, from one more open in a
// forked child: peak_x, the caller's peak resident growth over the volume's
// bytes, decoder_peak_x, the peak of the reader's decoder child over the
// same, and total_peak_x, the peak of everything the open holds at once
// (sampled every millisecond from outside: the caller's and the decoder's
// own pages, and the memory files the reader keeps its voxels and
// instances in, counted once, which neither resident size shows whole).
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dirent.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>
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

long StatusKbOf(pid_t pid, const char* field) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::strlen(field));
  return 0;
}

// What `pid` and its children hold, in kB: their own pages (anonymous and
// file-backed, not the shared memory they map) and the memory files any of
// them has open, each counted once.
long HeldKb(pid_t pid) {
  std::vector<pid_t> pids{pid};
  std::ifstream children("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
  for (pid_t c; children >> c;) pids.push_back(c);
  long kb = 0;
  std::set<std::pair<dev_t, ino_t>> files;
  for (pid_t p : pids) {
    kb += StatusKbOf(p, "RssAnon:") + StatusKbOf(p, "RssFile:");
    const std::string fds = "/proc/" + std::to_string(p) + "/fd";
    DIR* d = ::opendir(fds.c_str());
    if (!d) continue;
    while (dirent* e = ::readdir(d)) {
      char target[256];
      const std::string link = fds + "/" + e->d_name;
      const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
      if (n <= 0) continue;
      target[n] = '\0';
      struct stat st {};
      if (std::strncmp(target, "/memfd:", 7) != 0 || ::stat(link.c_str(), &st) != 0) continue;
      if (files.insert({st.st_dev, st.st_ino}).second) kb += long(st.st_blocks / 2);
    }
    ::closedir(d);
  }
  return kb;
}

// One open in a forked child, whose peak resident size starts again from its
// size at the start (/proc/self/clear_refs): the caller's growth, the
// decoder child's peak and the peak of all the open holds (HeldKb, over
// what the child held before), in kB; -1 when it could not be measured.
struct PeakKb {
  long caller = -1, decoder = -1, total = -1;
};
template <class F>
PeakKb PeakOfOneOpen(F open) {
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
  PeakKb out;
  if (pid > 0) {
    const long before = HeldKb(pid);
    long peak = before;
    int status = 0;
    while (::waitpid(pid, &status, WNOHANG) == 0) {
      peak = std::max(peak, HeldKb(pid));
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    out.total = peak - before;
  }
  Kb kb;
  if (pid < 0 || ::read(fds[0], &kb, sizeof kb) != sizeof kb) kb = {};
  ::close(fds[0]);
  out.caller = kb.caller;
  out.decoder = kb.decoder;
  return out;
}

template <class F>
void MemoryCounters(benchmark::State& state, const Series& s, F open) {
  const PeakKb kb = PeakOfOneOpen(open);
  const double volumeKb = double(s.voxelBytes) / 1024.0;
  state.counters["peak_x"] = kb.caller < 0 ? -1 : double(kb.caller) / volumeKb;
  state.counters["decoder_peak_x"] = kb.decoder < 0 ? -1 : double(kb.decoder) / volumeKb;
  state.counters["total_peak_x"] = kb.total < 0 ? -1 : double(kb.total) / volumeKb;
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
