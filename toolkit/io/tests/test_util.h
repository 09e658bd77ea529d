// Temporary directories and file helpers for the reader tests.
#ifndef TARVELIN_IO_TESTS_TEST_UTIL_H_
#define TARVELIN_IO_TESTS_TEST_UTIL_H_

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <zlib.h>

#include "tarvelin/io.h"

namespace tarvelin::toolkit::testing {

// A fresh directory under the system temp dir, removed on destruction.
class TempDir {
 public:
  TempDir() {
    std::random_device rd;
    path_ = std::filesystem::temp_directory_path() /
            ("tarvelin-io-" + std::to_string(rd()) + "-" + std::to_string(rd()));
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  std::string file(const std::string& name) const { return (path_ / name).string(); }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

inline void WriteBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

inline void WriteText(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

template <typename T>
void AppendLE(std::vector<uint8_t>& out, T value) {
  uint8_t b[sizeof(T)];
  std::memcpy(b, &value, sizeof(T));
  out.insert(out.end(), b, b + sizeof(T));
}

template <typename T>
void AppendBE(std::vector<uint8_t>& out, T value) {
  uint8_t b[sizeof(T)];
  std::memcpy(b, &value, sizeof(T));
  out.insert(out.end(), std::rbegin(b), std::rend(b));
}

// `n` bytes at `p` compressed in one zlib stream: windowBits 15 gives a
// zlib stream, 15 + 16 a gzip member.
inline std::vector<uint8_t> Deflate(const uint8_t* p, size_t n, int windowBits, int level = 6) {
  std::vector<uint8_t> out(compressBound(uLong(n)) + 64);
  z_stream z{};
  deflateInit2(&z, level, Z_DEFLATED, windowBits, 8, Z_DEFAULT_STRATEGY);
  z.next_in = const_cast<Bytef*>(p);
  z.avail_in = uInt(n);
  z.next_out = out.data();
  z.avail_out = uInt(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}
inline std::vector<uint8_t> Deflate(const std::vector<uint8_t>& in, int windowBits, int level = 6) {
  return Deflate(in.data(), in.size(), windowBits, level);
}
constexpr int kZlibWindow = 15, kGzipWindow = 15 + 16;

// A text header followed by binary data, as one byte string.
inline std::vector<uint8_t> Concat(const std::string& header, const std::vector<uint8_t>& body) {
  std::vector<uint8_t> out(header.begin(), header.end());
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// What opening `path` (the series `series` of it) throws, the InputError's
// message, or "(accepted)".
inline std::string ErrorOf(const std::string& path, const std::string& series = "") {
  try {
    OpenVolume({path, std::nullopt, series});
  } catch (const InputError& e) {
    return e.what();
  }
  return "(accepted)";
}

// Whether one of the volume's notes contains `part`.
inline bool HasNote(const Volume& v, const std::string& part) {
  for (const auto& n : v.notes)
    if (n.find(part) != std::string::npos) return true;
  return false;
}

}  // namespace tarvelin::toolkit::testing

#endif  // TARVELIN_IO_TESTS_TEST_UTIL_H_
