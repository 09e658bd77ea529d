// `cine -a time` on a 4-D series at a DICOMweb address: one retrieval for
// every volume, and the frames those of the same files in a folder. The
// server is a small one of the test's own that counts what it is asked.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "temp_dir_test.h"
#include "tarvelin/io.h"

namespace tarvelin::cli {
namespace {

namespace fs = std::filesystem;

std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

// Answers GET `path` with `body` (multipart/related, boundary "B") and
// anything else with 404, one connection at a time; counts the GETs of
// `path`.
class SeriesServer {
 public:
  SeriesServer(std::string path, std::string body) : path_(std::move(path)), body_(std::move(body)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 8) != 0)
      ADD_FAILURE() << "no socket";
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~SeriesServer() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  int port() const { return port_; }
  int retrievals() const { return retrievals_.load(); }

 private:
  void serve() {
    for (;;) {
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::string request;
      char buf[4096];
      while (request.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        request.append(buf, size_t(n));
      }
      const size_t sp = request.find(' '), sp2 = request.find(' ', sp + 1);
      const std::string target = sp2 == std::string::npos ? "" : request.substr(sp + 1, sp2 - sp - 1);
      std::string answer;
      if (request.rfind("GET ", 0) == 0 && target == path_) {
        ++retrievals_;
        answer = "HTTP/1.1 200 OK\r\nContent-Type: multipart/related; type=\"application/dicom\"; boundary=B\r\n"
                 "Content-Length: " + std::to_string(body_.size()) + "\r\nConnection: close\r\n\r\n" + body_;
      } else {
        answer = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      }
      for (size_t at = 0; at < answer.size();) {
        const ssize_t n = ::send(c, answer.data() + at, answer.size() - at, MSG_NOSIGNAL);
        if (n <= 0) break;
        at += size_t(n);
      }
      ::close(c);
    }
  }

  std::string path_, body_;
  int fd_ = -1, port_ = 0;
  std::atomic<int> retrievals_{0};
  std::thread thread_;
};

// Replaces the value of the first explicit-VR little-endian element `tag`
// (group, element) of a file, keeping its length.
void PatchValue(const std::string& file, uint16_t group, uint16_t element, const std::string& value) {
  std::string bytes = ReadFile(file);
  const char head[4] = {char(group & 0xff), char(group >> 8), char(element & 0xff), char(element >> 8)};
  const size_t at = bytes.find(std::string(head, 4));
  ASSERT_NE(at, std::string::npos) << file;
  const uint16_t length = uint16_t(uint8_t(bytes[at + 6]) | uint8_t(bytes[at + 7]) << 8);
  ASSERT_EQ(length, value.size()) << file;
  bytes.replace(at + 8, value.size(), value);
  std::ofstream(file, std::ios::binary) << bytes;
}

class CineAddress : public TempDirTest {
 protected:
  CineAddress() : TempDirTest("tarvelin-cine-address") {}
};

// Three volumes at the same positions, told apart by their Instance Numbers
// alone: one retrieval gives every frame, each the folder's frame byte for
// byte (the old command retrieved the series once per volume).
TEST_F(CineAddress, RetrievesA4DSeriesOnceForEveryVolume) {
  const std::string uid = "1.2.826.0.1.3680043.2.1125.95";
  std::string body;
  fs::create_directories(Path("series"));
  for (int32_t v = 0; v < 3; ++v) {
    toolkit::Volume vol(std::array<int32_t, 3>{24, 20, 6}, {1.2, 1.1, 3});
    for (size_t i = 0; i < vol.voxelCount(); ++i) vol.data()[i] = int16_t((i * 7 + size_t(v) * 300) % 1000);
    toolkit::DicomWriteOptions o;
    o.seriesUid = uid;
    o.modality = "MR";
    const std::string dir = Path("series/v" + std::to_string(v));
    toolkit::WriteDicomSeries(vol, dir, o);
    for (int32_t k = 0; k < 6; ++k) {
      char name[32];
      std::snprintf(name, sizeof name, "/slice_%04d.dcm", int(k));
      PatchValue(dir + name, 0x0020, 0x0013, std::to_string(v * 6 + k + 1).append(v * 6 + k + 1 < 10 ? " " : ""));
      body += "--B\r\nContent-Type: application/dicom\r\n\r\n" + ReadFile(dir + name) + "\r\n";
    }
  }
  body += "--B--\r\n";
  const std::string target = "/rs/studies/1.2.3/series/" + uid;
  SeriesServer server(target, body);
  const std::string address = "http://127.0.0.1:" + std::to_string(server.port()) + target;
  for (const std::vector<std::string>& extra : {std::vector<std::string>{}, {"--volume", "2"}}) {
    std::vector<std::string> a = {"cine", "-a", "time", "-v", "sagittal", address, "-o", Path("pacs")};
    std::vector<std::string> b = {"cine", "-a", "time", "-v", "sagittal", Path("series"), "-o", Path("disk")};
    a.insert(a.end(), extra.begin(), extra.end());
    b.insert(b.end(), extra.begin(), extra.end());
    const int before = server.retrievals();
    const Result ra = Run(a), rb = Run(b);
    ASSERT_EQ(ra.code, 0) << ra.err;
    ASSERT_EQ(rb.code, 0) << rb.err;
    EXPECT_EQ(server.retrievals() - before, 1);
    EXPECT_NE(ra.out.find("3 time frames"), std::string::npos) << ra.out;
    for (int f = 0; f < 3; ++f) {
      char name[32];
      std::snprintf(name, sizeof name, "/frame_%04d.png", f);
      const std::string pa = ReadFile(Path("pacs") + name), pb = ReadFile(Path("disk") + name);
      ASSERT_FALSE(pa.empty()) << name;
      EXPECT_TRUE(pa == pb) << name;
    }
    fs::remove_all(Path("pacs"));
    fs::remove_all(Path("disk"));
  }
  // A volume past the last: the folder's refusal, naming the address.
  const Result past = Run({"cine", "-a", "time", address, "--volume", "3", "-o", Path("pacs")});
  EXPECT_NE(past.code, 0);
  EXPECT_NE(past.err.find("volume 3 asked for"), std::string::npos) << past.err;
  EXPECT_NE(past.err.find(address), std::string::npos) << past.err;
}

}  // namespace
}  // namespace tarvelin::cli
