// The isolated DICOM decoder. GDCM (as packaged) stops the process on an
// assertion for some malformed files. Where fork() exists the DICOM work runs
// in a child process that sends its result back through a pipe, so a hostile
// file ends in an InputError instead of taking the caller down. The voxels
// do not travel through the pipe: on Linux the child decodes into a memory
// file (memfd) and the parent reads it into its volume, giving the file's
// pages back as it goes, so that the volume is held once, not once in each
// process. Holds the byte encoding of a volume's header and of a series list
// for the pipe, the out-of-memory reports, and the public entry points
// ReadDicom and ListDicomSeries.
#if defined(__unix__) || defined(__APPLE__)
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <functional>
#include <limits>
#include <mutex>
#include <new>
#include <optional>

#include "dicom_internal.h"

namespace tarvelin::toolkit {
namespace io_detail {

bool g_dicomVoxelsThroughPipe = false;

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
    const uint8_t* bytes = static_cast<const uint8_t*>(p);
    b_.insert(b_.end(), bytes, bytes + n);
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

// Everything of a volume but its voxels, which travel apart.
std::vector<uint8_t> EncodeHeader(const Volume& v) {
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
  b.put(a.volumeCount);
  b.put(a.volumeIndex);
  b.put<uint64_t>(a.volumeLabels.size());
  for (const auto& l : a.volumeLabels) b.put(l);
  return std::move(b.data());
}

// The size EncodeHeader put first.
std::array<int32_t, 3> HeaderSize(const std::vector<uint8_t>& bytes) {
  Reader r(bytes);
  std::array<int32_t, 3> size;
  for (auto& n : size) n = r.get<int32_t>();
  return size;
}

// Sets what EncodeHeader wrote on `v`, which has its size already.
void ApplyHeader(const std::vector<uint8_t>& bytes, Volume& v) {
  Reader r(bytes);
  std::array<int32_t, 3> size;
  Vec3 spacing, origin;
  Mat3 dir;
  for (auto& n : size) n = r.get<int32_t>();
  if (size != v.size()) throw InputError("DICOM reader: the decoder's result has another size");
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
  v.setSpacing(spacing);
  v.setOrigin(origin);
  v.setDirection(dir);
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
  a.volumeCount = r.get<int32_t>();
  a.volumeIndex = r.get<int32_t>();
  const auto nlabels = r.get<uint64_t>();
  if (nlabels > bytes.size()) throw InputError("DICOM reader: incomplete result from the decoder");
  a.volumeLabels.clear();
  for (uint64_t n = 0; n < nlabels; ++n) a.volumeLabels.push_back(r.str());
  v.setSlicePositions(std::move(pos));
  v.notes = std::move(notes);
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

// Whether the decoder child is this process, and what it is about to
// allocate for (NoteMemoryUse), formatted ahead so that reporting it needs no
// memory.
bool g_inChild = false;
int g_childOut = -1;
char g_outOfMemory[1024];
size_t g_outOfMemoryLength = 0;

#if defined(__unix__) || defined(__APPLE__)
bool WriteAll(int fd, const void* data, size_t n) {
  const uint8_t* p = static_cast<const uint8_t*>(data);
  while (n > 0) {
    const ssize_t w = ::write(fd, p, std::min<size_t>(n, 1 << 20));
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= size_t(w);
  }
  return true;
}

// Reads exactly `n` bytes; false when the other end closes first.
bool ReadAll(int fd, void* data, size_t n) {
  uint8_t* p = static_cast<uint8_t*>(data);
  while (n > 0) {
    const ssize_t r = ::read(fd, p, std::min<size_t>(n, 1 << 20));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    n -= size_t(r);
  }
  return true;
}

// The child's messages: a kind, a 64-bit length, that many bytes.
enum Kind : uint8_t {
  kResult = 0,  // the result (for a volume: its header; the voxels travel apart)
  kError = 1,   // an InputError's message
  kSize = 2,    // the planned volume size, three int32: the voxels go to the memory file
  kAck = 3,     // an instance handed over is decoded (DicomInstanceStream)
};

bool Send(int fd, uint8_t kind, const void* p, uint64_t n) {
  uint8_t head[9];
  head[0] = kind;
  std::memcpy(head + 1, &n, 8);
  return WriteAll(fd, head, sizeof head) && WriteAll(fd, p, size_t(n));
}

struct Message {
  uint8_t kind = 0;
  std::vector<uint8_t> bytes;
};

// The next message; nullopt when the child ended without one.
std::optional<Message> Receive(int fd) {
  uint8_t head[9];
  if (!ReadAll(fd, head, sizeof head)) return std::nullopt;
  Message m;
  m.kind = head[0];
  uint64_t n;
  std::memcpy(&n, head + 1, 8);
  if (n > (uint64_t(1) << 30)) return std::nullopt;
  m.bytes.resize(size_t(n));
  if (!ReadAll(fd, m.bytes.data(), m.bytes.size())) return std::nullopt;
  return m;
}

// How the child ends when memory runs out before it could say for what.
constexpr int kOutOfMemoryExit = 4;

// In the child, a failed allocation ends the child with what it was for
// (under an address-space limit GDCM would otherwise report damage, or the
// child die of an abort).
void OnChildOutOfMemory() {
  if (g_outOfMemoryLength > 0) {
    (void)Send(g_childOut, kError, g_outOfMemory, g_outOfMemoryLength);
    ::_exit(0);
  }
  ::_exit(kOutOfMemoryExit);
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

// The decoder child: its process, the pipe it answers through and the
// socket it is told to go on through (a socket, so that telling a child
// that has died raises no SIGPIPE). Killed and reaped when given up.
struct Child {
  pid_t pid = -1;
  int from = -1, to = -1;
  Child() = default;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    if (from >= 0) ::close(from);
    if (to >= 0) ::close(to);
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      Wait();
    }
  }
  int Wait() {
    int wstatus = 0;
    while (::waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
    }
    pid = -1;
    return wstatus;
  }
  // Reaps a child that ended without a result and says how it ended.
  [[noreturn]] void Failed(const std::string& path) {
    const int wstatus = Wait();
    if (WIFSIGNALED(wstatus))
      throw InputError(path + ": the DICOM decoder (GDCM) failed on this input (signal " +
                       std::to_string(WTERMSIG(wstatus)) + ")");
    if (WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == kOutOfMemoryExit)
      throw InputError(OutOfMemory(path, "in the DICOM decoder", 0));
    throw InputError(path + ": the DICOM decoder (GDCM) failed on this input");
  }
  // A message out of turn: the child is ended, its answer dropped.
  [[noreturn]] void OutOfTurn() {
    ::kill(pid, SIGKILL);
    Wait();
    throw InputError("DICOM reader: incomplete result from the decoder");
  }
  // The next message, an error message thrown.
  Message Next(const std::string& path) {
    std::optional<Message> m = Receive(from);
    if (!m) Failed(path);
    if (m->kind == kError) {
      Wait();
      throw InputError(std::string(m->bytes.begin(), m->bytes.end()));
    }
    return std::move(*m);
  }
};

// Starts `body(out, in)` in a child process, GDCM's complaints kept out of
// the user's terminal (the parent reports one line); an exception thrown
// there is sent as an error message. False, with the reason, when there is
// no child to be had.
//
// Only a single-threaded process forks: a child forked while another thread
// holds a lock (the allocator's, a stream's, GDCM's) would wait for it
// forever.
bool Spawn(Child& c, const std::function<void(int out, int in)>& body, std::string& why) {
  if (!SingleThreaded()) {
    why = "the calling process runs several threads";
    return false;
  }
  int up[2], down[2];
  if (::pipe(up) != 0) {
    why = std::string("no pipe: ") + std::strerror(errno);
    return false;
  }
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, down) != 0) {
    why = std::string("no socket: ") + std::strerror(errno);
    ::close(up[0]);
    ::close(up[1]);
    return false;
  }
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) {
    why = std::string("no child process: ") + std::strerror(errno);
    for (int fd : {up[0], up[1], down[0], down[1]}) ::close(fd);
    return false;
  }
  if (pid == 0) {
    ::close(up[0]);
    ::close(down[1]);
    const int devnull = ::open("/dev/null", O_WRONLY);
    if (devnull >= 0) ::dup2(devnull, 2);
    g_inChild = true;
    g_childOut = up[1];
    std::set_new_handler(OnChildOutOfMemory);
    try {
      body(up[1], down[0]);
    } catch (const std::exception& e) {
      const std::string m = e.what();
      (void)Send(up[1], kError, m.data(), m.size());
    }
    ::_exit(0);
  }
  ::close(up[1]);
  ::close(down[0]);
  c.pid = pid;
  c.from = up[0];
  c.to = down[1];
  return true;
}

