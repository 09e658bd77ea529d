// DICOM input that is damaged, hostile or merely unlucky: folder walks that
// meet unreadable entries, unusable rescale values, and pixel claims that
// GDCM would allocate for (or stop the process on) before failing. Each
// must end in one line naming the file, in the calling process too.
#include <gtest/gtest.h>

#include <gdcmAttribute.h>
#include <gdcmReader.h>
#include <gdcmWriter.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>

#include "geometry_util.h"
#include "tarvelin/io.h"
#include "test_util.h"

namespace tarvelin::toolkit {
namespace {

namespace fs = std::filesystem;
using testing::NumberedVolume;
using testing::TempDir;

using testing::ErrorOf;

// Runs the reader in this process (no child to absorb GDCM's stops) for the
// life of the object.
class InProcess {
 public:
  // The last argument makes setenv replace a value already in the environment. The destructor
  // removes the variable, so once the object is gone the reader sees it unset. The environment
  // belongs to the whole process, so the object should be created before any threads start.
  InProcess() { setenv("TARVELIN_DICOM_IN_PROCESS", "1", 1); }
  ~InProcess() { unsetenv("TARVELIN_DICOM_IN_PROCESS"); }
};

// ------------------------------------------------------------ folder walk

// Runs `work` as an unprivileged user in a child process (root reads every
// file, so unreadable entries need someone else) and returns what it printed.
std::string AsNobody(const std::function<std::string()>& work) {
  // The child cannot hand back a std::string, so its text travels through this pipe: the child
  // writes to fds[1] and the parent reads from fds[0].
  int fds[2];
  if (pipe(fds) != 0) return "(no pipe)";
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    // The group has to go first: once the user id is dropped, the process no longer has the right
    // to change its group. A process that isn't root skips both calls, as permissions already bind
    // it. If either call fails the child exits without writing, and the caller gets an empty
    // string, which fails its search for the expected message.
    if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(3);
    const std::string r = work();
    const ssize_t ignored = write(fds[1], r.data(), r.size());
    (void)ignored;
    // _exit ends the child without running destructors or exit handlers, and without flushing
    // stdio buffers copied by fork. An ordinary return would let the child carry on with the rest
    // of the test as a second test process.
    _exit(0);
  }
  // While the parent holds its own copy of the write end, read would never report end of file, and
  // the loop below would hang after the child exits.
  close(fds[1]);
  std::string got;
  char buf[512];
  // Reads until end of file (0) or an error (-1). This comes before waitpid because a child with
  // more text than the pipe can hold blocks in write until someone reads, so waiting first could
  // deadlock.
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) got.append(buf, size_t(n));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return got;
}

struct WalkCase {
  const char* name;
  // Damages a folder of slices (written to <dir>/series); returns the entry
  // that cannot be read.
  std::function<std::string(const TempDir&)> damage;
};

