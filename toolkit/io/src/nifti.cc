// NIfTI-1 and NIfTI-2 single files (.nii, .nii.gz), either byte order.
// Coordinates in NIfTI are RAS; they are turned into LPS by negating x and y.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "io_internal.h"

namespace tarvelin::toolkit::io_detail {

namespace {

// Reads header values at fixed byte offsets in either byte order, whatever the host's order or the
// alignment. It does not check bounds, so ParseHeader compares the size with the header length
// before reading beyond the first four bytes.
class Fields {
 public:
  Fields(std::span<const uint8_t> b, bool big) : b_(b), big_(big) {}
  template <typename T>
  T get(size_t off) const {
    using U = std::conditional_t<sizeof(T) == 2, uint16_t,
                                 std::conditional_t<sizeof(T) == 4, uint32_t, uint64_t>>;
    U u = 0;
    // Goes from the most significant byte to the least. The bytes 5C 01 00 00 read as
    // little-endian are taken at indices 3, 2, 1, 0 and give 0x15C = 348.
    for (size_t n = 0; n < sizeof(T); ++n) {
      const size_t idx = big_ ? off + n : off + sizeof(T) - 1 - n;
      u = U((u << 8) | b_[idx]);
    }
    // Reinterprets the assembled bits, so negative integers and floating-point values come out as
    // stored.
    return std::bit_cast<T>(u);
  }

