// The command against a real PACS: Orthanc with its DICOMweb plugin, started
// by scripts/test.d/65-pacs.sh (scripts/orthanc.sh), which sets
// TARVELIN_TEST_DICOMWEB_URL and the credentials (TARVELIN_DICOMWEB_AUTH_FILE).
// A series stored with STOW-RS is read back through its address by every
// subcommand and must give what its files give, byte for byte. Without the
// server every test fails: there is no skip.
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "../temp_dir_test.h"
#include "tarvelin/dicomweb.h"
#include "tarvelin/io.h"
#include "tarvelin/phantom.h"

namespace tarvelin::cli {
namespace {

namespace dw = tarvelin::toolkit::dicomweb;
namespace fs = std::filesystem;

std::string ServerText() {
  const char* url = std::getenv("TARVELIN_TEST_DICOMWEB_URL");
  if (!url || !*url) {
    ADD_FAILURE() << "TARVELIN_TEST_DICOMWEB_URL is not set: start Orthanc with scripts/orthanc.sh "
                     "or run scripts/test.d/65-pacs.sh";
    throw std::runtime_error("no PACS");
  }
  return url;
}

std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

// The password of the test PACS, which no output may ever show.
std::string Password() {
  const char* file = std::getenv("TARVELIN_DICOMWEB_AUTH_FILE");
  std::string line = file ? ReadFile(file) : std::string();
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  const size_t colon = line.find(':');
  return colon == std::string::npos ? std::string() : line.substr(colon + 1);
}

// Sets an environment variable for the scope, and puts back what was there.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

class CliPacs : public TempDirTest {
 protected:
  CliPacs() : TempDirTest("tarvelin-cli-pacs") {}
  void SetUp() override {
    TempDirTest::SetUp();
    root_ = ServerText();
    server_ = dw::ParseAddress(root_);
    options_.credentials = dw::CredentialsFromEnvironment();
    options_.retries = 0;
  }

  // A small phantom, tilted and unevenly placed so that a geometry lost on
  // the way shows, written as a series in `name` and stored with STOW-RS.
  // Returns its series address.
  std::string StoreSeries(const std::string& name, const std::string& description = "cli round trip") {
    toolkit::PhantomOptions p;
    p.size = {40, 36, 12};
    p.spacing = {0.8, 0.7, 2.5};
    toolkit::Volume v = toolkit::MakePhantom(p);
    v.setOrigin({-25.5, 10.25, 100});
    toolkit::DicomWriteOptions w;
    w.description = description;
    toolkit::WriteDicomSeries(v, Path(name), w);
    toolkit::InputOptions in;
    in.path = Path(name);
    const toolkit::Volume back = toolkit::OpenVolume(in);
    const dw::StoreResult r = dw::Client(server_, options_).store(dw::SeriesFiles(Path(name)));
    EXPECT_EQ(r.accepted, 12);
    EXPECT_EQ(r.refused, 0);
    dw::Address a = server_;
    a.study = back.acquisition.studyUid;
    a.series = back.acquisition.seriesUid;
    return a.str();
  }
  static std::string StudyOf(const std::string& seriesAddress) {
    dw::Address a = dw::ParseAddress(seriesAddress);
    a.series.clear();
    return a.str();
  }
  // Every run's output must keep the password out.
  void ExpectNoPassword(const Result& r) {
    const std::string pw = Password();
    ASSERT_FALSE(pw.empty());
    EXPECT_EQ(r.out.find(pw), std::string::npos);
    EXPECT_EQ(r.err.find(pw), std::string::npos);
  }

