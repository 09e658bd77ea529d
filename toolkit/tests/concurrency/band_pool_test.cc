// The workers behind ForEachBand are shared by every caller: bands that
// render in bands themselves, several threads rendering at once and many
// calls in a row all give the pixels of a single call (run under
// ThreadSanitizer by the concurrency stage).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <stdexcept>
#include <thread>
#include <vector>

#include "band_phantom.h"
#include "tarvelin/render.h"

namespace tarvelin::toolkit {
namespace {

TiltedPlan Tilted(double tilt) {
  TiltedView t;
  t.tilt = tilt;
  return PlanTilted(BandPhantom(), t);
}

// Every band of the outer call renders a whole view on several threads
// itself; with fewer free workers than inner bands the outer bands finish
// their inner calls on their own instead of waiting for each other.
TEST(BandPool, BandsThatRenderInBands) {
  const TiltedPlan plan = Tilted(25);
  const Image one = Render(BandPhantom(), plan);
  for (int outer : {2, 8, 40}) {
    std::vector<Image> images(static_cast<size_t>(outer));
    ForEachBand(outer, outer, [&](int band, int32_t, int32_t) {
      RenderOptions o;
      o.threads = 1 + band % 5;
      images[size_t(band)] = Render(BandPhantom(), plan, o);
    });
    for (const Image& img : images) EXPECT_TRUE(img.pixels == one.pixels) << outer << " outer bands";
  }
}

// Several threads post band jobs at once, again and again.
TEST(BandPool, SeveralCallersAtOnce) {
  const TiltedPlan plan = Tilted(40);
  const Image one = Render(BandPhantom(), plan);
  std::atomic<int> mismatches{0};
  std::vector<std::thread> callers;
  for (int c = 0; c < 6; ++c)
    callers.emplace_back([&, c] {
      RenderOptions o;
      o.threads = 2 + c;
      for (int i = 0; i < 20; ++i)
        if (Render(BandPhantom(), plan, o).pixels != one.pixels) ++mismatches;
    });
  for (auto& t : callers) t.join();
  EXPECT_EQ(mismatches.load(), 0);
}

// Nested calls three deep, and a failing inner band reaching the outer
// caller after every band has finished.
TEST(BandPool, NestedCallsAndErrors) {
  std::atomic<int> leaves{0};
  ForEachBand(4, 4, [&](int, int32_t, int32_t) {
    ForEachBand(3, 3, [&](int, int32_t, int32_t) {
      ForEachBand(5, 5, [&](int, int32_t b, int32_t e) { leaves += e - b; });
    });
  });
  EXPECT_EQ(leaves.load(), 4 * 3 * 5);
  std::atomic<int> ran{0};
  EXPECT_THROW(ForEachBand(6, 6,
                           [&](int outer, int32_t, int32_t) {
                             ForEachBand(4, 4, [&](int inner, int32_t, int32_t) {
                               ++ran;
                               if (outer == 3 && inner == 1) throw std::runtime_error("inner band");
                             });
                           }),
               std::runtime_error);
  EXPECT_EQ(ran.load(), 6 * 4);
}

// Calls far apart, so that the workers have gone to sleep in between and are
// woken by the next call, alternating with calls back to back and with calls
// of more bands than threads.
TEST(BandPool, WorkersWokenFromSleep) {
  const TiltedPlan plan = Tilted(30);
  const Image one = Render(BandPhantom(), plan);
  for (int i = 0; i < 12; ++i) {
    if (i % 3 != 2) std::this_thread::sleep_for(std::chrono::milliseconds(3));
    RenderOptions o;
    o.threads = 2 + i % 7;
    EXPECT_TRUE(Render(BandPhantom(), plan, o).pixels == one.pixels) << "call " << i;
    std::atomic<int> rows{0};
    ForEachBand(50, 25, 1 + i % 4, [&](int, int32_t b, int32_t e) { rows += e - b; });
    EXPECT_EQ(rows.load(), 50) << "call " << i;
  }
}

// A call that wakes a sleeping worker and finishes its bands alone takes the
// job back; a worker that had already seen the job but not yet taken it must
// still go back to sleep, not poll its mailbox until the next call. Many
// short calls spaced so that the workers sleep in between hit that moment a
// few times; afterwards the idle pool must use no processor time.
TEST(BandPool, IdleWorkersSleep) {
#ifdef CLOCK_PROCESS_CPUTIME_ID
  auto cpuSeconds = [] {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
  };
  for (int round = 0; round < 10; ++round) {
    for (int i = 0; i < 400; ++i) {
      std::this_thread::sleep_for(std::chrono::microseconds(150 + (i * 37) % 200));
      ForEachBand(8, 8, 8, [](int, int32_t, int32_t) {});
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const double before = cpuSeconds();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_LT(cpuSeconds() - before, 0.02) << "round " << round << ": a worker kept polling";
  }
#else
  GTEST_SKIP() << "no process CPU clock";
#endif
}

}  // namespace
}  // namespace tarvelin::toolkit
