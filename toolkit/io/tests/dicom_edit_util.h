// Edits of DICOM files in place, for tests that build a series and then
// change some of its files.
#ifndef TARVELIN_TOOLKIT_IO_TESTS_DICOM_EDIT_UTIL_H_
#define TARVELIN_TOOLKIT_IO_TESTS_DICOM_EDIT_UTIL_H_

#include <gdcmDataElement.h>
#include <gdcmDataSet.h>
#include <gdcmReader.h>
#include <gdcmWriter.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>

namespace tarvelin::toolkit::testing {

// Rewrites one file with `edit` applied to its data set.
inline void Edit(const std::string& file, const std::function<void(gdcm::DataSet&)>& edit) {
  gdcm::Reader r;
  r.SetFileName(file.c_str());
  ASSERT_TRUE(r.Read()) << file;
  edit(r.GetFile().GetDataSet());
  gdcm::Writer w;
  w.SetFile(r.GetFile());
  w.SetFileName(file.c_str());
  ASSERT_TRUE(w.Write()) << file;
}

// Sets a text element, padded to even length as its VR pads.
inline void PutText(gdcm::DataSet& ds, uint16_t group, uint16_t element, gdcm::VR vr, std::string value) {
  if (value.size() % 2) value += vr == gdcm::VR::UI ? '\0' : ' ';
  gdcm::DataElement de(gdcm::Tag(group, element));
  de.SetVR(vr);
  de.SetByteValue(value.data(), uint32_t(value.size()));
  ds.Replace(de);
}

}  // namespace tarvelin::toolkit::testing

#endif  // TARVELIN_TOOLKIT_IO_TESTS_DICOM_EDIT_UTIL_H_
