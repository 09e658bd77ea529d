// Volume copies are deep: a copy owns its voxels whether the source owns its
// own or is a view of caller memory; a move keeps what the source was.
#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "tarvelin/volume.h"

namespace tarvelin::toolkit {
namespace {

Volume Filled(std::array<int32_t, 3> size) {
  Volume v(size, {0.5, 0.75, 2}, {1, 2, 3});
  for (size_t n = 0; n < v.voxelCount(); ++n) v.data()[n] = int16_t(n * 7 - 40);
  v.notes.push_back("made here");
  v.acquisition.modality = "CT";
  v.setSlicePositions({0, 2, 5});
  return v;
}

void ExpectSameButSeparate(const Volume& copy, const Volume& source) {
  EXPECT_TRUE(copy.owns());
  EXPECT_NE(copy.data(), source.data());
  EXPECT_EQ(copy.size(), source.size());
  EXPECT_EQ(copy.spacing(), source.spacing());
  EXPECT_EQ(copy.origin(), source.origin());
  EXPECT_EQ(copy.direction(), source.direction());
  EXPECT_EQ(copy.slicePositions(), source.slicePositions());
  EXPECT_EQ(copy.notes, source.notes);
  EXPECT_EQ(copy.acquisition.modality, source.acquisition.modality);
  EXPECT_TRUE(std::equal(copy.voxels().begin(), copy.voxels().end(), source.voxels().begin(),
                         source.voxels().end()));
}

TEST(VolumeCopy, OfAnOwnedVolumeIsDeep) {
  Volume source = Filled({4, 3, 3});
  Volume copy(source);
  ExpectSameButSeparate(copy, source);
  copy.at(1, 1, 1) = 999;
  EXPECT_NE(source.at(1, 1, 1), 999);
  Volume assigned;
  assigned = source;
  ExpectSameButSeparate(assigned, source);
}

TEST(VolumeCopy, OfAViewIsDeepToo) {
  std::vector<int16_t> memory(4 * 3 * 3);
  for (size_t n = 0; n < memory.size(); ++n) memory[n] = int16_t(n);
  const Volume view = Volume::View(memory.data(), {4, 3, 3}, {1, 1, 1});
  EXPECT_FALSE(view.owns());
  EXPECT_EQ(view.data(), memory.data());
  Volume copy = view;
  ExpectSameButSeparate(copy, view);
  copy.at(0, 0, 0) = -5;
  EXPECT_EQ(memory[0], 0);  // the caller's memory is untouched
  memory[1] = 77;
  EXPECT_EQ(copy.at(1, 0, 0), 1);  // and later changes to it do not show
  Volume assigned = Filled({2, 2, 2});
  assigned = view;
  ExpectSameButSeparate(assigned, view);
}

TEST(VolumeCopy, MoveKeepsWhatTheSourceWas) {
  std::vector<int16_t> memory(2 * 2 * 2, 3);
  Volume view = Volume::View(memory.data(), {2, 2, 2}, {1, 1, 1});
  Volume movedView = std::move(view);
  EXPECT_FALSE(movedView.owns());
  EXPECT_EQ(movedView.data(), memory.data());

  Volume owned = Filled({3, 3, 3});
  const int16_t* voxels = owned.data();
  Volume movedOwned = std::move(owned);
  EXPECT_TRUE(movedOwned.owns());
  EXPECT_EQ(movedOwned.data(), voxels);  // no copy
}

TEST(VolumeCopy, OfAnEmptyVolume) {
  const Volume empty;
  const Volume copy = empty;
  EXPECT_EQ(copy.voxelCount(), 0u);
  EXPECT_EQ(copy.data(), nullptr);
}

}  // namespace
}  // namespace tarvelin::toolkit
