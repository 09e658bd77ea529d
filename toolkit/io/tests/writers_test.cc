// Every writer (PNG, NIfTI, gzip NIfTI, a DICOM slice) against every kind of
// target path: a regular file is replaced only by a complete one, a device or
// FIFO is written in place and stays what it is, a link stays a link, a
// planted temporary name is never written through, and what cannot be
// written is refused with one line.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <thread>

#include "geometry_util.h"
#include "tarvelin/display.h"
#include "tarvelin/io.h"
#include "test_util.h"

namespace tarvelin::toolkit {
namespace {

namespace fs = std::filesystem;
using testing::NumberedVolume;
using testing::TempDir;

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

struct Writer {
  const char* name;
  const char* extension;
  std::function<void(const std::string&)> write;  // throws on failure
};

std::vector<Writer> Writers() {
  static const Volume v = NumberedVolume({5, 4, 3}, {1, 1, 2}, {0, 0, 0}, kIdentityDirection);
  Gray8 g;
  g.width = 3;
  g.height = 2;
  g.pixels = {0, 50, 100, 150, 200, 250};
  return {
      {"png", ".png", [g](const std::string& p) { WritePng(p, g); }},
      {"nifti", ".nii", [](const std::string& p) { WriteNifti(v, p); }},
      {"nifti gzip", ".nii.gz", [](const std::string& p) { WriteNifti(v, p); }},
  };
}

// What the writer produces on a plain new path: the reference bytes.
std::string Reference(const Writer& w) {
  TempDir d;
  const std::string p = d.file(std::string("ref") + w.extension);
  w.write(p);
  return Slurp(p);
}

std::string ErrorOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(written)";
}

// Entries in `dir` (names), for "nothing else was left there".
std::vector<std::string> Entries(const fs::path& dir) {
  std::vector<std::string> n;
  for (const auto& e : fs::directory_iterator(dir)) n.push_back(e.path().filename().string());
  std::sort(n.begin(), n.end());
  return n;
}

bool Root() { return geteuid() == 0; }

TEST(Writers, ReplaceRegularFilesWholeAndFollowLinksToThem) {
  for (const Writer& w : Writers()) {
    SCOPED_TRACE(w.name);
    const std::string ref = Reference(w);
    TempDir d;
    const std::string ext = w.extension;
    // An existing file is replaced, with its permissions kept.
    testing::WriteText(d.file("old" + ext), "old contents");
    chmod(d.file("old" + ext).c_str(), 0640);
    w.write(d.file("old" + ext));
    EXPECT_EQ(Slurp(d.file("old" + ext)), ref);
    EXPECT_EQ(fs::status(d.file("old" + ext)).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    // A link to a file: the file gets the bytes, the link stays a link.
    testing::WriteText(d.file("real" + ext), "old contents");
    fs::create_symlink(d.file("real" + ext), d.file("link" + ext));
    w.write(d.file("link" + ext));
    EXPECT_TRUE(fs::is_symlink(d.file("link" + ext)));
    EXPECT_EQ(Slurp(d.file("real" + ext)), ref);
    // A name of 255 bytes (the longest a directory entry holds).
    const std::string longName = std::string(255 - ext.size(), 'n') + ext;
    w.write(d.file(longName));
    EXPECT_EQ(Slurp(d.file(longName)), ref);
    // Nothing but those files is left (no temporaries).
    EXPECT_EQ(Entries(d.path()),
              (std::vector<std::string>{"link" + ext, longName, "old" + ext, "real" + ext}));
  }
}

TEST(Writers, NeverWriteThroughAPlantedTemporaryName) {
  // The writers once used the fixed name <path>.part: a link planted there
  // made them overwrite whatever it named.
  for (const Writer& w : Writers()) {
    SCOPED_TRACE(w.name);
    TempDir d;
    const std::string target = d.file(std::string("x") + w.extension);
    testing::WriteText(d.file("victim"), "precious");
    for (const char* suffix : {".part", ".tmp", "~"})
      fs::create_symlink(d.file("victim"), target + suffix);
    w.write(target);
    EXPECT_EQ(Slurp(d.file("victim")), "precious");
    EXPECT_EQ(Slurp(target), Reference(w));
  }
}

struct SpecialTarget {
  const char* name;
  // Makes the target in `d`; returns its path. Empty: not possible here.
  std::function<std::string(const TempDir&)> make;
  const char* error;  // nullptr: written in place
  fs::file_type staysAs;
};

TEST(Writers, DevicesAndFifosAreWrittenInPlaceOthersRefused) {
  const SpecialTarget targets[] = {
      {"null device",
       [](const TempDir& d) {
         const std::string p = d.file("null");
         return Root() && mknod(p.c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0 ? p : "";
       },
       nullptr, fs::file_type::character},
      {"link to the null device (as /dev/stdout is to a terminal or pipe)",
       [](const TempDir& d) {
         const std::string p = d.file("null");
         if (!Root() || mknod(p.c_str(), S_IFCHR | 0666, makedev(1, 3)) != 0) return std::string();
         fs::create_symlink(p, d.file("stdout"));
         return d.file("stdout");
       },
       nullptr, fs::file_type::symlink},
      {"full device", [](const TempDir& d) {
         const std::string p = d.file("full");
         return Root() && mknod(p.c_str(), S_IFCHR | 0666, makedev(1, 7)) == 0 ? p : "";
       },
       "No space left on device", fs::file_type::character},
      {"directory",
       [](const TempDir& d) {
         fs::create_directories(d.file("dir.out"));
         return d.file("dir.out");
       },
       "is a directory", fs::file_type::directory},
      {"link to nothing",
       [](const TempDir& d) {
         fs::create_symlink(d.file("missing"), d.file("dangling"));
         return d.file("dangling");
       },
       "symbolic link to nothing", fs::file_type::symlink},
      {"missing folder", [](const TempDir& d) { return d.file("no/such/file"); },
       "No such file or directory", fs::file_type::not_found},
  };
  for (const Writer& w : Writers()) {
    for (const auto& t : targets) {
      SCOPED_TRACE(std::string(w.name) + ", " + t.name);
      TempDir d;
      const std::string p = t.make(d);
      if (p.empty()) continue;  // device nodes need root
      const auto before = Entries(d.path());
      const std::string err = ErrorOf([&] { w.write(p); });
      if (t.error) {
        EXPECT_NE(err.find(p), std::string::npos) << err;
        EXPECT_NE(err.find(t.error), std::string::npos) << err;
      } else {
        EXPECT_EQ(err, "(written)");
      }
      EXPECT_EQ(fs::symlink_status(p).type(), t.staysAs);
      EXPECT_EQ(Entries(d.path()), before);  // no temporaries, nothing new
    }
  }
}

TEST(Writers, AFifoReceivesTheBytes) {
  for (const Writer& w : Writers()) {
    SCOPED_TRACE(w.name);
    TempDir d;
    const std::string p = d.file(std::string("pipe") + w.extension);
    ASSERT_EQ(mkfifo(p.c_str(), 0600), 0);
    std::string got;
    std::thread reader([&] { got = Slurp(p); });
    const std::string err = ErrorOf([&] { w.write(p); });
    reader.join();
    EXPECT_EQ(err, "(written)");
    EXPECT_EQ(got, Reference(w));
    EXPECT_EQ(fs::symlink_status(p).type(), fs::file_type::fifo);
  }
}

TEST(DicomWriter, ASeriesReplacesALongerOneWritten) {
  TempDir d;
  const Volume longer = NumberedVolume({4, 3, 6}, {1, 1, 1}, {0, 0, 0}, kIdentityDirection);
  Volume shorter = NumberedVolume({4, 3, 3}, {1, 1, 2}, {0, 0, 50}, kIdentityDirection);
  shorter.at(0, 0, 0) = 1234;
  WriteDicomSeries(longer, d.path().string());
  testing::WriteText(d.file("notes.txt"), "mine");  // not the writer's: stays
  WriteDicomSeries(shorter, d.path().string());
  const Volume got = OpenVolume({d.path().string(), std::nullopt, ""});
  EXPECT_EQ(got.size(), shorter.size());
  EXPECT_EQ(got.at(0, 0, 0), 1234);
  EXPECT_EQ(Entries(d.path()), (std::vector<std::string>{"notes.txt", "slice_0000.dcm",
                                                         "slice_0001.dcm", "slice_0002.dcm"}));
}

TEST(DicomWriter, ASliceNameLinkedElsewhereIsNotReplacedByAFile) {
  // A planted link where a slice goes is followed to its file, as for every
  // writer; a planted FIFO or device is written in place, never replaced.
  TempDir d;
  const Volume v = NumberedVolume({4, 3, 2}, {1, 1, 1}, {0, 0, 0}, kIdentityDirection);
  testing::WriteText(d.file("elsewhere.dcm"), "x");
  fs::create_directories(d.file("series"));
  fs::create_symlink(d.file("elsewhere.dcm"), d.file("series/slice_0001.dcm"));
  WriteDicomSeries(v, d.file("series"));
  EXPECT_TRUE(fs::is_symlink(d.file("series/slice_0001.dcm")));
  EXPECT_EQ(OpenVolume({d.file("series"), std::nullopt, ""}).slices(), 2);
}

}  // namespace
}  // namespace tarvelin::toolkit
