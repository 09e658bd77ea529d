// Headerless voxel files described by RawOptions.
#include <bit>
#include <cmath>
#include <fstream>

#include "io_internal.h"

namespace tarvelin::toolkit::io_detail {

Volume ReadRaw(const std::string& path, const RawOptions& raw) {
  const auto type = ParseSampleType(raw.type);
  // ParseSampleType can return the 64-bit integer types, but they are not accepted for raw input.
  if (!type || *type == SampleType::kInt64 || *type == SampleType::kUint64)
    throw InputError(path + ": unknown raw type '" + raw.type +
                     "' (int8 uint8 int16 uint16 int32 uint32 float32 float64)");
  CheckVolumeDims(path, raw.size[0], raw.size[1], raw.size[2]);
  CheckSpacing(path, raw.spacing);
  const int64_t dims[3] = {raw.size[0], raw.size[1], raw.size[2]};
  const auto bytes = CheckedByteCount(dims, SampleBytes(*type));
  // headerBytes is bounded first so that the subtraction cannot wrap. The sum then fits a signed
  // 64-bit stream offset.
  if (!bytes || raw.headerBytes > uint64_t(INT64_MAX) || *bytes > uint64_t(INT64_MAX) - raw.headerBytes)
    throw InputError(path + ": stated size overflows");
  const uint64_t want = raw.headerBytes + *bytes;
  const uint64_t have = FileSize(path);
  // The size must match exactly, since a headerless file offers no other check on the stated
  // layout. For 512x512x2 int16 after 100 header bytes, want is 1048576 + 100 = 1048676.
  if (have != want)
    throw InputError(path + ": file holds " + std::to_string(have) + " bytes, but " +
                     std::to_string(raw.size[0]) + "x" + std::to_string(raw.size[1]) + "x" +
                     std::to_string(raw.size[2]) + " " + raw.type +
                     (raw.headerBytes ? " after " + std::to_string(raw.headerBytes) +
                                            " header bytes"
                                      : std::string()) +
                     " needs " + std::to_string(want) + " (file " +
                     (have < want ? "too short)" : "too long)"));

  std::ifstream in(path, std::ios::binary);
  if (!in) throw InputError(path + ": cannot be opened for reading");
  in.seekg(std::streamoff(raw.headerBytes));
  Volume v(raw.size, raw.spacing);
  ConvertResult r;
  // Little-endian int16 on a little-endian machine already has the volume's memory layout, so it
  // is read straight into place and r keeps its initial state.
  if (*type == SampleType::kInt16 && !raw.bigEndian &&
      std::endian::native == std::endian::little) {
    if (!in.read(reinterpret_cast<char*>(v.data()), std::streamsize(*bytes)))
      throw InputError(path + ": read failed");
  } else {
    // Convert slice by slice to keep the staging buffer small.
    const size_t perSlice = size_t(raw.size[0]) * size_t(raw.size[1]);
    // One slice of source samples, reused for each k; the reads follow one another, so the stream
    // needs no further seek.
    std::vector<uint8_t> buf(perSlice * SampleBytes(*type));
    for (int32_t k = 0; k < raw.size[2]; ++k) {
      if (!in.read(reinterpret_cast<char*>(buf.data()), std::streamsize(buf.size())))
        throw InputError(path + ": read failed");
      const ConvertResult s = ConvertToInt16(buf.data(), perSlice, *type, raw.bigEndian, 1.0,
                                             0.0, v.slice(k));
      // Counts add up over the slices, while rounded stays set once one slice has needed it.
      r.clamped += s.clamped;
      r.nan += s.nan;
      r.rounded = r.rounded || s.rounded;
    }
  }
  v.notes.push_back("raw " + raw.type + (raw.bigEndian ? " big-endian" : " little-endian") +
                    " voxels");
  // Called on both paths, after the voxels are final, with the same identity scale and offset as
  // the conversion.
  NoteConversion(v, r, *type, 1.0, 0.0);
  return v;
}

}  // namespace tarvelin::toolkit::io_detail
