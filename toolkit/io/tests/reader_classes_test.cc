// Readers against classes of unlucky and hostile files: gzip streams in
// several members or with a damaged checksum, a NIfTI quaternion that is not
// a unit one, NRRD fields given twice, MetaImage headers with many keys or a
// data file name with a space, and FIFOs where a data file should be.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>

#include "geometry_util.h"
#include "tarvelin/io.h"
#include "test_util.h"

namespace tarvelin::toolkit {
namespace {

using testing::NumberedVolume;
using testing::TempDir;

// Reads the whole file as raw bytes; the stream buffer iterator skips no white space. A file that
// cannot be opened gives an empty vector.
std::vector<uint8_t> Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

std::vector<uint8_t> Gzip(const uint8_t* p, size_t n, bool gzip = true) {
  return testing::Deflate(p, n, gzip ? testing::kGzipWindow : testing::kZlibWindow);
}
std::vector<uint8_t> Gzip(const std::vector<uint8_t>& b) { return Gzip(b.data(), b.size()); }

// `a` is taken by value, so appending to it leaves the caller's vector as it was.
std::vector<uint8_t> Cat(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

using testing::ErrorOf;

// The sizes are compared first, so std::equal never runs past the end of `b`.
bool SameVoxels(const Volume& a, const Volume& b) {
  return a.size() == b.size() && std::equal(a.voxels().begin(), a.voxels().end(), b.voxels().begin());
}

// A gzip stream cut in two members at `at` bytes of its data.
std::vector<uint8_t> TwoMembers(const std::vector<uint8_t>& plain, size_t at) {
  // `at` must not exceed plain.size(), or the unsigned subtraction wraps round. Each half becomes
  // a complete gzip member with its own header and trailer, so a reader that stops at the first
  // end of stream gets only `at` bytes.
  return Cat(Gzip(plain.data(), at), Gzip(plain.data() + at, plain.size() - at));
}

// One way to compress some bytes, and what opening the result must give. Both GzipStreams tests
// run the same table: for NIfTI `plain` is the whole file, for NRRD just the voxel data.
struct GzipCase {
  const char* name;
  std::function<std::vector<uint8_t>(const std::vector<uint8_t>& plain)> compress;
  const char* error;  // nullptr: reads as the plain file does
};

// The cuts at 352 and 400 need an input of at least 400 bytes. The NIfTI file has 352 + 7 * 6 * 5
// * 2 = 772 and the NRRD body 3600 * 2 = 7200. Byte 352 is where the NIfTI voxels start; in the
// NRRD body the same cut falls among the voxels.
const GzipCase kGzipCases[] = {
    {"one member", [](const std::vector<uint8_t>& p) { return Gzip(p); }, nullptr},
    {"header and voxels in separate members",
     [](const std::vector<uint8_t>& p) { return TwoMembers(p, 352); }, nullptr},
    {"three members",
     [](const std::vector<uint8_t>& p) {
       // The first 400 bytes are cut at 100, so the members hold 100, 300 and the remaining bytes:
       // 372 for the NIfTI file, 6800 for the NRRD body.
       return Cat(TwoMembers(std::vector<uint8_t>(p.begin(), p.begin() + 400), 100),
                  Gzip(p.data() + 400, p.size() - 400));
     },
     nullptr},
    {"damaged CRC-32",
     [](const std::vector<uint8_t>& p) {
       auto g = Gzip(p);
       // A gzip member ends with its CRC-32 and then ISIZE, four little-endian bytes each. This
       // changes the lowest CRC byte and leaves the deflate data intact, so only a check of the
       // trailer can notice.
       g[g.size() - 8] ^= 0x5A;
       return g;
     },
     "checksum mismatch"},
    {"damaged length (ISIZE)",
     [](const std::vector<uint8_t>& p) {
       auto g = Gzip(p);
       // The last byte is the highest of ISIZE, so the stated length is off by 2^24: 772 becomes
       // 16777988. The CRC before it still matches.
       g[g.size() - 1] ^= 0x01;
       return g;
     },
     "compressed data is corrupt"},
};

TEST(GzipStreams, NiftiMembersAndChecksums) {
  const Volume src = NumberedVolume({7, 6, 5}, {1, 1, 2}, {0, 0, 0}, kIdentityDirection);
  TempDir d;
  WriteNifti(src, d.file("plain.nii"));
  const std::vector<uint8_t> plain = Slurp(d.file("plain.nii"));
  const Volume ref = OpenVolume({d.file("plain.nii"), std::nullopt, ""});
  for (const auto& c : kGzipCases) {
    SCOPED_TRACE(c.name);
    // The file number is the case's index, found by pointer difference. This needs `c` to be a
    // reference into kGzipCases; a copy would have an unrelated address.
    const std::string f = d.file(std::string("x") + std::to_string(&c - kGzipCases) + ".nii.gz");
    testing::WriteBytes(f, c.compress(plain));
    if (c.error) {
      // ErrorOf returns "(accepted)" when the file opens, so a damaged stream that is read without
      // complaint fails here too.
      EXPECT_NE(ErrorOf(f).find(c.error), std::string::npos) << ErrorOf(f);
    } else {
      EXPECT_TRUE(SameVoxels(OpenVolume({f, std::nullopt, ""}), ref)) << ErrorOf(f);
    }
  }
}

TEST(GzipStreams, NiftiFilesCutShortSayWhatTheyHold) {
  // Read from the file straight into the volume: a stream that ends early,
  // or a header describing far more than the stream can hold (allocated for
  // nothing), ends in one line.
  const Volume src = NumberedVolume({7, 6, 5}, {1, 1, 2}, {0, 0, 0}, kIdentityDirection);
  TempDir d;
  WriteNifti(src, d.file("plain.nii"));
  const std::vector<uint8_t> plain = Slurp(d.file("plain.nii"));
  auto withDims = [&](int16_t x, int16_t y, int16_t z) {
    std::vector<uint8_t> b = plain;
    for (int k = 0; k < 3; ++k) std::memcpy(b.data() + 42 + 2 * k, k == 0 ? &x : k == 1 ? &y : &z, 2);
    return b;
  };
  struct Case {
    const char* name;
    std::vector<uint8_t> file;
    const char* error;
  };
  std::vector<uint8_t> cut = Gzip(plain);
  cut.resize(cut.size() / 2);
  const Case cases[] = {
      {"stream cut in the middle", cut, "compressed data is truncated"},
      {"voxels short of the header's size", Gzip(withDims(7, 6, 6)),
       "truncated: the header describes 504 bytes of voxels, the file holds 420"},
      {"a header of 32767^3 voxels", Gzip(withDims(32767, 32767, 32767)), "truncated"},
      {"voxels start past the end",
       [&] {
         std::vector<uint8_t> b = plain;
         const float off = 1e6f;
         std::memcpy(b.data() + 108, &off, 4);
         return Gzip(b);
       }(),
       "truncated"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string f = d.file("x.nii.gz");
    testing::WriteBytes(f, c.file);
    const std::string err = ErrorOf(f);
    EXPECT_EQ(err.rfind(f + ": ", 0), 0u) << err;
    EXPECT_NE(err.find(c.error), std::string::npos) << err;
  }
}

TEST(GzipStreams, CompressedNrrdAndMetaImageFilesCutShortOrLongSaySo) {
  // Inflated from the file into the volume: the same refusals as in memory.
  const std::vector<uint8_t> body(4 * 3 * 5 * 2, 7);
  const std::string nrrd = "NRRD0004\ntype: short\ndimension: 3\nsizes: 4 3 5\nendian: little\nencoding: gzip\n";
  const std::string mha = "ObjectType = Image\nNDims = 3\nDimSize = 4 3 5\nElementType = MET_SHORT\n"
                          "CompressedData = True\nElementDataFile = LOCAL\n";
  std::vector<uint8_t> cut = Gzip(body);
  cut.resize(cut.size() / 2);
  const std::vector<uint8_t> longer(body.size() + 10, 7), shorter(body.size() - 2, 7);
  struct Case {
    const char* name;
    std::vector<uint8_t> file;
    const char* suffix;
    const char* error;
  };
  const Case cases[] = {
      {"NRRD gzip cut in the middle", testing::Concat(nrrd + "\n", cut), ".nrrd", "compressed data is truncated"},
      {"NRRD gzip short of the voxels", testing::Concat(nrrd + "\n", Gzip(shorter)), ".nrrd",
       "truncated: the header describes 120 bytes of voxels, the file holds 118"},
      {"NRRD byte skip past the end", testing::Concat(nrrd + "byte skip: 200\n\n", Gzip(body)), ".nrrd",
       "byte skip passes the end of the data"},
      {"NRRD gzip of 32767^3 voxels",
       testing::Concat("NRRD0004\ntype: short\ndimension: 3\nsizes: 32767 32767 32767\nendian: little\nencoding: gzip\n\n",
                       Gzip(body)), ".nrrd", "truncated"},
      {"MetaImage zlib holding more", testing::Concat(mha, Gzip(longer.data(), longer.size(), false)), ".mha",
       "compressed data holds more than the header describes"},
      {"MetaImage zlib short of the voxels", testing::Concat(mha, Gzip(shorter.data(), shorter.size(), false)),
       ".mha", "truncated: the header describes 120 bytes of voxels, the file holds 118"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir d;
    const std::string f = d.file(std::string("x") + c.suffix);
    testing::WriteBytes(f, c.file);
    const std::string err = ErrorOf(f);
    EXPECT_EQ(err.rfind(f + ": ", 0), 0u) << err;
    EXPECT_NE(err.find(c.error), std::string::npos) << err;
  }
}

TEST(GzipStreams, NrrdMembersAndChecksums) {
  std::vector<uint8_t> body;
  // 3600 values fit the int16_t counter, and the remainder keeps them within 0..999.
  for (int16_t n = 0; n < 4 * 3 * 300; ++n) testing::AppendLE<int16_t>(body, int16_t(n % 1000));
  const std::string head =
      "NRRD0004\ntype: short\ndimension: 3\nsizes: 4 3 300\nendian: little\nencoding: gzip\n\n";
  TempDir d;
  testing::WriteBytes(d.file("ref.nrrd"), Cat(std::vector<uint8_t>(head.begin(), head.end()), Gzip(body)));
  const Volume ref = OpenVolume({d.file("ref.nrrd"), std::nullopt, ""});
  for (const auto& c : kGzipCases) {
    SCOPED_TRACE(c.name);
    const std::string f = d.file(std::string("x") + std::to_string(&c - kGzipCases) + ".nrrd");
    // Only the voxel data are compressed; the NRRD header stays plain text in front of the first
    // gzip member.
    testing::WriteBytes(f, Cat(std::vector<uint8_t>(head.begin(), head.end()), c.compress(body)));
    if (c.error) {
      EXPECT_NE(ErrorOf(f).find(c.error), std::string::npos) << ErrorOf(f);
    } else {
      EXPECT_TRUE(SameVoxels(OpenVolume({f, std::nullopt, ""}), ref)) << ErrorOf(f);
    }
  }
}

TEST(NiftiQuaternion, LongerThanOneIsNormalisedAsNifti1IoDoes) {
  const Volume src = NumberedVolume({4, 3, 2}, {1, 1, 1}, {10, 20, 30}, kIdentityDirection);
  TempDir d;
  WriteNifti(src, d.file("q.nii"));
  std::vector<uint8_t> b = Slurp(d.file("q.nii"));
  // The header is patched by byte offset. memcpy copies the value in the machine's own byte order
  // and needs no alignment.
  auto putF = [&](size_t off, float v) { std::memcpy(b.data() + off, &v, 4); };
  auto putS = [&](size_t off, int16_t v) { std::memcpy(b.data() + off, &v, 2); };
  // With qform_code set and sform_code zero, the quaternion is what gives the orientation.
  putS(252, 1);  // qform
  putS(254, 0);  // no sform
  // NIfTI stores only b, c and d and derives a = sqrt(1 - b² - c² - d²). Here that is sqrt(1 - 3),
  // which has no real value, so the reader has to rescale first.
  for (size_t q : {256, 260, 264}) putF(q, 1.0f);  // b = c = d = 1: |(b,c,d)| = sqrt 3
  testing::WriteBytes(d.file("q.nii"), b);
  const Volume v = OpenVolume({d.file("q.nii"), std::nullopt, ""});
  // The rotation of the unit quaternion (0, 1, 1, 1) / sqrt 3.
  for (int c = 0; c < 3; ++c) {
    // Squared length of column `c` of the direction matrix. A NaN left by the square root would
    // fail the comparison as well.
    double len = 0;
    for (int r = 0; r < 3; ++r) len += v.direction()[size_t(r)][size_t(c)] * v.direction()[size_t(r)][size_t(c)];
    EXPECT_NEAR(len, 1.0, 1e-9) << c;
  }
  // A coarse bound, which a NaN also fails, since every comparison with NaN is false.
  for (double o : v.origin()) EXPECT_LT(std::fabs(o), 100);
  bool noted = false;
  for (const auto& n : v.notes) noted = noted || n.find("quaternion") != std::string::npos;
  EXPECT_TRUE(noted);
}

TEST(NrrdHeader, AFieldGivenTwiceIsAnError) {
  const std::string base = "NRRD0004\ntype: short\ndimension: 3\nsizes: 1 1 1\nendian: little\n";
  // Each extra field follows a base header that already has it, except `data file`, which the last
  // case gives twice itself. Letter case and the spelling `datafile` do not make a different
  // field: the message uses one fixed name.
  const std::pair<const char*, const char*> cases[] = {
      {"sizes: 2 2 2\n", "NRRD field 'sizes' appears twice"},
      {"type: float\n", "NRRD field 'type' appears twice"},
      {"Endian: big\n", "NRRD field 'endian' appears twice"},
      {"data file: a.raw\ndatafile: b.raw\n", "NRRD field 'data file' appears twice"},
  };
  for (const auto& [extra, message] : cases) {
    SCOPED_TRACE(extra);
    TempDir d;
    // The empty line ends the header, and the two zero bytes are the single short voxel of the
    // base sizes. They are built by count because a string literal would end at the first NUL.
    testing::WriteText(d.file("x.nrrd"), base + extra + "\n" + std::string(2, '\0'));
    EXPECT_NE(ErrorOf(d.file("x.nrrd")).find(message), std::string::npos) << ErrorOf(d.file("x.nrrd"));
  }
}

TEST(MetaImageHeader, ManyKeysAndADataFileNameWithSpaces) {
  const std::string head = "ObjectType = Image\nNDims = 3\nDimSize = 2 2 2\nElementType = MET_SHORT\n";
  std::string keys;
  for (int n = 0; n < 300; ++n) keys += "Key" + std::to_string(n) + " = value\n";
  std::vector<uint8_t> body;
  for (int16_t n = 0; n < 8; ++n) testing::AppendLE<int16_t>(body, int16_t(n * 7));
  struct Case {
    const char* name;
    std::string header, dataName;
  };
  const Case cases[] = {
      {"300 keys", head + keys, "v.raw"},
      {"a space in the data file name", head, "my data.raw"},
      {"spaces and many keys", head + keys, "scan 1 of 2.raw"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir d;
    testing::WriteBytes(d.file(c.dataName), body);
    // ElementDataFile is the key that ends a MetaImage header, so it comes after all the others.
    testing::WriteText(d.file("x.mhd"), c.header + "ElementDataFile = " + c.dataName + "\n");
    const std::string err = ErrorOf(d.file("x.mhd"));
    // Checked before the volume is opened again, so that a refusal shows its message instead of an
    // exception escaping from the test.
    ASSERT_EQ(err, "(accepted)");
    const Volume v = OpenVolume({d.file("x.mhd"), std::nullopt, ""});
    // In a 2 x 2 x 2 volume voxel (1, 1, 1) is number 1 + 2 + 4 = 7, written as 7 * 7.
    EXPECT_EQ(v.at(1, 1, 1), 49);
  }
}

TEST(DetachedData, AFifoIsRefusedNotWaitedFor) {
  struct Case {
    const char* header;
    const char* name;
  };
  const Case cases[] = {
      {"NRRD0004\ntype: short\ndimension: 3\nsizes: 2 2 2\nendian: little\ndata file: pipe\n\n", "x.nhdr"},
      {"ObjectType = Image\nNDims = 3\nDimSize = 2 2 2\nElementType = MET_SHORT\n"
       "ElementDataFile = pipe\n",
       "x.mhd"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir d;
    // Opening a FIFO for reading normally blocks until something opens it for writing. Nothing
    // here does, so a reader that opened it without looking at the file type would hang the test,
    // not fail it.
    ASSERT_EQ(mkfifo(d.file("pipe").c_str(), 0600), 0);
    testing::WriteText(d.file(c.name), c.header);
    EXPECT_NE(ErrorOf(d.file(c.name)).find("pipe: not a regular file"), std::string::npos)
        << ErrorOf(d.file(c.name));
  }
  // And as the input itself.
  TempDir d;
  ASSERT_EQ(mkfifo(d.file("v.nii").c_str(), 0600), 0);
  EXPECT_NE(ErrorOf(d.file("v.nii")).find("not a regular file"), std::string::npos);
}


TEST(DetachedData, NamedInTheNotesAndKeptBesideTheHeaderOnRequest) {
  // Both formats allow any path; a service can restrict them to the
  // header's folder. Each case: where the header points, and whether a
  // beside-only read accepts it.
  struct Case {
    const char* name;
    // Needs the folder `h`, which the loop creates beforehand. The name returned goes into the
    // header unchanged.
    std::function<std::string(const TempDir&)> place;  // writes the data; returns the name
    bool beside;
  };
  std::vector<uint8_t> body;
  for (int16_t n = 0; n < 8; ++n) testing::AppendLE<int16_t>(body, int16_t(n + 40));
  // The lambdas hold `body` by reference, so it must outlive this table.
  const Case cases[] = {
      {"same folder", [&](const TempDir& d) { testing::WriteBytes(d.file("h/v.raw"), body); return std::string("v.raw"); }, true},
      {"subfolder", [&](const TempDir& d) {
         std::filesystem::create_directories(d.file("h/sub"));
         testing::WriteBytes(d.file("h/sub/v.raw"), body);
         return std::string("sub/v.raw");
       }, true},
      {"parent by ..", [&](const TempDir& d) { testing::WriteBytes(d.file("v.raw"), body); return std::string("../v.raw"); }, false},
      {"absolute path elsewhere", [&](const TempDir& d) { testing::WriteBytes(d.file("v.raw"), body); return d.file("v.raw"); }, false},
      {"link beside the header that leads out", [&](const TempDir& d) {
         testing::WriteBytes(d.file("v.raw"), body);
         std::filesystem::create_symlink(d.file("v.raw"), d.file("h/link.raw"));
         return std::string("link.raw");
       }, false},
  };
  const std::pair<const char*, std::string> formats[] = {
      {"x.nhdr", "NRRD0004\ntype: short\ndimension: 3\nsizes: 2 2 2\nendian: little\ndata file: "},
      {"x.mhd", "ObjectType = Image\nNDims = 3\nDimSize = 2 2 2\nElementType = MET_SHORT\nElementDataFile = "},
  };
  for (const auto& [file, head] : formats)
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(file) + ", " + c.name);
      // A new folder for each pair of format and case, so data left by one case cannot satisfy the
      // next.
      TempDir d;
      std::filesystem::create_directories(d.file("h"));
      const std::string name = c.place(d);
      // The first newline ends the file name and the second makes the empty line that closes an
      // NRRD header.
      testing::WriteText(d.file(std::string("h/") + file), head + name + "\n\n");
      const std::string header = d.file(std::string("h/") + file);
      // Read as the formats allow: the data file is named in the notes.
      const Volume v = OpenVolume({header, std::nullopt, ""});
      // The last of the eight voxels, 7 + 40.
      EXPECT_EQ(v.at(1, 1, 1), 47);
      bool named = false;
      // The note must begin with the prefix (rfind at position 0) and contain the name as the
      // header spelled it.
      for (const auto& n : v.notes) named = named || (n.rfind("data file: ", 0) == 0 && n.find(name) != std::string::npos);
      EXPECT_TRUE(named);
      InputOptions beside{header, std::nullopt, ""};
      // The same header again, now limited to its own folder; only this second read depends on
      // `beside` in the table.
      beside.dataFilesBeside = true;
      std::string err = "(accepted)";
      try {
        OpenVolume(beside);
      } catch (const InputError& e) {
        err = e.what();
      }
      if (c.beside)
        EXPECT_EQ(err, "(accepted)");
      else
        EXPECT_NE(err.find("lies outside the header's folder"), std::string::npos) << err;
    }
}


#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;  // their allocators change what a process holds
#else
constexpr bool kSanitized = false;
#endif

// Peak resident growth (bytes) of opening `path` in a fresh child process,
// and of the process the reader itself started, if it did (the DICOM
// decoder child): measured from what the opening process held before, which
// is what such a child starts with.
struct PeakGrowth {
  int64_t opener = -1, decoder = -1;
};
PeakGrowth PeakGrowthsOfOpening(const std::string& path, int32_t volume = 0) {
  int fds[2];
  if (pipe(fds) != 0) return {};
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    rusage before{}, after{}, children{};
    getrusage(RUSAGE_SELF, &before);
    PeakGrowth growth;
    try {
      InputOptions o{path, std::nullopt, ""};
      o.volume = volume;
      const Volume v = OpenVolume(o);
      getrusage(RUSAGE_SELF, &after);
      getrusage(RUSAGE_CHILDREN, &children);
      growth.opener = (int64_t(after.ru_maxrss) - int64_t(before.ru_maxrss)) * 1024;
      if (children.ru_maxrss > 0)
        growth.decoder = (int64_t(children.ru_maxrss) - int64_t(before.ru_maxrss)) * 1024;
    } catch (...) {
    }
    const ssize_t ignored = write(fds[1], &growth, sizeof growth);
    (void)ignored;
    _exit(0);
  }
  close(fds[1]);
  PeakGrowth growth;
  if (read(fds[0], &growth, sizeof growth) != sizeof growth) growth = {};
  close(fds[0]);
  waitpid(pid, nullptr, 0);
  return growth;
}
int64_t PeakGrowthOfOpening(const std::string& path, int32_t volume = 0) {
  return PeakGrowthsOfOpening(path, volume).opener;
}

TEST(ReadMemory, UncompressedInt16NiftiPeaksAtTheVolumeNotTwice) {
  if (kSanitized) GTEST_SKIP() << "resident sizes mean nothing under a sanitizer's allocator";
  TempDir d;
  constexpr int64_t kVolumeBytes = 256 * 256 * 512 * 2;  // 64 MiB
  {
    // Stored RAS, so reading reorients it (in place) too.
    const Volume v({256, 256, 512}, {1, 1, 1});
    WriteNifti(v, d.file("big.nii"));
  }
  // The source volume is already out of scope, so the child does not start with a live copy of it.
  const int64_t growth = PeakGrowthOfOpening(d.file("big.nii"));
  ASSERT_GT(growth, 0);
  std::printf("peak growth opening a 64 MiB int16 NIfTI: %.3f x the volume\n",
              double(growth) / double(kVolumeBytes));
  // The limit is 80 MiB. Holding the voxels a second time, say as a file buffer beside the volume,
  // would take 128 MiB.
  EXPECT_LE(growth, kVolumeBytes * 5 / 4);
}

TEST(ReadMemory, GzipInt16NiftiInflatesStraightIntoTheVolume) {
  if (kSanitized) GTEST_SKIP() << "resident sizes mean nothing under a sanitizer's allocator";
  // The inflated file and the volume were both held, and the compressed file
  // besides (2.0x for a stream holding 2 GiB).
  TempDir d;
  constexpr int64_t kVolumeBytes = 256 * 256 * 512 * 2;  // 64 MiB
  const Volume src = NumberedVolume({256, 256, 512}, {1, 1, 1}, {0, 0, 0}, kIdentityDirection);
  WriteNifti(src, d.file("big.nii"));
  const std::vector<uint8_t> plain = Slurp(d.file("big.nii"));
  testing::WriteBytes(d.file("big.nii.gz"), testing::Deflate(plain, testing::kGzipWindow, 1));
  const int64_t growth = PeakGrowthOfOpening(d.file("big.nii.gz"));
  ASSERT_GT(growth, 0);
  std::printf("peak growth opening a 64 MiB int16 .nii.gz (%.1f MiB compressed): %.3f x the volume\n",
              double(std::filesystem::file_size(d.file("big.nii.gz"))) / double(1 << 20),
              double(growth) / double(kVolumeBytes));
  EXPECT_LE(growth, kVolumeBytes * 5 / 4);
  EXPECT_TRUE(SameVoxels(OpenVolume({d.file("big.nii.gz"), std::nullopt, ""}),
                         OpenVolume({d.file("big.nii"), std::nullopt, ""})));
}

TEST(ReadMemory, CompressedNrrdAndMetaImageInflateStraightIntoTheVolume) {
  if (kSanitized) GTEST_SKIP() << "resident sizes mean nothing under a sanitizer's allocator";
  // As .nii.gz: the compressed file and the inflated bytes are not held
  // beside the volume (they were: over 2x).
  constexpr int64_t kVolumeBytes = 256 * 256 * 512 * 2;  // 64 MiB
  std::vector<uint8_t> voxels(static_cast<size_t>(kVolumeBytes));
  for (size_t i = 0; i < voxels.size(); ++i) voxels[i] = uint8_t(i * 7 >> 9);
  struct Case {
    const char* name;
    const char* header;
    bool gzip;             // gzip member (NRRD) or zlib stream (MetaImage)
    const char* dataFile;  // nullptr: attached
  };
  const Case cases[] = {
      {"NRRD gzip, attached", "NRRD0004\ntype: short\ndimension: 3\nsizes: 256 256 512\nendian: little\n"
                              "encoding: gzip\n\n", true, nullptr},
      {"NRRD gzip, detached", "NRRD0004\ntype: short\ndimension: 3\nsizes: 256 256 512\nendian: little\n"
                              "encoding: gzip\ndata file: v.raw.gz\n\n", true, "v.raw.gz"},
      {"MetaImage zlib, LOCAL", "ObjectType = Image\nNDims = 3\nDimSize = 256 256 512\nElementType = MET_SHORT\n"
                                "CompressedData = True\nElementDataFile = LOCAL\n", false, nullptr},
      {"MetaImage zlib, a data file", "ObjectType = Image\nNDims = 3\nDimSize = 256 256 512\n"
                                      "ElementType = MET_SHORT\nCompressedData = True\nElementDataFile = v.zraw\n",
       false, "v.zraw"},
  };
  const std::vector<uint8_t> packed =
      testing::Deflate(voxels, testing::kGzipWindow, 1), zpacked = testing::Deflate(voxels, testing::kZlibWindow, 1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir d;
    const bool mha = std::string(c.header).rfind("Object", 0) == 0;
    const std::string header = d.file(mha ? (c.dataFile ? "x.mhd" : "x.mha") : (c.dataFile ? "x.nhdr" : "x.nrrd"));
    const std::vector<uint8_t>& body = c.gzip ? packed : zpacked;
    if (c.dataFile) {
      testing::WriteText(header, c.header);
      testing::WriteBytes(d.file(c.dataFile), body);
    } else {
      testing::WriteBytes(header, testing::Concat(c.header, body));
    }
    const int64_t growth = PeakGrowthOfOpening(header);
    ASSERT_GT(growth, 0);
    std::printf("peak growth opening a 64 MiB int16 %s: %.3f x the volume\n", c.name,
                double(growth) / double(kVolumeBytes));
    EXPECT_LE(growth, kVolumeBytes * 5 / 4);
    const Volume v = OpenVolume({header, std::nullopt, ""});
    ASSERT_EQ(v.voxelCount() * 2, voxels.size());
    EXPECT_EQ(std::memcmp(v.data(), voxels.data(), voxels.size()), 0);
  }
}

TEST(ReadMemory, ASparse4DNiftiReadsOnlyTheChosenVolume) {
  if (kSanitized) GTEST_SKIP() << "resident sizes mean nothing under a sanitizer's allocator";
  TempDir d;
  const Volume first = NumberedVolume({64, 64, 64}, {1, 1, 1}, {0, 0, 0}, kIdentityDirection);
  WriteNifti(first, d.file("v.nii"));
  std::vector<uint8_t> b = Slurp(d.file("v.nii"));
  const int16_t dims[2] = {4, 4096};  // dim[0] = 4, dim[4] = 4096 volumes of 512 KiB: 2 GiB
  // The dim array starts at byte 40 with two bytes per entry, so dim[4] is at 48.
  std::memcpy(b.data() + 40, &dims[0], 2);
  std::memcpy(b.data() + 48, &dims[1], 2);
  testing::WriteBytes(d.file("v.nii"), b);
  // Lengthening the file leaves a hole that reads as zeros and takes almost no disk space. The
  // cast keeps the product in 64 bits; 2^31 would overflow an int.
  std::filesystem::resize_file(d.file("v.nii"), 352 + uint64_t(4096) * 64 * 64 * 64 * 2);  // sparse
  const Volume got = OpenVolume({d.file("v.nii"), std::nullopt, ""});
  EXPECT_TRUE(SameVoxels(got, OpenVolume({d.file("v.nii"), std::nullopt, ""})));
  EXPECT_EQ(got.acquisition.volumeCount, 4096);
  // Volumes count from 0, so this is the last one, 4095 * 512 KiB past the start of the voxels.
  const int64_t growth = PeakGrowthOfOpening(d.file("v.nii"), 4095);
  ASSERT_GT(growth, 0);
  EXPECT_LE(growth, int64_t(16) << 20);  // the 512 KiB volume and the program's own; not 2 GiB
}


TEST(ReadMemory, NrrdAndMetaImageReadOnlyTheirVoxelsStraightIntoTheVolume) {
  if (kSanitized) GTEST_SKIP() << "resident sizes mean nothing under a sanitizer's allocator";
  constexpr int64_t kVolumeBytes = 256 * 256 * 512 * 2;  // 64 MiB
  struct Case {
    const char* name;
    const char* header;  // data: 64 MiB of int16, then 2 GiB of sparse trailing bytes
    bool attached;
  };
  const Case cases[] = {
      {"attached", "NRRD0004\ntype: short\ndimension: 3\nsizes: 256 256 512\nendian: little\n\n", true},
      {"detached", "NRRD0004\ntype: short\ndimension: 3\nsizes: 256 256 512\nendian: little\n"
                   "data file: v.raw\n\n", false},
      {"MetaImage, data in the same file",
       "ObjectType = Image\nNDims = 3\nDimSize = 256 256 512\nElementType = MET_SHORT\n"
       "ElementDataFile = LOCAL\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir d;
    // The header text tells the formats apart: a MetaImage one starts with `ObjectType`.
    const bool mha = std::string(c.header).rfind("Object", 0) == 0;
    // The file that holds the voxels, which for the attached cases is also the one with the
    // header.
    const std::string data = c.attached ? d.file(mha ? "x.mha" : "x.nrrd") : d.file("v.raw");
    {
      std::ofstream out(data, std::ios::binary);
      if (c.attached) out << c.header;
      // A block of 1 MiB whose bytes are all 1, written 64 times, so the voxels are real data and
      // not part of the hole.
      const std::vector<char> zeros(size_t(1) << 20, 1);
      for (int n = 0; n < 64; ++n) out.write(zeros.data(), std::streamsize(zeros.size()));
    }
    // The stream was closed at the end of its block, so file_size counts everything written,
    // header included. The 2 GiB hole then follows the last voxel.
    std::filesystem::resize_file(data, std::filesystem::file_size(data) + (uint64_t(2) << 30));
    if (!c.attached) testing::WriteText(d.file("x.nhdr"), c.header);
    // The path to open: the separate header when the voxels are in v.raw, otherwise the data file
    // itself.
    const std::string header = data == d.file("v.raw") ? d.file("x.nhdr") : data;
    const int64_t growth = PeakGrowthOfOpening(header);
    ASSERT_GT(growth, 0);
    std::printf("peak growth opening a 64 MiB int16 NRRD or MetaImage (%s): %.3f x the volume\n", c.name,
                double(growth) / double(kVolumeBytes));
    // Again 80 MiB; loading the trailing bytes as well would need more than 2 GiB.
    EXPECT_LE(growth, kVolumeBytes * 5 / 4);
  }
}

TEST(ReadMemory, ADicomSeriesIsHeldOnceNotInTheDecoderAndTheCaller) {
  if (kSanitized) GTEST_SKIP() << "resident sizes mean nothing under a sanitizer's allocator";
  // 512 files of 256 x 256: the decoder child fills the voxels and the
  // caller takes them, each process at about the volume, not twice it.
  constexpr int64_t kVolumeBytes = 256 * 256 * 512 * 2;  // 64 MiB
  TempDir d;
  const Volume src = NumberedVolume({256, 256, 512}, {0.5, 0.5, 1}, {0, 0, 0}, kIdentityDirection);
  WriteDicomSeries(src, d.file("series"));
  const PeakGrowth growth = PeakGrowthsOfOpening(d.file("series"));
  ASSERT_GT(growth.opener, 0);
  ASSERT_GT(growth.decoder, 0);
  std::printf("peak growth opening a 64 MiB DICOM series (512 files): %.3f x the volume in the "
              "caller, %.3f x in the decoder child\n",
              double(growth.opener) / double(kVolumeBytes), double(growth.decoder) / double(kVolumeBytes));
  EXPECT_LE(growth.opener, kVolumeBytes * 5 / 4);
  EXPECT_LE(growth.decoder, kVolumeBytes * 5 / 4);
  // And the voxels that came across are the ones written.
  const Volume got = OpenVolume({d.file("series"), std::nullopt, ""});
  ASSERT_EQ(got.size(), src.size());
  EXPECT_TRUE(std::equal(got.voxels().begin(), got.voxels().end(), src.voxels().begin()));
}

// This process's address space (bytes), from /proc/self/status.
uint64_t AddressSpace() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmSize:", 0) == 0) return uint64_t(std::atoll(line.c_str() + 7)) * 1024;
  return 0;
}

// What opening `path` throws, in a child process whose address space may
// grow by `room` bytes only.
std::string ErrorWithRoom(const std::string& path, uint64_t room) {
  int fds[2];
  if (pipe(fds) != 0) return "(no pipe)";
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    std::string r = "(accepted)";
    rlimit limit{};
    limit.rlim_cur = limit.rlim_max = AddressSpace() + room;
    if (setrlimit(RLIMIT_AS, &limit) != 0) r = "(no limit)";
    try {
      OpenVolume({path, std::nullopt, ""});
    } catch (const std::exception& e) {
      r = e.what();
    }
    const ssize_t ignored = write(fds[1], r.data(), r.size());
    (void)ignored;
    _exit(0);
  }
  close(fds[1]);
  std::string got;
  char buf[512];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) got.append(buf, size_t(n));
  close(fds[0]);
  waitpid(pid, nullptr, 0);
  return got;
}

TEST(ReadMemory, RunningOutOfMemoryForTheVolumeIsOneLineSayingSo) {
  if (kSanitized) GTEST_SKIP() << "address-space limits mean nothing under a sanitizer";
  // A 512 MiB int16 volume with 128 MiB to spare: it was std::bad_alloc.
  TempDir d;
  const uint64_t bytes = uint64_t(1024) * 512 * 512 * 2;
  const std::string nrrd = d.file("v.nrrd"), nii = d.file("v.nii"), gz = d.file("v.nii.gz");
  testing::WriteText(nrrd, "NRRD0004\ntype: short\ndimension: 3\nsizes: 1024 512 512\nendian: little\n\n");
  std::filesystem::resize_file(nrrd, std::filesystem::file_size(nrrd) + bytes);  // sparse
  {
    WriteNifti(Volume({4, 4, 4}, {1, 1, 1}), nii);
    std::vector<uint8_t> b = Slurp(nii);
    b.resize(352);
    const int16_t dims[3] = {1024, 512, 512};
    std::memcpy(b.data() + 42, dims, sizeof dims);
    b.resize(352 + bytes);
    testing::WriteBytes(gz, Gzip(b.data(), b.size()));
    b.resize(352);
    b.shrink_to_fit();
    testing::WriteBytes(nii, b);
    std::filesystem::resize_file(nii, 352 + bytes);  // sparse
  }
  for (const std::string& f : {nrrd, nii, gz}) {
    SCOPED_TRACE(f);
    const std::string err = ErrorWithRoom(f, uint64_t(128) << 20);
    EXPECT_EQ(err.rfind(f + ": out of memory holding the volume (512.0 MiB asked for; address space limited to ",
                        0), 0u) << err;
  }
}

}  // namespace
}  // namespace tarvelin::toolkit
