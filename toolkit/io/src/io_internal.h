// Shared pieces of the volume readers: sample types, conversion to int16,
// checked sizes, file and gzip helpers, and reorientation.
#ifndef TARVELIN_TOOLKIT_IO_INTERNAL_H_
#define TARVELIN_TOOLKIT_IO_INTERNAL_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <zlib.h>

#include "tarvelin/export.h"
#include "tarvelin/io.h"
#include "tarvelin/output_file.h"

namespace tarvelin::toolkit::io_detail {

enum class SampleType { kInt8, kUint8, kInt16, kUint16, kInt32, kUint32, kInt64, kUint64,
                        kFloat32, kFloat64 };

// "int16", "uint8", ... as RawOptions spells them; nullopt if unknown.
std::optional<SampleType> ParseSampleType(std::string_view name);
std::string_view SampleTypeName(SampleType t);
size_t SampleBytes(SampleType t);

// Product of the dimensions times bytes per sample, or nullopt when any
// dimension is not positive or the product does not fit in 63 bits.
std::optional<uint64_t> CheckedByteCount(std::span<const int64_t> dims, size_t sampleBytes);

// Rejects dimensions the Volume cannot hold (each must fit int32 and the
// voxel count must be addressable). `what` names the input for the message.
void CheckVolumeDims(const std::string& what, int64_t nx, int64_t ny, int64_t nz);

// Converts `count` samples at `src` to int16 in `dst`: value * slope + inter,
// rounded to nearest, clamped to [-32768, 32767]. NaN becomes 0. Returns the
// number of samples that were clamped (or were NaN).
struct ConvertResult {
  uint64_t clamped = 0;
  uint64_t nan = 0;
  bool rounded = false;   // some scaled value had a fraction
};
ConvertResult ConvertToInt16(const uint8_t* src, size_t count, SampleType type, bool bigEndian,
                             double slope, double inter, int16_t* dst);

// Adds notes about clamping/rounding after a conversion.
void NoteConversion(Volume& v, const ConvertResult& r, SampleType type, double slope,
                    double inter);

// Whole file into memory; InputError if it cannot be read.
std::vector<uint8_t> ReadFile(const std::string& path);
uint64_t FileSize(const std::string& path);

// True when the bytes start with the gzip magic.
bool IsGzip(std::span<const uint8_t> bytes);
// Inflates gzip or zlib data (auto-detected). Stops with InputError when the
// output would exceed `limit` bytes, so a hostile stream cannot exhaust
// memory. `what` names the input for messages.
// With `prefixOnly`, returns the first `limit` bytes instead (data followed
// by bytes nobody needs), inflating the rest only to check the stream's
// checksum (up to a bound) unless `peek` (a header read before the data).
// Several gzip members one after the other are one stream.
std::vector<uint8_t> Inflate(std::span<const uint8_t> bytes, uint64_t limit,
                             const std::string& what, bool prefixOnly = false, bool peek = false);

// A gzip or zlib stream (auto-detected, several gzip members read as one)
// inflated straight from its file as it is read, holding one 1 MiB chunk of
// the compressed bytes: voxels go from the file into the volume without a
// copy of the file or of the inflated data in between. Errors as Inflate's.
class GzipFile {
 public:
  // The stream starts `at` bytes into the file.
  GzipFile(const std::string& path, const std::string& what, uint64_t at = 0);
  ~GzipFile();
  GzipFile(const GzipFile&) = delete;
  GzipFile& operator=(const GzipFile&) = delete;
  // Inflates up to `n` bytes into `dst`; fewer only where the stream ends.
  size_t Read(uint8_t* dst, size_t n);
  // Inflates the rest and drops it, so that its checksums are checked; no
  // more than about `limit` bytes (a few bytes can stand for terabytes).
  void Drain(uint64_t limit);

