#include <zlib.h>
#if defined(__unix__) || defined(__APPLE__)
#include <sys/resource.h>
#endif

#include <algorithm>
#include <bit>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <limits>
#include <sstream>
#include <system_error>
#include <filesystem>

#include "io_internal.h"

namespace tarvelin::toolkit::io_detail {

namespace {

// `bytes` must equal the size of the C++ type that ConvertToInt16 uses for the same `type`, since
// the readers size their buffers by one and the loop steps by the other.
struct TypeInfo {
  SampleType type;
  std::string_view name;
  size_t bytes;
};
// A new sample type needs a row here as well as a case in ConvertToInt16. Without the row
// SampleBytes gives 0, and a byte count computed from it is 0 too.
constexpr TypeInfo kTypes[] = {
    {SampleType::kInt8, "int8", 1},     {SampleType::kUint8, "uint8", 1},
    {SampleType::kInt16, "int16", 2},   {SampleType::kUint16, "uint16", 2},
    {SampleType::kInt32, "int32", 4},   {SampleType::kUint32, "uint32", 4},
    {SampleType::kInt64, "int64", 8},   {SampleType::kUint64, "uint64", 8},
    {SampleType::kFloat32, "float32", 4}, {SampleType::kFloat64, "float64", 8},
};

// Copies through memcpy because `p` may have any alignment. If file and host order differ, the
// bytes are taken lowest first and pushed up: 0x1234 gives r = 0x34, then 0x3412.
template <typename U>
U LoadUnsigned(const uint8_t* p, bool bigEndian) {
  U u;
  std::memcpy(&u, p, sizeof(U));
  if constexpr (sizeof(U) > 1) {
    const bool hostBig = std::endian::native == std::endian::big;
    if (hostBig != bigEndian) {
      U r = 0;
      for (size_t b = 0; b < sizeof(U); ++b) r = U((r << 8) | ((u >> (8 * b)) & 0xFF));
      u = r;
    }
  }
  return u;
}

// One sample as double (exact for every integer type up to 32 bits).
template <typename T>
double LoadAs(const uint8_t* p, bool bigEndian) {
  // Floating types are loaded as an unsigned integer of the same width, so that any byte swap is
  // finished before the bits are read as a number.
  if constexpr (std::is_same_v<T, float>) {
    return double(std::bit_cast<float>(LoadUnsigned<uint32_t>(p, bigEndian)));
  } else if constexpr (std::is_same_v<T, double>) {
    return std::bit_cast<double>(LoadUnsigned<uint64_t>(p, bigEndian));
  } else {
    using U = std::make_unsigned_t<T>;
    // The bit_cast restores the sign: the bytes of 0xFFFE loaded as int16 become -2.
    return double(std::bit_cast<T>(LoadUnsigned<U>(p, bigEndian)));
  }
}

// `dst` may be the same memory as `src` when T is 2 bytes wide, as ReadVolumeAt uses it: sample n
// is read before dst[n] is written. With a 1-byte T that would overwrite samples not yet read.
template <typename T>
ConvertResult ConvertTyped(const uint8_t* src, size_t count, bool bigEndian, double slope,
                           double inter, int16_t* dst) {
  ConvertResult r;
  const bool identity = slope == 1.0 && inter == 0.0;
  for (size_t n = 0; n < count; ++n, src += sizeof(T)) {
    double v = LoadAs<T>(src, bigEndian);
    if (!identity) v = v * slope + inter;
    // Tested before the range checks because every comparison with NaN is false: the value would
    // pass both and reach the int16 cast, which is undefined for it.
    if (std::isnan(v)) {
      ++r.nan;
      dst[n] = 0;
      continue;
    }
    // Halves go away from zero (2.5 to 3, -2.5 to -3). `rounded` is set by a lost fraction and not
    // by clamping: 40000 counts only as clamped, while 32767.4 becomes 32767 and counts only as
    // rounded.
    double rv = std::round(v);
    if (rv != v) r.rounded = true;
    if (rv < -32768.0) {
      ++r.clamped;
      rv = -32768.0;
    } else if (rv > 32767.0) {
      ++r.clamped;
      rv = 32767.0;
    }
    dst[n] = int16_t(rv);
  }
  return r;
}

}  // namespace

// The match is exact and case-sensitive; an unknown name gives nullopt, so the caller words the
// error.
std::optional<SampleType> ParseSampleType(std::string_view name) {
  for (const TypeInfo& t : kTypes)
    if (t.name == name) return t.type;
  return std::nullopt;
}

std::string_view SampleTypeName(SampleType type) {
  for (const TypeInfo& t : kTypes)
    if (t.type == type) return t.name;
  return "?";
}

size_t SampleBytes(SampleType type) {
  for (const TypeInfo& t : kTypes)
    if (t.type == type) return t.bytes;
  return 0;
}

// Bytes for all dimensions together, or nullopt for a dimension of zero or less or a product above
// the int64 maximum. Dividing the limit before each multiplication keeps the product from
// wrapping. 512 x 512 x 300 samples of 2 bytes give 157,286,400.
std::optional<uint64_t> CheckedByteCount(std::span<const int64_t> dims, size_t sampleBytes) {
  constexpr uint64_t kMax = uint64_t(std::numeric_limits<int64_t>::max());
  uint64_t n = sampleBytes;
  for (int64_t d : dims) {
    if (d <= 0) return std::nullopt;
    if (n > kMax / uint64_t(d)) return std::nullopt;
    n *= uint64_t(d);
  }
  return n;
}

// Must pass before the dimensions are cast to the int32 sizes a Volume stores.
void CheckVolumeDims(const std::string& what, int64_t nx, int64_t ny, int64_t nz) {
  const int64_t d[3] = {nx, ny, nz};
  for (int64_t n : d)
    if (n <= 0)
      throw InputError(what + ": dimension " + std::to_string(n) + " is not positive");
  for (int64_t n : d)
    if (n > std::numeric_limits<int32_t>::max())
      throw InputError(what + ": dimension " + std::to_string(n) + " is too large");
  // Counts the int16 voxels of the volume to be made, whatever the file's sample type. The
  // ptrdiff_t limit matters where pointers are 32 bits wide and the int64 limit alone would let
  // too much through.
  auto bytes = CheckedByteCount(d, sizeof(int16_t));
  if (!bytes || *bytes > uint64_t(std::numeric_limits<ptrdiff_t>::max()))
    throw InputError(what + ": size " + std::to_string(nx) + "x" + std::to_string(ny) + "x" +
                     std::to_string(nz) + " overflows");
}

// Chooses the type once per call so that the loop over samples has no branch on it. `src` must
// hold `count` samples and `dst` must have room for `count` values; neither is checked here.
ConvertResult ConvertToInt16(const uint8_t* src, size_t count, SampleType type, bool bigEndian,
                             double slope, double inter, int16_t* dst) {
  switch (type) {
    case SampleType::kInt8: return ConvertTyped<int8_t>(src, count, bigEndian, slope, inter, dst);
    case SampleType::kUint8: return ConvertTyped<uint8_t>(src, count, bigEndian, slope, inter, dst);
    case SampleType::kInt16: return ConvertTyped<int16_t>(src, count, bigEndian, slope, inter, dst);
    case SampleType::kUint16:
      return ConvertTyped<uint16_t>(src, count, bigEndian, slope, inter, dst);
    case SampleType::kInt32: return ConvertTyped<int32_t>(src, count, bigEndian, slope, inter, dst);
    case SampleType::kUint32:
      return ConvertTyped<uint32_t>(src, count, bigEndian, slope, inter, dst);
    case SampleType::kInt64: return ConvertTyped<int64_t>(src, count, bigEndian, slope, inter, dst);
    case SampleType::kUint64:
      return ConvertTyped<uint64_t>(src, count, bigEndian, slope, inter, dst);
    case SampleType::kFloat32: return ConvertTyped<float>(src, count, bigEndian, slope, inter, dst);
    case SampleType::kFloat64: return ConvertTyped<double>(src, count, bigEndian, slope, inter, dst);
  }
  // Reached only by a value that is none of the cases above; `dst` is then left as it was.
  return {};
}

// Appends to the notes already there. Unscaled int16 gets no conversion note, whereas uint16 with
// slope 1 and intercept -1024 gives "values: uint16 * 1 + -1024 converted to int16". The clamp and
// NaN warnings do not depend on that note.
void NoteConversion(Volume& v, const ConvertResult& r, SampleType type, double slope,
                    double inter) {
  std::ostringstream s;
  if (type != SampleType::kInt16 || slope != 1.0 || inter != 0.0) {
    s << "values: " << SampleTypeName(type);
    if (slope != 1.0 || inter != 0.0) s << " * " << slope << " + " << inter;
    s << " converted to int16" << (r.rounded ? " (rounded to nearest)" : "");
    v.notes.push_back(s.str());
  }
  if (r.clamped) {
    v.notes.push_back("warning: " + std::to_string(r.clamped) +
                      " values outside int16 were clamped to -32768..32767");
  }
  if (r.nan) v.notes.push_back("warning: " + std::to_string(r.nan) + " NaN values set to 0");
}

// Reads the whole file into memory. The tests run from missing to directory to not regular, so the
// message names the most specific reason. An empty file gives an empty vector.
std::vector<uint8_t> ReadFile(const std::string& path) {
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) throw InputError(path + ": no such file or directory");
  if (std::filesystem::is_directory(path, ec)) throw InputError(path + ": is a directory");
  // Only regular files: a FIFO would block the reader for ever, a device
  // never ends.
  if (!std::filesystem::is_regular_file(path, ec)) throw InputError(path + ": not a regular file");
  std::ifstream in(path, std::ios::binary);
  if (!in) throw InputError(path + ": cannot be opened for reading");
  in.seekg(0, std::ios::end);
  const std::streamoff size = in.tellg();
  // tellg gives -1 on failure, which would become a huge size in the cast below.
  if (size < 0) throw InputError(path + ": cannot determine its size");
  in.seekg(0, std::ios::beg);
  std::vector<uint8_t> bytes(static_cast<size_t>(size));
  if (size > 0 && !in.read(reinterpret_cast<char*>(bytes.data()), size))
    throw InputError(path + ": read failed");
  return bytes;
}

