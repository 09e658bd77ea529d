// DICOM series through GDCM: files grouped by Series Instance UID, slices
// ordered by Image Position (Patient) projected on the slice normal, stored
// values rescaled to int16 (Hounsfield units for CT).
#include <gdcmAttribute.h>
#include <gdcmDirectory.h>
#include <gdcmImage.h>
#include <gdcmImageChangeTransferSyntax.h>
#include <gdcmImageReader.h>
#include <gdcmImageWriter.h>
#include <gdcmReader.h>
#include <gdcmStringFilter.h>
#include <gdcmTrace.h>
#include <gdcmUIDGenerator.h>
#include <gdcmWriter.h>

#if defined(__unix__) || defined(__APPLE__)
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <functional>
#include <cctype>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include "io_internal.h"
#include "tarvelin/display.h"
#include "tarvelin/output_file.h"

namespace tarvelin::toolkit {

using namespace io_detail;

namespace {

constexpr double kPi = 3.14159265358979323846;

void QuietGdcm() {
  static std::once_flag once;
  std::call_once(once, [] {
    gdcm::Trace::SetDebug(false);
    gdcm::Trace::SetWarning(false);
    gdcm::Trace::SetError(false);
  });
}

std::vector<double> Doubles(const std::string& s) {
  std::vector<double> out;
  std::string item;
  std::istringstream in(s);
  while (std::getline(in, item, '\\')) {
    const std::string t = Trim(item);
    if (t.empty()) {
      out.push_back(std::nan(""));
      continue;
    }
    char* end = nullptr;
    const double v = std::strtod(t.c_str(), &end);
    out.push_back(end && *end == '\0' ? v : std::nan(""));
  }
  return out;
}

bool AllFinite(const std::vector<double>& v, size_t n) {
  if (v.size() < n) return false;
  for (size_t i = 0; i < n; ++i)
    if (!std::isfinite(v[i])) return false;
  return true;
}

// What one file's header says, read without its pixel data.
struct SliceInfo {
  std::string file;
  std::string seriesUid, modality, description, transferSyntax, sopClass;
  std::string studyUid, frameUid, patientName, patientId;
  int32_t seriesNumber = 0;
  int64_t rows = 0, columns = 0, frames = 1, samples = 1;
  bool hasPosition = false, hasOrientation = false;
  Vec3 position{0, 0, 0};
  Vec3 rowDir{1, 0, 0}, colDir{0, 1, 0};
  std::vector<double> pixelSpacing;
  double thickness = 0, tilt = 0;
  double slope = 1, intercept = 0;
  double windowWidth = 0, windowCenter = 0;  // first VOI pair; width 0: none
  std::string scaleError;  // set when a present slope or intercept is unusable
  std::string photometric;
  int64_t bitsAllocated = 0;  // 0: absent
  bool encapsulated = false;
  std::vector<std::pair<uint64_t, uint32_t>> fragments;  // offset, length; offset table first
  double along = 0;  // position projected on the normal
};

// GDCM pads a Pixel Data value cut short by the end of the file with zeros
// and only warns. For plain (not encapsulated) data, find the element's
// header near the end of the file and check that its whole value is there.
bool PixelDataCutShort(const std::string& path, uint32_t vl, const std::string& ts) {
  if (ts == "1.2.840.10008.1.2.1.99") return false;  // deflated stream
  const bool implicit = ts == "1.2.840.10008.1.2";
  const bool big = ts == "1.2.840.10008.1.2.2";
  std::ifstream in(path, std::ios::binary);
  in.seekg(0, std::ios::end);
  const std::streamoff size = in.tellg();
  const std::streamoff window = std::min<std::streamoff>(size, std::streamoff(vl) + 4096);
  std::vector<uint8_t> tail(static_cast<size_t>(window));
  in.seekg(size - window);
  if (!in.read(reinterpret_cast<char*>(tail.data()), window)) return false;
  const uint8_t tag[4] = {uint8_t(big ? 0x7f : 0xe0), uint8_t(big ? 0xe0 : 0x7f),
                          uint8_t(big ? 0x00 : 0x10), uint8_t(big ? 0x10 : 0x00)};
  const size_t header = implicit ? 8 : 12;
  for (size_t at = tail.size() >= header ? tail.size() - header + 1 : 0; at-- > 0;) {
    if (std::memcmp(tail.data() + at, tag, 4) != 0) continue;
    const uint8_t* p = tail.data() + at + header - 4;
    const uint32_t got = big ? uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]
                             : uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 |
                                   uint32_t(p[3]) << 24;
    if (got != vl) continue;
    return uint64_t(at) + header + vl > tail.size();
  }
  return false;
}

bool HasPreamble(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  char h[132] = {};
  in.read(h, sizeof h);
  return in.gcount() == 132 && std::memcmp(h + 128, "DICM", 4) == 0;
}

// GDCM guesses hard at files without the "DICM" preamble and can stop the
// process on an assertion when the guess is wrong. Hand it only files with
// the Part 10 preamble, or raw data sets that open with a plausible group
// 0008 element in either VR form.
bool LooksLikeDicom(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  uint8_t h[132] = {};
  in.read(reinterpret_cast<char*>(h), sizeof h);
  const std::streamsize got = in.gcount();
  if (got == 132 && std::memcmp(h + 128, "DICM", 4) == 0) return true;
  if (got >= 8 && h[0] == 0x00 && h[1] == 0x08)  // big-endian, explicit VR
    return std::isupper(h[4]) && std::isupper(h[5]);
  if (got < 8 || h[0] != 0x08 || h[1] != 0x00) return false;
  const bool explicitVr = std::isupper(h[4]) && std::isupper(h[5]);
  const uint32_t implicitLength = uint32_t(h[4]) | uint32_t(h[5]) << 8 | uint32_t(h[6]) << 16 |
                                  uint32_t(h[7]) << 24;
  return explicitVr || implicitLength < 1024;
}

// What the element walk learnt about a file besides its soundness.
struct ElementWalk {
  std::string damage;  // empty: sound as far as the walk goes
  std::string transferSyntax;  // as the meta group names it; empty without one
  // Encapsulated Pixel Data of the data set itself (not of an icon inside a
  // sequence): offset and length of every item, the basic offset table first.
  bool encapsulated = false;
  std::vector<std::pair<uint64_t, uint32_t>> fragments;
};

// Sequences nested deeper than this are refused before GDCM reads them: its
// reader recurses once per level and overflows the stack on thousands.
constexpr size_t kMaxSequenceNesting = 64;

// Walks the elements of a file and checks that every defined length fits in
// what is left of it, before GDCM sees the file: GDCM allocates whatever a
// damaged length claims and can stop the process on inconsistent input.
// Sequences and items are walked into, of defined and undefined length, so
// their nesting depth is known; a defined-length item whose content does not
// parse is skipped whole (GDCM copes with those).
ElementWalk WalkElements(const std::string& path) {
  ElementWalk walk;
  std::ifstream in(path, std::ios::binary);
  in.seekg(0, std::ios::end);
  const uint64_t size = uint64_t(std::max<std::streamoff>(0, in.tellg()));
  uint8_t pre[132] = {};
  in.seekg(0);
  in.read(reinterpret_cast<char*>(pre), 132);
  uint64_t pos = in.gcount() == 132 && std::memcmp(pre + 128, "DICM", 4) == 0 ? 132 : 0;
  bool explicitVr = true, big = false, meta = pos == 132, switchedToImplicit = false;
  if (!meta) {  // a bare data set: guess as GDCM does
    big = pre[0] == 0x00 && pre[1] == 0x08;
    explicitVr = std::isupper(pre[4]) && std::isupper(pre[5]);
  }
  std::string ts;
  auto hex = [](uint32_t v) {
    char b[16];
    std::snprintf(b, sizeof b, "%04x,%04x", v >> 16, v & 0xFFFF);
    return std::string(b);
  };
  // Open sequences, items and encapsulated pixel data, innermost last.
  enum class Kind { kSequence, kItem, kPixels };
  struct Open {
    Kind kind;
    uint64_t end;         // UINT64_MAX: undefined length, closed by a delimiter
    bool explicitAfter;   // the VR form to return to when it closes
  };
  constexpr uint64_t kUndefined = UINT64_MAX;
  std::vector<Open> open;
  size_t sequences = 0;
  auto close = [&] {
    if (open.back().kind == Kind::kSequence) --sequences;
    explicitVr = open.back().explicitAfter;
    open.pop_back();
  };
  auto fail = [&](std::string m) {
    walk.damage = std::move(m);
    return walk;
  };
  while (true) {
    while (!open.empty() && open.back().end != kUndefined && pos >= open.back().end) close();
    if (pos >= size) break;
    uint8_t h[12];
    const uint64_t left = size - pos;
    if (left < 8) return fail("damaged DICOM file: " + std::to_string(left) + " stray bytes at the end");
    in.seekg(std::streamoff(pos));
    in.read(reinterpret_cast<char*>(h), std::streamsize(std::min<uint64_t>(left, 12)));
    const bool inMeta = meta && h[0] == 0x02 && h[1] == 0x00;
    if (meta && !inMeta && ts.empty()) ts = "1.2.840.10008.1.2.1";
    if (!inMeta && meta) {
      // Leaving the meta group: the rest is in the transfer syntax it named.
      meta = false;
      walk.transferSyntax = ts;
      if (ts == "1.2.840.10008.1.2.1.99") return walk;  // deflated: GDCM inflates it
      explicitVr = ts != "1.2.840.10008.1.2";
      big = ts == "1.2.840.10008.1.2.2";
    }
    const bool b = big && !inMeta;
    auto u16 = [&](int o) { return b ? uint32_t(h[o] << 8 | h[o + 1]) : uint32_t(h[o] | h[o + 1] << 8); };
    auto u32 = [&](int o) {
      return b ? uint32_t(h[o]) << 24 | uint32_t(h[o + 1]) << 16 | uint32_t(h[o + 2]) << 8 | h[o + 3]
               : uint32_t(h[o]) | uint32_t(h[o + 1]) << 8 | uint32_t(h[o + 2]) << 16 |
                     uint32_t(h[o + 3]) << 24;
    };
    const uint32_t tag = u16(0) << 16 | u16(2);
    const bool inPixels = !open.empty() && open.back().kind == Kind::kPixels;
    uint64_t header = 8;
    uint32_t vl;
    bool isSequence = false, undefinedUn = false;
    if ((tag >> 16) == 0xFFFE || !explicitVr) {  // items, delimiters, implicit VR
      vl = u32(4);
    } else {
      const char vr[2] = {char(h[4]), char(h[5])};
      if (!std::isupper(static_cast<unsigned char>(vr[0])) ||
          !std::isupper(static_cast<unsigned char>(vr[1]))) {
        // Inside a defined-length item whose content does not parse: leave
        // the item to GDCM, as a whole.
        if (!open.empty() && open.back().end != kUndefined) {
          pos = open.back().end;
          continue;
        }
        // Some writers put an implicit-VR data set behind a header that
        // says otherwise, and GDCM copes: walk on as implicit VR, once.
        if (!switchedToImplicit && !inMeta && open.empty()) {
          switchedToImplicit = true;
          explicitVr = false;
          continue;
        }
        return fail("damaged DICOM file: element (" + hex(tag) + ") has no valid VR");
      }
      static const char* kLong[] = {"OB", "OD", "OF", "OL", "OV", "OW", "SQ", "SV",
                                    "UC", "UN", "UR", "UT", "UV"};
      bool isLong = false;
      for (const char* l : kLong) isLong = isLong || (vr[0] == l[0] && vr[1] == l[1]);
      if (isLong) {
        if (left < 12) return fail("damaged DICOM file: element (" + hex(tag) + ") is cut short");
        vl = u32(8);
        header = 12;
        isSequence = vr[0] == 'S' && vr[1] == 'Q';
        undefinedUn = vl == 0xFFFFFFFFu && vr[0] == 'U' && vr[1] == 'N';
      } else {
        vl = u16(6);
      }
    }
    pos += header;
    if (vl != 0xFFFFFFFFu && vl > size - pos)
      return fail("truncated or damaged DICOM file: element (" + hex(tag) + ") claims " +
                  std::to_string(vl) + " bytes, " + std::to_string(size - pos) + " remain");
    if (tag == 0xFFFEE0DD) {  // sequence delimiter: closes the sequence (or pixel data)
      while (!open.empty() && open.back().end == kUndefined && open.back().kind == Kind::kItem) close();
      if (!open.empty() && open.back().end == kUndefined) close();
      continue;
    }
    if (tag == 0xFFFEE00D) {  // item delimiter
      if (!open.empty() && open.back().end == kUndefined && open.back().kind == Kind::kItem) close();
      continue;
    }
    if (tag == 0xFFFEE000) {
      if (inPixels) {  // a fragment: bytes, not a data set
        if (vl == 0xFFFFFFFFu)
          return fail("damaged DICOM file: a pixel data fragment has no defined length");
        if (open.size() == 1) walk.fragments.emplace_back(pos, vl);
        pos += vl;
        continue;
      }
      open.push_back({Kind::kItem, vl == 0xFFFFFFFFu ? kUndefined : pos + vl, explicitVr});
      continue;
    }
    if ((tag >> 16) == 0xFFFE) {  // any other item-group tag: skip its value
      if (vl != 0xFFFFFFFFu) pos += vl;
      continue;
    }
    if (tag == 0x00020010 && inMeta && vl < 128) {
      std::string v(vl, '\0');
      in.seekg(std::streamoff(pos));
      in.read(v.data(), std::streamsize(vl));
      ts = Trim(std::string(v.c_str()));
    }
    if (vl == 0xFFFFFFFFu) {
      if (tag == 0x7FE00010) {
        if (open.empty()) walk.encapsulated = true;
        open.push_back({Kind::kPixels, kUndefined, explicitVr});
        continue;
      }
      // A sequence (or UN of undefined length, whose content is implicit VR).
      open.push_back({Kind::kSequence, kUndefined, explicitVr});
      if (undefinedUn) explicitVr = false;
    } else {
      // Implicit VR does not say which elements are sequences: a value that
      // opens with an item tag is one.
      if (!isSequence && !explicitVr && vl >= 8 && (tag >> 16) != 0x7FE0) {
        uint8_t first[4];
        in.seekg(std::streamoff(pos));
        in.read(reinterpret_cast<char*>(first), 4);
        isSequence = b ? (first[0] == 0xFF && first[1] == 0xFE && first[2] == 0xE0 && first[3] == 0x00)
                       : (first[0] == 0xFE && first[1] == 0xFF && first[2] == 0x00 && first[3] == 0xE0);
      }
      if (!isSequence || vl == 0) {
        pos += vl;
        continue;
      }
      open.push_back({Kind::kSequence, pos + vl, explicitVr});
    }
    if (++sequences > kMaxSequenceNesting)
      return fail("damaged DICOM file: sequences nested more than " +
                  std::to_string(kMaxSequenceNesting) + " deep (element (" + hex(tag) + "))");
  }
  return walk;
}

uint32_t LoadLE32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// The width and height a JPEG (SOFn, JPEG-LS SOF55) or JPEG 2000 (SIZ)
// codestream states at its start; nullopt when it is neither or is cut
// before saying.
std::optional<std::pair<uint32_t, uint32_t>> CodestreamSize(const std::vector<uint8_t>& b) {
  auto be16 = [&](size_t o) { return uint32_t(b[o]) << 8 | b[o + 1]; };
  auto be32 = [&](size_t o) { return be16(o) << 16 | be16(o + 2); };
  size_t i = 0;
  // A JP2 file: boxes up to the contiguous codestream box.
  while (i + 8 <= b.size() && std::memcmp(b.data() + i + 4, "jp2c", 4) != 0 &&
         (std::memcmp(b.data() + 4, "jP  ", 4) == 0)) {
    const uint32_t len = be32(i);
    if (len < 8) return std::nullopt;
    i += len;
  }
  if (i + 8 <= b.size() && std::memcmp(b.data() + i + 4, "jp2c", 4) == 0) i += 8;
  if (i + 2 > b.size() || b[i] != 0xFF) return std::nullopt;
  if (b[i + 1] == 0x4F) {  // J2K: SOC, then SIZ: Lsiz Rsiz Xsiz Ysiz XOsiz YOsiz
    if (i + 24 > b.size() || b[i + 2] != 0xFF || b[i + 3] != 0x51) return std::nullopt;
    const uint32_t xs = be32(i + 8), ys = be32(i + 12), xo = be32(i + 16), yo = be32(i + 20);
    if (xs < xo || ys < yo) return std::pair{0u, 0u};
    return std::pair{xs - xo, ys - yo};
  }
  if (b[i + 1] != 0xD8) return std::nullopt;  // SOI
  i += 2;
  while (i + 4 <= b.size()) {
    if (b[i] != 0xFF) return std::nullopt;
    const uint8_t m = b[i + 1];
    if (m == 0xFF) {  // fill byte
      ++i;
      continue;
    }
    const bool sof = (m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC) || m == 0xF7;
    if (sof) {  // length, precision, lines, samples per line
      if (i + 9 > b.size()) return std::nullopt;
      return std::pair{be16(i + 7), be16(i + 5)};
    }
    if (m == 0xDA) return std::nullopt;  // scan data before any frame header
    i += 2 + be16(i + 2);
  }
  return std::nullopt;
}

// Checks what a slice's header claims about its pixels against the bytes
// that hold them, before GDCM decodes anything: GDCM allocates the decoded
// size the header states and stops the process (division by zero, abort) on
// some inconsistent claims. Empty when the claims hold.
std::string CheckPixelClaims(const SliceInfo& s, int64_t frames) {
  const std::string& p = s.photometric;
  if (!p.empty() && p != "MONOCHROME1" && p != "MONOCHROME2")
    return "unsupported pixel format: photometric interpretation " + p + " (greyscale images only)";
  if (s.bitsAllocated != 0 && s.bitsAllocated != 8 && s.bitsAllocated != 16 &&
      s.bitsAllocated != 32 && s.bitsAllocated != 64)
    return "unsupported pixel format: Bits Allocated " + std::to_string(s.bitsAllocated) +
           " (8, 16, 32 or 64 only)";
  if (!s.encapsulated) return "";
  // Encapsulated: the first item is the basic offset table, then at least
  // one fragment per frame, none of them empty.
  if (s.fragments.size() < 2) return "encapsulated pixel data holds no fragments";
  const size_t fragments = s.fragments.size() - 1;
  for (size_t n = 1; n < s.fragments.size(); ++n)
    if (s.fragments[n].second == 0) return "encapsulated pixel data holds an empty fragment";
  if (frames > 0 && uint64_t(frames) > fragments)
    return std::to_string(frames) + " frames claimed, but the pixel data holds " +
           std::to_string(fragments) + " fragment(s)";
  std::ifstream in(s.file, std::ios::binary);
  auto read = [&](uint64_t at, size_t n) {
    std::vector<uint8_t> b(n);
    in.seekg(std::streamoff(at));
    in.read(reinterpret_cast<char*>(b.data()), std::streamsize(n));
    b.resize(size_t(in.gcount()));
    return b;
  };
  const uint64_t pixels = uint64_t(s.rows) * uint64_t(s.columns);
  const std::string& ts = s.transferSyntax;
  if (ts == "1.2.840.10008.1.2.5") {
    // RLE: one fragment per frame, a 64-byte header of segment count and
    // offsets, one segment per byte of a sample. A segment of L bytes
    // decodes to at most 64 L bytes (a two-byte run repeats one byte 128
    // times), so it must be at least rows x columns / 64 bytes long.
    const int64_t bytes = s.bitsAllocated > 0 ? (s.bitsAllocated + 7) / 8 : 2;
    const uint64_t expected = uint64_t(bytes) * uint64_t(std::max<int64_t>(1, s.samples));
    for (int64_t f = 0; f < std::max<int64_t>(1, frames); ++f) {
      const auto [at, length] = s.fragments[size_t(f) + 1];
      const std::vector<uint8_t> h = read(at, 64);
      const std::string which = frames > 1 ? " of frame " + std::to_string(f) : "";
      if (length < 64 || h.size() < 64) return "RLE header" + which + " is cut short";
      const uint32_t count = LoadLE32(h.data());
      if (count == 0 || count > 15 || count != expected)
        return "RLE header" + which + " lists " + std::to_string(count) + " segments, the image needs " +
               std::to_string(expected);
      for (uint32_t k = 0; k < count; ++k) {
        const uint32_t begin = LoadLE32(h.data() + 4 + 4 * k);
        const uint32_t end = k + 1 < count ? LoadLE32(h.data() + 8 + 4 * k) : length;
        if (begin < 64 || end < begin || end > length)
          return "RLE segment offsets" + which + " are damaged";
        if (uint64_t(end - begin) * 64 < pixels)
          return "RLE segment " + std::to_string(k) + which + " holds " + std::to_string(end - begin) +
                 " bytes, too few for " + std::to_string(s.columns) + "x" + std::to_string(s.rows) +
                 " pixels";
      }
    }
    return "";
  }
  const bool jpeg = ts.rfind("1.2.840.10008.1.2.4.", 0) == 0;
  if (jpeg) {
    // JPEG, JPEG-LS and JPEG 2000 state their own size: it must be the
    // header's, or GDCM sizes its buffer from a claim the data cannot back.
    const auto [at, length] = s.fragments[1];
    const auto size = CodestreamSize(read(at, std::min<uint32_t>(length, 65536)));
    if (size && (size->first != uint64_t(s.columns) || size->second != uint64_t(s.rows)) &&
        size->second != 0)
      return "compressed image is " + std::to_string(size->first) + "x" + std::to_string(size->second) +
             ", the header says " + std::to_string(s.columns) + "x" + std::to_string(s.rows);
  }
  return "";
}

struct Scan {
  std::vector<SliceInfo> images;
  int64_t files = 0, nonImages = 0, unreadable = 0;
};

[[noreturn]] void CannotRead(const std::string& path, const std::error_code& ec) {
  throw InputError(path + ": cannot be read (" + ec.message() + ")");
}

// Every regular file under `root` (links to files included, links to
// directories not followed, as a recursive walk would loop on them), in name
// order. One directory is open at a time, so a deep tree needs no more file
// descriptors than a flat one. An entry that cannot be read ends the walk
// with an error naming it: a series with slices missing must not pass.
std::vector<std::string> ListFiles(const std::string& root) {
  std::vector<std::string> files;
  std::vector<std::filesystem::path> pending{root};
  while (!pending.empty()) {
    const std::filesystem::path dir = std::move(pending.back());
    pending.pop_back();
    std::error_code ec;
    std::filesystem::directory_iterator it(dir, ec);
    if (ec) CannotRead(dir.string(), ec);
    for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
      if (ec) CannotRead(dir.string(), ec);
      const std::filesystem::path& p = it->path();
      const auto own = it->symlink_status(ec);
      if (ec) CannotRead(p.string(), ec);
      if (std::filesystem::is_directory(own)) {
        pending.push_back(p);
        continue;
      }
      std::filesystem::file_status target = own;
      if (std::filesystem::is_symlink(own)) {
        target = std::filesystem::status(p, ec);
        if (ec) CannotRead(p.string(), ec);  // a broken link: its slice is missing
      }
      if (std::filesystem::is_regular_file(target)) files.push_back(p.string());
    }
    if (ec) CannotRead(dir.string(), ec);
  }
  std::sort(files.begin(), files.end());
  return files;
}

