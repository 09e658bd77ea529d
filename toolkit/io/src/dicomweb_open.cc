// Opening a series from a DICOMweb address: the instances stream into the
// DICOM reader as they arrive (io_detail::DicomInstanceStream), each one
// decoded into the volume's slices while the next is on the way, and none
// written to disk.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>

#include "io_internal.h"
#include "tarvelin/dicomweb.h"

namespace tarvelin::toolkit::dicomweb {
namespace {

// The retrieval's instances handed to the reader.
class ReaderSink : public InstanceSink {
 public:
  explicit ReaderSink(io_detail::DicomInstanceStream& stream) : stream_(stream) {}
  void begin(int32_t index) override { stream_.begin(index); }
  void write(const char* data, size_t size) override { stream_.write(data, size); }
  void end() override { stream_.end(); }
  void reset() override { stream_.reset(); }

 private:
  io_detail::DicomInstanceStream& stream_;
};

std::vector<Volume> Retrieve(const Address& address, const ClientOptions& options, const InputOptions& reader,
                             const ProgressCallback& progress, bool allVolumes) {
  if (!address.isSeries()) {
    throw InputError("DICOMweb " + address.str() + ": not a series address (…/studies/{study}/series/{series})");
  }
  auto start = std::chrono::steady_clock::now();
  // Before the connection: the decoder child holds none of its sockets.
  io_detail::DicomInstanceStream stream("DICOMweb " + address.str());
  Client client(address, options);
  // How many instances to expect, for the progress line and for the
  // volume the slices go into as they come; the search also tells a
  // missing series before the retrieval. A server without QIDO-RS (or
  // that fails it) is still retrieved from, the slices held apart until
  // the end.
  int32_t expected = -1;
  try {
    for (const SeriesRecord& s : client.searchSeries(address.study)) {
      if (s.uid == address.series) expected = s.instances;
    }
  } catch (const InputError&) {
    if (progress) throw;
  }
  stream.expect(expected);
  ReaderSink sink(stream);
  int32_t count = client.retrieveSeries(address.study, address.series, sink, progress, expected);
  std::vector<Volume> volumes = stream.finish("", reader.volume, allVolumes);
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  char line[160];
  std::snprintf(line, sizeof line, "retrieved %d instance(s) over DICOMweb in %.2f s", int(count), seconds);
  for (Volume& v : volumes) {
    io_detail::ApplyTiltCorrection(v, reader.tiltCorrection);
    v.notes.insert(v.notes.begin(), std::string(line) + " from " + address.str());
  }
  return volumes;
}

}  // namespace

Volume OpenSeries(const Address& address, const ClientOptions& options, const InputOptions& reader,
                  const ProgressCallback& progress) {
  return std::move(Retrieve(address, options, reader, progress, false).front());
}

std::vector<Volume> OpenSeriesVolumes(const Address& address, const ClientOptions& options,
                                      const InputOptions& reader, const ProgressCallback& progress) {
  return Retrieve(address, options, reader, progress, true);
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

std::vector<Volume> OpenInputVolumes(const InputOptions& in, const ProgressCallback& progress) {
  if (!LooksLikeAddress(in.path)) throw InputError(in.path + ": not a DICOMweb address");
  const Address at = ParseAddress(in.path);
  if (in.raw) throw InputError("DICOMweb " + at.str() + ": raw voxel options take a file, not an address");
  const ClientOptions options = OptionsFromEnvironment();
  return OpenSeriesVolumes(ChooseSeries(at, options, in.series), options, in, progress);
}

}  // namespace tarvelin::toolkit::dicomweb
