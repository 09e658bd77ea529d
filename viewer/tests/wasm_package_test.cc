// Where a command finds the browser module's package without --wasm, and
// what makes a package.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "viewer_server.h"

namespace tarvelin::viewer {
namespace {

// A fresh temporary folder per test: Path(name) inside it.
class ScratchDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = "/tmp/tarvelin-view-wasm-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }
  std::string dir_;
};

// Where `tarvelin view` finds the browser module's package without --wasm.
class ViewWasmPackage : public ScratchDirTest {
 protected:
  // A package folder with the named files (all five by default).
  std::string Package(const std::string& dir, std::vector<std::string> files = {}) {
    if (files.empty())
      files = {"tarvelin.js", "tarvelin-simd128.js", "tarvelin-simd128.wasm", "tarvelin-scalar.js",
               "tarvelin-scalar.wasm"};
    std::filesystem::create_directories(Path(dir));
    for (const std::string& f : files) std::ofstream(Path(dir) + "/" + f) << "x";
    return Path(dir);
  }
};

TEST_F(ViewWasmPackage, InstalledBesideTheCommandFirst) {
  std::filesystem::create_directories(Path("prefix/bin"));
  const std::string build = Package("build-pkg");
  EXPECT_EQ(DefaultWasmPackage(Path("prefix/bin"), "../share/tarvelin/wasm", Path("prefix/bin"), build), build)
      << "no installed package: the build tree's";
  Package("prefix/share/tarvelin/wasm");
  EXPECT_EQ(DefaultWasmPackage(Path("prefix/bin"), "../share/tarvelin/wasm", Path("prefix/bin"), build),
            Path("prefix/share/tarvelin/wasm"));
  EXPECT_EQ(DefaultWasmPackage(Path("prefix/bin"), "../share/tarvelin/wasm", Path("elsewhere"), build),
            Path("prefix/share/tarvelin/wasm"));
}

TEST_F(ViewWasmPackage, BuildTreePackageOnlyFromItsBuildFolder) {
  std::filesystem::create_directories(Path("build/cli"));
  std::filesystem::create_directories(Path("other/bin"));
  const std::string pkg = Package("pkg");
  EXPECT_EQ(DefaultWasmPackage(Path("build/cli"), "../share/tarvelin/wasm", Path("build/cli"), pkg), pkg);
  EXPECT_EQ(DefaultWasmPackage(Path("build/cli"), "../share/tarvelin/wasm", Path("build/./cli/"), pkg), pkg);
  EXPECT_EQ(DefaultWasmPackage(Path("other/bin"), "../share/tarvelin/wasm", Path("build/cli"), pkg), "")
      << "a copy of the command elsewhere does not reach into the build tree";
  EXPECT_EQ(DefaultWasmPackage(Path("build/cli"), "", Path("gone"), pkg), "");
  EXPECT_EQ(DefaultWasmPackage("", "../share/tarvelin/wasm", "", pkg), "");
}

TEST_F(ViewWasmPackage, AllFiveFilesOrNone) {
  std::filesystem::create_directories(Path("build/cli"));
  EXPECT_TRUE(IsWasmPackage(Package("whole")));
  const std::string part = Package("part", {"tarvelin.js", "tarvelin-simd128.js", "tarvelin-simd128.wasm",
                                            "tarvelin-scalar.js"});
  EXPECT_FALSE(IsWasmPackage(part));
  EXPECT_EQ(DefaultWasmPackage(Path("build/cli"), "../share/tarvelin/wasm", Path("build/cli"), part), "");
  std::filesystem::create_directories(Path("dirs/tarvelin.js"));
  EXPECT_FALSE(IsWasmPackage(Package("dirs", {"tarvelin-simd128.js", "tarvelin-simd128.wasm",
                                              "tarvelin-scalar.js", "tarvelin-scalar.wasm"})));
  EXPECT_FALSE(IsWasmPackage(Path("missing")));
}

TEST_F(ViewWasmPackage, ThreadedBuildIsOptional) {
  EXPECT_TRUE(IsWasmPackage(Package("threads", {"tarvelin.js", "tarvelin-simd128.js", "tarvelin-simd128.wasm",
                                                "tarvelin-scalar.js", "tarvelin-scalar.wasm",
                                                "tarvelin-simd128-threads.js", "tarvelin-simd128-threads.wasm",
                                                "tarvelin-simd128-threads.worker.js"})));
  EXPECT_FALSE(IsWasmPackage(Package("threads-only", {"tarvelin.js", "tarvelin-simd128-threads.js",
                                                      "tarvelin-simd128-threads.wasm",
                                                      "tarvelin-simd128-threads.worker.js"})));
}

}  // namespace
}  // namespace tarvelin::viewer
