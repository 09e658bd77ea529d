// NRRD (.nrrd with attached data, .nhdr with a detached data file), raw or
// gzip encoding. Spatial metadata: "space" plus "space directions" and
// "space origin", or plain "spacings".
#include <charconv>
#include <cmath>
#include <filesystem>
#include <map>
#include <sstream>

#include "io_internal.h"

namespace tarvelin::toolkit::io_detail {

namespace {

// The lookup is exact, so the caller lowercases the text first; a spelling outside the table gives
// nullopt, which the reader turns into an unsupported-type error.
std::optional<SampleType> NrrdType(const std::string& t) {
  static const std::map<std::string, SampleType> kNames = {
      {"signed char", SampleType::kInt8},   {"int8", SampleType::kInt8},
      {"int8_t", SampleType::kInt8},        {"uchar", SampleType::kUint8},
      {"unsigned char", SampleType::kUint8}, {"uint8", SampleType::kUint8},
      {"uint8_t", SampleType::kUint8},      {"short", SampleType::kInt16},
      {"short int", SampleType::kInt16},    {"signed short", SampleType::kInt16},
      {"signed short int", SampleType::kInt16}, {"int16", SampleType::kInt16},
      {"int16_t", SampleType::kInt16},      {"ushort", SampleType::kUint16},
      {"unsigned short", SampleType::kUint16}, {"unsigned short int", SampleType::kUint16},
      {"uint16", SampleType::kUint16},      {"uint16_t", SampleType::kUint16},
      {"int", SampleType::kInt32},          {"signed int", SampleType::kInt32},
      {"int32", SampleType::kInt32},        {"int32_t", SampleType::kInt32},
      {"uint", SampleType::kUint32},        {"unsigned int", SampleType::kUint32},
      {"uint32", SampleType::kUint32},      {"uint32_t", SampleType::kUint32},
      {"longlong", SampleType::kInt64},     {"long long", SampleType::kInt64},
      {"long long int", SampleType::kInt64}, {"signed long long", SampleType::kInt64},
      {"signed long long int", SampleType::kInt64}, {"int64", SampleType::kInt64},
      {"int64_t", SampleType::kInt64},      {"ulonglong", SampleType::kUint64},
      {"unsigned long long", SampleType::kUint64}, {"unsigned long long int", SampleType::kUint64},
      {"uint64", SampleType::kUint64},      {"uint64_t", SampleType::kUint64},
      {"float", SampleType::kFloat32},      {"double", SampleType::kFloat64},
  };
  const auto it = kNames.find(t);
  if (it == kNames.end()) return std::nullopt;
  return it->second;
}

// Splits on runs of whitespace, so "256  256 40" gives three words and blank text gives none. The
// callers compare the word count with the dimension, which catches missing and surplus entries.
std::vector<std::string> Words(const std::string& s) {
  std::istringstream in(s);
  std::vector<std::string> w;
  std::string x;
  while (in >> x) w.push_back(x);
  return w;
}

// The whole trimmed text must be one number: from_chars stops at the first character it cannot
// use, so "1.5mm" leaves p short of e and is refused. from_chars also ignores the locale, and it
// refuses a leading plus sign.
bool ParseDouble(std::string_view s, double& out) {
  const std::string t = Trim(s);
  if (t.empty()) return false;
  const char* b = t.data();
  const char* e = b + t.size();
  auto [p, ec] = std::from_chars(b, e, out);
  return ec == std::errc() && p == e;
}

// Same whole-text rule as ParseDouble, so "12.0" is refused; a value outside int64_t fails through
// ec. The sign and range of the result are left to the caller.
bool ParseInt(std::string_view s, int64_t& out) {
  const std::string t = Trim(s);
  const char* b = t.data();
  const char* e = b + t.size();
  auto [p, ec] = std::from_chars(b, e, out);
  return !t.empty() && ec == std::errc() && p == e;
}

// "(a,b,c)" -> three numbers; false on anything else.
bool ParseVector(const std::string& s, Vec3& v) {
  const std::string t = Trim(s);
  if (t.size() < 2 || t.front() != '(' || t.back() != ')') return false;
  std::string body = t.substr(1, t.size() - 2);
  size_t start = 0;
  for (int c = 0; c < 3; ++c) {
    const size_t comma = body.find(',', start);
    // The first two numbers must be followed by a comma and the third must not: "(1,2)" fails at c
    // = 1 and "(1,2,3,4)" at c = 2.
    if ((c < 2) != (comma != std::string::npos)) return false;
    // For the last number comma is npos, so the length is huge and substr cuts it at the end of
    // body.
    if (!ParseDouble(std::string_view(body).substr(start, comma - start), v[size_t(c)]))
      return false;
    start = comma + 1;
  }
  return true;
}

// Vectors separated by spaces: "(1,0,0) (0,1,0) (0,0,1)" or "none".
std::vector<std::string> SplitVectors(const std::string& s) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    if (i >= s.size()) break;
    size_t j = i;
    // A parenthesised vector is kept whole even with spaces inside, as in "(1, 0, 0)". One that is
    // never closed runs to the end of the text, and ParseVector then refuses it.
    if (s[i] == '(') {
      j = s.find(')', i);
      j = j == std::string::npos ? s.size() : j + 1;
    } else {
      while (j < s.size() && !std::isspace(static_cast<unsigned char>(s[j]))) ++j;
    }
    out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

}  // namespace

namespace {

// `file`: the path whose first bytes `bytes` are (the header whole), so
// that raw data is read from the file itself, only as far as it is needed;
// empty: `bytes` holds everything.
Volume ReadNrrdFrom(std::span<const uint8_t> bytes, const std::string& what, const std::string& dir,
                    bool dataFilesBeside, const std::string& file) {
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (text.substr(0, 4) != "NRRD") throw InputError(what + ": not a NRRD file (no NRRD magic)");
  std::map<std::string, std::string> fields;
  size_t pos = text.find('\n');
  if (pos == std::string_view::npos) throw InputError(what + ": truncated NRRD header");
  ++pos;
  bool ended = false;
  while (pos < text.size()) {
    size_t eol = text.find('\n', pos);
    if (eol == std::string_view::npos) eol = text.size();
    std::string line(text.substr(pos, eol - pos));
    pos = std::min(text.size(), eol + 1);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) {
      ended = true;
      break;
    }
    if (line[0] == '#') continue;
    const size_t kv = line.find(":=");
    if (kv != std::string::npos) continue;  // key/value pairs carry no geometry we use
    const size_t colon = line.find(": ");
    if (colon == std::string::npos) throw InputError(what + ": malformed NRRD header line");
    std::string key = Lower(Trim(line.substr(0, colon)));
    if (key == "datafile") key = "data file";
    // teem refuses a field given twice; taking the last would silently
    // change what the file says.
    if (!fields.emplace(key, Trim(line.substr(colon + 2))).second)
      throw InputError(what + ": NRRD field '" + key + "' appears twice");
  }
  auto field = [&](const char* name) -> const std::string* {
    const auto it = fields.find(name);
    return it == fields.end() ? nullptr : &it->second;
  };
  std::string detached;
  if (const auto* f = field("data file")) detached = *f;
  if (!ended && detached.empty()) throw InputError(what + ": truncated NRRD header");

