// The DICOMweb protocol in one place: QIDO-RS searches, WADO-RS retrieval
// of a series as a streamed multipart/related answer, STOW-RS stores, over
// cpp-httplib (https through OpenSSL, verified against the system's
// certificate store).
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "dicomweb_multipart.h"
#include "tarvelin/dicomweb.h"

namespace tarvelin::toolkit::dicomweb {
namespace {

using Json = nlohmann::json;

constexpr size_t kErrorBodyBytes = 4096;

std::string PercentEncode(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == '*') {
      out += char(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

std::string StatusText(int status) {
  switch (status) {
    case 400: return "400 Bad Request";
    case 401: return "401 Unauthorized";
    case 403: return "403 Forbidden";
    case 404: return "404 Not Found";
    case 406: return "406 Not Acceptable";
    case 409: return "409 Conflict";
    case 413: return "413 Payload Too Large";
    case 415: return "415 Unsupported Media Type";
    case 429: return "429 Too Many Requests";
    case 500: return "500 Internal Server Error";
    case 502: return "502 Bad Gateway";
    case 503: return "503 Service Unavailable";
    case 504: return "504 Gateway Timeout";
    default: return "HTTP " + std::to_string(status);
  }
}

bool RetryableStatus(int status) { return status == 429 || status == 502 || status == 503 || status == 504; }

bool RetryableError(httplib::Error e) {
  return e == httplib::Error::Connection || e == httplib::Error::ConnectionTimeout ||
         e == httplib::Error::Read || e == httplib::Error::Write || e == httplib::Error::SSLConnection;
}

std::string ErrorText(httplib::Error e, double ioTimeout, double connectTimeout) {
  auto secs = [](double s) {
    std::string t = std::to_string(s);
    t.erase(t.find_last_not_of('0') + 1);
    if (!t.empty() && t.back() == '.') t.pop_back();
    return t + " s";
  };
  switch (e) {
    case httplib::Error::Connection: return "cannot connect";
    case httplib::Error::ConnectionTimeout: return "no connection within " + secs(connectTimeout);
    case httplib::Error::Read: return "no answer within " + secs(ioTimeout) + " (or the connection broke)";
    case httplib::Error::Write: return "cannot send the request (timeout " + secs(ioTimeout) + " or connection broken)";
    case httplib::Error::SSLConnection: return "TLS connection failed";
    case httplib::Error::SSLLoadingCerts: return "cannot load the certificate store";
    case httplib::Error::SSLServerVerification: return "the server's certificate is not trusted";
    default: return httplib::to_string(e);
  }
}

// One value of a DICOM JSON attribute as text: strings, person names
// (their alphabetic form) and numbers; "" when absent.
std::string Text(const Json& item, const char* tag) {
  auto it = item.find(tag);
  if (it == item.end() || !it->is_object()) return {};
  auto value = it->find("Value");
  if (value == it->end() || !value->is_array()) return {};
  std::string out;
  for (const Json& v : *value) {
    std::string s;
    if (v.is_string()) {
      s = v.get<std::string>();
    } else if (v.is_number_integer()) {
      s = std::to_string(v.get<int64_t>());
    } else if (v.is_number()) {
      s = std::to_string(v.get<double>());
    } else if (v.is_object() && v.contains("Alphabetic") && v["Alphabetic"].is_string()) {
      s = v["Alphabetic"].get<std::string>();
    }
    if (!out.empty()) out += '\\';
    out += s;
  }
  return out;
}

int32_t Integer(const Json& item, const char* tag, int32_t absent) {
  auto it = item.find(tag);
  if (it == item.end() || !it->is_object()) return absent;
  auto value = it->find("Value");
  if (value == it->end() || !value->is_array() || value->empty()) return absent;
  const Json& v = (*value)[0];
  if (v.is_number_integer()) {
    int64_t n = v.get<int64_t>();
    return n < INT32_MIN || n > INT32_MAX ? absent : int32_t(n);
  }
  if (v.is_number()) {
    double d = v.get<double>();
    return std::isfinite(d) && std::abs(d) < 2e9 ? int32_t(d) : absent;
  }
  if (v.is_string()) {
    const std::string& s = v.get_ref<const std::string&>();
    char* end = nullptr;
    long n = std::strtol(s.c_str(), &end, 10);
    return end != s.c_str() && n >= INT32_MIN && n <= INT32_MAX ? int32_t(n) : absent;
  }
  return absent;
}

// The low-speed bound: the bytes of each window of `window` seconds must
// come at `minRate` bytes per second at least.
class SpeedGuard {
 public:
  SpeedGuard(double minRate, double window) : minRate_(minRate), window_(std::max(window, 0.001)) {}
  // False when the answer has become too slow.
  bool add(size_t n) {
    auto now = std::chrono::steady_clock::now();
    if (!started_) {
      started_ = true;
      windowStart_ = now;
    }
    bytes_ += n;
    double elapsed = std::chrono::duration<double>(now - windowStart_).count();
    if (elapsed < window_) return true;
    if (minRate_ > 0 && double(bytes_) < minRate_ * elapsed) return false;
    windowStart_ = now;
    bytes_ = 0;
    return true;
  }
  std::string why() const {
    char line[128];
    std::snprintf(line, sizeof line, "the answer comes slower than %.0f bytes/s (for %.0f s)", minRate_, window_);
    return line;
  }

 private:
  double minRate_, window_;
  bool started_ = false;
  std::chrono::steady_clock::time_point windowStart_;
  uint64_t bytes_ = 0;
};

// Counts instances and bytes for the progress callback on the way to the
// caller's sink.
class CountingSink : public InstanceSink {
 public:
  CountingSink(InstanceSink& inner, const ProgressCallback& progress, RetrieveProgress& state)
      : inner_(inner), progress_(progress), state_(state) {}
  void begin(int32_t index) override { inner_.begin(index); }
  void write(const char* data, size_t size) override { inner_.write(data, size); }
  void end() override {
    inner_.end();
    ++state_.instances;
    if (progress_) progress_(state_);
  }
  void reset() override { inner_.reset(); }

 private:
  InstanceSink& inner_;
  const ProgressCallback& progress_;
  RetrieveProgress& state_;
};

// The parts of a STOW-RS body: boundary lines and headers held as text,
// files read as the client asks for their bytes, instances in memory sent
// from where they are.
class StoreBody {
 public:
  StoreBody(const std::vector<std::string>& files, const std::vector<std::string>& instances,
            const std::string& boundary) {
    uint64_t offset = 0;
    auto part = [&](const std::string& file, const std::string* bytes, uint64_t size) {
      std::string head = "--" + boundary + "\r\nContent-Type: application/dicom\r\nContent-Length: " +
                         std::to_string(size) + "\r\n\r\n";
      pieces_.push_back({offset, head, {}, nullptr, head.size()});
      offset += head.size();
      pieces_.push_back({offset, {}, file, bytes, size});
      offset += size;
      pieces_.push_back({offset, "\r\n", {}, nullptr, 2});
      offset += 2;
    };
    for (const std::string& f : files) {
      std::error_code ec;
      uint64_t size = std::filesystem::file_size(f, ec);
      if (ec) throw InputError("STOW-RS: cannot read " + f + ": " + ec.message());
      part(f, nullptr, size);
    }
    for (const std::string& bytes : instances) part({}, &bytes, bytes.size());
    std::string tail = "--" + boundary + "--\r\n";
    pieces_.push_back({offset, tail, {}, nullptr, tail.size()});
    size_ = offset + tail.size();
  }
  uint64_t size() const { return size_; }

  // Writes bytes from `offset` (up to `length`) to the sink.
  bool provide(uint64_t offset, uint64_t length, httplib::DataSink& sink) {
    auto it = std::upper_bound(pieces_.begin(), pieces_.end(), offset,
                               [](uint64_t o, const Piece& p) { return o < p.offset; });
    if (it == pieces_.begin()) return false;
    const Piece& p = *std::prev(it);
    uint64_t within = offset - p.offset;
    uint64_t n = std::min<uint64_t>({length, p.size - within, uint64_t(1) << 20});
    if (p.bytes) return sink.write(p.bytes->data() + within, size_t(n));
    if (p.file.empty()) return sink.write(p.text.data() + within, size_t(n));
    if (openFile_ != p.file) {
      in_ = std::ifstream(p.file, std::ios::binary);
      openFile_ = p.file;
    }
    buffer_.resize(size_t(n));
    in_.seekg(std::streamoff(within));
    if (!in_.read(buffer_.data(), std::streamsize(n))) {
      error_ = "cannot read " + p.file;
      return false;
    }
    return sink.write(buffer_.data(), size_t(n));
  }
  const std::string& error() const { return error_; }

 private:
  struct Piece {
    uint64_t offset;
    std::string text;   // boundary and headers
    std::string file;   // or a file's bytes
    const std::string* bytes;  // or an instance in memory
    uint64_t size;
  };
  std::vector<Piece> pieces_;
  uint64_t size_ = 0;
  std::string openFile_;
  std::ifstream in_;
  std::vector<char> buffer_;
  std::string error_;
};

std::string RandomBoundary() {
  std::random_device rd;
  std::string b = "tarvelin-";
  static const char* hex = "0123456789abcdef";
  for (int i = 0; i < 32; ++i) b += hex[rd() & 15];
  return b;
}

}  // namespace

struct Client::Impl {
  Address server;
  ClientOptions options;
  std::unique_ptr<httplib::Client> http;

  httplib::Client& connection() {
    if (http) return *http;
    http = std::make_unique<httplib::Client>(server.origin());
    if (!http->is_valid()) throw InputError("DICOMweb " + server.str() + ": cannot set up the connection");
    auto split = [](double s) {
      double whole = std::floor(std::max(0.0, s));
      return std::pair<time_t, time_t>(time_t(whole), time_t((std::max(0.0, s) - whole) * 1e6));
    };
    auto [cs, cu] = split(options.connectTimeoutSeconds);
    auto [is, iu] = split(options.ioTimeoutSeconds);
    http->set_connection_timeout(cs, cu);
    http->set_read_timeout(is, iu);
    http->set_write_timeout(is, iu);
    http->set_keep_alive(true);
    http->set_follow_location(false);  // a redirect to another host is reported, never followed
    if (server.scheme == "https") {
      http->enable_server_certificate_verification(true);
      if (!options.caFile.empty()) http->set_ca_cert_path(options.caFile);
    }
    const Credentials& c = options.credentials;
    if (c.kind == Credentials::Kind::kBasic) http->set_basic_auth(c.user, c.password);
    if (c.kind == Credentials::Kind::kBearer) http->set_bearer_token_auth(c.token);
    return *http;
  }

  [[noreturn]] void fail(const std::string& what, const std::string& why) const {
    throw InputError("DICOMweb " + what + ": " + why);
  }

  std::string statusError(int status, const httplib::Headers& headers) const {
    std::string s = StatusText(status);
    if (status == 401) {
      s += options.credentials.kind == Credentials::Kind::kNone
               ? " (no credentials: set TARVELIN_DICOMWEB_AUTH or TARVELIN_DICOMWEB_AUTH_FILE)"
               : " (the server refused the credentials)";
    } else if (status >= 300 && status < 400) {
      auto loc = headers.find("Location");
      s += " redirect";
      if (loc != headers.end()) {
        // Only the target's origin: its path may carry anything.
        std::string l = loc->second;
        size_t start = l.find("://");
        size_t end = start == std::string::npos ? 0 : l.find('/', start + 3);
        s += " to " + (start == std::string::npos ? std::string("a relative path") : l.substr(0, end));
      }
      s += ", not followed";
    }
    return s;
  }

  void pause(int attempt) const {
    double s = options.retryPauseSeconds * std::pow(2.0, attempt);
    std::this_thread::sleep_for(std::chrono::duration<double>(std::min(s, 30.0)));
  }

  // A GET whose whole answer (JSON) is kept, up to maxJsonBytes. Returns
  // the status (2xx) and body.
  std::pair<int, std::string> getJson(const std::string& target, const std::string& what) {
    httplib::Headers headers = {{"Accept", "application/dicom+json, application/json"}};
    for (int attempt = 0;; ++attempt) {
      std::string body;
      bool tooLarge = false, tooSlow = false;
      SpeedGuard speed(options.minBytesPerSecond, options.ioTimeoutSeconds);
      int status = 0;
      httplib::Headers answerHeaders;
      auto res = connection().Get(
          target, headers,
          [&](const httplib::Response& r) {
            status = r.status;
            answerHeaders = r.headers;
            return true;
          },
          [&](const char* data, size_t n) {
            if (!speed.add(n)) {
              tooSlow = true;
              return false;
            }
            size_t limit = status / 100 == 2 ? size_t(options.maxJsonBytes) : kErrorBodyBytes;
            if (body.size() + n > limit) {
              if (status / 100 != 2) return true;  // an error page: its start is enough
              tooLarge = true;
              return false;
            }
            body.append(data, n);
            return true;
          });
      if (tooLarge) fail(what, "answer larger than " + std::to_string(options.maxJsonBytes) + " bytes");
      if (tooSlow) fail(what, speed.why());
      if (!res) {
        if (RetryableError(res.error()) && attempt < options.retries) {
          http.reset();
          pause(attempt);
          continue;
        }
        fail(what, ErrorText(res.error(), options.ioTimeoutSeconds, options.connectTimeoutSeconds) +
                       (attempt ? " (" + std::to_string(attempt + 1) + " attempts)" : ""));
      }
      if (status == 0) status = res->status;  // no handler call for an answer without a body
      if (RetryableStatus(status) && attempt < options.retries) {
        pause(attempt);
        continue;
      }
      if (status / 100 != 2) fail(what, statusError(status, answerHeaders));
      return {status, body};
    }
  }

  Json parseList(const std::string& body, int status, const std::string& what) const {
    if (status == 204 || body.empty()) return Json::array();
    Json j = Json::parse(body, nullptr, false);
    if (j.is_discarded()) fail(what, "the answer is not JSON");
    if (!j.is_array() || !std::all_of(j.begin(), j.end(), [](const Json& e) { return e.is_object(); })) {
      fail(what, "the answer is not a QIDO-RS list of datasets");
    }
    return j;
  }
};

Client::Client(const Address& server, ClientOptions options) : impl_(std::make_unique<Impl>()) {
  impl_->server = server;
  impl_->server.study.clear();
  impl_->server.series.clear();
  impl_->options = std::move(options);
}

Client::~Client() = default;

std::vector<StudyRecord> Client::searchStudies(const StudyQuery& query) {
  std::string target = impl_->server.path("/studies");
  std::string q = "includefield=00081030&includefield=00080061&includefield=00201206&includefield=00201208";
  if (!query.studyUid.empty()) q += "&StudyInstanceUID=" + PercentEncode(query.studyUid);
  if (!query.patientId.empty()) q += "&PatientID=" + PercentEncode(query.patientId);
  if (!query.studyDate.empty()) q += "&StudyDate=" + PercentEncode(query.studyDate);
  if (!query.modality.empty()) q += "&ModalitiesInStudy=" + PercentEncode(query.modality);
  if (query.limit > 0) q += "&limit=" + std::to_string(query.limit);
  std::string what = impl_->server.origin() + target;
  auto [status, body] = impl_->getJson(target + "?" + q, what);
  Json list = impl_->parseList(body, status, what);
  std::vector<StudyRecord> out;
  for (const Json& item : list) {
    StudyRecord s;
    s.uid = Text(item, "0020000D");
    if (s.uid.empty()) impl_->fail(what, "a study without a Study Instance UID in the answer");
    s.patientId = Text(item, "00100020");
    s.patientName = Text(item, "00100010");
    s.date = Text(item, "00080020");
    s.description = Text(item, "00081030");
    s.accession = Text(item, "00080050");
    s.modalities = Text(item, "00080061");
    s.series = Integer(item, "00201206", -1);
    s.instances = Integer(item, "00201208", -1);
    out.push_back(std::move(s));
  }
  return out;
}

std::vector<SeriesRecord> Client::searchSeries(const std::string& studyUid) {
  std::string target = impl_->server.path("/studies/" + PercentEncode(studyUid) + "/series");
  std::string what = impl_->server.origin() + target;
  auto [status, body] =
      impl_->getJson(target + "?includefield=0008103E&includefield=00200011&includefield=00201209", what);
  Json list = impl_->parseList(body, status, what);
  std::vector<SeriesRecord> out;
  for (const Json& item : list) {
    SeriesRecord s;
    s.studyUid = Text(item, "0020000D");
    if (s.studyUid.empty()) s.studyUid = studyUid;
    s.uid = Text(item, "0020000E");
    if (s.uid.empty()) impl_->fail(what, "a series without a Series Instance UID in the answer");
    s.modality = Text(item, "00080060");
    s.description = Text(item, "0008103E");
    s.number = Integer(item, "00200011", 0);
    s.instances = Integer(item, "00201209", -1);
    out.push_back(std::move(s));
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const SeriesRecord& a, const SeriesRecord& b) { return a.number < b.number; });
  return out;
}

int32_t Client::retrieveSeries(const std::string& studyUid, const std::string& seriesUid,
                               InstanceSink& sink, const ProgressCallback& progress,
                               int32_t expectedInstances) {
  Impl& m = *impl_;
  std::string target = m.server.path("/studies/" + PercentEncode(studyUid) + "/series/" + PercentEncode(seriesUid));
  std::string what = m.server.origin() + target;
  // As stored (transfer-syntax=*): the readers decode what GDCM decodes,
  // and the server need not transcode. No compression of the stream:
  // pixel data hardly shrinks and the server's time would go into it.
  httplib::Headers headers = {
      {"Accept", "multipart/related; type=\"application/dicom\"; transfer-syntax=*"},
      {"Accept-Encoding", "identity"}};
  for (int attempt = 0;; ++attempt) {
    RetrieveProgress state;
    state.expectedInstances = expectedInstances;
    CountingSink counting(sink, progress, state);
    std::unique_ptr<dicomweb_detail::MultipartParser> parser;
    std::exception_ptr failure;
    std::string errorBody;
    bool tooSlow = false;
    SpeedGuard speed(m.options.minBytesPerSecond, m.options.ioTimeoutSeconds);
    int status = 0;
    httplib::Headers answerHeaders;
    if (attempt > 0) sink.reset();
    if (progress) progress(state);
    auto res = m.connection().Get(
        target, headers,
        [&](const httplib::Response& r) {
          status = r.status;
          answerHeaders = r.headers;
          if (status != 200) return true;  // the error page is read below
          std::string type = r.get_header_value("Content-Type");
          auto boundary = dicomweb_detail::MultipartBoundary(type);
          if (!boundary) {
            std::string shown = type.substr(0, type.find(';'));
            failure = std::make_exception_ptr(std::runtime_error(
                shown.empty() ? "the answer has no Content-Type"
                              : "the answer is " + shown.substr(0, 80) + ", not multipart/related with a boundary"));
            return false;
          }
          if (r.has_header("Content-Length")) {
            state.expectedBytes = std::strtoull(r.get_header_value("Content-Length").c_str(), nullptr, 10);
          }
          parser = std::make_unique<dicomweb_detail::MultipartParser>(*boundary, "application/dicom", counting,
                                                                      m.options.maxInstanceBytes);
          return true;
        },
        [&](const char* data, size_t n) {
          if (!speed.add(n)) {
            tooSlow = true;
            return false;
          }
          if (!parser) {
            if (errorBody.size() < kErrorBodyBytes) errorBody.append(data, std::min(n, kErrorBodyBytes));
            return true;
          }
          try {
            state.bytes += n;
            parser->feed(data, n);
            return true;
          } catch (...) {
            failure = std::current_exception();
            return false;
          }
        });
    if (failure) {
      try {
        std::rethrow_exception(failure);
      } catch (const InputError&) {
        throw;
      } catch (const std::exception& e) {
        m.fail(what, e.what());
      }
    }
    if (tooSlow) m.fail(what, speed.why());
    if (!res) {
      // A failure on the way (after some parts, perhaps): the sink starts over.
      if (RetryableError(res.error()) && attempt < m.options.retries) {
        m.http.reset();
        m.pause(attempt);
        continue;
      }
      std::string why = ErrorText(res.error(), m.options.ioTimeoutSeconds, m.options.connectTimeoutSeconds);
      if (parser && parser->parts() > 0) why += " after " + std::to_string(parser->parts()) + " instance(s)";
      if (attempt) why += " (" + std::to_string(attempt + 1) + " attempts)";
      m.fail(what, why);
    }
    if (status == 0) status = res->status;  // no handler call for an answer without a body
    if (RetryableStatus(status) && attempt < m.options.retries) {
      m.pause(attempt);
      continue;
    }
    if (status == 204) m.fail(what, "the server has no instances of this series (204 No Content)");
    if (status != 200) m.fail(what, m.statusError(status, answerHeaders));
    if (!parser) m.fail(what, "the answer has no body");
    try {
      parser->finish();
    } catch (const std::exception& e) {
      m.fail(what, e.what());
    }
    if (parser->parts() == 0) m.fail(what, "the answer holds no instance");
    return parser->parts();
  }
}

StoreResult Client::store(const std::vector<std::string>& files, const std::string& studyUid) {
  return storeParts(files, {}, studyUid);
}

StoreResult Client::storeInstances(const std::vector<std::string>& instances, const std::string& studyUid) {
  return storeParts({}, instances, studyUid);
}

StoreResult Client::storeParts(const std::vector<std::string>& files, const std::vector<std::string>& instances,
                               const std::string& studyUid) {
  Impl& m = *impl_;
  std::string target = m.server.path(studyUid.empty() ? "/studies" : "/studies/" + PercentEncode(studyUid));
  std::string what = m.server.origin() + target;
  const size_t count = files.size() + instances.size();
  if (count == 0) m.fail(what, "nothing to store");
  std::string boundary = RandomBoundary();
  httplib::Headers headers = {{"Accept", "application/dicom+json, application/json"}};
  std::string contentType = "multipart/related; type=\"application/dicom\"; boundary=" + boundary;
  for (int attempt = 0;; ++attempt) {
    StoreBody body(files, instances, boundary);
    std::string answer;
    bool tooLarge = false, tooSlow = false;
    SpeedGuard speed(m.options.minBytesPerSecond, m.options.ioTimeoutSeconds);
    int status = 0;
    httplib::Headers answerHeaders;
    // cpp-httplib's Post with a content provider has no response handler:
    // the answer is bounded through the request's own receiver instead.
    httplib::Request req;
    req.method = "POST";
    req.path = target;
    req.headers = headers;
    req.headers.emplace("Content-Type", contentType);
    req.content_length_ = size_t(body.size());
    req.content_provider_ = [&](size_t offset, size_t length, httplib::DataSink& sink) {
      return body.provide(offset, length, sink);
    };
    req.response_handler = [&](const httplib::Response& r) {
      status = r.status;
      answerHeaders = r.headers;
      return true;
    };
    req.content_receiver = [&](const char* data, size_t n, uint64_t, uint64_t) {
      if (!speed.add(n)) {
        tooSlow = true;
        return false;
      }
      const bool dataset = status / 100 == 2 || status == 400 || status == 409;
      size_t limit = dataset ? size_t(m.options.maxJsonBytes) : kErrorBodyBytes;
      if (answer.size() + n > limit) {
        if (!dataset) return true;
        tooLarge = true;
        return false;
      }
      answer.append(data, n);
      return true;
    };
    httplib::Response res;
    httplib::Error err = httplib::Error::Success;
    bool sent = m.connection().send(req, res, err);
    if (!body.error().empty()) m.fail(what, body.error());
    if (tooLarge) m.fail(what, "answer larger than " + std::to_string(m.options.maxJsonBytes) + " bytes");
    if (tooSlow) m.fail(what, speed.why());
    if (!sent) {
      if (RetryableError(err) && attempt < m.options.retries) {
        m.http.reset();
        m.pause(attempt);
        continue;
      }
      m.fail(what, ErrorText(err, m.options.ioTimeoutSeconds, m.options.connectTimeoutSeconds) +
                       (attempt ? " (" + std::to_string(attempt + 1) + " attempts)" : ""));
    }
    if (status == 0) status = res.status;
    if (RetryableStatus(status) && attempt < m.options.retries) {
      m.pause(attempt);
      continue;
    }
    // 200 all stored, 202 some refused or with warnings, 409 (or 400, as
    // Orthanc answers) all refused: each says which in the answer.
    const bool refusal = status == 400 || status == 409;
    if (status != 200 && status != 202 && !refusal) m.fail(what, m.statusError(status, answerHeaders));
    if (refusal && answer.empty()) m.fail(what, m.statusError(status, answerHeaders));
    StoreResult out;
    Json j = answer.empty() ? Json::object() : Json::parse(answer, nullptr, false);
    if (j.is_array() && j.size() == 1) j = j[0];
    if (j.is_discarded() || !j.is_object()) m.fail(what, StatusText(status) + ", and the answer is not a STOW-RS dataset");
    auto items = [&](const char* tag) -> const Json* {
      auto it = j.find(tag);
      if (it == j.end() || !it->is_object()) return nullptr;
      auto v = it->find("Value");
      return v != it->end() && v->is_array() ? &*v : nullptr;
    };
    if (const Json* ok = items("00081199")) out.accepted = int32_t(ok->size());
    if (const Json* bad = items("00081198")) {
      out.refused = int32_t(bad->size());
      for (const Json& item : *bad) {
        if (!item.is_object()) continue;
        std::string uid = Text(item, "00081155");
        int32_t reason = Integer(item, "00081197", -1);
        char code[16];
        std::snprintf(code, sizeof code, "0x%04X", unsigned(reason < 0 ? 0 : reason));
        out.failureReasons.push_back((uid.empty() ? std::string("?") : uid) + ": reason " +
                                     (reason < 0 ? std::string("not given") : std::string(code)));
      }
    }
    out.retrieveUrl = Text(j, "00081190");
    // A refusal whole that lists nothing: every instance not accepted was refused.
    if (refusal && out.refused == 0) out.refused = int32_t(count) - out.accepted;
    return out;
  }
}

std::vector<std::string> SeriesFiles(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    if (e.is_regular_file() && e.path().extension() == ".dcm") out.push_back(e.path().string());
  }
  if (ec) throw InputError(dir + ": " + ec.message());
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace tarvelin::toolkit::dicomweb