// Each case damages a readable series in one place, and the reader must stop with that entry's
// path instead of dropping it and returning a shorter volume.
TEST(DicomFolderWalk, AnEntryThatCannotBeReadFailsTheRunWithItsPath) {
  const Volume src = NumberedVolume({3, 2, 6}, {1, 1, 1}, {0, 0, 0}, kIdentityDirection);
  const WalkCase cases[] = {
      {"unreadable subfolder",
       [&](const TempDir& d) {
         fs::create_directories(d.file("series/b"));
         // These two slices lie at z = 10 and 11, clear of the six at z = 0 to 5 in the parent
         // folder, so no position occurs twice.
         WriteDicomSeries(NumberedVolume({3, 2, 2}, {1, 1, 1}, {0, 0, 10}, kIdentityDirection),
                          d.file("series/b"));
         // Mode 0 comes last, after the slices are in place, since it also shuts out an owner who
         // is not root.
         chmod(d.file("series/b").c_str(), 0);
         return d.file("series/b");
       }},
      {"unreadable only subfolder (not an empty directory)",
       [&](const TempDir& d) {
         // With the top-level slices gone, the locked subfolder is all that is left. A walk that
         // passed over it would find nothing and blame an empty directory.
         for (const auto& e : fs::directory_iterator(d.file("series"))) fs::remove(e.path());
         fs::create_directories(d.file("series/only"));
         WriteDicomSeries(src, d.file("series/only"));
         chmod(d.file("series/only").c_str(), 0);
         return d.file("series/only");
       }},
      {"unreadable slice (not non-DICOM)",
       [&](const TempDir& d) {
         chmod(d.file("series/slice_0003.dcm").c_str(), 0);
         return d.file("series/slice_0003.dcm");
       }},
      {"broken link to a slice",
       [&](const TempDir& d) {
         // The target is never created, so the link is listed by the folder walk but cannot be
         // opened.
         fs::create_symlink(d.file("gone.dcm"), d.file("series/link.dcm"));
         return d.file("series/link.dcm");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    fs::permissions(dir.path(), fs::perms::all);  // the unprivileged child walks it
    fs::create_directories(dir.file("series"));
    WriteDicomSeries(src, dir.file("series"));
    // The damage is done here in the parent, with the rights of the user running the test; only
    // the read in the next step runs unprivileged.
    const std::string bad = c.damage(dir);
    const std::string err = AsNobody([&] { return ErrorOf(dir.file("series")); });
    // The path and the reason are matched as one piece, so an error that names another entry does
    // not pass. The second check makes sure the entry is not written off as a non-DICOM file.
    EXPECT_NE(err.find(bad + ": cannot be read"), std::string::npos) << err;
    EXPECT_EQ(err.find("non-DICOM"), std::string::npos) << err;
  }
}

TEST(DicomFolderWalk, DeepTreeUnderALowOpenFileLimitKeepsEverySlice) {
  // One slice per level of a 40-deep tree: a walk that keeps a descriptor
  // open per level runs out under a limit of 24 and used to stop silently.
  TempDir dir;
  // The series is first written flat, then copied out one file per level: slice 0 goes to d, slice
  // 1 to d/d, and slice 39 ends up 40 folders down.
  const Volume src = NumberedVolume({3, 2, 40}, {1, 1, 1.5}, {0, 0, 0}, kIdentityDirection);
  TempDir flat;
  WriteDicomSeries(src, flat.path().string());
  fs::path at = dir.path();
  for (int k = 0; k < 40; ++k) {
    at /= "d";
    fs::create_directories(at);
    char name[32];
    std::snprintf(name, sizeof name, "slice_%04d.dcm", k);
    fs::copy_file(flat.file(name), at / name);
  }
  rlimit old{};
  getrlimit(RLIMIT_NOFILE, &old);
  rlimit low = old;
  // Only the soft limit changes. A process may raise its soft limit again up to the hard one, so
  // the old value can be put back without privileges.
  low.rlim_cur = 24;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  std::string err;
  Volume got;
  // The error is kept as text instead of being asserted on at once. A failing ASSERT returns from
  // the test, and doing so before the limit is restored would leave later tests with 24
  // descriptors.
  try {
    got = OpenVolume({dir.path().string(), std::nullopt, ""});
  } catch (const InputError& e) {
    err = e.what();
  }
  setrlimit(RLIMIT_NOFILE, &old);
  ASSERT_EQ(err, "");
  ASSERT_EQ(got.slices(), 40);
  // Comparing the voxels in order also catches a walk that finds 40 slices but stacks them
  // wrongly.
  EXPECT_TRUE(std::equal(got.voxels().begin(), got.voxels().end(), src.voxels().begin()));
}

// ------------------------------------------------------------ rescale

void SetString(const std::string& file, uint16_t g, uint16_t e, const std::string& value,
               gdcm::VR vr) {
  // Reads the whole file, replaces or adds one element and writes it back to the same path. The
  // ASSERT macros return from this helper only, so after a failure the calling test still runs on.
  gdcm::Reader r;
  r.SetFileName(file.c_str());
  ASSERT_TRUE(r.Read());
  gdcm::DataElement de(gdcm::Tag(g, e));
  std::string v = value;
  // DICOM values have even length, and text is padded with a space: "inf" is stored as the four
  // bytes "inf ".
  if (v.size() % 2) v += ' ';
  de.SetByteValue(v.data(), uint32_t(v.size()));
  de.SetVR(vr);
  r.GetFile().GetDataSet().Replace(de);
  gdcm::Writer w;
  w.SetFile(r.GetFile());
  w.SetFileName(file.c_str());
  ASSERT_TRUE(w.Write());
}

// One bad value in one slice must fail the whole series. Besides plain zero, infinity and NaN, the
// cases hold a negative zero, which compares equal to 0, a number too large for a double (1e999),
// and text that is no number.
TEST(DicomRescale, UnusableSlopeOrInterceptIsAnError) {
  struct Case {
    uint16_t element;
    const char* value;
    const char* message;
  };
  const Case cases[] = {
      {0x1053, "inf", "Rescale Slope 'inf'"},
      {0x1053, "nan", "Rescale Slope 'nan'"},
      {0x1053, "0", "Rescale Slope '0'"},
      {0x1053, "-0.0", "Rescale Slope '-0.0'"},
      {0x1053, "1e999", "Rescale Slope '1e999'"},
      {0x1053, "two", "Rescale Slope 'two'"},
      {0x1052, "nan", "Rescale Intercept 'nan'"},
      {0x1052, "-inf", "Rescale Intercept '-inf'"},
  };
  const Volume src = NumberedVolume({3, 2, 3}, {1, 1, 1}, {0, 0, 0}, kIdentityDirection);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    TempDir dir;
    WriteDicomSeries(src, dir.path().string());
    // Only the second of three slices is changed, so the message has to name that file and not the
    // folder or the first slice. It must also quote the value without its padding: 'inf', though
    // the file holds "inf ".
    SetString(dir.file("slice_0001.dcm"), 0x0028, c.element, c.value, gdcm::VR::DS);
    const std::string err = ErrorOf(dir.path().string());
    EXPECT_NE(err.find("slice_0001.dcm: " + std::string(c.message)), std::string::npos) << err;
  }
}

// ------------------------------------------------------------ geometry

TEST(DicomGeometry, UnusablePositionOrientationOrSpacingIsAnError) {
  // Taken as absent, these put the volume at the origin without a word (one
  // file) or made an infinite bounding box that only rendering refused.
  struct Case {
    uint16_t group, element;
    const char* value;
    const char* message;
  };
  const Case cases[] = {
      {0x0020, 0x0032, "inf\\5\\7", "Image Position (Patient) (0020,0032) 'inf\\5\\7' is not three finite numbers"},
      {0x0020, 0x0032, "nan\\5\\7", "(0020,0032) 'nan\\5\\7' is not three finite numbers"},
      {0x0020, 0x0032, "5\\7", "(0020,0032) '5\\7' is not three finite numbers"},
      {0x0020, 0x0032, "abc\\5\\7", "(0020,0032) 'abc\\5\\7' is not three finite numbers"},
      {0x0020, 0x0032, "1\\2\\3\\4", "(0020,0032) '1\\2\\3\\4' is not three finite numbers"},
      {0x0020, 0x0037, "1\\0\\0\\0\\inf\\0", "Image Orientation (Patient) (0020,0037) '1\\0\\0\\0\\inf\\0' is not six finite numbers"},
      {0x0020, 0x0037, "1\\0\\0\\0\\1", "(0020,0037) '1\\0\\0\\0\\1' is not six finite numbers"},
      {0x0028, 0x0030, "1e308\\1e308", "geometry out of range"},
      {0x0028, 0x0030, "1e200\\1", "geometry out of range"},
      {0x0020, 0x0032, "1e300\\0\\0", "geometry out of range"},
  };
  for (bool oneFile : {true, false}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.value) + (oneFile ? " (one file)" : " (a series)"));
      const Volume src = NumberedVolume({3, 2, oneFile ? 1 : 3}, {1, 1, 1}, {0, 0, 0}, kIdentityDirection);
      TempDir dir;
      WriteDicomSeries(src, dir.path().string());
      // Pixel Spacing is the first slice's for the series; a position, each slice's own.
      const bool allSlices = c.group == 0x0028;
      for (int k = 0; k < src.slices(); ++k) {
        char name[32];
        std::snprintf(name, sizeof name, "slice_%04d.dcm", k);
        if (allSlices || k == 0)
          SetString(dir.file(name), c.group, c.element, c.value, gdcm::VR::DS);
      }
      const std::string input = oneFile ? dir.file("slice_0000.dcm") : dir.path().string();
      const std::string err = ErrorOf(input);
      EXPECT_NE(err.find(c.message), std::string::npos) << err;
      if (std::string(c.message) != "geometry out of range") {
        EXPECT_NE(err.find(oneFile ? input + ": " : "slice_0000.dcm: "), std::string::npos) << err;
      }
    }
  }
}