  std::string root_;
  dw::Address server_;
  dw::ClientOptions options_;
};

// render, montage and info of the address are those of the files, byte for
// byte; a study address renders the series --series picks, or the one with
// the most images, as a folder does.
TEST_F(CliPacs, EverySubcommandReadsTheAddressAsTheFiles) {
  const std::string series = StoreSeries("series");
  const std::string study = StudyOf(series);
  const std::vector<std::vector<std::string>> views = {
      {"render", "-v", "axial"},
      {"render", "-v", "sagittal", "-p", "-12", "-w", "bone"},
      {"render", "-v", "coronal", "--slab", "5", "--slab-mode", "mean"},
      {"render", "-v", "oblique", "--angle", "30", "--no-annotations"},
      {"montage"},
  };
  for (const auto& view : views) {
    for (const std::string& input : {series, study}) {
      std::vector<std::string> a = view, b = view;
      a.insert(a.end(), {input, "-o", Path("pacs.png")});
      b.insert(b.end(), {Path("series"), "-o", Path("disk.png")});
      const Result ra = Run(a), rb = Run(b);
      ASSERT_EQ(ra.code, 0) << ra.err;
      ASSERT_EQ(rb.code, 0) << rb.err;
      ExpectNoPassword(ra);
      const std::string pa = ReadFile(Path("pacs.png")), pb = ReadFile(Path("disk.png"));
      ASSERT_FALSE(pa.empty());
      EXPECT_TRUE(pa == pb) << view[0] << " " << (view.size() > 2 ? view[2] : "") << " of " << input;
    }
  }
  // info: the volume's lines are the files' (the notes name where it came
  // from), the first note the retrieval.
  for (const std::vector<std::string>& input : std::vector<std::vector<std::string>>{{series}, {study, "--series", "0"}}) {
    std::vector<std::string> args = {"info"};
    args.insert(args.end(), input.begin(), input.end());
    const Result pacs = Run(args), disk = Run({"info", Path("series")});
    ASSERT_EQ(pacs.code, 0) << pacs.err;
    ASSERT_EQ(disk.code, 0) << disk.err;
    EXPECT_EQ(pacs.out.substr(0, pacs.out.find("note:")), disk.out.substr(0, disk.out.find("note:")));
    EXPECT_NE(pacs.out.find("note: retrieved 12 instance(s) over DICOMweb"), std::string::npos) << pacs.out;
    EXPECT_NE(pacs.out.find(series), std::string::npos) << pacs.out;
    EXPECT_EQ(pacs.out.find("tarvelin-dicomweb."), std::string::npos) << pacs.out;
  }
  const Result json = Run({"info", "--json", series});
  ASSERT_EQ(json.code, 0) << json.err;
  EXPECT_NE(json.out.find("\"size\": [40, 36, 12]"), std::string::npos) << json.out;
}

// info of a study and of the server root: what QIDO-RS lists, as text and
// JSON, with the address of each study and series.
TEST_F(CliPacs, InfoListsStudiesAndSeries) {
  const std::string first = StoreSeries("a", "first of two");
  const std::string study = StudyOf(first);
  const std::string studyUid = dw::ParseAddress(first).study;
  const std::string seriesUid = dw::ParseAddress(first).series;
  {
    const Result r = Run({"info", study});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find("DICOMweb " + study + ": 1 study, 1 series\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("study " + studyUid + ": patient"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("1 series, 12 instances, " + study + "\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("series 0: #1 CT \"first of two\", 12 instances, " + first + "\n"), std::string::npos)
        << r.out;
    ExpectNoPassword(r);
  }
  {
    const Result r = Run({"info", "--json", study});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find("{\"index\": 0, \"uid\": \"" + seriesUid + "\", \"address\": \"" + first +
                         "\", \"modality\": \"CT\", \"description\": \"first of two\", \"number\": 1, "
                         "\"instances\": 12}"),
              std::string::npos)
        << r.out;
  }
  {
    const Result r = Run({"info", root_});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out.rfind("DICOMweb " + server_.str() + ": ", 0), 0u) << r.out;
    EXPECT_NE(r.out.find("study " + studyUid + ": patient - (Phantom^Tarvelin), CT, 1 series, 12 instances, " +
                         study + "\n"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(r.out.find("series 0:"), std::string::npos) << "a root lists studies only: " << r.out;
  }
  {
    const Result r = Run({"info", "--json", root_});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find("{\"uid\": \"" + studyUid + "\", \"address\": \"" + study + "\""), std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("\"series\": []"), std::string::npos) << r.out;
  }
  // QIDO-RS search keys on the root: those the study matches list it, the
  // others do not.
  struct Search {
    std::vector<std::string> keys;
    bool lists;
  };
  const Search searches[] = {
      {{"--modality", "CT"}, true},
      {{"--modality", "MR"}, false},
      {{"--patient-id", "NOBODY-42"}, false},
      {{"--study-date", "19000101-19000102"}, false},
  };
  for (const Search& s : searches) {
    std::vector<std::string> args = {"info", root_};
    args.insert(args.end(), s.keys.begin(), s.keys.end());
    const Result r = Run(args);
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out.find("study " + studyUid) != std::string::npos, s.lists) << s.keys[0] << " " << s.keys[1] << ": " << r.out;
  }
  StoreSeries("b", "a study of its own");  // two studies at least, for the limit
  const Result one = Run({"info", root_, "--limit", "1"});
  ASSERT_EQ(one.code, 0) << one.err;
  EXPECT_NE(one.out.find(": 1 study\n"), std::string::npos) << one.out;
}

