// MetaImage: .mha (header and data in one file) and .mhd with a separate data
// file; raw or zlib-compressed. Coordinates are LPS. TransformMatrix lists the
// direction of each axis in turn.
#include <charconv>
#include <cmath>
#include <filesystem>
#include <map>
#include <sstream>

#include "io_internal.h"

namespace tarvelin::toolkit::io_detail {

namespace {

// Exact, case-sensitive lookup. MET_LONG and MET_ULONG give 32-bit samples whatever the host's
// long is; only the LONG_LONG names give 64 bits. An unknown name returns nullopt so that the
// caller can quote it in its error.
std::optional<SampleType> MetType(const std::string& t) {
  static const std::map<std::string, SampleType> kNames = {
      {"MET_CHAR", SampleType::kInt8},     {"MET_UCHAR", SampleType::kUint8},
      {"MET_SHORT", SampleType::kInt16},   {"MET_USHORT", SampleType::kUint16},
      {"MET_INT", SampleType::kInt32},     {"MET_UINT", SampleType::kUint32},
      {"MET_LONG", SampleType::kInt32},    {"MET_ULONG", SampleType::kUint32},
      {"MET_LONG_LONG", SampleType::kInt64}, {"MET_ULONG_LONG", SampleType::kUint64},
      {"MET_FLOAT", SampleType::kFloat32}, {"MET_DOUBLE", SampleType::kFloat64},
  };
  const auto it = kNames.find(t);
  if (it == kNames.end()) return std::nullopt;
  return it->second;
}

// Splits on whitespace and requires every word to be a number to its last character, so "1.5mm"
// throws instead of reading as 1.5. An empty value gives an empty vector, so callers must check
// the count before indexing.
std::vector<double> Numbers(const std::string& what, const std::string& key, const std::string& s) {
  std::vector<double> out;
  std::istringstream in(s);
  std::string w;
  while (in >> w) {
    double v = 0;
    auto [p, ec] = std::from_chars(w.data(), w.data() + w.size(), v);
    if (ec != std::errc() || p != w.data() + w.size())
      throw InputError(what + ": bad number '" + w + "' in " + key);
    out.push_back(v);
  }
  return out;
}

// Any other spelling, "yes" included, counts as false.
bool IsTrue(const std::string& s) {
  const std::string l = Lower(s);
  return l == "true" || l == "1";
}

}  // namespace

namespace {

// `file`: the path whose first bytes `bytes` are (the header whole), so
// that raw data is read from the file itself, only as far as it is needed;
// empty: `bytes` holds everything.
Volume ReadMetaImageFrom(std::span<const uint8_t> bytes, const std::string& what,
                         const std::string& dir, bool dataFilesBeside, const std::string& file) {
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  std::map<std::string, std::string> fields;
  size_t pos = 0;
  bool sawDataFile = false;
  while (pos < text.size() && !sawDataFile) {
    size_t eol = text.find('\n', pos);
    if (eol == std::string_view::npos) eol = text.size();
    const std::string line = Trim(text.substr(pos, eol - pos));
    pos = std::min(text.size(), eol + 1);
    if (line.empty()) continue;
    const size_t eq = line.find('=');
    if (eq == std::string::npos) throw InputError(what + ": malformed MetaImage header line");
    const std::string key = Trim(line.substr(0, eq));
    fields[key] = Trim(line.substr(eq + 1));
    // ElementDataFile is always the last header line.
    if (key == "ElementDataFile") sawDataFile = true;
  }
  if (!sawDataFile) throw InputError(what + ": not a MetaImage header (no ElementDataFile)");
  auto field = [&](const char* name) -> const std::string* {
    const auto it = fields.find(name);
    return it == fields.end() ? nullptr : &it->second;
  };
  if (const auto* o = field("ObjectType"); o && Lower(*o) != "image")
    throw InputError(what + ": MetaImage object type '" + *o + "' is not an image");
  const auto* nd = field("NDims");
  if (!nd) throw InputError(what + ": MetaImage header has no NDims");
  const auto ndv = Numbers(what, "NDims", *nd);
  if (ndv.size() != 1 || (ndv[0] != 2 && ndv[0] != 3))
    throw InputError(what + ": MetaImage NDims must be 2 or 3");
  const size_t ndim = size_t(ndv[0]);
  ImageHeader h;
  const auto* ds = field("DimSize");
  if (!ds) throw InputError(what + ": MetaImage header has no DimSize");
  const auto dims = Numbers(what, "DimSize", *ds);
  if (dims.size() != ndim) throw InputError(what + ": DimSize does not match NDims");
  h.dims[2] = 1;
  for (size_t d = 0; d < ndim; ++d) {
    if (dims[d] != std::floor(dims[d]) || dims[d] > 9e18 || dims[d] < -9e18)
      throw InputError(what + ": bad DimSize");
    h.dims[d] = int64_t(dims[d]);
  }
  CheckVolumeDims(what, h.dims[0], h.dims[1], h.dims[2]);
  const auto* et = field("ElementType");
  if (!et) throw InputError(what + ": MetaImage header has no ElementType");
  const auto st = MetType(*et);
  if (!st) throw InputError(what + ": unsupported MetaImage element type '" + *et + "'");
  h.type = *st;
  if (const auto* ch = field("ElementNumberOfChannels"); ch && Trim(*ch) != "1")
    throw InputError(what + ": MetaImage with several channels per voxel is not supported");
  for (const char* k : {"BinaryDataByteOrderMSB", "ElementByteOrderMSB"})
    if (const auto* b = field(k)) h.bigEndian = IsTrue(*b);

  const char* spacingKey = field("ElementSpacing") ? "ElementSpacing" : "ElementSize";
  if (const auto* sp = field(spacingKey)) {
    const auto s = Numbers(what, spacingKey, *sp);
    if (s.size() != ndim) throw InputError(what + ": " + spacingKey + " does not match NDims");
    for (size_t d = 0; d < ndim; ++d) h.spacing[d] = s[d];
  }
  CheckSpacing(what, h.spacing);
  for (const char* k : {"Offset", "Position", "Origin"})
    if (const auto* o = field(k)) {
      const auto v = Numbers(what, k, *o);
      if (v.size() != ndim) throw InputError(what + ": " + k + " does not match NDims");
      for (size_t d = 0; d < ndim; ++d) h.origin[d] = v[d];
    }
  for (const char* k : {"TransformMatrix", "Rotation", "Orientation"})
    if (const auto* m = field(k)) {
      const auto v = Numbers(what, k, *m);
      if (v.size() != ndim * ndim) throw InputError(what + ": " + k + " does not match NDims");
      Mat3 axes = kIdentityDirection;
      for (size_t a = 0; a < ndim; ++a)
        for (size_t r = 0; r < ndim; ++r) axes[r][a] = v[a * ndim + r];
      Vec3 unit;
      SplitAxes(what, axes, h.direction, unit);
    }
  const bool compressed = field("CompressedData") && IsTrue(*field("CompressedData"));
  int64_t headerSize = 0;
  if (const auto* hs = field("HeaderSize")) {
    const auto v = Numbers(what, "HeaderSize", *hs);
    if (v.size() != 1 || v[0] != std::floor(v[0]) || v[0] < -1 || v[0] > 9e18)
      throw InputError(what + ": bad HeaderSize");
    headerSize = int64_t(v[0]);
  }

  const auto payload = CheckedByteCount(h.dims, SampleBytes(h.type));
  if (!payload) throw InputError(what + ": image size overflows");
  const std::string& dataFile = *field("ElementDataFile");
  std::vector<uint8_t> external;
  std::span<const uint8_t> body;
  // Raw voxels in a file: read straight into the volume, nothing else.
  auto rawFromFile = [&](const std::string& path, uint64_t start, bool local) {
    const uint64_t size = FileSize(path);
    uint64_t at = start;
    if (headerSize == -1) {
      if (*payload > size - std::min(size, start)) throw InputError(what + ": truncated data");
      at = size - *payload;
    } else if (headerSize > 0) {
      if (uint64_t(headerSize) > size - std::min(size, start)) throw InputError(what + ": truncated data");
      at = start + uint64_t(headerSize);
    }
    if (!local && size - std::min(size, at) > *payload)
      throw InputError(what + ": data file holds " + std::to_string(size - at) +
                       " bytes, more than the " + std::to_string(*payload) + " the header describes");
    return ReadVolumeAt(h, path, at, what);
  };
  if (dataFile == "LOCAL") {
    if (!file.empty() && !compressed) return rawFromFile(file, pos, true);
    if (!file.empty()) {
      if (auto v = ReadCompressedVolumeAt(h, file, uint64_t(pos) + uint64_t(std::max<int64_t>(0, headerSize)),
                                          0, true, what))
        return std::move(*v);
      external = ReadFile(file);
      body = std::span<const uint8_t>(external).subspan(pos);
    } else {
      body = bytes.subspan(pos);
    }
  } else {
    if (dir.empty()) throw InputError(what + ": separate MetaImage data cannot be read here");
    // LIST and "pattern%03d.raw first last step" name several files; any
    // other value is one file name, spaces included.
    if (dataFile == "LIST" || dataFile.find('%') != std::string::npos)
      throw InputError(what + ": MetaImage data split over several files is not supported");
    const std::string p = DataFilePath(what, dir, dataFile, dataFilesBeside);
    h.notes.push_back("data file: " + p);
    if (!compressed) return rawFromFile(p, 0, false);
    if (auto v = ReadCompressedVolumeAt(h, p, uint64_t(std::max<int64_t>(0, headerSize)), 0, true, what))
      return std::move(*v);
    external = ReadFile(p);
    body = external;
  }
  std::vector<uint8_t> inflated;
  if (compressed) {
    if (headerSize > 0) {
      if (uint64_t(headerSize) > body.size()) throw InputError(what + ": truncated data");
      body = body.subspan(size_t(headerSize));
    }
    inflated = Inflate(body, *payload, what);
    body = inflated;
  } else if (headerSize == -1) {
    if (*payload > body.size()) throw InputError(what + ": truncated data");
    body = body.subspan(body.size() - size_t(*payload));
  } else if (headerSize > 0) {
    if (uint64_t(headerSize) > body.size()) throw InputError(what + ": truncated data");
    body = body.subspan(size_t(headerSize));
  }
  if (!compressed && body.size() > *payload && dataFile != "LOCAL")
    throw InputError(what + ": data file holds " + std::to_string(body.size()) +
                     " bytes, more than the " + std::to_string(*payload) + " the header describes");
  return BuildVolume(h, body, what);
}

}  // namespace

Volume ReadMetaImageBytes(std::span<const uint8_t> bytes, const std::string& what,
                          const std::string& dir, bool dataFilesBeside) {
  return ReadMetaImageFrom(bytes, what, dir, dataFilesBeside, "");
}

Volume ReadMetaImage(const std::string& path, bool dataFilesBeside) {
  const std::string d = std::filesystem::path(path).parent_path().string();
  // A bare file name has no parent folder; "." stands in because an empty dir would make
  // ReadMetaImageFrom refuse separate data.
  const std::string dir = d.empty() ? "." : d;
  // The header first (it ends with the ElementDataFile line); the voxels
  // come from the file only as far as they are needed.
  const std::vector<uint8_t> head = ReadPrefix(path, 1 << 20);
  const std::string_view text(reinterpret_cast<const char*>(head.data()), head.size());
  // Both the key and its line end must lie within the first 1 MiB, or the data file name and the
  // voxel offset could be cut short. Otherwise the whole file is loaded and parsed from memory.
  const size_t key = text.find("ElementDataFile");
  if (key != std::string_view::npos && text.find('\n', key) != std::string_view::npos)
    return ReadMetaImageFrom(head, path, dir, dataFilesBeside, path);
  return ReadMetaImageFrom(ReadFile(path), path, dir, dataFilesBeside, "");
}

}  // namespace tarvelin::toolkit::io_detail