// ------------------------------------------------------------ pixel claims

// A hand-made explicit-VR little-endian file, element by element, for
// claims GDCM's writer would not produce.
class DicomBytes {
 public:
  explicit DicomBytes(const std::string& ts) {
    out_.assign(128, 0);
    out_.insert(out_.end(), {'D', 'I', 'C', 'M'});
    std::vector<uint8_t> meta;
    std::swap(meta, out_);
    Element(0x0002, 0x0001, "OB", std::string("\0\1", 2));
    Element(0x0002, 0x0002, "UI", Uid("1.2.840.10008.5.1.4.1.1.2"));
    Element(0x0002, 0x0003, "UI", Uid("1.2.3.4.5.6"));
    Element(0x0002, 0x0010, "UI", Uid(ts));
    std::vector<uint8_t> group;
    std::swap(group, out_);
    out_ = meta;
    std::string len(4, '\0');
    const uint32_t n = uint32_t(group.size());
    std::memcpy(len.data(), &n, 4);
    Element(0x0002, 0x0000, "UL", len);
    out_.insert(out_.end(), group.begin(), group.end());
    metaEnd_ = out_.size();
  }
  static std::string Uid(std::string s) {
    if (s.size() % 2) s += '\0';
    return s;
  }
  static std::string US(uint16_t v) { return std::string(reinterpret_cast<const char*>(&v), 2); }
  DicomBytes& Element(uint16_t g, uint16_t e, const char* vr, std::string value) {
    if (value.size() % 2) value += ' ';
    Tag(g, e);
    out_.push_back(uint8_t(vr[0]));
    out_.push_back(uint8_t(vr[1]));
    const std::string v(vr);
    if (v == "OB" || v == "OW" || v == "SQ" || v == "UN" || v == "UT") {
      testing::AppendLE<uint16_t>(out_, 0);
      testing::AppendLE<uint32_t>(out_, uint32_t(value.size()));
    } else {
      testing::AppendLE<uint16_t>(out_, uint16_t(value.size()));
    }
    out_.insert(out_.end(), value.begin(), value.end());
    return *this;
  }
  // The usual image elements of a greyscale CT slice.
  DicomBytes& Image(uint16_t rows, uint16_t columns, uint16_t bits = 16,
                    const std::string& photometric = "MONOCHROME2") {
    Element(0x0008, 0x0016, "UI", Uid("1.2.840.10008.5.1.4.1.1.2"));
    Element(0x0008, 0x0018, "UI", Uid("1.2.3.4.5.6"));
    Element(0x0008, 0x0060, "CS", "CT");
    Element(0x0020, 0x000e, "UI", Uid("1.2.3.4.5"));
    Element(0x0028, 0x0002, "US", US(1));
    Element(0x0028, 0x0004, "CS", photometric);
    Element(0x0028, 0x0010, "US", US(rows));
    Element(0x0028, 0x0011, "US", US(columns));
    Element(0x0028, 0x0100, "US", US(bits));
    Element(0x0028, 0x0101, "US", US(bits));
    Element(0x0028, 0x0102, "US", US(uint16_t(bits - 1)));
    Element(0x0028, 0x0103, "US", US(1));
    return *this;
  }
  // Sequences of undefined length nested `depth` deep, one item each.
  DicomBytes& Nested(int depth, bool definedLength) {
    if (definedLength) {
      std::vector<uint8_t> inner;
      for (int d = 0; d < depth; ++d) {
        std::vector<uint8_t> item;
        AppendTag(item, 0xFFFE, 0xE000);
        testing::AppendLE<uint32_t>(item, uint32_t(inner.size()));
        item.insert(item.end(), inner.begin(), inner.end());
        std::vector<uint8_t> seq;
        AppendTag(seq, 0x0040, 0x0275);
        seq.insert(seq.end(), {'S', 'Q', 0, 0});
        testing::AppendLE<uint32_t>(seq, uint32_t(item.size()));
        seq.insert(seq.end(), item.begin(), item.end());
        inner = std::move(seq);
      }
      out_.insert(out_.end(), inner.begin(), inner.end());
      return *this;
    }
    for (int d = 0; d < depth; ++d) {
      Tag(0x0040, 0x0275);
      out_.insert(out_.end(), {'S', 'Q', 0, 0, 0xFF, 0xFF, 0xFF, 0xFF});
      Tag(0xFFFE, 0xE000);
      testing::AppendLE<uint32_t>(out_, 0xFFFFFFFFu);
    }
    for (int d = 0; d < depth; ++d) {
      Tag(0xFFFE, 0xE00D);
      testing::AppendLE<uint32_t>(out_, 0);
      Tag(0xFFFE, 0xE0DD);
      testing::AppendLE<uint32_t>(out_, 0);
    }
    return *this;
  }
  // Encapsulated pixel data: an empty offset table, then the fragments.
  DicomBytes& Fragments(const std::vector<std::string>& fragments) {
    Tag(0x7FE0, 0x0010);
    out_.insert(out_.end(), {'O', 'B', 0, 0, 0xFF, 0xFF, 0xFF, 0xFF});
    Tag(0xFFFE, 0xE000);
    testing::AppendLE<uint32_t>(out_, 0);
    for (const auto& f : fragments) {
      Tag(0xFFFE, 0xE000);
      testing::AppendLE<uint32_t>(out_, uint32_t(f.size()));
      out_.insert(out_.end(), f.begin(), f.end());
    }
    Tag(0xFFFE, 0xE0DD);
    testing::AppendLE<uint32_t>(out_, 0);
    return *this;
  }
  const std::vector<uint8_t>& bytes() const { return out_; }
  // The bytes after the meta group (the data set).
  std::vector<uint8_t> dataSet() const {
    return std::vector<uint8_t>(out_.begin() + std::ptrdiff_t(metaEnd_), out_.end());
  }
  std::vector<uint8_t> meta() const {
    return std::vector<uint8_t>(out_.begin(), out_.begin() + std::ptrdiff_t(metaEnd_));
  }

