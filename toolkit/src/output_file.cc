#include "tarvelin/output_file.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/syscall.h>
#include <linux/fs.h>  // RENAME_NOREPLACE
#endif

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <random>
#include <utility>
#include <vector>

#include "tarvelin/display.h"

namespace tarvelin::toolkit {

namespace {

// Temporaries open at this moment, for the signal handler: a fixed table,
// since the handler may neither allocate nor take a lock. A slot is free (0),
// being changed (1) or holds a path (2).
constexpr int kSlots = 32;
constexpr size_t kPathBytes = 4096;
// Static storage starts at zero, so the slots begin free.
std::atomic<int> g_slotState[kSlots];
char g_slotPath[kSlots][kPathBytes];

// Claims a slot by moving it from 0 to 1, copies the path, then publishes it with 2. The handler
// reads a path only in state 2, so it cannot see a half-copied one.
int Register(const std::string& path) {
  if (path.size() >= kPathBytes) return -1;
  for (int i = 0; i < kSlots; ++i) {
    // Reset on each pass, because a failed exchange overwrites it with the slot's actual state.
    int expected = 0;
    if (g_slotState[i].compare_exchange_strong(expected, 1)) {
      std::memcpy(g_slotPath[i], path.c_str(), path.size() + 1);
      g_slotState[i].store(2);
      return i;
    }
  }
  return -1;  // more open at once than the table holds: not removed on a signal
}

void Unregister(int slot) {
  // Accepts the -1 that Register returns when a path is not listed, so callers need no check.
  if (slot < 0) return;
  g_slotState[slot].store(1);
  g_slotState[slot].store(0);
}

// Limited to atomic loads and calls that POSIX allows in a signal handler: unlink, signal and
// raise.
extern "C" void RemoveTemporariesAndDie(int sig) {
  for (int i = 0; i < kSlots; ++i)
    if (g_slotState[i].load() == 2) ::unlink(g_slotPath[i]);
  // With the default action restored, the raised signal ends the process once the handler returns,
  // and the parent sees a death by that signal rather than a normal exit.
  std::signal(sig, SIG_DFL);
  std::raise(sig);
}

// The process's umask without changing it (changing it races with other
// threads creating files): /proc on Linux, else the classic set-and-restore.
mode_t CurrentUmask() {
  std::ifstream status("/proc/self/status");
  std::string line;
  // The value after the six-character label is octal: "0022" gives 022.
  while (std::getline(status, line))
    if (line.rfind("Umask:", 0) == 0) return mode_t(std::strtoul(line.c_str() + 6, nullptr, 8));
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return mask;
}

std::string Errno(int e) { return std::strerror(e); }

}  // namespace

OutputFile::OutputFile(const std::string& path, unsigned allowedMode, Overwrite overwrite)
    : path_(path) {
  if (path.empty()) throw OutputError("no output path given");
  if (overwrite == Overwrite::kNever) {
    OpenNew(allowedMode);
    return;
  }
  mode_t mode = 0666 & ~CurrentUmask();
  struct stat st {};
  bool inPlace = false;
  if (::lstat(path.c_str(), &st) == 0) {
    if (S_ISLNK(st.st_mode)) {
      if (::stat(path.c_str(), &st) != 0)
        throw OutputError(path + " is a symbolic link to nothing (" + Errno(errno) + "): not written");
      if (S_ISREG(st.st_mode)) {
        char* real = ::realpath(path.c_str(), nullptr);
        if (!real) Fail("", errno);
        target_ = real;
        std::free(real);
      }
    } else {
      target_ = path;
    }
    if (S_ISREG(st.st_mode)) {
      mode = st.st_mode & 07777;
      if (::access(target_.c_str(), W_OK) != 0)
        throw OutputError(path + " is not writable: not replaced");
    } else if (S_ISCHR(st.st_mode) || S_ISFIFO(st.st_mode)) {
      inPlace = true;
    } else if (S_ISDIR(st.st_mode)) {
      throw OutputError(path + " is a directory: give a file name");
    } else {
      throw OutputError(path + " is not a regular file, a character device or a FIFO: not written");
    }
  } else if (errno == ENOENT) {
    target_ = path;
  } else {
    Fail("", errno);
  }
  if (inPlace) {
    fd_ = ::open(path.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
    if (fd_ < 0) Fail("", errno);
    return;
  }
  // The temporary: hidden, beside the target (a rename never crosses file
  // systems), its name short enough beside a target name of 255 bytes.
  const std::filesystem::path t(target_);
  const std::string dir = t.has_parent_path() ? t.parent_path().string() : ".";
  std::string base = t.filename().string().substr(0, 32);
  for (char& c : base)
    if (static_cast<unsigned char>(c) >= 0x80) c = '_';
  temp_ = dir + "/.tarvelin-" + base + "-XXXXXX";
  // The cleanup signals wait while the temporary is created and listed: one
  // arriving in between (at the return from the creating system call, where
  // signals are delivered) would leave it behind.
  sigset_t cleanup, before;
  sigemptyset(&cleanup);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&cleanup, sig);
  pthread_sigmask(SIG_BLOCK, &cleanup, &before);
  fd_ = ::mkostemp(temp_.data(), O_CLOEXEC);
  const int created = errno;
  if (fd_ >= 0) slot_ = Register(temp_);
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  if (fd_ < 0) {
    temp_.clear();
    Fail("", created);
  }
  if (::fchmod(fd_, mode & mode_t(allowedMode)) != 0) Fail("", errno);
}

void OutputFile::OpenNew(unsigned allowedMode) {
  const std::filesystem::path p(path_);
  leaf_ = p.filename().string();
  if (leaf_.empty() || leaf_ == "." || leaf_ == "..")
    throw OutputError(path_ + " names a directory: give a file name");
  const std::string dir = p.has_parent_path() ? p.parent_path().string() : ".";
  dirFd_ = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd_ < 0) Fail("its directory " + dir, errno);
  struct stat st {};
  if (::fstatat(dirFd_, leaf_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    Discard();
    throw OutputError(path_ + " already exists: not overwritten");
  }
  if (errno != ENOENT) Fail("", errno);
  std::string base = leaf_.substr(0, 32);
  for (char& c : base)
    if (static_cast<unsigned char>(c) >= 0x80) c = '_';
  static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::random_device seed;
  std::mt19937 pick(seed());
  sigset_t cleanup, before;
  sigemptyset(&cleanup);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&cleanup, sig);
  int created = EEXIST;
  for (int attempt = 0; attempt < 100 && fd_ < 0 && created == EEXIST; ++attempt) {
    tempLeaf_ = ".tarvelin-" + base + "-";
    for (int i = 0; i < 6; ++i) tempLeaf_ += kLetters[pick() % (sizeof kLetters - 1)];
    pthread_sigmask(SIG_BLOCK, &cleanup, &before);
    fd_ = ::openat(dirFd_, tempLeaf_.c_str(),
                   O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0600);
    created = errno;
    if (fd_ >= 0) {
      temp_ = dir + "/" + tempLeaf_;
      slot_ = Register(temp_);
    }
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
  }
  if (fd_ < 0) {
    tempLeaf_.clear();
    Fail("a temporary beside it", created);
  }
  if (::fchmod(fd_, (0666 & ~CurrentUmask()) & mode_t(allowedMode)) != 0) Fail("", errno);
}

