// The DICOM writer: a volume as a series of single-frame CT or MR slices
// (int16, rescaled by the given slope and intercept), in the chosen transfer
// syntax, one complete file per slice.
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
#include "tarvelin/display.h"
#include "tarvelin/output_file.h"

namespace tarvelin::toolkit {

using namespace io_detail;

namespace io_detail {
void (*g_beforeDicomSliceWritten)(int32_t slice) = nullptr;
}  // namespace io_detail

namespace {

// slice_ + four or more digits + .dcm: the files this writer makes.
bool IsSliceName(const std::string& name) {
  const size_t pre = 6, suf = 4;
  if (name.size() < pre + 4 + suf || name.compare(0, pre, "slice_") != 0 ||
      name.compare(name.size() - suf, suf, ".dcm") != 0)
    return false;
  return name.find_first_not_of("0123456789", pre) == name.size() - suf;
}

}  // namespace

void WriteDicomSeries(const Volume& v, const std::string& dir, const DicomWriteOptions& o) {
  dicom::QuietGdcm();
  if (!(o.slope != 0) || !std::isfinite(o.slope) || !std::isfinite(o.intercept))
    throw InputError("DICOM writer: invalid slope/intercept");
  gdcm::TransferSyntax ts = gdcm::TransferSyntax::ExplicitVRLittleEndian;
  bool change = false;
  if (o.transferSyntax == "implicit-le") ts = gdcm::TransferSyntax::ImplicitVRLittleEndian;
  else if (o.transferSyntax == "rle") ts = gdcm::TransferSyntax::RLELossless, change = true;
  else if (o.transferSyntax == "jpeg-lossless") ts = gdcm::TransferSyntax::JPEGLosslessProcess14_1, change = true;
  else if (o.transferSyntax == "jpeg-ls-lossless") ts = gdcm::TransferSyntax::JPEGLSLossless, change = true;
  else if (o.transferSyntax != "explicit-le")
    throw InputError("DICOM writer: unknown transfer syntax '" + o.transferSyntax + "'");
  if (v.width() > 65535 || v.height() > 65535 || v.voxelCount() == 0)
    throw InputError("DICOM writer: slice size does not fit DICOM Rows/Columns");
  gdcm::UIDGenerator uidGen;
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
        const double s = std::round((double(src[n]) - o.intercept) / o.slope);
        stored[n] = int16_t(std::clamp(s, -32768.0, 32767.0));
      }
      gdcm::DataElement pixels(gdcm::Tag(dicom::tag::kPixelData.group, dicom::tag::kPixelData.element));
      pixels.SetByteValue(reinterpret_cast<const char*>(stored.data()),
                          uint32_t(perSlice * sizeof(int16_t)));
      pixels.SetVR(gdcm::VR::OW);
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
      writer.GetFile().GetHeader().SetDataSetTransferSyntax(ts);
      auto put = [&](dicom::Tag t, const std::string& value, gdcm::VR vr) {
        gdcm::DataElement de(gdcm::Tag(t.group, t.element));
        std::string val = value;
        if (val.size() % 2) val += vr == gdcm::VR::UI ? '\0' : ' ';
        de.SetByteValue(val.data(), uint32_t(val.size()));
        de.SetVR(vr);
        ds.Replace(de);
      };
      auto putUS = [&](dicom::Tag t, uint16_t value) {
        gdcm::DataElement de(gdcm::Tag(t.group, t.element));
        de.SetByteValue(reinterpret_cast<const char*>(&value), 2);
        de.SetVR(gdcm::VR::US);
        ds.Replace(de);
      };
      auto num = [](double x) {
        char b[40];
        std::snprintf(b, sizeof b, "%.10g", x);
        return std::string(b);
      };
      const double along = v.slicePosition(k);
      Vec3 pos;
      for (int r = 0; r < 3; ++r) pos[size_t(r)] = v.origin()[size_t(r)] + d[size_t(r)][2] * along;
      const std::string sop(o.modality == "MR" ? dicom::uid::kMrImageStorage : dicom::uid::kCtImageStorage);
      put(dicom::tag::kSopClassUid, sop, gdcm::VR::UI);
      put(dicom::tag::kSopInstanceUid, uidGen.Generate(), gdcm::VR::UI);
      put(dicom::tag::kModality, o.modality, gdcm::VR::CS);
      put(dicom::tag::kSeriesDescription, o.description, gdcm::VR::LO);
      put(dicom::tag::kPatientName, "Phantom^Tarvelin", gdcm::VR::PN);
      put(dicom::tag::kSliceThickness, num(v.spacing()[2]), gdcm::VR::DS);
      put(dicom::tag::kStudyInstanceUid, studyUid, gdcm::VR::UI);
      put(dicom::tag::kSeriesInstanceUid, seriesUid, gdcm::VR::UI);
      put(dicom::tag::kSeriesNumber, std::to_string(o.seriesNumber), gdcm::VR::IS);
      put(dicom::tag::kInstanceNumber, std::to_string(k + 1), gdcm::VR::IS);
      put(dicom::tag::kImagePosition, num(pos[0]) + "\\" + num(pos[1]) + "\\" + num(pos[2]), gdcm::VR::DS);
      put(dicom::tag::kImageOrientation,
          num(d[0][0]) + "\\" + num(d[1][0]) + "\\" + num(d[2][0]) + "\\" + num(d[0][1]) + "\\" +
              num(d[1][1]) + "\\" + num(d[2][1]),
          gdcm::VR::DS);
      put(dicom::tag::kFrameOfReferenceUid, frameUid, gdcm::VR::UI);
      putUS(dicom::tag::kSamplesPerPixel, 1);
      put(dicom::tag::kPhotometric, "MONOCHROME2", gdcm::VR::CS);
      putUS(dicom::tag::kRows, uint16_t(v.height()));
      putUS(dicom::tag::kColumns, uint16_t(v.width()));
      put(dicom::tag::kPixelSpacing, num(v.spacing()[1]) + "\\" + num(v.spacing()[0]), gdcm::VR::DS);
      putUS(dicom::tag::kBitsAllocated, 16);
      putUS(dicom::tag::kBitsStored, 16);
      putUS(dicom::tag::kHighBit, 15);
      putUS(dicom::tag::kPixelRepresentation, 1);
      put(dicom::tag::kRescaleIntercept, num(o.intercept), gdcm::VR::DS);
      put(dicom::tag::kRescaleSlope, num(o.slope), gdcm::VR::DS);
      if (o.windowWidth > 0) {
        put(dicom::tag::kWindowCenter, num(o.windowCenter), gdcm::VR::DS);
        put(dicom::tag::kWindowWidth, num(o.windowWidth), gdcm::VR::DS);
      }
      char name[64];
      std::snprintf(name, sizeof name, "slice_%04d.dcm", int(k));
      const std::string file = (std::filesystem::path(out.path()) / name).string();
      // Encoded in memory, then written whole through an OutputFile: a slice
      // under its final name is always complete.
      std::ostringstream encoded;
      writer.SetStream(encoded);
      if (!writer.Write())
        throw InputError((std::filesystem::path(dir) / name).string() + ": cannot be encoded");
      const std::string bytes = std::move(encoded).str();
      WriteOutputFile(file, bytes.data(), bytes.size());
    }
    out.Commit();
  } catch (const OutputError& e) {
    throw InputError(e.what());
  }
}

}  // namespace tarvelin::toolkit