 private:
  static void AppendTag(std::vector<uint8_t>& b, uint16_t g, uint16_t e) {
    testing::AppendLE<uint16_t>(b, g);
    testing::AppendLE<uint16_t>(b, e);
  }
  void Tag(uint16_t g, uint16_t e) { AppendTag(out_, g, e); }
  std::vector<uint8_t> out_;
  size_t metaEnd_ = 0;
};

constexpr const char* kExplicit = "1.2.840.10008.1.2.1";
constexpr const char* kRle = "1.2.840.10008.1.2.5";

// An RLE fragment: a header listing `segments` segments, each a run of
// `pixels` zero bytes (two bytes per 128).
std::string RleFragment(uint32_t segments, uint32_t pixels, uint32_t declared) {
  // Builds one run-length coded segment and repeats it. `declared` goes into the header
  // independently of `segments`, so a fragment can claim another number of segments than it holds.
  std::string segment;
  for (uint32_t left = pixels; left > 0;) {
    const uint32_t n = std::min<uint32_t>(left, 128);
    // A negative control byte -(n - 1) means "repeat the next byte n times": 16 pixels give -15
    // and then the zero byte. One control byte covers at most 128 repeats, hence the split into
    // runs.
    segment += char(int8_t(1 - int(n)));
    segment += '\0';
    left -= n;
  }
  std::string f(64, '\0');
  std::memcpy(f.data(), &declared, 4);
  // The 64-byte header has room for the count and 15 offsets, so further segments get no entry.
  for (uint32_t k = 0; k < segments && k < 15; ++k) {
    // Offsets count from the start of the fragment, header included. With 16 pixels a segment is 2
    // bytes long, so two segments start at 64 and 66.
    const uint32_t off = 64 + k * uint32_t(segment.size());
    std::memcpy(f.data() + 4 + 4 * k, &off, 4);
  }
  for (uint32_t k = 0; k < segments; ++k) f += segment;
  return f;
}