uint64_t FileSize(const std::string& path) {
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) throw InputError(path + ": no such file or directory");
  if (std::filesystem::is_directory(path, ec)) throw InputError(path + ": is a directory");
  if (!std::filesystem::is_regular_file(path, ec)) throw InputError(path + ": not a regular file");
  // On failure file_size returns the largest uintmax_t, so `ec` has to be looked at before `n` is
  // used.
  const auto n = std::filesystem::file_size(path, ec);
  if (ec) throw InputError(path + ": cannot determine its size");
  return n;
}

// An absolute `name` is taken as it stands, a relative one is joined to `dir`. The path returned
// is that joined one; the link-resolved forms serve only the comparison.
std::string DataFilePath(const std::string& what, const std::string& dir, const std::string& name,
                         bool beside) {
  namespace fs = std::filesystem;
  const fs::path p = fs::path(name).is_absolute() ? fs::path(name) : fs::path(dir) / name;
  if (beside) {
    // Links resolved on both sides: a link beside the header that leads out
    // is outside too.
    std::error_code ec;
    const fs::path folder = fs::weakly_canonical(fs::path(dir), ec);
    const fs::path file = fs::weakly_canonical(p, ec);
    // Compares whole path components, not characters, so a folder ending in "scan" does not match
    // a file under "scan2".
    const auto [f, g] = std::mismatch(folder.begin(), folder.end(), file.begin(), file.end());
    if (ec || f != folder.end() || g == file.end())
      throw InputError(what + ": data file " + name +
                       " lies outside the header's folder (data files are read only beside it)");
  }
  return p.string();
}

