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

#include "local_server_test.h"
#include "temp_dir_test.h"
#include "tarvelin/io.h"

namespace tarvelin::cli {
namespace {

namespace fs = std::filesystem;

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
  std::atomic<int> retrievals{0};
  LocalServer server([&](int c, const std::string& request) {
    if (request.rfind("GET " + target + " ", 0) != 0) return Answer(c, "404 Not Found", "", "");
    ++retrievals;
    Answer(c, "200 OK", "multipart/related; type=\"application/dicom\"; boundary=B", body);
  });
  const std::string address = "http://127.0.0.1:" + std::to_string(server.port()) + target;
  for (const std::vector<std::string>& extra : {std::vector<std::string>{}, {"--volume", "2"}}) {
    std::vector<std::string> a = {"cine", "-a", "time", "-v", "sagittal", address, "-o", Path("pacs")};
    std::vector<std::string> b = {"cine", "-a", "time", "-v", "sagittal", Path("series"), "-o", Path("disk")};
    a.insert(a.end(), extra.begin(), extra.end());
    b.insert(b.end(), extra.begin(), extra.end());
    const int before = retrievals.load();
    const Result ra = Run(a), rb = Run(b);
    ASSERT_EQ(ra.code, 0) << ra.err;
    ASSERT_EQ(rb.code, 0) << rb.err;
    EXPECT_EQ(retrievals.load() - before, 1);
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
