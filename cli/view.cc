#include "view.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <httplib.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <iostream>
#include <list>
#include <mutex>
#include <random>
#include <semaphore>
#include <set>
#include <sstream>
#include <thread>
#include <type_traits>
#include <variant>

#include "tarvelin/plan.h"
#include "tarvelin/render.h"
#include "tarvelin/geometry.h"
#include "tarvelin/view.h"
#include "tarvelin/io.h"
#include "tarvelin/output_file.h"
#include "view_assets.h"
#include "view_frame.h"

extern char** environ;

namespace tarvelin::cli {

using namespace tarvelin::toolkit;

bool IsLoopback(const std::string& a) {
  if (a == "localhost") return true;
  in_addr v4{};
  if (inet_pton(AF_INET, a.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, a.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

bool HostAllowed(const std::string& host, int port, bool allowRemote) {
  const std::string suffix = ":" + std::to_string(port);
  if (host.size() <= suffix.size() || host.compare(host.size() - suffix.size(), suffix.size(), suffix))
    return false;
  std::string name = host.substr(0, host.size() - suffix.size());
  if (name == "localhost" || name == "127.0.0.1" || name == "[::1]") return true;
  if (!allowRemote) return false;
  if (name.size() > 2 && name.front() == '[' && name.back() == ']') {
    in6_addr v6{};
    return inet_pton(AF_INET6, name.substr(1, name.size() - 2).c_str(), &v6) == 1;
  }
  in_addr v4{};
  return inet_pton(AF_INET, name.c_str(), &v4) == 1;
}

// The browser module's package: what wasm/build.sh assembles and the
// server serves under /wasm/, these files only. The first kRequiredWasmFiles
// make a package; the threaded build is optional (without it the page loads
// the single-threaded one).
constexpr int kRequiredWasmFiles = 5;
constexpr const char* kWasmFiles[] = {"tarvelin.js",
                                      "tarvelin-simd128.js",
                                      "tarvelin-simd128.wasm",
                                      "tarvelin-scalar.js",
                                      "tarvelin-scalar.wasm",
                                      "tarvelin-simd128-threads.js",
                                      "tarvelin-simd128-threads.wasm",
                                      "tarvelin-simd128-threads.worker.js"};

bool IsWasmPackage(const std::string& dir) {
  std::error_code ec;
  for (int i = 0; i < kRequiredWasmFiles; ++i)
    if (!std::filesystem::is_regular_file(std::filesystem::path(dir) / kWasmFiles[i], ec)) return false;
  return true;
}

std::string DefaultWasmPackage(const std::string& exeDir, const std::string& installed,
                               const std::string& buildDir, const std::string& buildPackage) {
  namespace fs = std::filesystem;
  if (exeDir.empty()) return "";
  const fs::path mine = fs::path(exeDir) / installed;
  if (!installed.empty() && IsWasmPackage(mine.string())) return mine.lexically_normal().string();
  std::error_code ec;
  if (!buildDir.empty() && !buildPackage.empty() && fs::equivalent(exeDir, buildDir, ec) &&
      IsWasmPackage(buildPackage))
    return buildPackage;
  return "";
}

namespace {

using json::JsonString;
using json::JsonVec;
using json::Num;

// ------------------------------------------------------- connection queue

// httplib hands every accepted connection to this queue. A fixed set of
// workers serves them; a connection that finds `limit` others open or
// waiting is still read, but answered 503 at once and closed.
class ConnectionQueue : public httplib::TaskQueue {
 public:
  ConnectionQueue(size_t workers, size_t limit) : limit_(limit) {
    for (size_t i = 0; i < workers; ++i) threads_.emplace_back([this] { Work(); });
  }
  void enqueue(std::function<void()> fn) override {
    {
      std::lock_guard<std::mutex> l(m_);
      const bool over = open_ >= limit_;
      ++open_;
      jobs_.push_back([this, fn = std::move(fn), over] {
        overloaded_ = over;
        fn();
        overloaded_ = false;
        std::lock_guard<std::mutex> l2(m_);
        --open_;
      });
    }
    cv_.notify_one();
  }
  void shutdown() override {
    {
      std::lock_guard<std::mutex> l(m_);
      stop_ = true;
    }
    cv_.notify_all();
    for (auto& t : threads_) t.join();
  }
  static bool overloaded() { return overloaded_; }

 private:
  void Work() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock<std::mutex> l(m_);
        cv_.wait(l, [&] { return stop_ || !jobs_.empty(); });
        if (jobs_.empty()) return;
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      job();
    }
  }
  static thread_local bool overloaded_;
  const size_t limit_;
  size_t open_ = 0;
  bool stop_ = false;
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  std::vector<std::thread> threads_;
};
thread_local bool ConnectionQueue::overloaded_ = false;

// ----------------------------------------------------------------- server

std::string RandomToken() {
  std::random_device rd;
  std::string t;
  static const char* kHex = "0123456789abcdef";
  for (int i = 0; i < 8; ++i) {
    uint32_t w = rd();
    for (int j = 0; j < 8; ++j, w >>= 4) t += kHex[w & 15];
  }
  return t;
}

bool SameSecret(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  unsigned char d = 0;
  for (size_t i = 0; i < a.size(); ++i) d |= (unsigned char)(a[i] ^ b[i]);
  return d == 0;
}

std::string CookieValue(const std::string& header, const std::string& name) {
  size_t pos = 0;
  while (pos < header.size()) {
    size_t end = header.find(';', pos);
    if (end == std::string::npos) end = header.size();
    std::string part = header.substr(pos, end - pos);
    const size_t b = part.find_first_not_of(' ');
    if (b != std::string::npos) part = part.substr(b);
    if (part.size() > name.size() && part.compare(0, name.size(), name) == 0 &&
        part[name.size()] == '=')
      return part.substr(name.size() + 1);
    pos = end + 1;
  }
  return {};
}

void WidenBacklog(int port);

// The 8-bit value of every stored value under one window, made by the
// toolkit's ApplyWindow itself (one image holding all 65536 values), so a
// frame windowed through it is ApplyWindow's frame to the bit. A table
// lookup per pixel instead of a floor per pixel: a 1280x1280 frame took
// 18 ms to window, now under 1 ms.
using WindowTable = std::vector<uint8_t>;  // index: value + 32768

class WindowTables {
 public:
  std::shared_ptr<const WindowTable> Get(const Window& w) {
    std::lock_guard<std::mutex> l(m_);
    for (auto it = tables_.begin(); it != tables_.end(); ++it)
      if (it->first.width == w.width && it->first.level == w.level) {
        tables_.splice(tables_.begin(), tables_, it);  // most recent first
        return it->second;
      }
    Image all;
    all.width = 65536;
    all.height = 1;
    all.pixels.resize(65536);
    for (int32_t v = 0; v < 65536; ++v) all.pixels[size_t(v)] = int16_t(v - 32768);
    auto table = std::make_shared<const WindowTable>(ApplyWindow(all, w).pixels);
    tables_.emplace_front(w, table);
    // A window drag makes a new window per step; the last few are kept.
    if (tables_.size() > kKept) tables_.pop_back();
    return table;
  }

 private:
  static constexpr size_t kKept = 8;
  std::mutex m_;
  std::list<std::pair<Window, std::shared_ptr<const WindowTable>>> tables_;
};

class ViewServer {
 public:
  ViewServer(const ViewOptions& o, std::ostream& err)
      : options_(o), err_(err), token_(RandomToken()) {
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    bands_ = o.threads > 0 ? o.threads : int(std::min(4u, cores));
    renderSlots_ = int(std::clamp(cores / unsigned(bands_), 1u, 8u));
    renders_ = std::make_unique<std::counting_semaphore<64>>(renderSlots_);
  }

  // The DICOM series under the input (none for other inputs) and the one
  // the input options choose: by UID or index, else the one with the most
  // images, as the reader picks it.
  void FindSeries() {
    if (options_.in.input.empty()) return;
    try {
      series_ = ListDicomSeries(options_.in.input);
    } catch (const std::exception&) {
      series_.clear();  // not DICOM: the reader will say what it is
      return;
    }
    const std::string& want = options_.in.series;
    seriesIndex_ = 0;
    for (size_t n = 0; n < series_.size(); ++n) {
      if (want.empty() ? series_[n].images > series_[size_t(seriesIndex_)].images
                       : series_[n].uid == want || want == std::to_string(n)) {
        seriesIndex_ = int(n);
        if (!want.empty()) break;
      }
    }
  }

  // Reads the volume (series `index` of a DICOM input, -1: as the options
  // say). The first failure ends the run; a failed switch of series leaves
  // its message in the info and keeps serving.
  void LoadVolume(int index, bool first) {
    try {
      InputArgs in = options_.in;
      if (index >= 0) in.series = std::to_string(index);
      auto v = std::make_shared<const Volume>(cli::LoadVolume(in));
      std::lock_guard<std::mutex> l(volumeMutex_);
      volume_ = std::move(v);
      phantom_ = options_.in.input.empty();
      if (index >= 0) seriesIndex_ = index;
      loadError_.clear();
      state_ = kReady;
    } catch (const std::exception& e) {
      {
        std::lock_guard<std::mutex> l(volumeMutex_);
        loadError_ = e.what();
        // A series that cannot be read leaves the one shown before.
        state_ = volume_ ? kReady : kFailed;
      }
      if (!first) return;
      // A volume that cannot be read ends the run (exit 1 with its message).
      while (!http_.is_running() && !stopped_) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      http_.stop();
    }
  }

  // Binds, prints the URL and serves until Stop().
  void Serve(std::ostream& out, const std::function<void(const std::string&)>& onUrl) {
    http_.new_task_queue = [this] {
      return new ConnectionQueue(size_t(std::max(8, options_.connections / 4)),
                                 size_t(options_.connections));
    };
    http_.set_tcp_nodelay(true);  // header and body go out at once, no delayed-ACK stall
    http_.set_payload_max_length(4096);
    http_.set_keep_alive_max_count(1000);
    http_.set_keep_alive_timeout(5);
    http_.set_read_timeout(5, 0);
    http_.set_write_timeout(10, 0);
    http_.set_default_headers({{"Cache-Control", "no-store"},
                               {"X-Content-Type-Options", "nosniff"},
                               {"Referrer-Policy", "no-referrer"},
                               {"X-Frame-Options", "DENY"},
                               // Cross-origin isolated: the page may share
                               // WebAssembly memory with its workers (the
                               // module's threaded build). Nothing here is
                               // loaded from or by another origin.
                               {"Cross-Origin-Opener-Policy", "same-origin"},
                               {"Cross-Origin-Embedder-Policy", "require-corp"},
                               {"Cross-Origin-Resource-Policy", "same-origin"}});
    http_.set_pre_routing_handler(
        [this](const httplib::Request& q, httplib::Response& s) { return Gate(q, s); });
    http_.Get("/api/info", [this](const httplib::Request&, httplib::Response& s) { Info(s); });
    http_.Get("/api/volume", [this](const httplib::Request&, httplib::Response& s) { VolumeHandler(s); });
    http_.Get("/wasm/.*", [this](const httplib::Request& q, httplib::Response& s) { WasmHandler(q, s); });
    http_.Get("/api/series",
              [this](const httplib::Request& q, httplib::Response& s) { SeriesHandler(q, s); });
    http_.Get("/api/frame",
              [this](const httplib::Request& q, httplib::Response& s) { FrameHandler(q, s); });
    http_.Get(".*", [this](const httplib::Request& q, httplib::Response& s) { Asset(q, s); });
    http_.set_exception_handler([](const httplib::Request&, httplib::Response& s, std::exception_ptr) {
      s.status = 500;
      s.set_content("internal error\n", "text/plain");
    });
    http_.set_error_handler([](const httplib::Request&, httplib::Response& s) {
      if (s.body.empty()) s.set_content(std::to_string(s.status) + "\n", "text/plain");
    });

    if (options_.port == 0) {
      port_ = http_.bind_to_any_port(options_.bind);
      if (port_ <= 0) throw std::runtime_error("cannot listen on " + options_.bind);
    } else {
      if (!http_.bind_to_port(options_.bind, options_.port))
        throw std::runtime_error("cannot listen on " + options_.bind + " port " +
                                 std::to_string(options_.port) + " (in use?)");
      port_ = options_.port;
    }
    WidenBacklog(port_);
    const std::string hostPart =
        options_.bind.find(':') != std::string::npos ? "[" + options_.bind + "]" : options_.bind;
    url_ = "http://" + (IsLoopback(options_.bind) && options_.bind != "::1" ? std::string("127.0.0.1")
                                                                             : hostPart) +
           ":" + std::to_string(port_) + "/?token=" + token_;
    cookie_ = "tarvelin_" + std::to_string(port_);
    out << "tarvelin view: " << url_ << "\n" << std::flush;
    if (onUrl) onUrl(url_);
    loader_ = std::thread([this] {
      FindSeries();
      LoadVolume(series_.size() > 1 ? seriesIndex_ : -1, true);
    });
    http_.listen_after_bind();
    stopped_ = true;
    std::unique_lock<std::mutex> l(volumeMutex_);
    std::thread loader = std::move(loader_);
    l.unlock();
    if (loader.joinable()) loader.join();
    l.lock();
    if (state_ == kFailed) throw std::runtime_error(loadError_);
  }

  // From another thread; waits until the server listens, so that a stop
  // that comes first is not lost.
  void Stop() {
    while (!http_.is_running() && !stopped_) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    http_.stop();
  }
  const std::string& url() const { return url_; }

 private:
  enum State { kLoading, kReady, kFailed };

  static void Fail(httplib::Response& s, int status, const std::string& msg) {
    s.status = status;
    s.set_content(msg + "\n", "text/plain; charset=utf-8");
  }

  // Every request passes here first: connection limit, Host, method, token,
  // known paths. Unhandled lets the request reach its route.
  httplib::Server::HandlerResponse Gate(const httplib::Request& q, httplib::Response& s) {
    using R = httplib::Server::HandlerResponse;
    if (ConnectionQueue::overloaded()) {
      s.set_header("Retry-After", "1");
      Fail(s, 503, "too many open connections");
      return R::Handled;
    }
    if (q.get_header_value_count("Host") != 1 ||
        !HostAllowed(q.get_header_value("Host"), port_, options_.allowRemote)) {
      Fail(s, 403, "wrong Host");
      return R::Handled;
    }
    if (q.method != "GET") {
      Fail(s, 405, "only GET");
      return R::Handled;
    }
    bool authorised = SameSecret(q.get_header_value("X-Tarvelin-Token"), token_) ||
                      SameSecret(CookieValue(q.get_header_value("Cookie"), cookie_), token_);
    if (!authorised && q.path == "/" && q.get_param_value_count("token") == 1 &&
        SameSecret(q.get_param_value("token"), token_)) {
      // The token from the printed URL becomes a cookie that only this
      // origin sends back; the page then drops it from the address bar.
      s.set_header("Set-Cookie", cookie_ + "=" + token_ + "; Path=/; HttpOnly; SameSite=Strict");
      authorised = true;
    }
    if (!authorised) {
      Fail(s, 403, "missing or wrong token");
      return R::Handled;
    }
    if (q.path == "/api/info" || q.path == "/api/frame" || q.path == "/api/series" ||
        q.path == "/api/volume" || WasmFile(q.path))
      return R::Unhandled;
    if (!FindAsset(q.path == "/" ? "/index.html" : q.path)) {
      Fail(s, 404, "not found");
      return R::Handled;
    }
    return R::Unhandled;
  }

  void Asset(const httplib::Request& q, httplib::Response& s) {
    const EmbeddedAsset* a = FindAsset(q.path == "/" ? "/index.html" : q.path);
    if (!a) return Fail(s, 404, "not found");
    if (std::strcmp(a->type, "text/html; charset=utf-8") == 0)
      s.set_header("Content-Security-Policy",
                   "default-src 'none'; script-src 'self' 'wasm-unsafe-eval'; style-src 'self'; img-src 'self' "
                   "data: blob:; connect-src 'self'; frame-ancestors 'none'; base-uri 'none'; "
                   "form-action 'none'");
    s.set_content(reinterpret_cast<const char*>(a->data), a->size, a->type);
  }

  void Info(httplib::Response& s) {
    std::lock_guard<std::mutex> l(volumeMutex_);
    if (state_ == kLoading) {
      s.set_content("{\"state\":\"loading\"}", "application/json");
      return;
    }
    if (state_ == kFailed) {
      s.set_content("{\"state\":\"failed\",\"error\":" + JsonString(loadError_) + "}",
                    "application/json");
      return;
    }
    if (!volume_) return Fail(s, 503, "no volume");
    const Volume& v = *volume_;
    std::ostringstream j;
    j << "{\"state\":\"ready\",\"size\":[" << v.width() << "," << v.height() << "," << v.slices()
      << "],\"spacing\":" << JsonVec(v.spacing()) << ",\"origin\":" << JsonVec(v.origin())
      << ",\"direction\":[" << JsonVec(v.direction()[0]) << "," << JsonVec(v.direction()[1])
      << "," << JsonVec(v.direction()[2]) << "],\"slicePositions\":[";
    for (int32_t k = 0; k < v.slices(); ++k) j << (k ? "," : "") << Num(v.slicePosition(k));
    j << "],\"description\":"
      << JsonString(phantom_ ? std::string("Tarvelin phantom")
                             : options_.in.input + (v.notes.empty() ? "" : " — " + v.notes[0]))
      << ",\"presets\":{";
    const char* names[] = {"brain", "bone", "lung", "soft"};
    for (int i = 0; i < 4; ++i) {
      const Window w = *WindowPreset(names[i]);
      j << (i ? "," : "") << "\"" << names[i] << "\":[" << Num(w.width) << "," << Num(w.level)
        << "]";
    }
    std::string why;
    const Window dw = DefaultWindow(v, &why);
    j << "},\"window\":[" << Num(dw.width) << "," << Num(dw.level) << "],\"windowSource\":" << JsonString(why);
    j << ",\"curve\":[";
    {
      const auto c = DefaultAxialCurve(v, phantom_);
      for (size_t i = 0; i < c.size(); ++i)
        j << (i ? "," : "") << "[" << Num(c[i][0]) << "," << Num(c[i][1]) << "]";
    }
    j << "],\"series\":[";
    for (size_t n = 0; n < series_.size(); ++n) {
      const SeriesInfo& si = series_[n];
      j << (n ? "," : "") << "{\"uid\":" << JsonString(si.uid) << ",\"modality\":"
        << JsonString(si.modality) << ",\"description\":" << JsonString(si.description)
        << ",\"number\":" << si.number << ",\"images\":" << si.images << "}";
    }
    j << "],\"seriesIndex\":" << seriesIndex_ << ",\"seriesError\":" << JsonString(loadError_) << ",\"maxSide\":" << kMaxFrameSide
      << ",\"client\":{\"available\":"
      << (!options_.wasmDir.empty() && int64_t(v.voxelCount()) * 2 <= kClientVolumeBudget ? "true" : "false")
      << ",\"budget\":" << kClientVolumeBudget << ",\"bytes\":" << int64_t(v.voxelCount()) * 2 << "}}";
    s.set_content(j.str(), "application/json");
  }

  // A newer request of the same page and panel makes this one stale.
  bool Superseded(const FrameRequest& r, bool record) {
    if (r.client.empty()) return false;
    std::lock_guard<std::mutex> l(seqMutex_);
    const std::string key = r.client + "/" + std::to_string(r.panel);
    auto it = latest_.find(key);
    if (it != latest_.end() && it->second > r.seq) return true;
    if (record) {
      if (latest_.size() > 4096) latest_.clear();  // pages come and go; keep the map small
      latest_[key] = r.seq;
    }
    return false;
  }

  // Switches to series `index` of a DICOM input: reads it in the background
  // (the info says "loading" meanwhile) and answers at once.
  void SeriesHandler(const httplib::Request& q, httplib::Response& s) {
    if (series_.size() < 2) return Fail(s, 404, "the input holds one series");
    int64_t index = 0;
    try {
      for (const auto& [k, v] : q.params)
        if (k != "index" || q.params.count(k) > 1)
          throw std::invalid_argument("only one parameter, index");
      if (!q.has_param("index")) throw std::invalid_argument("index: missing");
      index = ParseInteger(q.get_param_value("index"), "index", 0, int64_t(series_.size()) - 1);
    } catch (const std::invalid_argument& e) {
      return Fail(s, 400, e.what());
    }
    std::unique_lock<std::mutex> l(volumeMutex_);
    if (state_ == kLoading) return Fail(s, 409, "a volume is loading");
    if (index == seriesIndex_ && state_ == kReady) {
      s.set_content("{\"state\":\"ready\"}", "application/json");
      return;
    }
    state_ = kLoading;
    std::thread previous = std::move(loader_);
    loader_ = std::thread([this, index] { LoadVolume(int(index), false); });
    l.unlock();
    if (previous.joinable()) previous.join();
    s.status = 202;
    s.set_content("{\"state\":\"loading\"}", "application/json");
  }

  // The browser module's files, served from --wasm (the names of kWasmFiles only).
  static bool WasmFile(const std::string& path) {
    if (path.compare(0, 6, "/wasm/") != 0) return false;
    for (const char* f : kWasmFiles)
      if (path.compare(6, std::string::npos, f) == 0) return true;
    return false;
  }

  void WasmHandler(const httplib::Request& q, httplib::Response& s) {
    if (options_.wasmDir.empty() || !WasmFile(q.path)) return Fail(s, 404, "not found");
    std::ifstream f(options_.wasmDir + q.path.substr(5), std::ios::binary);
    if (!f) return Fail(s, 404, "not found");
    std::string body((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    const bool wasm = q.path.size() > 5 && q.path.compare(q.path.size() - 5, 5, ".wasm") == 0;
    s.set_content(std::move(body), wasm ? "application/wasm" : "text/javascript; charset=utf-8");
  }

  // The whole volume as int16 little-endian voxels, slice after slice, for
  // a page that renders itself (the geometry is in /api/info). Refused above
  // the budget and without the module.
  void VolumeHandler(httplib::Response& s) {
    std::shared_ptr<const Volume> volume;
    int series = 0;
    {
      std::lock_guard<std::mutex> l(volumeMutex_);
      if (state_ != kReady) return Fail(s, 503, "the volume is not loaded");
      volume = volume_;
      series = seriesIndex_;
    }
    if (options_.wasmDir.empty()) return Fail(s, 404, "rendering in the page is off (--wasm)");
    const int64_t bytes = int64_t(volume->voxelCount()) * 2;
    if (bytes > kClientVolumeBudget)
      return Fail(s, 413, "volume of " + std::to_string(bytes >> 20) + " MiB is above the page's " +
                              std::to_string(kClientVolumeBudget >> 20) + " MiB budget");
    s.set_header("X-Tarvelin-Series", std::to_string(series));
    // Streamed in pieces of at most 1 MiB (no copy of the whole volume per
    // request); the shared pointer keeps the volume alive meanwhile.
    s.set_content_provider(
        size_t(bytes), "application/octet-stream",
        [volume](size_t offset, size_t length, httplib::DataSink& sink) {
          std::string piece(std::min<size_t>(length, size_t(1) << 20) & ~size_t(1), '\0');
          const int16_t* v = volume->data() + offset / 2;
          for (size_t i = 0; i < piece.size() / 2; ++i) {
            const uint16_t u = uint16_t(v[i]);
            piece[2 * i] = char(u & 0xff);
            piece[2 * i + 1] = char(u >> 8);
          }
          return sink.write(piece.data(), piece.size());
        });
  }

  void FrameHandler(const httplib::Request& q, httplib::Response& s) {
    std::shared_ptr<const Volume> volume;
    FrameRequest r;
    try {
      r = ParseFrameRequest(q.params);
    } catch (const std::invalid_argument& e) {
      return Fail(s, 400, e.what());
    }
    {
      std::lock_guard<std::mutex> l(volumeMutex_);
      if (state_ != kReady) return Fail(s, 503, "the volume is not loaded");
      volume = volume_;
    }
    if (Superseded(r, true)) return Fail(s, 409, "superseded by a newer request");
    if (!renders_->try_acquire_for(std::chrono::seconds(10))) {
      s.set_header("Retry-After", "1");
      return Fail(s, 503, "busy");
    }
    struct Release {
      std::counting_semaphore<64>* s;
      ~Release() { s->release(); }
    } release{renders_.get()};
    // Another request for this panel may have come while this one waited.
    if (Superseded(r, false)) return Fail(s, 409, "superseded by a newer request");
    RenderedFrame f;
    const auto t0 = std::chrono::steady_clock::now();
    try {
      f = RenderFrame(*volume, r, bands_);
    } catch (const PlanError& e) {
      return Fail(s, 422, e.what());
    } catch (const std::bad_alloc&) {
      return Fail(s, 503, "out of memory for this frame");
    }
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    const Image& img = f.image;
    std::string body;
    if (r.format == "u8") {
      const std::shared_ptr<const WindowTable> table = windowTables_.Get(r.window);
      body.resize(img.pixels.size());
      char* out = body.data();
      const uint8_t* lut = table->data() + 32768;
      for (size_t i = 0; i < img.pixels.size(); ++i) out[i] = char(lut[img.pixels[i]]);
    } else {
      body.resize(img.pixels.size() * 2);
      for (size_t i = 0; i < img.pixels.size(); ++i) {
        const uint16_t u = uint16_t(img.pixels[i]);
        body[2 * i] = char(u & 0xff);
        body[2 * i + 1] = char(u >> 8);
      }
    }
    s.set_header("X-Tarvelin-Frame", FrameHeaderJson(f, r, ms));
    s.set_content(std::move(body), "application/octet-stream");
  }

  const ViewOptions& options_;
  std::ostream& err_;
  const std::string token_;
  std::string cookie_, url_;
  int port_ = 0;
  int bands_ = 1, renderSlots_ = 1;
  std::unique_ptr<std::counting_semaphore<64>> renders_;
  httplib::Server http_;

  std::mutex volumeMutex_;  // guards the fields below; a frame keeps its volume alive
  State state_ = kLoading;
  std::shared_ptr<const Volume> volume_;
  bool phantom_ = false;
  std::vector<SeriesInfo> series_;  // written before the first load, then read-only
  int seriesIndex_ = -1;
  std::thread loader_;
  std::string loadError_;
  std::atomic<bool> stopped_{false};

  std::mutex seqMutex_;
  std::map<std::string, uint64_t> latest_;

  WindowTables windowTables_;
};

// Debian's cpp-httplib listens with a backlog of 5 connections: a burst of
// connects (a page opening, a test client) overflows it and the kernel drops
// SYNs, which clients retry only after 1, 3, 7... seconds. listen() on a
// socket that already listens sets a new backlog; the socket is found as the
// listening socket of this process on our port.
void WidenBacklog(int port) {
  DIR* d = opendir("/proc/self/fd");
  if (!d) return;
  while (dirent* e = readdir(d)) {
    char* end = nullptr;
    const long fd = std::strtol(e->d_name, &end, 10);
    if (*end || fd < 0 || fd == dirfd(d)) continue;
    int listening = 0;
    socklen_t len = sizeof listening;
    if (getsockopt(int(fd), SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) != 0 || !listening) continue;
    sockaddr_storage a{};
    len = sizeof a;
    if (getsockname(int(fd), reinterpret_cast<sockaddr*>(&a), &len) != 0) continue;
    const int p = a.ss_family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in*>(&a)->sin_port)
                  : a.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&a)->sin6_port)
                                            : -1;
    if (p == port) listen(int(fd), 256);
  }
  closedir(d);
}

// --open. The token must not reach a command line: every user of the
// machine can read the arguments of every process (ps, /proc/PID/cmdline),
// and with the token they could read the volume through the loopback port.
// So the browser is given a file that only this user can read (0600, in a
// fresh 0700 folder under $XDG_RUNTIME_DIR or the temporary folder) which
// forwards to the URL; the file goes when the server stops. The browser is
// the first command of $BROWSER (as xdg-open and Python's webbrowser read
// it: a ':' list, "%s" for the address, else the address is appended), else
// xdg-open where there is a display.
class BrowserOpener {
 public:
  ~BrowserOpener() {
    if (!file_.empty()) unlink(file_.c_str());
    if (!dir_.empty()) rmdir(dir_.c_str());
  }

  void Open(const std::string& url, std::ostream& err) {
    std::vector<std::string> argv = Command();
    if (argv.empty()) {
      err << "tarvelin view: no display here (and no $BROWSER); open the URL above in a browser\n";
      return;
    }
    std::string target;
    try {
      target = "file://" + WriteForwarder(url);
    } catch (const std::exception& e) {
      err << "tarvelin view: " << e.what() << "; open the URL above in a browser\n";
      return;
    }
    bool placed = false;
    for (std::string& a : argv)
      for (size_t at; (at = a.find("%s")) != std::string::npos; placed = true) a.replace(at, 2, target);
    if (!placed) argv.push_back(target);
    std::vector<char*> args;
    for (std::string& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    // The browser starts with the signals as a shell gives them, not as
    // this server holds them (SIGINT and SIGTERM blocked, SIGPIPE ignored).
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, pipe;
    sigemptyset(&none);
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &pipe);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t pid = 0;
    const int spawned = posix_spawnp(&pid, args[0], nullptr, &attr, args.data(), environ);
    posix_spawnattr_destroy(&attr);
    if (spawned != 0) {
      err << "tarvelin view: cannot start " << argv[0] << "; open the URL above in a browser\n";
      return;
    }
    // The browser may stay (a terminal browser) or hand over and leave; a
    // failure is said once it is known (on stderr: the thread may outlive
    // the caller's stream).
    std::thread([pid, name = argv[0]] {
      int status = 0;
      if (waitpid(pid, &status, 0) == pid && !(WIFEXITED(status) && WEXITSTATUS(status) == 0))
        std::cerr << "tarvelin view: " + name + " failed; open the URL above in a browser\n" << std::flush;
    }).detach();
  }

 private:
  static std::vector<std::string> Command() {
    std::vector<std::string> argv;
    const char* browser = getenv("BROWSER");
    if (browser && *browser) {
      std::string first(browser);
      first = first.substr(0, first.find(':'));
      std::istringstream words(first);
      for (std::string w; words >> w;) argv.push_back(w);
      if (!argv.empty()) return argv;
    }
    if (getenv("DISPLAY") || getenv("WAYLAND_DISPLAY")) return {"xdg-open"};
    return {};
  }

  std::string WriteForwarder(const std::string& url) {
    std::string base;
    for (const char* v : {getenv("XDG_RUNTIME_DIR"), getenv("TMPDIR")}) {
      struct stat st{};
      if (v && *v == '/' && stat(v, &st) == 0 && S_ISDIR(st.st_mode)) {
        base = v;
        break;
      }
    }
    if (base.empty()) base = "/tmp";
    std::string dir = base + "/tarvelin-view-XXXXXX";
    if (!mkdtemp(dir.data())) throw std::runtime_error("cannot make a private folder in " + base);
    dir_ = dir;
    const std::string file = dir + "/open.html";
    const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) throw std::runtime_error("cannot write " + file);
    file_ = file;
    // The URL holds only letters, digits and :/.?=[] (numeric host, port, hex token).
    const std::string html =
        "<!doctype html>\n<meta charset=\"utf-8\">\n<meta http-equiv=\"refresh\" content=\"0;url=" + url +
        "\">\n<title>Tarvelin viewer</title>\n<p><a href=\"" + url + "\">Open the Tarvelin viewer</a></p>\n";
    const bool written = write(fd, html.data(), html.size()) == ssize_t(html.size());
    if (close(fd) != 0 || !written) throw std::runtime_error("cannot write " + file);
    return file;
  }

  std::string dir_, file_;
};

// --url-file: the URL holds the token, so the file is readable by this
// user only (a file it replaces included).
void WriteUrlFile(const std::string& path, const std::string& url) {
  const std::string line = url + "\n";
  WriteOutputFile(path, line.data(), line.size(), 0600);
}

}  // namespace

