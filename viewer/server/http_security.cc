// The viewer server's HTTP side and everything that guards it, in one file
// to audit at once:
//   - binding: loopback unless --allow-remote (checked by the command too);
//     the URL printed names the bound address and holds a fresh random token;
//   - reading requests (RequestFront): our own accept loop reads every
//     request head on one thread (poll) before any worker is taken, within a
//     deadline however slowly its bytes come (408 for a head begun and not
//     ended by then), and within size limits
//     (kMaxRequestLine, kMaxHeaderLine, kMaxRequestHead; 414, 431 at once);
//     no request may carry a body (413); connections waiting for a request
//     are capped per client address and in all, the oldest giving way; at
//     most --connections requests are answered at once, more get 503;
//   - every request then passes Gate: exactly one Host header naming this
//     server (no DNS rebinding), GET only, the token (header or this port's
//     HttpOnly SameSite=Strict cookie, set from the URL's token once), and
//     the paths served: the API routes (the study browser's /api/studies and
//     /api/study among them, which reach an archive only through the
//     command's callbacks, never with the page's credentials: it has none),
//     the page's stack export /api/export, which writes only into the
//     command's --export-dir under a plain name it checks (stack_export.cc),
//     the module's files by name
//     (IsWasmFile) and the page's embedded files (PageAsset). Nothing is
//     read from the file system by request path;
//   - the headers of every answer: no caching, no sniffing, no referrer, no
//     framing, cross-origin isolated; the page's HTML also gets its
//     Content-Security-Policy (kPageContentSecurityPolicy).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <linux/sockios.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <ostream>
#include <random>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include "server_parts.h"

