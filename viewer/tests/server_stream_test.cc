// The server over a loopback socket, in this process: /api/volume comes
// block by block from the volume, byte for byte the voxels (and a
// kept-alive connection carries on after it), and a request head that does
// not end in time is answered 408 before the connection closes, while an
// idle connection is closed without an answer.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <sstream>
#include <string>
#include <thread>

#include "server_parts.h"
#include "tarvelin/phantom.h"

namespace tarvelin::viewer {
namespace {

using Clock = std::chrono::steady_clock;

// A ViewServer on a free loopback port, serving a phantom of `size` from a
// thread of its own; --wasm is a folder (empty: /api/volume only checks
// that there is one).
class LiveServer {
 public:
  explicit LiveServer(std::array<int32_t, 3> size) {
    char tmpl[] = "/tmp/tarvelin-stream-XXXXXX";
    wasm_ = mkdtemp(tmpl);
    options_.wasmDir = wasm_;
    toolkit::PhantomOptions p;
    p.size = size;
    phantom_ = toolkit::MakePhantom(p);
    source_.load = [this](int, int) { return phantom_; };
    server_ = std::make_unique<ViewServer>(options_, source_, err_);
    std::promise<std::string> url;
    auto got = url.get_future();
    thread_ = std::thread([this, &url] {
      server_->Serve(out_, [&url](const std::string& u) { url.set_value(u); });
    });
    const std::string u = got.get();
    port_ = std::stoi(u.substr(u.rfind(':') + 1));
    token_ = u.substr(u.find("token=") + 6);
    // Wait for the volume.
    for (int k = 0; k < 500 && Get("/api/info").find("\"loading\"") != std::string::npos; ++k)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ~LiveServer() {
    server_->Stop();
    thread_.join();
    std::filesystem::remove_all(wasm_);
  }

  int Connect() const {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port_));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    return fd;
  }
  std::string Head(const std::string& path, bool close, bool withToken = true) const {
    return "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
           (withToken ? "\r\nX-Tarvelin-Token: " + token_ : "") + (close ? "\r\nConnection: close" : "") +
           "\r\n\r\n";
  }
  // The whole answer to one request on a connection of its own.
  std::string Get(const std::string& path) const {
    const int fd = Connect();
    Send(fd, Head(path, true));
    std::string all = ReadUntilClosed(fd, std::chrono::seconds(30));
    close(fd);
    return all;
  }
  const toolkit::Volume& phantom() const { return phantom_; }

  static void Send(int fd, const std::string& bytes) {
    ASSERT_EQ(send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), ssize_t(bytes.size()));
  }
  // What comes until the server closes (or `most` passes).
  static std::string ReadUntilClosed(int fd, Clock::duration most) {
    std::string all;
    const auto until = Clock::now() + most;
    char b[65536];
    while (Clock::now() < until) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      const ssize_t n = recv(fd, b, sizeof b, 0);
      if (n <= 0) break;
      all.append(b, size_t(n));
    }
    return all;
  }
  // Reads one answer with a Content-Length body from a kept-alive connection.
  static std::string ReadAnswer(int fd) {
    std::string all;
    char b[65536];
    size_t want = std::string::npos;
    while (all.size() < want) {
      const ssize_t n = recv(fd, b, sizeof b, 0);
      if (n <= 0) break;
      all.append(b, size_t(n));
      const size_t end = all.find("\r\n\r\n");
      if (want == std::string::npos && end != std::string::npos) {
        const size_t at = all.find("Content-Length: ");
        want = end + 4 + (at < end ? std::stoul(all.substr(at + 16)) : 0);
      }
    }
    return all;
  }

 private:
  std::string wasm_;
  ServerOptions options_;
  VolumeSource source_;
  toolkit::Volume phantom_;
  std::ostringstream out_, err_;
  std::unique_ptr<ViewServer> server_;
  std::thread thread_;
  int port_ = 0;
  std::string token_;
};

std::string Body(const std::string& answer) { return answer.substr(answer.find("\r\n\r\n") + 4); }