std::string Native(uint16_t rows, uint16_t columns) {
  // Two bytes per pixel. Widening to size_t first keeps the product from overflowing int for large
  // images.
  return std::string(size_t(rows) * columns * 2, '\x01');
}

// A 2 x 2 image whose pixel data follows sequences nested `depth` deep.
DicomBytes NestedImage(int depth, bool definedLength) {
  DicomBytes d(kExplicit);
  d.Image(2, 2);
  return d.Nested(depth, definedLength).Element(0x7FE0, 0x0010, "OW", Native(2, 2));
}

// What opening `d`, written as a file of its own, throws (ErrorOf); `file`
// is its path, which a refusal's message starts with.
struct Opened {
  std::string file, error;
};
Opened OpenBytes(const DicomBytes& d) {
  TempDir dir;
  // The file is written and opened while the directory object is alive; what goes back to the
  // caller is only the path's text and the error.
  const std::string f = dir.file("x.dcm");
  testing::WriteBytes(f, d.bytes());
  return {f, ErrorOf(f)};
}

// ------------------------------------------------------------ deflated data sets

constexpr const char* kDeflated = "1.2.840.10008.1.2.1.99";

// A file in the deflated transfer syntax: `d`'s meta group, then in one raw
// deflate stream its data set, the bytes `open` (an element header that
// wants a long value), `zeros` zero bytes streamed in (so that a gigabyte
// costs a megabyte on disk and no memory here) and the bytes `after`.
std::vector<uint8_t> DeflatedFile(const DicomBytes& d, const std::string& open = "",
                                  uint64_t zeros = 0, const std::vector<uint8_t>& after = {}) {
  std::vector<uint8_t> out = d.meta();
  z_stream z{};
  deflateInit2(&z, 1, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  std::vector<uint8_t> chunk(size_t(1) << 20);
  auto feed = [&](const void* p, size_t n, int flush) {
    z.next_in = static_cast<Bytef*>(const_cast<void*>(p));
    z.avail_in = uInt(n);
    do {
      z.next_out = chunk.data();
      z.avail_out = uInt(chunk.size());
      deflate(&z, flush);
      out.insert(out.end(), chunk.data(), chunk.data() + (chunk.size() - z.avail_out));
    } while (z.avail_out == 0);
  };
  const std::vector<uint8_t> set = d.dataSet();
  feed(set.data(), set.size(), Z_NO_FLUSH);
  feed(open.data(), open.size(), Z_NO_FLUSH);
  const std::vector<uint8_t> zero(size_t(1) << 20, 0);
  for (uint64_t left = zeros; left > 0;) {
    const size_t n = size_t(std::min<uint64_t>(left, zero.size()));
    feed(zero.data(), n, Z_NO_FLUSH);
    left -= n;
  }
  feed(after.data(), after.size(), Z_FINISH);
  deflateEnd(&z);
  return out;
}

// The header of an OB element of `length` bytes.
std::string ObHeader(uint16_t g, uint16_t e, uint32_t length) {
  std::string h(12, '\0');
  std::memcpy(h.data(), &g, 2);
  std::memcpy(h.data() + 2, &e, 2);
  h[4] = 'O';
  h[5] = 'B';
  std::memcpy(h.data() + 8, &length, 4);
  return h;
}

std::vector<uint8_t> PixelDataElement(uint16_t rows, uint16_t columns) {
  DicomBytes p(kExplicit);
  p.Element(0x7FE0, 0x0010, "OW", Native(rows, columns));
  return p.dataSet();
}

DicomBytes DeflatedImage(uint16_t rows, uint16_t columns) {
  DicomBytes d(kDeflated);
  d.Image(rows, columns).Element(0x0009, 0x0010, "LO", "TARVELIN TEST");
  return d;
}

struct DeflatedCase {
  const char* name;
  std::function<std::vector<uint8_t>()> make;
  const char* message;  // nullptr: opens
};

TEST(DicomDeflated, InflationIsBoundedByWhatTheImageNeeds) {
  // A 16 x 16 image behind a private element of 1 GiB of zeros is 1 MiB on
  // disk, which GDCM inflated and held whole (six of them: 33 s, 6.3 GB):
  // refused from the element's length, before inflating it.
  const DeflatedCase cases[] = {
      {"a private element of 1 GiB of zeros",
       [] { return DeflatedFile(DeflatedImage(16, 16), ObHeader(0x0009, 0x1010, 1u << 30), 1u << 30,
                                PixelDataElement(16, 16)); },
       "element (0009,1010) of 1073741824 bytes takes its elements besides the pixel data past 64 MiB"},
      {"many private elements of 8 MiB",
       [] {
         std::vector<uint8_t> rest;
         for (int k = 1; k < 12; ++k) {
           const std::string h = ObHeader(0x0009, uint16_t(0x1010 + k), 8u << 20);
           rest.insert(rest.end(), h.begin(), h.end());
           rest.resize(rest.size() + (8u << 20));
         }
         const std::vector<uint8_t> pixels = PixelDataElement(16, 16);
         rest.insert(rest.end(), pixels.begin(), pixels.end());
         return DeflatedFile(DeflatedImage(16, 16), ObHeader(0x0009, 0x1010, 8u << 20), 8u << 20, rest);
       },
       "past 64 MiB"},
      {"pixel data of 1 GiB for a 16 x 16 image",
       [] { return DeflatedFile(DeflatedImage(16, 16), ObHeader(0x7FE0, 0x0010, 1u << 30), 1u << 30); },
       "Pixel Data of 1073741824 bytes for a 16x16 image of 512 bytes"},
      {"a stream that ends inside an element",
       [] { return DeflatedFile(DeflatedImage(16, 16), ObHeader(0x0009, 0x1010, 1u << 20), 1000); },
       "the deflated data set ends inside element (0009,1010)"},
      {"sequences nested 10000 deep inside the stream",
       [] {
         DicomBytes d = DeflatedImage(2, 2);
         d.Nested(10000, false);
         return DeflatedFile(d, "", 0, PixelDataElement(2, 2));
       },
       "sequences nested more than 64 deep"},
      {"sound: a 16 x 16 image behind 1 MiB of private bytes",
       [] { return DeflatedFile(DeflatedImage(16, 16), ObHeader(0x0009, 0x1010, 1u << 20), 1u << 20,
                                PixelDataElement(16, 16)); },
       nullptr},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const std::string f = dir.file("x.dcm");
    testing::WriteBytes(f, c.make());
    EXPECT_LT(fs::file_size(f), uint64_t(16) << 20);
    for (bool isolated : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (isolated ? "" : " (in process)"));
      std::optional<InProcess> inProcess;
      if (!isolated) inProcess.emplace();
      const std::string err = ErrorOf(f);
      if (!c.message) {
        EXPECT_EQ(err, "(accepted)");
        continue;
      }
      EXPECT_EQ(err.rfind(f + ": ", 0), 0u) << err;
      EXPECT_NE(err.find(c.message), std::string::npos) << err;
      EXPECT_EQ(err.find('\n'), std::string::npos) << err;
    }
  }
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;  // their shadow memory takes terabytes of address space
#else
constexpr bool kSanitized = false;
#endif

// This process's address space (bytes), from /proc/self/status.
uint64_t AddressSpace() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmSize:", 0) == 0) return uint64_t(std::atoll(line.c_str() + 7)) * 1024;
  return 0;
}