void OutputFile::CommitNew() {
  int moved = -1;
#if defined(__linux__) && defined(SYS_renameat2) && defined(RENAME_NOREPLACE)
  moved = int(::syscall(SYS_renameat2, dirFd_, tempLeaf_.c_str(), dirFd_, leaf_.c_str(),
                        RENAME_NOREPLACE));
  if (moved != 0 && errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) {
    if (errno == EEXIST) Fail("it appeared while it was written; not overwritten", EEXIST);
    Fail("", errno);
  }
#endif
  if (moved != 0) {
    // No renameat2 here: a hard link takes the name only if it is free.
    if (::linkat(dirFd_, tempLeaf_.c_str(), dirFd_, leaf_.c_str(), 0) != 0) {
      if (errno == EEXIST) Fail("it appeared while it was written; not overwritten", EEXIST);
      Fail("", errno);
    }
    ::unlinkat(dirFd_, tempLeaf_.c_str(), 0);
  }
  tempLeaf_.clear();
  temp_.clear();
  ::close(dirFd_);
  dirFd_ = -1;
}

OutputFile::~OutputFile() { Discard(); }

void OutputFile::Discard() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (dirFd_ >= 0) {
    if (!tempLeaf_.empty()) ::unlinkat(dirFd_, tempLeaf_.c_str(), 0);
    ::close(dirFd_);
    dirFd_ = -1;
  } else if (!temp_.empty()) {
    ::unlink(temp_.c_str());
  }
  tempLeaf_.clear();
  temp_.clear();
  Unregister(slot_);
  slot_ = -1;
}

// The error number is passed by value because the close and unlink in Discard can overwrite errno.
void OutputFile::Fail(const std::string& what, int error) {
  Discard();
  throw OutputError("cannot write " + path_ + ": " + (what.empty() ? "" : what + ": ") + Errno(error));
}