Scan ScanPath(const std::string& path) {
  QuietGdcm();
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) throw InputError(path + ": no such file or directory");
  std::vector<std::string> files;
  if (std::filesystem::is_directory(path, ec)) {
    files = ListFiles(path);
  } else if (!std::filesystem::is_regular_file(path, ec)) {
    throw InputError(path + ": not a regular file");
  } else {
    files.push_back(path);
  }
  Scan scan;
  scan.files = int64_t(files.size());
  const gdcm::Tag pixelData(0x7fe0, 0x0010);
  for (const std::string& f : files) {
    {
      // A file that cannot be opened is not "non-DICOM": it fails the run.
      std::ifstream probe(f, std::ios::binary);
      if (!probe) CannotRead(f, std::error_code(errno ? errno : EIO, std::generic_category()));
    }
    if (!LooksLikeDicom(f)) {
      ++scan.unreadable;
      continue;
    }
    ElementWalk walk = WalkElements(f);
    if (!walk.damage.empty()) throw InputError(f + ": " + walk.damage);
    gdcm::Reader reader;
    reader.SetFileName(f.c_str());
    bool read = false;
    try {
      read = reader.ReadUpToTag(pixelData);
    } catch (const std::bad_alloc&) {
      throw InputError(f + ": damaged DICOM file (an element claims more memory than there is)");
    } catch (const std::exception&) {
      read = false;
    }
    if (!read) {
      const std::string& ts = walk.transferSyntax;
      const bool knownSyntax = ts.empty() || ts == "1.2.840.10008.1.2" ||
                               ts.rfind("1.2.840.10008.1.2.1", 0) == 0 || ts == "1.2.840.10008.1.2.2" ||
                               ts.rfind("1.2.840.10008.1.2.4.", 0) == 0 || ts == "1.2.840.10008.1.2.5";
      if (!knownSyntax) throw InputError(f + ": unsupported transfer syntax " + ts + " (unknown to GDCM)");
      if (HasPreamble(f))
        throw InputError(f + ": damaged DICOM file (GDCM cannot parse its header)");
      ++scan.unreadable;
      continue;
    }
    const gdcm::File& file = reader.GetFile();
    const gdcm::DataSet& ds = file.GetDataSet();
    gdcm::StringFilter sf;
    sf.SetFile(file);
    auto str = [&](uint16_t g, uint16_t e) {
      const gdcm::Tag t(g, e);
      return ds.FindDataElement(t) ? Trim(sf.ToString(t)) : std::string();
    };
    SliceInfo s;
    s.file = f;
    s.encapsulated = walk.encapsulated;
    s.fragments = std::move(walk.fragments);
    s.sopClass = str(0x0008, 0x0016);
    s.transferSyntax = file.GetHeader().GetDataSetTransferSyntax().GetString()
                           ? Trim(file.GetHeader().GetDataSetTransferSyntax().GetString())
                           : std::string();
    const std::string rows = str(0x0028, 0x0010), cols = str(0x0028, 0x0011);
    if (rows.empty() || cols.empty()) {
      ++scan.nonImages;
      continue;
    }
    s.rows = std::atoll(rows.c_str());
    s.columns = std::atoll(cols.c_str());
    s.seriesUid = str(0x0020, 0x000e);
    s.studyUid = str(0x0020, 0x000d);
    s.frameUid = str(0x0020, 0x0052);
    s.patientName = str(0x0010, 0x0010);
    s.patientId = str(0x0010, 0x0020);
    s.modality = str(0x0008, 0x0060);
    s.description = str(0x0008, 0x103e);
    s.seriesNumber = int32_t(std::atol(str(0x0020, 0x0011).c_str()));
    const std::string frames = str(0x0028, 0x0008);
    if (!frames.empty()) s.frames = std::atoll(frames.c_str());
    const std::string spp = str(0x0028, 0x0002);
    if (!spp.empty()) s.samples = std::atoll(spp.c_str());
    const auto ipp = Doubles(str(0x0020, 0x0032));
    if (AllFinite(ipp, 3)) {
      s.hasPosition = true;
      s.position = {ipp[0], ipp[1], ipp[2]};
    }
    const auto iop = Doubles(str(0x0020, 0x0037));
    if (AllFinite(iop, 6)) {
      s.hasOrientation = true;
      s.rowDir = {iop[0], iop[1], iop[2]};
      s.colDir = {iop[3], iop[4], iop[5]};
    }
    s.pixelSpacing = Doubles(str(0x0028, 0x0030));
    const auto th = Doubles(str(0x0018, 0x0050));
    if (AllFinite(th, 1)) s.thickness = th[0];
    const auto tilt = Doubles(str(0x0018, 0x1120));
    if (AllFinite(tilt, 1)) s.tilt = tilt[0];
    // A present but unusable scale fails the slice when it is decoded (not
    // here: it may belong to a series nobody asked for).
    const std::string slope = str(0x0028, 0x1053), inter = str(0x0028, 0x1052);
    if (!slope.empty()) {
      const auto v = Doubles(slope);
      if (AllFinite(v, 1) && v[0] != 0) s.slope = v[0];
      else s.scaleError = "Rescale Slope '" + slope + "' is not a finite, non-zero number";
    }
    if (!inter.empty()) {
      const auto v = Doubles(inter);
      if (AllFinite(v, 1)) s.intercept = v[0];
      else s.scaleError = "Rescale Intercept '" + inter + "' is not a finite number";
    }
    // Window Center / Width: the first pair is the series' own display.
    const auto wc = Doubles(str(0x0028, 0x1050)), ww = Doubles(str(0x0028, 0x1051));
    if (!wc.empty() && !ww.empty() && std::isfinite(wc[0]) && std::isfinite(ww[0]) && ww[0] > 0) {
      s.windowCenter = wc[0];
      s.windowWidth = ww[0];
    }
    s.photometric = str(0x0028, 0x0004);
    const std::string bitsAllocated = str(0x0028, 0x0100);
    if (!bitsAllocated.empty()) s.bitsAllocated = std::atoll(bitsAllocated.c_str());
    scan.images.push_back(std::move(s));
  }
  return scan;
}

