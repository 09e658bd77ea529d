// The DICOM derived series and NIfTI stack of `tarvelin export`.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gdcmFile.h>
#include <gdcmSequenceOfItems.h>
#include <gdcmUIDGenerator.h>
#include <gdcmWriter.h>

#include "dicom_write.h"
#include "io_internal.h"
#include "tarvelin/display.h"
#include "tarvelin/export.h"
#include "tarvelin/geometry.h"
#include "tarvelin/io.h"
#include "tarvelin/output_file.h"
#include "tarvelin/vec3.h"

namespace tarvelin::toolkit {
namespace {

namespace fs = std::filesystem;
namespace dicom = io_detail::dicom;

using namespace vec3;

// `dir` may be created: it does not exist, or is an empty directory.
void RequireNewDirectory(const std::string& dir) {
  std::error_code ec;
  const fs::file_status st = fs::symlink_status(dir, ec);
  // The status is taken without following links, so a symbolic link at `dir`, even one to an empty
  // directory, counts as existing but not as a directory and is refused below.
  if (!fs::exists(st)) return;
  if (!fs::is_directory(st))
    throw InputError(dir + " exists and is not a directory; export writes a new series directory");
  if (!fs::is_empty(dir, ec))
    throw InputError(dir + " already holds files (another series?); export into a new or empty directory");
}

// One file of the series, written whole into the hidden directory `tmp`; a
// failure names the file under the series' final name and the reason.
void WriteImageFile(const std::string& tmp, const std::string& name, const std::string& bytes,
                    const std::string& series) {
  const auto fail = [&](int error) {
    throw InputError("export: cannot write " + name + " of the series " + series + ": " +
                     std::strerror(error) + " (the series was not written)");
  };
  const int fd = ::open((fs::path(tmp) / name).c_str(),
                        O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) fail(errno);
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int error = n < 0 ? errno : EIO;
      ::close(fd);
      fail(error);
    }
    done += size_t(n);
  }
  if (::fsync(fd) != 0) {
    const int error = errno;
    ::close(fd);
    fail(error);
  }
  if (::close(fd) != 0) fail(errno);
}

// Pixel by pixel ((64 - w) a + w b + 32) >> 6: the arithmetic shift floors,
// so halves round up, as the slab mean does. Sizes are equal (one view at
// two positions).
Image Blended(const Image& a, const Image& b, int32_t w) {
  Image out = a;
  for (size_t i = 0; i < out.pixels.size(); ++i)
    out.pixels[i] = int16_t(((64 - w) * int32_t(a.pixels[i]) + w * int32_t(b.pixels[i]) + 32) >> 6);
  return out;
}

std::string Count(double n) {
  char b[32];
  std::snprintf(b, sizeof b, "%.0f", std::floor(n));
  return b;
}

std::string Text(double v) {
  char b[32];
  std::snprintf(b, sizeof b, "%g", v);
  return b;
}

}  // namespace