TEST(DicomMemory, RunningOutOfMemoryIsReportedAsSuchNotAsDamage) {
  if (kSanitized) GTEST_SKIP() << "address-space limits mean nothing under a sanitizer";
  // A sound file whose private element of 512 MiB (a hole on disk) GDCM
  // holds, opened with 256 MiB of address space to spare: it was "damaged
  // DICOM file (GDCM cannot parse its header)".
  TempDir dir;
  const std::string f = dir.file("big.dcm");
  {
    DicomBytes d(kExplicit);
    d.Image(2, 2).Element(0x0009, 0x0010, "LO", "TARVELIN TEST");
    std::vector<uint8_t> b = d.bytes();
    const std::string h = ObHeader(0x0009, 0x1010, 512u << 20);
    b.insert(b.end(), h.begin(), h.end());
    testing::WriteBytes(f, b);
    fs::resize_file(f, b.size() + (512u << 20));
    std::ofstream out(f, std::ios::binary | std::ios::app);
    const std::vector<uint8_t> pixels = PixelDataElement(2, 2);
    out.write(reinterpret_cast<const char*>(pixels.data()), std::streamsize(pixels.size()));
  }
  for (bool isolated : {true, false}) {
    SCOPED_TRACE(isolated ? "isolated" : "in process");
    std::optional<InProcess> inProcess;
    if (!isolated) inProcess.emplace();
    const std::string err = AsNobody([&] {
      rlimit limit{};
      limit.rlim_cur = limit.rlim_max = AddressSpace() + (uint64_t(256) << 20);
      if (setrlimit(RLIMIT_AS, &limit) != 0) return std::string("(no limit)");
      return ErrorOf(f);
    });
    EXPECT_EQ(err.rfind(f + ": out of memory reading its DICOM header (512.0 MiB asked for; "
                            "address space limited to ", 0), 0u) << err;
    EXPECT_EQ(err.find("damaged"), std::string::npos) << err;
  }
}