#if defined(__linux__)
constexpr bool kMemoryFiles = true;
int MakeMemoryFile() { return ::memfd_create("tarvelin-dicom-voxels", MFD_CLOEXEC); }
#else
constexpr bool kMemoryFiles = false;
int MakeMemoryFile() { return -1; }
#endif

uint64_t VoxelBytes(const std::array<int32_t, 3>& size) {
  return uint64_t(size[0]) * uint64_t(size[1]) * uint64_t(size[2]) * sizeof(int16_t);
}

// A zero-filled volume of `size` whose pages are handed back at once (they
// read as zeros again): it is allocated before the child decodes, when
// nothing else is held, so that the voxels never sit in memory twice.
Volume EmptyVolume(const std::string& what, const std::array<int32_t, 3>& size) {
  CheckVolumeDims(what, size[0], size[1], size[2]);
  const uint64_t bytes = VoxelBytes(size);
  Volume v;
  try {
    v = Volume(size, {1, 1, 1});
  } catch (const std::bad_alloc&) {
    throw InputError(OutOfMemory(what, "holding the volume", bytes));
  }
  const uintptr_t page = uintptr_t(::sysconf(_SC_PAGESIZE));
  const uintptr_t at = reinterpret_cast<uintptr_t>(v.data());
  const uintptr_t begin = (at + page - 1) / page * page, end = (at + bytes) / page * page;
  if (end > begin) (void)::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_DONTNEED);
  return v;
}

