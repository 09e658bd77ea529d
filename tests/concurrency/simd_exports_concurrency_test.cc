// Many threads at once: the first calls of a process (which publish the
// dispatch table) and every zoom, blend, gather and copy export on disjoint
// buffers, compared with the reference forms run serially. Meant to run under
// ThreadSanitizer as well.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <latch>
#include <thread>
#include <vector>

#include "core/dispatch.h"
#include "tarvelin.h"
#include "tarvelin.hpp"

namespace tarvelin {
namespace {

constexpr int kThreads = 16;

// Releases the threads together. MinGW's libstdc++ implements std::latch with
// its futex-less atomic wait, which can miss a wakeup and hang the test now
// and then under wine; there a countdown polled with yield does the same job.
#if defined(__MINGW32__)
class StartGate {
 public:
  explicit StartGate(int n) : left_(n) {}
  void arrive_and_wait() {
    left_.fetch_sub(1, std::memory_order_acq_rel);
    while (left_.load(std::memory_order_acquire) > 0) std::this_thread::yield();
  }

 private:
  std::atomic<int> left_;
};
#else
using StartGate = std::latch;
#endif

// One thread's buffers and parameters; geometry varies with the thread so
// threads run different paths.
struct Job {
  explicit Job(int id)
      : w(40 + 3 * id),
        h(20 + id),
        outW(2 * w - 2 - id % 5),
        outH(2 * h - 1),
        slices(6),
        src((h + 2) * w),
        vol(w * h * slices),
        blend(static_cast<size_t>(outH)),
        sagi(static_cast<size_t>(slices - 1) * 2) {
    for (size_t i = 0; i < src.size(); ++i) src[i] = static_cast<int16_t>(i * 31 + id * 7);
    for (size_t i = 0; i < vol.size(); ++i) vol[i] = static_cast<int16_t>(i * 13 - id);
    mag = {1, 0, w, h, 10 * id, 50, outW, outH, 2048 - 8 * id, 2048};
    magA = {0, 0, w, h, -3000, -2000, outW, outH, 2048 - 8 * id, 2000, 7 - id};
    // Blend the first h rows of the source in pairs, written transposed.
    *blend.get() = {0, 0, w, outH, outH, 1};
    for (int32_t i = 0; i < outH; ++i)
      blend[i] = {static_cast<int16_t>(i % (h - 1)), static_cast<int16_t>((i * 9) % 65)};
    // Sagittal plane at column id of every slice.
    sagi->tmpOffset = 0;
    sagi->volOffset = id;
    sagi->sampleStep = w;
    sagi->linesPerSlice = w;
    sagi->sampleCount = h;
    sagi->sliceCount = slices;
    sagi->throughSlice = {0, 0, h, (slices - 1) * 2, 1, h};
    for (int32_t i = 0; i < (slices - 1) * 2; ++i)
      sagi[i] = {static_cast<int16_t>(i / 2), static_cast<int16_t>((i % 2) * 32)};
  }

  int32_t w, h, outW, outH, slices;
  std::vector<int16_t> src, vol;
  MprMagParams mag{};
  MprMagAParams magA{};
  MprMagZBlock blend;
  MprSagiCoroBlock sagi;

  // Outputs, one per export.
  struct Out {
    std::vector<int16_t> mag, magA, magz, sagiDst, sagiTmp, clear, copy, copyT, srcAfter;
    bool operator==(const Out&) const = default;
  };

  Out Fresh() const {
    Out o;
    o.mag.assign(1 + outW * outH, 5);
    o.magA.assign(outW * outH, 5);
    o.magz.assign(w * outH, 5);
    o.sagiDst.assign(h * (slices - 1) * 2, 5);
    o.sagiTmp.assign(h * slices, 5);
    o.clear.assign(w * h, 5);
    o.copy.assign(w * h, 5);
    o.copyT.assign(w * h, 5);
    o.srcAfter = src;
    return o;
  }