// The bytes are made by a function, so each case builds its stream only when its turn comes.
struct ClaimCase {
  const char* name;
  std::function<DicomBytes()> make;
  const char* message;
};

TEST(DicomClaims, ChecksWhatTheHeaderClaimsBeforeGdcmDecodes) {
  const ClaimCase cases[] = {
      {"RLE header with no segments (GDCM divides by zero)",
       [] { return DicomBytes(kRle).Image(4, 4).Fragments({RleFragment(2, 16, 0)}); },
       "RLE header lists 0 segments, the image needs 2"},
      {"RLE header listing more segments than the image has bytes",
       [] { return DicomBytes(kRle).Image(4, 4).Fragments({RleFragment(3, 16, 3)}); },
       "lists 3 segments, the image needs 2"},
      {"a few hundred RLE bytes claiming 40000 x 40000 pixels",
       [] { return DicomBytes(kRle).Image(40000, 40000).Fragments({RleFragment(2, 16, 2)}); },
       "too few for 40000x40000 pixels"},
      {"RLE segment offsets past the fragment",
       [] {
         std::string f = RleFragment(2, 16, 2);
         const uint32_t off = 5000;
         std::memcpy(f.data() + 8, &off, 4);
         return DicomBytes(kRle).Image(4, 4).Fragments({f});
       },
       "RLE segment offsets are damaged"},
      {"encapsulated pixel data without fragments",
       [] { return DicomBytes(kRle).Image(4, 4).Fragments({}); }, "holds no fragments"},
      {"an empty fragment",
       [] { return DicomBytes("1.2.840.10008.1.2.4.70").Image(4, 4).Fragments({""}); },
       "holds an empty fragment"},
      {"more frames than fragments",
       [] {
         DicomBytes d(kRle);
         d.Element(0x0008, 0x0016, "UI", DicomBytes::Uid("1.2.840.10008.5.1.4.1.1.2"));
         d.Element(0x0028, 0x0008, "IS", "100000");
         return d.Element(0x0028, 0x0010, "US", DicomBytes::US(4))
             .Element(0x0028, 0x0011, "US", DicomBytes::US(4))
             .Element(0x0028, 0x0100, "US", DicomBytes::US(16))
             .Fragments({RleFragment(2, 16, 2)});
       },
       "100000 frames claimed, but the pixel data holds 1 fragment(s)"},
      {"plain pixels of one frame claiming 30000 (refused before the volume is allocated)",
       [] {
         return DicomBytes(kExplicit).Image(256, 256).Element(0x0028, 0x0008, "IS", "30000")
             .Element(0x7FE0, 0x0010, "OW", Native(256, 256));
       },
       "pixel data is shorter than Rows x Columns"},
      {"a JPEG stream smaller than the header says",
       [] {
         // SOI, then a lossless frame header for 8 x 4 pixels.
         const std::string jpeg("\xFF\xD8\xFF\xC3\x00\x0B\x10\x00\x04\x00\x08\x01\x01\x11\x00"
                                "\xFF\xD9", 17);
         return DicomBytes("1.2.840.10008.1.2.4.70").Image(30000, 30000).Fragments({jpeg});
       },
       "compressed image is 8x4, the header says 30000x30000"},
      {"a JPEG 2000 stream smaller than the header says",
       [] {
         std::string j2k("\xFF\x4F\xFF\x51\x00\x29\x00\x00", 8);
         for (uint32_t v : {8u, 4u, 0u, 0u}) {
           const char be[4] = {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
           j2k.append(be, 4);
         }
         j2k += std::string(20, '\0');
         return DicomBytes("1.2.840.10008.1.2.4.90").Image(30000, 30000).Fragments({j2k});
       },
       "compressed image is 8x4, the header says 30000x30000"},
      {"an unknown transfer syntax (not \"no DICOM image found\")",
       [] { return DicomBytes("1.2.3.4.5.6.7.8").Image(2, 2).Element(0x7FE0, 0x0010, "OW", Native(2, 2)); },
       "unsupported transfer syntax 1.2.3.4.5.6.7.8"},
      {"1-bit pixels (GDCM aborts)",
       [] {
         return DicomBytes(kExplicit).Image(8, 8, 1).Element(0x7FE0, 0x0010, "OB", std::string(8, '\x55'));
       },
       "unsupported pixel format: Bits Allocated 1"},
      {"a palette image without its table (GDCM aborts)",
       [] {
         return DicomBytes(kExplicit).Image(2, 2, 8, "PALETTE COLOR")
             .Element(0x7FE0, 0x0010, "OB", std::string(4, '\x01'));
       },
       "unsupported pixel format: photometric interpretation PALETTE COLOR"},
      {"sequences nested 10000 deep (GDCM overflows its stack)",
       [] { return NestedImage(10000, false); },
       "sequences nested more than 64 deep"},
      {"defined-length sequences nested 10000 deep",
       [] { return NestedImage(10000, true); },
       "sequences nested more than 64 deep"},
  };
  InProcess inProcess;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Opened o = OpenBytes(c.make());
    EXPECT_EQ(o.error.rfind(o.file + ": ", 0), 0u) << o.error;
    EXPECT_NE(o.error.find(c.message), std::string::npos) << o.error;
  }
}

TEST(DicomClaims, SoundHandMadeFilesStillOpen) {
  // The same builder's sound files: the checks above refuse the claims, not
  // the form. Nesting at the limit, RLE, plain pixels.
  struct Case {
    const char* name;
    std::function<DicomBytes()> make;
  };
  const Case cases[] = {
      {"plain", [] { return DicomBytes(kExplicit).Image(2, 3).Element(0x7FE0, 0x0010, "OW", Native(2, 3)); }},
      {"RLE", [] { return DicomBytes(kRle).Image(4, 4).Fragments({RleFragment(2, 16, 2)}); }},
      {"nested 60 deep",
       [] { return NestedImage(60, false); }},
      {"defined-length nested 60 deep",
       [] { return NestedImage(60, true); }},
  };
  InProcess inProcess;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // ErrorOf gives "(accepted)" when the open throws nothing. The depth of 60 stays under the 64
    // named in the refusals above, for both ways of writing lengths.
    EXPECT_EQ(OpenBytes(c.make()).error, "(accepted)");
  }
}

}  // namespace
}  // namespace tarvelin::toolkit
