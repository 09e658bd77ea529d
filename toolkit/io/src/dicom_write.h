// What the two DICOM writers share (WriteDicomSeries in dicom_write.cc, the
// derived series of `tarvelin export` in dicom_export.cc): the elements of
// one int16 MONOCHROME2 slice, set by name.
#ifndef TARVELIN_TOOLKIT_IO_DICOM_WRITE_H_
#define TARVELIN_TOOLKIT_IO_DICOM_WRITE_H_

#include <gdcmDataElement.h>
#include <gdcmDataSet.h>
#include <gdcmVR.h>

#include <cstdint>
#include <string>
#include <vector>

#include "dicom_tags.h"
#include "tarvelin/volume.h"

namespace tarvelin::toolkit::io_detail::dicom {

// A text element, padded to even length (NUL for a UID, else a space).
void PutText(gdcm::DataSet& ds, Tag t, const std::string& value, gdcm::VR vr);
// An unsigned short element.
void PutUS(gdcm::DataSet& ds, Tag t, uint16_t value);
// A decimal string value: ten significant digits, never "-0".
std::string DecimalString(double x);
// The native (OW) pixel data element of `pixels`.
gdcm::DataElement PixelDataElement(const std::vector<int16_t>& pixels);

// One slice: who it belongs to, where it lies and how its pixels read.
struct SliceTags {
  std::string sopClassUid, sopInstanceUid, modality, description, patientName;
  std::string studyUid, seriesUid, frameUid;
  int64_t seriesNumber = 0, instanceNumber = 0;
  double thickness = 0;
  Vec3 position{0, 0, 0};
  Vec3 rowDir{1, 0, 0}, colDir{0, 1, 0};  // along a row, down a column
  int32_t rows = 0, columns = 0;
  double rowSpacing = 0, columnSpacing = 0;  // between rows, between columns
  double intercept = 0, slope = 1;
  double windowCenter = 0, windowWidth = 0;  // width 0: no window stored
};

// Sets the elements of `t` in `ds`, and the 16-bit signed single-sample
// MONOCHROME2 pixel description.
void PutSliceTags(gdcm::DataSet& ds, const SliceTags& t);

}  // namespace tarvelin::toolkit::io_detail::dicom

#endif  // TARVELIN_TOOLKIT_IO_DICOM_WRITE_H_
