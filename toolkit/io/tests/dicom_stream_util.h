// The DICOM reader fed instance by instance (io_detail::DicomInstanceStream,
// what a DICOMweb retrieval uses) against the same files read as a folder.
#ifndef TARVELIN_TOOLKIT_IO_TESTS_DICOM_STREAM_UTIL_H_
#define TARVELIN_TOOLKIT_IO_TESTS_DICOM_STREAM_UTIL_H_

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "io_internal.h"
#include "tarvelin/volume.h"

namespace tarvelin::toolkit::testing {

// Every file under `root`, in the order the folder reader takes them.
inline std::vector<std::string> FilesUnder(const std::string& root) {
  std::vector<std::string> files;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root))
    if (e.is_regular_file()) files.push_back(e.path().string());
  std::sort(files.begin(), files.end());
  return files;
}

// How a stream is told the number of instances: not at all, the number of
// files, or a wrong one.
enum class Expect { kNothing, kFiles, kMore, kFewer };

// The files under `root` handed to the reader one after the other, each in
// pieces of `piece` bytes, as a retrieval hands them over; messages name
// `root`, as the folder reader's do.
inline std::vector<Volume> Streamed(const std::string& root, int32_t volume, bool allVolumes,
                                    size_t piece = 4093, Expect expect = Expect::kFiles) {
  io_detail::DicomInstanceStream stream(root);
  const std::vector<std::string> files = FilesUnder(root);
  const int32_t n = int32_t(files.size());
  stream.expect(expect == Expect::kNothing ? -1
                : expect == Expect::kFiles ? n
                : expect == Expect::kMore  ? n + 3
                                           : std::max(1, n - 1));
  int32_t index = 0;
  for (const std::string& f : files) {
    std::ifstream in(f, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    stream.begin(index++);
    for (size_t at = 0; at < bytes.size(); at += piece)
      stream.write(bytes.data() + at, std::min(piece, bytes.size() - at));
    stream.end();
  }
  return stream.finish("", volume, allVolumes);
}

inline std::string StreamedError(const std::string& root, int32_t volume = 0) {
  try {
    Streamed(root, volume, false);
  } catch (const InputError& e) {
    return e.what();
  }
  return "";
}

// Everything a read gives, to the bit.
inline void ExpectSameRead(const Volume& folder, const Volume& streamed) {
  ASSERT_EQ(folder.size(), streamed.size());
  EXPECT_EQ(folder.spacing(), streamed.spacing());
  EXPECT_EQ(folder.origin(), streamed.origin());
  EXPECT_EQ(folder.direction(), streamed.direction());
  EXPECT_EQ(folder.slicePositions(), streamed.slicePositions());
  EXPECT_TRUE(std::equal(folder.voxels().begin(), folder.voxels().end(), streamed.voxels().begin()))
      << "voxels differ";
  EXPECT_EQ(folder.notes, streamed.notes);
  const Acquisition &a = folder.acquisition, &b = streamed.acquisition;
  EXPECT_EQ(a.modality, b.modality);
  EXPECT_EQ(a.seriesUid, b.seriesUid);
  EXPECT_EQ(a.seriesDescription, b.seriesDescription);
  EXPECT_EQ(a.studyUid, b.studyUid);
  EXPECT_EQ(a.frameOfReferenceUid, b.frameOfReferenceUid);
  EXPECT_EQ(a.patientName, b.patientName);
  EXPECT_EQ(a.patientId, b.patientId);
  EXPECT_EQ(a.hounsfield, b.hounsfield);
  EXPECT_EQ(a.voiWidth, b.voiWidth);
  EXPECT_EQ(a.voiLevel, b.voiLevel);
  EXPECT_EQ(a.rescaleSlope, b.rescaleSlope);
  EXPECT_EQ(a.rescaleIntercept, b.rescaleIntercept);
  EXPECT_EQ(a.gantryTilt, b.gantryTilt);
  EXPECT_EQ(a.shearX, b.shearX);
  EXPECT_EQ(a.shearY, b.shearY);
  EXPECT_EQ(a.volumeCount, b.volumeCount);
  EXPECT_EQ(a.volumeIndex, b.volumeIndex);
  EXPECT_EQ(a.volumeLabels, b.volumeLabels);
}

// Every volume of the series under `root`: read as a folder, one at a time,
// and streamed (each alone, and all from one stream; the slices going into
// the volume as they come, or held apart until the end when the count of
// instances is not known or wrong) give the same.
inline void ExpectStreamedAsFolder(const std::string& root) {
  const Volume first = io_detail::ReadDicom(root, "", 0);
  const int32_t count = first.acquisition.volumeCount;
  for (Expect expect : {Expect::kFiles, Expect::kNothing, Expect::kMore, Expect::kFewer}) {
    SCOPED_TRACE("expected instances: " + std::to_string(int(expect)));
    const std::vector<Volume> all = Streamed(root, 0, true, 4093, expect);
    ASSERT_EQ(int32_t(all.size()), count);
    for (int32_t n = 0; n < count; ++n) {
      SCOPED_TRACE("volume " + std::to_string(n));
      const Volume folder = n == 0 ? first : io_detail::ReadDicom(root, "", n);
      const std::vector<Volume> one = Streamed(root, n, false, 4093, expect);
      ASSERT_EQ(one.size(), 1u);
      ExpectSameRead(folder, one.front());
      ExpectSameRead(folder, all[size_t(n)]);
    }
  }
}

}  // namespace tarvelin::toolkit::testing

#endif  // TARVELIN_TOOLKIT_IO_TESTS_DICOM_STREAM_UTIL_H_