void OutputFile::Write(const void* data, size_t bytes) {
  if (fd_ < 0) throw OutputError("cannot write " + path_ + ": already closed");
  const auto* p = static_cast<const uint8_t*>(data);
  while (bytes > 0) {
    // write may take less than asked, so the loop advances by what was accepted. Requests are
    // capped at 1 GiB: 2.5 GiB takes at least three calls.
    const ssize_t n = ::write(fd_, p, std::min<size_t>(bytes, size_t(1) << 30));
    if (n < 0 && errno == EINTR) continue;
    // A return of zero counts as an I/O error; retrying it could loop forever.
    if (n <= 0) Fail("", n < 0 ? errno : EIO);
    p += n;
    bytes -= size_t(n);
  }
}

void OutputFile::Commit() {
  if (fd_ < 0) throw OutputError("cannot write " + path_ + ": already closed");
  const int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0) Fail("", errno);
  if (dirFd_ >= 0) {
    CommitNew();
  } else if (!temp_.empty()) {
    if (std::rename(temp_.c_str(), target_.c_str()) != 0) Fail("", errno);
    temp_.clear();
  }
  Unregister(slot_);
  slot_ = -1;
}

void WriteOutputFile(const std::string& path, const void* bytes, size_t size,
                     unsigned allowedMode) {
  OutputFile f(path, allowedMode);
  f.Write(bytes, size);
  f.Commit();
}

void RemoveTemporariesOnSignals() {
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    struct sigaction old {};
    // A signal the process was started to ignore, such as SIGHUP under nohup, stays ignored.
    if (::sigaction(sig, nullptr, &old) != 0 || old.sa_handler == SIG_IGN) continue;
    struct sigaction sa {};
    sa.sa_handler = RemoveTemporariesAndDie;
    sigemptyset(&sa.sa_mask);
    ::sigaction(sig, &sa, nullptr);
  }
}

namespace {

// A hidden directory beside `target`: `.<name><tag>-XXXXXX`, made by mkdtemp.
std::string HiddenDirectoryBeside(const std::filesystem::path& target, const char* tag) {
  // For target out/scan and tag ".partial" the template is out/.scan.partial-XXXXXX. Staying in
  // the same parent keeps the later rename within one file system.
  std::filesystem::path parent = target.parent_path();
  if (parent.empty()) parent = ".";
  std::string leaf = ".";
  leaf.append(target.filename().string(), 0, 32);
  leaf.append(tag);
  leaf.append("-XXXXXX");
  std::string tmpl = (parent / leaf).string();
  if (!::mkdtemp(tmpl.data()))
    throw OutputError("cannot create a directory beside " + target.string() + ": " + Errno(errno));
  return tmpl;
}

}  // namespace

OutputDirectory::OutputDirectory(const std::string& target,
                                 std::function<bool(const std::string&)> replaceable,
                                 Overwrite overwrite)
    : replaceable_(std::move(replaceable)) {
  if (target.empty()) throw OutputError("no output directory given");
  std::filesystem::path t = std::filesystem::path(target).lexically_normal();
  if (t.filename().empty()) t = t.parent_path();  // "dir/" names dir
  target_ = t.string();
  std::error_code ec;
  const std::filesystem::path parent = t.parent_path().empty() ? "." : t.parent_path();
  if (!std::filesystem::is_directory(parent, ec))
    throw OutputError("output directory " + parent.string() + " does not exist");
  if (overwrite == Overwrite::kNever) {
    MakeNew();
    return;
  }
  CheckReplaceable(target_);
  temp_ = HiddenDirectoryBeside(t, ".partial");
}

