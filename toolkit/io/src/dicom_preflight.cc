// The DICOM preflight: checks a file's bytes before GDCM sees them, since
// GDCM allocates what a damaged length claims and stops the process on some
// inconsistent input. Needs no GDCM: the preamble test, the element-length
// walk (which also finds the transfer syntax and the pixel data fragments),
// the pixel claims against those fragments, and the cut-short test.
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>

#include "dicom_internal.h"

namespace tarvelin::toolkit::io_detail::dicom {

namespace {

// Sequences nested deeper than this are refused before GDCM reads them: its
// reader recurses once per level and overflows the stack on thousands.
constexpr size_t kMaxSequenceNesting = 64;

// What the values of a deflated data set other than its pixel data may
// inflate to, together: far beyond any header (a CT slice's is a few
// kilobytes, with private groups tens), far below what hurts.
constexpr uint64_t kDeflatedHeaderBytes = uint64_t(64) << 20;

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

}  // namespace

// GDCM pads a Pixel Data value cut short by the end of the file with zeros
// and only warns. For plain (not encapsulated) data, find the element's
// header near the end of the file and check that its whole value is there.
bool PixelDataCutShort(const std::string& path, uint32_t vl, const std::string& ts) {
  if (ts == uid::kDeflatedExplicitVrLittleEndian) return false;  // deflated stream
  const bool implicit = ts == uid::kImplicitVrLittleEndian;
  const bool big = ts == uid::kExplicitVrBigEndian;
  std::ifstream in(path, std::ios::binary);
  in.seekg(0, std::ios::end);
  const std::streamoff size = in.tellg();
  const std::streamoff window = std::min<std::streamoff>(size, std::streamoff(vl) + 4096);
  std::vector<uint8_t> tail(static_cast<size_t>(window));
  in.seekg(size - window);
  if (!in.read(reinterpret_cast<char*>(tail.data()), window)) return false;
  const uint16_t g = tag::kPixelData.group, e = tag::kPixelData.element;
  const uint8_t tag[4] = {uint8_t(big ? g >> 8 : g & 0xff), uint8_t(big ? g & 0xff : g >> 8),
                          uint8_t(big ? e >> 8 : e & 0xff), uint8_t(big ? e & 0xff : e >> 8)};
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
// the DICOM file preamble ("DICM" at byte 128), or raw data sets that open with a plausible group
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

namespace {

// A deflated data set, inflated as the walk asks for it: forward only,
// holding no more than the last stretch inflated, so that walking a stream
// costs time in proportion to it and memory not at all.
class InflatedDataSet {
 public:
  InflatedDataSet(std::ifstream& in, uint64_t at, const std::string& path)
      : in_(in), at_(at), path_(path) {
    if (inflateInit2(&z_, -15) != Z_OK) throw InputError(path + ": zlib initialisation failed");
  }
  ~InflatedDataSet() { inflateEnd(&z_); }
  InflatedDataSet(const InflatedDataSet&) = delete;
  InflatedDataSet& operator=(const InflatedDataSet&) = delete;

  // Up to `n` bytes from `pos` on (`pos` never before an earlier call's);
  // fewer where the data set ends.
  size_t Read(uint64_t pos, uint8_t* dst, size_t n) {
    Seek(pos);
    while (produced_ - pos < n && More()) {
    }
    if (produced_ < pos) return 0;
    const size_t got = size_t(std::min<uint64_t>(n, produced_ - pos));
    std::memcpy(dst, window_.data() + start_, got);
    return got;
  }
  // Whether the data set ends before `pos`.
  bool EndsBefore(uint64_t pos) {
    Seek(pos);
    return produced_ < pos;
  }

 private:
  static constexpr size_t kStretch = size_t(1) << 16;
  // Drops what lies before `pos`, inflating (and dropping) up to it.
  void Seek(uint64_t pos) {
    if (pos < base_) throw InputError(path_ + ": damaged DICOM file (its deflated data set loops back)");
    while (produced_ < pos) {
      start_ = window_.size();
      base_ = produced_;
      if (!More()) return;
    }
    start_ += size_t(pos - base_);
    base_ = pos;
  }
  // Inflates one stretch more; false at the end of the stream.
  bool More() {
    if (ended_) return false;
    window_.erase(window_.begin(), window_.begin() + std::ptrdiff_t(start_));
    start_ = 0;
    const size_t old = window_.size();
    window_.resize(old + kStretch);
    z_.next_out = window_.data() + old;
    z_.avail_out = uInt(kStretch);
    while (z_.avail_out > 0) {
      if (z_.avail_in == 0) {
        in_.clear();
        in_.seekg(std::streamoff(at_));
        in_.read(reinterpret_cast<char*>(input_), sizeof input_);
        const auto got = in_.gcount();
        if (got <= 0) {
          ended_ = true;  // cut short: the walk finds out where
          break;
        }
        at_ += uint64_t(got);
        z_.next_in = input_;
        z_.avail_in = uInt(got);
      }
      const int rc = inflate(&z_, Z_NO_FLUSH);
      if (rc == Z_STREAM_END) {
        ended_ = true;
        break;
      }
      if (rc != Z_OK && rc != Z_BUF_ERROR)
        throw InputError(path_ + ": damaged DICOM file (its deflated data set is corrupt)");
    }
    const size_t made = kStretch - z_.avail_out;
    window_.resize(old + made);
    produced_ += made;
    return made > 0 || !ended_;
  }

  std::ifstream& in_;
  uint64_t at_;  // file offset of the next compressed byte
  const std::string& path_;
  z_stream z_{};
  uint8_t input_[1 << 16];
  std::vector<uint8_t> window_;  // inflated bytes [base_, produced_) from start_ on
  size_t start_ = 0;
  uint64_t base_ = 0, produced_ = 0;
  bool ended_ = false;
};

}  // namespace

// Walks the elements of a file and checks that every defined length fits in
// what is left of it, before GDCM sees the file: GDCM allocates whatever a
// damaged length claims and can stop the process on inconsistent input.
// Sequences and items are walked into, of defined and undefined length, so
// their nesting depth is known; a defined-length item whose content does not
// parse is skipped whole (GDCM copes with those).
//
// A deflated data set is inflated and walked the same way. There the file's
// size bounds nothing (a few megabytes of zeros inflate to gigabytes that
// GDCM would hold), so the values are bounded instead by what the image
// needs: the pixel data by the image's own size, everything else together
// by kDeflatedHeaderBytes; a value beyond is refused from its length alone,
// before it is inflated.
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
  std::optional<InflatedDataSet> inflated;
  // Up to `n` bytes at `at`, from the file or the inflated data set.
  auto read = [&](uint64_t at, void* dst, size_t n) -> size_t {
    if (inflated) return inflated->Read(at, static_cast<uint8_t*>(dst), n);
    if (at >= size) return 0;
    n = size_t(std::min<uint64_t>(n, size - at));
    in.clear();
    in.seekg(std::streamoff(at));
    in.read(static_cast<char*>(dst), std::streamsize(n));
    return size_t(std::max<std::streamsize>(0, in.gcount()));
  };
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
  auto fail = [&](const std::string& m) -> ElementWalk { throw InputError(path + ": " + m); };
  // Deflated: the image's size as its top-level elements state it, and the
  // bytes of the values other than the pixel data so far.
  uint64_t rows = 0, columns = 0, bitsAllocated = 0, samples = 1, frames = 1;
  uint64_t headerBytes = 0;
  uint32_t lastTag = 0;
  while (true) {
    while (!open.empty() && open.back().end != kUndefined && pos >= open.back().end) close();
    uint8_t h[12];
    const size_t got = read(pos, h, 12);
    if (got == 0) {
      if (inflated && inflated->EndsBefore(pos))
        return fail("truncated or damaged DICOM file: the deflated data set ends inside element (" +
                    hex(lastTag) + ")");
      break;
    }
    if (got < 8) return fail("damaged DICOM file: " + std::to_string(got) + " stray bytes at the end");
    const bool inMeta = meta && h[0] == 0x02 && h[1] == 0x00;
    if (meta && !inMeta && ts.empty()) ts = uid::kExplicitVrLittleEndian;
    if (!inMeta && meta) {
      // Leaving the meta group: the rest is in the transfer syntax it named.
      meta = false;
      walk.transferSyntax = ts;
      if (ts == uid::kDeflatedExplicitVrLittleEndian) {
        // The rest is one raw deflate stream; walked in its own positions.
        inflated.emplace(in, pos, path);
        pos = 0;
        explicitVr = true;
        big = false;
        continue;
      }
      explicitVr = ts != uid::kImplicitVrLittleEndian;
      big = ts == uid::kExplicitVrBigEndian;
    }
    const bool b = big && !inMeta;
    auto u16 = [&](int o) { return b ? uint32_t(h[o] << 8 | h[o + 1]) : uint32_t(h[o] | h[o + 1] << 8); };
    auto u32 = [&](int o) {
      return b ? uint32_t(h[o]) << 24 | uint32_t(h[o + 1]) << 16 | uint32_t(h[o + 2]) << 8 | h[o + 3]
               : uint32_t(h[o]) | uint32_t(h[o + 1]) << 8 | uint32_t(h[o + 2]) << 16 |
                     uint32_t(h[o + 3]) << 24;
    };
    const uint32_t tag = u16(0) << 16 | u16(2);
    lastTag = tag;
    const bool inPixels = !open.empty() && open.back().kind == Kind::kPixels;
    uint64_t header = 8;
    uint32_t vl;
    bool isSequence = false, undefinedUn = false;
    if ((tag >> 16) == tag::kItemGroup || !explicitVr) {  // items, delimiters, implicit VR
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
        if (got < 12) return fail("damaged DICOM file: element (" + hex(tag) + ") is cut short");
        vl = u32(8);
        header = 12;
        isSequence = vr[0] == 'S' && vr[1] == 'Q';
        undefinedUn = vl == kUndefinedLength && vr[0] == 'U' && vr[1] == 'N';
      } else {
        vl = u16(6);
      }
    }
    pos += header;
    if (!inflated && vl != kUndefinedLength && vl > size - pos)
      return fail("truncated or damaged DICOM file: element (" + hex(tag) + ") claims " +
                  std::to_string(vl) + " bytes, " + std::to_string(size - pos) + " remain");
    // What GDCM will hold of this element, if it is a value (not a
    // sequence or item, whose contents are walked and counted in turn).
    auto holds = [&](uint64_t bytes) {
      walk.valueBytes += bytes;
      if (tag == tag::kPixelData.key() && open.empty()) walk.pixelBytes = bytes;
      if (!inflated) return;
      const bool pixels = tag == tag::kPixelData.key() && open.empty();
      const uint64_t image = rows * columns * frames * samples * ((bitsAllocated + 7) / 8);
      if (pixels && image > 0) {
        if (bytes > image + 1)
          fail("deflated data set holds more than the image needs: Pixel Data of " +
               std::to_string(bytes) + " bytes for a " + std::to_string(columns) + "x" +
               std::to_string(rows) + " image of " + std::to_string(image) + " bytes (refused before inflating it)");
        return;
      }
      headerBytes += bytes;
      if (headerBytes > kDeflatedHeaderBytes)
        fail("deflated data set holds more than the image needs: element (" + hex(tag) + ") of " +
             std::to_string(bytes) + " bytes takes its elements besides the pixel data past " +
             std::to_string(kDeflatedHeaderBytes >> 20) + " MiB (refused before inflating it)");
    };
    if (tag == tag::kSequenceDelimiter.key()) {  // sequence delimiter: closes the sequence (or pixel data)
      while (!open.empty() && open.back().end == kUndefined && open.back().kind == Kind::kItem) close();
      if (!open.empty() && open.back().end == kUndefined) close();
      continue;
    }
    if (tag == tag::kItemDelimiter.key()) {  // item delimiter
      if (!open.empty() && open.back().end == kUndefined && open.back().kind == Kind::kItem) close();
      continue;
    }
    if (tag == tag::kItem.key()) {
      if (inPixels) {  // a fragment: bytes, not a data set
        if (vl == kUndefinedLength)
          return fail("damaged DICOM file: a pixel data fragment has no defined length");
        holds(vl);
        if (open.size() == 1) walk.fragments.emplace_back(pos, vl);
        pos += vl;
        continue;
      }
      open.push_back({Kind::kItem, vl == kUndefinedLength ? kUndefined : pos + vl, explicitVr});
      continue;
    }
    if ((tag >> 16) == tag::kItemGroup) {  // any other item-group tag: skip its value
      if (vl != kUndefinedLength) {
        holds(vl);
        pos += vl;
      }
      continue;
    }
    if (tag == tag::kTransferSyntaxUid.key() && inMeta && vl < 128) {
      std::string v(vl, '\0');
      read(pos, v.data(), vl);
      ts = Trim(std::string(v.c_str()));
    }
    if (inflated && open.empty() && vl <= 16 && (tag >> 16) == tag::kRows.group) {
      // The image's size, for bounding its pixel data.
      uint8_t v[16] = {};
      const size_t n = read(pos, v, vl);
      const uint64_t us = n >= 2 ? uint64_t(v[0] | v[1] << 8) : 0;
      if (tag == tag::kRows.key()) rows = us;
      if (tag == tag::kColumns.key()) columns = us;
      if (tag == tag::kBitsAllocated.key()) bitsAllocated = us;
      if (tag == tag::kSamplesPerPixel.key()) samples = std::max<uint64_t>(1, us);
      if (tag == tag::kNumberOfFrames.key())
        frames = uint64_t(std::clamp(std::atoll(std::string(reinterpret_cast<char*>(v), n).c_str()),
                                     1LL, 1LL << 31));
    }
    if (vl == kUndefinedLength) {
      if (tag == tag::kPixelData.key()) {
        if (inflated) return fail("damaged DICOM file: encapsulated pixel data in a deflated data set");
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
      if (!isSequence && !explicitVr && vl >= 8 && (tag >> 16) != tag::kPixelData.group) {
        uint8_t first[4] = {};
        read(pos, first, 4);
        isSequence = b ? (first[0] == 0xFF && first[1] == 0xFE && first[2] == 0xE0 && first[3] == 0x00)
                       : (first[0] == 0xFE && first[1] == 0xFF && first[2] == 0x00 && first[3] == 0xE0);
      }
      if (!isSequence || vl == 0) {
        holds(vl);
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

// Checks what a slice's header claims about its pixels against the bytes
// that hold them, before GDCM decodes anything: GDCM allocates the decoded
// size the header states and stops the process (division by zero, abort) on
// some inconsistent claims.
void CheckPixelClaims(const SliceInfo& s, int64_t frames, const std::string& where) {
  auto fail = [&](const std::string& m) { throw InputError(where + ": " + m); };
  const std::string& p = s.photometric;
  if (!p.empty() && p != "MONOCHROME1" && p != "MONOCHROME2")
    fail("unsupported pixel format: photometric interpretation " + p + " (greyscale images only)");
  if (s.bitsAllocated != 0 && s.bitsAllocated != 8 && s.bitsAllocated != 16 &&
      s.bitsAllocated != 32 && s.bitsAllocated != 64)
    fail("unsupported pixel format: Bits Allocated " + std::to_string(s.bitsAllocated) +
           " (8, 16, 32 or 64 only)");
  if (!s.encapsulated) return;
  // Encapsulated: the first item is the basic offset table, then at least
  // one fragment per frame, none of them empty.
  if (s.fragments.size() < 2) fail("encapsulated pixel data holds no fragments");
  const size_t fragments = s.fragments.size() - 1;
  for (size_t n = 1; n < s.fragments.size(); ++n)
    if (s.fragments[n].second == 0) fail("encapsulated pixel data holds an empty fragment");
  if (frames > 0 && uint64_t(frames) > fragments)
    fail(std::to_string(frames) + " frames claimed, but the pixel data holds " +
           std::to_string(fragments) + " fragment(s)");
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
  if (ts == uid::kRleLossless) {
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
      if (length < 64 || h.size() < 64) fail("RLE header" + which + " is cut short");
      const uint32_t count = LoadLE32(h.data());
      if (count == 0 || count > 15 || count != expected)
        fail("RLE header" + which + " lists " + std::to_string(count) + " segments, the image needs " +
               std::to_string(expected));
      for (uint32_t k = 0; k < count; ++k) {
        const uint32_t begin = LoadLE32(h.data() + 4 + 4 * k);
        const uint32_t end = k + 1 < count ? LoadLE32(h.data() + 8 + 4 * k) : length;
        if (begin < 64 || end < begin || end > length)
          fail("RLE segment offsets" + which + " are damaged");
        if (uint64_t(end - begin) * 64 < pixels)
          fail("RLE segment " + std::to_string(k) + which + " holds " + std::to_string(end - begin) +
                 " bytes, too few for " + std::to_string(s.columns) + "x" + std::to_string(s.rows) +
                 " pixels");
      }
    }
    return;
  }
  const bool jpeg = StartsWith(ts, uid::kJpegFamilyPrefix);
  if (jpeg) {
    // JPEG, JPEG-LS and JPEG 2000 state their own size: it must be the
    // header's, or GDCM sizes its buffer from a claim the data cannot back.
    const auto [at, length] = s.fragments[1];
    const auto size = CodestreamSize(read(at, std::min<uint32_t>(length, 65536)));
    if (size && (size->first != uint64_t(s.columns) || size->second != uint64_t(s.rows)) &&
        size->second != 0)
      fail("compressed image is " + std::to_string(size->first) + "x" + std::to_string(size->second) +
             ", the header says " + std::to_string(s.columns) + "x" + std::to_string(s.rows));
  }
}

}  // namespace tarvelin::toolkit::io_detail::dicom
