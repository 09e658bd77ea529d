// Volume: int16 voxels with physical geometry (ITK-style).
//
// Voxel (i, j, k) - column i, row j, slice k - lies at
//   origin + direction * diag(spacing) * (i, j, k)
// in patient coordinates (mm, LPS as in DICOM). Slices are stored one after
// the other, rows within a slice, voxels within a row: index
// k * size[0] * size[1] + j * size[0] + i.
#ifndef TARVELIN_TOOLKIT_VOLUME_H_
#define TARVELIN_TOOLKIT_VOLUME_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <new>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

namespace tarvelin::toolkit {

using Vec3 = std::array<double, 3>;
// Columns are the directions of the i, j and k axes: direction[r][c] is
// component r of axis c (as ITK's Direction matrix).
using Mat3 = std::array<std::array<double, 3>, 3>;

constexpr Mat3 kIdentityDirection = {{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}};

// Voxel memory of owned volumes. A block of kLargeVoxelBlockBytes or more gets
// its own mapping, aligned to 2 MiB and (on Linux) marked for transparent huge
// pages: the oblique and tilted reformats touch some 20,000 pages scattered
// over a 150 MB volume per call, and with 4 KiB pages a real part of their
// time goes to TLB misses. Smaller blocks come from the ordinary heap, where a
// 2 MiB page would mostly be waste. Elsewhere (Windows, macOS, wasm) every
// block comes from the heap.
constexpr size_t kLargeVoxelBlockBytes = size_t(4) << 20;
constexpr size_t kVoxelBlockAlignment = size_t(2) << 20;  // for large blocks on Linux
void* AllocateVoxelBlock(size_t bytes);
void FreeVoxelBlock(void* block, size_t bytes) noexcept;

template <class T>
struct VoxelAllocator {
  using value_type = T;
  using is_always_equal = std::true_type;
  using propagate_on_container_move_assignment = std::true_type;
  VoxelAllocator() noexcept = default;
  template <class U>
  VoxelAllocator(const VoxelAllocator<U>&) noexcept {}
  T* allocate(size_t n) {
    if (n > size_t(-1) / sizeof(T)) throw std::bad_array_new_length();
    return static_cast<T*>(AllocateVoxelBlock(n * sizeof(T)));
  }
  void deallocate(T* p, size_t n) noexcept { FreeVoxelBlock(p, n * sizeof(T)); }
  template <class U>
  bool operator==(const VoxelAllocator<U>&) const noexcept {
    return true;
  }
};

using VoxelStorage = std::vector<int16_t, VoxelAllocator<int16_t>>;

// What the file said about how the voxels were acquired, for display
// defaults and corrections. Readers fill what their format has.
struct Acquisition {
  std::string modality;      // "CT", "MR", ...; empty when the file does not say
  bool hounsfield = false;   // values are Hounsfield units (CT with its rescale applied)
  // The file's own display window (DICOM Window Width / Window Center, the
  // first pair), in the volume's values; width <= 0: none.
  double voiWidth = 0, voiLevel = 0;
  double rescaleSlope = 1, rescaleIntercept = 0;
  std::string seriesUid, seriesDescription;
  // DICOM: the study, frame of reference and patient the series belongs to
  // (a derived series written from it stays with them).
  std::string studyUid, frameOfReferenceUid, patientName, patientId;
  // Gantry tilt: degrees from the header (DICOM Gantry/Detector Tilt), and
  // the in-plane offset (mm along the i and j axes) of each slice per mm of
  // slice position, which the stack shows sheared unless corrected.
  double gantryTilt = 0;
  double shearX = 0, shearY = 0;
  // 4-D inputs: how many volumes the file holds and which one this is, and
  // what tells each volume apart where the file says (DICOM: "2.400 s",
  // "phase 40%", "b=1000 (0, 0.7071, 0.7071)"); empty when it does not.
  int32_t volumeCount = 1, volumeIndex = 0;
  std::vector<std::string> volumeLabels;
};

// A volume either owns its voxels or is a view of caller memory (View).
// Copies are always deep: a copy owns a copy of the voxels, whether the
// source owns its own or is a view, so a copy never aliases anything. A
// move keeps what the source was (a moved view still points at the caller's
// memory) and leaves the source empty. View is the only way to get a volume
// that does not own its voxels.
class Volume {
 public:
  Volume() = default;
  // An owned volume of the given size, zero-filled.
  Volume(std::array<int32_t, 3> size, Vec3 spacing, Vec3 origin = {0, 0, 0},
         Mat3 direction = kIdentityDirection);
  Volume(const Volume& other);
  Volume& operator=(const Volume& other);
  Volume(Volume&& other) noexcept;
  Volume& operator=(Volume&& other) noexcept;
  ~Volume() = default;

