// Reads one DICOM series into a volume: checks that its slices agree, orders
// them along the slice normal, decodes and rescales their pixels through
// GDCM, and sets the geometry (spacing, origin, direction, uneven slice
// positions), the acquisition (modality, rescale, window, gantry tilt and
// its shear) and the notes that say what was assumed or changed.
#include <gdcmImage.h>
#include <gdcmImageReader.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <type_traits>

#include "dicom_internal.h"
#include "tarvelin/vec3.h"

namespace tarvelin::toolkit::io_detail {

namespace {

using namespace dicom;

constexpr double kPi = 3.14159265358979323846;

using namespace vec3;

Vec3 Unit(const Vec3& a) {
  const double n = Norm(a);
  return {a[0] / n, a[1] / n, a[2] / n};
}
bool SpansPlane(const Vec3& r, const Vec3& c) {
  return Norm(r) > 1e-6 && Norm(c) > 1e-6 && Norm(Cross(r, c)) > 1e-6;
}

// The slice plane: unit row and column directions and their normal.
struct Frame {
  Vec3 rowDir, colDir, normal;
};
Frame MakeFrame(const Vec3& rowDir, const Vec3& colDir) {
  const Vec3 r = Unit(rowDir), c = Unit(colDir);
  return {r, c, Unit(Cross(r, c))};
}

// How messages name the series and its files: "<input> (series N)" when the
// input holds several, then ": <file>" for a file of a directory.
struct Naming {
  std::string path, what;
  std::string at(const std::string& file) const {
    return file == path ? what : what + ": " + std::filesystem::path(file).filename().string();
  }
};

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


// Everything that can be told from the headers alone: one size, greyscale,
// a usable scale and pixel claims that hold, dimensions within limits, and
// multi-frame files only alone.
void CheckSlices(const std::vector<SliceInfo>& slices, const Naming& n) {
  const SliceInfo& first = slices.front();
  for (const auto& s : slices) {
    if (s.rows != first.rows || s.columns != first.columns)
      throw InputError(n.what + ": mixed slice sizes in one series (" + std::to_string(first.columns) +
                       "x" + std::to_string(first.rows) + " and " + std::to_string(s.columns) + "x" +
                       std::to_string(s.rows) + ")");
    if (s.samples != 1)
      throw InputError(n.what + ": colour images (" + std::to_string(s.samples) +
                       " samples per pixel) are not supported");
    if (!s.scaleError.empty()) throw InputError(n.at(s.file) + ": " + s.scaleError);
    if (!s.geometryError.empty()) throw InputError(n.at(s.file) + ": " + s.geometryError);
    // A file's frames count alone, or when its functional groups place each
    // of them (several such files make one stack).
    const bool framesPlaced = !s.frameInfo.empty();
    if (s.pixelClaims) {
      if (!s.pixelClaims->empty()) throw InputError(*s.pixelClaims);
    } else {
      CheckPixelClaims(s, slices.size() == 1 || framesPlaced ? s.frames : 1, n.at(s.file));
    }
    // Plain pixel data must hold every pixel the header claims, before the
    // volume is allocated for them.
    if (!s.encapsulated && s.pixelBytes && s.bitsAllocated > 0) {
      const int64_t frames = slices.size() == 1 || framesPlaced ? std::max<int64_t>(1, s.frames) : 1;
      const auto need = CheckedByteCount(std::array<int64_t, 3>{s.columns, s.rows, frames},
                                         size_t((s.bitsAllocated + 7) / 8));
      if (!need || *s.pixelBytes < *need)
        throw InputError(n.at(s.file) + ": pixel data is shorter than Rows x Columns");
    }
  }
  CheckVolumeDims(n.what, first.columns, first.rows, int64_t(slices.size()));
  if (slices.size() > 1) {
    for (const auto& s : slices)
      if (s.frames > 1 && s.frameInfo.empty())
        throw InputError(n.what + ": multi-frame files mixed in a series are not supported");
  }
  if (!SpansPlane(first.rowDir, first.colDir))
    throw InputError(n.what + ": invalid Image Orientation (Patient)");
}

// Sorts the slices along the normal; every slice needs a position, the
// first one's orientation and a place of its own.
void OrderSlices(std::vector<SliceInfo>& slices, const Vec3& normal, const Naming& n) {
  if (slices.size() < 2) return;
  const SliceInfo& first = slices.front();
  for (auto& s : slices) {
    if (!s.hasPosition) throw InputError(n.at(s.file) + ": no Image Position (Patient)");
    if (Norm(Cross(s.rowDir, first.rowDir)) > 1e-3 || Norm(Cross(s.colDir, first.colDir)) > 1e-3)
      throw InputError(n.what + ": slices with different orientations in one series");
    s.along = Dot(s.position, normal);
  }
  std::stable_sort(slices.begin(), slices.end(),
                   [](const SliceInfo& a, const SliceInfo& b) { return a.along < b.along; });
  for (size_t k = 1; k < slices.size(); ++k)
    if (slices[k].along - slices[k - 1].along < 1e-3) {
      char buf[96];
      std::snprintf(buf, sizeof buf, "%.3f", slices[k].along);
      throw InputError(n.what + ": duplicate slice position " + buf + " mm (" +
                       std::filesystem::path(slices[k - 1].file).filename().string() + " and " +
                       std::filesystem::path(slices[k].file).filename().string() + ")");
    }
}

// Decodes and rescales the pixels, slice by slice (or frame by frame), into
// `v`, which holds the planned number of voxels.
Decoded DecodeSlices(const std::vector<SliceInfo>& slices, const Naming& n, Volume& v) {
  // Video transfer syntaxes (MPEG-2, MPEG-4, HEVC) and JPIP references hold
  // no decodable frames for a volume.
  for (const auto& s : slices) {
    const std::string& ts = s.transferSyntax;
    if (StartsWith(ts, uid::kVideoPrefix) || ts == uid::kJpip || ts == uid::kJpipDeflate)
      throw InputError(n.at(s.file) + ": unsupported transfer syntax " + ts + " (video or JPIP)");
  }
  Decoded out;
  // A mosaic's tiles come from one decoded file: the last one is kept.
  std::string decodedFile;
  DecodedFile d;
  for (size_t k = 0; k < slices.size(); ++k) {
    const SliceInfo& s = slices[k];
    const bool mosaicTile = s.tile >= 0, oneFrame = s.frame >= 0;
    const bool wholeFile = k == 0 && slices.size() == 1;
    if (!(mosaicTile || oneFrame) || s.file != decodedFile) {
      decodedFile.clear();
      d = DecodeFile(s, s.file, n.at(s.file), n.what, [&](int64_t frames) {
        if (oneFrame) {
          if (frames != s.fileFrames) throw InputError(n.at(s.file) + ": unexpected number of frames");
        } else if (wholeFile && frames > 1) {
          if (frames != v.slices()) throw InputError(n.at(s.file) + ": unexpected number of frames");
        } else if (frames != 1 || (slices.size() == 1 && v.slices() != 1)) {
          throw InputError(n.at(s.file) + ": unexpected number of frames");
        }
      });
      if (wholeFile && !oneFrame && d.frames > 1) out.multiFrame = d.geometry;
      decodedFile = s.file;
    }
    if (s.slope != 1 || s.intercept != 0) out.anyScaled = true;
    const ConvertResult r = ConvertSlice(s, d, !(mosaicTile || oneFrame), v.slice(int32_t(k)));
    out.total.clamped += r.clamped;
    out.total.nan += r.nan;
    out.total.rounded = out.total.rounded || r.rounded;
    if (k == 0 && d.type != SampleType::kInt16 && d.type != SampleType::kUint16)
      v.notes.push_back("values: " + std::string(SampleTypeName(d.type)) + " pixels converted to int16");
  }
  return out;
}

// Spacing, origin and direction; for a stack of files, the real slice
// positions when the gaps are uneven and the shear of a gantry tilt.
void SetGeometry(Volume& v, const std::vector<SliceInfo>& slices, Frame frame,
                 const std::optional<MultiFrame>& multiFrame, const std::string& what) {
  const SliceInfo& first = slices.front();
  Vec3 spacing{1, 1, 1};
  if (AllFinite(first.pixelSpacing, 2) && first.pixelSpacing[0] > 0 && first.pixelSpacing[1] > 0) {
    spacing[0] = first.pixelSpacing[1];  // between columns
    spacing[1] = first.pixelSpacing[0];  // between rows
  } else if (!first.pixelSpacing.empty()) {
    throw InputError(what + ": Pixel Spacing is not two positive numbers");
  } else {
    v.notes.push_back("no Pixel Spacing: 1 mm assumed");
  }
  const bool gdcmCosines = multiFrame && multiFrame->cosines;
  if (gdcmCosines && !first.hasOrientation)
    frame = MakeFrame(multiFrame->cosines->first, multiFrame->cosines->second);
  Mat3 dir;
  for (size_t r = 0; r < 3; ++r) {
    dir[r][0] = frame.rowDir[r];
    dir[r][1] = frame.colDir[r];
    dir[r][2] = frame.normal[r];
  }
  Vec3 origin = first.position;
  char note[200];
  if (multiFrame && v.slices() > 1) {
    spacing[2] = multiFrame->spacing[2] > 0 ? multiFrame->spacing[2]
                                            : (first.thickness > 0 ? first.thickness : 1);
    origin = multiFrame->origin;
    v.notes.push_back("multi-frame image: " + std::to_string(v.slices()) + " frames, evenly spaced");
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
    if (maxGap - minGap > std::max(0.01, 0.01 * spacing[2])) {
      std::vector<double> positions;
      for (const auto& s : slices) positions.push_back(s.along);
      v.setSlicePositions(std::move(positions));
      std::snprintf(note, sizeof note,
                    "uneven slice gaps %.3f..%.3f mm (mean %.3f): views place rows at the real "
                    "slice positions", minGap, maxGap, spacing[2]);
      v.notes.push_back(note);
    }
    std::snprintf(note, sizeof note,
                  "slice positions: %zu slices from %.3f to %.3f mm along the slice normal", n,
                  slices.front().along, slices.back().along);
    v.notes.push_back(note);
    // Gantry tilt: the stack advances along a direction other than the normal.
    Vec3 step{};
    for (size_t r = 0; r < 3; ++r) step[r] = slices.back().position[r] - slices.front().position[r];
    const double len = Norm(step);
    const double c = len > 0 ? std::fabs(Dot(step, frame.normal)) / len : 1;
    const double tilt = std::acos(std::min(1.0, c)) * 180 / kPi;
    if (tilt > 0.05 || std::fabs(first.tilt) > 0.05) {
      std::snprintf(note, sizeof note, "gantry tilt %.2f degrees (header says %.2f)", tilt, first.tilt);
      v.notes.push_back(note);
    }
    // The shear: each slice's in-plane offset per mm along the normal, for
    // the tilt correction (CorrectGantryTilt).
    const double advance = Dot(step, frame.normal);
    if (tilt > 0.05 && std::fabs(advance) > 0) {
      Vec3 inPlane;
      for (size_t r = 0; r < 3; ++r) inPlane[r] = step[r] - advance * frame.normal[r];
      v.acquisition.shearX = Dot(inPlane, frame.rowDir) / advance;
      v.acquisition.shearY = Dot(inPlane, frame.colDir) / advance;
    }
  } else {
    spacing[2] = first.thickness > 0 ? first.thickness : 1;
  }
  if (!first.hasOrientation && !gdcmCosines)
    v.notes.push_back("no Image Orientation (Patient): axial assumed");
  CheckSpacing(what, spacing);
  const int64_t dims[3] = {v.width(), v.height(), v.slices()};
  CheckExtent(what, dims, spacing, origin, dir);
  v.setSpacing(spacing);
  v.setOrigin(origin);
  v.setDirection(dir);
}

// The series' own window: what its slices agree on. Series that carry a
// window per slice (MR above all) often give the edge slices a narrow one
// that would saturate the rest, so the median centre and the median width
// over the slices stand for the series, never the first file's pair.
void SeriesWindow(const std::vector<SliceInfo>& slices, Acquisition& acq,
                  std::vector<std::string>& notes) {
  std::vector<double> widths, centers;
  for (const SliceInfo& s : slices)
    if (s.windowWidth > 0 && std::isfinite(s.windowWidth) && std::isfinite(s.windowCenter)) {
      widths.push_back(s.windowWidth);
      centers.push_back(s.windowCenter);
    }
  if (widths.empty()) return;
  auto median = [](std::vector<double> x) {
    std::sort(x.begin(), x.end());
    const size_t m = x.size() / 2;
    return x.size() % 2 ? x[m] : (x[m - 1] + x[m]) / 2;
  };
  acq.voiWidth = median(widths);
  acq.voiLevel = median(centers);
  const auto [wlo, whi] = std::minmax_element(widths.begin(), widths.end());
  const auto [clo, chi] = std::minmax_element(centers.begin(), centers.end());
  if (*wlo != *whi || *clo != *chi) {
    char note[200];
    std::snprintf(note, sizeof note,
                  "window: %zu slices carry their own (width %g..%g, centre %g..%g); the series "
                  "takes the median, width %g centre %g",
                  widths.size(), *wlo, *whi, *clo, *chi, acq.voiWidth, acq.voiLevel);
    notes.push_back(note);
  }
}

// The acquisition record, and the notes in their order: which series, what
// else the input held, how values were scaled, then what decoding and
// geometry noted, then the warnings.
void DescribeVolume(Volume& v, const std::vector<Series>& groups, size_t pick, const Scan& scan,
              const Decoded& d) {
  const SeriesInfo& info = groups[pick].info;
  const SliceInfo& first = groups[pick].slices.front();
  std::vector<std::string> notes;
  notes.push_back("DICOM " + dicom::Describe(info, pick));
  if (groups.size() > 1) {
    notes.push_back(std::to_string(groups.size()) +
                    " series found (choose with --series INDEX or UID):");
    for (size_t k = 0; k < groups.size(); ++k) notes.push_back("  " + dicom::Describe(groups[k].info, k));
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
  SeriesWindow(groups[pick].slices, acq, notes);
  if (info.modality == "CT" && d.anyScaled)
    notes.push_back("values: Hounsfield units (Rescale Slope/Intercept applied)");
  else if (d.anyScaled)
    notes.push_back("values: Rescale Slope/Intercept applied");
  for (auto& n : v.notes) notes.push_back(std::move(n));
  v.notes = std::move(notes);
  if (d.total.clamped)
    v.notes.push_back("warning: " + std::to_string(d.total.clamped) +
                      " values outside int16 were clamped to -32768..32767");
  if (d.total.nan) v.notes.push_back("warning: " + std::to_string(d.total.nan) + " NaN values set to 0");
  if (d.total.rounded) v.notes.push_back("values: rescaled values rounded to nearest");
}

}  // namespace

namespace dicom {

DecodedFile DecodeFile(const SliceInfo& s, const std::string& path, const std::string& at,
                       const std::string& what, const std::function<void(int64_t frames)>& checkFrames) {
  const bool mosaicTile = s.tile >= 0;
  const int64_t fileColumns = mosaicTile ? s.fileColumns : s.columns;
  const int64_t fileRows = mosaicTile ? s.fileRows : s.rows;
  const std::string syntax = s.transferSyntax.empty() ? "unknown" : s.transferSyntax;
  gdcm::ImageReader reader;
  reader.SetFileName(path.c_str());
  try {
    if (!reader.Read()) throw InputError(at + ": pixel data cannot be read (transfer syntax " + syntax + ")");
  } catch (const std::bad_alloc&) {
    throw InputError(OutOfMemory(at, "decoding its pixel data", s.valueBytes));
  } catch (const InputError&) {
    throw;
  } catch (const std::exception& e) {
    throw InputError(at + ": pixel data cannot be read (transfer syntax " + syntax + ": " + GdcmMessage(e) +
                     ")");
  }
  const gdcm::Image& image = reader.GetImage();
  const unsigned* dims = image.GetDimensions();
  if (int64_t(dims[0]) != fileColumns || int64_t(dims[1]) != fileRows)
    throw InputError(at + ": pixel data size does not match Rows/Columns");
  DecodedFile d;
  d.frames = image.GetNumberOfDimensions() > 2 ? int64_t(dims[2]) : 1;
  checkFrames(d.frames);
  if (d.frames > 1) {
    const double* sp = image.GetSpacing();
    const double* org = image.GetOrigin();
    const double* cos = image.GetDirectionCosines();
    d.geometry.spacing = {sp[0], sp[1], sp[2]};
    d.geometry.origin = {org[0], org[1], org[2]};
    // Enhanced multi-frame objects keep the orientation in functional
    // groups, which GDCM reads for us.
    if (cos) {
      const Vec3 r{cos[0], cos[1], cos[2]}, c{cos[3], cos[4], cos[5]};
      if (SpansPlane(r, c)) d.geometry.cosines = {r, c};
    }
  }
  const gdcm::PixelFormat& pf = image.GetPixelFormat();
  if (pf.GetSamplesPerPixel() != 1) throw InputError(what + ": colour images are not supported");
  const std::optional<SampleType> type = GdcmType(pf);
  if (!type) throw InputError(what + ": unsupported pixel format " + std::string(pf.GetScalarTypeAsString()));
  d.type = *type;
  const uint64_t need = uint64_t(fileColumns * fileRows) * uint64_t(d.frames) * SampleBytes(*type);
  if (image.GetBufferLength() < need) throw InputError(at + ": pixel data is shorter than Rows x Columns");
  // Plain (not encapsulated) pixel data must hold every pixel: a cut file
  // can leave GDCM with a short value.
  if (const gdcm::ByteValue* bv = image.GetDataElement().GetByteValue()) {
    if (bv->GetLength() < need || PixelDataCutShort(path, uint32_t(bv->GetLength()), s.transferSyntax))
      throw InputError(at + ": truncated file (pixel data is cut short)");
  }
  const std::string cannotDecode = at + ": transfer syntax " + syntax + " cannot be decoded";
  try {
    d.buffer.assign(image.GetBufferLength(), 0);
    if (!image.GetBuffer(d.buffer.data())) throw InputError(cannotDecode);
  } catch (const std::bad_alloc&) {
    throw InputError(OutOfMemory(at, "decoding its pixel data", image.GetBufferLength()));
  } catch (const InputError&) {
    throw;
  } catch (const std::exception& e) {
    throw InputError(cannotDecode + " (" + GdcmMessage(e) + ")");
  }
  const bool isSigned = pf.GetPixelRepresentation() == 1;
  if (d.type == SampleType::kInt16 || d.type == SampleType::kUint16)
    ApplyBitsStored<uint16_t>(d.buffer, pf.GetBitsStored(), pf.GetHighBit(), isSigned);
  else if (d.type == SampleType::kInt8 || d.type == SampleType::kUint8)
    ApplyBitsStored<uint8_t>(d.buffer, pf.GetBitsStored(), pf.GetHighBit(), isSigned);
  return d;
}

ConvertResult ConvertSlice(const SliceInfo& s, const DecodedFile& d, bool wholeFile, int16_t* dst) {
  const bool bigEndian = std::endian::native == std::endian::big;
  const int64_t perSlice = s.rows * s.columns;
  const uint8_t* src = reinterpret_cast<const uint8_t*>(d.buffer.data());
  const size_t bytes = SampleBytes(d.type);
  if (s.tile >= 0) {
    // Tile t of a grid x grid mosaic, one row at a time. Each row of tiles
    // starts a grid-th of the image's pixels after the one before, as the
    // reference converter lays a grid that does not divide the image (for
    // one that does, rows * fileColumns).
    ConvertResult total;
    const int64_t grid = MosaicGrid(s.mosaicImages);
    const int64_t tileRowStart = (s.tile / grid) * (s.fileColumns * s.fileRows / grid);
    const int64_t x0 = (s.tile % grid) * s.columns;
    for (int64_t y = 0; y < s.rows; ++y) {
      const size_t at = size_t(tileRowStart + y * s.fileColumns + x0) * bytes;
      const ConvertResult r = ConvertToInt16(src + at, size_t(s.columns), d.type, bigEndian, s.slope,
                                             s.intercept, dst + y * s.columns);
      total.clamped += r.clamped;
      total.nan += r.nan;
      total.rounded = total.rounded || r.rounded;
    }
    return total;
  }
  if (s.frame >= 0)
    return ConvertToInt16(src + size_t(s.frame) * size_t(perSlice) * bytes, size_t(perSlice), d.type,
                          bigEndian, s.slope, s.intercept, dst);
  return ConvertToInt16(src, size_t(perSlice * (wholeFile ? d.frames : 1)), d.type, bigEndian, s.slope,
                        s.intercept, dst);
}

SeriesPlan PlanSeries(const std::string& path, const std::string& series, int32_t volume) {
  return PlanScanned(ScanPath(path), path, series, volume);
}

SeriesPlan PlanScanned(Scan scan, const std::string& path, const std::string& series, int32_t volume) {
  SeriesPlan p;
  p.scan = std::move(scan);
  p.groups = GroupSeries(p.scan);
  p.pick = PickSeries(p.groups, series, path);
  p.path = path;
  p.what = p.groups.size() > 1 ? path + " (series " + std::to_string(p.pick) + ")" : path;
  std::vector<SliceInfo>& slices = p.groups[p.pick].slices;
  const Naming naming{p.path, p.what};
  CheckSlices(slices, naming);
  UnpackMosaics(slices, p.what);
  UnpackFrames(slices, p.what);
  // The plane of the first slice, which a multi-frame file's groups give.
  if (!SpansPlane(slices.front().rowDir, slices.front().colDir))
    throw InputError(p.what + ": invalid Image Orientation (Patient)");
  const Frame frame = MakeFrame(slices.front().rowDir, slices.front().colDir);
  SplitVolumes(slices, frame.normal, volume, p.what, p);
  OrderSlices(slices, frame.normal, naming);
  const SliceInfo& first = slices.front();
  // One file of several frames is a volume of its own; a stack, one slice per file.
  const int64_t depth = slices.size() == 1 ? std::max<int64_t>(1, first.frames) : int64_t(slices.size());
  CheckVolumeDims(p.what, first.columns, first.rows, depth);
  p.size = {int32_t(first.columns), int32_t(first.rows), int32_t(depth)};
  return p;
}

void DecodeInto(SeriesPlan& p, Volume& v) {
  const std::vector<SliceInfo>& slices = p.groups[p.pick].slices;
  const Naming naming{p.path, p.what};
  NoteMemoryUse(p.what, "decoding the series", uint64_t(v.voxelCount()) * sizeof(int16_t));
  const Decoded decoded = DecodeSlices(slices, naming, v);
  DescribeDecoded(p, decoded, v);
}

void DescribeDecoded(SeriesPlan& p, const Decoded& decoded, Volume& v) {
  std::vector<SliceInfo>& slices = p.groups[p.pick].slices;
  const Naming naming{p.path, p.what};
  const Frame frame = MakeFrame(slices.front().rowDir, slices.front().colDir);
  SetGeometry(v, slices, frame, decoded.multiFrame, naming.what);
  if (slices.front().frame >= 0)
    v.notes.insert(v.notes.begin(), "multi-frame image: " + std::to_string(v.slices()) + " of its " +
                                        std::to_string(slices.front().fileFrames) +
                                        " frames placed by their per-frame functional groups");
  if (slices.front().tile >= 0) {
    char note[160];
    std::snprintf(note, sizeof note, "Siemens mosaic: %lld x %lld tiles of %dx%d unpacked into %d slices",
                  static_cast<long long>(MosaicGrid(slices.front().mosaicImages)),
                  static_cast<long long>(MosaicGrid(slices.front().mosaicImages)), v.width(),
                  v.height(), v.slices());
    v.notes.insert(v.notes.begin(), note);
  }
  for (auto it = p.volumeNotes.rbegin(); it != p.volumeNotes.rend(); ++it) v.notes.insert(v.notes.begin(), *it);
  DescribeVolume(v, p.groups, p.pick, p.scan, decoded);
  v.acquisition.volumeCount = p.volumeCount;
  v.acquisition.volumeIndex = p.volume;
  v.acquisition.volumeLabels = p.volumeLabels;
}

}  // namespace dicom

Volume ReadDicomInProcess(const std::string& path, const std::string& series, int32_t volume) {
  dicom::SeriesPlan plan = dicom::PlanSeries(path, series, volume);
  Volume v;
  try {
    v = Volume(plan.size, {1, 1, 1});
  } catch (const std::bad_alloc&) {
    throw InputError(OutOfMemory(plan.what, "holding the volume",
                                        uint64_t(plan.size[0]) * uint64_t(plan.size[1]) *
                                            uint64_t(plan.size[2]) * sizeof(int16_t)));
  }
  dicom::DecodeInto(plan, v);
  Canonicalize(v);
  return v;
}

}  // namespace tarvelin::toolkit::io_detail