bool IsGzip(std::span<const uint8_t> bytes) {
  return bytes.size() >= 2 && bytes[0] == 0x1F && bytes[1] == 0x8B;
}

// Inflates gzip or zlib data into at most `limit` bytes. Once `limit` is reached, prefixOnly drops
// the rest and peek stops there at once; with neither, any further output is an error, and peek
// alone changes nothing. A stream that ends early gives fewer than `limit` bytes without an error,
// so callers must compare sizes.
std::vector<uint8_t> Inflate(std::span<const uint8_t> bytes, uint64_t limit,
                             const std::string& what, bool prefixOnly, bool peek) {
  z_stream z{};
  // 15 is the largest window zlib has; adding 32 makes it recognise a gzip or zlib header by
  // itself.
  if (inflateInit2(&z, 15 + 32) != Z_OK) throw InputError(what + ": zlib initialisation failed");
  // Frees the zlib state on every way out, the throws included.
  struct End {
    z_stream* z;
    ~End() { inflateEnd(z); }
  } end{&z};
  std::vector<uint8_t> out;
  const size_t chunk = 1 << 16;
  // Past `limit` (prefixOnly) the rest of the stream is inflated into
  // scratch and dropped, so that its checksum (gzip CRC-32, zlib Adler-32)
  // is checked too; up to a bound, since a few bytes can stand for terabytes.
  const uint64_t discardLimit = std::max<uint64_t>(limit, uint64_t(256) << 20);
  uint64_t discarded = 0;
  std::vector<uint8_t> scratch;
  size_t consumed = 0;
  int rc = Z_OK;
  while (true) {
    // avail_in is a uInt, so input larger than it can hold is fed in pieces of at most 1 GiB.
    // `consumed` counts the bytes handed to zlib, not those it has already used.
    if (z.avail_in == 0 && consumed < bytes.size()) {
      const size_t n = std::min<size_t>(bytes.size() - consumed, 1u << 30);
      z.next_in = const_cast<Bytef*>(bytes.data() + consumed);
      z.avail_in = uInt(n);
      consumed += n;
    }
    const size_t before = out.size();
    if (before >= limit && prefixOnly) {
      if (peek || discarded > discardLimit) break;  // checksum left unchecked: bounded work
      scratch.resize(chunk);
      z.next_out = scratch.data();
      z.avail_out = uInt(chunk);
      rc = inflate(&z, Z_NO_FLUSH);
      discarded += chunk - z.avail_out;
    } else if (before >= limit) {
      // Output is complete as far as the header says; accept only a stream
      // that has nothing more to give.
      uint8_t probe[1];
      // inflate needs output room to reach the end of the stream, so it gets one spare byte. If
      // that byte is filled, there was more data than `limit`.
      z.next_out = probe;
      z.avail_out = 1;
      rc = inflate(&z, Z_NO_FLUSH);
      if (z.avail_out == 0)
        throw InputError(what + ": compressed data holds more than the header describes");
    } else {
      // The last step is cut to what is left, so `out` never exceeds `limit`: for 100,000 the
      // steps are at most 65,536 and then 34,464.
      const size_t grow = size_t(std::min<uint64_t>(chunk, limit - before));
      out.resize(before + grow);
      z.next_out = out.data() + before;
      z.avail_out = uInt(grow);
      rc = inflate(&z, Z_NO_FLUSH);
      // inflate can stop before filling the space when its input piece runs out; the unwritten
      // tail must go, since the next pass appends at out.size().
      out.resize(before + grow - z.avail_out);
    }
    if (rc == Z_STREAM_END) {
      // gzip allows several members one after the other (gzip -t passes
      // them); each is checked and continues the data.
      const size_t left = z.avail_in + (bytes.size() - consumed);
      // The pieces come from one contiguous buffer, so next[1] is valid even when zlib holds one
      // byte and the rest has not been fed yet. Trailing bytes without the gzip signature are
      // ignored.
      const uint8_t* next = z.avail_in ? z.next_in : bytes.data() + consumed;
      if (left >= 2 && next[0] == 0x1F && next[1] == 0x8B) {
        inflateReset(&z);
        continue;
      }
      break;
    }
    // Z_BUF_ERROR means no progress was possible. With no input left to feed, the stream broke off
    // before its end marker.
    if (rc == Z_BUF_ERROR && z.avail_in == 0 && consumed >= bytes.size())
      throw InputError(what + ": compressed data is truncated");
    if (rc == Z_DATA_ERROR && z.msg && std::strstr(z.msg, "incorrect") &&
        std::strstr(z.msg, "check"))
      throw InputError(what + ": compressed data is corrupt (checksum mismatch)");
    // Z_BUF_ERROR with input still to come is not a failure; the next pass supplies more.
    if (rc != Z_OK && rc != Z_BUF_ERROR) throw InputError(what + ": compressed data is corrupt");
  }
  return out;
}

