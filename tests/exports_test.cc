// The shared library's interface: it exports exactly the eleven functions,
// each can be found by name at run time, and each returns 0 when all its
// counts are 0.
#include <gtest/gtest.h>

#if defined(__linux__)

#include <dlfcn.h>

#include <cstddef>
#include <cstdio>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tarvelin.h"

namespace tarvelin::test {
namespace {

// Both name tests read this set, so an export added to or dropped from the library must be changed
// here too. Being a set, it compares equal whatever order the symbols are listed in.
const std::set<std::string> kExports = {
    "MprMagZ",      "MprSagiCoro",  "MprOblAxial", "MprOblSagiCoro", "CurveMprAxial", "CurveMprSaCo",
    "MprMag",       "MprMagA",      "MemClear",    "MemToMem",       "MemToMemT",
};

#if defined(TARVELIN_TEST_NM)
TEST(SharedLibrary, DefinesExactlyTheElevenExports) {
  // -D reads the dynamic symbol table, which is what a loader sees, and --defined-only drops the
  // symbols the library imports. The quotes keep a path with spaces in one piece.
  const std::string cmd = std::string("nm -D --defined-only '") + TARVELIN_SHARED_LIBRARY_PATH + "'";
  FILE* pipe = popen(cmd.c_str(), "r");
  ASSERT_NE(pipe, nullptr) << cmd;
  std::set<std::string> defined;
  std::vector<std::string> nonFunctions;
  char line[1024];
  while (std::fgets(line, sizeof line, pipe) != nullptr) {
    std::istringstream is(line);
    std::vector<std::string> tok;
    for (std::string t; is >> t;) tok.push_back(t);
    // A symbol line ends in its type and name, so both are taken from the back. With fewer than
    // two tokens, size() - 2 would wrap around.
    if (tok.size() < 2) continue;
    const std::string& name = tok.back();
    const std::string& type = tok[tok.size() - 2];
    defined.insert(name);
    // T is a global symbol in the code section; data or weak symbols carry other letters and are
    // reported with theirs.
    if (type != "T") nonFunctions.push_back(name + " (" + type + ")");
  }
  // pclose returns the status of the command, so a failed nm is reported as such and not as a set
  // of missing exports.
  ASSERT_EQ(pclose(pipe), 0) << cmd;
  EXPECT_EQ(defined, kExports);
  EXPECT_TRUE(nonFunctions.empty()) << "not text symbols: " << ::testing::PrintToString(nonFunctions);
}
#endif

class Loaded : public ::testing::Test {
 protected:
  void SetUp() override {
    // RTLD_NOW resolves the library's undefined symbols here, so a missing one fails the load and
    // not a later call. RTLD_LOCAL keeps its names out of the global scope; the tests reach them
    // through the handle.
    handle_ = dlopen(TARVELIN_SHARED_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle_, nullptr) << dlerror();
  }
  void TearDown() override {
    // TearDown also runs after a failed SetUp, when there is no handle to close.
    if (handle_ != nullptr) {
      EXPECT_EQ(dlclose(handle_), 0);
    }
  }
  // Fn is a function type such as decltype(MprMagZ), so calls are checked against the header's
  // signature. The pointer is valid only while the library stays loaded.
  template <class Fn>
  Fn* Find(const char* name) {
    void* sym = dlsym(handle_, name);
    EXPECT_NE(sym, nullptr) << name << ": " << dlerror();
    return reinterpret_cast<Fn*>(sym);
  }
  void* handle_ = nullptr;
};

TEST_F(Loaded, EveryNameResolves) {
  for (const std::string& name : kExports) EXPECT_NE(dlsym(handle_, name.c_str()), nullptr) << name;
  // DllMain is the Windows entry point. dlsym on a handle also searches the library's
  // dependencies, so a match there would fail this as well.
  EXPECT_EQ(dlsym(handle_, "DllMain"), nullptr);
}

// Unloading and loading the library again changes nothing.
TEST_F(Loaded, ReloadKeepsResults) {
  const std::vector<int16_t> src{10, 20, 30, 74, 84, 94};
  // Three lines from two: weight 0 gives the first plus 1, weight 64 the second plus 1, and weight
  // 32 the middle, (10 + 74) / 2 + 1 = 43.
  const std::vector<int16_t> want{11, 21, 31, 43, 53, 63, 75, 85, 95};
  struct Block {
    MprMagZParams head;
    SliceBlend blends[3];
  } block{{0, 0, 3, 3, 1, 3}, {{0, 0}, {0, 32}, {0, 64}}};
  // The call passes only the address of head, so the blends have to follow it without padding.
  static_assert(offsetof(Block, blends) == sizeof(MprMagZParams));
  for (int round = 0; round < 3; ++round) {
    std::vector<int16_t> dst(9, 0);
    // Looked up again in each round, since the dlclose below ends the life of the earlier pointer.
    auto* magz = Find<decltype(MprMagZ)>("MprMagZ");
    ASSERT_NE(magz, nullptr);
    EXPECT_EQ(magz(dst.data(), src.data(), &block.head), 0);
    EXPECT_EQ(dst, want) << "round " << round;
    ASSERT_EQ(dlclose(handle_), 0);
    // Stored in handle_ even after the last round, so TearDown has an open library to close.
    handle_ = dlopen(TARVELIN_SHARED_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle_, nullptr) << dlerror();
  }
}

// All counts 0: every export returns 0 and writes no output voxel (the zooms
// still write their guard rows).
TEST_F(Loaded, ZeroCountsReturnZeroAndWriteNothing) {
  constexpr int16_t kUntouched = 4321;
  std::vector<int16_t> dst(64, kUntouched), tmp(64, kUntouched), vol(64, 7), src(64, 7);
  const std::vector<int16_t> dst0 = dst, tmp0 = tmp;

  EXPECT_EQ(Find<decltype(MemClear)>("MemClear")(dst.data(), 0, 0, 0, 1, 5), 0);
  EXPECT_EQ(Find<decltype(MemToMem)>("MemToMem")(dst.data(), src.data(), 0, 0, 1, 1, 0, 0), 0);
  EXPECT_EQ(Find<decltype(MemToMemT)>("MemToMemT")(dst.data(), src.data(), 0, 0, 1, 1, 0, 0, 1, 1),
            0);
  // Zero-initialised, so every count is 0. No blends follow this struct; a nonzero count would
  // need a block like the one in the reload test.
  MprMagZParams z{};
  EXPECT_EQ(Find<decltype(MprMagZ)>("MprMagZ")(dst.data(), src.data(), &z), 0);
  MprSagiCoroParams sc{};
  EXPECT_EQ(Find<decltype(MprSagiCoro)>("MprSagiCoro")(dst.data(), tmp.data(), vol.data(), &sc), 0);
  MprOblAxialParams oa{};
  EXPECT_EQ(Find<decltype(MprOblAxial)>("MprOblAxial")(dst.data(), tmp.data(), vol.data(), &oa), 0);
  MprOblSagiCoroParams os{};
  EXPECT_EQ(Find<decltype(MprOblSagiCoro)>("MprOblSagiCoro")(dst.data(), vol.data(), &os), 0);
  // static keeps the large table of curve points off the stack.
  static CurveMprAxialParams ca{};
  EXPECT_EQ(Find<decltype(CurveMprAxial)>("CurveMprAxial")(dst.data(), tmp.data(), vol.data(), &ca),
            0);
  CurveMprSaCoParams cs{};
  EXPECT_EQ(Find<decltype(CurveMprSaCo)>("CurveMprSaCo")(dst.data(), vol.data(), &cs), 0);
  EXPECT_EQ(dst, dst0);
  EXPECT_EQ(tmp, tmp0);

  // A 2 x 1 slice of 7s: the guard rows are elements 2..5.
  src.assign(8, 9);
  // The zooms write to their source: the last row is repeated twice behind the slice, so the
  // buffer needs height + 2 rows. Here row {7, 8} fills elements 2..3 and 4..5, and the 9s at 6
  // and 7 show that nothing goes further.
  src[0] = 7;
  src[1] = 8;
  MprMagParams m{0, 0, 2, 1, 0, 0, 0, 0, 4096, 4096};
  EXPECT_EQ(Find<decltype(MprMag)>("MprMag")(dst.data(), src.data(), &m), 0);
  EXPECT_EQ(src, (std::vector<int16_t>{7, 8, 7, 8, 7, 8, 9, 9}));
  src.assign(8, 9);
  src[0] = -3;
  src[1] = -4;
  MprMagAParams a{0, 0, 2, 1, 0, 0, 0, 0, 4096, 4096, 1};
  EXPECT_EQ(Find<decltype(MprMagA)>("MprMagA")(dst.data(), src.data(), &a), 0);
  EXPECT_EQ(src, (std::vector<int16_t>{-3, -4, -3, -4, -3, -4, 9, 9}));
  EXPECT_EQ(dst, dst0);
}

}  // namespace
}  // namespace tarvelin::test

#endif  // __linux__