// ------------------------------------------------------------ subcommand

CLI::App* AddViewCommand(CLI::App& parent, ViewOptions& o) {
  CLI::App* app = parent.add_subcommand(
      "view", "serve an interactive viewer (linked axial, sagittal, coronal and a fourth view) "
              "to a browser on this machine");
  AddInputOptions(*app, o.in);
  app->add_option("--port", o.port, "TCP port (default: a free one)")->check(CLI::Range(0, 65535));
  app->add_option("--bind", o.bind, "address to listen on (loopback only without --allow-remote)")
      ->capture_default_str();
  app->add_flag("--allow-remote", o.allowRemote,
                "allow a --bind address other machines can reach (the token still guards it)");
  app->add_flag("--open", o.open, "open the viewer in the default browser");
  app->add_option("--threads,-j", o.threads, "bands of rows per frame (default: up to 4)")
      ->check(CLI::Range(1, 64));
  app->add_option("--connections", o.connections, "open connections served at once")
      ->check(CLI::Range(8, 1024))
      ->capture_default_str();
  app->add_option("--url-file", o.urlFile, "also write the URL (with its token) to this file");
  CLI::Option* wasm =
      app->add_option("--wasm", o.wasmDir,
                      "the browser module's package (wasm/build.sh): pages with WebAssembly SIMD128 "
                      "render their frames themselves (default: the installed package, or the "
                      "build tree's)")
          ->check(CLI::ExistingDirectory);
  app->add_flag("--no-wasm", o.noWasm, "every frame rendered by the server")->excludes(wasm);
  app->parse_complete_callback([app, &o] {
    if (!app->parsed()) return;
    in6_addr a6{};
    in_addr a4{};
    if (o.bind != "localhost" && inet_pton(AF_INET, o.bind.c_str(), &a4) != 1 &&
        inet_pton(AF_INET6, o.bind.c_str(), &a6) != 1)
      throw CLI::ValidationError("--bind", "'" + o.bind + "' is not a numeric IP address");
    if (!IsLoopback(o.bind) && !o.allowRemote)
      throw CLI::ValidationError("--bind", o.bind + " is not a loopback address; add "
                                 "--allow-remote to serve other machines");
  });
  return app;
}