 private:
  std::span<const uint8_t> b_;
  bool big_;
};

// Codes without a single-number sample type here return nullopt, which Interpret turns into an
// error.
std::optional<SampleType> NiftiType(int code) {
  switch (code) {
    case 2: return SampleType::kUint8;
    case 4: return SampleType::kInt16;
    case 8: return SampleType::kInt32;
    case 16: return SampleType::kFloat32;
    case 64: return SampleType::kFloat64;
    case 256: return SampleType::kInt8;
    case 512: return SampleType::kUint16;
    case 768: return SampleType::kUint32;
    case 1024: return SampleType::kInt64;
    case 1280: return SampleType::kUint64;
    default: return std::nullopt;
  }
}

struct Nifti {
  int version = 0;
  bool big = false;
  int64_t ndim = 0;
  int64_t dim[8] = {};
  double pixdim[8] = {};
  int datatype = 0;
  double voxOffset = 0;
  double slope = 0, inter = 0;
  int qformCode = 0, sformCode = 0;
  int xyztUnits = 0;
  double toffset = 0;
  double quat[3] = {}, qoffset[3] = {};
  double srow[3][4] = {};
};

// Each length is also the value that the header's first field must hold, which is how ParseHeader
// tells the versions apart.
constexpr size_t kHeader1 = 348, kHeader2 = 540;

// Parses the fixed header; nullopt when the bytes are not a NIfTI header.
std::optional<Nifti> ParseHeader(std::span<const uint8_t> b, const std::string& what) {
  if (b.size() < 4) return std::nullopt;
  Nifti n;
  for (bool big : {false, true}) {
    const int32_t sz = Fields(b, big).get<int32_t>(0);
    if (sz == int32_t(kHeader1) || sz == int32_t(kHeader2)) {
      n.big = big;
      n.version = sz == int32_t(kHeader1) ? 1 : 2;
    }
  }
  if (n.version == 0) return std::nullopt;
  const size_t need = n.version == 1 ? kHeader1 : kHeader2;
  if (b.size() < need) throw InputError(what + ": truncated NIfTI header");
  const Fields f(b, n.big);
  if (n.version == 1) {
    if (std::memcmp(b.data() + 344, "ni1\0", 4) == 0)
      throw InputError(what + ": NIfTI header/image pairs (.hdr/.img) are not supported");
    if (std::memcmp(b.data() + 344, "n+1\0", 4) != 0)
      throw InputError(what + ": not a NIfTI-1 file (bad magic)");
    for (int d = 0; d < 8; ++d) n.dim[d] = f.get<int16_t>(40 + 2 * size_t(d));
    n.datatype = f.get<int16_t>(70);
    for (int d = 0; d < 8; ++d) n.pixdim[d] = f.get<float>(76 + 4 * size_t(d));
    n.voxOffset = f.get<float>(108);
    n.slope = f.get<float>(112);
    n.inter = f.get<float>(116);
    n.xyztUnits = b[123];
    n.toffset = f.get<float>(132);
    n.qformCode = f.get<int16_t>(252);
    n.sformCode = f.get<int16_t>(254);
    for (int q = 0; q < 3; ++q) n.quat[q] = f.get<float>(256 + 4 * size_t(q));
    for (int q = 0; q < 3; ++q) n.qoffset[q] = f.get<float>(268 + 4 * size_t(q));
    for (int r = 0; r < 3; ++r)
      for (int c = 0; c < 4; ++c) n.srow[r][c] = f.get<float>(280 + 16 * size_t(r) + 4 * size_t(c));
  } else {
    if (std::memcmp(b.data() + 4, "n+2\0\r\n\032\n", 8) != 0)
      throw InputError(what + ": not a single-file NIfTI-2 file (bad magic)");
    n.datatype = f.get<int16_t>(12);
    for (int d = 0; d < 8; ++d) n.dim[d] = f.get<int64_t>(16 + 8 * size_t(d));
    for (int d = 0; d < 8; ++d) n.pixdim[d] = f.get<double>(104 + 8 * size_t(d));
    n.voxOffset = double(f.get<int64_t>(168));
    n.slope = f.get<double>(176);
    n.inter = f.get<double>(184);
    n.toffset = f.get<double>(216);
    n.xyztUnits = f.get<int32_t>(500);
    n.qformCode = f.get<int32_t>(344);
    n.sformCode = f.get<int32_t>(348);
    for (int q = 0; q < 3; ++q) n.quat[q] = f.get<double>(352 + 8 * size_t(q));
    for (int q = 0; q < 3; ++q) n.qoffset[q] = f.get<double>(376 + 8 * size_t(q));
    for (int r = 0; r < 3; ++r)
      for (int c = 0; c < 4; ++c) n.srow[r][c] = f.get<double>(400 + 32 * size_t(r) + 8 * size_t(c));
  }
  n.ndim = n.dim[0];
  return n;
}

// Header, checked, as an ImageHeader plus the byte offset of the voxels and
// the number of bytes the first 3-D volume needs after it.
ImageHeader Interpret(const Nifti& n, const std::string& what, uint64_t& voxOffset,
                      uint64_t& firstVolumeBytes, int64_t& volumes) {
  // Also keeps the dim[] accesses below inside the array, whose last index is 7.
  if (n.ndim < 1 || n.ndim > 7)
    throw InputError(what + ": NIfTI dim[0] = " + std::to_string(n.ndim) + " is not 1..7");
  ImageHeader h;
  // Missing axes count as one voxel, so a 2-D 256 x 256 image becomes 256 x 256 x 1.
  for (int d = 0; d < 3; ++d) h.dims[d] = d < n.ndim ? n.dim[d + 1] : 1;
  CheckVolumeDims(what, h.dims[0], h.dims[1], h.dims[2]);
  // All axes past the third are flattened into one count: dim[4] = 10 and dim[5] = 3 give 30
  // volumes. Each size is checked to be positive first, so the overflow test can divide by it.
  int64_t frames = 1;
  for (int64_t d = 4; d <= n.ndim; ++d) {
    if (n.dim[d] <= 0)
      throw InputError(what + ": dimension " + std::to_string(n.dim[d]) + " is not positive");
    if (frames > INT64_MAX / n.dim[d]) throw InputError(what + ": image size overflows");
    frames *= n.dim[d];
  }
  const auto type = NiftiType(n.datatype);
  if (!type)
    throw InputError(what + ": unsupported NIfTI datatype " + std::to_string(n.datatype) +
                     " (complex and RGB data cannot be shown as one int16 value)");
  h.type = *type;
  h.bigEndian = n.big;
  // A slope of zero or a non-finite one means no scaling, and then the intercept is ignored too:
  // the defaults 1 and 0 stay.
  if (std::isfinite(n.slope) && n.slope != 0) {
    h.slope = n.slope;
    h.inter = std::isfinite(n.inter) ? n.inter : 0;
  }
  const auto bytes = CheckedByteCount(h.dims, SampleBytes(h.type));
  if (!bytes) throw InputError(what + ": image size overflows");
  firstVolumeBytes = *bytes;
  // The voxels may not start inside the header. The finite, upper-bound and whole-number tests
  // make the cast to uint64_t exact.
  if (!std::isfinite(n.voxOffset) || n.voxOffset < double(n.version == 1 ? kHeader1 : kHeader2) ||
      n.voxOffset > 9.0e18 || n.voxOffset != std::floor(n.voxOffset))
    throw InputError(what + ": invalid NIfTI vox_offset");
  voxOffset = uint64_t(n.voxOffset);
  volumes = frames;

  // Orientation: sform when present, else qform, else none (RAS assumed).
  Mat3 axes{};
  Vec3 origin{};
  // The first three columns of srow are direction times spacing and the fourth is the origin.
  // SplitAxes takes both apart, so pixdim is not used in this branch.
  if (n.sformCode > 0) {
    for (int r = 0; r < 3; ++r) {
      for (int c = 0; c < 3; ++c) axes[r][c] = n.srow[r][c];
      origin[r] = n.srow[r][3];
    }
    SplitAxes(what, axes, h.direction, h.spacing);
    h.notes.push_back("orientation from the NIfTI sform");
  } else {
    for (int d = 1; d <= 3; ++d) {
      const double s = d <= n.ndim ? n.pixdim[d] : 1.0;
      h.spacing[size_t(d - 1)] = d <= n.ndim ? s : 1.0;
    }
    CheckSpacing(what, h.spacing);
    Mat3 rot = kIdentityDirection;
    if (n.qformCode > 0) {
      // Only b, c and d are stored; a follows from unit length. For (0, 0, 0.6) a is 0.8, so
      // rot[0][0] = 0.64 - 0.36 = 0.28 and rot[1][0] = 2 * 0.8 * 0.6 = 0.96.
      double b = n.quat[0], c = n.quat[1], d = n.quat[2];
      const double bcd = b * b + c * c + d * d;
      double a = 0;
      if (1.0 - bcd < 1e-7) {
        // (b, c, d) as long as a unit quaternion or longer: normalised with
        // a = 0, as nifti1_io does (used as is, a damaged one scales and
        // shears the axes).
        const double len = std::sqrt(bcd);
        if (!(len > 0) || !std::isfinite(len))
          throw InputError(what + ": NIfTI qform quaternion is not a finite number");
        b /= len, c /= len, d /= len;
        // The tolerance keeps an ordinary half turn, whose length may exceed 1 by float rounding,
        // from producing a note.
        if (bcd > 1 + 1e-6)
          h.notes.push_back("NIfTI qform quaternion (b, c, d) longer than 1: normalised (a = 0)");
      } else {
        a = std::sqrt(1.0 - bcd);
      }
      rot = {{{a * a + b * b - c * c - d * d, 2 * (b * c - a * d), 2 * (b * d + a * c)},
              {2 * (b * c + a * d), a * a + c * c - b * b - d * d, 2 * (c * d - a * b)},
              {2 * (b * d - a * c), 2 * (c * d + a * b), a * a + d * d - c * c - b * b}}};
      // A quaternion describes only proper rotations, so a mirrored set of axes is marked by a
      // negative pixdim[0] and restored by flipping the third column.
      if (n.pixdim[0] < 0)
        for (int r = 0; r < 3; ++r) rot[r][2] = -rot[r][2];
      for (int r = 0; r < 3; ++r) origin[r] = n.qoffset[r];
      h.notes.push_back("orientation from the NIfTI qform");
    } else {
      h.notes.push_back("no orientation in the NIfTI header: axes taken as RAS");
    }
    h.direction = rot;
  }
  // RAS -> LPS.
  for (int c = 0; c < 3; ++c) {
    h.direction[0][c] = -h.direction[0][c];
    h.direction[1][c] = -h.direction[1][c];
  }
  h.origin = {-origin[0], -origin[1], origin[2]};
  return h;
}

}  // namespace

namespace {

// Where the chosen volume's voxels lie, from the header alone.
struct Layout {
  ImageHeader h;
  uint64_t offset = 0, bytes = 0;  // of the chosen volume
  int64_t volumes = 1;
  std::vector<std::string> labels;  // one per volume, or none
};

// Each volume's time, "2.500 s", as the DICOM reader labels a time series:
// only for a single time axis (dim[0] = 4) with a time unit and a positive
// step, and for a count a slider can show.
std::vector<std::string> TimeLabels(const Nifti& n, int64_t volumes) {
  constexpr int64_t kMostLabels = 100000;
  if (n.ndim != 4 || volumes < 2 || volumes > kMostLabels) return {};
  double toSeconds = 0;
  switch (n.xyztUnits & 0x38) {
    case 8: toSeconds = 1; break;
    case 16: toSeconds = 1e-3; break;
    case 24: toSeconds = 1e-6; break;
    default: return {};  // unknown, or Hz / ppm / rad/s: not a time
  }
  const double step = n.pixdim[4], start = std::isfinite(n.toffset) ? n.toffset : 0;
  if (!std::isfinite(step) || step <= 0 || step > 1e9) return {};
  std::vector<std::string> labels;
  labels.reserve(size_t(volumes));
  for (int64_t k = 0; k < volumes; ++k) {
    char b[48];
    const double t = (start + double(k) * step) * toSeconds;
    std::snprintf(b, sizeof b, "%.3f s", t == 0 ? 0.0 : t);
    labels.emplace_back(b);
  }
  return labels;
}

Layout Plan(std::span<const uint8_t> header, const std::string& what, int32_t volume) {
  const auto n = ParseHeader(header, what);
  if (!n) throw InputError(what + ": not a NIfTI file");
  Layout l;
  uint64_t off = 0, need = 0;
  l.h = Interpret(*n, what, off, need, l.volumes);
  const int64_t volumes = l.volumes;
  l.labels = TimeLabels(*n, volumes);
  if (volume < 0 || volume >= volumes)
    throw InputError(what + ": volume " + std::to_string(volume) + " asked for, the file holds " +
                     std::to_string(volumes) + (volumes == 1 ? " volume" : " volumes (0 to " +
                     std::to_string(volumes - 1) + ")"));
  if (volumes > 1) {
    std::ostringstream s;
    s << "4-D input with " << volumes << " volumes: ";
    if (volume == 0)
      s << "the first volume is shown";
    else
      s << "volume " << volume << " is shown";
    if (!l.labels.empty()) s << " (" << l.labels[size_t(volume)] << ")";
    l.h.notes.push_back(s.str());
  }
  // The chosen volume's voxels start this far into the data.
  if (need && uint64_t(volume) > (UINT64_MAX - off) / need)
    throw InputError(what + ": image size overflows");
  off += uint64_t(volume) * need;
  if (need > UINT64_MAX - off) throw InputError(what + ": image size overflows");
  l.offset = off;
  l.bytes = need;
  return l;
}

void NoteVolumes(Volume& v, const Layout& l, int32_t volume) {
  v.acquisition.volumeCount = int32_t(std::min<int64_t>(l.volumes, INT32_MAX));
  v.acquisition.volumeIndex = volume;
  v.acquisition.volumeLabels = l.labels;
}

}  // namespace

Volume ReadNiftiBytes(std::span<const uint8_t> bytes, const std::string& what, int32_t volume) {
  std::vector<uint8_t> inflated;
  std::span<const uint8_t> file = bytes;
  const bool gz = IsGzip(bytes);
  if (gz) {
    // First pass: 540 bytes cover a header of either version, enough for Plan to say how far the
    // second pass must inflate.
    inflated = Inflate(bytes, kHeader2, what, true, true);
    file = inflated;
  }
  const Layout l = Plan(file, what, volume);
  const uint64_t off = l.offset;
  if (gz) {
    // Inflates again from the start up to the end of the chosen volume. The assignment replaces
    // the buffer that file pointed into, so file has to be set again; the layout holds its own
    // values and stays valid.
    inflated = Inflate(bytes, off + l.bytes, what, true);
    file = inflated;
  }
  // subspan requires an offset within the data. Voxels that start but break off early are left to
  // BuildVolume.
  if (file.size() < off)
    throw InputError(what + ": truncated: voxels start at byte " + std::to_string(off) +
                     ", the file holds " + std::to_string(file.size()));
  Volume v = BuildVolume(l.h, file.subspan(size_t(off)), what);
  NoteVolumes(v, l, volume);
  return v;
}

namespace {

// A .nii.gz inflated from its file straight into the volume (16-bit
// samples; others through one staging chunk): the peak is the volume, not
// the compressed file, the inflated file and the volume together.
Volume ReadGzipNifti(const std::string& path, int32_t volume) {
  GzipFile z(path, path);
  std::vector<uint8_t> head(kHeader2);
  head.resize(z.Read(head.data(), head.size()));
  const Layout l = Plan(head, path, volume);
  // Deflate stands for at most 1032 bytes per byte it takes: a header that
  // describes more than that is cut short for sure, and reading it the way
  // that measures what it holds allocates no more than the file can.
  const uint64_t compressed = FileSize(path);
  if (l.offset > compressed * 1032 || l.bytes > compressed * 1032 - l.offset)
    return ReadNiftiBytes(ReadFile(path), path, volume);
  // To the voxels: what the header read took of them, then the stream.
  uint64_t at = head.size();
  std::vector<uint8_t> scratch;
  while (at < l.offset) {
    scratch.resize(size_t(std::min<uint64_t>(l.offset - at, uint64_t(1) << 20)));
    const size_t got = z.Read(scratch.data(), scratch.size());
    if (got == 0)
      throw InputError(path + ": truncated: voxels start at byte " + std::to_string(l.offset) +
                       ", the file holds " + std::to_string(at));
    at += got;
  }
  size_t ahead = at > l.offset ? size_t(at - l.offset) : 0;  // voxel bytes in `head`
  const uint8_t* early = head.data() + (head.size() - ahead);
  Volume v = ReadVolumeFrom(
      l.h,
      [&](uint8_t* dst, size_t n) {
        if (ahead > 0) {
          const size_t k = std::min(n, ahead);
          std::memcpy(dst, early, k);
          early += k;
          ahead -= k;
          return k;
        }
        return z.Read(dst, n);
      },
      path);
  // Past the bytes the volume needs the rest is inflated and dropped, only to
  // check its checksums, up to a bound.
  z.Drain(std::max<uint64_t>(l.offset + l.bytes, uint64_t(256) << 20));
  NoteVolumes(v, l, volume);
  return v;
}

}  // namespace

Volume ReadNifti(const std::string& path, int32_t volume) {
  // Uncompressed: the header, then only the chosen volume's bytes, straight
  // into the volume (a sparse 4-D file is not read whole, a 500 MB int16
  // file does not sit in memory twice). gzip: inflated from the file into
  // the volume, as far as needed.
  const std::vector<uint8_t> head = ReadPrefix(path, kHeader2);
  if (IsGzip(head)) return ReadGzipNifti(path, volume);
  const Layout l = Plan(head, path, volume);
  const uint64_t size = FileSize(path);
  if (size < l.offset)
    throw InputError(path + ": truncated: voxels start at byte " + std::to_string(l.offset) +
                     ", the file holds " + std::to_string(size));
  Volume v = ReadVolumeAt(l.h, path, l.offset, path);
  NoteVolumes(v, l, volume);
  return v;
}

}  // namespace tarvelin::toolkit::io_detail