  ImageHeader h;
  const auto* type = field("type");
  if (!type) throw InputError(what + ": NRRD header has no type");
  const auto st = NrrdType(Lower(*type));
  if (!st) throw InputError(what + ": unsupported NRRD type '" + *type + "'");
  h.type = *st;
  int64_t ndim = 0;
  const auto* dimension = field("dimension");
  if (!dimension || !ParseInt(*dimension, ndim)) throw InputError(what + ": NRRD header has no dimension");
  if (ndim < 2 || ndim > 3)
    throw InputError(what + ": NRRD dimension " + std::to_string(ndim) + " is not 2 or 3");
  const auto* sizes = field("sizes");
  if (!sizes) throw InputError(what + ": NRRD header has no sizes");
  const auto sw = Words(*sizes);
  if (int64_t(sw.size()) != ndim) throw InputError(what + ": NRRD sizes do not match dimension");
  h.dims[2] = 1;
  for (size_t d = 0; d < sw.size(); ++d)
    if (!ParseInt(sw[d], h.dims[d])) throw InputError(what + ": bad NRRD size '" + sw[d] + "'");
  CheckVolumeDims(what, h.dims[0], h.dims[1], h.dims[2]);

  if (SampleBytes(h.type) > 1) {
    const auto* endian = field("endian");
    if (!endian) throw InputError(what + ": NRRD header has no endian");
    if (Lower(*endian) == "big") h.bigEndian = true;
    else if (Lower(*endian) != "little") throw InputError(what + ": bad NRRD endian '" + *endian + "'");
  }
  std::string encoding = "raw";
  if (const auto* e = field("encoding")) encoding = Lower(*e);
  const bool gzip = encoding == "gzip" || encoding == "gz";
  if (!gzip && encoding != "raw")
    throw InputError(what + ": unsupported NRRD encoding '" + encoding + "' (raw and gzip are read)");
  int64_t byteSkip = 0;
  if (const auto* b = field("byte skip"))
    if (!ParseInt(*b, byteSkip) || byteSkip < 0)
      throw InputError(what + ": unsupported NRRD byte skip '" + *b + "'");
  if (const auto* l = field("line skip"); l && Trim(*l) != "0")
    throw InputError(what + ": NRRD line skip is not supported");