PlaneStack ParallelPlanes(const Volume& v, const ViewRequest& view, double step) {
  if (view.kind != ViewKind::kAxial && view.kind != ViewKind::kSagittal &&
      view.kind != ViewKind::kCoronal)
    throw PlanError("a stack of parallel planes is axial, sagittal or coronal");
  if (!(step >= 0) || !std::isfinite(step))
    throw PlanError("the step between planes must be a positive number of mm");
  const int axis = view.kind == ViewKind::kAxial ? 2 : view.kind == ViewKind::kSagittal ? 0 : 1;
  ViewRequest q = InVoxelMm(v, view);  // the base request's own points, then positions in voxel mm
  q.frame = Frame::kVoxelMm;
  q.at.reset();
  // The grid planes along the axis (voxel mm, increasing).
  std::vector<double> grid;
  if (axis == 2) {
    grid = SlicePositions(v);
  } else {
    const int32_t lines = v.size()[size_t(axis)];
    for (int32_t k = 0; k < lines; ++k) grid.push_back(k * v.spacing()[size_t(axis)]);
  }
  PlaneStack out;
  std::vector<double> positions;
  if (step == 0) {
    positions = grid;
    out.step = grid.size() > 1 ? (grid.back() - grid.front()) / double(grid.size() - 1)
                               : v.spacing()[size_t(axis)];
  } else {
    const double span = grid.back() - grid.front();
    const double n = std::floor(span / step + 1e-9) + 1;
    if (!(n <= MaxViewSide()))
      throw PlanError("the export would have " + (n < 1e15 ? Count(n) : "over 1e15") +
                      " planes (" + Text(span) + " mm at one per " + Text(step) +
                      " mm), over the limit of " + std::to_string(MaxViewSide()) +
                      " per side (raise it with --max-side)");
    for (int32_t k = 0; k < int32_t(n); ++k)
      positions.push_back(std::min(grid.front() + k * step, grid.back()));
    out.step = step;
  }
  for (size_t k = 1; k < positions.size(); ++k) {
    const double gap = positions[k] - positions[k - 1];
    out.minGap = k == 1 ? gap : std::min(out.minGap, gap);
    out.maxGap = std::max(out.maxGap, gap);
  }
  // Grid plane k's request.
  auto at = [q, grid](size_t k) {
    ViewRequest r = q;
    r.position = grid[k];
    return r;
  };
  // Plane n blends grid planes k and k1 with weight w (64ths of k1).
  struct GridPair {
    size_t k, k1;
    int32_t w;
  };
  std::vector<GridPair> blends;
  for (double p : positions) {
    size_t k = size_t(std::upper_bound(grid.begin(), grid.end(), p) - grid.begin());
    k = std::min(k == 0 ? 0 : k - 1, grid.size() > 1 ? grid.size() - 2 : 0);
    const size_t k1 = std::min(k + 1, grid.size() - 1);
    const double f = k1 > k ? std::clamp((p - grid[k]) / (grid[k1] - grid[k]), 0.0, 1.0) : 0;
    const int32_t w = ToWeight64(f);
    const ViewGeometry g0 = GeometryOf(v, at(k));
    const ViewGeometry g1 = GeometryOf(v, at(k1));
    PlanePlace place;
    place.rowDirection = g0.rowDirection;
    place.columnDirection = g0.columnDirection;
    if (f == 0 || f == 1)
      place.position = f == 0 ? g0.origin : g1.origin;
    else
      for (size_t i = 0; i < 3; ++i) place.position[i] = g0.origin[i] + f * (g1.origin[i] - g0.origin[i]);
    out.places.push_back(place);
    blends.push_back({k, k1, w});
  }
  out.render = [&v, at, blends](size_t n) {
    const GridPair& b = blends[n];
    if (b.w == 0 || b.w == 64) return RenderView(v, at(b.w == 0 ? b.k : b.k1));
    return Blended(RenderView(v, at(b.k)), RenderView(v, at(b.k1)), b.w);
  };
  if (q.slabThickness > 0) {
    ViewRequest r = q;
    r.position = grid[0];
    out.slabNote = DescribeSlab(PlanSlab(v, r));
  }
  return out;
}

ReformatStack ParallelStack(const Volume& v, const ViewRequest& view, double step) {
  const PlaneStack planes = ParallelPlanes(v, view, step);
  ReformatStack out;
  out.step = planes.step;
  out.minGap = planes.minGap;
  out.maxGap = planes.maxGap;
  out.slabNote = planes.slabNote;
  for (size_t n = 0; n < planes.places.size(); ++n) {
    ReformatImage im;
    static_cast<PlanePlace&>(im) = planes.places[n];
    im.image = planes.render(n);
    out.images.push_back(std::move(im));
  }
  return out;
}

PlaneStack StackOf(const std::vector<ReformatImage>& images) {
  PlaneStack out;
  for (const ReformatImage& im : images) out.places.push_back(im);
  out.render = [&images](size_t n) { return images[n].image; };
  return out;
}

std::string WriteDerivedSeries(const Volume& src, const std::vector<ReformatImage>& images,
                               const std::string& dir, const DerivedSeriesOptions& o) {
  return WriteDerivedSeries(src, StackOf(images), dir, o);
}

namespace {

// Referenced Series Sequence (0008,1115): the series the images were
// derived from, by its Series Instance UID, so that an archive or viewer
// can lead back from the reformat to its source.
void PutReferencedSeries(gdcm::DataSet& ds, const std::string& seriesUid) {
  gdcm::Item item;
  item.SetVLToUndefined();
  dicom::PutText(item.GetNestedDataSet(), dicom::Tag{0x0020, 0x000E}, seriesUid, gdcm::VR::UI);
  gdcm::SmartPointer<gdcm::SequenceOfItems> sq = new gdcm::SequenceOfItems();
  sq->SetLengthToUndefined();
  sq->AddItem(item);
  gdcm::DataElement de(gdcm::Tag(0x0008, 0x1115));
  de.SetVR(gdcm::VR::SQ);
  de.SetValue(*sq);
  de.SetVLToUndefined();
  ds.Replace(de);
}

}  // namespace