 private:
  bool Refill();
  std::ifstream in_;
  std::string what_;
  std::vector<uint8_t> input_;
  z_stream z_{};
  bool atEof_ = false, ended_ = false;
};

// What a header said about the voxels that follow it: the readers fill this
// and BuildVolume checks, converts and reorients.
struct ImageHeader {
  int64_t dims[3] = {0, 0, 0};
  SampleType type = SampleType::kInt16;
  bool bigEndian = false;
  double slope = 1.0, inter = 0.0;
  Vec3 spacing{1, 1, 1};
  Vec3 origin{0, 0, 0};       // LPS, mm
  Mat3 direction = kIdentityDirection;  // LPS, columns are axes
  std::vector<std::string> notes;
};
// `data` holds at least the voxels (extra bytes after them are ignored);
// InputError if it is shorter.
Volume BuildVolume(const ImageHeader& h, std::span<const uint8_t> data, const std::string& what);
// The voxels `h` describes, read from `path` starting `offset` bytes in and
// nothing else (trailing data, the other volumes of a 4-D file and the holes
// of a sparse one stay unread): 16-bit samples straight into the volume's
// buffer, other types one 8 MiB chunk at a time, so the peak is the volume
// plus at most one chunk. Converted, noted and reoriented as BuildVolume.
Volume ReadVolumeAt(const ImageHeader& h, const std::string& path, uint64_t offset,
                    const std::string& what);
// The same from `read`, which gives up to `n` bytes at `dst` and says how
// many (0: the data ended, and the voxels are cut short).
Volume ReadVolumeFrom(const ImageHeader& h, const std::function<size_t(uint8_t*, size_t)>& read,
                      const std::string& what);
// The voxels `h` describes, inflated from the gzip or zlib stream that
// starts `offset` bytes into `path`, past its first `skip` inflated bytes,
// straight into the volume as ReadVolumeFrom. With `exact` the stream must
// end there; otherwise the rest is inflated only to check its checksums (up
// to a bound). nullopt when the stream cannot hold that many bytes (more than
// deflate's 1032:1): the caller reads it in memory, which says how many it
// holds, without allocating the volume for nothing.
std::optional<Volume> ReadCompressedVolumeAt(const ImageHeader& h, const std::string& path,
                                             uint64_t offset, uint64_t skip, bool exact,
                                             const std::string& what);
// The first `limit` bytes of a file (all of a shorter one).
std::vector<uint8_t> ReadPrefix(const std::string& path, uint64_t limit);
// Normalises the columns of `axes` (direction * spacing) into direction and
// spacing; InputError on a zero or non-finite column.
void SplitAxes(const std::string& what, const Mat3& axes, Mat3& direction, Vec3& spacing);

// Reorients a volume whose axes are (close to) a permutation and flip of the
// patient axes so that i runs to patient left, j to posterior and k to
// superior; records what was done in notes. Oblique volumes are permuted to
// their nearest patient axes and keep their own direction cosines; notes say
// so. `source` names the input in notes.
// Uneven slice gaps that the reorientation moves onto the columns or rows
// are resampled to even spacing there (ResampleToEvenSpacing), since only
// the stack axis can carry real positions.
void Canonicalize(Volume& v);

// `v` resampled along `axis` to even spacing: `positions` (mm from the
// first image, increasing) are where its images really lie; the new images
// are the median gap apart (at least a quarter of the mean gap), each blended
// between its two neighbouring images in 64ths (BlendRow), so an image that a
// sample lands on is copied unchanged.
Volume ResampleToEvenSpacing(const Volume& v, int axis, const std::vector<double>& positions);

// An int16 NIfTI-1 file (WriteNifti's header and voxels) whose slices come
// one at a time: slice(k) gives the size[0] * size[1] voxels of slice k,
// valid until the next call, so a stack is written without holding it.
// Throws InputError with one line.
void WriteNiftiSlices(const std::array<int32_t, 3>& size, const Vec3& spacing, const Vec3& origin,
                      const Mat3& direction, const std::function<const int16_t*(int32_t)>& slice,
                      const std::string& path, Overwrite overwrite);
// dst[i] = a[i] + (b[i] - a[i]) * weight64 / 64, rounded to nearest (halves up).
void BlendRow(const int16_t* a, const int16_t* b, int32_t weight64, int64_t count, int16_t* dst);

// Undoes the shear of a gantry-tilted stack (Acquisition::shearX/shearY):
// every slice is shifted in-plane to where it belongs, through MprMagA, the
// volume's lowest value filling what moves in from outside; notes say so.
// InputError when a shift would exceed the slice.
void CorrectGantryTilt(Volume& v);

// How far from the patient origin (mm) a voxel may lie: 10 km, far beyond any
// scanner, well inside what doubles and the views' arithmetic hold exactly.
constexpr double kMaxExtentMm = 1e7;
// Checks that every corner of a dims[0] x dims[1] x dims[2] grid lies within
// kMaxExtentMm (a Pixel Spacing of 1e308 made the last voxel infinite);
// InputError naming `what` otherwise.
void CheckExtent(const std::string& what, const int64_t dims[3], const Vec3& spacing,
                 const Vec3& origin, const Mat3& direction);

// "<where>: out of memory <doing> (<bytes> MiB asked for; address space
// limited to N MiB)", either part left out when unknown: running out of
// memory is not damage, and says so.
std::string OutOfMemory(const std::string& where, const std::string& doing, uint64_t bytes);

// Checks that spacing is finite and positive; throws InputError otherwise.
void CheckSpacing(const std::string& what, const Vec3& spacing);

std::string Lower(std::string_view s);
std::string Trim(std::string_view s);

// Readers (each throws InputError).
Volume ReadRaw(const std::string& path, const RawOptions& raw);
// `volume`: which volume of a 4-D file (0 the first); InputError past the last.
Volume ReadNiftiBytes(std::span<const uint8_t> bytes, const std::string& what, int32_t volume = 0);
Volume ReadNifti(const std::string& path, int32_t volume = 0);
// `dir` resolves detached data files; empty: detached data is refused.
Volume ReadNrrdBytes(std::span<const uint8_t> bytes, const std::string& what,
                     const std::string& dir, bool dataFilesBeside = false);
Volume ReadNrrd(const std::string& path, bool dataFilesBeside = false);
Volume ReadMetaImageBytes(std::span<const uint8_t> bytes, const std::string& what,
                          const std::string& dir, bool dataFilesBeside = false);
Volume ReadMetaImage(const std::string& path, bool dataFilesBeside = false);
// The path of a detached data file `name` named by the header `what` in
// folder `dir`: refused outside `dir` when `beside`.
std::string DataFilePath(const std::string& what, const std::string& dir, const std::string& name,
                         bool beside);
// A DICOM file or a directory of them; `series` picks one by UID or index
// (empty: the one with the most images), `volume` one volume of a 4-D
// series (0 the first). Runs GDCM in a child process where
// fork() exists (GDCM can stop the process on malformed files); the
// environment variable TARVELIN_DICOM_IN_PROCESS turns that off, and a
// process with several threads decodes in-process (the notes say so).
Volume ReadDicom(const std::string& path, const std::string& series, int32_t volume = 0);
// The same work in this process (for the fuzz target, which needs the
// coverage of the decoding itself).
Volume ReadDicomInProcess(const std::string& path, const std::string& series, int32_t volume = 0);
std::vector<SeriesInfo> ListDicomSeriesInProcess(const std::string& path);

// A DICOM series read from instances that arrive one after the other (a
// DICOMweb retrieval), none of them written to disk: each instance's bytes
// go to a memory file while it arrives; once complete, its header is read
// and its pixels decoded into the series' voxel file (in a child process,
// as ReadDicom decodes, a few instances behind the arrivals), and its bytes
// go. The decoded slices go into the volume as they come when the number
// of instances is known (expect()), else wait in a voxel memory file.
// finish() plans the series from the headers as ReadDicom plans a folder's
// and puts each volume's slices in their order (in place, when the volume
// holds them all and nothing else). Messages name `what` and the
// instances as a folder's files instance_00000.dcm, ... Linux only (memory
// files); InputError elsewhere.
class DicomInstanceStream {
 public:
  explicit DicomInstanceStream(std::string what);
  ~DicomInstanceStream();
  DicomInstanceStream(const DicomInstanceStream&) = delete;
  DicomInstanceStream& operator=(const DicomInstanceStream&) = delete;
  // How many instances the retrieval holds (from QIDO-RS; -1 unknown): the
  // slices then go into the volume as they are decoded, in the order they
  // come, and take their order there at the end.
  void expect(int32_t instances);
  void begin(int32_t index);
  void write(const char* data, size_t size);
  void end();
  // Drops everything handed over so far.
  void reset();
  // Volume `volume` of the series `series` picks (as ReadDicom), or with
  // `allVolumes` every volume of a 4-D series, in order (InputError, as
  // ReadDicom's, when `volume` is not one of them); canonicalised.
  std::vector<Volume> finish(const std::string& series, int32_t volume, bool allVolumes);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The derived series WriteDerivedSeries writes, each instance encoded in
// memory and handed to `put` (its index, its bytes) as the planes are
// rendered one at a time; returns the new Series Instance UID and sets
// `studyUid` (when given) to the study's (the source's, or a new one).
std::string EncodeDerivedSeries(const Volume& source, const PlaneStack& planes,
                                const DerivedSeriesOptions& options,
                                const std::function<void(size_t index, std::string&& bytes)>& put,
                                std::string* studyUid = nullptr);

// What OpenVolume does to a volume a reader gave: the gantry tilt
// corrected (CT, unless turned off) or noted.
void ApplyTiltCorrection(Volume& v, bool tiltCorrection);

}  // namespace tarvelin::toolkit::io_detail

#endif  // TARVELIN_TOOLKIT_IO_INTERNAL_H_
