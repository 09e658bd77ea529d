// A voxel buffer whose last element sits directly before an inaccessible page,
// so a read or write one voxel past the end faults (on platforms with mmap or
// VirtualAlloc; elsewhere a plain allocation, still checked by sanitizers).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#if defined(_WIN32)
#include <windows.h>
#elif defined(__unix__) || defined(__APPLE__)
#include <sys/mman.h>
#include <unistd.h>
#define TARVELIN_TEST_HAVE_MMAP 1
#endif

namespace tarvelin::test {

class GuardBuffer {
 public:
  explicit GuardBuffer(size_t voxels) : voxels_(voxels) {
    const size_t bytes = voxels * sizeof(int16_t);
#if defined(_WIN32)
    SYSTEM_INFO si;
    GetSystemInfo(&si);
    page_ = si.dwPageSize;
    // Rounds the payload up to whole pages and adds one page for the guard. With 4096-byte pages,
    // 10 voxels are 20 bytes, so the span is 4096 + 4096 = 8192.
    span_ = (bytes + page_ - 1) / page_ * page_ + page_;
    base_ = static_cast<unsigned char*>(VirtualAlloc(nullptr, span_, MEM_RESERVE | MEM_COMMIT,
                                                     PAGE_READWRITE));
    DWORD old;
    VirtualProtect(base_ + span_ - page_, page_, PAGE_NOACCESS, &old);
#elif defined(TARVELIN_TEST_HAVE_MMAP)
    page_ = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    span_ = (bytes + page_ - 1) / page_ * page_ + page_;
    void* m = mmap(nullptr, span_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    base_ = m == MAP_FAILED ? nullptr : static_cast<unsigned char*>(m);
    if (base_ != nullptr) mprotect(base_ + span_ - page_, page_, PROT_NONE);
#else
    span_ = bytes;
    // malloc(0) may return null, so at least one byte is requested and null can only mean a failed
    // allocation.
    base_ = static_cast<unsigned char*>(std::malloc(bytes ? bytes : 1));
#endif
    if (base_ == nullptr) std::abort();
#if defined(_WIN32) || defined(TARVELIN_TEST_HAVE_MMAP)
    // Places the payload's end, not its start, on the page boundary: 20 bytes in an 8192-byte span
    // start at 4076. The slack before data_ stays accessible, so only overruns fault. With zero
    // voxels data_ points at the guard page itself.
    data_ = reinterpret_cast<int16_t*>(base_ + span_ - page_ - bytes);
#else
    data_ = reinterpret_cast<int16_t*>(base_);
#endif
  }
  ~GuardBuffer() {
#if defined(_WIN32)
    // MEM_RELEASE requires size 0 and the address VirtualAlloc returned, which is why base_ is
    // kept apart from data_.
    VirtualFree(base_, 0, MEM_RELEASE);
#elif defined(TARVELIN_TEST_HAVE_MMAP)
    munmap(base_, span_);
#else
    std::free(base_);
#endif
  }
  // The destructor releases base_, so a copy would release the same block twice.
  GuardBuffer(const GuardBuffer&) = delete;
  GuardBuffer& operator=(const GuardBuffer&) = delete;

  int16_t* data() { return data_; }
  const int16_t* data() const { return data_; }
  size_t size() const { return voxels_; }
  int16_t& operator[](size_t i) { return data_[i]; }

 private:
  size_t voxels_;
  size_t page_ = 0;
  size_t span_ = 0;
  unsigned char* base_ = nullptr;
  int16_t* data_ = nullptr;
};

}  // namespace tarvelin::test