Vec3 Cross(const Vec3& a, const Vec3& b) {
  return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}
double Dot(const Vec3& a, const Vec3& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
double Norm(const Vec3& a) { return std::sqrt(Dot(a, a)); }

// Series in listing order: by Series Number, then UID.
std::vector<std::pair<SeriesInfo, std::vector<SliceInfo>>> GroupSeries(Scan& scan) {
  std::map<std::string, std::vector<SliceInfo>> byUid;
  for (auto& s : scan.images) byUid[s.seriesUid].push_back(std::move(s));
  std::vector<std::pair<SeriesInfo, std::vector<SliceInfo>>> out;
  for (auto& [uid, slices] : byUid) {
    SeriesInfo info;
    info.uid = uid;
    info.modality = slices.front().modality;
    info.description = slices.front().description;
    info.number = slices.front().seriesNumber;
    info.images = int32_t(slices.size());
    info.columns = int32_t(slices.front().columns);
    info.rows = int32_t(slices.front().rows);
    out.emplace_back(info, std::move(slices));
  }
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    return a.first.number != b.first.number ? a.first.number < b.first.number
                                            : a.first.uid < b.first.uid;
  });
  return out;
}

std::string Describe(const SeriesInfo& s, size_t index) {
  std::ostringstream o;
  o << "series " << index << ": " << (s.uid.empty() ? "(no UID)" : s.uid) << " #" << s.number
    << " " << (s.modality.empty() ? "?" : s.modality) << " " << s.images << " image"
    << (s.images == 1 ? "" : "s") << " " << s.columns << "x" << s.rows;
  if (!s.description.empty()) o << " \"" << s.description << "\"";
  return o.str();
}