namespace tarvelin::viewer {

// ------------------------------------------------------------------ limits

// A request head: its request line, each header line and all of it with
// the blank line. A browser's heads are under 2 KB (cookies of other
// servers on localhost included, they rarely pass 4 KB).
const size_t kMaxRequestLine = 8192;  // 414 beyond (curves of 256 points fit)
const size_t kMaxHeaderLine = 8192;   // 431 beyond
const size_t kMaxRequestHead = 32768; // 431 beyond

namespace {

// From a connection's accept, or from the first byte of a request on a
// kept-alive connection, its whole head must come within kHeadDeadline
// (a byte now and then does not extend it); a kept-alive connection may
// wait kKeepAlive for its next request. Then it is closed: one that sent
// part of a head is answered 408 first, one that sent nothing is not.
constexpr auto kHeadDeadline = std::chrono::seconds(5);
constexpr int kKeepAliveSeconds = 5;
constexpr int kKeepAliveMaxCount = 1000;
// Connections waiting for a request head (idle or reading) per client
// address and in all; a new one over either makes the oldest waiting
// connection give way (answered 503), once that has waited kGiveWayAge (a
// burst of connections whose heads are on their way is not cut).
constexpr size_t kWaitingPerAddress = 128;
constexpr size_t kWaitingAtMost = 1024;
constexpr auto kGiveWayAge = std::chrono::milliseconds(200);
// A refused request is answered at once; what the client still sends is
// read and dropped (at most kLingerBytes, for at most kLinger) so that the
// answer is not lost to a reset, then the connection is closed.
constexpr auto kLinger = std::chrono::seconds(2);
constexpr size_t kLingerBytes = size_t(8) << 20;
// A request that comes while more of the last answer on its connection is
// still unread (not taken by the client's side) closes the connection.
constexpr size_t kUnreadAnswerBytes = 16384;
// Writing an answer waits at most this long for the client to take more.
constexpr int kWriteTimeoutSeconds = 10;

// Every answer's headers, httplib's and the reader's own.
const std::pair<const char*, const char*> kAnswerHeaders[] = {
    {"Cache-Control", "no-store"},
    {"X-Content-Type-Options", "nosniff"},
    {"Referrer-Policy", "no-referrer"},
    {"X-Frame-Options", "DENY"},
    // Cross-origin isolated: the page may share WebAssembly memory with its
    // workers (the module's threaded build). Nothing here is loaded from or
    // by another origin.
    {"Cross-Origin-Opener-Policy", "same-origin"},
    {"Cross-Origin-Embedder-Policy", "require-corp"},
    {"Cross-Origin-Resource-Policy", "same-origin"},
};

bool SameNameIgnoringCase(const char* a, size_t n, const char* b) {
  if (std::strlen(b) != n) return false;
  for (size_t i = 0; i < n; ++i)
    if (std::tolower((unsigned char)a[i]) != std::tolower((unsigned char)b[i])) return false;
  return true;
}

// Whether a complete head announces a body: a Content-Length other than 0,
// or any Transfer-Encoding (headers as httplib reads them: "name: value").
bool AnnouncesBody(const std::string& head) {
  size_t pos = head.find('\n') + 1;  // after the request line
  while (pos < head.size()) {
    const size_t nl = head.find('\n', pos);
    const size_t end = nl == std::string::npos ? head.size() : nl;
    const size_t colon = head.find(':', pos);
    if (colon < end) {
      size_t nameEnd = colon;
      while (nameEnd > pos && (head[nameEnd - 1] == ' ' || head[nameEnd - 1] == '\t')) --nameEnd;
      const char* name = head.data() + pos;
      if (SameNameIgnoringCase(name, nameEnd - pos, "transfer-encoding")) return true;
      if (SameNameIgnoringCase(name, nameEnd - pos, "content-length")) {
        const size_t v = head.find_first_not_of(" \t", colon + 1);
        const size_t vEnd = head.find_first_of(" \t\r\n", v);
        if (v >= end || head.find_first_not_of('0', v) < std::min(vEnd, end)) return true;
        if (v == vEnd) return true;
      }
    }
    pos = end + 1;
  }
  return false;
}

}  // namespace

// Lines end with '\n' (httplib's reader: a line without "\r\n" is skipped,
// "\r\n" alone after the request line ends the head).
HeadScan RequestHeadScanner::Continue(const std::string& bytes) {
  HeadScan r;
  for (;;) {
    const size_t limit = lines_ == 0 ? kMaxRequestLine : kMaxHeaderLine;
    const size_t nl = bytes.find('\n', searched_);
    if (nl == std::string::npos) {
      searched_ = bytes.size();
      if (bytes.size() - lineStart_ > limit || bytes.size() > kMaxRequestHead) {
        r.outcome = HeadScan::kRefused;
        r.status = lines_ == 0 ? 414 : 431;
      }
      return r;
    }
    const size_t length = nl + 1 - lineStart_;
    const bool blank = lines_ > 0 && length == 2 && bytes[lineStart_] == '\r';
    if (length > limit || nl + 1 > kMaxRequestHead) {
      r.outcome = HeadScan::kRefused;
      r.status = lines_ == 0 && length > limit ? 414 : 431;
      return r;
    }
    lineStart_ = searched_ = nl + 1;
    ++lines_;
    if (blank) {
      r.length = lineStart_;
      if (AnnouncesBody(bytes.substr(0, r.length))) {
        r.outcome = HeadScan::kRefused;
        r.status = 413;
      } else {
        r.outcome = HeadScan::kComplete;
      }
      return r;
    }
  }
}

bool IsLoopback(const std::string& a) {
  if (a == "localhost") return true;
  in_addr v4{};
  if (inet_pton(AF_INET, a.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, a.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

std::string UrlHost(const std::string& bound) {
  if (bound.find(':') != std::string::npos) return "[" + bound + "]";
  return bound;
}

bool HostAllowed(const std::string& host, int port, bool allowRemote, const std::string& bound) {
  // Appended piece by piece: GCC 12 misreads ":" + string as overlapping copies.
  std::string suffix = ":";
  suffix += std::to_string(port);
  if (host.size() <= suffix.size() || host.compare(host.size() - suffix.size(), suffix.size(), suffix))
    return false;
  std::string name = host.substr(0, host.size() - suffix.size());
  if (name == "localhost" || name == "127.0.0.1" || name == "[::1]") return true;
  if (IsLoopback(bound) && bound != "localhost" && name == UrlHost(bound)) return true;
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

using Clock = std::chrono::steady_clock;

// ------------------------------------------------------------ head stream

// What httplib reads and writes a request through: the head the reader
// has read (then the end: httplib reads no body, none is let through), and
// the connection for the answer.
class HeadStream : public httplib::Stream {
 public:
  HeadStream(int fd, const std::string& head) : fd_(fd), head_(head) {}
  bool is_readable() const override { return at_ < head_.size(); }
  bool is_writable() const override { return WaitWritable(kWriteTimeoutSeconds * 1000); }
  ssize_t read(char* p, size_t n) override {
    n = std::min(n, head_.size() - at_);
    std::memcpy(p, head_.data() + at_, n);
    at_ += n;
    return ssize_t(n);
  }
  ssize_t write(const char* p, size_t n) override {
    // The socket does not block: wait for room, at most the write timeout.
    const auto until = Clock::now() + std::chrono::seconds(kWriteTimeoutSeconds);
    for (;;) {
      const ssize_t k = send(fd_, p, n, MSG_NOSIGNAL);
      if (k >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) return k;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
      if (left.count() <= 0 || !WaitWritable(int(left.count()))) return -1;
    }
  }
  void get_remote_ip_and_port(std::string& ip, int& port) const override { Address(true, ip, port); }
  void get_local_ip_and_port(std::string& ip, int& port) const override { Address(false, ip, port); }
  socket_t socket() const override { return fd_; }
  // Whether httplib read the head to its end (not when it refused the request line).
  bool read_all() const { return at_ == head_.size(); }

 private:
  bool WaitWritable(int ms) const {
    pollfd p{fd_, POLLOUT, 0};
    int r;
    while ((r = poll(&p, 1, ms)) < 0 && errno == EINTR) {}
    return r > 0 && !(p.revents & (POLLERR | POLLNVAL));
  }
  void Address(bool peer, std::string& ip, int& port) const {
    sockaddr_storage a{};
    socklen_t len = sizeof a;
    ip.clear();
    port = 0;
    if ((peer ? getpeername(fd_, reinterpret_cast<sockaddr*>(&a), &len)
              : getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len)) != 0)
      return;
    char text[INET6_ADDRSTRLEN] = "";
    if (a.ss_family == AF_INET) {
      const auto* v4 = reinterpret_cast<sockaddr_in*>(&a);
      inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
      port = ntohs(v4->sin_port);
    } else if (a.ss_family == AF_INET6) {
      const auto* v6 = reinterpret_cast<sockaddr_in6*>(&a);
      inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
      port = ntohs(v6->sin6_port);
    }
    ip = text;
  }

  const int fd_;
  const std::string& head_;
  size_t at_ = 0;
};

}  // namespace

bool HttpRouter::Answer(int fd, const std::string& head, bool last) {
  HeadStream strm(fd, head);
  bool closed = false;
  const bool written = process_request(strm, last, closed, nullptr);
  return written && !closed && !last && strm.read_all();
}

// ---------------------------------------------------------- request front

// Accepts connections and reads request heads on one thread (poll), every
// connection non-blocking: a slow or idle client holds a socket and at most
// kMaxRequestHead bytes, never a worker. A complete head goes to a worker,
// which answers it through httplib and gives a kept-alive connection back.
class RequestFront {
 public:
  using Answer = std::function<bool(int fd, const std::string& head, bool last)>;

  RequestFront() : wake_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (wake_ < 0) throw std::runtime_error("cannot make an eventfd");
    // Every waiting connection is a descriptor: take what the hard limit
    // allows (up to what kWaitingAtMost needs) and wait with half of it.
    rlimit files{};
    if (getrlimit(RLIMIT_NOFILE, &files) == 0) {
      const rlim_t want = std::min<rlim_t>(files.rlim_max, 2 * kWaitingAtMost + 256);
      if (files.rlim_cur < want) {
        files.rlim_cur = want;
        setrlimit(RLIMIT_NOFILE, &files);
        getrlimit(RLIMIT_NOFILE, &files);
      }
      waitingAtMost_ = std::clamp<size_t>(size_t(files.rlim_cur) / 2, 16, kWaitingAtMost);
    }
  }
  ~RequestFront() {
    if (listen_ >= 0) close(listen_);
    close(wake_);
  }

  // Binds `address` (numeric) at `port` (0: a free one); returns the port.
  int Bind(const std::string& address, int port) {
    sockaddr_storage a{};
    socklen_t len = 0;
    auto* v4 = reinterpret_cast<sockaddr_in*>(&a);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&a);
    if (inet_pton(AF_INET, address.c_str(), &v4->sin_addr) == 1) {
      v4->sin_family = AF_INET;
      v4->sin_port = htons(uint16_t(port));
      len = sizeof *v4;
    } else if (inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr) == 1) {
      v6->sin6_family = AF_INET6;
      v6->sin6_port = htons(uint16_t(port));
      len = sizeof *v6;
    } else {
      throw std::runtime_error("cannot listen on " + address + " (not a numeric address)");
    }
    listen_ = socket(a.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    const int yes = 1;
    if (listen_ < 0 || setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes) != 0 ||
        bind(listen_, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(listen_, 256) != 0)
      throw std::runtime_error("cannot listen on " + address +
                               (port ? " port " + std::to_string(port) + " (in use?)" : ""));
    len = sizeof a;
    getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.ss_family == AF_INET ? v4->sin_port : v6->sin6_port);
  }
  int listening() const { return listen_; }