// The child's side of a volume read. With a memory file (`voxels` >= 0) it
// says the planned size, waits until the parent has sized the file, maps it
// and decodes straight into it; without one it decodes into a volume of its
// own and writes the voxels after the header.
void DecodeInChild(const std::string& path, const std::string& series, int32_t volume, int voxels,
                   int out, int in) {
  dicom::SeriesPlan plan = dicom::PlanSeries(path, series, volume);
  const uint64_t bytes = VoxelBytes(plan.size);
  if (voxels >= 0) {
    if (!Send(out, kSize, plan.size.data(), sizeof plan.size)) ::_exit(3);
    uint8_t go = 0;
    if (::recv(in, &go, 1, 0) != 1 || go != 1) ::_exit(0);  // the parent gave up
    struct stat st {};
    if (::fstat(voxels, &st) != 0 || uint64_t(st.st_size) < bytes)
      throw InputError(plan.what + ": the memory file for the voxels was not sized");
    void* p = ::mmap(nullptr, size_t(bytes), PROT_READ | PROT_WRITE, MAP_SHARED, voxels, 0);
    if (p == MAP_FAILED) throw InputError(OutOfMemory(plan.what, "mapping the volume", bytes));
    Volume v = Volume::View(static_cast<int16_t*>(p), plan.size, {1, 1, 1});
    dicom::DecodeInto(plan, v);
    const std::vector<uint8_t> h = EncodeHeader(v);
    if (!Send(out, kResult, h.data(), h.size())) ::_exit(3);
    return;
  }
  dicom::NoteMemoryUse(plan.what, "holding the volume", bytes);
  Volume v(plan.size, {1, 1, 1});
  dicom::DecodeInto(plan, v);
  const std::vector<uint8_t> h = EncodeHeader(v);
  if (!Send(out, kResult, h.data(), h.size()) || !WriteAll(out, v.data(), size_t(bytes))) ::_exit(3);
}

// Reads the memory file's voxels into `v`, giving each copied stretch of the
// file back at once, so that its pages and the volume's are never both held
// in full.
void CopyFromMemoryFile(int voxels, Volume& v, const std::string& path) {
  uint8_t* dst = reinterpret_cast<uint8_t*>(v.data());
  const uint64_t bytes = v.voxelCount() * sizeof(int16_t);
  constexpr uint64_t kStretch = uint64_t(16) << 20;
  for (uint64_t at = 0; at < bytes;) {
    const uint64_t n = std::min(kStretch, bytes - at);
    for (uint64_t got = 0; got < n;) {
      const ssize_t r = ::pread(voxels, dst + at + got, size_t(n - got), off_t(at + got));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) throw InputError(path + ": the decoded voxels cannot be read back");
      got += uint64_t(r);
    }
#if defined(__linux__)
    (void)::fallocate(voxels, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, off_t(at), off_t(n));
#endif
    at += n;
  }
}

