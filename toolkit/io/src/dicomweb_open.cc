// Opening a series from a DICOMweb address: the instances stream into a
// private temporary folder, the DICOM reader reads it as it reads any
// folder, and the folder goes away.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>

#include "tarvelin/dicomweb.h"

namespace tarvelin::toolkit::dicomweb {
namespace {

// A folder only this user can enter, removed with everything in it when the
// object goes (also when the retrieval or the reader throws).
class PrivateFolder {
 public:
  PrivateFolder() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/tarvelin-dicomweb.XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    if (!::mkdtemp(name.data())) {  // mode 0700
      throw InputError("cannot make a temporary folder for the retrieval (" + pattern + "): " +
                       std::strerror(errno));
    }
    path_ = name.data();
  }
  ~PrivateFolder() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  PrivateFolder(const PrivateFolder&) = delete;
  PrivateFolder& operator=(const PrivateFolder&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Each instance into its own file, instance_00000.dcm, ...; written with
// plain write(2) calls through a block buffer.
class FolderSink : public InstanceSink {
 public:
  explicit FolderSink(std::string dir) : dir_(std::move(dir)) { buffer_.reserve(kBlock); }
  ~FolderSink() override { closeFile(); }

  void begin(int32_t index) override {
    char name[32];
    std::snprintf(name, sizeof name, "/instance_%05d.dcm", int(index));
    std::string path = dir_ + name;
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd_ < 0) throw std::runtime_error("cannot write " + path + ": " + std::strerror(errno));
    files_.push_back(path);
  }
  void write(const char* data, size_t size) override {
    if (buffer_.size() + size > kBlock) flush();
    if (size >= kBlock) {
      writeAll(data, size);
    } else {
      buffer_.insert(buffer_.end(), data, data + size);
    }
  }
  void end() override {
    flush();
    closeFile();
  }
  void reset() override {
    buffer_.clear();
    closeFile();
    for (const std::string& f : files_) ::unlink(f.c_str());
    files_.clear();
  }

 private:
  static constexpr size_t kBlock = size_t(1) << 20;
  void flush() {
    if (!buffer_.empty()) writeAll(buffer_.data(), buffer_.size());
    buffer_.clear();
  }
  void writeAll(const char* p, size_t n) {
    while (n > 0) {
      ssize_t w = ::write(fd_, p, n);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) throw std::runtime_error("cannot write the retrieved instance: " + std::string(std::strerror(errno)));
      p += w;
      n -= size_t(w);
    }
  }
  void closeFile() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  std::string dir_;
  std::vector<char> buffer_;
  std::vector<std::string> files_;
  int fd_ = -1;
};

}  // namespace

Volume OpenSeries(const Address& address, const ClientOptions& options, const InputOptions& reader,
                  const ProgressCallback& progress) {
  if (!address.isSeries()) {
    throw InputError("DICOMweb " + address.str() + ": not a series address (…/studies/{study}/series/{series})");
  }
  auto start = std::chrono::steady_clock::now();
  Client client(address, options);
  int32_t expected = -1;
  if (progress) {
    // How many instances to expect, for the progress line; the search also
    // tells a missing series before the retrieval.
    for (const SeriesRecord& s : client.searchSeries(address.study)) {
      if (s.uid == address.series) expected = s.instances;
    }
  }
  PrivateFolder folder;
  FolderSink sink(folder.path());
  int32_t count = client.retrieveSeries(address.study, address.series, sink, progress, expected);
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  InputOptions options2 = reader;
  options2.path = folder.path();
  options2.series.clear();
  options2.raw.reset();
  Volume v;
  try {
    v = OpenVolume(options2);
  } catch (const InputError& e) {
    // The reader names the temporary folder, which is gone by now: name
    // the address instead.
    std::string why = e.what();
    size_t at = why.find(folder.path());
    while (at != std::string::npos) {
      why.replace(at, folder.path().size(), address.str());
      at = why.find(folder.path(), at + address.str().size());
    }
    if (why.rfind(address.str(), 0) == 0) why = "DICOMweb " + why;
    throw InputError(why);
  }
  for (std::string& note : v.notes) {
    for (size_t at = note.find(folder.path()); at != std::string::npos; at = note.find(folder.path(), at)) {
      note.replace(at, folder.path().size(), address.str());
      at += address.str().size();
    }
  }
  char line[160];
  std::snprintf(line, sizeof line, "retrieved %d instance(s) over DICOMweb in %.2f s", int(count), seconds);
  v.notes.insert(v.notes.begin(), std::string(line) + " from " + address.str());
  return v;
}

Listing List(const Address& address, const ClientOptions& options, const StudyQuery& query) {
  if (address.isSeries()) throw InputError("DICOMweb " + address.str() + ": a series address lists nothing (open it)");
  Client client(address, options);
  Listing out;
  StudyQuery q = query;
  if (address.isStudy()) q.studyUid = address.study;
  out.studies = client.searchStudies(q);
  if (address.isStudy()) {
    if (out.studies.empty()) throw InputError("DICOMweb " + address.str() + ": no such study on the server");
    out.series = client.searchSeries(address.study);
  }
  return out;
}

Address ChooseSeries(const Address& address, const ClientOptions& options, const std::string& choice) {
  if (address.study.empty()) {
    throw InputError("DICOMweb " + address.str() + ": a server address names no series (give …/studies/{study})");
  }
  if (address.isSeries() && (choice.empty() || choice == address.series)) return address;
  Address study = address;
  study.series.clear();
  std::vector<SeriesRecord> series = Client(study, options).searchSeries(study.study);
  if (series.empty()) throw InputError("DICOMweb " + study.str() + ": the study holds no series");
  size_t pick = 0;
  if (choice.empty()) {
    for (size_t n = 1; n < series.size(); ++n)
      if (series[n].instances > series[pick].instances) pick = n;
  } else {
    std::optional<size_t> byUid;
    for (size_t n = 0; n < series.size(); ++n)
      if (series[n].uid == choice) byUid = n;
    char* end = nullptr;
    const long idx = std::strtol(choice.c_str(), &end, 10);
    if (byUid) {
      pick = *byUid;
    } else if (end && *end == '\0' && end != choice.c_str() && idx >= 0 && size_t(idx) < series.size()) {
      pick = size_t(idx);
    } else {
      throw InputError("DICOMweb " + study.str() + ": no series '" + choice.substr(0, 80) + "' (" +
                       std::to_string(series.size()) + " series: give an index 0.." +
                       std::to_string(series.size() - 1) + " or a series UID)");
    }
  }
  study.series = series[pick].uid;
  return study;
}

ClientOptions OptionsFromEnvironment() {
  ClientOptions o;
  o.credentials = CredentialsFromEnvironment();
  return o;
}

Volume OpenInput(const InputOptions& in, const ProgressCallback& progress) {
  if (!LooksLikeAddress(in.path)) return OpenVolume(in);
  const Address at = ParseAddress(in.path);
  if (in.raw) throw InputError("DICOMweb " + at.str() + ": raw voxel options take a file, not an address");
  const ClientOptions options = OptionsFromEnvironment();
  return OpenSeries(ChooseSeries(at, options, in.series), options, in, progress);
}

}  // namespace tarvelin::toolkit::dicomweb