  // Serves until Stop(): `workers` threads answer at most `atOnce` requests
  // (answering or waiting for a worker); more are answered 503 at once.
  void Run(size_t workers, size_t atOnce, const Answer& answer) {
    answer_ = answer;
    atOnce_ = atOnce;
    for (size_t i = 0; i < workers; ++i) threads_.emplace_back([this] { Work(); });
    Loop();
    {
      std::lock_guard<std::mutex> l(m_);
      stopping_ = true;
    }
    jobsReady_.notify_all();
    for (auto& t : threads_) t.join();
    for (Connection& c : waiting_) close(c.fd);
    for (Connection& c : returned_) close(c.fd);
    for (Job& j : jobs_) close(j.c.fd);
    waiting_.clear();
  }
  void Stop() {
    stop_ = true;
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t w = write(wake_, &one, sizeof one);
  }

 private:
  struct Connection {
    int fd = -1;
    std::string address;     // the client's, without the port
    std::string bytes;       // read and not yet answered
    RequestHeadScanner scan;
    Clock::time_point since, deadline;
    int answered = 0;        // requests answered on this connection
    bool lingering = false;  // answered and refused: reading to drop
    size_t dropped = 0;
  };
  struct Job {
    Connection c;
    std::string head;
  };

  void Loop() {
    std::vector<pollfd> polled;
    while (!stop_) {
      const Clock::time_point now = Clock::now();
      Clock::time_point next = now + std::chrono::seconds(1);
      polled.assign({{listen_, POLLIN, 0}, {wake_, POLLIN, 0}});
      for (const Connection& c : waiting_) {
        polled.push_back({c.fd, POLLIN, 0});
        next = std::min(next, c.deadline);
      }
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count() + 1;
      if (poll(polled.data(), polled.size(), int(std::max<int64_t>(ms, 0))) < 0 && errno != EINTR) break;
      if (stop_) break;
      // Connections are only added at the end (accepted, given back):
      // waiting_[k] is still polled[k + 2] while reading.
      const size_t polledCount = waiting_.size();
      for (size_t k = 0; k < polledCount; ++k)
        if (polled[k + 2].revents) Read(waiting_[k]);
      if (polled[1].revents & POLLIN) TakeBack();
      if (polled[0].revents & POLLIN) Accept();
      const Clock::time_point late = Clock::now();
      for (Connection& c : waiting_) {
        if (c.fd < 0 || c.deadline > late) continue;
        // Part of a head came, not all of it in time: said so, then
        // closed (after the lingering). An idle connection just closes.
        if (!c.lingering && !c.bytes.empty()) {
          Refuse(c, 408, "the request head did not come in time");
        } else {
          Close(c);
        }
      }
      const auto gone = [](const Connection& c) { return c.fd < 0; };
      waiting_.erase(std::remove_if(waiting_.begin(), waiting_.end(), gone), waiting_.end());
    }
  }