void RunView(const ViewOptions& o, std::ostream& out, std::ostream& err) {
  if (!IsLoopback(o.bind)) {
    err << "tarvelin view: warning: serving patient data on " << o.bind
        << ", reachable from other machines (plain HTTP; the token is the only guard)\n";
  }
  ViewOptions opts = o;
  if (opts.bind == "localhost") opts.bind = "127.0.0.1";
  if (opts.wasmDir.empty() && !opts.noWasm) {
    std::error_code ec;
    const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (!ec)
      opts.wasmDir = DefaultWasmPackage(exe.parent_path().string(), TARVELIN_VIEW_INSTALLED_WASM,
                                        TARVELIN_VIEW_BUILD_DIR, TARVELIN_VIEW_BUILD_WASM);
  }

  // SIGINT and SIGTERM go to one waiting thread (blocked everywhere else,
  // so every thread started below inherits the mask) which stops the server.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigset_t old;
  pthread_sigmask(SIG_BLOCK, &set, &old);
  signal(SIGPIPE, SIG_IGN);  // a page that goes away mid-frame is not an error

  BrowserOpener opener;  // its file goes when the server has stopped
  ViewServer server(opts, err);
  std::atomic<bool> done{false};
  std::thread waiter;
  auto endWaiter = [&] {
    done = true;
    if (waiter.joinable()) {
      pthread_kill(waiter.native_handle(), SIGTERM);
      waiter.join();
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
  };
  try {
    server.Serve(out, [&](const std::string& url) {
      if (!opts.urlFile.empty()) WriteUrlFile(opts.urlFile, url);
      if (opts.open) opener.Open(url, err);
      // Started once the socket is bound (a signal that came earlier waits
      // for it, still blocked).
      waiter = std::thread([&] {
        int sig = 0;
        sigwait(&set, &sig);
        if (!done) server.Stop();
      });
    });
  } catch (...) {
    endWaiter();
    throw;
  }
  endWaiter();
  out << "tarvelin view: stopped\n";
}

}  // namespace tarvelin::cli