// A volume read in a child process; nullopt, with the reason, when it has to
// be read in this one.
std::optional<Volume> ReadIsolated(const std::string& path, const std::string& series,
                                   int32_t volume, std::string& why) {
  struct MemoryFile {
    int fd = kMemoryFiles && !g_dicomVoxelsThroughPipe ? MakeMemoryFile() : -1;
    ~MemoryFile() {
      if (fd >= 0) ::close(fd);
    }
  } voxels;
  Child c;
  if (!Spawn(c, [&](int out, int in) { DecodeInChild(path, series, volume, voxels.fd, out, in); }, why))
    return std::nullopt;
  Message m = c.Next(path);
  if (voxels.fd >= 0) {
    if (m.kind != kSize || m.bytes.size() != sizeof(std::array<int32_t, 3>)) c.OutOfTurn();
    std::array<int32_t, 3> size;
    std::memcpy(size.data(), m.bytes.data(), sizeof size);
    Volume v = EmptyVolume(path, size);
    if (::ftruncate(voxels.fd, off_t(VoxelBytes(size))) != 0)
      throw InputError(OutOfMemory(path, "holding the decoded voxels", VoxelBytes(size)));
    const uint8_t go = 1;
    if (::send(c.to, &go, 1, MSG_NOSIGNAL) != 1) c.Failed(path);
    m = c.Next(path);
    if (m.kind != kResult) c.OutOfTurn();
    if (const int wstatus = c.Wait(); !WIFEXITED(wstatus) || WEXITSTATUS(wstatus) != 0)
      throw InputError(path + ": the DICOM decoder (GDCM) failed on this input");
    ApplyHeader(m.bytes, v);
    CopyFromMemoryFile(voxels.fd, v, path);
    return v;
  }
  if (m.kind != kResult) c.OutOfTurn();
  Volume v = EmptyVolume(path, HeaderSize(m.bytes));
  ApplyHeader(m.bytes, v);
  if (!ReadAll(c.from, v.data(), v.voxelCount() * sizeof(int16_t))) c.Failed(path);
  if (const int wstatus = c.Wait(); !WIFEXITED(wstatus) || WEXITSTATUS(wstatus) != 0)
    throw InputError(path + ": the DICOM decoder (GDCM) failed on this input");
  return v;
}

// A series list read in a child process, as ReadIsolated.
std::optional<std::vector<SeriesInfo>> ListIsolated(const std::string& path, std::string& why) {
  Child c;
  auto body = [&](int out, int) {
    const std::vector<uint8_t> b = EncodeSeries(ListDicomSeriesInProcess(path));
    if (!Send(out, kResult, b.data(), b.size())) ::_exit(3);
  };
  if (!Spawn(c, body, why)) return std::nullopt;
  const Message m = c.Next(path);
  if (m.kind != kResult) c.OutOfTurn();
  c.Wait();
  return DecodeSeries(m.bytes);
}

// ---- the instance stream's child: requests of a kind, an instance index
// and a payload length (a memory file with each instance, passed along the
// socket), answered with kAck per instance and the plans at the end.

constexpr size_t kRequestBytes = 9;
enum Request : uint8_t { kInstance = 1, kFinish = 2 };

bool SendRequest(int fd, uint8_t kind, int32_t index, uint32_t payload, int passFd) {
  uint8_t head[kRequestBytes];
  head[0] = kind;
  std::memcpy(head + 1, &index, 4);
  std::memcpy(head + 5, &payload, 4);
  iovec iov{head, sizeof head};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  if (passFd >= 0) {
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(c), &passFd, sizeof(int));
  }
  for (;;) {
    const ssize_t n = ::sendmsg(fd, &msg, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    return n == ssize_t(sizeof head);
  }
}

// The next request; false when the parent is gone.
bool ReceiveRequest(int fd, uint8_t& kind, int32_t& index, uint32_t& payload, int& passed) {
  uint8_t head[kRequestBytes];
  iovec iov{head, sizeof head};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  ssize_t n;
  do {
    n = ::recvmsg(fd, &msg, MSG_CMSG_CLOEXEC);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return false;
  passed = -1;
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c))
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS) std::memcpy(&passed, CMSG_DATA(c), sizeof(int));
  if (size_t(n) < sizeof head && !ReadAll(fd, head + n, sizeof head - size_t(n))) return false;
  kind = head[0];
  std::memcpy(&index, head + 1, 4);
  std::memcpy(&payload, head + 5, 4);
  return true;
}

using NewSlice = dicom::InstanceDecoder::NewSlice;

// The slices an instance gave, for its acknowledgement.
std::vector<uint8_t> EncodeSlices(const std::vector<NewSlice>& slices) {
  Bytes b;
  b.put<uint64_t>(slices.size());
  for (const NewSlice& s : slices) {
    b.put(s.offset);
    b.put(s.columns);
    b.put(s.rows);
  }
  return std::move(b.data());
}

