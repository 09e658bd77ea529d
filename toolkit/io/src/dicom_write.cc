// The DICOM writer: a volume as a series of single-frame CT or MR slices
// (int16, rescaled by the given slope and intercept), in the chosen transfer
// syntax, one complete file per slice; and the slice elements it shares with
// the derived series of export (dicom_write.h).
#include <gdcmImage.h>
#include <gdcmImageChangeTransferSyntax.h>
#include <gdcmUIDGenerator.h>
#include <gdcmWriter.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <sstream>

#include "dicom_internal.h"
#include "dicom_write.h"
#include "tarvelin/display.h"
#include "tarvelin/output_file.h"

namespace tarvelin::toolkit {

using namespace io_detail;

namespace io_detail {
// Called with the slice index before each slice is converted and encoded; null, the default, skips
// the call. It is a plain global without locking, so set it only while no series is being written.
// An exception thrown from it leaves the loop before the commit.
void (*g_beforeDicomSliceWritten)(int32_t slice) = nullptr;
}  // namespace io_detail

namespace io_detail::dicom {

void PutText(gdcm::DataSet& ds, Tag t, const std::string& value, gdcm::VR vr) {
  gdcm::DataElement de(gdcm::Tag(t.group, t.element));
  // DICOM values have even length, so the copy is padded before its length is taken: "CT" stays at
  // 2 bytes, while the UID "1.2.3" grows from 5 to 6 with a NUL.
  std::string val = value;
  if (val.size() % 2) val += vr == gdcm::VR::UI ? '\0' : ' ';
  de.SetByteValue(val.data(), uint32_t(val.size()));
  de.SetVR(vr);
  // Replace overwrites an element already present, so setting a tag twice keeps the last value.
  ds.Replace(de);
}

void PutUS(gdcm::DataSet& ds, Tag t, uint16_t value) {
  gdcm::DataElement de(gdcm::Tag(t.group, t.element));
  de.SetByteValue(reinterpret_cast<const char*>(&value), 2);
  de.SetVR(gdcm::VR::US);
  ds.Replace(de);
}

std::string DecimalString(double x) {
  char b[40];
  // Adding 0.0 turns -0.0 into +0.0, which prints as "0". Ten digits keep a value like
  // -1.234567891e-05 at 16 characters, the most a DS value may have.
  std::snprintf(b, sizeof b, "%.10g", x + 0.0);
  return b;
}

gdcm::DataElement PixelDataElement(const std::vector<int16_t>& pixels) {
  gdcm::DataElement de(gdcm::Tag(tag::kPixelData.group, tag::kPixelData.element));
  // The length is in bytes, not pixels: a 512x512 slice gives 524288.
  de.SetByteValue(reinterpret_cast<const char*>(pixels.data()),
                  uint32_t(pixels.size() * sizeof(int16_t)));
  de.SetVR(gdcm::VR::OW);
  return de;
}

void PutSliceTags(gdcm::DataSet& ds, const SliceTags& t) {
  const auto num = DecimalString;
  // A backslash separates the values of a multi-valued DICOM element.
  auto triple = [&](const Vec3& a) { return num(a[0]) + "\\" + num(a[1]) + "\\" + num(a[2]); };
  PutText(ds, tag::kSopClassUid, t.sopClassUid, gdcm::VR::UI);
  PutText(ds, tag::kSopInstanceUid, t.sopInstanceUid, gdcm::VR::UI);
  PutText(ds, tag::kModality, t.modality, gdcm::VR::CS);
  PutText(ds, tag::kSeriesDescription, t.description, gdcm::VR::LO);
  PutText(ds, tag::kPatientName, t.patientName, gdcm::VR::PN);
  PutText(ds, tag::kSliceThickness, num(t.thickness), gdcm::VR::DS);
  PutText(ds, tag::kStudyInstanceUid, t.studyUid, gdcm::VR::UI);
  PutText(ds, tag::kSeriesInstanceUid, t.seriesUid, gdcm::VR::UI);
  PutText(ds, tag::kSeriesNumber, std::to_string(t.seriesNumber), gdcm::VR::IS);
  PutText(ds, tag::kInstanceNumber, std::to_string(t.instanceNumber), gdcm::VR::IS);
  PutText(ds, tag::kImagePosition, triple(t.position), gdcm::VR::DS);
  PutText(ds, tag::kImageOrientation, triple(t.rowDir) + "\\" + triple(t.colDir), gdcm::VR::DS);
  PutText(ds, tag::kFrameOfReferenceUid, t.frameUid, gdcm::VR::UI);
  PutUS(ds, tag::kSamplesPerPixel, 1);
  PutText(ds, tag::kPhotometric, "MONOCHROME2", gdcm::VR::CS);
  PutUS(ds, tag::kRows, uint16_t(t.rows));
  PutUS(ds, tag::kColumns, uint16_t(t.columns));
  // The distance between rows comes first: rows 0.8 mm apart and columns 0.5 mm apart give
  // "0.8\0.5". SetGeometry swaps the pair back on reading.
  PutText(ds, tag::kPixelSpacing, num(t.rowSpacing) + "\\" + num(t.columnSpacing), gdcm::VR::DS);
  // These four must agree with the int16_t data of PixelDataElement: 16 bits, all used, top bit
  // 15, and 1 for signed.
  PutUS(ds, tag::kBitsAllocated, 16);
  PutUS(ds, tag::kBitsStored, 16);
  PutUS(ds, tag::kHighBit, 15);
  PutUS(ds, tag::kPixelRepresentation, 1);
  PutText(ds, tag::kRescaleIntercept, num(t.intercept), gdcm::VR::DS);
  PutText(ds, tag::kRescaleSlope, num(t.slope), gdcm::VR::DS);
  // Center and width are stored together or not at all.
  if (t.windowWidth > 0) {
    PutText(ds, tag::kWindowCenter, num(t.windowCenter), gdcm::VR::DS);
    PutText(ds, tag::kWindowWidth, num(t.windowWidth), gdcm::VR::DS);
  }
}

}  // namespace io_detail::dicom

namespace {

// slice_ + four or more digits + .dcm: the files this writer makes.
bool IsSliceName(const std::string& name) {
  const size_t pre = 6, suf = 4;
  // The length test must come first, since the suffix comparison subtracts from the size. The
  // shortest match has 14 characters, as in "slice_0000.dcm".
  if (name.size() < pre + 4 + suf || name.compare(0, pre, "slice_") != 0 ||
      name.compare(name.size() - suf, suf, ".dcm") != 0)
    return false;
  // The first non-digit after the prefix must be the dot of the suffix: in "slice_00a0.dcm" it is
  // at 8 instead of 10, so the name is refused.
  return name.find_first_not_of("0123456789", pre) == name.size() - suf;
}

}  // namespace

void WriteDicomSeries(const Volume& v, const std::string& dir, const DicomWriteOptions& o) {
  dicom::QuietGdcm();
  // The slope divides every voxel below, so zero is refused; the isfinite tests catch NaN and
  // infinities.
  if (!(o.slope != 0) || !std::isfinite(o.slope) || !std::isfinite(o.intercept))
    throw InputError("DICOM writer: invalid slope/intercept");
  gdcm::TransferSyntax ts = gdcm::TransferSyntax::ExplicitVRLittleEndian;
  // True when a GDCM codec must encode the pixels; the two plain little-endian syntaxes store them
  // as they are.
  bool change = false;
  if (o.transferSyntax == "implicit-le") ts = gdcm::TransferSyntax::ImplicitVRLittleEndian;
  else if (o.transferSyntax == "rle") ts = gdcm::TransferSyntax::RLELossless, change = true;
  else if (o.transferSyntax == "jpeg-lossless") ts = gdcm::TransferSyntax::JPEGLosslessProcess14_1, change = true;
  else if (o.transferSyntax == "jpeg-ls-lossless") ts = gdcm::TransferSyntax::JPEGLSLossless, change = true;
  else if (o.transferSyntax != "explicit-le")
    throw InputError("DICOM writer: unknown transfer syntax '" + o.transferSyntax + "'");
  // PutSliceTags narrows both sizes to 16 bits, where 65536 would become 0.
  if (v.width() > 65535 || v.height() > 65535 || v.voxelCount() == 0)
    throw InputError("DICOM writer: slice size does not fit DICOM Rows/Columns");
  gdcm::UIDGenerator uidGen;
  // Generate reuses an internal buffer, so each UID is copied into a string before the next call.
  // Series, study and frame UIDs are made once, outside the loop, because all slices share them.
  const std::string seriesUid = o.seriesUid.empty() ? std::string(uidGen.Generate()) : o.seriesUid;
  const std::string studyUid = uidGen.Generate();
  const std::string frameUid = uidGen.Generate();
  const Mat3& d = v.direction();
  const size_t perSlice = size_t(v.width()) * size_t(v.height());
  std::vector<int16_t> stored(perSlice);
  try {
    // The series is written into a hidden folder beside `dir` and put in
    // place whole: `dir` holds the earlier series or this one, never a mix.
    OutputDirectory out(dir, IsSliceName);
    for (int32_t k = 0; k < v.slices(); ++k) {
      if (g_beforeDicomSliceWritten) g_beforeDicomSliceWritten(k);
      const int16_t* src = v.slice(k);
      for (size_t n = 0; n < perSlice; ++n) {
        // The inverse of the rescale a reader applies: with slope 2 and intercept -1024, 41 gives
        // 532.5, is stored as 533 and reads back as 42.
        const double s = std::round((double(src[n]) - o.intercept) / o.slope);
        // Clamping must precede the cast, as converting an out-of-range double to int16_t is
        // undefined. With slope 1 and intercept -1024, 32000 gives 33024 and is stored as 32767.
        stored[n] = int16_t(std::clamp(s, -32768.0, 32767.0));
      }
      const gdcm::DataElement pixels = dicom::PixelDataElement(stored);
      gdcm::Writer writer;
      gdcm::DataSet& ds = writer.GetFile().GetDataSet();
      if (change) {
        // Let GDCM's codecs encode the plain pixels; keep their element.
        gdcm::SmartPointer<gdcm::Image> im = new gdcm::Image;
        im->SetNumberOfDimensions(2);
        im->SetDimension(0, unsigned(v.width()));
        im->SetDimension(1, unsigned(v.height()));
        im->SetPixelFormat(gdcm::PixelFormat::INT16);
        im->SetPhotometricInterpretation(gdcm::PhotometricInterpretation::MONOCHROME2);
        // This describes the input bytes, which are still plain; the target syntax goes to the
        // changer.
        im->SetTransferSyntax(gdcm::TransferSyntax::ExplicitVRLittleEndian);
        im->SetDataElement(pixels);
        gdcm::ImageChangeTransferSyntax changer;
        changer.SetTransferSyntax(ts);
        changer.SetInput(*im);
        if (!changer.Change()) throw InputError("DICOM writer: cannot encode " + o.transferSyntax);
        ds.Insert(changer.GetOutput().GetDataElement());
      } else {
        ds.Insert(pixels);
      }
      // Readers decode the file by this header entry, so it must name the syntax the pixels were
      // encoded in above.
      writer.GetFile().GetHeader().SetDataSetTransferSyntax(ts);
      const double along = v.slicePosition(k);
      dicom::SliceTags t;
      t.sopClassUid = o.modality == "MR" ? dicom::uid::kMrImageStorage : dicom::uid::kCtImageStorage;
      t.sopInstanceUid = uidGen.Generate();
      t.modality = o.modality;
      t.description = o.description;
      t.patientName = "Phantom^Tarvelin";
      t.thickness = v.spacing()[2];
      t.studyUid = studyUid;
      t.seriesUid = seriesUid;
      t.frameUid = frameUid;
      t.seriesNumber = o.seriesNumber;
      // Instance numbers start at 1 but file names at 0: slice_0000.dcm holds instance 1.
      t.instanceNumber = k + 1;
      for (size_t r = 0; r < 3; ++r) {
        // Columns 0, 1 and 2 of the direction matrix are the row direction, column direction and
        // normal, as SetGeometry fills them. With normal (0,0,1), origin (10,20,-50) and along 6,
        // the position is (10,20,-44).
        t.position[r] = v.origin()[r] + d[r][2] * along;
        t.rowDir[r] = d[r][0];
        t.colDir[r] = d[r][1];
      }
      t.rows = v.height();
      t.columns = v.width();
      t.rowSpacing = v.spacing()[1];
      t.columnSpacing = v.spacing()[0];
      t.intercept = o.intercept;
      t.slope = o.slope;
      if (o.windowWidth > 0) {
        t.windowCenter = o.windowCenter;
        t.windowWidth = o.windowWidth;
      }
      dicom::PutSliceTags(ds, t);
      char name[64];
      // Four digits are a minimum, so slice 10000 gets five; IsSliceName accepts both.
      std::snprintf(name, sizeof name, "slice_%04d.dcm", int(k));
      const std::string file = (std::filesystem::path(out.path()) / name).string();
      // Encoded in memory, then written whole through an OutputFile: a slice
      // under its final name is always complete.
      std::ostringstream encoded;
      writer.SetStream(encoded);
      // The message names the requested folder, not the temporary one being filled.
      if (!writer.Write())
        throw InputError((std::filesystem::path(dir) / name).string() + ": cannot be encoded");
      const std::string bytes = std::move(encoded).str();
      WriteOutputFile(file, bytes.data(), bytes.size());
    }
    // Reached only when every slice was written; an earlier throw skips it.
    out.Commit();
  } catch (const OutputError& e) {
    // Output failures leave as InputError, the type the checks above throw.
    throw InputError(e.what());
  }
}

}  // namespace tarvelin::toolkit