std::string WriteDerivedSeries(const Volume& src, const PlaneStack& planes, const std::string& dir,
                               const DerivedSeriesOptions& o) {
  if (planes.places.empty()) throw InputError("export: no images to write");
  RequireNewDirectory(dir);
  std::string seriesUid;
  try {
    // Written beside `dir` and put in place whole (a new or empty `dir`;
    // a new one only, with Overwrite::kNever).
    OutputDirectory out(dir, nullptr, o.overwrite);
    const std::string& tmp = out.path();
    seriesUid = io_detail::EncodeDerivedSeries(src, planes, o, [&](size_t k, std::string&& encoded) {
      char name[64];
      std::snprintf(name, sizeof name, "image_%04d.dcm", int(k));
      WriteImageFile(tmp, name, encoded, dir);
    });
    // The complete series takes the final name (an empty directory there
    // is replaced; anything else appeared meanwhile and stops it).
    RequireNewDirectory(dir);
    out.Commit();
  } catch (const OutputError& e) {
    throw InputError(e.what());
  }
  return seriesUid;
}

std::string io_detail::EncodeDerivedSeries(const Volume& src, const PlaneStack& planes,
                                           const DerivedSeriesOptions& o,
                                           const std::function<void(size_t, std::string&&)>& put,
                                           std::string* studyUidOut) {
  const std::vector<PlanePlace>& images = planes.places;
  if (images.empty()) throw InputError("export: no images to write");
  const Acquisition& a = src.acquisition;
  const double slope = a.rescaleSlope != 0 && std::isfinite(a.rescaleSlope) ? a.rescaleSlope : 1;
  const double intercept = std::isfinite(a.rescaleIntercept) ? a.rescaleIntercept : 0;
  // Parallel planes evenly spaced also say how far apart they are, measured
  // from their own positions (so the tag cannot disagree with them).
  double evenGap = 0;
  if (images.size() > 1) {
    const size_t n = images.size();
    const Vec3 d = Sub(images[n - 1].position, images[0].position);
    const double mean = Norm(d) / double(n - 1);
    bool even = mean > 0;
    for (size_t k = 1; k < n && even; ++k) {
      const Vec3 off = Sub(images[k].position, images[0].position);
      for (size_t i = 0; i < 3; ++i)
        if (std::fabs(off[i] - d[i] * double(k) / double(n - 1)) > 1e-4 * (1 + mean)) even = false;
      for (size_t i = 0; i < 3; ++i)
        if (std::fabs(images[k].rowDirection[i] - images[0].rowDirection[i]) > 1e-6 ||
            std::fabs(images[k].columnDirection[i] - images[0].columnDirection[i]) > 1e-6)
          even = false;
    }
    if (even) evenGap = mean;
  }
  gdcm::UIDGenerator uids;
  const std::string seriesUid = uids.Generate();
  const std::string studyUid = a.studyUid.empty() ? std::string(uids.Generate()) : a.studyUid;
  const std::string frameUid =
      a.frameOfReferenceUid.empty() ? std::string(uids.Generate()) : a.frameOfReferenceUid;
  const std::string modality = a.modality.empty() ? "OT" : a.modality;
  const std::string sop(modality == "CT"   ? dicom::uid::kCtImageStorage
                        : modality == "MR" ? dicom::uid::kMrImageStorage
                                           : dicom::uid::kSecondaryCaptureImageStorage);
  if (studyUidOut) *studyUidOut = studyUid;
  {
    for (size_t k = 0; k < images.size(); ++k) {
      const PlanePlace& im = images[k];
      std::vector<int16_t> stored;
      Image image = planes.render(k);
      if (image.width < 1 || image.height < 1 || image.width > 65535 || image.height > 65535)
        throw InputError("export: an image size does not fit DICOM Rows/Columns");
      {
        const size_t n = image.pixels.size();
        stored.resize(n);
        for (size_t i = 0; i < n; ++i) {
          const double s = std::round((double(image.pixels[i]) - intercept) / slope);
          if (s < -32768 || s > 32767)
            throw InputError("export: value " + std::to_string(image.pixels[i]) +
                             " does not fit the source's stored range with its rescale");
          stored[i] = int16_t(s);
        }
        image.pixels = {};  // one copy of the plane at a time
      }
      gdcm::Writer writer;
      gdcm::DataSet& ds = writer.GetFile().GetDataSet();
      ds.Insert(dicom::PixelDataElement(stored));
      stored = {};
      writer.GetFile().GetHeader().SetDataSetTransferSyntax(gdcm::TransferSyntax::ExplicitVRLittleEndian);
      dicom::PutText(ds, dicom::tag::kImageType, "DERIVED\\SECONDARY\\REFORMATTED", gdcm::VR::CS);
      dicom::PutText(ds, dicom::tag::kDerivationDescription, o.derivation, gdcm::VR::ST);
      if (!a.seriesUid.empty()) PutReferencedSeries(ds, a.seriesUid);
      dicom::PutText(ds, dicom::tag::kPatientId, a.patientId, gdcm::VR::LO);
      dicom::SliceTags t;
      t.sopClassUid = sop;
      t.sopInstanceUid = uids.Generate();
      t.modality = modality;
      t.description = o.description;
      t.patientName = a.patientName;
      t.thickness = o.sliceThickness;
      t.studyUid = studyUid;
      t.seriesUid = seriesUid;
      t.frameUid = frameUid;
      t.seriesNumber = o.seriesNumber;
      t.instanceNumber = int64_t(k + 1);
      t.position = im.position;
      t.rowDir = im.rowDirection;
      t.colDir = im.columnDirection;
      t.rows = image.height;
      t.columns = image.width;
      t.rowSpacing = image.spacingY;
      t.columnSpacing = image.spacingX;
      t.intercept = intercept;
      t.slope = slope;
      if (a.voiWidth > 0) {
        t.windowCenter = a.voiLevel;
        t.windowWidth = a.voiWidth;
      }
      dicom::PutSliceTags(ds, t);
      if (evenGap > 0)
        dicom::PutText(ds, dicom::Tag{0x0018, 0x0088}, dicom::DecimalString(evenGap), gdcm::VR::DS);
      std::ostringstream encoded;
      writer.SetStream(encoded);
      if (!writer.Write()) throw InputError("export: image " + std::to_string(k) + " cannot be encoded");
      writer.GetFile().GetDataSet().Clear();  // the pixels: encoded now
      put(k, std::move(encoded).str());
    }
  }
  return seriesUid;
}

