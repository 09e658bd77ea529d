// The viewer server's input checks: frame parameters parsed strictly, Host
// headers and bind addresses. The HTTP side runs in web/test in Chromium.
#include "view.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "temp_dir_test.h"

namespace tarvelin::cli {
namespace {

using Params = std::multimap<std::string, std::string>;

// Feeds the viewer's input checks directly, without starting a server. Query parameters go through
// ParseFrameRequest, which either fills a FrameRequest or throws; Host values and bind addresses
// go through HostAllowed and IsLoopback. The remaining tests build package folders in a temporary
// directory and check which one DefaultWasmPackage picks, with IsWasmPackage deciding whether a
// folder counts at all.
TEST(ViewParse, AcceptsWellFormedRequests) {
  const FrameRequest a = ParseFrameRequest(
      {{"kind", "axial"}, {"z", "12.5"}, {"x", "-3e1"}, {"zoom", "2"}, {"w", "640"}, {"h", "480"},
       {"panel", "3"}, {"client", "ab12"}, {"seq", "9007199254740992"}});
  EXPECT_EQ(a.kind, "axial");
  EXPECT_EQ(a.z, 12.5);
  EXPECT_EQ(a.x, -30);
  EXPECT_EQ(a.zoom, 2);
  EXPECT_EQ(a.width, 640);
  EXPECT_EQ(a.height, 480);
  EXPECT_EQ(a.panel, 3);
  // The seq sent is 2^53, the end of the range in which a double holds each integer exactly.
  // Superseded compares these numbers to drop stale frames, so they must arrive unrounded.
  EXPECT_EQ(a.seq, uint64_t(1) << 53);
  const FrameRequest t = ParseFrameRequest({{"kind", "tilted"}, {"n", "0.1,-0.2,0.97"}});
  ASSERT_TRUE(t.normal.has_value());
  EXPECT_EQ((*t.normal)[1], -0.2);
  // The flat list is read in pairs: 1,2,3,4.5 gives the points (1, 2) and (3, 4.5). An odd count,
  // as in the refused 1,2,3, leaves half a point.
  const FrameRequest c = ParseFrameRequest({{"kind", "curved"}, {"curve", "1,2,3,4.5"}});
  ASSERT_EQ(c.curve.size(), 2u);
  EXPECT_EQ(c.curve[1][1], 4.5);
  const FrameRequest u = ParseFrameRequest({{"kind", "sagittal"}, {"fmt", "u8"}, {"win", "80,-40"}});
  EXPECT_EQ(u.format, "u8");
  EXPECT_EQ(u.window.level, -40);
  const FrameRequest m = ParseFrameRequest({{"kind", "sagittal"}, {"slab", "10"}, {"mode", "minip"}});
  EXPECT_EQ(m.slab, 10);
  EXPECT_EQ(m.slabMode, "minip");
}

TEST(ViewParse, RefusesMalformedRequests) {
  // Params is a multimap so that a repeated key, such as z given twice, reaches the parser instead
  // of collapsing into one. The nan spellings need their own cases because NaN compares false with
  // both ends of a range, so a test for "below or above" would let it through.
  const Params bad[] = {
      {},
      {{"kind", "diagonal"}},
      {{"kind", "axial"}, {"bogus", "1"}},
      {{"kind", "axial"}, {"z", "1"}, {"z", "2"}},
      {{"kind", "axial"}, {"z", ""}},
      {{"kind", "axial"}, {"z", "nan"}},
      {{"kind", "axial"}, {"z", "NaN"}},
      {{"kind", "axial"}, {"z", "inf"}},
      {{"kind", "axial"}, {"z", "-infinity"}},
      {{"kind", "axial"}, {"z", "1e999"}},
      {{"kind", "axial"}, {"z", "12abc"}},
      {{"kind", "axial"}, {"z", " 4"}},
      {{"kind", "axial"}, {"z", "4 "}},
      {{"kind", "axial"}, {"z", "+4"}},
      {{"kind", "axial"}, {"z", "0x10"}},
      {{"kind", "axial"}, {"w", "8193"}, {"h", "1"}},
      {{"kind", "axial"}, {"w", "0"}, {"h", "1"}},
      {{"kind", "axial"}, {"w", "-1"}, {"h", "1"}},
      {{"kind", "axial"}, {"w", "1.5"}, {"h", "1"}},
      {{"kind", "axial"}, {"w", "99999999999999999999"}, {"h", "1"}},
      {{"kind", "axial"}, {"w", "64"}},
      {{"kind", "axial"}, {"zoom", "0"}},
      {{"kind", "axial"}, {"zoom", "65"}},
      {{"kind", "tilted"}, {"n", "1,2"}},
      {{"kind", "tilted"}, {"n", "1,2,3,4"}},
      {{"kind", "tilted"}, {"n", "1,,3"}},
      {{"kind", "curved"}, {"curve", "1,2,3"}},
      {{"kind", "axial"}, {"fmt", "png"}},
      {{"kind", "axial"}, {"win", "0,40"}},
      {{"kind", "axial"}, {"win", "80"}},
      {{"kind", "axial"}, {"panel", "16"}},
      {{"kind", "axial"}, {"client", "../x"}},
      {{"kind", "axial"}, {"client", std::string(33, 'a')}},
      {{"kind", "axial"}, {"seq", "-1"}},
      {{"kind", "axial"}, {"slab", "-1"}},
      {{"kind", "axial"}, {"slab", "nan"}},
      {{"kind", "axial"}, {"slab", "1001"}},
      {{"kind", "axial"}, {"mode", "max"}},
  };
  for (const Params& p : bad) {
    std::string text;
    for (const auto& [k, v] : p) text += k + "=" + v + "&";
    // The exception type matters: FrameHandler turns invalid_argument into a 400 with its message,
    // while a type it does not catch ends in the server's general 500.
    EXPECT_THROW(ParseFrameRequest(p), std::invalid_argument) << text;
  }
}

TEST(ViewHost, OnlyThisServersNamesPass) {
  struct Case {
    const char* host;
    bool allowRemote;
    bool ok;
  } cases[] = {
      {"127.0.0.1:8080", false, true},   {"localhost:8080", false, true},
      {"[::1]:8080", false, true},       {"127.0.0.1:8081", false, false},
      {"127.0.0.1", false, false},       {"evil.example:8080", false, false},
      {"192.0.2.1:8080", false, false},  {"192.0.2.1:8080", true, true},
      {"[2001:db8::1]:8080", true, true}, {"evil.example:8080", true, false},
      {"127.0.0.1.nip.io:8080", true, false}, {":8080", true, false},
      {"", false, false},
  };
  for (const Case& c : cases) EXPECT_EQ(HostAllowed(c.host, 8080, c.allowRemote), c.ok) << c.host;
}

TEST(ViewHost, LoopbackAddresses) {
  for (const char* a : {"127.0.0.1", "127.1.2.3", "::1", "localhost"}) EXPECT_TRUE(IsLoopback(a)) << a;
  for (const char* a : {"0.0.0.0", "::", "192.0.2.1", "128.0.0.1", "localhost.", "example.com", ""})
    EXPECT_FALSE(IsLoopback(a)) << a;
}

// Where `tarvelin view` finds the browser module's package without --wasm.
class ViewWasmPackage : public TempDirTest {
 protected:
  ViewWasmPackage() : TempDirTest("tarvelin-view-wasm") {}
  // A package folder with the named files (all five by default).
  std::string Package(const std::string& dir, std::vector<std::string> files = {}) {
    // An empty list means the default set, so this helper cannot make an empty package folder.
    if (files.empty())
      files = {"tarvelin.js", "tarvelin-simd128.js", "tarvelin-simd128.wasm", "tarvelin-scalar.js",
               "tarvelin-scalar.wasm"};
    std::filesystem::create_directories(Path(dir));
    // One byte is enough, since IsWasmPackage looks for regular files and does not read them.
    for (const std::string& f : files) std::ofstream(Path(dir) + "/" + f) << "x";
    return Path(dir);
  }
};

TEST_F(ViewWasmPackage, InstalledBesideTheCommandFirst) {
  // The bin folder must exist: the installed path is looked up as
  // prefix/bin/../share/tarvelin/wasm, which the file system resolves through bin.
  std::filesystem::create_directories(Path("prefix/bin"));
  const std::string build = Package("build-pkg");
  EXPECT_EQ(DefaultWasmPackage(Path("prefix/bin"), "../share/tarvelin/wasm", Path("prefix/bin"), build), build)
      << "no installed package: the build tree's";
  Package("prefix/share/tarvelin/wasm");
  // Both packages are now complete and the build folder still matches, so only the order of the
  // lookup decides. The result comes back normalised, without the "bin/.." part.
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
  // The folders are compared as file system objects, not as text, so a different spelling of the
  // same folder still matches.
  EXPECT_EQ(DefaultWasmPackage(Path("build/cli"), "../share/tarvelin/wasm", Path("build/./cli/"), pkg), pkg);
  EXPECT_EQ(DefaultWasmPackage(Path("other/bin"), "../share/tarvelin/wasm", Path("build/cli"), pkg), "")
      << "a copy of the command elsewhere does not reach into the build tree";
  // An empty installed path skips that lookup, and a build folder that no longer exists matches
  // nothing, which leaves the empty result.
  EXPECT_EQ(DefaultWasmPackage(Path("build/cli"), "", Path("gone"), pkg), "");
  EXPECT_EQ(DefaultWasmPackage("", "../share/tarvelin/wasm", "", pkg), "");
}

TEST_F(ViewWasmPackage, AllFiveFilesOrNone) {
  std::filesystem::create_directories(Path("build/cli"));
  EXPECT_TRUE(IsWasmPackage(Package("whole")));
  const std::string part = Package("part", {"tarvelin.js", "tarvelin-simd128.js", "tarvelin-simd128.wasm",
                                            "tarvelin-scalar.js"});
  EXPECT_FALSE(IsWasmPackage(part));
  // The executable's folder matches the build folder here, so the missing tarvelin-scalar.wasm
  // alone causes the refusal.
  EXPECT_EQ(DefaultWasmPackage(Path("build/cli"), "../share/tarvelin/wasm", Path("build/cli"), part), "");
  // A folder takes the name of a required file before Package adds the other four; existence alone
  // must not satisfy the check.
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
  // The threaded files cannot stand in for the required ones: the check stops at
  // tarvelin-simd128.js, the second name in its list.
  EXPECT_FALSE(IsWasmPackage(Package("threads-only", {"tarvelin.js", "tarvelin-simd128-threads.js",
                                                      "tarvelin-simd128-threads.wasm",
                                                      "tarvelin-simd128-threads.worker.js"})));
}

TEST_F(ViewWasmPackage, NoWasmExcludesWasm) {
  // The package folder is real because --wasm also demands an existing directory; the conflict
  // between the two options is then the only thing to refuse. It is caught while parsing, before a
  // server starts that would keep Run from returning.
  const Result r = Run({"view", "--wasm", Package("pkg"), "--no-wasm"});
  EXPECT_EQ(r.code, 2) << r.err;
  EXPECT_NE(r.err.find("--no-wasm"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace tarvelin::cli