  // Geometry.
  const auto* space = field("space");
  const auto* directions = field("space directions");
  if (space || directions) {
    // "space dimension: 3" with directions but no named space: the frame is
    // unknown, taken as LPS.
    const std::string sp = space ? Lower(*space) : std::string("lps");
    if (!space) h.notes.push_back("NRRD space directions without a named space: taken as LPS");
    bool flipX, flipY;
    if (sp == "left-posterior-superior" || sp == "lps") flipX = false, flipY = false;
    else if (sp == "right-anterior-superior" || sp == "ras") flipX = true, flipY = true;
    else if (sp == "left-anterior-superior" || sp == "las") flipX = false, flipY = true;
    else throw InputError(what + ": unsupported NRRD space '" + *space + "'");
    if (!directions) throw InputError(what + ": NRRD space without space directions");
    const auto vecs = SplitVectors(*directions);
    if (int64_t(vecs.size()) != ndim) throw InputError(what + ": NRRD space directions do not match dimension");
    Mat3 axes{};
    for (size_t d = 0; d < vecs.size(); ++d) {
      Vec3 v;
      if (!ParseVector(vecs[d], v)) throw InputError(what + ": bad NRRD space direction '" + vecs[d] + "'");
      for (int r = 0; r < 3; ++r) axes[size_t(r)][d] = v[size_t(r)];
    }
    if (ndim == 2) {
      // One slice: its normal, at unit spacing.
      const Vec3 a{axes[0][0], axes[1][0], axes[2][0]}, b{axes[0][1], axes[1][1], axes[2][1]};
      Vec3 nrm{a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
      const double len = std::sqrt(nrm[0] * nrm[0] + nrm[1] * nrm[1] + nrm[2] * nrm[2]);
      for (int r = 0; r < 3; ++r) axes[size_t(r)][2] = len > 0 ? nrm[size_t(r)] / len : 0;
    }
    if (flipX) for (int c = 0; c < 3; ++c) axes[0][size_t(c)] = -axes[0][size_t(c)];
    if (flipY) for (int c = 0; c < 3; ++c) axes[1][size_t(c)] = -axes[1][size_t(c)];
    SplitAxes(what, axes, h.direction, h.spacing);
    if (const auto* o = field("space origin")) {
      Vec3 org;
      if (!ParseVector(*o, org)) throw InputError(what + ": bad NRRD space origin");
      h.origin = {flipX ? -org[0] : org[0], flipY ? -org[1] : org[1], org[2]};
    }
  } else if (const auto* sp = field("spacings")) {
    const auto w = Words(*sp);
    if (int64_t(w.size()) != ndim) throw InputError(what + ": NRRD spacings do not match dimension");
    for (size_t d = 0; d < w.size(); ++d)
      if (!ParseDouble(w[d], h.spacing[d])) throw InputError(what + ": bad NRRD spacing '" + w[d] + "'");
    h.notes.push_back("no orientation in the NRRD header: axes taken as LPS");
  } else {
    h.notes.push_back("no spacing or orientation in the NRRD header: 1 mm, LPS assumed");
  }
  CheckSpacing(what, h.spacing);

  const auto payload = CheckedByteCount(h.dims, SampleBytes(h.type));
  if (!payload) throw InputError(what + ": image size overflows");
  std::vector<uint8_t> data;
  std::span<const uint8_t> body;
  if (!detached.empty()) {
    if (dir.empty()) throw InputError(what + ": detached NRRD data cannot be read here");
    if (detached == "LIST" || detached.find('%') != std::string::npos ||
        Words(detached).size() > 1)
      throw InputError(what + ": NRRD data split over several files is not supported");
    const std::string p = DataFilePath(what, dir, detached, dataFilesBeside);
    h.notes.push_back("data file: " + p);
    // Raw data: only the voxels, straight into the volume.
    if (!gzip) return ReadVolumeAt(h, p, uint64_t(byteSkip), what);
    if (auto v = ReadCompressedVolumeAt(h, p, 0, uint64_t(byteSkip), false, what)) return std::move(*v);
    data = ReadFile(p);
    body = data;
  } else if (!file.empty()) {
    if (!gzip) return ReadVolumeAt(h, file, uint64_t(pos) + uint64_t(byteSkip), what);
    if (auto v = ReadCompressedVolumeAt(h, file, uint64_t(pos), uint64_t(byteSkip), false, what))
      return std::move(*v);
    data = ReadFile(file);
    body = std::span<const uint8_t>(data).subspan(pos);
  } else {
    body = bytes.subspan(pos);
  }
  std::vector<uint8_t> inflated;
  if (gzip) {
    // byte skip applies to the decompressed data.
    inflated = Inflate(body, *payload + uint64_t(byteSkip), what, true);
    body = inflated;
  }
  if (uint64_t(byteSkip) > body.size())
    throw InputError(what + ": truncated: byte skip passes the end of the data");
  return BuildVolume(h, body.subspan(size_t(byteSkip)), what);
}

}  // namespace

// The empty file argument tells the reader that bytes is complete, so attached voxels are taken
// from memory. With an empty dir, a header naming a detached file is refused.
Volume ReadNrrdBytes(std::span<const uint8_t> bytes, const std::string& what,
                     const std::string& dir, bool dataFilesBeside) {
  return ReadNrrdFrom(bytes, what, dir, dataFilesBeside, "");
}

Volume ReadNrrd(const std::string& path, bool dataFilesBeside) {
  // A bare file name has an empty parent path. It becomes "." because ReadNrrdFrom takes an empty
  // dir as having no folder at all.
  const std::string dir = std::filesystem::path(path).parent_path().string().empty()
                              ? std::string(".")
                              : std::filesystem::path(path).parent_path().string();
  // The header is read first; the voxels come from the file only as far as
  // they are needed (trailing data is never read).
  const std::vector<uint8_t> head = ReadPrefix(path, 1 << 20);
  const std::string_view text(reinterpret_cast<const char*>(head.data()), head.size());
  // A blank line, with LF or CRLF ends, proves that the header lies whole within the prefix, since
  // parsing stops at the first one. Passing path then lets the reader fetch the voxels from the
  // file.
  if (text.find("\n\n") != std::string_view::npos || text.find("\n\r\n") != std::string_view::npos)
    return ReadNrrdFrom(head, path, dir, dataFilesBeside, path);
  // No blank line in the prefix: either a detached header that simply ends or a header longer than
  // the prefix. The whole file is parsed from memory instead.
  return ReadNrrdFrom(ReadFile(path), path, dir, dataFilesBeside, "");
}

}  // namespace tarvelin::toolkit::io_detail