std::string WriteReformatNifti(const std::vector<ReformatImage>& images, const std::string& path) {
  return WriteReformatNifti(StackOf(images), path);
}

std::string WriteReformatNifti(const PlaneStack& planes, const std::string& path) {
  const std::vector<PlanePlace>& images = planes.places;
  if (images.empty()) throw InputError("export: no images to write");
  std::error_code ec;
  if (fs::exists(fs::symlink_status(path, ec)))
    throw InputError(path + " already exists; export does not overwrite");
  // The first plane gives the size (and spacing) of every plane.
  Image current = planes.render(0);
  const int32_t width = current.width, height = current.height;
  const double spacingX = current.spacingX, spacingY = current.spacingY;
  const size_t n = images.size();
  Vec3 step{0, 0, 1};
  double gap = 1;
  std::string note;
  const Vec3& r = images[0].rowDirection;
  const Vec3& c = images[0].columnDirection;
  Vec3 normal = Cross(r, c);
  if (n > 1) {
    const Vec3 d = Sub(images[n - 1].position, images[0].position);
    for (size_t i = 0; i < 3; ++i) step[i] = d[i] / double(n - 1);
    gap = std::sqrt(Dot(step, step));
    if (!(gap > 0)) throw InputError("export: the images all lie at one position");
    for (double& x : step) x /= gap;
    // Planes parallel to the first, evenly spaced along one line: exact.
    bool parallel = true, even = true;
    double minGap = HUGE_VAL, maxGap = 0;
    for (size_t k = 0; k < n; ++k) {
      const Vec3 off = Sub(images[k].position, images[0].position);
      for (size_t i = 0; i < 3; ++i)
        if (std::fabs(off[i] - double(k) * gap * step[i]) > 1e-4 * (1 + gap)) even = false;
      for (size_t i = 0; i < 3; ++i)
        if (std::fabs(images[k].rowDirection[i] - r[i]) > 1e-6 ||
            std::fabs(images[k].columnDirection[i] - c[i]) > 1e-6)
          parallel = false;
      if (k > 0) {
        const double g = Norm(Sub(images[k].position, images[k - 1].position));
        minGap = std::min(minGap, g);
        maxGap = std::max(maxGap, g);
      }
    }
    if (!parallel) {
      note = "a curved stack: its NIfTI geometry is approximate (slices placed along the mean step)";
    } else if (!even) {
      char b[200];
      std::snprintf(b, sizeof b,
                    "planes unevenly spaced (%.3g to %.3g mm apart): their NIfTI geometry is "
                    "approximate (slices placed along the mean step, %.3g mm)",
                    minGap, maxGap, gap);
      note = b;
    }
  } else {
    step = normal;
  }
  if (n > 32767) throw InputError(path + ": too large for NIfTI-1 (dimension over 32767)");
  const auto slice = [&](int32_t k) {
    if (k > 0) current = planes.render(size_t(k));
    if (current.width != width || current.height != height)
      throw InputError("export: NIfTI needs images of one size");
    return current.pixels.data();
  };
  io_detail::WriteNiftiSlices({width, height, int32_t(n)}, {spacingX, spacingY, gap}, images[0].position,
                              Mat3{{{r[0], c[0], step[0]}, {r[1], c[1], step[1]}, {r[2], c[2], step[2]}}},
                              slice, path, Overwrite::kNever);
  return note;
}

}  // namespace tarvelin::toolkit