// export -o ADDRESS stores the derived series in the source's study; read
// back, it is the series the same export writes to a folder.
TEST_F(CliPacs, ExportStoresTheDerivedSeriesAndItReadsBack) {
  const std::string series = StoreSeries("series");
  const std::string study = StudyOf(series);
  for (const std::string& to : {root_, study}) {
    const Result r = Run({"export", series, "-a", "coronal", "--step", "3", "-o", to});
    ASSERT_EQ(r.code, 0) << r.err;
    ExpectNoPassword(r);
    // "ADDRESS: 9 coronal images, DICOM derived series UID, stored with
    // STOW-RS: 9 accepted, 0 refused"
    const std::string stored = r.out.substr(0, r.out.find(": "));
    const dw::Address at = dw::ParseAddress(stored);
    EXPECT_EQ(at.study, dw::ParseAddress(series).study);
    EXPECT_NE(r.out.find("coronal images, DICOM derived series " + at.series + ", stored with STOW-RS: "),
              std::string::npos) << r.out;
    EXPECT_NE(r.out.find(" accepted, 0 refused\n"), std::string::npos) << r.out;

    const Result local = Run({"export", Path("series"), "-a", "coronal", "--step", "3", "-o", Path("derived")});
    ASSERT_EQ(local.code, 0) << local.err;
    toolkit::InputOptions disk;
    disk.path = Path("derived");
    const toolkit::Volume want = toolkit::OpenVolume(disk);
    toolkit::InputOptions pacs;
    pacs.path = stored;
    const toolkit::Volume got = dw::OpenInput(pacs);
    ASSERT_EQ(got.size(), want.size());
    EXPECT_EQ(got.spacing(), want.spacing());
    EXPECT_EQ(got.origin(), want.origin());
    EXPECT_EQ(got.direction(), want.direction());
    ASSERT_EQ(got.voxelCount(), want.voxelCount());
    EXPECT_TRUE(std::equal(got.voxels().begin(), got.voxels().end(), want.voxels().begin())) << "voxels differ";
    EXPECT_EQ(got.acquisition.studyUid, want.acquisition.studyUid);
    EXPECT_EQ(got.acquisition.seriesDescription, "Tarvelin coronal reformat");
    fs::remove_all(Path("derived"));
  }
  const Result list = Run({"info", study});
  ASSERT_EQ(list.code, 0) << list.err;
  EXPECT_NE(list.out.find(", 3 series\n"), std::string::npos) << list.out;
  EXPECT_NE(list.out.find("series 2: #1001 CT \"Tarvelin coronal reformat\""), std::string::npos) << list.out;
  // No folder of the store is left behind.
  for (const auto& e : fs::directory_iterator(fs::temp_directory_path()))
    EXPECT_EQ(e.path().filename().string().rfind("tarvelin-stow.", 0), std::string::npos) << e.path();
}