  void Accept() {
    for (int k = 0; k < 64; ++k) {
      sockaddr_storage a{};
      socklen_t len = sizeof a;
      const int fd = accept4(listen_, reinterpret_cast<sockaddr*>(&a), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) {
        // Out of descriptors: the oldest waiting connection makes room.
        if (errno == EMFILE || errno == ENFILE) GiveWay("", true);
        return;
      }
      const int yes = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);  // no delayed-ACK stall
      Connection c;
      c.fd = fd;
      c.address = AddressOf(a);
      c.since = Clock::now();
      c.deadline = c.since + kHeadDeadline;
      size_t fromThere = 0, all = 0;
      for (const Connection& w : waiting_)
        if (w.fd >= 0 && !w.lingering) {
          ++all;
          fromThere += w.address == c.address;
        }
      if (fromThere >= kWaitingPerAddress) GiveWay(c.address, false);
      if (all >= waitingAtMost_) GiveWay("", true);
      waiting_.push_back(std::move(c));
      Read(waiting_.back());  // its head is often there already
    }
  }

  // The connection waiting longest (from `address`, or any) is answered 503
  // and closed; `always`: however young it is.
  void GiveWay(const std::string& address, bool always) {
    Connection* oldest = nullptr;
    for (Connection& w : waiting_)
      if (w.fd >= 0 && !w.lingering && (address.empty() || w.address == address) &&
          (!oldest || w.since < oldest->since))
        oldest = &w;
    if (!oldest || (!always && Clock::now() - oldest->since < kGiveWayAge)) return;
    SendNow(*oldest, 503, "too many connections waiting");
    Close(*oldest);
  }

  void Read(Connection& c) {
    if (c.fd < 0) return;
    char drop[16384];
    for (;;) {
      if (c.lingering) {
        const ssize_t n = recv(c.fd, drop, sizeof drop, 0);
        if (n > 0 && (c.dropped += size_t(n)) < kLingerBytes) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
        return Close(c);
      }
      // Never more than a head's worth buffered (and nothing for an idle one).
      const size_t room = kMaxRequestHead + 1 - std::min(c.bytes.size(), kMaxRequestHead);
      const size_t had = c.bytes.size();
      const ssize_t n = recv(c.fd, drop, std::min(room, sizeof drop), 0);
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
      if (n <= 0) return Close(c);
      c.bytes.append(drop, size_t(n));
      // A kept-alive connection's next request gets the whole deadline.
      if (had == 0 && c.answered > 0) c.deadline = Clock::now() + kHeadDeadline;
      if (!Advance(c)) return;
    }
  }

  // Looks at what `c` has read: waits for more (true), or answers or hands
  // on what is there (false: no more reading into `c.bytes` for now).
  bool Advance(Connection& c) {
    const HeadScan scan = c.scan.Continue(c.bytes);
    if (scan.outcome == HeadScan::kIncomplete) return c.bytes.size() <= kMaxRequestHead;
    if (scan.outcome == HeadScan::kRefused) {
      Refuse(c, scan.status, scan.status == 414   ? "request line too long"
                             : scan.status == 431 ? "request header fields too large"
                                                  : "requests carry no body here");
      return true;  // lingering: read on to drop
    }
    // A client asks again once it has read the last answer (browsers do
    // not pipeline): one that does not read would hold a worker writing.
    int unread = 0;
    if (c.answered > 0 && ioctl(c.fd, SIOCOUTQ, &unread) == 0 && size_t(unread) > kUnreadAnswerBytes) {
      Close(c);
      return false;
    }
    Job j;
    j.head = c.bytes.substr(0, scan.length);
    c.bytes.erase(0, scan.length);
    {
      std::lock_guard<std::mutex> l(m_);
      if (inFlight_ < atOnce_) {
        ++inFlight_;
        j.c = std::move(c);
        j.c.scan = RequestHeadScanner();
        c.fd = -1;  // now the worker's
        jobs_.push_back(std::move(j));
      }
    }
    if (c.fd < 0) {
      jobsReady_.notify_one();
      return false;
    }
    Refuse(c, 503, "too many open connections");
    return true;
  }

  // Answers `c` at once and reads on only to drop what comes, then closes.
  void Refuse(Connection& c, int status, const char* why) {
    SendNow(c, status, why);
    shutdown(c.fd, SHUT_WR);
    c.lingering = true;
    c.bytes.clear();
    c.bytes.shrink_to_fit();
    c.deadline = Clock::now() + kLinger;
  }

  // An answer written by the reader itself, without blocking: a client that
  // does not read does not get it.
  static void SendNow(const Connection& c, int status, const char* why) {
    const char* reason = status == 408   ? "Request Timeout"
                         : status == 413 ? "Payload Too Large"
                         : status == 414 ? "URI Too Long"
                         : status == 431 ? "Request Header Fields Too Large"
                                         : "Service Unavailable";
    const std::string body = std::string(why) + "\n";
    std::string a = "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\n";
    for (const auto& [name, value] : kAnswerHeaders) a += std::string(name) + ": " + value + "\r\n";
    if (status == 503) a += "Retry-After: 1\r\n";
    a += "Content-Type: text/plain; charset=utf-8\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
    [[maybe_unused]] const ssize_t n = send(c.fd, a.data(), a.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  }

  static void Close(Connection& c) {
    if (c.fd >= 0) close(c.fd);
    c.fd = -1;
  }

  // Kept-alive connections the workers gave back wait for their next request here.
  void TakeBack() {
    uint64_t count;
    [[maybe_unused]] const ssize_t r = read(wake_, &count, sizeof count);
    std::vector<Connection> back;
    {
      std::lock_guard<std::mutex> l(m_);
      back.swap(returned_);
    }
    for (Connection& c : back) {
      c.since = Clock::now();
      c.deadline = c.since + (c.bytes.empty() ? std::chrono::seconds(kKeepAliveSeconds) : kHeadDeadline);
      waiting_.push_back(std::move(c));
      // Bytes of the next request may have come with the last one.
      if (!waiting_.back().bytes.empty() && !Advance(waiting_.back())) continue;
    }
  }

  void Work() {
    for (;;) {
      Job j;
      {
        std::unique_lock<std::mutex> l(m_);
        jobsReady_.wait(l, [&] { return stopping_ || !jobs_.empty(); });
        if (jobs_.empty()) return;
        j = std::move(jobs_.front());
        jobs_.pop_front();
      }
      const bool last = ++j.c.answered >= kKeepAliveMaxCount;
      bool keep = false;
      try {
        keep = answer_(j.c.fd, j.head, last) && !stop_;
      } catch (...) {  // out of memory outside a handler: this connection goes
      }
      std::lock_guard<std::mutex> l(m_);
      --inFlight_;
      if (keep && !stopping_) {
        returned_.push_back(std::move(j.c));
        const uint64_t one = 1;
        [[maybe_unused]] const ssize_t w = write(wake_, &one, sizeof one);
      } else {
        close(j.c.fd);
      }
    }
  }

  static std::string AddressOf(const sockaddr_storage& a) {
    char text[INET6_ADDRSTRLEN] = "";
    if (a.ss_family == AF_INET)
      inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&a)->sin_addr, text, sizeof text);
    else if (a.ss_family == AF_INET6)
      inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&a)->sin6_addr, text, sizeof text);
    return text;
  }

  const int wake_;
  int listen_ = -1;
  size_t waitingAtMost_ = kWaitingAtMost;
  std::atomic<bool> stop_{false};
  Answer answer_;
  size_t atOnce_ = 0;
  std::vector<Connection> waiting_;  // the reading thread's alone

  std::mutex m_;  // guards the fields below
  std::condition_variable jobsReady_;
  std::deque<Job> jobs_;
  std::vector<Connection> returned_;
  size_t inFlight_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

