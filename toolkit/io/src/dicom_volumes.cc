// 4-D DICOM series and Siemens mosaics. A series whose slice positions
// repeat holds several volumes (fMRI, diffusion, perfusion, cardiac phases):
// its images are split into volumes by what the headers say, each volume a
// full set of positions, and one of them is read. A mosaic holds one volume
// in one file, its slices tiled in a grid: the tiles become slices of their
// own, placed as the reference converter (dcm2niix) places them.
#include <gdcmDataSet.h>
#include <gdcmSequenceOfItems.h>
#include <gdcmStringFilter.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <numeric>
#include <sstream>

#include "dicom_internal.h"
#include "tarvelin/vec3.h"

namespace tarvelin::toolkit::io_detail::dicom {

namespace {

using namespace vec3;

std::optional<double> Number(const std::string& text) {
  const auto v = Doubles(text);
  if (v.empty() || !std::isfinite(v[0])) return std::nullopt;
  return v[0];
}

// "HHMMSS.frac" (or the old "HH:MM:SS.frac") as seconds into the day.
std::optional<double> SecondsOfDay(std::string t) {
  t.erase(std::remove(t.begin(), t.end(), ':'), t.end());
  if (t.size() < 6) return std::nullopt;
  for (size_t i = 0; i < 6; ++i)
    if (t[i] < '0' || t[i] > '9') return std::nullopt;
  const auto ss = Number(t.substr(4));
  if (!ss) return std::nullopt;
  return std::stod(t.substr(0, 2)) * 3600 + std::stod(t.substr(2, 2)) * 60 + *ss;
}

// The bytes of private element (group, xx<<8 | element) of the block whose
// creator is `creator`; nullptr when there is none.
const gdcm::ByteValue* PrivateBytes(const gdcm::DataSet& ds, uint16_t group, const char* creator,
                                    uint8_t element) {
  for (uint16_t block = 0x10; block <= 0xff; ++block) {
    const gdcm::Tag owner(group, block);
    if (!ds.FindDataElement(owner)) continue;
    const gdcm::ByteValue* name = ds.GetDataElement(owner).GetByteValue();
    if (!name) continue;
    if (Trim(std::string(name->GetPointer(), name->GetLength())) != creator) continue;
    const gdcm::Tag t(group, uint16_t(block << 8 | element));
    if (!ds.FindDataElement(t)) return nullptr;
    return ds.GetDataElement(t).GetByteValue();
  }
  return nullptr;
}

// Little-endian doubles (FD): the count the value holds.
std::vector<double> LittleDoubles(const gdcm::ByteValue* b) {
  std::vector<double> out;
  if (!b) return out;
  for (size_t at = 0; at + 8 <= b->GetLength(); at += 8) {
    uint64_t u = 0;
    for (int i = 7; i >= 0; --i) u = u << 8 | uint8_t(b->GetPointer()[at + size_t(i)]);
    double d;
    std::memcpy(&d, &u, 8);
    out.push_back(d);
  }
  return out;
}

std::optional<Vec3> Direction(const std::vector<double>& v) {
  if (!AllFinite(v, 3) || v.size() != 3) return std::nullopt;
  return Vec3{v[0], v[1], v[2]};
}

std::string Mm(double x) {
  char b[32];
  std::snprintf(b, sizeof b, "%.3f", x);
  return b;
}

std::string Short(double x) {
  char b[32];
  std::snprintf(b, sizeof b, "%.6g", x);
  return b;
}

std::string FileName(const std::string& f) { return std::filesystem::path(f).filename().string(); }


gdcm::Tag G(Tag t) { return gdcm::Tag(t.group, t.element); }

// The items of sequence `seq` in `ds` (none when absent or not a sequence).
gdcm::SmartPointer<gdcm::SequenceOfItems> Items(const gdcm::DataSet& ds, Tag seq) {
  if (!ds.FindDataElement(G(seq))) return nullptr;
  return ds.GetDataElement(G(seq)).GetValueAsSQ();
}
const gdcm::DataSet* FirstItem(const gdcm::DataSet& ds, Tag seq) {
  const auto items = Items(ds, seq);
  if (!items || items->GetNumberOfItems() < 1) return nullptr;
  return &items->GetItem(1).GetNestedDataSet();
}

// What one item of the shared or per-frame functional groups says, over
// what `f` held: plane position and orientation, pixel measures, the
// rescale, frame content (temporal position, stack, dimension indices but
// `spatial`, the one that follows the position), cardiac timing and
// diffusion.
void ReadGroups(const gdcm::DataSet& item, const gdcm::StringFilter& sf,
                std::optional<size_t> spatial, SliceInfo& f) {
  auto text = [&](const gdcm::DataSet* d, Tag t) {
    return d && d->FindDataElement(G(t)) ? Trim(sf.ToString(d->GetDataElement(G(t)))) : std::string();
  };
  if (const gdcm::DataSet* d = FirstItem(item, tag::kPlanePositionSequence)) {
    const std::string ippText = text(d, tag::kImagePosition);
    const auto ipp = Doubles(ippText);
    if (ipp.size() == 3 && AllFinite(ipp, 3)) {
      f.hasPosition = true;
      f.position = {ipp[0], ipp[1], ipp[2]};
    } else if (!ippText.empty()) {
      f.geometryError = "Image Position (Patient) (0020,0032) '" + ippText + "' is not three finite numbers";
    }
  }
  if (const gdcm::DataSet* d = FirstItem(item, tag::kPlaneOrientationSequence)) {
    const std::string iopText = text(d, tag::kImageOrientation);
    const auto iop = Doubles(iopText);
    if (iop.size() == 6 && AllFinite(iop, 6)) {
      f.hasOrientation = true;
      f.rowDir = {iop[0], iop[1], iop[2]};
      f.colDir = {iop[3], iop[4], iop[5]};
    } else if (!iopText.empty()) {
      f.geometryError = "Image Orientation (Patient) (0020,0037) '" + iopText + "' is not six finite numbers";
    }
  }
  if (const gdcm::DataSet* d = FirstItem(item, tag::kPixelMeasuresSequence)) {
    if (const std::string ps = text(d, tag::kPixelSpacing); !ps.empty()) f.pixelSpacing = Doubles(ps);
    if (const auto th = Number(text(d, tag::kSliceThickness)); th && *th > 0) f.thickness = *th;
    if (const auto gap = Number(text(d, tag::kSpacingBetweenSlices)); gap && *gap > 0) f.sliceGap = *gap;
  }
  if (const gdcm::DataSet* d = FirstItem(item, tag::kPixelValueTransformationSequence)) {
    const std::string slope = text(d, tag::kRescaleSlope), inter = text(d, tag::kRescaleIntercept);
    if (!slope.empty()) {
      const auto v = Number(slope);
      if (v && *v != 0) f.slope = *v;
      else f.scaleError = "Rescale Slope '" + slope + "' is not a finite, non-zero number";
    }
    if (!inter.empty()) {
      const auto v = Number(inter);
      if (v) f.intercept = *v;
      else f.scaleError = "Rescale Intercept '" + inter + "' is not a finite number";
    }
  }
  if (const gdcm::DataSet* d = FirstItem(item, tag::kFrameContentSequence)) {
    if (const auto t = Number(text(d, tag::kTemporalPositionIndex))) f.temporalPosition = t;
    if (const std::string id = text(d, tag::kStackId); !id.empty()) f.stackId = id;
    const auto dims = Doubles(text(d, tag::kDimensionIndexValues));
    if (!dims.empty()) {
      std::string key;
      for (size_t n = 0; n < dims.size(); ++n)
        if (!spatial || n != *spatial) key += (key.empty() ? "" : " ") + Short(dims[n]);
      f.dimensionKey = key;
    }
  }
  if (const gdcm::DataSet* d = FirstItem(item, tag::kCardiacSynchronizationSequence)) {
    if (const auto t = Number(text(d, tag::kNominalCardiacTriggerDelay))) f.triggerTime = t;
    if (const auto p = Number(text(d, tag::kNominalCardiacPhase))) f.cardiacPhase = p;
  }
  if (const gdcm::DataSet* d = FirstItem(item, tag::kMrDiffusionSequence)) {
    if (const auto b = Number(text(d, tag::kDiffusionBValue))) f.bValue = b;
    if (const gdcm::DataSet* g = FirstItem(*d, tag::kDiffusionGradientDirectionSequence))
      if (const auto v = Direction(Doubles(text(g, tag::kDiffusionGradientOrientation)))) f.gradient = v;
  }
}

// Which of the Dimension Index Values follows the position in the stack
// (In-Stack Position Number or Image Position), from the Dimension Index
// Sequence's pointers.
std::optional<size_t> SpatialDimension(const gdcm::DataSet& ds) {
  const auto items = Items(ds, tag::kDimensionIndexSequence);
  if (!items) return std::nullopt;
  for (size_t n = 1; n <= items->GetNumberOfItems(); ++n) {
    const gdcm::DataSet& d = items->GetItem(n).GetNestedDataSet();
    if (!d.FindDataElement(G(tag::kDimensionIndexPointer))) continue;
    const gdcm::ByteValue* b = d.GetDataElement(G(tag::kDimensionIndexPointer)).GetByteValue();
    if (!b || b->GetLength() < 4) continue;
    const auto* p = reinterpret_cast<const uint8_t*>(b->GetPointer());
    const uint16_t group = uint16_t(p[0] | p[1] << 8), element = uint16_t(p[2] | p[3] << 8);
    if ((group == tag::kInStackPositionNumber.group && element == tag::kInStackPositionNumber.element) ||
        (group == tag::kImagePosition.group && element == tag::kImagePosition.element))
      return n - 1;
  }
  return std::nullopt;
}

}  // namespace

CsaMosaic ParseCsaHeader(const uint8_t* p, size_t n) {
  CsaMosaic out;
  auto u32 = [&](size_t at) {
    return uint32_t(p[at]) | uint32_t(p[at + 1]) << 8 | uint32_t(p[at + 2]) << 16 |
           uint32_t(p[at + 3]) << 24;
  };
  if (n < 16 || std::memcmp(p, "SV10", 4) != 0) return out;
  const uint32_t tags = u32(8);
  if (tags < 1 || tags > 1024) return out;
  size_t at = 16;
  for (uint32_t t = 0; t < tags; ++t) {
    if (n - at < 84) return out;
    const std::string name(reinterpret_cast<const char*>(p + at), strnlen(reinterpret_cast<const char*>(p + at), 64));
    const uint32_t items = u32(at + 76);
    at += 84;
    if (items > 4096) return out;
    std::vector<std::string> values;
    for (uint32_t i = 0; i < items; ++i) {
      if (n - at < 16) return out;
      const uint32_t length = u32(at + 4);
      at += 16;
      if (length > n - at) return out;
      values.emplace_back(reinterpret_cast<const char*>(p + at), strnlen(reinterpret_cast<const char*>(p + at), length));
      const size_t padded = (size_t(length) + 3) & ~size_t(3);
      if (padded > n - at) return out;
      at += padded;
    }
    if (name == "NumberOfImagesInMosaic" && !values.empty()) {
      if (const auto v = Number(values[0]); v && *v >= 1 && *v <= 65535) out.images = int64_t(*v);
    } else if (name == "SliceNormalVector" && values.size() >= 3) {
      std::vector<double> v;
      for (size_t k = 0; k < 3; ++k) v.push_back(Number(values[k]).value_or(std::nan("")));
      out.normal = Direction(v);
    }
  }
  return out;
}

void ReadVolumeFields(const gdcm::DataSet& ds, const std::function<std::string(Tag)>& text,
                      const gdcm::StringFilter& sf, SliceInfo& s) {
  s.temporalPosition = Number(text(tag::kTemporalPositionIdentifier));
  s.acquisitionNumber = Number(text(tag::kAcquisitionNumber));
  s.triggerTime = Number(text(tag::kTriggerTime));
  s.cardiacPhase = Number(text(tag::kNominalCardiacPhase));
  s.instanceNumber = Number(text(tag::kInstanceNumber));
  s.acquisitionSeconds = SecondsOfDay(text(tag::kAcquisitionTime));
  s.sopInstanceUid = text(tag::kSopInstanceUid);
  if (const auto gap = Number(text(tag::kSpacingBetweenSlices)); gap && *gap > 0) s.sliceGap = *gap;
  // Diffusion: the standard elements, at the top or in the MR Diffusion
  // Sequence, else Siemens' own.
  s.bValue = Number(text(tag::kDiffusionBValue));
  s.gradient = Direction(Doubles(text(tag::kDiffusionGradientOrientation)));
  const gdcm::Tag diffusionSeq(tag::kMrDiffusionSequence.group, tag::kMrDiffusionSequence.element);
  if (!s.bValue && ds.FindDataElement(diffusionSeq)) {
    const gdcm::SmartPointer<gdcm::SequenceOfItems> seq = ds.GetDataElement(diffusionSeq).GetValueAsSQ();
    if (seq && seq->GetNumberOfItems() >= 1) {
      const gdcm::DataSet& item = seq->GetItem(1).GetNestedDataSet();
      const gdcm::Tag b(tag::kDiffusionBValue.group, tag::kDiffusionBValue.element);
      const gdcm::Tag g(tag::kDiffusionGradientOrientation.group, tag::kDiffusionGradientOrientation.element);
      if (item.FindDataElement(b)) s.bValue = Number(Trim(sf.ToString(item.GetDataElement(b))));
      if (item.FindDataElement(g)) s.gradient = Direction(Doubles(Trim(sf.ToString(item.GetDataElement(g)))));
    }
  }
  if (!s.bValue) {
    if (const gdcm::ByteValue* b = PrivateBytes(ds, tag::kSiemensMrGroup, "SIEMENS MR HEADER", tag::kSiemensBValue))
      s.bValue = Number(Trim(std::string(b->GetPointer(), b->GetLength())));
    if (s.bValue && !s.gradient)
      s.gradient = Direction(LittleDoubles(
          PrivateBytes(ds, tag::kSiemensMrGroup, "SIEMENS MR HEADER", tag::kSiemensGradient)));
  }
  // Functional groups (enhanced multi-frame objects, and files that keep a
  // frame's geometry there): the shared ones, then each frame's own.
  const auto perFrame = Items(ds, tag::kPerFrameFunctionalGroups);
  const gdcm::DataSet* shared = FirstItem(ds, tag::kSharedFunctionalGroups);
  if (perFrame || shared) {
    const std::optional<size_t> spatial = SpatialDimension(ds);
    const size_t frames = perFrame ? perFrame->GetNumberOfItems() : 0;
    if (s.frames > 1 && frames > 0) {
      SliceInfo base;
      base.hasPosition = s.hasPosition;
      base.position = s.position;
      base.hasOrientation = s.hasOrientation;
      base.rowDir = s.rowDir;
      base.colDir = s.colDir;
      base.pixelSpacing = s.pixelSpacing;
      base.thickness = s.thickness;
      base.sliceGap = s.sliceGap;
      base.slope = s.slope;
      base.intercept = s.intercept;
      base.scaleError = s.scaleError;
      base.geometryError = s.geometryError;
      base.acquisitionNumber = s.acquisitionNumber;
      base.temporalPosition = s.temporalPosition;
      base.triggerTime = s.triggerTime;
      base.cardiacPhase = s.cardiacPhase;
      base.bValue = s.bValue;
      base.gradient = s.gradient;
      if (shared) ReadGroups(*shared, sf, spatial, base);
      s.frameInfo.reserve(frames);
      for (size_t n = 1; n <= frames; ++n) {
        SliceInfo f = base;
        ReadGroups(perFrame->GetItem(n).GetNestedDataSet(), sf, spatial, f);
        s.frameInfo.push_back(std::move(f));
      }
    } else if (s.frames <= 1) {
      // One frame: its groups stand in for what the top level lacks.
      SliceInfo f = s;
      f.geometryError.clear();
      if (shared) ReadGroups(*shared, sf, spatial, f);
      if (frames >= 1) ReadGroups(perFrame->GetItem(1).GetNestedDataSet(), sf, spatial, f);
      if (!s.hasPosition && f.hasPosition) {
        s.hasPosition = true;
        s.position = f.position;
      }
      if (!s.hasOrientation && f.hasOrientation) {
        s.hasOrientation = true;
        s.rowDir = f.rowDir;
        s.colDir = f.colDir;
      }
      if (s.pixelSpacing.empty()) s.pixelSpacing = f.pixelSpacing;
      if (s.geometryError.empty()) s.geometryError = f.geometryError;
      for (auto field : {&SliceInfo::temporalPosition, &SliceInfo::triggerTime, &SliceInfo::cardiacPhase,
                         &SliceInfo::bValue})
        if (!(s.*field)) s.*field = f.*field;
      if (!s.gradient) s.gradient = f.gradient;
      if (!s.stackId) s.stackId = f.stackId;
      if (!s.dimensionKey) s.dimensionKey = f.dimensionKey;
    }
  }
  // Mosaics: Image Type says so; the CSA image header has the count and the
  // normal, the MR header the count too.
  const std::string imageType = text(tag::kImageType);
  s.mosaic = ("\\" + imageType + "\\").find("\\MOSAIC\\") != std::string::npos;
  if (!s.mosaic) return;
  if (const gdcm::ByteValue* csa =
          PrivateBytes(ds, tag::kSiemensCsaGroup, "SIEMENS CSA HEADER", tag::kSiemensCsaImageHeader)) {
    const CsaMosaic m = ParseCsaHeader(reinterpret_cast<const uint8_t*>(csa->GetPointer()), csa->GetLength());
    s.mosaicImages = m.images;
    s.mosaicNormal = m.normal;
  }
  if (s.mosaicImages == 0) {
    if (const gdcm::ByteValue* b =
            PrivateBytes(ds, tag::kSiemensMrGroup, "SIEMENS MR HEADER", tag::kSiemensMosaicImages)) {
      if (b->GetLength() == 2)
        s.mosaicImages = int64_t(uint8_t(b->GetPointer()[0])) | int64_t(uint8_t(b->GetPointer()[1])) << 8;
      else if (const auto v = Number(Trim(std::string(b->GetPointer(), b->GetLength()))); v && *v >= 1 && *v <= 65535)
        s.mosaicImages = int64_t(*v);
    }
  }
}

int64_t MosaicGrid(int64_t images) {
  int64_t g = 1;
  while (g * g < images) ++g;
  return g;
}

void UnpackMosaics(std::vector<SliceInfo>& slices, const std::string& what) {
  std::vector<SliceInfo> out;
  for (SliceInfo& s : slices) {
    s.fileRows = s.rows;
    s.fileColumns = s.columns;
    if (!s.mosaic || s.frames > 1) {
      out.push_back(std::move(s));
      continue;
    }
    const std::string at = what + ": " + FileName(s.file);
    s.fragments.clear();  // checked already, and not copied into every tile
    if (s.mosaicImages < 1)
      throw InputError(at + ": a mosaic (Image Type MOSAIC) without NumberOfImagesInMosaic");
    // The tiles fill a square grid, row by row; as the reference converter
    // does, columns and rows past a whole number of tiles are left out.
    const int64_t grid = MosaicGrid(s.mosaicImages);
    if (s.columns / grid < 1 || s.rows / grid < 1)
      throw InputError(at + ": a mosaic of " + std::to_string(s.mosaicImages) + " images does not tile " +
                       std::to_string(s.columns) + "x" + std::to_string(s.rows) + " in a " +
                       std::to_string(grid) + "x" + std::to_string(grid) + " grid");
    if (!s.hasPosition || !s.hasOrientation)
      throw InputError(at + ": a mosaic without Image Position and Orientation (Patient)");
    if (!AllFinite(s.pixelSpacing, 2) || s.pixelSpacing[0] <= 0 || s.pixelSpacing[1] <= 0)
      throw InputError(at + ": a mosaic without a usable Pixel Spacing");
    const double gap = s.sliceGap > 0 ? s.sliceGap : s.thickness;
    if (s.mosaicImages > 1 && !(gap > 0))
      throw InputError(at + ": a mosaic without Spacing Between Slices or Slice Thickness");
    const int64_t tw = s.columns / grid, th = s.rows / grid;
    const double rn = Norm(s.rowDir), cn = Norm(s.colDir);
    const Vec3 r{s.rowDir[0] / rn, s.rowDir[1] / rn, s.rowDir[2] / rn};
    const Vec3 c{s.colDir[0] / cn, s.colDir[1] / cn, s.colDir[2] / cn};
    Vec3 normal = Cross(r, c);
    const double nn = Norm(normal);
    for (double& x : normal) x /= nn;
    // The tiles run along the CSA slice normal: against row x column when
    // the slices were stored head to foot.
    const double sign = s.mosaicNormal && Dot(*s.mosaicNormal, normal) < 0 ? -1 : 1;
    // Image Position names the corner of the whole mosaic; the first tile's
    // corner lies half the extra columns and rows inwards (a grid's share
    // of them, fraction included, as the reference converter has it).
    const double dx = s.pixelSpacing[1] * (double(s.columns) - double(s.columns) / double(grid)) / 2;
    const double dy = s.pixelSpacing[0] * (double(s.rows) - double(s.rows) / double(grid)) / 2;
    for (int64_t k = 0; k < s.mosaicImages; ++k) {
      SliceInfo t = s;
      t.rows = th;
      t.columns = tw;
      t.tile = int32_t(k);
      for (size_t a = 0; a < 3; ++a)
        t.position[a] = s.position[a] + r[a] * dx + c[a] * dy + sign * double(k) * gap * normal[a];
      out.push_back(std::move(t));
    }
  }
  slices = std::move(out);
}

void UnpackFrames(std::vector<SliceInfo>& slices, const std::string& what) {
  std::vector<SliceInfo> out;
  for (SliceInfo& s : slices) {
    if (s.frameInfo.empty()) {
      out.push_back(std::move(s));
      continue;
    }
    const std::string at = what + ": " + FileName(s.file);
    if (int64_t(s.frameInfo.size()) != s.frames)
      throw InputError(at + ": " + std::to_string(s.frames) + " frames, but " +
                       std::to_string(s.frameInfo.size()) + " per-frame functional groups");
    std::vector<SliceInfo> frames = std::move(s.frameInfo);
    s.frameInfo.clear();
    s.fragments.clear();  // checked already; the frames are decoded from the file
    for (size_t n = 0; n < frames.size(); ++n) {
      SliceInfo& f = frames[n];
      const std::string where = at + " frame " + std::to_string(n + 1);
      if (!f.geometryError.empty()) throw InputError(where + ": " + f.geometryError);
      if (!f.scaleError.empty()) throw InputError(where + ": " + f.scaleError);
      SliceInfo t = s;
      t.hasPosition = f.hasPosition;
      t.position = f.position;
      t.hasOrientation = f.hasOrientation;
      t.rowDir = f.rowDir;
      t.colDir = f.colDir;
      t.pixelSpacing = std::move(f.pixelSpacing);
      t.thickness = f.thickness;
      t.sliceGap = f.sliceGap;
      t.slope = f.slope;
      t.intercept = f.intercept;
      t.temporalPosition = f.temporalPosition;
      t.acquisitionNumber = f.acquisitionNumber;
      t.triggerTime = f.triggerTime;
      t.cardiacPhase = f.cardiacPhase;
      t.bValue = f.bValue;
      t.gradient = f.gradient;
      t.stackId = std::move(f.stackId);
      t.dimensionKey = std::move(f.dimensionKey);
      t.frame = int32_t(n);
      t.fileFrames = s.frames;
      t.frames = 1;
      if (!t.hasPosition) throw InputError(where + ": no Image Position (Patient) in its functional groups");
      if (!t.hasOrientation)
        throw InputError(where + ": no Image Orientation (Patient) in its functional groups");
      out.push_back(std::move(t));
    }
  }
  slices = std::move(out);
}

void SplitVolumes(std::vector<SliceInfo>& slices, const Vec3& normal, int32_t volume,
                  const std::string& what, SeriesPlan& plan) {
  auto oneVolume = [&] {
    if (volume != 0)
      throw InputError(what + ": volume " + std::to_string(volume) +
                       " asked for, the series holds 1 volume");
  };
  const size_t n = slices.size();
  if (n < 2) return oneVolume();
  for (const SliceInfo& s : slices)
    if (!s.hasPosition) return oneVolume();  // the ordering says which file lacks it
  // Positions within 1e-3 mm along the normal are one place.
  std::vector<size_t> order(n);
  std::iota(order.begin(), order.end(), size_t(0));
  std::vector<double> along(n);
  for (size_t i = 0; i < n; ++i) along[i] = Dot(slices[i].position, normal);
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return along[a] < along[b]; });
  std::vector<size_t> place(n);
  std::vector<double> placeAlong;
  for (size_t k = 0; k < n; ++k) {
    if (k == 0 || along[order[k]] - along[order[k - 1]] >= 1e-3) placeAlong.push_back(along[order[k]]);
    place[order[k]] = placeAlong.size() - 1;
  }
  const size_t places = placeAlong.size();
  std::vector<size_t> count(places, 0);
  for (size_t i = 0; i < n; ++i) ++count[place[i]];
  const size_t most = *std::max_element(count.begin(), count.end());
  if (most == 1) return oneVolume();

  // What can tell the volumes apart, in the order tried.
  struct Key {
    const char* name;
    // Orders the volumes: compared item by item, the smallest over a volume.
    std::function<std::vector<double>(const SliceInfo&)> value;
    std::function<std::optional<std::string>(const SliceInfo&)> id;
  };
  auto scalar = [](std::optional<double> SliceInfo::*field) {
    return [field](const SliceInfo& s) {
      return s.*field ? std::vector<double>{*(s.*field)} : std::vector<double>{};
    };
  };
  auto scalarId = [](std::optional<double> SliceInfo::*field) {
    return [field](const SliceInfo& s) -> std::optional<std::string> {
      if (!(s.*field)) return std::nullopt;
      return Short(*(s.*field));
    };
  };
  const std::vector<Key> keys = {
      {"Temporal Position Identifier", scalar(&SliceInfo::temporalPosition), scalarId(&SliceInfo::temporalPosition)},
      {"Acquisition Number", scalar(&SliceInfo::acquisitionNumber), scalarId(&SliceInfo::acquisitionNumber)},
      {"Trigger Time", scalar(&SliceInfo::triggerTime), scalarId(&SliceInfo::triggerTime)},
      // Diffusion volumes in the order acquired.
      {"diffusion b-value and direction", scalar(&SliceInfo::instanceNumber),
       [](const SliceInfo& s) -> std::optional<std::string> {
         if (!s.bValue) return std::nullopt;
         std::string id = Short(*s.bValue);
         if (s.gradient) id += " " + Short((*s.gradient)[0]) + " " + Short((*s.gradient)[1]) + " " + Short((*s.gradient)[2]);
         return id;
       }},
      {"Nominal Percentage of Cardiac Phase", scalar(&SliceInfo::cardiacPhase), scalarId(&SliceInfo::cardiacPhase)},
      // Enhanced multi-frame files: the dimension indices but the spatial
      // one, in their order, and the stacks, in the order of their first
      // frames.
      {"Dimension Index Values",
       [](const SliceInfo& s) {
         std::vector<double> v;
         std::istringstream in(s.dimensionKey.value_or(""));
         for (double x; in >> x;) v.push_back(x);
         return v;
       },
       [](const SliceInfo& s) { return s.dimensionKey; }},
      {"Stack ID", [](const SliceInfo& s) { return std::vector<double>{double(s.frame)}; },
       [](const SliceInfo& s) { return s.stackId; }},
      // A mosaic file is one volume, by Instance Number.
      {"mosaic file",
       [](const SliceInfo& s) {
         return s.instanceNumber ? std::vector<double>{*s.instanceNumber} : std::vector<double>{};
       },
       [](const SliceInfo& s) -> std::optional<std::string> {
         if (s.tile < 0) return std::nullopt;
         return s.file;
       }},
  };
  std::vector<std::vector<size_t>> volumes;
  std::string by, byName;
  std::vector<std::string> byValues;
  for (const Key& key : keys) {
    std::map<std::string, std::vector<size_t>> groups;
    bool everywhere = true;
    for (size_t i = 0; i < n && everywhere; ++i) {
      const auto id = key.id(slices[i]);
      if (!id) everywhere = false;
      else groups[*id].push_back(i);
    }
    if (!everywhere || groups.size() != most) continue;
    bool distinct = true;
    for (const auto& [id, members] : groups) {
      std::vector<bool> seen(places, false);
      for (size_t i : members) {
        if (seen[place[i]]) distinct = false;
        seen[place[i]] = true;
      }
    }
    if (!distinct) continue;
    // The volumes in the key's order (its smallest value in each, for a key
    // that orders by another field), ties by file name.
    struct Entry {
      std::vector<double> rank;
      std::string first, id;
      std::vector<size_t> members;
    };
    std::vector<Entry> entries;
    for (auto& [id, members] : groups) {
      std::optional<std::vector<double>> rank;
      std::string first = slices[members.front()].file;
      for (size_t i : members) {
        if (const auto v = key.value(slices[i]); !v.empty() && (!rank || v < *rank)) rank = v;
        first = std::min(first, slices[i].file);
      }
      entries.push_back({rank.value_or(std::vector<double>{}), first, id, std::move(members)});
    }
    std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
      return a.rank != b.rank ? a.rank < b.rank : a.first < b.first;
    });
    for (Entry& e : entries) {
      byValues.push_back(key.name == std::string("mosaic file") ? FileName(e.id) : e.id);
      volumes.push_back(std::move(e.members));
    }
    by = std::string("told apart by ") + key.name;
    byName = key.name;
    break;
  }
  if (volumes.empty()) {
    // Nothing in the headers: the k-th image at each position, in Instance
    // Number order, is volume k, when every position has as many images and
    // their Instance Numbers differ (a series copied twice is not 4-D).
    bool even = true;
    for (size_t c : count) even = even && c == most;
    std::vector<std::vector<size_t>> atPlace(places);
    for (size_t i = 0; i < n; ++i) atPlace[place[i]].push_back(i);
    for (auto& members : atPlace) {
      std::stable_sort(members.begin(), members.end(), [&](size_t a, size_t b) {
        const double ia = slices[a].instanceNumber.value_or(0), ib = slices[b].instanceNumber.value_or(0);
        return ia != ib ? ia < ib : slices[a].file < slices[b].file;
      });
      for (size_t k = 1; k < members.size() && even; ++k) {
        const SliceInfo& a = slices[members[k - 1]];
        const SliceInfo& b = slices[members[k]];
        if (!a.instanceNumber || !b.instanceNumber || *a.instanceNumber == *b.instanceNumber ||
            (!a.sopInstanceUid.empty() && a.sopInstanceUid == b.sopInstanceUid))
          even = false;
      }
    }
    if (!even) {
      for (size_t p = 0; p < places; ++p) {
        if (atPlace[p].size() < 2) continue;
        std::sort(atPlace[p].begin(), atPlace[p].end(),
                  [&](size_t a, size_t b) { return slices[a].file < slices[b].file; });
        throw InputError(what + ": duplicate slice position " + Mm(placeAlong[p]) + " mm (" +
                         FileName(slices[atPlace[p][0]].file) + " and " +
                         FileName(slices[atPlace[p][1]].file) +
                         "), and no Temporal Position Identifier, Acquisition Number, Trigger "
                         "Time, b-value, cardiac phase or Instance Number tells volumes apart");
      }
    }
    volumes.assign(most, {});
    for (auto& members : atPlace)
      for (size_t k = 0; k < members.size(); ++k) volumes[k].push_back(members[k]);
    by = "told apart by Instance Number at each position (no other header field does)";
  }
  // Every volume a full set of positions: the same ones, or say which
  // volume lies elsewhere (as many images, other places) or lacks some.
  bool sameCount = true;
  for (const auto& members : volumes) sameCount = sameCount && members.size() == volumes[0].size();
  if (sameCount && volumes[0].size() < places) {
    std::vector<bool> first(places, false);
    for (size_t i : volumes[0]) first[place[i]] = true;
    for (size_t v = 1; v < volumes.size(); ++v)
      for (size_t i : volumes[v])
        if (!first[place[i]]) {
          std::string which = "volume " + std::to_string(v);
          if (!byName.empty()) which += " (" + byName + " " + byValues[v] + ")";
          throw InputError(what + ": inconsistent 4-D series of " + std::to_string(volumes.size()) +
                           " volumes: " + which + " has a slice at " + Mm(placeAlong[place[i]]) +
                           " mm, where volume 0 has none (" + FileName(slices[i].file) + ")");
        }
  }
  for (size_t v = 0; v < volumes.size(); ++v) {
    if (volumes[v].size() == places) continue;
    std::vector<bool> has(places, false);
    for (size_t i : volumes[v]) has[place[i]] = true;
    size_t missing = 0;
    while (missing < places && has[missing]) ++missing;
    std::string which = "volume " + std::to_string(v);
    if (!byName.empty()) which += " (" + byName + " " + byValues[v] + ")";
    throw InputError(what + ": incomplete 4-D series of " + std::to_string(volumes.size()) +
                     " volumes: " + which + " has " + std::to_string(volumes[v].size()) + " of the " +
                     std::to_string(places) + " slice positions (none at " + Mm(placeAlong[missing]) +
                     " mm)");
  }
  const auto count32 = int32_t(volumes.size());
  if (volume < 0 || volume >= count32)
    throw InputError(what + ": volume " + std::to_string(volume) + " asked for, the series holds " +
                     std::to_string(count32) + " volumes (0 to " + std::to_string(count32 - 1) + ")");
  // Labels: time (Trigger Time, else Acquisition Time from the first
  // volume), cardiac phase, b-value, as far as the headers give them.
  auto earliest = [&](const std::vector<size_t>& members, std::optional<double> SliceInfo::*field) {
    std::optional<double> best;
    for (size_t i : members)
      if (const auto x = slices[i].*field; x && (!best || *x < *best)) best = x;
    return best;
  };
  auto varies = [&](std::optional<double> SliceInfo::*field) {
    std::optional<double> lo, hi;
    for (const auto& members : volumes) {
      const auto x = earliest(members, field);
      if (!x) return false;
      lo = lo ? std::min(*lo, *x) : *x;
      hi = hi ? std::max(*hi, *x) : *x;
    }
    return *hi > *lo;
  };
  const bool triggerTimes = varies(&SliceInfo::triggerTime);
  const bool acquisitionTimes = !triggerTimes && varies(&SliceInfo::acquisitionSeconds);
  std::optional<double> start;
  if (acquisitionTimes)
    for (const auto& members : volumes) {
      const auto x = earliest(members, &SliceInfo::acquisitionSeconds);
      start = start ? std::min(*start, *x) : *x;
    }
  bool anyLabel = false;
  std::vector<std::string> labels;
  for (const auto& members : volumes) {
    const SliceInfo& s = slices[members.front()];
    std::string label;
    char b[96];
    auto add = [&](const std::string& part) { label += (label.empty() ? "" : ", ") + part; };
    if (triggerTimes) {
      std::snprintf(b, sizeof b, "%.3f s", *earliest(members, &SliceInfo::triggerTime) / 1000);
      add(b);
    } else if (acquisitionTimes) {
      std::snprintf(b, sizeof b, "%.3f s", *earliest(members, &SliceInfo::acquisitionSeconds) - *start);
      add(b);
    }
    if (s.cardiacPhase) add("phase " + Short(*s.cardiacPhase) + "%");
    if (s.bValue) {
      std::string part = "b=" + Short(*s.bValue);
      if (s.gradient)
        part += " (" + Short((*s.gradient)[0]) + ", " + Short((*s.gradient)[1]) + ", " +
                Short((*s.gradient)[2]) + ")";
      add(part);
    }
    anyLabel = anyLabel || !label.empty();
    labels.push_back(std::move(label));
  }
  plan.volumeCount = count32;
  plan.volume = volume;
  if (anyLabel) plan.volumeLabels = labels;
  plan.volumeNotes.push_back("4-D series with " + std::to_string(count32) + " volumes (" + by + "): " +
                             (volume == 0 ? std::string("the first volume is shown")
                                          : "volume " + std::to_string(volume) + " is shown") +
                             (labels[size_t(volume)].empty() ? "" : " (" + labels[size_t(volume)] + ")"));
  std::vector<SliceInfo> kept;
  for (size_t i : volumes[size_t(volume)]) kept.push_back(std::move(slices[i]));
  slices = std::move(kept);
}

}  // namespace tarvelin::toolkit::io_detail::dicom