std::optional<SampleType> GdcmType(const gdcm::PixelFormat& pf) {
  switch (pf.GetScalarType()) {
    case gdcm::PixelFormat::UINT8: return SampleType::kUint8;
    case gdcm::PixelFormat::INT8: return SampleType::kInt8;
    case gdcm::PixelFormat::UINT16: return SampleType::kUint16;
    case gdcm::PixelFormat::INT16: return SampleType::kInt16;
    case gdcm::PixelFormat::UINT32: return SampleType::kUint32;
    case gdcm::PixelFormat::INT32: return SampleType::kInt32;
    case gdcm::PixelFormat::FLOAT32: return SampleType::kFloat32;
    case gdcm::PixelFormat::FLOAT64: return SampleType::kFloat64;
    default: return std::nullopt;
  }
}

// Masks stored values to Bits Stored and sign-extends signed data, in place.
template <typename T>
void ApplyBitsStored(std::vector<char>& buf, unsigned bitsStored, unsigned highBit, bool isSigned) {
  const unsigned bits = sizeof(T) * 8;
  if (bitsStored == 0 || bitsStored >= bits || highBit + 1 < bitsStored || highBit >= bits) return;
  using U = std::make_unsigned_t<T>;
  const unsigned shift = highBit + 1 - bitsStored;
  const U mask = U((U(1) << bitsStored) - 1);
  const size_t n = buf.size() / sizeof(T);
  for (size_t i = 0; i < n; ++i) {
    U u;
    std::memcpy(&u, buf.data() + i * sizeof(T), sizeof(T));
    u = U((u >> shift) & mask);
    if (isSigned && (u >> (bitsStored - 1)) & 1u) u = U(u | U(~mask));
    std::memcpy(buf.data() + i * sizeof(T), &u, sizeof(T));
  }
}

}  // namespace