GzipFile::GzipFile(const std::string& path, const std::string& what, uint64_t at)
    : in_(path, std::ios::binary), what_(what), input_(size_t(1) << 20) {
  if (!in_) throw InputError(path + ": cannot be opened for reading");
  in_.seekg(std::streamoff(at));
  if (inflateInit2(&z_, 15 + 32) != Z_OK) throw InputError(what + ": zlib initialisation failed");
}

GzipFile::~GzipFile() { inflateEnd(&z_); }

bool GzipFile::Refill() {
  // Keeps what is left (a byte of the next member's magic, say) in front.
  const size_t left = z_.avail_in;
  if (left) std::memmove(input_.data(), z_.next_in, left);
  size_t have = left;
  if (!atEof_) {
    in_.read(reinterpret_cast<char*>(input_.data() + left), std::streamsize(input_.size() - left));
    const std::streamsize got = in_.gcount();
    if (got <= 0) atEof_ = true;
    have += size_t(std::max<std::streamsize>(0, got));
  }
  z_.next_in = input_.data();
  z_.avail_in = uInt(have);
  return have > left;
}

size_t GzipFile::Read(uint8_t* dst, size_t n) {
  size_t done = 0;
  while (done < n && !ended_) {
    if (z_.avail_in == 0) Refill();
    const size_t ask = std::min<size_t>(n - done, size_t(1) << 30);
    z_.next_out = dst + done;
    z_.avail_out = uInt(ask);
    const int rc = inflate(&z_, Z_NO_FLUSH);
    done += ask - z_.avail_out;
    if (rc == Z_STREAM_END) {
      // gzip allows several members one after the other (gzip -t passes
      // them); each is checked and continues the data.
      if (z_.avail_in < 2) Refill();
      if (z_.avail_in >= 2 && z_.next_in[0] == 0x1F && z_.next_in[1] == 0x8B) {
        inflateReset(&z_);
        continue;
      }
      ended_ = true;
      break;
    }
    if (rc == Z_BUF_ERROR && z_.avail_in == 0 && atEof_)
      throw InputError(what_ + ": compressed data is truncated");
    if (rc == Z_DATA_ERROR && z_.msg && std::strstr(z_.msg, "incorrect") && std::strstr(z_.msg, "check"))
      throw InputError(what_ + ": compressed data is corrupt (checksum mismatch)");
    if (rc != Z_OK && rc != Z_BUF_ERROR) throw InputError(what_ + ": compressed data is corrupt");
  }
  return done;
}