  // Through the exports (the dispatched forms).
  Out RunExports() const {
    Out o = Fresh();
    MprMag(o.mag.data(), o.srcAfter.data(), &mag);
    MprMagA(o.magA.data(), o.srcAfter.data(), &magA);
    MprMagZ(o.magz.data(), src.data(), blend.get());
    MprSagiCoro(o.sagiDst.data(), o.sagiTmp.data(), vol.data(), sagi.get());
    MemClear(o.clear.data(), 1, w - 2, h, w, 0x7FFF8001);
    MemToMem(o.copy.data(), src.data(), 0, 1, w, w, w - 1, h);
    // Transposed: destination row i is source column i.
    MemToMemT(o.copyT.data(), src.data(), 0, 0, h, 0, h, w, w, 1);
    return o;
  }

  // The reference forms, serially.
  Out RunReference() const {
    Out o = Fresh();
    MprMag_C(o.mag.data(), o.srcAfter.data(), mag.dstOffset, mag.srcOffset, mag.srcWidth,
             mag.srcHeight, mag.startX, mag.startY, mag.dstWidth, mag.dstHeight, mag.stepX,
             mag.stepY);
    MprMagA_C(o.magA.data(), o.srcAfter.data(), magA.dstOffset, magA.srcOffset, magA.srcWidth,
              magA.srcHeight, magA.startX, magA.startY, magA.dstWidth, magA.dstHeight,
              magA.stepX, magA.stepY, magA.fillValue);
    const MprMagZParams& z = *blend.get();
    MprMagZ_C(o.magz.data(), src.data(), z.dstOffset, z.srcOffset, z.width, z.rowCount,
              z.dstPixelStep, z.dstRowStep, blend.entries());
    GatherLines_C(o.sagiTmp.data(), vol.data(), sagi->tmpOffset, sagi->volOffset,
                  sagi->sampleStep, sagi->linesPerSlice, sagi->throughSlice.width,
                  sagi->sampleCount, sagi->sliceCount);
    const MprMagZParams& t = sagi->throughSlice;
    MprMagZ_C(o.sagiDst.data(), o.sagiTmp.data(), t.dstOffset, t.srcOffset, t.width,
              t.rowCount, t.dstPixelStep, t.dstRowStep, sagi.entries());
    MemClear_C(o.clear.data(), 1, w - 2, h, w, 0x7FFF8001);
    MemToMem_C(o.copy.data(), src.data(), 0, 1, w, w, w - 1, h);
    MemToMemT_C(o.copyT.data(), src.data(), 0, 0, h, h, w, w, 1);
    return o;
  }
};

// The first test of the process: nothing has asked for the table yet, so the
// sixteen threads released together race to build and publish it.
TEST(SimdExportsConcurrency, FirstCallsFromManyThreads) {
  std::vector<Job> jobs;
  std::vector<Job::Out> expected;
  for (int i = 0; i < kThreads; ++i) {
    jobs.emplace_back(i);
    expected.push_back(jobs.back().RunReference());
  }
  std::vector<Job::Out> got(kThreads);
  StartGate start(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      got[i] = jobs[i].RunExports();
    });
  }
  for (std::thread& t : threads) t.join();
  for (int i = 0; i < kThreads; ++i) EXPECT_TRUE(got[i] == expected[i]) << "thread " << i;
  EXPECT_EQ(Kernels().level, DetectedCpuLevel());
}

// Every export of these families from sixteen threads, repeatedly, at every
// level: identical to the serial reference results.
TEST(SimdExportsConcurrency, EveryExportOnDisjointBuffers) {
  std::vector<Job> jobs;
  std::vector<Job::Out> expected;
  for (int i = 0; i < kThreads; ++i) {
    jobs.emplace_back(i);
    expected.push_back(jobs.back().RunReference());
  }
  for (const CpuLevel level : {CpuLevel::kScalar, CpuLevel::kSse2, CpuLevel::kAvx2,
                               CpuLevel::kNeon, CpuLevel::kAvx512}) {
    // Switched only while no other thread is calling.
    if (!ForceCpuLevel(level)) continue;
    std::vector<int> mismatches(kThreads, 0);
    StartGate start(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] {
        start.arrive_and_wait();
        for (int rep = 0; rep < 4; ++rep) {
          if (!(jobs[i].RunExports() == expected[i])) ++mismatches[i];
        }
      });
    }
    for (std::thread& t : threads) t.join();
    for (int i = 0; i < kThreads; ++i)
      EXPECT_EQ(mismatches[i], 0) << CpuLevelName(level) << " thread " << i;
  }
  ForceCpuLevel(DetectedCpuLevel());
}

}  // namespace
}  // namespace tarvelin
