// The DICOM data elements and transfer syntaxes the reader and the writer
// use, by name: one table instead of hex pairs and UID strings through the
// code.
#ifndef TARVELIN_TOOLKIT_IO_DICOM_TAGS_H_
#define TARVELIN_TOOLKIT_IO_DICOM_TAGS_H_

#include <cstdint>
#include <string_view>

namespace tarvelin::toolkit::io_detail::dicom {

struct Tag {
  uint16_t group, element;
  // Group in the high half, as the element walk compares them.
  constexpr uint32_t key() const { return uint32_t(group) << 16 | element; }
};

namespace tag {
inline constexpr Tag kTransferSyntaxUid{0x0002, 0x0010};
inline constexpr Tag kImageType{0x0008, 0x0008};
inline constexpr Tag kSopClassUid{0x0008, 0x0016};
inline constexpr Tag kSopInstanceUid{0x0008, 0x0018};
inline constexpr Tag kModality{0x0008, 0x0060};
inline constexpr Tag kSeriesDescription{0x0008, 0x103e};
inline constexpr Tag kDerivationDescription{0x0008, 0x2111};
inline constexpr Tag kAcquisitionTime{0x0008, 0x0032};
inline constexpr Tag kPatientName{0x0010, 0x0010};
inline constexpr Tag kPatientId{0x0010, 0x0020};
inline constexpr Tag kSliceThickness{0x0018, 0x0050};
inline constexpr Tag kSpacingBetweenSlices{0x0018, 0x0088};
inline constexpr Tag kTriggerTime{0x0018, 0x1060};
inline constexpr Tag kGantryTilt{0x0018, 0x1120};
inline constexpr Tag kDiffusionBValue{0x0018, 0x9087};
inline constexpr Tag kDiffusionGradientOrientation{0x0018, 0x9089};
inline constexpr Tag kMrDiffusionSequence{0x0018, 0x9117};
inline constexpr Tag kStudyInstanceUid{0x0020, 0x000d};
inline constexpr Tag kSeriesInstanceUid{0x0020, 0x000e};
inline constexpr Tag kSeriesNumber{0x0020, 0x0011};
inline constexpr Tag kAcquisitionNumber{0x0020, 0x0012};
inline constexpr Tag kInstanceNumber{0x0020, 0x0013};
inline constexpr Tag kImagePosition{0x0020, 0x0032};
inline constexpr Tag kImageOrientation{0x0020, 0x0037};
inline constexpr Tag kFrameOfReferenceUid{0x0020, 0x0052};
inline constexpr Tag kTemporalPositionIdentifier{0x0020, 0x0100};
inline constexpr Tag kNominalCardiacPhase{0x0020, 0x9241};
inline constexpr Tag kSamplesPerPixel{0x0028, 0x0002};
inline constexpr Tag kPhotometric{0x0028, 0x0004};
inline constexpr Tag kNumberOfFrames{0x0028, 0x0008};
inline constexpr Tag kRows{0x0028, 0x0010};
inline constexpr Tag kColumns{0x0028, 0x0011};
inline constexpr Tag kPixelSpacing{0x0028, 0x0030};
inline constexpr Tag kBitsAllocated{0x0028, 0x0100};
inline constexpr Tag kBitsStored{0x0028, 0x0101};
inline constexpr Tag kHighBit{0x0028, 0x0102};
inline constexpr Tag kPixelRepresentation{0x0028, 0x0103};
inline constexpr Tag kWindowCenter{0x0028, 0x1050};
inline constexpr Tag kWindowWidth{0x0028, 0x1051};
inline constexpr Tag kRescaleIntercept{0x0028, 0x1052};
inline constexpr Tag kRescaleSlope{0x0028, 0x1053};
inline constexpr Tag kPixelData{0x7fe0, 0x0010};
// Enhanced multi-frame functional groups and what they hold.
inline constexpr Tag kSharedFunctionalGroups{0x5200, 0x9229};
inline constexpr Tag kPerFrameFunctionalGroups{0x5200, 0x9230};
inline constexpr Tag kPlanePositionSequence{0x0020, 0x9113};
inline constexpr Tag kPlaneOrientationSequence{0x0020, 0x9116};
inline constexpr Tag kFrameContentSequence{0x0020, 0x9111};
inline constexpr Tag kTemporalPositionIndex{0x0020, 0x9128};
inline constexpr Tag kStackId{0x0020, 0x9056};
inline constexpr Tag kInStackPositionNumber{0x0020, 0x9057};
inline constexpr Tag kDimensionIndexValues{0x0020, 0x9157};
inline constexpr Tag kDimensionIndexSequence{0x0020, 0x9222};
inline constexpr Tag kDimensionIndexPointer{0x0020, 0x9165};
inline constexpr Tag kPixelMeasuresSequence{0x0028, 0x9110};
inline constexpr Tag kPixelValueTransformationSequence{0x0028, 0x9145};
inline constexpr Tag kCardiacSynchronizationSequence{0x0018, 0x9118};
inline constexpr Tag kNominalCardiacTriggerDelay{0x0020, 0x9153};
inline constexpr Tag kDiffusionGradientDirectionSequence{0x0018, 0x9076};
// Siemens private groups: the creator names the block (gggg,00xx) whose
// elements (gggg,xxee) follow.
inline constexpr uint16_t kSiemensMrGroup = 0x0019;      // "SIEMENS MR HEADER"
inline constexpr uint8_t kSiemensMosaicImages = 0x0a;    // NumberOfImagesInMosaic, US
inline constexpr uint8_t kSiemensBValue = 0x0c;          // B_value, IS
inline constexpr uint8_t kSiemensGradient = 0x0e;        // DiffusionGradientDirection, FD x3
inline constexpr uint16_t kSiemensCsaGroup = 0x0029;     // "SIEMENS CSA HEADER"
inline constexpr uint8_t kSiemensCsaImageHeader = 0x10;  // CSA Image Header Info, OB
// Group FFFE: items and delimiters, which have no VR.
inline constexpr uint16_t kItemGroup = 0xfffe;
inline constexpr Tag kItem{0xfffe, 0xe000};
inline constexpr Tag kItemDelimiter{0xfffe, 0xe00d};
inline constexpr Tag kSequenceDelimiter{0xfffe, 0xe0dd};
}  // namespace tag

// A value length of all ones: undefined, closed by a delimiter.
inline constexpr uint32_t kUndefinedLength = 0xffffffffu;

namespace uid {
inline constexpr std::string_view kImplicitVrLittleEndian = "1.2.840.10008.1.2";
inline constexpr std::string_view kExplicitVrLittleEndian = "1.2.840.10008.1.2.1";
inline constexpr std::string_view kDeflatedExplicitVrLittleEndian = "1.2.840.10008.1.2.1.99";
inline constexpr std::string_view kExplicitVrBigEndian = "1.2.840.10008.1.2.2";
inline constexpr std::string_view kRleLossless = "1.2.840.10008.1.2.5";
// Every JPEG, JPEG-LS, JPEG 2000, MPEG, HEVC and JPIP syntax starts so.
inline constexpr std::string_view kJpegFamilyPrefix = "1.2.840.10008.1.2.4.";
// MPEG-2, MPEG-4 and HEVC video: 1.2.840.10008.1.2.4.100 and up.
inline constexpr std::string_view kVideoPrefix = "1.2.840.10008.1.2.4.10";
inline constexpr std::string_view kJpip = "1.2.840.10008.1.2.4.94";
inline constexpr std::string_view kJpipDeflate = "1.2.840.10008.1.2.4.95";
inline constexpr std::string_view kCtImageStorage = "1.2.840.10008.5.1.4.1.1.2";
inline constexpr std::string_view kMrImageStorage = "1.2.840.10008.5.1.4.1.1.4";
inline constexpr std::string_view kSecondaryCaptureImageStorage = "1.2.840.10008.5.1.4.1.1.7";
}  // namespace uid

}  // namespace tarvelin::toolkit::io_detail::dicom

#endif  // TARVELIN_TOOLKIT_IO_DICOM_TAGS_H_