std::vector<NewSlice> DecodeSlices(const std::vector<uint8_t>& bytes) {
  Reader r(bytes);
  const auto n = r.get<uint64_t>();
  if (n > bytes.size()) throw InputError("DICOM reader: incomplete result from the decoder");
  std::vector<NewSlice> out(static_cast<size_t>(n));
  for (NewSlice& s : out) {
    s.offset = r.get<uint64_t>();
    s.columns = r.get<int32_t>();
    s.rows = r.get<int32_t>();
  }
  return out;
}

// The plans of finish(): per volume its header and slice numbers.
std::vector<uint8_t> EncodePlans(const std::vector<dicom::InstanceDecoder::Planned>& plans) {
  Bytes b;
  b.put<uint64_t>(plans.size());
  for (const auto& p : plans) {
    const std::vector<uint8_t> h = EncodeHeader(p.header);
    b.put<uint64_t>(h.size());
    b.raw(h.data(), h.size());
    b.put<uint64_t>(p.slices.size());
    b.raw(p.slices.data(), p.slices.size() * sizeof(int64_t));
  }
  return std::move(b.data());
}

struct PlannedVolume {
  std::vector<uint8_t> header;
  std::vector<int64_t> slices;
};

std::vector<PlannedVolume> DecodePlans(const std::vector<uint8_t>& bytes) {
  Reader r(bytes);
  const auto n = r.get<uint64_t>();
  if (n > bytes.size()) throw InputError("DICOM reader: incomplete result from the decoder");
  std::vector<PlannedVolume> out(static_cast<size_t>(n));
  for (auto& p : out) {
    const auto h = r.get<uint64_t>();
    if (h > bytes.size()) throw InputError("DICOM reader: incomplete result from the decoder");
    p.header.resize(size_t(h));
    r.raw(p.header.data(), p.header.size());
    const auto k = r.get<uint64_t>();
    if (k > bytes.size()) throw InputError("DICOM reader: incomplete result from the decoder");
    p.slices.resize(size_t(k));
    r.raw(p.slices.data(), p.slices.size() * sizeof(int64_t));
  }
  return out;
}

std::string FdPath(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

void StreamChild(const std::string& what, int voxels, int out, int in) {
  dicom::InstanceDecoder decoder(what, voxels);
  for (;;) {
    uint8_t kind = 0;
    int32_t index = 0;
    uint32_t payload = 0;
    int passed = -1;
    if (!ReceiveRequest(in, kind, index, payload, passed)) ::_exit(0);  // the parent gave up
    if (kind == kInstance) {
      if (passed < 0) throw InputError(what + ": an instance went missing on the way to the decoder");
      const std::vector<uint8_t> made = EncodeSlices(decoder.add(FdPath(passed), index));
      ::close(passed);
      if (!Send(out, kAck, made.data(), made.size())) ::_exit(3);
      continue;
    }
    if (kind != kFinish) ::_exit(3);
    std::vector<uint8_t> request(payload);
    if (!ReadAll(in, request.data(), request.size())) ::_exit(0);
    Reader r(request);
    const std::string series = r.str();
    const int32_t volume = r.get<int32_t>();
    const bool all = r.get<uint8_t>() != 0;
    const std::vector<uint8_t> plans = EncodePlans(decoder.finish(series, volume, all));
    if (!Send(out, kResult, plans.data(), plans.size())) ::_exit(3);
    return;
  }
}

// Reads the slice at `offset` of the voxel file into `dst` (`bytes` long)
// and gives its pages back.
void TakeSlice(int voxels, uint64_t offset, size_t bytes, int16_t* dst, const std::string& what) {
  uint8_t* p = reinterpret_cast<uint8_t*>(dst);
  for (size_t got = 0; got < bytes;) {
    const ssize_t r = ::pread(voxels, p + got, bytes - got, off_t(offset + got));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) throw InputError(what + ": the decoded voxels cannot be read back");
    got += size_t(r);
  }
#if defined(__linux__)
  const uint64_t page = uint64_t(::sysconf(_SC_PAGESIZE));
  (void)::fallocate(voxels, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, off_t(offset),
                    off_t((bytes + page - 1) / page * page));
#endif
}

#else
std::optional<Volume> ReadIsolated(const std::string&, const std::string&, int32_t,
                                   std::string& why) {
  why = "no child processes on this platform";
  return std::nullopt;
}
std::optional<std::vector<SeriesInfo>> ListIsolated(const std::string&, std::string& why) {
  why = "no child processes on this platform";
  return std::nullopt;
}
#endif

// Decodes run one at a time when they cannot be isolated.
std::mutex g_inProcessDecode;

}  // namespace

