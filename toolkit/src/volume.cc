#include "tarvelin/volume.h"

#include <new>
#include <stdexcept>
#include <utility>

#if defined(__linux__)
#include <sys/mman.h>
#include <unistd.h>
#if defined(MADV_HUGEPAGE)
#define TARVELIN_VOXEL_HUGE_PAGES 1
#endif
#endif

#if defined(__SANITIZE_ADDRESS__)
#define TARVELIN_VOXEL_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TARVELIN_VOXEL_ASAN 1
#endif
#endif
#if defined(TARVELIN_VOXEL_ASAN)
#include <sanitizer/asan_interface.h>
#endif

namespace tarvelin::toolkit {

#if defined(TARVELIN_VOXEL_HUGE_PAGES)
namespace {

size_t RoundUp(size_t n, size_t to) { return (n + to - 1) / to * to; }

// The mapped length of a large block: whole pages of the system's size. The
// tail beyond the last full 2 MiB stays in small pages, so a block never maps
// more than its own pages.
size_t MappedLength(size_t bytes) { return RoundUp(bytes, size_t(sysconf(_SC_PAGESIZE))); }

}  // namespace
#endif

void* AllocateVoxelBlock(size_t bytes) {
#if defined(TARVELIN_VOXEL_HUGE_PAGES)
  if (bytes >= kLargeVoxelBlockBytes) {
    if (bytes > size_t(-1) / 2) throw std::bad_alloc();
    const size_t length = MappedLength(bytes);
    // Map one alignment more than needed and give back both ends, which
    // leaves a mapping that starts on a 2 MiB boundary.
    const size_t span = length + kVoxelBlockAlignment;
    void* raw = mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED) throw std::bad_alloc();
    const uintptr_t start = reinterpret_cast<uintptr_t>(raw);
    const uintptr_t begin = RoundUp(start, kVoxelBlockAlignment);
    const uintptr_t end = begin + length;
    if (begin > start) munmap(raw, begin - start);
    if (start + span > end) munmap(reinterpret_cast<void*>(end), start + span - end);
    void* block = reinterpret_cast<void*>(begin);
    // A hint: a kernel without transparent huge pages leaves small pages.
    (void)madvise(block, length, MADV_HUGEPAGE);
#if defined(TARVELIN_VOXEL_ASAN)
    // Reads past the voxels inside the last page are still reported.
    ASAN_POISON_MEMORY_REGION(static_cast<char*>(block) + bytes, length - bytes);
#endif
    return block;
  }
#endif
  return ::operator new(bytes);
}

void FreeVoxelBlock(void* block, [[maybe_unused]] size_t bytes) noexcept {
#if defined(TARVELIN_VOXEL_HUGE_PAGES)
  if (bytes >= kLargeVoxelBlockBytes) {
    const size_t length = MappedLength(bytes);
#if defined(TARVELIN_VOXEL_ASAN)
    ASAN_UNPOISON_MEMORY_REGION(block, length);
#endif
    munmap(block, length);
    return;
  }
#endif
  ::operator delete(block);
}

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
