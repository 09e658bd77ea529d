// The isolated DICOM decoder. GDCM (as packaged) stops the process on an
// assertion for some malformed files. Where fork() exists the DICOM work runs
// in a child process that sends its result back through a pipe, so a hostile
// file ends in an InputError instead of taking the caller down. Holds the
// byte encoding of a volume and of a series list for the pipe, and the
// public entry points ReadDicom and ListDicomSeries.
#if defined(__unix__) || defined(__APPLE__)
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>

#include "dicom_internal.h"

namespace tarvelin::toolkit {
namespace io_detail {

namespace {

class Bytes {
 public:
  template <typename T>
  void put(const T& v) {
    raw(&v, sizeof(T));
  }
  void put(const std::string& s) {
    put<uint64_t>(s.size());
    raw(s.data(), s.size());
  }
  void raw(const void* p, size_t n) {
    const size_t at = b_.size();
    b_.resize(at + n);
    if (n) std::memcpy(b_.data() + at, p, n);
  }
  std::vector<uint8_t>& data() { return b_; }

 private:
  std::vector<uint8_t> b_;
};

class Reader {
 public:
  explicit Reader(const std::vector<uint8_t>& b) : b_(b) {}
  template <typename T>
  T get() {
    T v;
    need(sizeof(T));
    std::memcpy(&v, b_.data() + at_, sizeof(T));
    at_ += sizeof(T);
    return v;
  }
  std::string str() {
    const auto n = get<uint64_t>();
    need(n);
    std::string s(reinterpret_cast<const char*>(b_.data() + at_), size_t(n));
    at_ += size_t(n);
    return s;
  }
  void raw(void* p, size_t n) {
    need(n);
    std::memcpy(p, b_.data() + at_, n);
    at_ += n;
  }

 private:
  void need(uint64_t n) {
    if (n > b_.size() - at_) throw InputError("DICOM reader: incomplete result from the decoder");
  }
  const std::vector<uint8_t>& b_;
  size_t at_ = 0;
};

std::vector<uint8_t> EncodeVolume(const Volume& v) {
  Bytes b;
  for (int32_t n : v.size()) b.put(n);
  for (double x : v.spacing()) b.put(x);
  for (double x : v.origin()) b.put(x);
  for (const auto& row : v.direction())
    for (double x : row) b.put(x);
  b.put<uint64_t>(v.slicePositions().size());
  for (double x : v.slicePositions()) b.put(x);
  b.put<uint64_t>(v.notes.size());
  for (const auto& n : v.notes) b.put(n);
  const Acquisition& a = v.acquisition;
  b.put(a.modality);
  b.put(a.seriesUid);
  b.put(a.seriesDescription);
  for (const std::string* x : {&a.studyUid, &a.frameOfReferenceUid, &a.patientName, &a.patientId})
    b.put(*x);
  b.put<uint8_t>(a.hounsfield);
  for (double x : {a.voiWidth, a.voiLevel, a.rescaleSlope, a.rescaleIntercept, a.gantryTilt,
                   a.shearX, a.shearY})
    b.put(x);
  b.raw(v.data(), v.voxelCount() * sizeof(int16_t));
  return std::move(b.data());
}

Volume DecodeVolume(const std::vector<uint8_t>& bytes) {
  Reader r(bytes);
  std::array<int32_t, 3> size;
  Vec3 spacing, origin;
  Mat3 dir;
  for (auto& n : size) n = r.get<int32_t>();
  for (auto& x : spacing) x = r.get<double>();
  for (auto& x : origin) x = r.get<double>();
  for (auto& row : dir)
    for (auto& x : row) x = r.get<double>();
  const auto npos = r.get<uint64_t>();
  if (npos > bytes.size()) throw InputError("DICOM reader: incomplete result from the decoder");
  std::vector<double> pos(static_cast<size_t>(npos));
  for (auto& x : pos) x = r.get<double>();
  const auto nnotes = r.get<uint64_t>();
  if (nnotes > bytes.size()) throw InputError("DICOM reader: incomplete result from the decoder");
  std::vector<std::string> notes;
  for (uint64_t n = 0; n < nnotes; ++n) notes.push_back(r.str());
  Volume v(size, spacing, origin, dir);
  Acquisition& a = v.acquisition;
  a.modality = r.str();
  a.seriesUid = r.str();
  a.seriesDescription = r.str();
  for (std::string* x : {&a.studyUid, &a.frameOfReferenceUid, &a.patientName, &a.patientId})
    *x = r.str();
  a.hounsfield = r.get<uint8_t>() != 0;
  for (double* x : {&a.voiWidth, &a.voiLevel, &a.rescaleSlope, &a.rescaleIntercept, &a.gantryTilt,
                    &a.shearX, &a.shearY})
    *x = r.get<double>();
  r.raw(v.data(), v.voxelCount() * sizeof(int16_t));
  v.setSlicePositions(std::move(pos));
  v.notes = std::move(notes);
  return v;
}

std::vector<uint8_t> EncodeSeries(const std::vector<SeriesInfo>& list) {
  Bytes b;
  b.put<uint64_t>(list.size());
  for (const auto& s : list) {
    b.put(s.uid);
    b.put(s.modality);
    b.put(s.description);
    b.put(s.number);
    b.put(s.images);
    b.put(s.columns);
    b.put(s.rows);
  }
  return std::move(b.data());
}

std::vector<SeriesInfo> DecodeSeries(const std::vector<uint8_t>& bytes) {
  Reader r(bytes);
  const auto n = r.get<uint64_t>();
  if (n > bytes.size()) throw InputError("DICOM reader: incomplete result from the decoder");
  std::vector<SeriesInfo> out(static_cast<size_t>(n));
  for (auto& s : out) {
    s.uid = r.str();
    s.modality = r.str();
    s.description = r.str();
    s.number = r.get<int32_t>();
    s.images = r.get<int32_t>();
    s.columns = r.get<int32_t>();
    s.rows = r.get<int32_t>();
  }
  return out;
}

// What the work sent back, and why it ran in this process when it did.
struct Isolated {
  std::vector<uint8_t> bytes;
  std::string inProcess;  // empty: ran in a child process
};

#if defined(__unix__) || defined(__APPLE__)
bool WriteAll(int fd, const uint8_t* p, size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, p, std::min<size_t>(n, 1 << 20));
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= size_t(w);
  }
  return true;
}

// Whether this process runs one thread only (Linux: /proc/self/status).
// Unknown counts as several.
bool SingleThreaded() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("Threads:", 0) == 0) return std::atoi(line.c_str() + 8) == 1;
  return false;
}