namespace dicom {

void NoteMemoryUse(const std::string& where, const std::string& doing, uint64_t bytes) {
  if (!g_inChild) return;
  const std::string m = OutOfMemory(where, doing, bytes);
  g_outOfMemoryLength = std::min(m.size(), sizeof g_outOfMemory);
  std::memcpy(g_outOfMemory, m.data(), g_outOfMemoryLength);
}

}  // namespace dicom

#if defined(__linux__)
namespace {
// What the system could give without swapping (MemAvailable: free memory
// and the page cache it can drop).
uint64_t AvailableMemory() {
  std::ifstream meminfo("/proc/meminfo");
  std::string line;
  while (std::getline(meminfo, line))
    if (line.rfind("MemAvailable:", 0) == 0) return uint64_t(std::atoll(line.c_str() + 13)) * 1024;
  return uint64_t(::sysconf(_SC_AVPHYS_PAGES)) * uint64_t(::sysconf(_SC_PAGESIZE));
}
}  // namespace

// The instances in flight to the decoder child at most, and their bytes
// (beyond one instance): it decodes while the next ones arrive, and a
// stalled child holds up the retrieval, not memory.
constexpr int kInstancesInFlight = 4;
constexpr uint64_t kBytesInFlight = uint64_t(256) << 20;

struct DicomInstanceStream::Impl {
  std::string what;
  int voxels = -1;              // the decoded slices on their way (a memory file)
  std::unique_ptr<Child> child;  // the decoder, or none:
  std::unique_ptr<dicom::InstanceDecoder> local;  // decoding in this process, because of `why`
  std::string why;
  int instance = -1;  // the memory file of the instance arriving
  int32_t index = 0;
  uint64_t written = 0;  // of the instance arriving
  int inFlight = 0;
  std::deque<uint64_t> flightBytes;  // of each instance in flight, oldest first
  uint64_t inFlightBytes = 0;
  std::vector<char> buffer;
  // The volume the slices go into as they are decoded, in the order they
  // come, once the first instance says their size: as many as the
  // instances announced make. Where each slice went: its place there, or
  // (-1) still in the voxel file, at its offset.
  int32_t expected = -1;
  std::optional<Volume> volume;
  int32_t filled = 0;
  struct Place {
    int32_t slice = -1;
    NewSlice made;
  };
  std::vector<Place> places;

