// Opening a series from the PACS against opening the same files from disk,
// side by side in one run: the test PACS (scripts/orthanc.sh) must be up and
// TARVELIN_TEST_DICOMWEB_URL set, as for the PACS tests.
//
//   Pacs/OpenFromDisk        OpenVolume on the folder of files
//   Pacs/RetrieveAndOpen     OpenSeries: WADO-RS into a private folder, then the same reader
//   Pacs/RetrieveOnly        the WADO-RS answer parsed, its bytes dropped
//
// TARVELIN_PACS_BENCH_SIZE (default 512x512x300) sets the series.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <string>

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

void OpenFromDisk(benchmark::State& state) {
  Series& s = TheSeries();
  InputOptions disk;
  disk.path = s.dir;
  for (auto _ : state) benchmark::DoNotOptimize(OpenVolume(disk).data());
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(s.voxelBytes));
}

void RetrieveAndOpen(benchmark::State& state) {
  Series& s = TheSeries();
  for (auto _ : state) benchmark::DoNotOptimize(dicomweb::OpenSeries(s.address, s.options).data());
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(s.voxelBytes));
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