// Every failure is one line naming the address, the password never in it,
// and nothing stored by an export that is refused.
TEST_F(CliPacs, ErrorsAreOneLine) {
  const std::string series = StoreSeries("series");
  const std::string study = StudyOf(series);
  dw::Address missingSeries = dw::ParseAddress(series);
  missingSeries.series = "1.2.3.4.5.6.7.8";
  dw::Address missingStudy = server_;
  missingStudy.study = "1.2.3.4.5.6.7";
  dw::Address otherStudy = missingStudy;
  const std::string password = Password();
  struct Case {
    std::vector<std::string> args;
    const char* auth;  // TARVELIN_DICOMWEB_AUTH for the run; nullptr: the test PACS's file
    bool noFile;       // without TARVELIN_DICOMWEB_AUTH_FILE either
    std::string says;
  };
  const Case cases[] = {
      {{"info", "http://127.0.0.1:1/dicom-web"}, nullptr, false,
       "DICOMweb http://127.0.0.1:1/dicom-web/studies: cannot connect"},
      {{"render", "http://127.0.0.1:1/dicom-web/studies/1.2.3/series/1.2.4", "-o", Path("x.png")}, nullptr, false,
       "http://127.0.0.1:1/dicom-web/studies/1.2.3"},
      {{"info", root_}, "tarvelin-nobody:not-the-password", false,
       "401 Unauthorized (the server refused the credentials)"},
      {{"render", series, "-o", Path("x.png")}, nullptr, true, "401 Unauthorized (no credentials: set"},
      {{"render", missingSeries.str(), "-o", Path("x.png")}, nullptr, false, missingSeries.str() + ": 404"},
      {{"info", missingStudy.str()}, nullptr, false, missingStudy.str() + ": no such study on the server"},
      {{"render", root_, "-o", Path("x.png")}, nullptr, false, ": a server address names no series"},
      {{"info", root_, "--series", "0"}, nullptr, false, "--series picks a series of a study"},
      {{"view", root_, "--series", "0"}, nullptr, false, "--series picks a series of a study"},
      {{"info", study, "--modality", "CT"}, nullptr, false, "search the studies of a DICOMweb server"},
      {{"info", Path("series"), "--patient-id", "X"}, nullptr, false, "search the studies of a DICOMweb server"},
      {{"render", study, "--series", "3", "-o", Path("x.png")}, nullptr, false,
       "no series '3' (1 series: give an index 0..0 or a series UID)"},
      {{"info", "http://tarvelin-nobody:" + password + "@127.0.0.1:1/"}, nullptr, false,
       "user or password in the address are not accepted"},
      {{"render", series, "--raw-size", "2,2,2", "-o", Path("x.png")}, nullptr, false,
       "raw voxel options take a file, not an address"},
      {{"export", series, "-o", series}, nullptr, false, "the derived series is a new series"},
      {{"export", series, "-o", root_, "--format", "nii"}, nullptr, false, "only --format dcm"},
      {{"export", series, "-o", otherStudy.str()}, nullptr, false, "the derived series belongs to the source's study"},
      {{"export", "-o", study}, nullptr, false, "the derived series belongs to the source's study (a new one"},
  };
  for (const Case& c : cases) {
    std::optional<ScopedEnv> auth, file;
    auth.emplace("TARVELIN_DICOMWEB_AUTH", c.auth);
    if (c.noFile) file.emplace("TARVELIN_DICOMWEB_AUTH_FILE", nullptr);
    const Result r = Run(c.args);
    EXPECT_EQ(r.code, 1) << c.args[0] << " " << c.args[1] << ": " << r.err;
    EXPECT_EQ(r.out, "") << c.args[1];
    EXPECT_EQ(r.err.rfind("tarvelin: ", 0), 0u) << r.err;
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << "not one line: " << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find(password), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("not-the-password"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(Path("x.png")));
  }
  // The refused exports stored nothing.
  EXPECT_EQ(dw::Client(server_, options_).searchSeries(dw::ParseAddress(series).study).size(), 1u);
}

// On a terminal, the retrieval draws its progress line on standard error.
TEST_F(CliPacs, ProgressLineOnATerminal) {
  const std::string series = StoreSeries("series");
  int master = -1;
  const pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    const std::string out = Path("p.png");
    ::execl(TARVELIN_CLI_PATH, "tarvelin", "render", series.c_str(), "-o", out.c_str(), (char*)nullptr);
    ::_exit(127);
  }
  std::string seen;
  char buf[4096];
  for (;;) {
    pollfd p{master, POLLIN, 0};
    if (::poll(&p, 1, 60000) <= 0) break;
    const ssize_t n = ::read(master, buf, sizeof buf);
    if (n <= 0) break;  // EIO once the child has gone
    seen.append(buf, size_t(n));
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ::close(master);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << seen;
  EXPECT_NE(seen.find("\rretrieving ["), std::string::npos) << seen;
  EXPECT_NE(seen.find("] 12/12 instances, "), std::string::npos) << seen;
  EXPECT_NE(seen.find("p.png: axial"), std::string::npos) << seen;
}

}  // namespace
}  // namespace tarvelin::cli
