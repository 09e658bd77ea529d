// Volume copies are deep: a copy owns its voxels whether the source owns its
// own or is a view of caller memory; a move keeps what the source was.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#if defined(__linux__)
#include <sys/stat.h>
#endif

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

bool AllZero(const Volume& v) {
  return std::all_of(v.voxels().begin(), v.voxels().end(), [](int16_t x) { return x == 0; });
}

#if defined(__linux__)
bool OnLargeBoundary(const void* p) {
  return reinterpret_cast<uintptr_t>(p) % kVoxelBlockAlignment == 0;
}
#endif

// 512 x 512 x 20 voxels: 10 MiB, above the large-block size and not a whole
// number of 2 MiB pages.
constexpr std::array<int32_t, 3> kLargeSize = {512, 512, 20};

TEST(VolumeStorage, LargeOwnedVolumesAreZeroFilledAndCopyDeep) {
  static_assert(size_t(512) * 512 * 20 * 2 >= kLargeVoxelBlockBytes);
  Volume source(kLargeSize, {0.7, 0.7, 0.7});
  EXPECT_TRUE(source.owns());
  EXPECT_TRUE(AllZero(source));
#if defined(__linux__)
  EXPECT_TRUE(OnLargeBoundary(source.data()));
#endif
  // Every slice's last voxel too: the tail past the last 2 MiB is there.
  for (size_t n = 0; n < source.voxelCount(); ++n) source.data()[n] = int16_t(n * 31 + 7);
  source.notes.push_back("large");

  Volume copy(source);
  ExpectSameButSeparate(copy, source);
#if defined(__linux__)
  EXPECT_TRUE(OnLargeBoundary(copy.data()));
#endif
  copy.at(511, 511, 19) = -1;
  EXPECT_EQ(source.at(511, 511, 19), int16_t((source.voxelCount() - 1) * 31 + 7));

  Volume assigned({2, 2, 2}, {1, 1, 1});
  assigned = source;
  ExpectSameButSeparate(assigned, source);
  assigned = Volume({2, 2, 2}, {1, 1, 1});  // a large block given back for a small one
  EXPECT_EQ(assigned.voxelCount(), 8u);
  EXPECT_TRUE(AllZero(assigned));

  const int16_t* voxels = source.data();
  Volume moved = std::move(source);
  EXPECT_EQ(moved.data(), voxels);
  EXPECT_EQ(source.data(), nullptr);
  EXPECT_EQ(moved.at(3, 2, 1), copy.at(3, 2, 1));

  // A large block freed and a new one made: zero again, never the old voxels.
  moved = Volume();
  const Volume fresh(kLargeSize, {1, 1, 1});
  EXPECT_TRUE(AllZero(fresh));
}

TEST(VolumeStorage, SmallVolumesAreZeroFilled) {
  for (const auto& size : std::vector<std::array<int32_t, 3>>{{1, 1, 1}, {64, 64, 64}, {1024, 1024, 1}})
    EXPECT_TRUE(AllZero(Volume(size, {1, 1, 1})));
}

TEST(VolumeStorage, ViewOfALargeBlockOfCallerMemoryIsUntouched) {
  const size_t count = size_t(kLargeSize[0]) * size_t(kLargeSize[1]) * size_t(kLargeSize[2]);
  std::vector<int16_t> memory(count, int16_t(5));
  {
    const Volume view = Volume::View(memory.data(), kLargeSize, {1, 1, 1});
    EXPECT_EQ(view.data(), memory.data());
    EXPECT_FALSE(view.owns());
    const Volume copy = view;
    EXPECT_TRUE(copy.owns());
    EXPECT_NE(copy.data(), memory.data());
  }
  EXPECT_TRUE(std::all_of(memory.begin(), memory.end(), [](int16_t x) { return x == 5; }));
}

#if defined(__linux__)
// The mapping that holds a large volume's voxels is marked for huge pages
// ("hg" among its VmFlags), on kernels that have transparent huge pages.
TEST(VolumeStorage, LargeVolumesAreMarkedForHugePagesOnLinux) {
  struct stat st;
  if (stat("/sys/kernel/mm/transparent_hugepage", &st) != 0)
    GTEST_SKIP() << "this kernel has no transparent huge pages";
  const Volume v(kLargeSize, {1, 1, 1});
  const uintptr_t at = reinterpret_cast<uintptr_t>(v.data());
  std::ifstream smaps("/proc/self/smaps");
  ASSERT_TRUE(smaps) << "no /proc/self/smaps";
  std::string line;
  bool inside = false, found = false;
  while (std::getline(smaps, line)) {
    uintptr_t lo = 0, hi = 0;
    char dash = 0;
    std::istringstream range(line);
    if (range >> std::hex >> lo >> dash >> hi && dash == '-') {
      inside = lo <= at && at < hi;
      continue;
    }
    if (inside && line.rfind("VmFlags:", 0) == 0) {
      found = true;
      EXPECT_NE(line.find(" hg"), std::string::npos) << line;
    }
  }
  EXPECT_TRUE(found) << "the voxels' mapping is not in /proc/self/smaps";
}
#endif

}  // namespace
}  // namespace tarvelin::toolkit
