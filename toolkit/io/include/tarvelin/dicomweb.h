// Studies on a PACS over DICOMweb: search (QIDO-RS), retrieve (WADO-RS) and
// store (STOW-RS), and opening a series from its address.
//
// Every failure is an InputError whose message is one line naming the
// address (never the credentials).
#ifndef TARVELIN_TOOLKIT_DICOMWEB_H_
#define TARVELIN_TOOLKIT_DICOMWEB_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tarvelin/export.h"
#include "tarvelin/io.h"
#include "tarvelin/volume.h"

namespace tarvelin::toolkit::dicomweb {

// Where a DICOMweb service, one of its studies or one series lies:
//   http(s)://host[:port]/prefix[/studies/{study}[/series/{series}]]
struct Address {
  std::string scheme = "http";  // "http" or "https"
  std::string host;             // name, IPv4, or IPv6 without brackets
  int port = 0;                 // 80 / 443 when the address gives none
  std::string prefix;           // service root path, "" or "/dicom-web" (no trailing slash)
  std::string study;            // Study Instance UID; empty for the server root
  std::string series;           // Series Instance UID; empty unless a series address

  bool isSeries() const { return !series.empty(); }
  bool isStudy() const { return !study.empty() && series.empty(); }
  // scheme://host:port (what the HTTP client connects to).
  std::string origin() const;
  // The address as text (the service root plus study and series).
  std::string str() const;
  // The path of a resource below the service root ("/studies/...").
  std::string path(std::string_view below) const { return prefix + std::string(below); }
};

// True when `text` is meant as a DICOMweb address (starts with http:// or
// https://); such text is parsed by ParseAddress, never opened as a file.
bool LooksLikeAddress(std::string_view text);
// Parses a DICOMweb address. InputError (one line) for anything else: a
// scheme other than http(s), user information in the address (credentials
// belong in the environment), a query or fragment, an invalid port, a UID
// that is not a DICOM UID, or a path below /studies/{s}/series/{r}.
Address ParseAddress(std::string_view text);

// How to authenticate: HTTP basic (user and password) or a bearer token.
struct Credentials {
  enum class Kind { kNone, kBasic, kBearer };
  Kind kind = Kind::kNone;
  std::string user, password;  // kBasic
  std::string token;           // kBearer
};
// "user:password" or "Bearer TOKEN" (the form of TARVELIN_DICOMWEB_AUTH and
// of the file's first line). InputError when malformed; the message never
// quotes the text.
Credentials ParseCredentials(std::string_view text);
// From the environment: TARVELIN_DICOMWEB_AUTH (the text itself) or
// TARVELIN_DICOMWEB_AUTH_FILE (a file holding it, readable by its owner
// alone: a file others may read is refused). Neither set: no credentials.
// Never from the command line, where other users see it.
Credentials CredentialsFromEnvironment();

struct ClientOptions {
  Credentials credentials;
  // Bounds for a server that stalls: to connect, and between two reads or
  // writes of one request.
  double connectTimeoutSeconds = 10;
  double ioTimeoutSeconds = 60;
  // A server that trickles (a byte now and then, never long enough apart
  // for the timeout above) is given up when an answer arrives slower than
  // this over any ioTimeoutSeconds. 0: no such bound.
  double minBytesPerSecond = 1024;
  // Further attempts after a request fails on the way (no connection, a
  // timeout, 502/503/504), each after a short pause doubling from
  // retryPauseSeconds. 0 tries once.
  int32_t retries = 2;
  double retryPauseSeconds = 0.5;
  // https: the system's certificate store unless a CA file is given.
  std::string caFile;
  // A retrieved instance larger than this is refused (bounds the memory a
  // hostile server can make us use: an instance is held whole, in a memory
  // file, until it is decoded).
  uint64_t maxInstanceBytes = uint64_t(1) << 30;
  // QIDO-RS and STOW-RS answers (JSON) larger than this are refused.
  uint64_t maxJsonBytes = uint64_t(64) << 20;
};

// One study as QIDO-RS lists it.
struct StudyRecord {
  std::string uid;
  std::string patientId, patientName;
  std::string date;         // YYYYMMDD as stored
  std::string description;
  std::string accession;
  std::string modalities;   // ModalitiesInStudy joined with '\'
  int32_t series = -1;      // NumberOfStudyRelatedSeries, -1 when absent
  int32_t instances = -1;   // NumberOfStudyRelatedInstances, -1 when absent
};

// One series as QIDO-RS lists it.
struct SeriesRecord {
  std::string studyUid, uid;
  std::string modality, description;
  int32_t number = 0;       // Series Number, 0 when absent
  int32_t instances = -1;   // NumberOfSeriesRelatedInstances, -1 when absent
};

// Search keys for studies (empty: any). Dates as YYYYMMDD or a range
// YYYYMMDD-YYYYMMDD, as QIDO-RS takes them.
struct StudyQuery {
  std::string studyUid, patientId, studyDate, modality;
  int32_t limit = 0;  // 0: the server's own limit
};

// How a retrieval is going, after each instance (and at the start with
// zeros).
struct RetrieveProgress {
  int32_t instances = 0;         // complete instances so far
  int32_t expectedInstances = -1; // from QIDO-RS when known
  uint64_t bytes = 0;            // body bytes received
  uint64_t expectedBytes = 0;    // the response's Content-Length, 0 when not sent
};
using ProgressCallback = std::function<void(const RetrieveProgress&)>;

// Receives the instances of a retrieval one after the other, each as a
// stream of byte blocks. reset() drops everything received so far (the
// retrieval starts over after a failure on the way).
class InstanceSink {
 public:
  virtual ~InstanceSink() = default;
  virtual void begin(int32_t index) = 0;
  virtual void write(const char* data, size_t size) = 0;
  virtual void end() = 0;
  virtual void reset() = 0;
};

// What a STOW-RS store did.
struct StoreResult {
  int32_t accepted = 0;  // ReferencedSOPSequence items
  int32_t refused = 0;   // FailedSOPSequence items
  std::vector<std::string> failureReasons;  // one per refused instance: "UID: reason 0xA700"
  std::string retrieveUrl;  // RetrieveURL of the answer, when given
};

class Client {
 public:
  // `server` is used for its origin and prefix only.
  Client(const Address& server, ClientOptions options);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  std::vector<StudyRecord> searchStudies(const StudyQuery& query = {});
  std::vector<SeriesRecord> searchSeries(const std::string& studyUid);