  // A view of caller memory (not owned; must outlive the Volume and hold
  // size[0] * size[1] * size[2] voxels).
  static Volume View(int16_t* voxels, std::array<int32_t, 3> size, Vec3 spacing,
                     Vec3 origin = {0, 0, 0}, Mat3 direction = kIdentityDirection);

  const std::array<int32_t, 3>& size() const { return size_; }
  int32_t width() const { return size_[0]; }
  int32_t height() const { return size_[1]; }
  int32_t slices() const { return size_[2]; }
  const Vec3& spacing() const { return spacing_; }
  const Vec3& origin() const { return origin_; }
  const Mat3& direction() const { return direction_; }
  void setSpacing(const Vec3& s) { spacing_ = s; }
  void setOrigin(const Vec3& o) { origin_ = o; }
  void setDirection(const Mat3& d) { direction_ = d; }

  // Optional per-slice positions along the stack axis (mm), for stacks with
  // uneven gaps (DICOM). Empty means evenly spaced at spacing()[2].
  const std::vector<double>& slicePositions() const { return slicePositions_; }
  void setSlicePositions(std::vector<double> p) { slicePositions_ = std::move(p); }
  // Position (mm along the stack axis, relative to slice 0) of slice k.
  double slicePosition(int32_t k) const;

  size_t voxelCount() const;
  int16_t* data() { return data_; }
  const int16_t* data() const { return data_; }
  std::span<int16_t> voxels() { return {data_, voxelCount()}; }
  std::span<const int16_t> voxels() const { return {data_, voxelCount()}; }
  int16_t* slice(int32_t k) { return data_ + size_t(k) * size_t(size_[0]) * size_t(size_[1]); }
  const int16_t* slice(int32_t k) const {
    return data_ + size_t(k) * size_t(size_[0]) * size_t(size_[1]);
  }
  int16_t& at(int32_t i, int32_t j, int32_t k) {
    return data_[(size_t(k) * size_t(size_[1]) + size_t(j)) * size_t(size_[0]) + size_t(i)];
  }
  int16_t at(int32_t i, int32_t j, int32_t k) const {
    return data_[(size_t(k) * size_t(size_[1]) + size_t(j)) * size_t(size_[0]) + size_t(i)];
  }
  bool owns() const { return !storage_.empty(); }

  // Physical point of a continuous index (i, j, k).
  Vec3 indexToPhysical(const Vec3& index) const;

  // Free-form description of where the data came from and what was done to
  // it (reorientation, 4-D volume reduced to its first frame, ...), shown by
  // `tarvelin info`.
  std::vector<std::string> notes;
  Acquisition acquisition;

 private:
  std::array<int32_t, 3> size_{0, 0, 0};
  Vec3 spacing_{1, 1, 1};
  Vec3 origin_{0, 0, 0};
  Mat3 direction_ = kIdentityDirection;
  std::vector<double> slicePositions_;
  VoxelStorage storage_;
  int16_t* data_ = nullptr;
};

}  // namespace tarvelin::toolkit

#endif  // TARVELIN_TOOLKIT_VOLUME_H_