void GzipFile::Drain(uint64_t limit) {
  std::vector<uint8_t> scratch(size_t(1) << 16);
  for (uint64_t dropped = 0; dropped <= limit && !ended_;) {
    const size_t got = Read(scratch.data(), scratch.size());
    if (got == 0) break;
    dropped += got;
  }
}

namespace {

void CheckHeader(const ImageHeader& h, const std::string& what) {
  CheckVolumeDims(what, h.dims[0], h.dims[1], h.dims[2]);
  CheckSpacing(what, h.spacing);
  for (int r = 0; r < 3; ++r) {
    if (!std::isfinite(h.origin[r])) throw InputError(what + ": origin is not a finite number");
    for (int c = 0; c < 3; ++c)
      if (!std::isfinite(h.direction[r][c]))
        throw InputError(what + ": orientation is not a finite number");
  }
  if (!std::isfinite(h.slope) || !std::isfinite(h.inter))
    throw InputError(what + ": value scaling is not a finite number");
  CheckExtent(what, h.dims, h.spacing, h.origin, h.direction);
}

// The volume `h` describes, zero-filled; out of memory said as such.
Volume AllocateVolume(const ImageHeader& h, uint64_t bytes, const std::string& what) {
  try {
    return Volume({int32_t(h.dims[0]), int32_t(h.dims[1]), int32_t(h.dims[2])}, h.spacing, h.origin,
                  h.direction);
  } catch (const std::bad_alloc&) {
    throw InputError(OutOfMemory(what, "holding the volume",
                                 bytes / SampleBytes(h.type) * sizeof(int16_t)));
  }
}

[[noreturn]] void Truncated(const std::string& what, uint64_t need, uint64_t have) {
  throw InputError(what + ": truncated: the header describes " + std::to_string(need) +
                   " bytes of voxels, the file holds " + std::to_string(have));
}

}  // namespace

Volume BuildVolume(const ImageHeader& h, std::span<const uint8_t> data, const std::string& what) {
  CheckHeader(h, what);
  const auto bytes = CheckedByteCount(h.dims, SampleBytes(h.type));
  if (!bytes) throw InputError(what + ": image size overflows");
  if (*bytes > data.size()) Truncated(what, *bytes, data.size());
  Volume v = AllocateVolume(h, *bytes, what);
  const ConvertResult r = ConvertToInt16(data.data(), v.voxelCount(), h.type, h.bigEndian,
                                         h.slope, h.inter, v.data());
  v.notes = h.notes;
  NoteConversion(v, r, h.type, h.slope, h.inter);
  Canonicalize(v);
  return v;
}