  ~Impl() {
    if (instance >= 0) ::close(instance);
    child.reset();
    if (voxels >= 0) ::close(voxels);
  }
  void start() {
    if (voxels < 0) {
      voxels = MakeMemoryFile();
      if (voxels < 0) throw InputError(what + ": no memory file for the voxels (" + std::strerror(errno) + ")");
    }
    auto c = std::make_unique<Child>();
    if (!std::getenv("TARVELIN_DICOM_IN_PROCESS") &&
        Spawn(*c, [this](int out, int in) { StreamChild(what, voxels, out, in); }, why)) {
      child = std::move(c);
      return;
    }
    if (why.empty()) why = "TARVELIN_DICOM_IN_PROCESS is set";
    local = std::make_unique<dicom::InstanceDecoder>(what, voxels);
  }
  void flush() {
    const char* p = buffer.data();
    size_t n = buffer.size();
    while (n > 0) {
      const ssize_t w = ::write(instance, p, n);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) throw InputError(OutOfMemory(what, "holding a retrieved instance", buffer.size()));
      p += w;
      n -= size_t(w);
    }
    written += buffer.size();
    buffer.clear();
  }
  // The volume for every slice to come, sized from the first instance's
  // slices: allocated (and its pages handed back) while nothing else is
  // held. Not for a count the memory could not hold: a server's word is
  // not enough for that.
  void makeVolume(const std::vector<NewSlice>& first) {
    if (expected <= 0 || first.empty()) return;
    const int64_t depth = int64_t(expected) * int64_t(first.size());
    const uint64_t bytes = uint64_t(first[0].columns) * uint64_t(first[0].rows) * uint64_t(depth) * 2;
    if (depth > std::numeric_limits<int32_t>::max() || bytes > AvailableMemory() / 2) return;
    try {
      volume = EmptyVolume(what, {first[0].columns, first[0].rows, int32_t(depth)});
    } catch (const InputError&) {
      volume.reset();  // the slices stay in the voxel file
    }
  }
  // Moves the slices an instance gave into the volume, in order, while
  // they fit it.
  void place(const std::vector<NewSlice>& made) {
    if (places.empty() && !volume) makeVolume(made);
    for (const NewSlice& s : made) {
      Place p;
      p.made = s;
      if (volume && s.columns == volume->width() && s.rows == volume->height() && filled < volume->slices()) {
        TakeSlice(voxels, s.offset, size_t(s.columns) * size_t(s.rows) * sizeof(int16_t), volume->slice(filled), what);
        p.slice = filled++;
      }
      places.push_back(p);
    }
  }
  void awaitOne() {
    Message m = child->Next(what);
    if (m.kind != kAck) child->OutOfTurn();
    --inFlight;
    inFlightBytes -= flightBytes.front();
    flightBytes.pop_front();
    place(DecodeSlices(m.bytes));
  }
  // The slices of a planned volume, from the volume they went into or the
  // voxel file.
  Volume assemble(const PlannedVolume& p) {
    const std::array<int32_t, 3> size = HeaderSize(p.header);
    if (p.slices.size() != size_t(size[2])) throw InputError("DICOM reader: incomplete result from the decoder");
    std::vector<int32_t> from;  // each slice's place in `volume`, when all are there
    bool inPlace = volume && volume->size() == size;
    for (int64_t n : p.slices) {
      if (n < 0 || size_t(n) >= places.size()) throw InputError("DICOM reader: incomplete result from the decoder");
      inPlace = inPlace && places[size_t(n)].slice >= 0;
      if (inPlace) from.push_back(places[size_t(n)].slice);
    }
    if (inPlace) {
      // Every slice is in the volume, each once: put them in order there,
      // a cycle of the permutation at a time through one spare slice.
      Volume v = std::move(*volume);
      volume.reset();
      const size_t plane = size_t(size[0]) * size_t(size[1]);
      std::vector<int16_t> spare(plane);
      std::vector<bool> done(from.size(), false);
      for (size_t k = 0; k < from.size(); ++k) {
        if (done[k] || size_t(from[k]) == k) continue;
        std::copy_n(v.slice(int32_t(k)), plane, spare.data());
        size_t at = k;
        for (;;) {
          done[at] = true;
          const size_t src = size_t(from[at]);
          if (src == k) {
            std::copy_n(spare.data(), plane, v.slice(int32_t(at)));
            break;
          }
          std::copy_n(v.slice(int32_t(src)), plane, v.slice(int32_t(at)));
          at = src;
        }
      }
      ApplyHeader(p.header, v);
      return v;
    }
    Volume v = EmptyVolume(what, size);
    ApplyHeader(p.header, v);
    const size_t bytes = size_t(size[0]) * size_t(size[1]) * sizeof(int16_t);
    for (size_t k = 0; k < p.slices.size(); ++k) {
      const Place& at = places[size_t(p.slices[k])];
      if (at.made.columns != size[0] || at.made.rows != size[1])
        throw InputError("DICOM reader: incomplete result from the decoder");
      if (at.slice >= 0)
        std::copy_n(volume->slice(at.slice), bytes / sizeof(int16_t), v.slice(int32_t(k)));
      else
        TakeSlice(voxels, at.made.offset, bytes, v.slice(int32_t(k)), what);
    }
    return v;
  }
};

DicomInstanceStream::DicomInstanceStream(std::string what) : impl_(std::make_unique<Impl>()) {
  impl_->what = std::move(what);
  impl_->buffer.reserve(size_t(1) << 20);
  impl_->start();
}

DicomInstanceStream::~DicomInstanceStream() = default;

void DicomInstanceStream::expect(int32_t instances) { impl_->expected = instances; }

void DicomInstanceStream::begin(int32_t index) {
  Impl& m = *impl_;
  if (m.instance >= 0) ::close(m.instance);
  m.instance = ::memfd_create("tarvelin-dicomweb-instance", MFD_CLOEXEC);
  if (m.instance < 0) throw InputError(m.what + ": no memory file for an instance (" + std::strerror(errno) + ")");
  m.index = index;
  m.written = 0;
  m.buffer.clear();
}

void DicomInstanceStream::write(const char* data, size_t size) {
  Impl& m = *impl_;
  if (m.buffer.size() + size > m.buffer.capacity()) m.flush();
  if (size >= m.buffer.capacity()) {
    m.buffer.assign(data, data + size);
    m.flush();
  } else {
    m.buffer.insert(m.buffer.end(), data, data + size);
  }
}