  // WADO-RS retrieve of a whole series: the multipart/related answer is
  // parsed as it arrives and each instance handed to `sink`; never more
  // than one read block of the answer is held. Returns the number of
  // instances.
  int32_t retrieveSeries(const std::string& studyUid, const std::string& seriesUid,
                         InstanceSink& sink, const ProgressCallback& progress = nullptr,
                         int32_t expectedInstances = -1);

  // STOW-RS store of DICOM files into `studyUid` (empty: POST /studies).
  // The request body is streamed from the files. A store the server
  // refuses in part returns with refused > 0 (see StoreResult); a store it
  // refuses whole throws.
  StoreResult store(const std::vector<std::string>& files, const std::string& studyUid = "");
  // The same with the instances in memory (each one DICOM file's bytes),
  // sent from where they are.
  StoreResult storeInstances(const std::vector<std::string>& instances, const std::string& studyUid = "");

 private:
  StoreResult storeParts(const std::vector<std::string>& files, const std::vector<std::string>& instances,
                         const std::string& studyUid);
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Retrieves the series at `address` (a series address) and opens it as
// OpenVolume opens the same files from a folder, none of them written to
// disk: each instance is held in memory while it arrives, its header read
// and its pixels decoded into the volume's slices once it is complete, and
// its bytes dropped; the slices take their order when the last is in.
// Memory stays within about the volume's size (a 4-D series: the size of
// every volume, until the one asked for is kept). `reader` carries the
// reader's options (its path and series are ignored; volume and tilt
// correction count).
Volume OpenSeries(const Address& address, const ClientOptions& options,
                  const InputOptions& reader = {}, const ProgressCallback& progress = nullptr);
// The same retrieval giving every volume of a 4-D series, in order (one
// volume for a 3-D series): the series is retrieved once. `reader.volume`
// must be one of them (InputError as OpenSeries').
std::vector<Volume> OpenSeriesVolumes(const Address& address, const ClientOptions& options,
                                      const InputOptions& reader = {}, const ProgressCallback& progress = nullptr);

// What a server root or a study address holds, as QIDO-RS lists it: the
// studies matching `query` (the study's own record for a study address) and,
// for a study address, its series in Series Number order.
struct Listing {
  std::vector<StudyRecord> studies;
  std::vector<SeriesRecord> series;
};
Listing List(const Address& address, const ClientOptions& options, const StudyQuery& query = {});

// The series address that `choice` picks in a study address, as a folder's
// series are picked: a Series Instance UID, or a 0-based index in
// Series Number order; empty, the series with the most instances. A series
// address is returned as it is when `choice` is empty or its own UID.
Address ChooseSeries(const Address& address, const ClientOptions& options, const std::string& choice = "");

// What the command and the Python module connect with: the credentials of
// the environment (CredentialsFromEnvironment) and the default bounds.
ClientOptions OptionsFromEnvironment();

// Opens an input as the command and the Python module take it: a DICOMweb
// address (LooksLikeAddress) is retrieved with OpenSeries, a study address
// first giving the series `in.series` picks (ChooseSeries), with
// OptionsFromEnvironment; any other path goes to OpenVolume. Raw options
// with an address are refused.
Volume OpenInput(const InputOptions& in, const ProgressCallback& progress = nullptr);
// Every volume of the series at the address `in.path` (picked as OpenInput
// picks it), from one retrieval (OpenSeriesVolumes). InputError for a path
// that is not an address.
std::vector<Volume> OpenInputVolumes(const InputOptions& in, const ProgressCallback& progress = nullptr);

// The files of a series written by WriteDerivedSeries or WriteDicomSeries
// (the *.dcm files directly in `dir`, in name order), for store().
std::vector<std::string> SeriesFiles(const std::string& dir);

// The axial slices of a volume as the planes of a derived series, each where
// its own position along the stack puts it; a plane is copied from the
// volume (which must outlive the stack) when the writer asks for it.
PlaneStack SlicePlanes(const Volume& v);

// What StoreDerivedSeries stored: the new series' address (in the source's
// study, or the new study the writer made for a source that has none) and
// what the server said.
struct StoredSeries {
  Address address;
  int32_t instances = 0;  // sent
  StoreResult result;
};
// Makes `planes` a derived series of `source` (what WriteDerivedSeries
// writes: a new Series Instance UID in the source's study, frame of
// reference and patient), its instances encoded in memory, none written to
// disk, and stores it with one STOW-RS request at `to` (the server root, or
// the source's own study). InputError for an address that cannot take it (a series
// address, another study); OutputError, one line with the counts and the
// first reason codes, when the server did not keep every instance: when it
// refused some, or when its QIDO-RS listing of the series, searched once
// the store is done (and twice more within 1.5 s, for an archive that
// indexes in the background), holds fewer instances than it acknowledged.
StoredSeries StoreDerivedSeries(const Volume& source, const PlaneStack& planes,
                                const DerivedSeriesOptions& derived, const Address& to,
                                const ClientOptions& options);

}  // namespace tarvelin::toolkit::dicomweb

#endif  // TARVELIN_TOOLKIT_DICOMWEB_H_