std::string LittleEndianVoxels(const toolkit::Volume& v) {
  std::string b;
  for (size_t i = 0; i < v.voxelCount(); ++i) {
    const uint16_t u = uint16_t(v.data()[i]);
    b += char(u & 0xff);
    b += char(u >> 8);
  }
  return b;
}

TEST(ViewServerStream, VolumeComesWholeAndByteForByteAndTheConnectionCarriesOn) {
  // 2 x 67 x 53 x 41 bytes: several blocks and a part of one.
  LiveServer server({67, 53, 41});
  const std::string want = LittleEndianVoxels(server.phantom());
  const std::string answer = server.Get("/api/volume");
  ASSERT_EQ(answer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << answer.substr(0, 200);
  EXPECT_NE(answer.find("\r\nContent-Length: " + std::to_string(want.size()) + "\r\n"), std::string::npos);
  EXPECT_NE(answer.find("\r\nX-Frame-Options: DENY\r\n"), std::string::npos);
  EXPECT_TRUE(Body(answer) == want) << Body(answer).size() << " bytes, " << want.size() << " wanted";
  // Twice on one kept-alive connection, then another request on it.
  const int fd = server.Connect();
  for (int k = 0; k < 2; ++k) {
    LiveServer::Send(fd, server.Head("/api/volume", false));
    const std::string again = LiveServer::ReadAnswer(fd);
    EXPECT_TRUE(Body(again) == want) << k;
  }
  LiveServer::Send(fd, server.Head("/api/info", false));
  EXPECT_EQ(LiveServer::ReadAnswer(fd).rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
  close(fd);
  // Without the token: refused, no voxels.
  const int other = server.Connect();
  LiveServer::Send(other, server.Head("/api/volume", true, false));
  EXPECT_EQ(LiveServer::ReadUntilClosed(other, std::chrono::seconds(10)).rfind("HTTP/1.1 403 ", 0), 0u);
  close(other);
}

TEST(ViewServerStream, AHeadThatDoesNotEndInTimeIsAnswered408) {
  LiveServer server({16, 16, 8});
  // A part of a head; a part that trickles on (a byte does not extend the
  // deadline); a kept-alive connection whose next head stops part way; a
  // connection that sends nothing. All at once: one deadline for the lot.
  const int part = server.Connect(), trickle = server.Connect(), kept = server.Connect(), idle = server.Connect();
  LiveServer::Send(kept, server.Head("/api/info", false));
  EXPECT_EQ(LiveServer::ReadAnswer(kept).rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
  const auto t0 = Clock::now();
  LiveServer::Send(kept, "GET /api/info HTTP/1.1\r\n");
  LiveServer::Send(part, "GET /api/info HTTP/1.1\r\nHost: 127.0.0.1\r\n");
  LiveServer::Send(trickle, "GET /api/info HTTP/1.1\r\nX-Slow: ");
  std::atomic<bool> done{false};
  std::thread drip([&] {
    while (!done) {
      if (send(trickle, "a", 1, MSG_NOSIGNAL) != 1) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
  });
  const int fds[4] = {part, trickle, kept, idle};
  std::string answers[4];
  std::thread readers[4];
  for (int k = 0; k < 4; ++k)
    readers[k] = std::thread([&, k] { answers[k] = LiveServer::ReadUntilClosed(fds[k], std::chrono::seconds(20)); });
  for (auto& r : readers) r.join();
  done = true;
  drip.join();
  const double s = std::chrono::duration<double>(Clock::now() - t0).count();
  for (int k : {0, 1, 2}) {
    SCOPED_TRACE(k);
    EXPECT_EQ(answers[k].rfind("HTTP/1.1 408 Request Timeout\r\n", 0), 0u) << answers[k];
    EXPECT_NE(answers[k].find("\r\nConnection: close\r\n"), std::string::npos);
    EXPECT_NE(answers[k].find("\r\nX-Content-Type-Options: nosniff\r\n"), std::string::npos);
  }
  EXPECT_EQ(answers[3], "");  // closed, nothing said
  EXPECT_GE(s, 4.5);
  EXPECT_LT(s, 15.0);
  for (int fd : fds) close(fd);
}

}  // namespace
}  // namespace tarvelin::viewer
