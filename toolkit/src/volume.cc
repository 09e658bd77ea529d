#include "tarvelin/volume.h"

#include <stdexcept>
#include <utility>

namespace tarvelin::toolkit {

Volume::Volume(std::array<int32_t, 3> size, Vec3 spacing, Vec3 origin, Mat3 direction)
    : size_(size), spacing_(spacing), origin_(origin), direction_(direction) {
  for (int32_t n : size)
    if (n < 0) throw std::invalid_argument("volume size must not be negative");
  storage_.assign(voxelCount(), 0);
  data_ = storage_.data();
}

Volume Volume::View(int16_t* voxels, std::array<int32_t, 3> size, Vec3 spacing, Vec3 origin,
                    Mat3 direction) {
  Volume v;
  v.size_ = size;
  v.spacing_ = spacing;
  v.origin_ = origin;
  v.direction_ = direction;
  v.data_ = voxels;
  return v;
}

// Deep, also of a view: the copy owns its voxels.
Volume::Volume(const Volume& o)
    : notes(o.notes),
      acquisition(o.acquisition),
      size_(o.size_),
      spacing_(o.spacing_),
      origin_(o.origin_),
      direction_(o.direction_),
      slicePositions_(o.slicePositions_),
      storage_(o.data_, o.data_ + o.voxelCount()),
      data_(storage_.empty() ? nullptr : storage_.data()) {}

Volume& Volume::operator=(const Volume& o) {
  if (this != &o) {
    Volume copy(o);
    *this = std::move(copy);
  }
  return *this;
}

Volume::Volume(Volume&& o) noexcept
    : notes(std::move(o.notes)),
      acquisition(std::move(o.acquisition)),
      size_(o.size_),
      spacing_(o.spacing_),
      origin_(o.origin_),
      direction_(o.direction_),
      slicePositions_(std::move(o.slicePositions_)),
      storage_(std::move(o.storage_)),
      data_(o.data_) {
  o.data_ = nullptr;
  o.size_ = {0, 0, 0};
}

Volume& Volume::operator=(Volume&& o) noexcept {
  if (this != &o) {
    notes = std::move(o.notes);
    acquisition = std::move(o.acquisition);
    size_ = o.size_;
    spacing_ = o.spacing_;
    origin_ = o.origin_;
    direction_ = o.direction_;
    slicePositions_ = std::move(o.slicePositions_);
    storage_ = std::move(o.storage_);
    data_ = o.data_;
    o.data_ = nullptr;
    o.size_ = {0, 0, 0};
  }
  return *this;
}

size_t Volume::voxelCount() const {
  return size_t(size_[0]) * size_t(size_[1]) * size_t(size_[2]);
}

double Volume::slicePosition(int32_t k) const {
  if (!slicePositions_.empty() && k >= 0 && size_t(k) < slicePositions_.size())
    return slicePositions_[size_t(k)] - slicePositions_[0];
  return k * spacing_[2];
}

Vec3 Volume::indexToPhysical(const Vec3& index) const {
  Vec3 p = origin_;
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) p[r] += direction_[r][c] * spacing_[c] * index[c];
  return p;
}

}  // namespace tarvelin::toolkit