namespace {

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

}  // namespace

// ----------------------------------------------------------------- server

ViewServer::ViewServer(const ServerOptions& o, const VolumeSource& source, std::ostream& err)
    : options_(o),
      err_(err),
      token_(RandomToken()),
      front_(std::make_unique<RequestFront>()),
      volumes_(source, [this] { Stop(); }) {
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  bands_ = o.threads > 0 ? o.threads : int(std::min(4u, cores));
  renderSlots_ = int(std::clamp(cores / unsigned(bands_), 1u, 8u));
  renders_ = std::make_unique<std::counting_semaphore<64>>(renderSlots_);
}

ViewServer::~ViewServer() = default;

void ViewServer::Serve(std::ostream& out, const std::function<void(const std::string&)>& onUrl) {
  http_.set_keep_alive_max_count(kKeepAliveMaxCount);  // what the Keep-Alive header says
  http_.set_keep_alive_timeout(kKeepAliveSeconds);
  httplib::Headers headers;
  for (const auto& [name, value] : kAnswerHeaders) headers.emplace(name, value);
  http_.set_default_headers(headers);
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
  http_.Get("/api/volume-index", [this](const httplib::Request& q, httplib::Response& s) {
    volumes_.VolumeIndexHandler(q, s);
  });
  http_.Get("/api/frame",
            [this](const httplib::Request& q, httplib::Response& s) { FrameHandler(q, s); });
  http_.Get("/api/studies",
            [this](const httplib::Request& q, httplib::Response& s) { volumes_.StudiesHandler(q, s); });
  http_.Get("/api/study",
            [this](const httplib::Request& q, httplib::Response& s) { volumes_.StudyHandler(q, s); });
  http_.Get("/api/export",
            [this](const httplib::Request& q, httplib::Response& s) { ExportHandler(q, s); });
  http_.Get(".*", [](const httplib::Request& q, httplib::Response& s) { ServePageAsset(q, s); });
  http_.set_exception_handler([](const httplib::Request&, httplib::Response& s, std::exception_ptr) {
    s.status = 500;
    s.set_content("internal error\n", "text/plain");
  });
  http_.set_error_handler([](const httplib::Request&, httplib::Response& s) {
    if (s.body.empty()) s.set_content(std::to_string(s.status) + "\n", "text/plain");
  });

  port_ = front_->Bind(options_.bind, options_.port);
  http_.StreamWhileListening(front_->listening());
  url_ = "http://" + UrlHost(options_.bind) + ":" + std::to_string(port_) + "/?token=" + token_;
  cookie_ = "tarvelin_" + std::to_string(port_);
  out << "tarvelin view: " << url_ << "\n" << std::flush;
  if (onUrl) onUrl(url_);
  volumes_.StartLoading();
  front_->Run(size_t(std::max(8, options_.connections / 4)), size_t(std::max(1, options_.connections)),
              [this](int fd, const std::string& head, bool last) { return http_.Answer(fd, head, last); });
  stopped_ = true;
  volumes_.Finish();
}

void ViewServer::Stop() {
  http_.StopStreaming();
  front_->Stop();
}

// Every request the reader lets through passes here first: Host, method, token,
// known paths. Unhandled lets the request reach its route.
httplib::Server::HandlerResponse ViewServer::Gate(const httplib::Request& q, httplib::Response& s) {
  using R = httplib::Server::HandlerResponse;
  if (q.get_header_value_count("Host") != 1 ||
      !HostAllowed(q.get_header_value("Host"), port_, options_.allowRemote, options_.bind)) {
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
      q.path == "/api/volume" || q.path == "/api/volume-index" || q.path == "/api/studies" ||
      q.path == "/api/study" || q.path == "/api/export" || IsWasmFile(q.path))
    return R::Unhandled;
  if (!PageAsset(q.path)) {
    Fail(s, 404, "not found");
    return R::Handled;
  }
  return R::Unhandled;
}

}  // namespace tarvelin::viewer
