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

#include "dicom_internal.h"
#include "geometry_util.h"
#include "tarvelin/display.h"
#include "tarvelin/io.h"
#include "tarvelin/output_file.h"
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

// Overwrite::kNever (exports): whatever takes the name between the check
// and the commit, a link above all, is left as it is and the commit fails;
// no temporary is left.
TEST(Writers, NeverOverwriteLeavesWhatIsPlantedMeanwhile) {
  struct Plant {
    const char* what;
    std::function<void(const TempDir&, const std::string&)> make;
  };
  const std::vector<Plant> plants = {
      {"link to a file", [](const TempDir& d, const std::string& p) { fs::create_symlink(d.file("victim"), p); }},
      {"link to nothing", [](const TempDir& d, const std::string& p) { fs::create_symlink(d.file("none"), p); }},
      {"regular file", [](const TempDir&, const std::string& p) { testing::WriteText(p, "theirs"); }},
      {"directory", [](const TempDir&, const std::string& p) { fs::create_directory(p); }},
  };
  for (const Plant& plant : plants) {
    SCOPED_TRACE(plant.what);
    TempDir d;
    testing::WriteText(d.file("victim"), "precious");
    const std::string target = d.file("x.nii");
    OutputFile out(target, 0666, Overwrite::kNever);
    out.Write("new", 3);
    plant.make(d, target);
    const fs::file_type planted = fs::symlink_status(target).type();
    try {
      out.Commit();
      ADD_FAILURE() << "committed over it";
    } catch (const OutputError& e) {
      EXPECT_NE(std::string(e.what()).find("appeared while it was written; not overwritten"),
                std::string::npos)
          << e.what();
    }
    EXPECT_EQ(Slurp(d.file("victim")), "precious");
    EXPECT_EQ(fs::symlink_status(target).type(), planted);
    for (const std::string& name : Entries(d.path())) EXPECT_NE(name[0], '.') << name;
  }
  // Something there already is refused before anything is written.
  TempDir d;
  fs::create_symlink(d.file("none"), d.file("y.nii"));
  EXPECT_THROW(OutputFile(d.file("y.nii"), 0666, Overwrite::kNever), OutputError);
  EXPECT_EQ(Entries(d.path()), std::vector<std::string>{"y.nii"});
}

// The directory is opened once: swapping a component of the path for a link
// after the check sends nothing through the link.
TEST(Writers, NeverOverwriteStaysInTheDirectoryItOpened) {
  TempDir d;
  fs::create_directory(d.file("out"));
  fs::create_directory(d.file("elsewhere"));
  OutputFile f(d.file("out/x.nii"), 0666, Overwrite::kNever);
  f.Write("new", 3);
  fs::rename(d.file("out"), d.file("moved"));
  fs::create_directory_symlink(d.file("elsewhere"), d.file("out"));
  f.Commit();
  EXPECT_EQ(Slurp(d.file("moved/x.nii")), "new");
  EXPECT_EQ(Entries(d.file("elsewhere")), std::vector<std::string>{});
  EXPECT_EQ(Entries(d.file("moved")), std::vector<std::string>{"x.nii"});
}

