// The command under hostile and unlucky input: numbers that are not finite,
// empty and impossible paths, a full device, standard output as the picture,
// Ctrl-C in the middle of a frame set. One line on stderr, the right exit
// status, nothing half-made left behind.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "commands.h"
#include "temp_dir_test.h"
#include "tarvelin/display.h"
#include "tarvelin/io.h"
#include "tarvelin/phantom.h"

namespace tarvelin::cli {
namespace {

namespace fs = std::filesystem;

class Hostile : public TempDirTest {
 protected:
  Hostile() : TempDirTest("tarvelin-hostile") {}
  std::vector<std::string> Entries() const {
    std::vector<std::string> n;
    for (const auto& e : fs::directory_iterator(dir_)) n.push_back(e.path().filename().string());
    std::sort(n.begin(), n.end());
    return n;
  }
};

TEST_F(Hostile, NonFiniteNumbersAndEmptyPathsAreUsageErrors) {
  struct Case {
    std::vector<std::string> args;
    const char* message;
  };
  const Case cases[] = {
      {{"render", "-p", "nan"}, "--position: value nan is not a finite number"},
      {{"render", "-p", "inf"}, "--position: value inf is not a finite number"},
      {{"render", "-v", "oblique", "--angle", "nan"}, "--angle: value nan"},
      {{"render", "-v", "oblique", "--center", "nan,nan"}, "--center: value nan"},
      {{"render", "--center", "1,-inf"}, "--center: value -inf"},
      {{"render", "-v", "tilted", "--tilt", "nan"}, "--tilt: value nan"},
      {{"render", "-v", "tilted", "--normal", "0,nan,1"}, "--normal: value nan"},
      {{"render", "-v", "curved", "--curve", "1,2,nan,4"}, "--curve: value nan"},
      {{"render", "--at", "0,0,NaN"}, "--at: value NaN"},
      {{"render", "--zoom", "nan"}, "--zoom"},
      {{"render", "--slab", "inf"}, "--slab"},
      {{"render", "-v", "straightened", "--curve3d", "0,0,0,1,1,nan"}, "--curve3d: value nan"},
      {{"render", "--rotate", "nan"}, "--rotate: value nan"},
      {{"render", "--arc", "inf"}, "--arc: value inf"},
      {{"render", "-w", "80,nan"}, "unknown window"},
      {{"render", "-i", ""}, "an empty path names no input"},
      {{"info", "-i", ""}, "an empty path names no input"},
      {{"info", "--raw-size", "2,2,2", "--raw-spacing", "1,nan,1", "-i", "x.raw"}, "--raw-spacing"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = c.args;
    if (args[0] != "info") args.insert(args.end(), {"-o", Path("x.png")});
    SCOPED_TRACE(::testing::PrintToString(args));
    const Result r = Run(args);
    EXPECT_EQ(r.code, 2);
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_TRUE(Entries().empty());
  }
}

TEST_F(Hostile, OutputPathsThatCannotBeWrittenSaySo) {
  std::ofstream(Path("afile")) << "x";
  fs::create_directories(Path("adir"));
  struct Case {
    std::string output;
    const char* message;
  };
  const Case cases[] = {
      {Path("afile/x.png"), "afile is not a directory"},
      {Path("adir"), "is a directory"},
      {Path("none/x.png"), "does not exist"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output);
    const Result r = Run({"render", "--phantom-size", "16,16,8", "-o", c.output});
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  }
  EXPECT_EQ(Entries(), (std::vector<std::string>{"adir", "afile"}));
}

// The program itself, for what only a real process shows: standard output
// to a full device, to a pipe as the picture, and signals.
std::string Exe() { return TARVELIN_CLI_PATH; }

TEST_F(Hostile, InfoIntoAFullDeviceFails) {
  const int status = std::system((Exe() + " info > /dev/full 2> " + Path("err")).c_str());
  EXPECT_EQ(WEXITSTATUS(status), 1);
  std::ifstream in(Path("err"));
  std::string line;
  std::getline(in, line);
  EXPECT_NE(line.find("cannot write the standard output: No space left on device"),
            std::string::npos)
      << line;
}

TEST_F(Hostile, StandardOutputAsThePictureHoldsOnlyThePicture) {
  const std::string cmd = Exe() + " render --phantom-size 16,16,8 -o /dev/stdout > " + Path("x.png");
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  const toolkit::Gray8 g = toolkit::ReadPng(Path("x.png"));  // nothing but the PNG
  EXPECT_EQ(g.width, 16);
  EXPECT_EQ(Entries(), std::vector<std::string>{"x.png"});
}

TEST_F(Hostile, CtrlCDuringCineLeavesOnlyCompleteFrames) {
  // Many small frames, interrupted while they are written: whatever is
  // there afterwards under a frame name is a whole PNG, and no temporary
  // is left. (A run that finishes before the signal passes the same checks.)
  const pid_t pid = fork();
  if (pid == 0) {
    const std::string out = Path("frames");
    execl(TARVELIN_CLI_PATH, "tarvelin", "cine", "--phantom-size", "64,64,1024", "--progress", "0",
          "-o", out.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  // Wait for the first frames, then interrupt.
  for (int i = 0; i < 2000 && !fs::exists(Path("frames/frame_0002.png")); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  kill(pid, SIGINT);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFSIGNALED(status) ? WTERMSIG(status) == SIGINT : WEXITSTATUS(status) == 0);
  size_t frames = 0;
  for (const auto& e : fs::directory_iterator(Path("frames"))) {
    const std::string name = e.path().filename().string();
    SCOPED_TRACE(name);
    ASSERT_EQ(name.rfind("frame_", 0), 0u);  // no hidden temporaries
    EXPECT_EQ(toolkit::ReadPng(e.path().string()).width, 64);
    ++frames;
  }
  EXPECT_GE(frames, 3u);
}

// What a run of the program printed on stderr, line by line.
std::vector<std::string> Lines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;  // shadow memory: no address-space limit, other peaks
#else
constexpr bool kSanitized = false;
#endif

// A DICOM export that cannot write an image (a file size limit, a full
// file system) says which image of which series, and why, in one line, and
// leaves nothing behind.
TEST_F(Hostile, ExportThatCannotWriteSaysWhatAndWhy) {
  struct Case {
    const char* what;
    std::string dir;     // where the series goes
    std::string prefix;  // shell commands before the run
    const char* reason;
  };
  std::vector<Case> cases = {
      {"file size limit", Path("fsize"), "trap '' XFSZ; ulimit -f 4; ", "File too large"}};
  // A tmpfs of 1 MiB where this process may mount one (root in a VM; not in
  // most containers).
  fs::create_directory(Path("small"));
  struct Mount {
    std::string at;
    bool mounted = ::mount("tmpfs", at.c_str(), "tmpfs", 0, "size=1m") == 0;
    ~Mount() {
      if (mounted) ::umount(at.c_str());  // also when an assertion ends the test
    }
  } small{Path("small")};
  if (small.mounted) cases.push_back({"full tmpfs", Path("small/s"), "", "No space left on device"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string cmd = c.prefix + Exe() + " export --phantom-size 256,256,64 -a sagittal -o " +
                            c.dir + " 2> " + Path("err");
    const int status = std::system(("sh -c \"" + cmd + "\"").c_str());
    EXPECT_EQ(WEXITSTATUS(status), 1);
    const std::vector<std::string> lines = Lines(Path("err"));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("export: cannot write image_0"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find(".dcm of the series " + c.dir + ": " + c.reason +
                            " (the series was not written)"),
              std::string::npos)
        << lines[0];
    EXPECT_FALSE(fs::exists(c.dir));
    for (const auto& e : fs::directory_iterator(fs::path(c.dir).parent_path()))
      EXPECT_NE(e.path().filename().string()[0], '.') << e.path();  // no hidden temporaries
  }
}

TEST_F(Hostile, OutOfMemoryIsOneLine) {
  if (kSanitized) GTEST_SKIP() << "an address-space limit and a sanitizer's shadow do not mix";
  // A 2 GiB phantom under a 1 GB address-space limit.
  const std::string cmd = "ulimit -v 1000000; " + Exe() + " info --phantom-size 1024,1024,1024 2> " + Path("err");
  const int status = std::system(("sh -c \"" + cmd + "\"").c_str());
  EXPECT_EQ(WEXITSTATUS(status), 1);
  const std::vector<std::string> lines = Lines(Path("err"));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("tarvelin info: out of memory (", 0), 0u) << lines[0];
}

// The peak resident memory (KiB) of one run of the program.
long PeakKib(const std::vector<std::string>& args) {
  const pid_t pid = fork();
  if (pid == 0) {
    std::vector<char*> argv{const_cast<char*>("tarvelin")};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(TARVELIN_CLI_PATH, argv.data());
    _exit(127);
  }
  int status = 0;
  struct rusage use {};
  if (wait4(pid, &status, 0, &use) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return -1;
  return use.ru_maxrss;
}

// An export streams its planes to the writer: its peak is the volume, at
// most a quarter of the stack more, and a plane; it once held the whole
// stack (2.4 times the volume for DICOM, 3.7 times for .nii.gz).
TEST_F(Hostile, ExportsHoldOnePlaneNotTheStack) {
  if (kSanitized) GTEST_SKIP() << "a sanitizer's quarantine keeps freed planes";
  toolkit::PhantomOptions p;
  p.size = {384, 384, 160};  // 45 MiB
  toolkit::WriteNifti(toolkit::MakePhantom(p), Path("vol.nii"));
  p.size = {8, 8, 8};
  toolkit::WriteNifti(toolkit::MakePhantom(p), Path("tiny.nii"));
  const double volumeKib = 384.0 * 384 * 160 * 2 / 1024;
  struct Case {
    const char* what;
    std::vector<std::string> options;
    double planeKib;  // one output plane; the stack is the volume's size
  };
  const std::vector<Case> cases = {
      {"DICOM sagittal", {"-a", "sagittal", "-o", "sag"}, 384.0 * 160 * 2 / 1024},
      {"DICOM axial", {"-a", "axial", "-o", "ax"}, 384.0 * 384 * 2 / 1024},
      {".nii.gz sagittal", {"-a", "sagittal", "--format", "nii", "-o", "sag.nii.gz"}, 384.0 * 160 * 2 / 1024},
      {".nii coronal", {"-a", "coronal", "--format", "nii", "-o", "cor.nii"}, 384.0 * 160 * 2 / 1024},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto run = [&](const std::string& input, const std::string& tag) {
      std::vector<std::string> args{"export", "-i", Path(input), "--threads", "2"};
      for (const std::string& o : c.options) args.push_back(o == c.options.back() ? Path(tag + o) : o);
      return PeakKib(args);
    };
    const long base = run("tiny.nii", "tiny-");
    const long peak = run("vol.nii", "");
    ASSERT_GT(base, 0);
    ASSERT_GT(peak, 0);
    EXPECT_LE(double(peak - base), 1.25 * volumeKib + c.planeKib)
        << "peak " << peak << " KiB, an empty run " << base << " KiB, the volume " << volumeKib << " KiB";
  }
}

}  // namespace
}  // namespace tarvelin::cli
