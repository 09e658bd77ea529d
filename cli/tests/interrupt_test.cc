// Ctrl-C in the middle of a DICOMweb retrieval or store leaves nothing in
// TMPDIR: the command (a process of its own) is interrupted while a server
// of the test's own holds the transfer half done, and neither then nor
// after is there a tarvelin-* entry in its TMPDIR.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "local_server_test.h"
#include "tarvelin/io.h"
#include "tarvelin/phantom.h"
#include "temp_dir_test.h"

extern char** environ;

namespace tarvelin::cli {
namespace {

namespace fs = std::filesystem;

// The tarvelin-* entries of `dir`.
std::vector<std::string> Leftovers(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().rfind("tarvelin-", 0) == 0) out.push_back(e.path().filename().string());
  return out;
}

// Waits up to 20 s for `flag`.
bool Await(const std::atomic<bool>& flag) {
  for (int i = 0; i < 2000 && !flag.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return flag.load();
}

class Interrupted : public TempDirTest {
 protected:
  Interrupted() : TempDirTest("tarvelin-cli-interrupt") {}

  // Runs the command with TMPDIR set to Path("tmp"); returns its PID.
  pid_t Start(const std::vector<std::string>& args) {
    fs::create_directories(Path("tmp"));
    std::vector<std::string> env = {"TMPDIR=" + Path("tmp")};
    for (char** e = environ; *e; ++e)
      if (std::strncmp(*e, "TMPDIR=", 7) != 0) env.push_back(*e);
    std::vector<std::string> argv = {TARVELIN_CLI_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> a, en;
    for (std::string& s : argv) a.push_back(s.data());
    a.push_back(nullptr);
    for (std::string& s : env) en.push_back(s.data());
    en.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    EXPECT_EQ(posix_spawn(&pid, TARVELIN_CLI_PATH, &actions, nullptr, a.data(), en.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    return pid;
  }
  // Interrupts the command as Ctrl-C does and reaps it (pid becomes -1).
  static void Interrupt(pid_t& pid) {
    ASSERT_EQ(::kill(pid, SIGINT), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    pid = -1;
    EXPECT_TRUE(WIFSIGNALED(status) || (WIFEXITED(status) && WEXITSTATUS(status) != 0));
  }
};

// Kills and reaps a command the test did not get to interrupt (a failed
// assertion on the way), so that no run outlives the test.
struct Reaper {
  pid_t& pid;
  ~Reaper() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
};

TEST_F(Interrupted, RetrievalAndStoreLeaveNothingInTmpdir) {
  toolkit::PhantomOptions p;
  p.size = {64, 64, 8};
  toolkit::WriteDicomSeries(toolkit::MakePhantom(p), Path("series"));
  std::string head, rest;
  for (int k = 0; k < 8; ++k) {
    char name[32];
    std::snprintf(name, sizeof name, "/slice_%04d.dcm", k);
    (k < 3 ? head : rest) += "--B\r\nContent-Type: application/dicom\r\n\r\n" + ReadFile(Path("series") + name) + "\r\n";
  }
  rest += "--B--\r\n";
  std::atomic<bool> halfway{false}, release{false}, done{false};
  LocalServer server([&](int c, const std::string& request) {
    if (request.rfind("GET /rs/studies/1.2.3/series/1.2.3.4 ", 0) == 0) {
      // Three instances of eight, then nothing until the test is done.
      SendAll(c, "HTTP/1.1 200 OK\r\nContent-Type: multipart/related; type=\"application/dicom\"; boundary=B\r\n"
                 "Content-Length: " + std::to_string(head.size() + rest.size()) + "\r\n\r\n" + head);
    } else if (request.rfind("POST /rs/studies ", 0) == 0) {
      // Some of the body, then no more reading.
      char buf[65536];
      size_t got = request.size() - request.find("\r\n\r\n") - 4;
      while (got < 20000) {
        const ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        got += size_t(n);
      }
    } else {
      return Answer(c, "404 Not Found", "", "");
    }
    halfway = true;
    Await(release);
    done = true;
  });
  const std::vector<std::vector<std::string>> runs = {
      {"info", server.origin() + "/rs/studies/1.2.3/series/1.2.3.4"},
      {"export", Path("series"), "-a", "axial", "-o", server.origin() + "/rs"},
  };
  for (const auto& run : runs) {
    SCOPED_TRACE(run[0]);
    halfway = false;
    release = false;
    done = false;
    pid_t pid = Start(run);
    const Reaper reaper{pid};
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(Await(halfway)) << "the transfer never started";
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(Leftovers(Path("tmp")), std::vector<std::string>{}) << "while the transfer runs";
    Interrupt(pid);
    release = true;
    Await(done);
    EXPECT_EQ(Leftovers(Path("tmp")), std::vector<std::string>{}) << "once interrupted";
  }
}

}  // namespace
}  // namespace tarvelin::cli