namespace io_detail {
std::vector<SeriesInfo> ListDicomSeriesInProcess(const std::string& path) {
  Scan scan = ScanPath(path);
  if (scan.images.empty()) {
    if (scan.files == 0) throw InputError(path + ": directory holds no files");
    if (scan.nonImages > 0)
      throw InputError(path + ": no DICOM images (" + std::to_string(scan.nonImages) +
                       " DICOM object(s) without pixel data)");
    throw InputError(path + ": no DICOM images found");
  }
  std::vector<SeriesInfo> out;
  for (auto& [info, slices] : GroupSeries(scan)) out.push_back(info);
  return out;
}

Volume ReadDicomInProcess(const std::string& path, const std::string& series,
                          std::vector<std::string>* seriesList) {
  Scan scan = ScanPath(path);
  if (scan.images.empty()) {
    if (scan.files == 0) throw InputError(path + ": directory holds no files");
    if (scan.nonImages > 0)
      throw InputError(path + ": not a DICOM image (" + std::to_string(scan.nonImages) +
                       " DICOM object(s) without pixel data)");
    throw InputError(path + ": no DICOM image found (not a DICOM file or unknown format)");
  }
  auto groups = GroupSeries(scan);
  std::vector<std::string> listing;
  for (size_t n = 0; n < groups.size(); ++n) listing.push_back(Describe(groups[n].first, n));
  if (seriesList) *seriesList = listing;

  size_t pick = 0;
  if (!series.empty()) {
    bool found = false;
    for (size_t n = 0; n < groups.size(); ++n)
      if (groups[n].first.uid == series) pick = n, found = true;
    if (!found) {
      char* end = nullptr;
      const long idx = std::strtol(series.c_str(), &end, 10);
      if (end && *end == '\0' && idx >= 0 && size_t(idx) < groups.size()) {
        pick = size_t(idx);
        found = true;
      }
    }
    if (!found)
      throw InputError(path + ": no series '" + series + "' (" + std::to_string(groups.size()) +
                       " series: give an index 0.." + std::to_string(groups.size() - 1) +
                       " or a series UID)");
  } else if (groups.size() > 1) {
    // Without a choice, the series with the most images.
    for (size_t n = 1; n < groups.size(); ++n)
      if (groups[n].first.images > groups[pick].first.images) pick = n;
  }
  const SeriesInfo& info = groups[pick].first;
  std::vector<SliceInfo>& slices = groups[pick].second;
  const std::string what = groups.size() > 1 ? path + " (series " + std::to_string(pick) + ")" : path;
  // "<input>: <file>" for a directory, just "<input>" for a single file.
  auto at = [&](const std::string& file) {
    return file == path ? what : what + ": " + std::filesystem::path(file).filename().string();
  };

  // Consistency of the series.
  const SliceInfo& first = slices.front();
  for (const auto& s : slices) {
    if (s.rows != first.rows || s.columns != first.columns)
      throw InputError(what + ": mixed slice sizes in one series (" + std::to_string(first.columns) +
                       "x" + std::to_string(first.rows) + " and " + std::to_string(s.columns) + "x" +
                       std::to_string(s.rows) + ")");
    if (s.samples != 1)
      throw InputError(what + ": colour images (" + std::to_string(s.samples) +
                       " samples per pixel) are not supported");
    if (!s.scaleError.empty()) throw InputError(at(s.file) + ": " + s.scaleError);
    if (const std::string bad = CheckPixelClaims(s, slices.size() == 1 ? s.frames : 1); !bad.empty())
      throw InputError(at(s.file) + ": " + bad);
  }
  CheckVolumeDims(what, first.columns, first.rows, int64_t(slices.size()));
  if (slices.size() > 1) {
    for (const auto& s : slices)
      if (s.frames > 1)
        throw InputError(what + ": multi-frame files mixed in a series are not supported");
  }
  Vec3 rowDir = first.rowDir, colDir = first.colDir;
  if (Norm(rowDir) < 1e-6 || Norm(colDir) < 1e-6 || Norm(Cross(rowDir, colDir)) < 1e-6)
    throw InputError(what + ": invalid Image Orientation (Patient)");
  for (Vec3* d : {&rowDir, &colDir}) {
    const double n = Norm(*d);
    for (double& c : *d) c /= n;
  }
  Vec3 normal = [&] {
    Vec3 n = Cross(rowDir, colDir);
    const double l = Norm(n);
    for (double& c : n) c /= l;
    return n;
  }();
  if (slices.size() > 1) {
    for (auto& s : slices) {
      if (!s.hasPosition)
        throw InputError(at(s.file) + ": no Image Position (Patient)");
      if (Norm(Cross(s.rowDir, first.rowDir)) > 1e-3 || Norm(Cross(s.colDir, first.colDir)) > 1e-3)
        throw InputError(what + ": slices with different orientations in one series");
      s.along = Dot(s.position, normal);
    }
    std::stable_sort(slices.begin(), slices.end(),
                     [](const SliceInfo& a, const SliceInfo& b) { return a.along < b.along; });
    for (size_t n = 1; n < slices.size(); ++n)
      if (slices[n].along - slices[n - 1].along < 1e-3) {
        char buf[96];
        std::snprintf(buf, sizeof buf, "%.3f", slices[n].along);
        throw InputError(what + ": duplicate slice position " + buf + " mm (" +
                         std::filesystem::path(slices[n - 1].file).filename().string() + " and " +
                         std::filesystem::path(slices[n].file).filename().string() + ")");
      }
  }

  // Video transfer syntaxes (MPEG-2, MPEG-4, HEVC) and JPIP references hold
  // no decodable frames for a volume.
  for (const auto& s : slices) {
    const std::string& ts = s.transferSyntax;
    if (ts.rfind("1.2.840.10008.1.2.4.10", 0) == 0 || ts == "1.2.840.10008.1.2.4.94" ||
        ts == "1.2.840.10008.1.2.4.95")
      throw InputError(at(s.file) + ": unsupported transfer syntax " + ts + " (video or JPIP)");
  }

  // Decode the pixels, slice by slice.
  const int64_t perSlice = first.rows * first.columns;
  int64_t depth = int64_t(slices.size());
  std::vector<char> buf;
  Volume v;
  ConvertResult total;
  bool anyScaled = false;
  Vec3 gdcmSpacing{0, 0, 0}, gdcmOrigin{0, 0, 0};
  std::optional<std::pair<Vec3, Vec3>> gdcmCosines;
  for (size_t n = 0; n < slices.size(); ++n) {
    const SliceInfo& s = slices[n];
    gdcm::ImageReader reader;
    reader.SetFileName(s.file.c_str());
    bool read = false;
    try {
      read = reader.Read();
    } catch (const std::bad_alloc&) {
      throw InputError(at(s.file) +
                       ": damaged DICOM file (an element claims more memory than there is)");
    } catch (const std::exception&) {
      read = false;
    }
    if (!read)
      throw InputError(at(s.file) + ": pixel data cannot be read (transfer syntax " +
                       (s.transferSyntax.empty() ? "unknown" : s.transferSyntax) + ")");
    const gdcm::Image& image = reader.GetImage();
    const unsigned* dims = image.GetDimensions();
    if (int64_t(dims[0]) != first.columns || int64_t(dims[1]) != first.rows)
      throw InputError(at(s.file) + ": pixel data size does not match Rows/Columns");
    const int64_t frames = image.GetNumberOfDimensions() > 2 ? int64_t(dims[2]) : 1;
    if (n == 0 && slices.size() == 1 && frames > 1) {
      depth = frames;
      CheckVolumeDims(what, first.columns, first.rows, depth);
      const double* sp = image.GetSpacing();
      const double* org = image.GetOrigin();
      const double* cos = image.GetDirectionCosines();
      gdcmSpacing = {sp[0], sp[1], sp[2]};
      gdcmOrigin = {org[0], org[1], org[2]};
      // Enhanced multi-frame objects keep the orientation in functional
      // groups, which GDCM reads for us.
      if (cos) {
        const Vec3 r{cos[0], cos[1], cos[2]}, c{cos[3], cos[4], cos[5]};
        if (Norm(r) > 1e-6 && Norm(c) > 1e-6 && Norm(Cross(r, c)) > 1e-6) gdcmCosines = {r, c};
      }
    } else if (frames != 1) {
      throw InputError(at(s.file) + ": unexpected number of frames");
    }
    const gdcm::PixelFormat& pf = image.GetPixelFormat();
    if (pf.GetSamplesPerPixel() != 1)
      throw InputError(what + ": colour images are not supported");
    const auto type = GdcmType(pf);
    if (!type)
      throw InputError(what + ": unsupported pixel format " +
                       std::string(pf.GetScalarTypeAsString()));
    const uint64_t need = uint64_t(perSlice) * uint64_t(frames) * SampleBytes(*type);
    if (image.GetBufferLength() < need)
      throw InputError(at(s.file) + ": pixel data is shorter than Rows x Columns");
    // Plain (not encapsulated) pixel data must hold every pixel: a cut file
    // can leave GDCM with a short value.
    if (const gdcm::ByteValue* bv = image.GetDataElement().GetByteValue()) {
      if (bv->GetLength() < need || PixelDataCutShort(s.file, uint32_t(bv->GetLength()), s.transferSyntax))
        throw InputError(at(s.file) + ": truncated file (pixel data is cut short)");
    }
    bool decoded = false;
    try {
      buf.assign(image.GetBufferLength(), 0);
      decoded = image.GetBuffer(buf.data());
    } catch (const std::exception&) {
      decoded = false;
    }
    if (!decoded)
      throw InputError(at(s.file) + ": transfer syntax " +
                       (s.transferSyntax.empty() ? "unknown" : s.transferSyntax) +
                       " cannot be decoded");
    const bool isSigned = pf.GetPixelRepresentation() == 1;
    if (*type == SampleType::kInt16 || *type == SampleType::kUint16)
      ApplyBitsStored<uint16_t>(buf, pf.GetBitsStored(), pf.GetHighBit(), isSigned);
    else if (*type == SampleType::kInt8 || *type == SampleType::kUint8)
      ApplyBitsStored<uint8_t>(buf, pf.GetBitsStored(), pf.GetHighBit(), isSigned);
    if (n == 0) v = Volume({int32_t(first.columns), int32_t(first.rows), int32_t(depth)}, {1, 1, 1});
    if (s.slope != 1 || s.intercept != 0) anyScaled = true;
    const ConvertResult r =
        ConvertToInt16(reinterpret_cast<const uint8_t*>(buf.data()), size_t(perSlice * frames),
                       *type, std::endian::native == std::endian::big, s.slope, s.intercept,
                       v.slice(int32_t(n)));
    total.clamped += r.clamped;
    total.nan += r.nan;
    total.rounded = total.rounded || r.rounded;
    if (n == 0 && *type != SampleType::kInt16 && *type != SampleType::kUint16)
      v.notes.push_back("values: " + std::string(SampleTypeName(*type)) + " pixels converted to int16");
  }

  // Geometry.
  Vec3 spacing{1, 1, 1};
  if (AllFinite(first.pixelSpacing, 2) && first.pixelSpacing[0] > 0 && first.pixelSpacing[1] > 0) {
    spacing[0] = first.pixelSpacing[1];  // between columns
    spacing[1] = first.pixelSpacing[0];  // between rows
  } else if (!first.pixelSpacing.empty()) {
    throw InputError(what + ": Pixel Spacing is not two positive numbers");
  } else {
    v.notes.push_back("no Pixel Spacing: 1 mm assumed");
  }
  Mat3 dir;
  if (gdcmCosines && !first.hasOrientation) {
    rowDir = gdcmCosines->first;
    colDir = gdcmCosines->second;
    for (Vec3* d : {&rowDir, &colDir}) {
      const double n = Norm(*d);
      for (double& c : *d) c /= n;
    }
    normal = Cross(rowDir, colDir);
    const double l = Norm(normal);
    for (double& c : normal) c /= l;
  }
  for (int r = 0; r < 3; ++r) {
    dir[size_t(r)][0] = rowDir[size_t(r)];
    dir[size_t(r)][1] = colDir[size_t(r)];
    dir[size_t(r)][2] = normal[size_t(r)];
  }
  Vec3 origin = first.position;
  if (depth > 1 && slices.size() == 1) {
    spacing[2] = gdcmSpacing[2] > 0 ? gdcmSpacing[2] : (first.thickness > 0 ? first.thickness : 1);
    origin = gdcmOrigin;
    v.notes.push_back("multi-frame image: " + std::to_string(depth) + " frames, evenly spaced");
  } else if (slices.size() > 1) {
    const size_t n = slices.size();
    const double extent = slices.back().along - slices.front().along;
    spacing[2] = extent / double(n - 1);
    double minGap = 1e300, maxGap = 0;
    for (size_t k = 1; k < n; ++k) {
      const double g = slices[k].along - slices[k - 1].along;
      minGap = std::min(minGap, g);
      maxGap = std::max(maxGap, g);
    }
    char buf2[200];
    if (maxGap - minGap > std::max(0.01, 0.01 * spacing[2])) {
      std::vector<double> positions;
      for (const auto& s : slices) positions.push_back(s.along);
      v.setSlicePositions(std::move(positions));
      std::snprintf(buf2, sizeof buf2,
                    "uneven slice gaps %.3f..%.3f mm (mean %.3f): views place rows at the real "
                    "slice positions", minGap, maxGap, spacing[2]);
      v.notes.push_back(buf2);
    }
    std::snprintf(buf2, sizeof buf2,
                  "slice positions: %zu slices from %.3f to %.3f mm along the slice normal",
                  n, slices.front().along, slices.back().along);
    v.notes.push_back(buf2);
    // Gantry tilt: the stack advances along a direction other than the normal.
    Vec3 step{};
    for (int r = 0; r < 3; ++r)
      step[size_t(r)] = slices.back().position[size_t(r)] - slices.front().position[size_t(r)];
    const double len = Norm(step);
    const double c = len > 0 ? std::fabs(Dot(step, normal)) / len : 1;
    const double tilt = std::acos(std::min(1.0, c)) * 180 / kPi;
    if (tilt > 0.05 || std::fabs(first.tilt) > 0.05) {
      std::snprintf(buf2, sizeof buf2, "gantry tilt %.2f degrees (header says %.2f)", tilt,
                    first.tilt);
      v.notes.push_back(buf2);
    }
    // The shear: each slice's in-plane offset per mm along the normal, for
    // the tilt correction (CorrectGantryTilt).
    const double advance = Dot(step, normal);
    if (tilt > 0.05 && std::fabs(advance) > 0) {
      Vec3 inPlane;
      for (int r = 0; r < 3; ++r) inPlane[size_t(r)] = step[size_t(r)] - advance * normal[size_t(r)];
      v.acquisition.shearX = Dot(inPlane, rowDir) / advance;
      v.acquisition.shearY = Dot(inPlane, colDir) / advance;
    }
  } else {
    spacing[2] = first.thickness > 0 ? first.thickness : 1;
  }
  if (!first.hasOrientation && !gdcmCosines)
    v.notes.push_back("no Image Orientation (Patient): axial assumed");
  CheckSpacing(what, spacing);
  v.setSpacing(spacing);
  v.setOrigin(origin);
  v.setDirection(dir);
  std::vector<std::string> notes;
  notes.push_back("DICOM " + Describe(info, pick));
  if (groups.size() > 1) {
    notes.push_back(std::to_string(groups.size()) +
                    " series found (choose with --series INDEX or UID):");
    for (const auto& l : listing) notes.push_back("  " + l);
  }
  if (scan.nonImages) notes.push_back(std::to_string(scan.nonImages) + " non-image DICOM object(s) skipped");
  if (scan.unreadable && scan.files > 1)
    notes.push_back(std::to_string(scan.unreadable) + " non-DICOM file(s) skipped");
  Acquisition& acq = v.acquisition;
  acq.modality = info.modality;
  acq.hounsfield = info.modality == "CT";
  acq.seriesUid = info.uid;
  acq.seriesDescription = info.description;
  acq.studyUid = first.studyUid;
  acq.frameOfReferenceUid = first.frameUid;
  acq.patientName = first.patientName;
  acq.patientId = first.patientId;
  acq.rescaleSlope = first.slope;
  acq.rescaleIntercept = first.intercept;
  acq.gantryTilt = first.tilt;
  acq.voiWidth = first.windowWidth;
  acq.voiLevel = first.windowCenter;
  if (!info.modality.empty() && info.modality == "CT" && anyScaled)
    notes.push_back("values: Hounsfield units (Rescale Slope/Intercept applied)");
  else if (anyScaled)
    notes.push_back("values: Rescale Slope/Intercept applied");
  for (auto& n : v.notes) notes.push_back(std::move(n));
  v.notes = std::move(notes);
  if (total.clamped)
    v.notes.push_back("warning: " + std::to_string(total.clamped) +
                      " values outside int16 were clamped to -32768..32767");
  if (total.nan) v.notes.push_back("warning: " + std::to_string(total.nan) + " NaN values set to 0");
  if (total.rounded) v.notes.push_back("values: rescaled values rounded to nearest");
  Canonicalize(v);
  return v;
}

// ---------------------------------------------------------------- isolation
// GDCM (as packaged) stops the process on an assertion for some malformed
// files. Where fork() exists the DICOM work runs in a child process that
// sends its result back through a pipe, so a hostile file ends in an
// InputError instead of taking the caller down.

namespace {

class Bytes {
 public:
  template <typename T>
  void put(const T& v) {
    const auto* p = reinterpret_cast<const uint8_t*>(&v);
    b_.insert(b_.end(), p, p + sizeof(T));
  }
  void put(const std::string& s) {
    put<uint64_t>(s.size());
    b_.insert(b_.end(), s.begin(), s.end());
  }
  void raw(const void* p, size_t n) {
    const auto* q = static_cast<const uint8_t*>(p);
    b_.insert(b_.end(), q, q + n);
  }
  std::vector<uint8_t>& data() { return b_; }

