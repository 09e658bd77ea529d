// Buffers with a known placement, the shared test volume and helpers for the
// benchmark program.
//
// Placement matters: on the machines we measure, memcpy of the same bytes can
// run many times slower when the destination is not 32-byte aligned relative
// to the source. Every buffer therefore starts at a 4096-byte boundary plus a
// fixed byte offset chosen by its role and by the alignment variant:
//   a0  source, intermediate and output buffers all start on a page boundary;
//   a2  as a0, but the output buffer starts 2 bytes (one voxel) later.
#ifndef TARVELIN_BENCH_BENCH_UTIL_H_
#define TARVELIN_BENCH_BENCH_UTIL_H_

#include <cstddef>
#include <cstdlib>
#include <cstdint>
#include <cstring>
#include <new>
#include <string>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace tarvelin_bench {

enum class Align { kA0, kA2 };

inline const char* AlignName(Align a) { return a == Align::kA0 ? "a0" : "a2"; }
// Byte offset of the output buffer from its page boundary.
inline std::size_t OutputOffsetBytes(Align a) { return a == Align::kA0 ? 0 : 2; }

// Voxels in a page-aligned allocation, with one guard page before and after
// the data so that stray writes of a kernel show up in the output check.
class Buffer {
 public:
  static constexpr std::size_t kPage = 4096;

  Buffer() = default;
  Buffer(std::size_t voxels, std::size_t offsetBytes) { Reset(voxels, offsetBytes); }
  ~Buffer() { Free(); }
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;
  Buffer(Buffer&& o) noexcept { *this = static_cast<Buffer&&>(o); }
  Buffer& operator=(Buffer&& o) noexcept {
    if (this != &o) {
      Free();
      base_ = o.base_;
      total_ = o.total_;
      offset_ = o.offset_;
      voxels_ = o.voxels_;
      o.base_ = nullptr;
      o.total_ = o.voxels_ = o.offset_ = 0;
    }
    return *this;
  }

  void Reset(std::size_t voxels, std::size_t offsetBytes) {
    Free();
    voxels_ = voxels;
    offset_ = offsetBytes;
    const std::size_t dataBytes = voxels * sizeof(int16_t) + offsetBytes;
    total_ = kPage + ((dataBytes + kPage - 1) / kPage) * kPage + kPage;
    base_ = static_cast<unsigned char*>(::operator new(total_, std::align_val_t{kPage}));
#if defined(__linux__)
    // TARVELIN_BENCH_HUGEPAGES=1: large buffers (the volume) on 2 MiB pages
    // where the kernel gives them, to tell the page walks from the cache
    // misses in the floors.
    if (total_ >= (std::size_t{64} << 20) && std::getenv("TARVELIN_BENCH_HUGEPAGES") != nullptr) {
      const std::size_t huge = std::size_t{2} << 20;
      const uintptr_t first = (reinterpret_cast<uintptr_t>(base_) + huge - 1) & ~(huge - 1);
      const uintptr_t last = (reinterpret_cast<uintptr_t>(base_) + total_) & ~(huge - 1);
      if (last > first) madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
    }
#endif
    std::memset(base_, 0, total_);
  }

  int16_t* data() { return reinterpret_cast<int16_t*>(base_ + kPage + offset_); }
  const int16_t* data() const {
    return reinterpret_cast<const int16_t*>(base_ + kPage + offset_);
  }
  std::size_t voxels() const { return voxels_; }
  std::size_t bytes() const { return voxels_ * sizeof(int16_t); }
  // The whole allocation, guard pages included: what the output check compares.
  unsigned char* raw() { return base_; }
  const unsigned char* raw() const { return base_; }
  std::size_t rawBytes() const { return total_; }

  // A recognisable pattern over the whole allocation (never a plausible result
  // of a constant region), so a missing or stray write is visible.
  void FillPattern(uint32_t seed) {
    uint32_t s = seed * 2654435761u + 12345u;
    for (std::size_t i = 0; i < total_; ++i) {
      s = s * 1664525u + 1013904223u;
      base_[i] = static_cast<unsigned char>(s >> 24);
    }
  }

 private:
  void Free() {
    if (base_ != nullptr) ::operator delete(base_, std::align_val_t{kPage});
    base_ = nullptr;
  }
  unsigned char* base_ = nullptr;
  std::size_t total_ = 0;
  std::size_t offset_ = 0;
  std::size_t voxels_ = 0;
};

// Deterministic voxels over the whole signed 16-bit range, so that extreme
// values side by side are part of every measured (and checked) call.
inline void FillVoxels(int16_t* p, std::size_t n, uint64_t seed) {
  uint64_t s = seed * 0x9E3779B97F4A7C15ull + 1;
  for (std::size_t i = 0; i < n; ++i) {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    p[i] = static_cast<int16_t>(static_cast<uint16_t>(s >> 29));
  }
}

// The volume shared by the reformat benchmarks: 300 slices of 512 x 512, one
// slice of padding after the last (a reader of the last slice pair may look
// one row past the final slice), page-aligned.
struct Volume {
  static constexpr int32_t kWidth = 512;
  static constexpr int32_t kHeight = 512;
  static constexpr int32_t kSlices = 300;
  static constexpr int32_t kSlicePitch = kWidth * kHeight;
  Buffer buf;
  const int16_t* data() const { return buf.data(); }
};

const Volume& SharedVolume();

}  // namespace tarvelin_bench

#endif  // TARVELIN_BENCH_BENCH_UTIL_H_