void OutputDirectory::MakeNew() {
  const std::filesystem::path t(target_);
  leaf_ = t.filename().string();
  if (leaf_.empty() || leaf_ == "." || leaf_ == "..")
    throw OutputError(target_ + " names no new directory: give a new name");
  const std::string parent = t.has_parent_path() ? t.parent_path().string() : ".";
  dirFd_ = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd_ < 0) throw OutputError("cannot open the directory " + parent + ": " + Errno(errno));
  struct stat st {};
  const bool there = ::fstatat(dirFd_, leaf_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
  const int looked = errno;
  if (there || looked != ENOENT) {
    ::close(dirFd_);
    dirFd_ = -1;
    throw OutputError(target_ + (there ? std::string(" already exists: not overwritten")
                                       : ": " + Errno(looked)));
  }
  // Appended piece by piece: GCC 12 misreads "." + string as overlapping copies.
  std::string base = ".";
  base.append(leaf_, 0, 32);
  base += ".partial-";
  static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::random_device seed;
  std::mt19937 pick(seed());
  int made = -1, error = EEXIST;
  for (int attempt = 0; attempt < 100 && made != 0 && error == EEXIST; ++attempt) {
    tempLeaf_ = base;
    for (int i = 0; i < 6; ++i) tempLeaf_ += kLetters[pick() % (sizeof kLetters - 1)];
    made = ::mkdirat(dirFd_, tempLeaf_.c_str(), 0700);
    error = errno;
  }
  if (made != 0) {
    ::close(dirFd_);
    dirFd_ = -1;
    throw OutputError("cannot create a directory beside " + target_ + ": " + Errno(error));
  }
  temp_ = parent + "/" + tempLeaf_;
}

OutputDirectory::~OutputDirectory() {
  if (!temp_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(temp_, ec);
  }
  if (dirFd_ >= 0) ::close(dirFd_);
}

void OutputDirectory::CommitNew() {
  const mode_t mode = 0777 & ~CurrentUmask();
  if (::fchmodat(dirFd_, tempLeaf_.c_str(), mode, 0) != 0)
    throw OutputError("cannot write " + target_ + ": " + Errno(errno));
  const auto appeared = [this] {
    return OutputError("cannot write " + target_ + ": it appeared while it was written; not overwritten");
  };
  int moved = -1;
#if defined(__linux__) && defined(SYS_renameat2) && defined(RENAME_NOREPLACE)
  moved = int(::syscall(SYS_renameat2, dirFd_, tempLeaf_.c_str(), dirFd_, leaf_.c_str(),
                        RENAME_NOREPLACE));
  if (moved != 0 && errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) {
    if (errno == EEXIST || errno == ENOTEMPTY) throw appeared();
    throw OutputError("cannot move the new files into " + target_ + ": " + Errno(errno));
  }
#endif
  if (moved != 0) ClaimAndMoveIn(mode);
  temp_.clear();
  ::close(dirFd_);
  dirFd_ = -1;
}

