// What the parts of the DICOM reader hand each other: one file's header
// (SliceInfo), a scan of an input (Scan), and the steps between them. The
// preflight (dicom_preflight.cc) needs no GDCM; series discovery
// (dicom_series.cc) and reading one series (dicom_volume.cc) do; the
// isolated decoder (dicom_isolated.cc) runs those in a child process.
#ifndef TARVELIN_TOOLKIT_IO_DICOM_INTERNAL_H_
#define TARVELIN_TOOLKIT_IO_DICOM_INTERNAL_H_

#include <array>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "dicom_tags.h"
#include "io_internal.h"

namespace gdcm {
class DataSet;
class StringFilter;
}

namespace tarvelin::toolkit::io_detail {

// Called, when set, before WriteDicomSeries writes slice `slice`: where tests
// make a write fail part-way through a series.
extern void (*g_beforeDicomSliceWritten)(int32_t slice);

// When set, the isolated decoder sends the voxels through its pipe as where
// there are no memory files (Linux has them): where tests reach that path.
extern bool g_dicomVoxelsThroughPipe;

}  // namespace tarvelin::toolkit::io_detail

namespace tarvelin::toolkit::io_detail::dicom {

// Offset and length of each item of encapsulated pixel data, the basic
// offset table first.
using Fragments = std::vector<std::pair<uint64_t, uint32_t>>;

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
  std::string geometryError;  // set when a present position or orientation is unusable
  std::string photometric;
  int64_t bitsAllocated = 0;  // 0: absent
  bool encapsulated = false;
  Fragments fragments;
  uint64_t valueBytes = 0;  // what its elements hold, as the walk summed them
  std::optional<uint64_t> pixelBytes;  // its plain Pixel Data's length
  double along = 0;  // position projected on the normal
  // What tells the volumes of a 4-D series apart (each set when the file
  // has it): Temporal Position Identifier, Acquisition Number, Trigger Time
  // (ms), Nominal Percentage of Cardiac Phase, diffusion b-value (s/mm2) and
  // gradient direction; Instance Number and Acquisition Time (seconds into
  // the day) order and label them.
  std::optional<double> temporalPosition, acquisitionNumber, triggerTime, cardiacPhase, bValue;
  std::optional<Vec3> gradient;
  std::optional<double> instanceNumber, acquisitionSeconds;
  std::string sopInstanceUid;
  // Enhanced multi-frame: the Stack ID, and the Dimension Index Values but
  // the one that follows the position in the stack, as one key.
  std::optional<std::string> stackId, dimensionKey;
  // Siemens mosaic: the slices of a volume tiled in one image (Image Type
  // holds MOSAIC). `mosaicImages` is the vendor's NumberOfImagesInMosaic
  // (0 when absent), `mosaicNormal` the sign-bearing slice normal of its CSA
  // header, `sliceGap` Spacing Between Slices (0 when absent).
  bool mosaic = false;
  int64_t mosaicImages = 0;
  std::optional<Vec3> mosaicNormal;
  double sliceGap = 0;
  // Set once a mosaic is unpacked: which tile of the file this slice is
  // (-1: the whole image), and the file's own image size.
  int32_t tile = -1;
  int64_t fileRows = 0, fileColumns = 0;
  // A multi-frame file with per-frame functional groups: what each frame's
  // groups (over the shared ones) say, one SliceInfo per frame holding its
  // position, orientation, scale and volume keys. Once unpacked, which frame
  // of the file this slice is (-1: all of it) and how many the file holds.
  std::vector<SliceInfo> frameInfo;
  int32_t frame = -1;
  int64_t fileFrames = 1;
  // A file handed over on its own (InstanceDecoder): what checking its
  // pixel claims on arrival said (empty: they hold), since its bytes are
  // gone by the time the series is planned; and the first of the decoded
  // slices it left in the voxel file (-1: none), and which instance it
  // was (-1: a file of a folder).
  std::optional<std::string> pixelClaims;
  int64_t slot = -1;
  int32_t instance = -1;
};

// ---- preflight (no GDCM): dicom_preflight.cc

// Whether a file is worth handing to GDCM: the DICOM file preamble ("DICM" at byte 128), or a raw
// data set that opens with a plausible group 0008 element.
bool LooksLikeDicom(const std::string& path);
bool HasPreamble(const std::string& path);

// What the element walk learnt about a sound file.
struct ElementWalk {
  std::string transferSyntax;  // as the meta group names it; empty without one
  // Encapsulated Pixel Data of the data set itself (not of an icon inside a
  // sequence).
  bool encapsulated = false;
  Fragments fragments;
  // The bytes of every element value outside sequences' own lengths: what
  // reading the file costs GDCM in memory.
  uint64_t valueBytes = 0;
  // The length of the data set's own plain Pixel Data; nullopt without one.
  std::optional<uint64_t> pixelBytes;
};

// Walks every element of `path` and checks that each defined length fits in
// the file and that sequences nest at most 64 deep; InputError naming the
// file otherwise.
ElementWalk WalkElements(const std::string& path);