// OutputDirectory with Overwrite::kNever: the name must be free, at the
// start and when the directory takes it; whatever takes it meanwhile (an
// empty folder, which rename(2) replaces, above all) is left as it is, the
// commit fails and nothing hidden is left. Free at the commit: the files
// appear under the name, the directory with a new one's mode.
TEST(Writers, ANeverOverwritingDirectoryLeavesWhatIsPlantedMeanwhile) {
  struct Plant {
    const char* what;
    std::function<void(const TempDir&, const std::string&)> make;
  };
  const std::vector<Plant> plants = {
      {"empty folder", [](const TempDir&, const std::string& p) { fs::create_directory(p); }},
      {"folder with a file", [](const TempDir&, const std::string& p) {
         fs::create_directory(p);
         testing::WriteText(p + "/slice_0000.dcm", "theirs");
       }},
      {"link to a folder", [](const TempDir& d, const std::string& p) { fs::create_directory_symlink(d.file("victim"), p); }},
      {"regular file", [](const TempDir&, const std::string& p) { testing::WriteText(p, "theirs"); }},
  };
  for (const Plant& plant : plants) {
    SCOPED_TRACE(plant.what);
    TempDir d;
    fs::create_directory(d.file("victim"));
    const std::string target = d.file("series");
    OutputDirectory out(target, [](const std::string&) { return true; }, Overwrite::kNever);
    testing::WriteText(out.path() + "/slice_0000.dcm", "new");
    plant.make(d, target);
    const fs::file_type planted = fs::symlink_status(target).type();
    const std::vector<std::string> inside = planted == fs::file_type::directory ? Entries(target) : std::vector<std::string>{};
    try {
      out.Commit();
      ADD_FAILURE() << "committed over it";
    } catch (const OutputError& e) {
      EXPECT_NE(std::string(e.what()).find("appeared while it was written; not overwritten"), std::string::npos)
          << e.what();
    }
    EXPECT_EQ(fs::symlink_status(target).type(), planted);
    if (planted == fs::file_type::directory) {
      EXPECT_EQ(Entries(target), inside);
    }
    if (planted == fs::file_type::regular) {
      EXPECT_EQ(Slurp(target), "theirs");
    }
    EXPECT_EQ(Entries(d.file("victim")), std::vector<std::string>{});
    for (const std::string& name : Entries(d.path())) EXPECT_NE(name[0], '.') << name;
  }
  // Something there already, an empty folder included, is refused at once.
  TempDir d;
  fs::create_directory(d.file("empty"));
  EXPECT_NE(ErrorOf([&] { OutputDirectory(d.file("empty"), nullptr, Overwrite::kNever); })
                .find("already exists: not overwritten"),
            std::string::npos);
  EXPECT_EQ(Entries(d.path()), std::vector<std::string>{"empty"});
  // Free: put in place with a new directory's mode, nothing hidden left.
  {
    OutputDirectory out(d.file("new") + "/", nullptr, Overwrite::kNever);
    testing::WriteText(out.path() + "/a", "1");
    out.Commit();
  }
  const mode_t mask = umask(0);
  umask(mask);
  struct stat st {};
  ASSERT_EQ(stat(d.file("new").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0777 & ~mask);
  EXPECT_EQ(Entries(d.file("new")), std::vector<std::string>{"a"});
  EXPECT_EQ(Entries(d.path()), (std::vector<std::string>{"empty", "new"}));
  // Not committed: the hidden directory goes.
  { OutputDirectory out(d.file("dropped"), nullptr, Overwrite::kNever); }
  EXPECT_EQ(Entries(d.path()), (std::vector<std::string>{"empty", "new"}));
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

// A file holding a secret: new or replacing a readable one, only its owner
// may read it.
TEST(Writers, AllowedModeLimitsNewAndReplacedFiles) {
  TempDir d;
  const std::string fresh = d.file("fresh.txt"), old = d.file("old.txt");
  { std::ofstream(old) << "old\n"; }
  ASSERT_EQ(chmod(old.c_str(), 0644), 0);
  for (const std::string& p : {fresh, old}) {
    WriteOutputFile(p, "secret\n", 7, 0600);
    EXPECT_EQ(Slurp(p), "secret\n") << p;
    EXPECT_EQ(fs::status(p).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write) << p;
  }
  WriteOutputFile(fresh, "open\n", 5);  // the default keeps what the file had
  EXPECT_EQ(fs::status(fresh).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

std::vector<std::string> SliceNames(int n) {
  std::vector<std::string> names;
  for (int k = 0; k < n; ++k) {
    char b[32];
    std::snprintf(b, sizeof b, "slice_%04d.dcm", k);
    names.push_back(b);
  }
  return names;
}

TEST(DicomWriter, ASeriesReplacesALongerOneWritten) {
  TempDir d;
  const Volume longer = NumberedVolume({4, 3, 6}, {1, 1, 1}, {0, 0, 0}, kIdentityDirection);
  Volume shorter = NumberedVolume({4, 3, 3}, {1, 1, 2}, {0, 0, 50}, kIdentityDirection);
  shorter.at(0, 0, 0) = 1234;
  WriteDicomSeries(longer, d.file("series"));
  WriteDicomSeries(shorter, d.file("series"));
  const Volume got = OpenVolume({d.file("series"), std::nullopt, ""});
  EXPECT_EQ(got.size(), shorter.size());
  EXPECT_EQ(got.at(0, 0, 0), 1234);
  EXPECT_EQ(Entries(d.file("series")), SliceNames(3));
  EXPECT_EQ(Entries(d.path()), std::vector<std::string>{"series"});  // nothing hidden left
}

TEST(DicomWriter, AMissingOrEmptyFolderReceivesTheSeries) {
  TempDir d;
  const Volume v = NumberedVolume({4, 3, 2}, {1, 1, 1}, {0, 0, 0}, kIdentityDirection);
  fs::create_directories(d.file("empty"));
  chmod(d.file("empty").c_str(), 0751);
  const mode_t mask = umask(0);
  umask(mask);
  WriteDicomSeries(v, d.file("new"));
  WriteDicomSeries(v, d.file("empty") + "/");
  struct stat st {};
  ASSERT_EQ(stat(d.file("new").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0777 & ~mask);  // not mkdtemp's private 0700
  ASSERT_EQ(stat(d.file("empty").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0751u);  // the replaced folder's own
  EXPECT_EQ(Entries(d.file("new")), SliceNames(2));
  EXPECT_EQ(Entries(d.file("empty")), SliceNames(2));
  EXPECT_EQ(Entries(d.path()), (std::vector<std::string>{"empty", "new"}));
  EXPECT_NE(ErrorOf([&] { WriteDicomSeries(v, d.file("none/series")); }).find("does not exist"),
            std::string::npos);
}

TEST(DicomWriter, AFolderHoldingAnythingElseIsRefusedAndLeftAsItWas) {
  // The writer replaces only its own earlier series: another file, a link
  // where a slice goes or a subfolder stop it before anything is written.
  struct Case {
    const char* what;
    std::function<void(const std::string& series)> plant;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"a file of the user's", [](const std::string& s) { testing::WriteText(s + "/notes.txt", "mine"); },
       "holds notes.txt"},
      {"a link where a slice goes",
       [](const std::string& s) {
         fs::remove(s + "/slice_0001.dcm");
         fs::create_symlink(s + "/../elsewhere.dcm", s + "/slice_0001.dcm");
       },
       "holds slice_0001.dcm"},
      {"a subfolder", [](const std::string& s) { fs::create_directory(s + "/slice_0009.dcm"); },
       "holds slice_0009.dcm"},
  };
  const Volume v = NumberedVolume({4, 3, 2}, {1, 1, 1}, {0, 0, 0}, kIdentityDirection);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir d;
    testing::WriteText(d.file("elsewhere.dcm"), "x");
    WriteDicomSeries(NumberedVolume({4, 3, 5}, {1, 1, 1}, {0, 0, 0}, kIdentityDirection), d.file("series"));
    c.plant(d.file("series"));
    const auto before = Entries(d.file("series"));
    const std::string err = ErrorOf([&] { WriteDicomSeries(v, d.file("series")); });
    EXPECT_NE(err.find(c.error), std::string::npos) << err;
    EXPECT_NE(err.find("not replaced"), std::string::npos) << err;
    EXPECT_EQ(Entries(d.file("series")), before);
    EXPECT_EQ(Entries(d.path()), (std::vector<std::string>{"elsewhere.dcm", "series"}));
    EXPECT_EQ(Slurp(d.file("elsewhere.dcm")), "x");
  }
  TempDir d;
  testing::WriteText(d.file("afile"), "mine");
  EXPECT_NE(ErrorOf([&] { WriteDicomSeries(v, d.file("afile")); }).find("is not a directory"),
            std::string::npos);
  EXPECT_EQ(Slurp(d.file("afile")), "mine");
}

TEST(DicomWriter, AFailurePartWayLeavesTheFolderAsItWas) {
  // Slice 2 of 4 fails: the earlier series stays whole (or no folder
  // appears), and the hidden folder the new one was written into is gone.
  struct FailAtSlice2 {
    FailAtSlice2() {
      io_detail::g_beforeDicomSliceWritten = [](int32_t k) {
        if (k == 2) throw InputError("injected failure");
      };
    }
    ~FailAtSlice2() { io_detail::g_beforeDicomSliceWritten = nullptr; }
  };
  TempDir d;
  Volume old = NumberedVolume({4, 3, 6}, {1, 1, 1}, {0, 0, 0}, kIdentityDirection);
  old.at(0, 0, 0) = 777;
  WriteDicomSeries(old, d.file("series"));
  const Volume v = NumberedVolume({4, 3, 4}, {1, 1, 1}, {0, 0, 0}, kIdentityDirection);
  {
    FailAtSlice2 fail;
    EXPECT_EQ(ErrorOf([&] { WriteDicomSeries(v, d.file("series")); }), "injected failure");
    EXPECT_EQ(ErrorOf([&] { WriteDicomSeries(v, d.file("fresh")); }), "injected failure");
  }
  EXPECT_EQ(Entries(d.file("series")), SliceNames(6));
  EXPECT_EQ(Entries(d.path()), std::vector<std::string>{"series"});
  const Volume got = OpenVolume({d.file("series"), std::nullopt, ""});
  EXPECT_EQ(got.size(), old.size());
  EXPECT_EQ(got.at(0, 0, 0), 777);
}

}  // namespace
}  // namespace tarvelin::toolkit