 private:
  std::vector<uint8_t> b_;
};

class Reader {
 public:
  explicit Reader(const std::vector<uint8_t>& b) : b_(b) {}
  template <typename T>
  T get() {
    T v;
    need(sizeof(T));
    std::memcpy(&v, b_.data() + at_, sizeof(T));
    at_ += sizeof(T);
    return v;
  }
  std::string str() {
    const auto n = get<uint64_t>();
    need(n);
    std::string s(reinterpret_cast<const char*>(b_.data() + at_), size_t(n));
    at_ += size_t(n);
    return s;
  }
  void raw(void* p, size_t n) {
    need(n);
    std::memcpy(p, b_.data() + at_, n);
    at_ += n;
  }

 private:
  void need(uint64_t n) {
    if (n > b_.size() - at_) throw InputError("DICOM reader: incomplete result from the decoder");
  }
  const std::vector<uint8_t>& b_;
  size_t at_ = 0;
};

std::vector<uint8_t> EncodeVolume(const Volume& v) {
  Bytes b;
  for (int32_t n : v.size()) b.put(n);
  for (double x : v.spacing()) b.put(x);
  for (double x : v.origin()) b.put(x);
  for (const auto& row : v.direction())
    for (double x : row) b.put(x);
  b.put<uint64_t>(v.slicePositions().size());
  for (double x : v.slicePositions()) b.put(x);
  b.put<uint64_t>(v.notes.size());
  for (const auto& n : v.notes) b.put(n);
  const Acquisition& a = v.acquisition;
  b.put(a.modality);
  b.put(a.seriesUid);
  b.put(a.seriesDescription);
  for (const std::string* x : {&a.studyUid, &a.frameOfReferenceUid, &a.patientName, &a.patientId})
    b.put(*x);
  b.put<uint8_t>(a.hounsfield);
  for (double x : {a.voiWidth, a.voiLevel, a.rescaleSlope, a.rescaleIntercept, a.gantryTilt,
                   a.shearX, a.shearY})
    b.put(x);
  b.raw(v.data(), v.voxelCount() * sizeof(int16_t));
  return std::move(b.data());
}

Volume DecodeVolume(const std::vector<uint8_t>& bytes) {
  Reader r(bytes);
  std::array<int32_t, 3> size;
  Vec3 spacing, origin;
  Mat3 dir;
  for (auto& n : size) n = r.get<int32_t>();
  for (auto& x : spacing) x = r.get<double>();
  for (auto& x : origin) x = r.get<double>();
  for (auto& row : dir)
    for (auto& x : row) x = r.get<double>();
  const auto npos = r.get<uint64_t>();
  if (npos > bytes.size()) throw InputError("DICOM reader: incomplete result from the decoder");
  std::vector<double> pos(static_cast<size_t>(npos));
  for (auto& x : pos) x = r.get<double>();
  const auto nnotes = r.get<uint64_t>();
  if (nnotes > bytes.size()) throw InputError("DICOM reader: incomplete result from the decoder");
  std::vector<std::string> notes;
  for (uint64_t n = 0; n < nnotes; ++n) notes.push_back(r.str());
  Volume v(size, spacing, origin, dir);
  Acquisition& a = v.acquisition;
  a.modality = r.str();
  a.seriesUid = r.str();
  a.seriesDescription = r.str();
  for (std::string* x : {&a.studyUid, &a.frameOfReferenceUid, &a.patientName, &a.patientId})
    *x = r.str();
  a.hounsfield = r.get<uint8_t>() != 0;
  for (double* x : {&a.voiWidth, &a.voiLevel, &a.rescaleSlope, &a.rescaleIntercept, &a.gantryTilt,
                    &a.shearX, &a.shearY})
    *x = r.get<double>();
  r.raw(v.data(), v.voxelCount() * sizeof(int16_t));
  v.setSlicePositions(std::move(pos));
  v.notes = std::move(notes);
  return v;
}

std::vector<uint8_t> EncodeSeries(const std::vector<SeriesInfo>& list) {
  Bytes b;
  b.put<uint64_t>(list.size());
  for (const auto& s : list) {
    b.put(s.uid);
    b.put(s.modality);
    b.put(s.description);
    b.put(s.number);
    b.put(s.images);
    b.put(s.columns);
    b.put(s.rows);
  }
  return std::move(b.data());
}

std::vector<SeriesInfo> DecodeSeries(const std::vector<uint8_t>& bytes) {
  Reader r(bytes);
  const auto n = r.get<uint64_t>();
  if (n > bytes.size()) throw InputError("DICOM reader: incomplete result from the decoder");
  std::vector<SeriesInfo> out(static_cast<size_t>(n));
  for (auto& s : out) {
    s.uid = r.str();
    s.modality = r.str();
    s.description = r.str();
    s.number = r.get<int32_t>();
    s.images = r.get<int32_t>();
    s.columns = r.get<int32_t>();
    s.rows = r.get<int32_t>();
  }
  return out;
}

#if defined(__unix__) || defined(__APPLE__)
bool WriteAll(int fd, const uint8_t* p, size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, p, std::min<size_t>(n, 1 << 20));
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= size_t(w);
  }
  return true;
}