// Checks what a slice's header claims about its pixels (photometric
// interpretation, Bits Allocated, fragments, RLE segments, the size a
// compressed codestream states) against the bytes that hold them;
// InputError prefixed with `where` when a claim does not hold.
void CheckPixelClaims(const SliceInfo& s, int64_t frames, const std::string& where);

// Whether plain Pixel Data of length `vl` runs past the end of the file.
bool PixelDataCutShort(const std::string& path, uint32_t vl, const std::string& ts);

inline bool StartsWith(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

// ---- series discovery: dicom_series.cc

void QuietGdcm();

// The backslash-separated numbers of a DS value; NaN for an unusable one.
std::vector<double> Doubles(const std::string& s);
// Whether the first `n` values exist and are finite.
bool AllFinite(const std::vector<double>& v, size_t n);

// GDCM's own message for a failure, on one line.
std::string GdcmMessage(const std::exception& e);

struct Scan {
  std::vector<SliceInfo> images;
  int64_t files = 0, nonImages = 0, unreadable = 0;
};

// Headers of every DICOM image at `path` (a file or a directory tree);
// InputError when there is none, or when a file cannot be read or is damaged.
Scan ScanPath(const std::string& path);
// One file of a scan: its header added to `scan.images` (true), or counted
// as not DICOM or not an image (false); InputError as ScanPath.
bool ScanFile(const std::string& file, Scan& scan);
// InputError naming `path` when a scan found no image.
void RequireImages(const Scan& scan, const std::string& path);

struct Series {
  SeriesInfo info;
  std::vector<SliceInfo> slices;
};

// Series in listing order: by Series Number, then UID.
std::vector<Series> GroupSeries(Scan& scan);

// One line for a series listing: "series 0: UID #3 CT 120 images 512x512".
std::string Describe(const SeriesInfo& s, size_t index);

// The series `choice` names (a UID or an index); without a choice, the one
// with the most images. InputError when nothing matches.
size_t PickSeries(const std::vector<Series>& groups, const std::string& choice,
                  const std::string& path);

// ---- 4-D series and mosaics: dicom_volumes.cc

struct SeriesPlan;

// Reads what ScanPath leaves out that 4-D series and mosaics need: the
// volume keys, Image Type's MOSAIC, Spacing Between Slices and the Siemens
// private fields (the CSA image header's NumberOfImagesInMosaic and
// SliceNormalVector, the b-value and gradient direction).
// `text` gives an element's value as text (empty when absent), as ScanPath
// reads the others.
void ReadVolumeFields(const gdcm::DataSet& ds, const std::function<std::string(Tag)>& text,
                      const gdcm::StringFilter& sf, SliceInfo& s);

// Replaces each multi-frame file with per-frame functional groups by its
// frames: one slice each, with the frame's own position, orientation,
// scale and volume keys.
void UnpackFrames(std::vector<SliceInfo>& slices, const std::string& what);

// The images of NumberOfImagesInMosaic and SliceNormalVector in a CSA
// header (Siemens' "SV10" layout); nothing set for another layout. Every
// length is checked against `n`.
struct CsaMosaic {
  int64_t images = 0;
  std::optional<Vec3> normal;
};
CsaMosaic ParseCsaHeader(const uint8_t* p, size_t n);

// Replaces each mosaic file by its tiles: one slice each, the tile's size,
// and its position (the file's Image Position moved from the mosaic's
// corner to the first tile's, then one Spacing Between Slices per tile
// along the CSA normal, as the reference converter places them).
void UnpackMosaics(std::vector<SliceInfo>& slices, const std::string& what);
// The side of the square grid a mosaic of `images` tiles fills: ceil(sqrt).
int64_t MosaicGrid(int64_t images);

// Splits a series whose slice positions repeat into volumes, each a full
// set of positions, by the first of Temporal Position Identifier,
// Acquisition Number, Trigger Time, diffusion b-value and direction, and
// Nominal Percentage of Cardiac Phase that does so, else by Instance Number
// at each position; keeps volume `volume` of them in `slices` and says how
// in `plan`. A series without repeated positions is one volume (`volume`
// must be 0). InputError naming the volume that is incomplete, or the
// duplicate position nothing tells apart.
void SplitVolumes(std::vector<SliceInfo>& slices, const Vec3& normal, int32_t volume,
                  const std::string& what, SeriesPlan& plan);

// ---- reading one series: dicom_volume.cc

// A series chosen and checked from its headers, ready to decode: all the
// isolated decoder needs to know before there is memory for the voxels.
struct SeriesPlan {
  Scan scan;
  std::vector<Series> groups;
  size_t pick = 0;
  std::string path, what;  // the input, and how messages name the series
  std::array<int32_t, 3> size{0, 0, 0};
  // A 4-D series: how many volumes, which one is read, a label for each
  // (empty when the headers give none) and how they were told apart.
  int32_t volumeCount = 1, volume = 0;
  std::vector<std::string> volumeLabels;
  std::vector<std::string> volumeNotes;
};
// `volume`: which volume of a 4-D series (0 the first); InputError past the
// last.
SeriesPlan PlanSeries(const std::string& path, const std::string& series, int32_t volume = 0);
// The same from headers scanned already (messages name `path`).
SeriesPlan PlanScanned(Scan scan, const std::string& path, const std::string& series, int32_t volume);
// Decodes the planned series into `v` (plan.size voxels, owned or a view of
// other memory) and sets its geometry, acquisition and notes; the caller
// canonicalises it.
void DecodeInto(SeriesPlan& plan, Volume& v);

// What GDCM says about the geometry of a multi-frame file.
struct MultiFrame {
  Vec3 spacing{0, 0, 0}, origin{0, 0, 0};
  std::optional<std::pair<Vec3, Vec3>> cosines;  // enhanced objects' functional groups
};

// What decoding a series' slices added up to.
struct Decoded {
  ConvertResult total;
  bool anyScaled = false;
  std::optional<MultiFrame> multiFrame;  // set for one file of several frames
};

// One file's pixels as GDCM decodes them (Bits Stored applied), before
// rescaling: `frames` images of fileColumns x fileRows samples of `type`.
struct DecodedFile {
  std::vector<char> buffer;
  SampleType type = SampleType::kInt16;
  int64_t frames = 1;
  MultiFrame geometry;  // what GDCM says of its spacing, origin and cosines
};
// Decodes the file at `path`, whose header `s` is (a tile's or a frame's
// header gives the file's size through fileColumns/fileRows); `at` names it
// in messages; `checkFrames` is called with GDCM's frame count, to refuse
// one the caller did not plan for, before the pixels are decoded.
DecodedFile DecodeFile(const SliceInfo& s, const std::string& path, const std::string& at,
                       const std::string& what, const std::function<void(int64_t frames)>& checkFrames);
// Rescales slice `s` of a decoded file into `dst` (rows x columns; with
// `wholeFile`, every frame of the file, one after the other).
ConvertResult ConvertSlice(const SliceInfo& s, const DecodedFile& d, bool wholeFile, int16_t* dst);
// Sets the geometry, acquisition and notes of `v` (plan.size, its voxels
// decoded already, or not needed) from the plan and what decoding said.
// `v.notes` holds what decoding noted.
void DescribeDecoded(SeriesPlan& plan, const Decoded& decoded, Volume& v);

// ---- a series from instances handed over one at a time: dicom_stream.cc

// Reads each instance's header as it arrives and decodes its pixels at
// once, as int16 slices appended to a voxel file (slices start on a page
// boundary), so that the instance's own bytes can go; plans the series
// from the headers at the end, as a folder's (PlanScanned).
class InstanceDecoder {
 public:
  // `what` names the input in messages; `voxels` is the file the slices go
  // to (written at its end).
  InstanceDecoder(std::string what, int voxels);
  // A decoded slice: where in the voxel file, and its size. Slices are
  // numbered in the order they are made, from 0.
  struct NewSlice {
    uint64_t offset = 0;
    int32_t columns = 0, rows = 0;
  };
  // The instance at `path`, the `index`-th (0 the first): messages call it
  // "instance_NNNNN.dcm", as a folder's file of that name. Returns the
  // slices it gave (none for what is not an image, or whose pixels could
  // not be decoded). InputError for a damaged header (as a folder's
  // ScanPath); a file whose pixels cannot be decoded fails only when it
  // belongs to the volume asked for.
  std::vector<NewSlice> add(const std::string& path, int32_t index);
  // Volume `volume` of the series, or (allVolumes) every volume of a 4-D
  // one (`volume` must be one of them): each volume's header (voxels not
  // set: a view of nothing) and the number of each of its slices, in order.
  struct Planned {
    Volume header;
    std::vector<int64_t> slices;
  };
  std::vector<Planned> finish(const std::string& series, int32_t volume, bool allVolumes);
 private:
  struct Slot {
    uint64_t offset = 0;
    ConvertResult converted;
    SampleType type = SampleType::kInt16;
  };
  struct FileState {
    std::string error;  // why its pixels could not be decoded
    MultiFrame geometry;
  };
  Planned plan(const Scan& scan, const std::string& series, int32_t volume);
  std::string what_;
  int voxels_;
  uint64_t end_ = 0;
  Scan scan_;
  std::vector<Slot> slots_;
  std::map<int32_t, FileState> files_;  // by instance
  std::vector<int16_t> scratch_;
};

// ---- running out of memory in the decoder child: dicom_isolated.cc (the
// message itself: OutOfMemory, io_internal.h)

// Says what the decoder child is about to allocate for, so that running out
// of memory there (new fails) reports it instead of dying with a signal.
// Does nothing outside the decoder child.
void NoteMemoryUse(const std::string& where, const std::string& doing, uint64_t bytes);

}  // namespace tarvelin::toolkit::io_detail::dicom

#endif  // TARVELIN_TOOLKIT_IO_DICOM_INTERNAL_H_