void DicomInstanceStream::end() {
  Impl& m = *impl_;
  m.flush();
  const int fd = m.instance;
  m.instance = -1;
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  if (m.local) {
    std::vector<NewSlice> made;
    {
      std::lock_guard<std::mutex> lock(g_inProcessDecode);
      made = m.local->add(FdPath(fd), m.index);
    }
    m.place(made);
    return;
  }
  while (m.inFlight >= kInstancesInFlight || (m.inFlight > 0 && m.inFlightBytes + m.written > kBytesInFlight))
    m.awaitOne();
  if (!SendRequest(m.child->to, kInstance, m.index, 0, fd)) {
    m.child->Next(m.what);  // its error, if it sent one
    m.child->Failed(m.what);
  }
  ++m.inFlight;
  m.flightBytes.push_back(m.written);
  m.inFlightBytes += m.written;
}

void DicomInstanceStream::reset() {
  Impl& m = *impl_;
  if (m.instance >= 0) ::close(m.instance);
  m.instance = -1;
  m.child.reset();
  m.local.reset();
  m.inFlight = 0;
  m.flightBytes.clear();
  m.inFlightBytes = 0;
  m.buffer.clear();
  m.volume.reset();
  m.filled = 0;
  m.places.clear();
  if (::ftruncate(m.voxels, 0) != 0) throw InputError(m.what + ": the decoded voxels cannot be dropped");
  m.start();
}

std::vector<Volume> DicomInstanceStream::finish(const std::string& series, int32_t volume, bool allVolumes) {
  Impl& m = *impl_;
  std::vector<PlannedVolume> plans;
  if (m.local) {
    std::lock_guard<std::mutex> lock(g_inProcessDecode);
    for (const auto& p : m.local->finish(series, volume, allVolumes))
      plans.push_back({EncodeHeader(p.header), p.slices});
  } else {
    while (m.inFlight > 0) m.awaitOne();
    Bytes request;
    request.put(series);
    request.put<int32_t>(volume);
    request.put<uint8_t>(allVolumes ? 1 : 0);
    const std::vector<uint8_t>& r = request.data();
    if (!SendRequest(m.child->to, kFinish, 0, uint32_t(r.size()), -1) || !WriteAll(m.child->to, r.data(), r.size()))
      m.child->Failed(m.what);
    Message answer = m.child->Next(m.what);
    if (answer.kind != kResult) m.child->OutOfTurn();
    if (const int wstatus = m.child->Wait(); !WIFEXITED(wstatus) || WEXITSTATUS(wstatus) != 0)
      throw InputError(m.what + ": the DICOM decoder (GDCM) failed on this input");
    m.child.reset();
    plans = DecodePlans(answer.bytes);
  }
  std::vector<Volume> out;
  for (const PlannedVolume& p : plans) {
    Volume v = m.assemble(p);
    Canonicalize(v);
    if (m.local)
      v.notes.push_back("DICOM decoded in this process, without the protection of a child process (" + m.why +
                        ")");
    out.push_back(std::move(v));
  }
  m.volume.reset();
  return out;
}
#else
struct DicomInstanceStream::Impl {};
DicomInstanceStream::DicomInstanceStream(std::string what) {
  throw InputError(what + ": a retrieval needs memory files, which this system lacks");
}
DicomInstanceStream::~DicomInstanceStream() = default;
void DicomInstanceStream::expect(int32_t) {}
void DicomInstanceStream::begin(int32_t) {}
void DicomInstanceStream::write(const char*, size_t) {}
void DicomInstanceStream::end() {}
void DicomInstanceStream::reset() {}
std::vector<Volume> DicomInstanceStream::finish(const std::string&, int32_t, bool) { return {}; }
#endif

Volume ReadDicom(const std::string& path, const std::string& series, int32_t volume) {
  if (std::getenv("TARVELIN_DICOM_IN_PROCESS")) return ReadDicomInProcess(path, series, volume);
  std::string why;
  if (std::optional<Volume> v = ReadIsolated(path, series, volume, why)) {
    // Reoriented here, as in-process reads are: pure arithmetic, no GDCM.
    Canonicalize(*v);
    return std::move(*v);
  }
  std::lock_guard<std::mutex> lock(g_inProcessDecode);
  Volume v = ReadDicomInProcess(path, series, volume);
  v.notes.push_back("DICOM decoded in this process, without the protection of a child process (" +
                    why + ")");
  return v;
}

}  // namespace io_detail

std::vector<SeriesInfo> ListDicomSeries(const std::string& path) {
  if (std::getenv("TARVELIN_DICOM_IN_PROCESS")) return io_detail::ListDicomSeriesInProcess(path);
  std::string why;
  if (auto list = io_detail::ListIsolated(path, why)) return std::move(*list);
  std::lock_guard<std::mutex> lock(io_detail::g_inProcessDecode);
  return io_detail::ListDicomSeriesInProcess(path);
}

}  // namespace tarvelin::toolkit