// No renameat2 here: a directory made at the name claims it only if it is
// free, and a hard link takes a file's name in it only if that is free.
void OutputDirectory::ClaimAndMoveIn(unsigned mode) {
  if (::mkdirat(dirFd_, leaf_.c_str(), 0700) != 0) {
    if (errno == EEXIST)
      throw OutputError("cannot write " + target_ + ": it appeared while it was written; not overwritten");
    throw OutputError("cannot write " + target_ + ": " + Errno(errno));
  }
  const auto fail = [this](int e) {
    return OutputError("cannot move the new files into " + target_ + ": " + Errno(e));
  };
  const int from = ::openat(dirFd_, tempLeaf_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  const int to = ::openat(dirFd_, leaf_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  int error = from < 0 || to < 0 ? errno : 0;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(temp_, ec); !error && !ec && it != std::filesystem::directory_iterator();
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (::linkat(from, name.c_str(), to, name.c_str(), 0) != 0 || ::unlinkat(from, name.c_str(), 0) != 0)
      error = errno;
  }
  if (!error && ec) error = ec.value();
  if (!error && ::fchmod(to, mode_t(mode)) != 0) error = errno;
  if (from >= 0) ::close(from);
  if (to >= 0) ::close(to);
  if (error) throw fail(error);
  ::unlinkat(dirFd_, tempLeaf_.c_str(), AT_REMOVEDIR);
}

// Returns false when nothing has the name and true for a directory that may be replaced; other
// cases throw. A symbolic link to a directory is refused, because the link itself is examined.
bool OutputDirectory::CheckReplaceable(const std::string& dir) const {
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::file_status st = fs::symlink_status(dir, ec);
  // Tested before ec, which is also set when the name is missing.
  if (st.type() == fs::file_type::not_found) return false;
  if (ec) throw OutputError("cannot examine " + dir + ": " + ec.message());
  if (st.type() != fs::file_type::directory)
    throw OutputError(dir + " exists and is not a directory: not replaced");
  fs::directory_iterator it(dir, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    std::error_code kind;
    // Without a replaceable function no entry is accepted, so only an empty directory passes.
    // Subdirectories and links are refused whatever their name.
    if (it->symlink_status(kind).type() != fs::file_type::regular || !replaceable_ ||
        !replaceable_(name))
      throw OutputError(dir + " holds " + name +
                        ", not an earlier output of this writer: not replaced (give a new or "
                        "empty directory)");
  }
  // A listing error also ends the loop, so it must be told apart from reaching the end.
  if (ec) throw OutputError("cannot list " + dir + ": " + ec.message());
  return true;
}

void OutputDirectory::Commit() {
  if (temp_.empty()) throw OutputError("cannot write " + target_ + ": already committed");
  if (dirFd_ >= 0) {
    try {
      CommitNew();
    } catch (const OutputError&) {
      // Nothing will take these files now: the hidden directory goes at once.
      std::error_code ec;
      std::filesystem::remove_all(temp_, ec);
      temp_.clear();
      throw;
    }
    return;
  }
  std::error_code ec;
  // mkdtemp made it private: give it the mode of the directory it replaces,
  // or that of a new one.
  struct stat st {};
  const bool exists = CheckReplaceable(target_);
  const mode_t mode = exists && ::lstat(target_.c_str(), &st) == 0 ? st.st_mode & 07777
                                                                  : 0777 & ~CurrentUmask();
  if (::chmod(temp_.c_str(), mode) != 0)
    throw OutputError("cannot write " + target_ + ": " + Errno(errno));
  if (!exists) {
    if (std::rename(temp_.c_str(), target_.c_str()) != 0)
      throw OutputError("cannot move the new files into " + target_ + ": " + Errno(errno));
    temp_.clear();
    return;
  }
  // rename() replaces an empty directory: the old one goes onto a fresh
  // hidden one, the new one onto the freed name.
  const std::string aside = HiddenDirectoryBeside(target_, ".old");
  if (std::rename(target_.c_str(), aside.c_str()) != 0) {
    const int e = errno;
    std::filesystem::remove(aside, ec);
    throw OutputError("cannot move " + target_ + " aside: " + Errno(e));
  }
  // What was moved aside is removed below: look again, in case something
  // else appeared in the target since the check above.
  try {
    CheckReplaceable(aside);
  } catch (const OutputError&) {
    std::rename(aside.c_str(), target_.c_str());
    throw OutputError(target_ + " changed while it was being replaced: not replaced");
  }
  if (std::rename(temp_.c_str(), target_.c_str()) != 0) {
    const int e = errno;
    std::rename(aside.c_str(), target_.c_str());  // the old one back
    throw OutputError("cannot move the new files into " + target_ + ": " + Errno(e));
  }
  temp_.clear();
  std::filesystem::remove_all(aside, ec);
  if (ec) throw OutputError("cannot remove the earlier " + target_ + " (now " + aside + "): " + ec.message());
}

// Deletes regular files named prefix, at least four digits, suffix, whose number is count or more.
// With count 10, img_0012.png goes and img_0009.png stays.
int64_t RemoveStaleNumberedFiles(const std::string& dir, const std::string& prefix,
                                 const std::string& suffix, int64_t count) {
  // A prefix with a folder in it names files in that folder.
  const std::filesystem::path full = std::filesystem::path(dir) / (prefix + "0");
  const std::filesystem::path folder = full.parent_path();
  std::string pre = full.filename().string();
  pre.pop_back();
  std::error_code ec;
  std::vector<std::filesystem::path> stale;
  std::filesystem::directory_iterator it(folder, ec);
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // The length test must come first: it keeps the subtractions below from wrapping around.
    if (name.size() < pre.size() + suffix.size() + 4 || name.compare(0, pre.size(), pre) != 0 ||
        name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
      continue;
    const std::string digits = name.substr(pre.size(), name.size() - pre.size() - suffix.size());
    if (digits.find_first_not_of("0123456789") != std::string::npos) continue;
    const size_t first = digits.find_first_not_of('0');
    const std::string significant = first == std::string::npos ? "0" : digits.substr(first);
    // Eighteen digits fit in 64 bits; longer numbers count as beyond without being parsed, as
    // stoll could throw.
    const bool beyond = significant.size() > 18 || std::stoll(significant) >= count;
    std::error_code kind;
    if (beyond && it->symlink_status(kind).type() == std::filesystem::file_type::regular)
      stale.push_back(it->path());
  }
  if (ec) throw OutputError("cannot list " + folder.string() + ": " + ec.message());
  int64_t removed = 0;
  // Deletion waits until the listing is finished, so the directory does not change under the
  // iterator.
  for (const auto& p : stale) {
    if (!std::filesystem::remove(p, ec) || ec)
      throw OutputError("cannot remove " + p.string() + " (left by an earlier run): " +
                        (ec ? ec.message() : std::string("gone")));
    ++removed;
  }
  return removed;
}

}  // namespace tarvelin::toolkit