// Whether this process runs one thread only (Linux: /proc/self/status).
// Unknown counts as several.
bool SingleThreaded() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("Threads:", 0) == 0) return std::atoi(line.c_str() + 8) == 1;
  return false;
}

// Decodes run one at a time when they cannot be isolated.
std::mutex g_inProcessDecode;

// Runs `work` in a child process. The child sends one status byte (0: the
// result follows, 1: an InputError message follows) and the payload.
//
// Only a single-threaded process forks: a child forked while another thread
// holds a lock (the allocator's, a stream's, GDCM's) would wait for it
// forever. A process with several threads decodes in-process instead, one
// decode at a time, and loses only the protection against GDCM's aborts.
std::vector<uint8_t> RunIsolated(const std::string& path,
                                 const std::function<std::vector<uint8_t>()>& work) {
  if (!SingleThreaded()) {
    std::lock_guard<std::mutex> lock(g_inProcessDecode);
    return work();
  }
  int fds[2];
  if (::pipe(fds) != 0) return work();
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    return work();
  }
  if (pid == 0) {
    ::close(fds[0]);
    // GDCM's own complaints and assertion messages stay out of the user's
    // terminal; the parent reports one line.
    const int devnull = ::open("/dev/null", O_WRONLY);
    if (devnull >= 0) ::dup2(devnull, 2);
    uint8_t status = 0;
    std::vector<uint8_t> payload;
    try {
      payload = work();
    } catch (const std::exception& e) {
      status = 1;
      const std::string m = e.what();
      payload.assign(m.begin(), m.end());
    }
    const bool ok = WriteAll(fds[1], &status, 1) && WriteAll(fds[1], payload.data(), payload.size());
    ::close(fds[1]);
    ::_exit(ok ? 0 : 3);
  }
  ::close(fds[1]);
  std::vector<uint8_t> got;
  uint8_t buf[1 << 16];
  while (true) {
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got.insert(got.end(), buf, buf + n);
  }
  ::close(fds[0]);
  int wstatus = 0;
  while (::waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
  }
  if (WIFSIGNALED(wstatus))
    throw InputError(path + ": the DICOM decoder (GDCM) failed on this input (signal " +
                     std::to_string(WTERMSIG(wstatus)) + ")");
  if (!WIFEXITED(wstatus) || WEXITSTATUS(wstatus) != 0 || got.empty())
    throw InputError(path + ": the DICOM decoder (GDCM) failed on this input");
  if (got[0] == 1) throw InputError(std::string(got.begin() + 1, got.end()));
  got.erase(got.begin());
  return got;
}
#else
std::vector<uint8_t> RunIsolated(const std::string&,
                                 const std::function<std::vector<uint8_t>()>& work) {
  return work();
}
#endif

}  // namespace

Volume ReadDicom(const std::string& path, const std::string& series,
                 std::vector<std::string>* seriesList) {
  if (std::getenv("TARVELIN_DICOM_IN_PROCESS"))
    return ReadDicomInProcess(path, series, seriesList);
  std::vector<std::string> listing;
  const auto bytes = RunIsolated(path, [&] {
    Volume v = ReadDicomInProcess(path, series, nullptr);
    return EncodeVolume(v);
  });
  if (seriesList) {
    seriesList->clear();
    for (const auto& s : DecodeSeries(RunIsolated(path, [&] {
           return EncodeSeries(ListDicomSeriesInProcess(path));
         })))
      seriesList->push_back(s.uid);
  }
  return DecodeVolume(bytes);
}

}  // namespace io_detail