// Decodes run one at a time when they cannot be isolated.
std::mutex g_inProcessDecode;

// Runs `work` in a child process. The child sends one status byte (0: the
// result follows, 1: an InputError message follows) and the payload.
//
// Only a single-threaded process forks: a child forked while another thread
// holds a lock (the allocator's, a stream's, GDCM's) would wait for it
// forever. A process with several threads decodes in-process instead, one
// decode at a time, and loses only the protection against GDCM's aborts.
Isolated RunIsolated(const std::string& path, const std::function<std::vector<uint8_t>()>& work) {
  auto inProcess = [&](const std::string& why) {
    std::lock_guard<std::mutex> lock(g_inProcessDecode);
    return Isolated{work(), why};
  };
  if (!SingleThreaded()) return inProcess("the calling process runs several threads");
  int fds[2];
  if (::pipe(fds) != 0) return inProcess(std::string("no pipe: ") + std::strerror(errno));
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) {
    const std::string why = std::string("no child process: ") + std::strerror(errno);
    ::close(fds[0]);
    ::close(fds[1]);
    return inProcess(why);
  }
  if (pid == 0) {
    ::close(fds[0]);
    // GDCM's own complaints and assertion messages stay out of the user's
    // terminal; the parent reports one line.
    const int devnull = ::open("/dev/null", O_WRONLY);
    if (devnull >= 0) ::dup2(devnull, 2);
    uint8_t status = 0;
    std::vector<uint8_t> payload;
    try {
      payload = work();
    } catch (const std::exception& e) {
      status = 1;
      const std::string m = e.what();
      payload.assign(m.begin(), m.end());
    }
    const bool ok = WriteAll(fds[1], &status, 1) && WriteAll(fds[1], payload.data(), payload.size());
    ::close(fds[1]);
    ::_exit(ok ? 0 : 3);
  }
  ::close(fds[1]);
  std::vector<uint8_t> got;
  uint8_t buf[1 << 16];
  while (true) {
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got.insert(got.end(), buf, buf + n);
  }
  ::close(fds[0]);
  int wstatus = 0;
  while (::waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
  }
  if (WIFSIGNALED(wstatus))
    throw InputError(path + ": the DICOM decoder (GDCM) failed on this input (signal " +
                     std::to_string(WTERMSIG(wstatus)) + ")");
  if (!WIFEXITED(wstatus) || WEXITSTATUS(wstatus) != 0 || got.empty())
    throw InputError(path + ": the DICOM decoder (GDCM) failed on this input");
  if (got[0] == 1) throw InputError(std::string(got.begin() + 1, got.end()));
  got.erase(got.begin());
  return {std::move(got), ""};
}
#else
Isolated RunIsolated(const std::string&, const std::function<std::vector<uint8_t>()>& work) {
  return {work(), "no child processes on this platform"};
}
#endif

}  // namespace

Volume ReadDicom(const std::string& path, const std::string& series) {
  if (std::getenv("TARVELIN_DICOM_IN_PROCESS")) return ReadDicomInProcess(path, series);
  const Isolated got = RunIsolated(path, [&] {
    const Volume v = ReadDicomInProcess(path, series);
    return EncodeVolume(v);
  });
  Volume v = DecodeVolume(got.bytes);
  if (!got.inProcess.empty())
    v.notes.push_back("DICOM decoded in this process, without the protection of a child process (" +
                      got.inProcess + ")");
  return v;
}

}  // namespace io_detail

std::vector<SeriesInfo> ListDicomSeries(const std::string& path) {
  if (std::getenv("TARVELIN_DICOM_IN_PROCESS")) return io_detail::ListDicomSeriesInProcess(path);
  return io_detail::DecodeSeries(
      io_detail::RunIsolated(path, [&] {
        return io_detail::EncodeSeries(io_detail::ListDicomSeriesInProcess(path));
      }).bytes);
}

}  // namespace tarvelin::toolkit
