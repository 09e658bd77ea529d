// The DICOM derived series and NIfTI stack of `tarvelin export`.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gdcmFile.h>
#include <gdcmUIDGenerator.h>
#include <gdcmWriter.h>

#include "dicom_write.h"
#include "tarvelin/display.h"
#include "tarvelin/export.h"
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

// Creates `path` and returns only once all of `bytes` has been handed to the disk; each failure
// surfaces as InputError. O_EXCL makes the open fail if the name is already taken, so nothing is
// overwritten.
void WriteWhole(const std::string& path, const std::string& bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) throw InputError("cannot write " + path);
  size_t done = 0;
  // write() may take fewer bytes than asked, so the loop resumes at `done`. A return of 0 counts
  // as failure, which keeps the loop from spinning.
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) {
      ::close(fd);
      throw InputError("cannot write " + path);
    }
    done += size_t(n);
  }
  // A full disk or an I/O error may be reported only at this point, after every write() has
  // succeeded.
  if (::fsync(fd) != 0 || ::close(fd) != 0) throw InputError("cannot write " + path);
}

}  // namespace

// Converts the images back to the source's stored values, writes one DICOM file per image into a
// staging directory, and commits that directory as `dir` only after the last file is complete.
// Returns the new Series Instance UID.
std::string WriteDerivedSeries(const Volume& src, const std::vector<ReformatImage>& images,
                               const std::string& dir, const DerivedSeriesOptions& o) {
  if (images.empty()) throw InputError("export: no images to write");
  const Acquisition& a = src.acquisition;
  // The slope divides every pixel below, so a zero or non-finite one is replaced by 1.
  const double slope = a.rescaleSlope != 0 && std::isfinite(a.rescaleSlope) ? a.rescaleSlope : 1;
  const double intercept = std::isfinite(a.rescaleIntercept) ? a.rescaleIntercept : 0;
  for (const ReformatImage& im : images)
    if (im.image.width < 1 || im.image.height < 1 || im.image.width > 65535 || im.image.height > 65535)
      throw InputError("export: an image size does not fit DICOM Rows/Columns");
  RequireNewDirectory(dir);
  gdcm::UIDGenerator uids;
  // One series UID is shared by all images, while each gets its own SOP Instance UID in the loop.
  // Study and frame of reference UIDs are kept from the source when present, so the result stays
  // in the same study and patient coordinates.
  const std::string seriesUid = uids.Generate();
  const std::string studyUid = a.studyUid.empty() ? std::string(uids.Generate()) : a.studyUid;
  const std::string frameUid =
      a.frameOfReferenceUid.empty() ? std::string(uids.Generate()) : a.frameOfReferenceUid;
  const std::string modality = a.modality.empty() ? "OT" : a.modality;
  const std::string sop(modality == "CT"   ? dicom::uid::kCtImageStorage
                        : modality == "MR" ? dicom::uid::kMrImageStorage
                                           : dicom::uid::kSecondaryCaptureImageStorage);
  try {
    // Written beside `dir` and put in place whole (a new or empty `dir`).
    OutputDirectory out(dir, nullptr);
    const std::string& tmp = out.path();
    for (size_t k = 0; k < images.size(); ++k) {
      const ReformatImage& im = images[k];
      const size_t n = im.image.pixels.size();
      std::vector<int16_t> stored(n);
      for (size_t i = 0; i < n; ++i) {
        // Inverts value = stored * slope + intercept. With slope 2 and intercept -1024, pixel 40
        // is stored as 532; pixel 41 gives 532.5, is stored as 533 and reads back as 42.
        const double s = std::round((double(im.image.pixels[i]) - intercept) / slope);
        // Tested before the cast, because converting an out-of-range double to int16_t is
        // undefined. With slope 1 and intercept -1024, 31743 still fits and 31744 does not.
        if (s < -32768 || s > 32767)
          throw InputError("export: value " + std::to_string(im.image.pixels[i]) +
                           " does not fit the source's stored range with its rescale");
        stored[i] = int16_t(s);
      }
      gdcm::Writer writer;
      gdcm::DataSet& ds = writer.GetFile().GetDataSet();
      ds.Insert(dicom::PixelDataElement(stored));
      writer.GetFile().GetHeader().SetDataSetTransferSyntax(gdcm::TransferSyntax::ExplicitVRLittleEndian);
      dicom::PutText(ds, dicom::tag::kImageType, "DERIVED\\SECONDARY\\REFORMATTED", gdcm::VR::CS);
      dicom::PutText(ds, dicom::tag::kDerivationDescription, o.derivation, gdcm::VR::ST);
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
      // Instance numbers start at 1 but file names at 0: the first image is image_0000.dcm with
      // instance number 1.
      t.instanceNumber = int64_t(k + 1);
      t.position = im.position;
      t.rowDir = im.rowDirection;
      t.colDir = im.columnDirection;
      t.rows = im.image.height;
      t.columns = im.image.width;
      // Row spacing is the distance between rows, hence the vertical spacing.
      t.rowSpacing = im.image.spacingY;
      t.columnSpacing = im.image.spacingX;
      t.intercept = intercept;
      t.slope = slope;
      if (a.voiWidth > 0) {
        t.windowCenter = a.voiLevel;
        t.windowWidth = a.voiWidth;
      }
      dicom::PutSliceTags(ds, t);
      // The file is encoded in memory first, so that WriteWhole controls how it is created and
      // flushed.
      std::ostringstream encoded;
      writer.SetStream(encoded);
      if (!writer.Write()) throw InputError("export: image " + std::to_string(k) + " cannot be encoded");
      char name[64];
      std::snprintf(name, sizeof name, "image_%04d.dcm", int(k));
      WriteWhole((fs::path(tmp) / name).string(), std::move(encoded).str());
    }
    // The complete series takes the final name (an empty directory there
    // is replaced; anything else appeared meanwhile and stops it).
    RequireNewDirectory(dir);
    out.Commit();
  } catch (const OutputError& e) {
    throw InputError(e.what());
  }
  return seriesUid;
}