Volume ReadVolumeFrom(const ImageHeader& h, const std::function<size_t(uint8_t*, size_t)>& read,
                      const std::string& what) {
  CheckHeader(h, what);
  const auto bytes = CheckedByteCount(h.dims, SampleBytes(h.type));
  if (!bytes) throw InputError(what + ": image size overflows");
  Volume v = AllocateVolume(h, *bytes, what);
  uint64_t have = 0;
  // All `n` bytes into `dst`, or the voxels are cut short.
  auto fill = [&](uint8_t* dst, size_t n) {
    for (size_t done = 0; done < n;) {
      const size_t got = read(dst + done, n - done);
      if (got == 0) Truncated(what, *bytes, have);
      done += got;
      have += got;
    }
  };
  const size_t count = v.voxelCount();
  ConvertResult r;
  if (SampleBytes(h.type) == sizeof(int16_t)) {
    // 16-bit samples land in the volume's own buffer and are converted
    // there, each read before it is written.
    fill(reinterpret_cast<uint8_t*>(v.data()), size_t(*bytes));
    r = ConvertToInt16(reinterpret_cast<const uint8_t*>(v.data()), count, h.type, h.bigEndian,
                       h.slope, h.inter, v.data());
  } else {
    // Other types through one staging chunk at a time.
    const size_t sample = SampleBytes(h.type);
    const size_t per = std::max<size_t>(1, (size_t(8) << 20) / sample);
    std::vector<uint8_t> buf(std::min(per, count) * sample);
    for (size_t done = 0; done < count;) {
      const size_t n = std::min(per, count - done);
      fill(buf.data(), n * sample);
      const ConvertResult c =
          ConvertToInt16(buf.data(), n, h.type, h.bigEndian, h.slope, h.inter, v.data() + done);
      r.clamped += c.clamped;
      r.nan += c.nan;
      r.rounded = r.rounded || c.rounded;
      done += n;
    }
  }
  v.notes = h.notes;
  NoteConversion(v, r, h.type, h.slope, h.inter);
  Canonicalize(v);
  return v;
}

Volume ReadVolumeAt(const ImageHeader& h, const std::string& path, uint64_t offset,
                    const std::string& what) {
  CheckHeader(h, what);
  const auto bytes = CheckedByteCount(h.dims, SampleBytes(h.type));
  if (!bytes) throw InputError(what + ": image size overflows");
  const uint64_t size = FileSize(path);
  const uint64_t have = size > offset ? size - offset : 0;
  if (*bytes > have) Truncated(what, *bytes, have);
  std::ifstream in(path, std::ios::binary);
  if (!in) throw InputError(path + ": cannot be opened for reading");
  in.seekg(std::streamoff(offset));
  return ReadVolumeFrom(
      h,
      [&](uint8_t* dst, size_t n) {
        if (!in.read(reinterpret_cast<char*>(dst), std::streamsize(n)))
          throw InputError(path + ": read failed");
        return n;
      },
      what);
}

std::optional<Volume> ReadCompressedVolumeAt(const ImageHeader& h, const std::string& path,
                                             uint64_t offset, uint64_t skip, bool exact,
                                             const std::string& what) {
  const auto bytes = CheckedByteCount(h.dims, SampleBytes(h.type));
  const uint64_t size = FileSize(path);
  if (!bytes || offset > size) return std::nullopt;
  // Deflate stands for at most 1032 bytes per byte it takes: more than that
  // is cut short for sure, and the in-memory reading measures by how much.
  const uint64_t most = (size - offset) * 1032;
  if (skip > most || *bytes > most - skip) return std::nullopt;
  GzipFile z(path, what, offset);
  std::vector<uint8_t> scratch(size_t(std::min<uint64_t>(skip, uint64_t(1) << 20)));
  for (uint64_t left = skip; left > 0;) {
    const size_t got = z.Read(scratch.data(), size_t(std::min<uint64_t>(left, scratch.size())));
    if (got == 0) throw InputError(what + ": truncated: byte skip passes the end of the data");
    left -= got;
  }
  Volume v = ReadVolumeFrom(h, [&](uint8_t* dst, size_t n) { return z.Read(dst, n); }, what);
  if (exact) {
    uint8_t probe[1];
    if (z.Read(probe, 1) == 1)
      throw InputError(what + ": compressed data holds more than the header describes");
  } else {
    z.Drain(std::max<uint64_t>(skip + *bytes, uint64_t(256) << 20));
  }
  return v;
}

