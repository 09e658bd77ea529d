// Against a real PACS: Orthanc with its DICOMweb plugin, started by
// scripts/orthanc.sh (scripts/test.d/65-pacs.sh), which sets
// TARVELIN_TEST_DICOMWEB_URL and the credentials (TARVELIN_DICOMWEB_AUTH_FILE).
// Without the server every test fails: there is no skip.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>

#include "tarvelin/dicomweb.h"
#include "tarvelin/export.h"
#include "tarvelin/io.h"
#include "tarvelin/phantom.h"

namespace tarvelin::toolkit::dicomweb {
namespace {

Address Server() {
  const char* url = std::getenv("TARVELIN_TEST_DICOMWEB_URL");
  if (!url || !*url) {
    ADD_FAILURE() << "TARVELIN_TEST_DICOMWEB_URL is not set: start Orthanc with scripts/orthanc.sh "
                     "or run scripts/test.d/65-pacs.sh";
    throw std::runtime_error("no PACS");
  }
  return ParseAddress(url);
}

ClientOptions Options() {
  ClientOptions o;
  o.credentials = CredentialsFromEnvironment();
  o.connectTimeoutSeconds = 5;
  o.ioTimeoutSeconds = 30;
  return o;
}

class TempDir {
 public:
  TempDir() {
    std::random_device rd;
    path_ = (std::filesystem::temp_directory_path() /
             ("tarvelin-pacs-" + std::to_string(rd()) + std::to_string(rd()))).string();
    std::filesystem::create_directories(path_);
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// A small phantom, tilted in the patient frame and unevenly placed, so that
// a geometry lost on the way shows.
Volume SmallSeries() {
  PhantomOptions p;
  p.size = {64, 48, 20};
  p.spacing = {0.8, 0.7, 2.5};
  Volume v = MakePhantom(p);
  v.setOrigin({-25.5, 10.25, 100});
  return v;
}

void ExpectSameVolume(const Volume& a, const Volume& b) {
  ASSERT_EQ(a.size(), b.size());
  EXPECT_EQ(a.spacing(), b.spacing());
  EXPECT_EQ(a.origin(), b.origin());
  EXPECT_EQ(a.direction(), b.direction());
  EXPECT_EQ(a.slicePositions(), b.slicePositions());
  ASSERT_EQ(a.voxelCount(), b.voxelCount());
  EXPECT_EQ(std::memcmp(a.data(), b.data(), a.voxelCount() * sizeof(int16_t)), 0) << "voxels differ";
  EXPECT_EQ(a.acquisition.studyUid, b.acquisition.studyUid);
  EXPECT_EQ(a.acquisition.seriesUid, b.acquisition.seriesUid);
  EXPECT_EQ(a.acquisition.modality, b.acquisition.modality);
  EXPECT_EQ(a.acquisition.rescaleSlope, b.acquisition.rescaleSlope);
  EXPECT_EQ(a.acquisition.rescaleIntercept, b.acquisition.rescaleIntercept);
}

// The toolkit's writer makes a series; STOW-RS stores it; QIDO-RS lists it;
// WADO-RS brings it back as the very volume the files on disk give.
TEST(Pacs, StoreListRetrieveGivesTheVolumeOfTheFiles) {
  Address server = Server();
  TempDir tmp;
  DicomWriteOptions w;
  w.description = "pacs round trip";
  w.seriesNumber = 7;
  WriteDicomSeries(SmallSeries(), tmp / "series", w);
  InputOptions disk;
  disk.path = tmp / "series";
  Volume fromDisk = OpenVolume(disk);
  const std::string study = fromDisk.acquisition.studyUid, series = fromDisk.acquisition.seriesUid;
  ASSERT_FALSE(study.empty());

  Client client(server, Options());
  StoreResult stored = client.store(SeriesFiles(tmp / "series"));
  EXPECT_EQ(stored.accepted, 20);
  EXPECT_EQ(stored.refused, 0);
  EXPECT_TRUE(stored.failureReasons.empty());

  bool listed = false;
  for (const StudyRecord& s : client.searchStudies()) {
    if (s.uid != study) continue;
    listed = true;
    EXPECT_EQ(s.patientName, "Phantom^Tarvelin");
    EXPECT_EQ(s.series, 1);
    EXPECT_EQ(s.instances, 20);
    EXPECT_NE(s.modalities.find("CT"), std::string::npos) << s.modalities;
  }
  EXPECT_TRUE(listed) << "study " << study << " not listed by QIDO-RS";
  auto seriesList = client.searchSeries(study);
  ASSERT_EQ(seriesList.size(), 1u);
  EXPECT_EQ(seriesList[0].uid, series);
  EXPECT_EQ(seriesList[0].modality, "CT");
  EXPECT_EQ(seriesList[0].description, "pacs round trip");
  EXPECT_EQ(seriesList[0].number, 7);
  EXPECT_EQ(seriesList[0].instances, 20);

  Address at = server;
  at.study = study;
  at.series = series;
  std::vector<RetrieveProgress> progress;
  Volume fromPacs = OpenSeries(ParseAddress(at.str()), Options(), {},
                               [&](const RetrieveProgress& p) { progress.push_back(p); });
  ExpectSameVolume(fromPacs, fromDisk);
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back().instances, 20);
  EXPECT_EQ(progress.back().expectedInstances, 20);
  EXPECT_GT(progress.back().bytes, uint64_t(64 * 48 * 20 * 2));
  ASSERT_FALSE(fromPacs.notes.empty());
  EXPECT_NE(fromPacs.notes[0].find("retrieved 20 instance(s) over DICOMweb"), std::string::npos) << fromPacs.notes[0];
  for (const std::string& n : fromPacs.notes) EXPECT_EQ(n.find("tarvelin-dicomweb."), std::string::npos) << n;
  // The private folder is gone.
  for (const auto& e : std::filesystem::directory_iterator(std::filesystem::temp_directory_path())) {
    EXPECT_EQ(e.path().filename().string().rfind("tarvelin-dicomweb.", 0), std::string::npos) << e.path();
  }
  // Stored again, the same instances are accepted (Orthanc keeps one copy).
  StoreResult again = client.store(SeriesFiles(tmp / "series"), study);
  EXPECT_EQ(again.accepted, 20);
  EXPECT_EQ(client.searchSeries(study).size(), 1u);
}

// Everything the reader gives but the retrieval's own first note.
void ExpectSameRead(const Volume& pacs, const Volume& disk) {
  ExpectSameVolume(pacs, disk);
  ASSERT_FALSE(pacs.notes.empty());
  EXPECT_NE(pacs.notes[0].find("over DICOMweb"), std::string::npos) << pacs.notes[0];
  EXPECT_EQ(std::vector<std::string>(pacs.notes.begin() + 1, pacs.notes.end()), disk.notes);
  EXPECT_EQ(pacs.acquisition.volumeCount, disk.acquisition.volumeCount);
  EXPECT_EQ(pacs.acquisition.volumeIndex, disk.acquisition.volumeIndex);
  EXPECT_EQ(pacs.acquisition.volumeLabels, disk.acquisition.volumeLabels);
  EXPECT_EQ(pacs.acquisition.voiWidth, disk.acquisition.voiWidth);
  EXPECT_EQ(pacs.acquisition.voiLevel, disk.acquisition.voiLevel);
}

// Series stored as a scanner stores them, in compressed transfer syntaxes,
// unevenly spaced with a window, and 4-D (three volumes at the same
// positions, told apart by their Instance Numbers): each volume retrieved
// alone, and all from one retrieval, is what the files give.
TEST(Pacs, CompressedUnevenAnd4DSeriesReadAsTheirFiles) {
  Address server = Server();
  Client client(server, Options());
  for (const char* ts : {"rle", "jpeg-ls-lossless", "jpeg-lossless"}) {
    SCOPED_TRACE(ts);
    TempDir tmp;
    const std::string dir = tmp / "series";
    std::random_device rd;
    DicomWriteOptions w;
    w.transferSyntax = ts;
    w.seriesUid = "1.2.826.0.1.3680043.2.1125.96." + std::to_string(rd() % 100000);
    w.windowWidth = 350;
    w.windowCenter = 40;
    w.intercept = -1024;
    // One stack of the three volumes one after the other, at the same
    // (uneven) positions each time: Instance Numbers 1..60 tell them apart.
    const Volume small = SmallSeries();
    Volume vol({small.width(), small.height(), 60}, small.spacing(), small.origin(), small.direction());
    std::vector<double> positions;
    for (int v = 0; v < 3; ++v) {
      for (int k = 0; k < 20; ++k) {
        positions.push_back(2.5 * k + (k > 10 ? 1.5 : 0));
        const int16_t* from = small.slice(k);
        int16_t* to = vol.slice(v * 20 + k);
        for (size_t i = 0; i < size_t(small.width()) * size_t(small.height()); ++i) to[i] = int16_t(from[i] + 100 * v);
      }
    }
    vol.setSlicePositions(positions);
    WriteDicomSeries(vol, dir, w);
    InputOptions disk;
    disk.path = dir;
    const Volume first = OpenVolume(disk);
    ASSERT_EQ(first.acquisition.volumeCount, 3);
    ASSERT_EQ(client.store(SeriesFiles(dir)).accepted, 60);
    Address at = server;
    at.study = first.acquisition.studyUid;
    at.series = first.acquisition.seriesUid;
    const std::vector<Volume> all = OpenSeriesVolumes(at, Options());
    ASSERT_EQ(all.size(), 3u);
    for (int32_t v = 0; v < 3; ++v) {
      SCOPED_TRACE(v);
      disk.volume = v;
      const Volume fromDisk = OpenVolume(disk);
      InputOptions which;
      which.volume = v;
      ExpectSameRead(OpenSeries(at, Options(), which), fromDisk);
      ExpectSameRead(all[size_t(v)], fromDisk);
    }
  }
}

// The files `tarvelin export` writes: a derived series in the source's
// study, stored with STOW-RS into that study.
TEST(Pacs, DerivedSeriesJoinsItsStudy) {
  Address server = Server();
  TempDir tmp;
  WriteDicomSeries(SmallSeries(), tmp / "source");
  InputOptions disk;
  disk.path = tmp / "source";
  Volume source = OpenVolume(disk);
  std::vector<ReformatImage> images;
  for (int k = 0; k < 3; ++k) {
    ReformatImage r;
    r.image.width = 48;
    r.image.height = 20;
    r.image.spacingX = 0.7;
    r.image.spacingY = 2.5;
    r.image.pixels.resize(48 * 20);
    for (size_t n = 0; n < r.image.pixels.size(); ++n) r.image.pixels[n] = int16_t(n * 7 % 1000 - 200 + k);
    r.position = {-25.5 + 0.8 * (10 + 10 * k), 10.25, 100};
    r.rowDirection = {0, 1, 0};
    r.columnDirection = {0, 0, 1};
    images.push_back(std::move(r));
  }
  DerivedSeriesOptions d;
  d.description = "sagittal reformat";
  d.derivation = "sagittal, 3 planes";
  std::string derivedUid = WriteDerivedSeries(source, images, tmp / "derived", d);
  Client client(server, Options());
  ASSERT_EQ(client.store(SeriesFiles(tmp / "source")).accepted, 20);
  StoreResult r = client.store(SeriesFiles(tmp / "derived"), source.acquisition.studyUid);
  EXPECT_EQ(r.accepted, 3);
  EXPECT_EQ(r.refused, 0);
  auto list = client.searchSeries(source.acquisition.studyUid);
  ASSERT_EQ(list.size(), 2u);
  bool found = false;
  for (const SeriesRecord& s : list) {
    if (s.uid != derivedUid) continue;
    found = true;
    EXPECT_EQ(s.description, "sagittal reformat");
    EXPECT_EQ(s.instances, 3);
  }
  EXPECT_TRUE(found);

  // Listing the study, and picking its series as a folder's are picked.
  Address study = server;
  study.study = source.acquisition.studyUid;
  Listing listing = List(study, Options());
  ASSERT_EQ(listing.studies.size(), 1u);
  EXPECT_EQ(listing.studies[0].uid, study.study);
  ASSERT_EQ(listing.series.size(), 2u);
  EXPECT_EQ(listing.series[0].number, 1);     // the source
  EXPECT_EQ(listing.series[1].number, 1001);  // the derived series
  EXPECT_EQ(ChooseSeries(study, Options()).series, listing.series[0].uid);  // the most instances
  EXPECT_EQ(ChooseSeries(study, Options(), "1").series, derivedUid);
  EXPECT_EQ(ChooseSeries(study, Options(), derivedUid).series, derivedUid);
  try {
    ChooseSeries(study, Options(), "2");
    ADD_FAILURE();
  } catch (const InputError& e) {
    EXPECT_NE(std::string(e.what()).find("no series '2' (2 series: give an index 0..1 or a series UID)"),
              std::string::npos) << e.what();
  }
  bool rootListsIt = false;
  for (const StudyRecord& s : List(server, Options()).studies) rootListsIt |= s.uid == study.study;
  EXPECT_TRUE(rootListsIt);
  Address nowhere = server;
  nowhere.study = "1.2.3.4.5.6.7";
  EXPECT_THROW(List(nowhere, Options()), InputError);
}

// Wrong credentials, and none: one line naming the address, never the
// password.
TEST(Pacs, WrongPasswordIsOneClearLine) {
  Address server = Server();
  ClientOptions o = Options();
  ASSERT_EQ(o.credentials.kind, Credentials::Kind::kBasic) << "the test PACS has a user and password";
  o.credentials.password = "not-the-Password-42";
  o.retries = 0;
  for (bool none : {false, true}) {
    if (none) o.credentials = {};
    try {
      Client(server, o).searchStudies();
      ADD_FAILURE() << "searched with " << (none ? "no" : "a wrong") << " password";
    } catch (const InputError& e) {
      std::string m = e.what();
      EXPECT_NE(m.find("401 Unauthorized"), std::string::npos) << m;
      EXPECT_NE(m.find(server.str()), std::string::npos) << m;
      EXPECT_EQ(m.find('\n'), std::string::npos) << m;
      EXPECT_EQ(m.find("not-the-Password-42"), std::string::npos) << m;
      EXPECT_NE(m.find(none ? "no credentials" : "refused the credentials"), std::string::npos) << m;
    }
  }
}

// A file that is not DICOM: the store says it was refused, not that it
// went through.
TEST(Pacs, RefusedInstanceIsCounted) {
  Address server = Server();
  TempDir tmp;
  {
    std::FILE* f = std::fopen((tmp / "junk.dcm").c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fputs("not a DICOM file", f);
    std::fclose(f);
  }
  StoreResult r = Client(server, Options()).store({tmp / "junk.dcm"});
  EXPECT_EQ(r.accepted, 0);
  EXPECT_EQ(r.refused, 1);
}

TEST(Pacs, MissingSeriesSaysSo) {
  Address at = Server();
  at.study = "1.2.3.999";
  at.series = "1.2.3.999.1";
  try {
    OpenSeries(at, Options());
    ADD_FAILURE() << "opened a series that is not there";
  } catch (const InputError& e) {
    std::string m = e.what();
    EXPECT_NE(m.find(at.str()), std::string::npos) << m;
    EXPECT_EQ(m.find('\n'), std::string::npos) << m;
    std::printf("missing series: %s\n", m.c_str());
  }
}

// How long one open took and the memory it used: run in a forked child,
// whose peak resident size starts from its resident size at the start
// (/proc/self/clear_refs), beside the peak of the decoder's own child.
struct Measured {
  double seconds = 0;
  long startKb = 0, peakKb = 0, decoderPeakKb = 0;
  int ok = 0;
};

long StatusKb(const char* field) {
  std::FILE* f = std::fopen("/proc/self/status", "r");
  if (!f) return -1;
  char line[256];
  long kb = -1;
  while (std::fgets(line, sizeof line, f)) {
    if (std::strncmp(line, field, std::strlen(field)) == 0) kb = std::atol(line + std::strlen(field) + 1);
  }
  std::fclose(f);
  return kb;
}

template <class F>
Measured InChild(F open) {
  int fds[2];
  if (::pipe(fds) != 0) return {};
  std::fflush(stdout);  // or the children (and the decoder's) print it again
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    if (std::FILE* c = std::fopen("/proc/self/clear_refs", "w")) {
      std::fputs("5", c);  // the peak starts again from here
      std::fclose(c);
    }
    Measured m;
    m.startKb = StatusKb("VmRSS:");
    auto t = std::chrono::steady_clock::now();
    try {
      Volume v = open();
      m.ok = v.voxelCount() > 0;
    } catch (...) {
    }
    m.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
    m.peakKb = StatusKb("VmHWM:");
    rusage children{};
    ::getrusage(RUSAGE_CHILDREN, &children);
    m.decoderPeakKb = children.ru_maxrss;
    if (::write(fds[1], &m, sizeof m) != sizeof m) ::_exit(2);
    ::_exit(0);
  }
  ::close(fds[1]);
  Measured m;
  if (::read(fds[0], &m, sizeof m) != sizeof m) m = {};
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return m;
}

// Timings and memory of a CT-sized series (TARVELIN_PACS_LARGE=1):
// retrieving and opening over DICOMweb against opening the same files from
// disk. Printed, not asserted (speed is judged in benchmarks).
TEST(Pacs, LargeSeriesTimings) {
  Address server = Server();
  const char* large = std::getenv("TARVELIN_PACS_LARGE");
  if (!large || std::string(large) != "1") {
    std::printf("TARVELIN_PACS_LARGE=1 times a 512x512x300 series\n");
    return;
  }
  TempDir tmp;
  {
    PhantomOptions p;
    p.size = {512, 512, 300};
    p.spacing = {0.7, 0.7, 1.0};
    WriteDicomSeries(MakePhantom(p), tmp / "ct");
  }
  InputOptions disk;
  disk.path = tmp / "ct";
  Address at = server;
  {
    Volume fromDisk = OpenVolume(disk);
    at.study = fromDisk.acquisition.studyUid;
    at.series = fromDisk.acquisition.seriesUid;
    Client client(server, Options());
    auto t0 = std::chrono::steady_clock::now();
    ASSERT_EQ(client.store(SeriesFiles(tmp / "ct")).accepted, 300);
    std::printf("STOW-RS store of 300 instances: %.2f s\n",
                std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    ExpectSameVolume(OpenSeries(at, Options()), fromDisk);
    // The retrieval alone, into a sink that drops the bytes.
    class Drop : public InstanceSink {
     public:
      void begin(int32_t) override {}
      void write(const char*, size_t) override {}
      void end() override {}
      void reset() override {}
    } drop;
    double best = 1e9;
    for (int rep = 0; rep < 3; ++rep) {
      auto t = std::chrono::steady_clock::now();
      ASSERT_EQ(client.retrieveSeries(at.study, at.series, drop), 300);
      best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count());
    }
    std::printf("WADO-RS retrieval alone (bytes dropped): %.3f s (best of 3)\n", best);
  }
  const double volumeMb = 512.0 * 512 * 300 * 2 / 1048576;
  for (const char* what : {"disk", "pacs"}) {
    Measured best;
    best.seconds = 1e9;
    for (int rep = 0; rep < 3; ++rep) {
      Measured m = std::string(what) == "disk" ? InChild([&] { return OpenVolume(disk); })
                                               : InChild([&] { return OpenSeries(at, Options()); });
      ASSERT_TRUE(m.ok) << what;
      if (m.seconds < best.seconds) best = m;
    }
    std::printf("open from %s: %.3f s (best of 3); peak resident %.0f MB over the %.0f MB at the start "
                "(%.2fx the %.0f MB volume), the decoder child's peak %.0f MB\n",
                what, best.seconds, double(best.peakKb - best.startKb) / 1024.0, double(best.startKb) / 1024.0,
                double(best.peakKb - best.startKb) / 1024.0 / volumeMb, volumeMb,
                double(best.decoderPeakKb) / 1024.0);
  }
}

}  // namespace
}  // namespace tarvelin::toolkit::dicomweb
