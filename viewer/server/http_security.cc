// The viewer server's HTTP side and everything that guards it, in one file
// to audit at once:
//   - binding: loopback unless --allow-remote (checked by the command too);
//     the URL printed holds a fresh random token;
//   - every request passes Gate first: the connection limit, exactly one
//     Host header naming this server (no DNS rebinding), GET only, the token
//     (header or this port's HttpOnly SameSite=Strict cookie, set from the
//     URL's token once), and the paths served: the API routes, the module's
//     files by name (IsWasmFile) and the page's embedded files (PageAsset).
//     Nothing is read from the file system by request path;
//   - the headers of every answer: no caching, no sniffing, no referrer, no
//     framing, cross-origin isolated; the page's HTML also gets its
//     Content-Security-Policy (kPageContentSecurityPolicy);
//   - small request bodies, timeouts, a bounded number of open connections.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <functional>
#include <mutex>
#include <ostream>
#include <random>
#include <stdexcept>
#include <thread>
#include <vector>

#include "server_parts.h"

namespace tarvelin::viewer {

bool IsLoopback(const std::string& a) {
  if (a == "localhost") return true;
  in_addr v4{};
  if (inet_pton(AF_INET, a.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, a.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

bool HostAllowed(const std::string& host, int port, bool allowRemote) {
  // Appended piece by piece: GCC 12 misreads ":" + string as overlapping copies.
  std::string suffix = ":";
  suffix += std::to_string(port);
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

const char kPageContentSecurityPolicy[] =
    "default-src 'none'; script-src 'self' 'wasm-unsafe-eval'; style-src 'self'; img-src 'self' "
    "data: blob:; connect-src 'self'; frame-ancestors 'none'; base-uri 'none'; "
    "form-action 'none'";

namespace {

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

// ------------------------------------------------------------------ token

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

}  // namespace

// ----------------------------------------------------------------- server

ViewServer::ViewServer(const ServerOptions& o, const VolumeSource& source, std::ostream& err)
    : options_(o), err_(err), token_(RandomToken()), volumes_(source, [this] { Stop(); }) {
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  bands_ = o.threads > 0 ? o.threads : int(std::min(4u, cores));
  renderSlots_ = int(std::clamp(cores / unsigned(bands_), 1u, 8u));
  renders_ = std::make_unique<std::counting_semaphore<64>>(renderSlots_);
}

void ViewServer::Serve(std::ostream& out, const std::function<void(const std::string&)>& onUrl) {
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
  http_.Get("/api/info", [this](const httplib::Request&, httplib::Response& s) {
    volumes_.Info(s, !options_.wasmDir.empty());
  });
  http_.Get("/api/volume", [this](const httplib::Request&, httplib::Response& s) { VolumeHandler(s); });
  http_.Get("/wasm/.*", [this](const httplib::Request& q, httplib::Response& s) {
    ServeWasmFile(options_.wasmDir, q, s);
  });
  http_.Get("/api/series",
            [this](const httplib::Request& q, httplib::Response& s) { volumes_.SeriesHandler(q, s); });
  http_.Get("/api/frame",
            [this](const httplib::Request& q, httplib::Response& s) { FrameHandler(q, s); });
  http_.Get(".*", [](const httplib::Request& q, httplib::Response& s) { ServePageAsset(q, s); });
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
  volumes_.StartLoading();
  http_.listen_after_bind();
  stopped_ = true;
  volumes_.Finish();
}

void ViewServer::Stop() {
  while (!http_.is_running() && !stopped_) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  http_.stop();
}

// Every request passes here first: connection limit, Host, method, token,
// known paths. Unhandled lets the request reach its route.
httplib::Server::HandlerResponse ViewServer::Gate(const httplib::Request& q, httplib::Response& s) {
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
      q.path == "/api/volume" || IsWasmFile(q.path))
    return R::Unhandled;
  if (!PageAsset(q.path)) {
    Fail(s, 404, "not found");
    return R::Handled;
  }
  return R::Unhandled;
}

}  // namespace tarvelin::viewer