std::vector<SeriesInfo> ListDicomSeries(const std::string& path) {
  if (std::getenv("TARVELIN_DICOM_IN_PROCESS")) return io_detail::ListDicomSeriesInProcess(path);
  return io_detail::DecodeSeries(io_detail::RunIsolated(
      path, [&] { return io_detail::EncodeSeries(io_detail::ListDicomSeriesInProcess(path)); }));
}

void WriteDicomSeries(const Volume& v, const std::string& dir, const DicomWriteOptions& o) {
  QuietGdcm();
  std::error_code ec;
  if (!std::filesystem::is_directory(dir, ec)) throw InputError(dir + ": not a directory");
  if (!(o.slope != 0) || !std::isfinite(o.slope) || !std::isfinite(o.intercept))
    throw InputError("DICOM writer: invalid slope/intercept");
  gdcm::TransferSyntax ts = gdcm::TransferSyntax::ExplicitVRLittleEndian;
  bool change = false;
  if (o.transferSyntax == "implicit-le") ts = gdcm::TransferSyntax::ImplicitVRLittleEndian;
  else if (o.transferSyntax == "rle") ts = gdcm::TransferSyntax::RLELossless, change = true;
  else if (o.transferSyntax == "jpeg-lossless") ts = gdcm::TransferSyntax::JPEGLosslessProcess14_1, change = true;
  else if (o.transferSyntax == "jpeg-ls-lossless") ts = gdcm::TransferSyntax::JPEGLSLossless, change = true;
  else if (o.transferSyntax != "explicit-le")
    throw InputError("DICOM writer: unknown transfer syntax '" + o.transferSyntax + "'");
  if (v.width() > 65535 || v.height() > 65535 || v.voxelCount() == 0)
    throw InputError("DICOM writer: slice size does not fit DICOM Rows/Columns");
  gdcm::UIDGenerator uidGen;
  const std::string seriesUid = o.seriesUid.empty() ? std::string(uidGen.Generate()) : o.seriesUid;
  const std::string studyUid = uidGen.Generate();
  const std::string frameUid = uidGen.Generate();
  const Mat3& d = v.direction();
  const size_t perSlice = size_t(v.width()) * size_t(v.height());
  std::vector<int16_t> stored(perSlice);
  for (int32_t k = 0; k < v.slices(); ++k) {
    const int16_t* src = v.slice(k);
    for (size_t n = 0; n < perSlice; ++n) {
      const double s = std::round((double(src[n]) - o.intercept) / o.slope);
      stored[n] = int16_t(std::clamp(s, -32768.0, 32767.0));
    }
    gdcm::DataElement pixels(gdcm::Tag(0x7fe0, 0x0010));
    pixels.SetByteValue(reinterpret_cast<const char*>(stored.data()),
                        uint32_t(perSlice * sizeof(int16_t)));
    pixels.SetVR(gdcm::VR::OW);
    gdcm::Writer writer;
    gdcm::DataSet& ds = writer.GetFile().GetDataSet();
    if (change) {
      // Let GDCM's codecs encode the plain pixels; keep their element.
      gdcm::SmartPointer<gdcm::Image> im = new gdcm::Image;
      im->SetNumberOfDimensions(2);
      im->SetDimension(0, unsigned(v.width()));
      im->SetDimension(1, unsigned(v.height()));
      im->SetPixelFormat(gdcm::PixelFormat::INT16);
      im->SetPhotometricInterpretation(gdcm::PhotometricInterpretation::MONOCHROME2);
      im->SetTransferSyntax(gdcm::TransferSyntax::ExplicitVRLittleEndian);
      im->SetDataElement(pixels);
      gdcm::ImageChangeTransferSyntax changer;
      changer.SetTransferSyntax(ts);
      changer.SetInput(*im);
      if (!changer.Change()) throw InputError("DICOM writer: cannot encode " + o.transferSyntax);
      ds.Insert(changer.GetOutput().GetDataElement());
    } else {
      ds.Insert(pixels);
    }
    writer.GetFile().GetHeader().SetDataSetTransferSyntax(ts);
    auto put = [&](uint16_t g, uint16_t e, const std::string& value, gdcm::VR vr) {
      gdcm::DataElement de(gdcm::Tag(g, e));
      std::string val = value;
      if (val.size() % 2) val += vr == gdcm::VR::UI ? '\0' : ' ';
      de.SetByteValue(val.data(), uint32_t(val.size()));
      de.SetVR(vr);
      ds.Replace(de);
    };
    auto putUS = [&](uint16_t g, uint16_t e, uint16_t value) {
      gdcm::DataElement de(gdcm::Tag(g, e));
      de.SetByteValue(reinterpret_cast<const char*>(&value), 2);
      de.SetVR(gdcm::VR::US);
      ds.Replace(de);
    };
    auto num = [](double x) {
      char b[40];
      std::snprintf(b, sizeof b, "%.10g", x);
      return std::string(b);
    };
    const double along = v.slicePosition(k);
    Vec3 pos;
    for (int r = 0; r < 3; ++r) pos[size_t(r)] = v.origin()[size_t(r)] + d[size_t(r)][2] * along;
    const char* sop = o.modality == "MR" ? "1.2.840.10008.5.1.4.1.1.4" : "1.2.840.10008.5.1.4.1.1.2";
    put(0x0008, 0x0016, sop, gdcm::VR::UI);
    put(0x0008, 0x0018, uidGen.Generate(), gdcm::VR::UI);
    put(0x0008, 0x0060, o.modality, gdcm::VR::CS);
    put(0x0008, 0x103e, o.description, gdcm::VR::LO);
    put(0x0010, 0x0010, "Phantom^Tarvelin", gdcm::VR::PN);
    put(0x0018, 0x0050, num(v.spacing()[2]), gdcm::VR::DS);
    put(0x0020, 0x000d, studyUid, gdcm::VR::UI);
    put(0x0020, 0x000e, seriesUid, gdcm::VR::UI);
    put(0x0020, 0x0011, std::to_string(o.seriesNumber), gdcm::VR::IS);
    put(0x0020, 0x0013, std::to_string(k + 1), gdcm::VR::IS);
    put(0x0020, 0x0032, num(pos[0]) + "\\" + num(pos[1]) + "\\" + num(pos[2]), gdcm::VR::DS);
    put(0x0020, 0x0037,
        num(d[0][0]) + "\\" + num(d[1][0]) + "\\" + num(d[2][0]) + "\\" + num(d[0][1]) + "\\" +
            num(d[1][1]) + "\\" + num(d[2][1]),
        gdcm::VR::DS);
    put(0x0020, 0x0052, frameUid, gdcm::VR::UI);
    putUS(0x0028, 0x0002, 1);
    put(0x0028, 0x0004, "MONOCHROME2", gdcm::VR::CS);
    putUS(0x0028, 0x0010, uint16_t(v.height()));
    putUS(0x0028, 0x0011, uint16_t(v.width()));
    put(0x0028, 0x0030, num(v.spacing()[1]) + "\\" + num(v.spacing()[0]), gdcm::VR::DS);
    putUS(0x0028, 0x0100, 16);
    putUS(0x0028, 0x0101, 16);
    putUS(0x0028, 0x0102, 15);
    putUS(0x0028, 0x0103, 1);
    put(0x0028, 0x1052, num(o.intercept), gdcm::VR::DS);
    put(0x0028, 0x1053, num(o.slope), gdcm::VR::DS);
    if (o.windowWidth > 0) {
      put(0x0028, 0x1050, num(o.windowCenter), gdcm::VR::DS);
      put(0x0028, 0x1051, num(o.windowWidth), gdcm::VR::DS);
    }
    char name[64];
    std::snprintf(name, sizeof name, "slice_%04d.dcm", int(k));
    const std::string file = (std::filesystem::path(dir) / name).string();
    // Encoded in memory, then written whole through an OutputFile: a slice
    // under its final name is always complete.
    std::ostringstream encoded;
    writer.SetStream(encoded);
    if (!writer.Write()) throw InputError(file + ": cannot be encoded");
    const std::string bytes = std::move(encoded).str();
    try {
      WriteOutputFile(file, bytes.data(), bytes.size());
    } catch (const OutputError& e) {
      throw InputError(e.what());
    }
  }
  // Slices beyond this series' count, left by an earlier and longer series
  // written here, would reopen mixed with this one.
  try {
    RemoveStaleNumberedFiles(dir, "slice_", ".dcm", v.slices());
  } catch (const OutputError& e) {
    throw InputError(e.what());
  }
}

}  // namespace tarvelin::toolkit