// Stacks the images into one Volume whose third axis runs from the first image to the last, and
// writes it as NIfTI. The returned note is empty when that geometry describes every image, and
// otherwise a sentence for the user.
std::string WriteReformatNifti(const std::vector<ReformatImage>& images, const std::string& path) {
  if (images.empty()) throw InputError("export: no images to write");
  std::error_code ec;
  if (fs::exists(fs::symlink_status(path, ec)))
    throw InputError(path + " already exists; export does not overwrite");
  const Image& first = images[0].image;
  for (const ReformatImage& im : images)
    if (im.image.width != first.width || im.image.height != first.height)
      throw InputError("export: NIfTI needs images of one size");
  const size_t n = images.size();
  Vec3 step{0, 0, 1};
  double gap = 1;
  std::string note;
  const Vec3& r = images[0].rowDirection;
  const Vec3& c = images[0].columnDirection;
  Vec3 normal = Cross(r, c);
  if (n > 1) {
    const Vec3 d = Sub(images[n - 1].position, images[0].position);
    // The mean step between neighbours. Five images from z = 0 to z = 10 give (0, 0, 2.5), which
    // is then split into the gap 2.5 and the unit direction (0, 0, 1).
    for (size_t i = 0; i < 3; ++i) step[i] = d[i] / double(n - 1);
    gap = std::sqrt(Dot(step, step));
    // Written as a negation so that a NaN gap is refused too; the next line divides by it.
    if (!(gap > 0)) throw InputError("export: the images all lie at one position");
    for (double& x : step) x /= gap;
    // Planes parallel to the first, evenly spaced along one line: exact.
    bool exact = true;
    for (size_t k = 0; k < n && exact; ++k) {
      const Vec3 off = Sub(images[k].position, images[0].position);
      // The tolerance grows with the gap: at 2.5 it is 0.00035, so an image expected at z = 5 but
      // lying at 5.001 makes the stack inexact.
      for (size_t i = 0; i < 3; ++i)
        if (std::fabs(off[i] - double(k) * gap * step[i]) > 1e-4 * (1 + gap)) exact = false;
      for (size_t i = 0; i < 3; ++i)
        if (std::fabs(images[k].rowDirection[i] - r[i]) > 1e-6 ||
            std::fabs(images[k].columnDirection[i] - c[i]) > 1e-6)
          exact = false;
    }
    if (!exact)
      note = "a curved stack: its NIfTI geometry is approximate (slices placed along the mean step)";
  } else {
    // A single image has no neighbour to give a direction, so the plane normal is used, with the
    // initial gap of 1.
    step = normal;
  }
  // The axes are the columns of the matrix: row direction, column direction, step. Using the step
  // instead of the normal keeps the sideways shift of a slanted stack.
  Volume v({first.width, first.height, int32_t(n)}, {first.spacingX, first.spacingY, gap},
           images[0].position,
           Mat3{{{r[0], c[0], step[0]}, {r[1], c[1], step[1]}, {r[2], c[2], step[2]}}});
  // Each slice has room for the first image's width and height only, which is why differing sizes
  // were refused above.
  for (size_t k = 0; k < n; ++k)
    std::copy(images[k].image.pixels.begin(), images[k].image.pixels.end(), v.slice(int32_t(k)));
  WriteNifti(v, path);
  return note;
}

}  // namespace tarvelin::toolkit
