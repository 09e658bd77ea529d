// The command under hostile and unlucky input: numbers that are not finite,
// empty and impossible paths, a full device, standard output as the picture,
// Ctrl-C in the middle of a frame set. One line on stderr, the right exit
// status, nothing half-made left behind.
#include <gtest/gtest.h>
#include <signal.h>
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

}  // namespace
}  // namespace tarvelin::cli