// A file shorter than `limit` gives all its bytes and no error, so callers must check the length
// they got.
std::vector<uint8_t> ReadPrefix(const std::string& path, uint64_t limit) {
  const uint64_t size = FileSize(path);
  std::ifstream in(path, std::ios::binary);
  if (!in) throw InputError(path + ": cannot be opened for reading");
  std::vector<uint8_t> bytes(size_t(std::min(size, limit)));
  if (!bytes.empty() && !in.read(reinterpret_cast<char*>(bytes.data()), std::streamsize(bytes.size())))
    throw InputError(path + ": read failed");
  return bytes;
}

// Splits each column, the step in mm from one voxel to the next, into length and unit vector: (0,
// 3, 4) gives spacing 5 and direction (0, 0.6, 0.8). Nothing here checks that the columns are
// perpendicular to each other.
void SplitAxes(const std::string& what, const Mat3& axes, Mat3& direction, Vec3& spacing) {
  for (int c = 0; c < 3; ++c) {
    double n = 0;
    for (int r = 0; r < 3; ++r) n += axes[r][c] * axes[r][c];
    n = std::sqrt(n);
    // Also catches NaN or infinite components and squares that overflow, before the division
    // below.
    if (!std::isfinite(n) || n <= 0)
      throw InputError(what + ": axis " + std::to_string(c) + " has zero or invalid length");
    spacing[c] = n;
    for (int r = 0; r < 3; ++r) direction[r][c] = axes[r][c] / n;
  }
}

void CheckExtent(const std::string& what, const int64_t dims[3], const Vec3& spacing,
                 const Vec3& origin, const Mat3& direction) {
  // Every corner of the voxel grid, in patient coordinates: each must be a
  // finite number within kMaxExtentMm of the patient origin.
  bool ok = true;
  Vec3 last{};
  for (int corner = 0; corner < 8; ++corner) {
    Vec3 p = origin;
    for (int a = 0; a < 3; ++a) {
      const double steps = (corner >> a) & 1 ? double(std::max<int64_t>(dims[a], 1) - 1) : 0.0;
      for (int r = 0; r < 3; ++r) p[r] += direction[r][a] * spacing[a] * steps;
    }
    for (double x : p) ok = ok && std::isfinite(x) && std::fabs(x) <= kMaxExtentMm;
    if (corner == 7) last = p;
  }
  if (ok) return;
  std::ostringstream m;
  m << what << ": geometry out of range: spacing " << spacing[0] << " x " << spacing[1] << " x "
    << spacing[2] << " mm from (" << origin[0] << ", " << origin[1] << ", " << origin[2]
    << ") puts the last voxel at (" << last[0] << ", " << last[1] << ", " << last[2]
    << ") mm (at most " << kMaxExtentMm << " mm from the origin)";
  throw InputError(m.str());
}

std::string OutOfMemory(const std::string& where, const std::string& doing, uint64_t bytes) {
  auto mib = [](uint64_t n) {
    char b[48];
    std::snprintf(b, sizeof b, "%.1f MiB", double(n) / double(1 << 20));
    return std::string(b);
  };
  std::string said = bytes ? mib(bytes) + " asked for" : "";
#if defined(__unix__) || defined(__APPLE__)
  rlimit limit{};
  if (::getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
    said += (said.empty() ? "" : "; ") + std::string("address space limited to ") +
            mib(uint64_t(limit.rlim_cur));
#endif
  return where + ": out of memory " + doing + (said.empty() ? "" : " (" + said + ")");
}

void CheckSpacing(const std::string& what, const Vec3& spacing) {
  for (double s : spacing)
    if (!std::isfinite(s) || s <= 0) {
      // A stream keeps tiny values readable: -1e-09 prints as such, not as a zero with six
      // decimals.
      std::ostringstream m;
      m << what << ": spacing " << s << " is not a positive number";
      throw InputError(m.str());
    }
}

std::string Lower(std::string_view s) {
  std::string r(s);
  // The cast is needed because tolower is undefined for negative values, which a plain char can
  // hold for bytes above 127.
  for (char& c : r) c = char(std::tolower(static_cast<unsigned char>(c)));
  return r;
}

// Text that is all white space gives an empty string: the first loop stops at `e`, and the second
// then has nothing to do.
std::string Trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return std::string(s.substr(b, e - b));
}

}  // namespace tarvelin::toolkit::io_detail
