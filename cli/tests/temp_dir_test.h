// A test fixture with a fresh temporary directory of its own, removed after
// each test: dir_ and Path(name) inside it. `prefix` names the directory
// (/tmp/<prefix>-XXXXXX) after the suite, to tell leftovers apart. Run(args)
// runs the command in-process and keeps its exit status and both streams.
#ifndef TARVELIN_CLI_TESTS_TEMP_DIR_TEST_H_
#define TARVELIN_CLI_TESTS_TEMP_DIR_TEST_H_

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "commands.h"

namespace tarvelin::cli {

class TempDirTest : public ::testing::Test {
 protected:
  explicit TempDirTest(std::string prefix) : prefix_(std::move(prefix)) {}
  void SetUp() override {
    std::string tmpl = "/tmp/" + prefix_ + "-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }

  struct Result {
    int code;
    std::string out, err;
  };
  static Result Run(const std::vector<std::string>& args) {
    std::ostringstream out, err;
    const int code = RunCommandLine(args, out, err);
    return {code, out.str(), err.str()};
  }

  std::string dir_;

 private:
  std::string prefix_;
};

}  // namespace tarvelin::cli

#endif  // TARVELIN_CLI_TESTS_TEMP_DIR_TEST_H_
