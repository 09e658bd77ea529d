// Readers called from several threads at once give the same volumes as one
// thread (no shared state beyond GDCM's one-time quieting).
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "../geometry_util.h"
#include "../test_util.h"
#include "tarvelin/io.h"

namespace tarvelin::toolkit {
namespace {

TEST(ReadersConcurrently, SameVolumesAsOneThread) {
  testing::TempDir dir;
  const Volume src = testing::NumberedVolume({7, 5, 4}, {0.5, 0.6, 2}, {1, 2, 3},
                                             {{{-1, 0, 0}, {0, -1, 0}, {0, 0, 1}}});
  WriteNifti(src, dir.file("v.nii.gz"));
  std::filesystem::create_directories(dir.file("dcm"));
  WriteDicomSeries(src, dir.file("dcm"));
  const std::vector<std::string> inputs = {dir.file("v.nii.gz"), dir.file("dcm")};
  std::vector<Volume> expected;
  for (const auto& p : inputs) expected.push_back(OpenVolume({p, std::nullopt, ""}));
  // A process with several threads cannot fork a DICOM decoder: the read runs
  // in this process and its last note says so.
  std::vector<std::vector<std::string>> expectedNotes;
  for (const Volume& v : expected) expectedNotes.push_back(v.notes);
  if (!std::getenv("TARVELIN_DICOM_IN_PROCESS"))
    expectedNotes[1].push_back(
        "DICOM decoded in this process, without the protection of a child process (the calling "
        "process runs several threads)");

  constexpr int kThreads = 4, kRounds = 3;
  std::vector<int> mismatches(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int r = 0; r < kRounds; ++r)
        for (size_t n = 0; n < inputs.size(); ++n) {
          const Volume v = OpenVolume({inputs[n], std::nullopt, ""});
          if (v.size() != expected[n].size() ||
              !std::equal(v.voxels().begin(), v.voxels().end(), expected[n].voxels().begin()) ||
              v.notes != expectedNotes[n])
            ++mismatches[size_t(t)];
        }
    });
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(mismatches[size_t(t)], 0) << "thread " << t;
}

}  // namespace
}  // namespace tarvelin::toolkit
