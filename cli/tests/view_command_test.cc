// `tarvelin view`'s options (the server's own checks are viewer/tests).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "temp_dir_test.h"

namespace tarvelin::cli {
namespace {

class ViewWasmPackage : public TempDirTest {
 protected:
  ViewWasmPackage() : TempDirTest("tarvelin-view-wasm") {}
  // A package folder with the five files.
  std::string Package(const std::string& dir) {
    std::filesystem::create_directories(Path(dir));
    for (const char* f : {"tarvelin.js", "tarvelin-simd128.js", "tarvelin-simd128.wasm", "tarvelin-scalar.js",
                          "tarvelin-scalar.wasm"})
      std::ofstream(Path(dir) + "/" + f) << "x";
    return Path(dir);
  }
};

TEST_F(ViewWasmPackage, NoWasmExcludesWasm) {
  const Result r = Run({"view", "--wasm", Package("pkg"), "--no-wasm"});
  EXPECT_EQ(r.code, 2) << r.err;
  EXPECT_NE(r.err.find("--no-wasm"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace tarvelin::cli
