// Checked calls under hostile parameters: refusals that need no walk over
// the samples, and verdicts equal to the sample-by-sample check the bounded
// forms replaced, on planned (in-contract) and random (mostly out-of-
// contract) blocks.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "check_bounds.h"
#include "tarvelin/check.h"
#include "tarvelin/phantom.h"
#include "tarvelin/plan.h"

namespace tarvelin::toolkit {
namespace {

using bounds::Add32;
using bounds::MinMax;

// The volume reads of the sample-by-sample check, kept as the reference:
// every sample's cell (oblique axial line, slice 0 of the call) ...
MinMax WalkedReads(const MprOblAxialParams& p) {
  MinMax cells;
  if (p.sampleCount <= 0 || p.sliceCount <= 0) return cells;
  const int64_t w = p.sliceWidth;
  int32_t x = p.startX, y = p.startY;
  for (int32_t j = 0; j < p.sampleCount; ++j, x = Add32(x, p.stepX), y = Add32(y, p.stepY)) {
    const int64_t o = int64_t(y >> 12) * w + (x >> 12);
    for (int64_t c : {int64_t(0), int64_t(1), w, w + 1}) cells.add(o + c);
  }
  MinMax reads;
  const int64_t last = int64_t(p.sliceWidth) * p.sliceHeight * (p.sliceCount - 1);
  reads.add(p.volOffset + std::min<int64_t>(0, last) + cells.lo);
  reads.add(p.volOffset + std::max<int64_t>(0, last) + cells.hi);
  return reads;
}

// ... and every inside sample's two cells (the tilted plane).
MinMax WalkedReads(const MprOblSagiCoroBlock& b) {
  MinMax reads;
  if (b->dstHeight <= 0 || b->dstWidth <= 0 || b->sliceWidth <= 0 || b->sliceHeight <= 0)
    return reads;
  const int64_t w = b->sliceWidth, h = b->sliceHeight, pitch = w * h;
  int32_t rx = b->startX, ry = b->startY;
  for (int32_t i = 0; i < b->dstHeight; ++i) {
    int32_t x = rx, y = ry;
    const int64_t base = b->volOffset + int64_t(b[i].index) * pitch;
    for (int32_t j = 0; j < b->dstWidth; ++j, x = Add32(x, b->stepX), y = Add32(y, b->stepY)) {
      const int64_t xi = x >> 12, yi = y >> 12;
      if (yi < 0 || yi >= h || xi < 0 || xi >= w) continue;
      reads.add(base + yi * w + xi);
      reads.add(base + yi * w + xi + w + 1 + pitch);
    }
    rx = Add32(rx, b->rowStepX);
    ry = Add32(ry, b->rowStepY);
  }
  return reads;
}

MinMax VolReads(const std::vector<Access>& acc) {
  MinMax m;
  for (const Access& a : acc)
    if (a.buffer == Buffer::kVol) {
      m.add(a.first);
      m.add(a.last);
    }
  return m;
}

// Whether any row steps a position past 32 bits.
bool AnyWraps(const MprOblAxialParams& p) {
  return bounds::Wraps(p.startX, p.stepX, p.sampleCount) ||
         bounds::Wraps(p.startY, p.stepY, p.sampleCount);
}
bool AnyWraps(const MprOblSagiCoroBlock& b) {
  int32_t rx = b->startX, ry = b->startY;
  for (int32_t i = 0; i < b->dstHeight; ++i) {
    if (bounds::Wraps(rx, b->stepX, b->dstWidth) || bounds::Wraps(ry, b->stepY, b->dstWidth))
      return true;
    rx = Add32(rx, b->rowStepX);
    ry = Add32(ry, b->rowStepY);
  }
  return false;
}

bool Refused(const std::function<void()>& f, std::string* what = nullptr) {
  try {
    f();
  } catch (const CheckError& e) {
    if (what) *what = e.what();
    return true;
  }
  return false;
}

class Draw {
 public:
  explicit Draw(uint64_t seed) : rng_(seed) {}
  int64_t Between(int64_t lo, int64_t hi) {
    return std::uniform_int_distribution<int64_t>(lo, hi)(rng_);
  }
  int32_t Position(int64_t extent) {
    switch (Between(0, 5)) {
      case 0: return int32_t(Between(INT32_MIN, INT32_MAX));
      case 1: return int32_t(std::clamp<int64_t>(extent * 4096 + Between(-4097, 4097), INT32_MIN,
                                                 INT32_MAX));
      default: return int32_t(Between(-extent * 4096, 2 * extent * 4096));
    }
  }
  int32_t Step() {
    switch (Between(0, 6)) {
      case 0: return 0;
      case 1: return Between(0, 1) ? INT32_MIN : INT32_MAX;
      case 2: return int32_t(Between(INT32_MIN, INT32_MAX));
      case 3: return int32_t(Between(-3, 3) * 4096 + Between(-1, 1));
      default: return int32_t(Between(-9000, 9000));
    }
  }

 private:
  std::mt19937_64 rng_;
};

// The verdicts of one call at the edges of its reference read range: the
// exact range accepted, one voxel less at either end refused.
struct Verdicts {
  int accepted = 0, refused = 0, wrapRefused = 0;
};

template <class Call>
void ExpectEdgeVerdicts(const MinMax& want, Call call, Verdicts& v, const std::string& what) {
  if (want.empty()) {
    EXPECT_FALSE(Refused([&] { call(Extent{0, 0}); })) << what << ": reads nothing";
    ++v.accepted;
    return;
  }
  std::string why;
  EXPECT_FALSE(Refused([&] { call(Extent{want.lo, want.hi + 1}); }, &why)) << what << ": " << why;
  EXPECT_TRUE(Refused([&] { call(Extent{want.lo + 1, want.hi + 1}); })) << what;
  EXPECT_TRUE(Refused([&] { call(Extent{want.lo, want.hi}); })) << what;
  ++v.accepted;
  v.refused += 2;
}

// Oblique axial lines: planned ones on a phantom, then random ones. Where a
// wrapping line passes the walk budget the call is refused and says why;
// every other verdict is the sample walk's.
TEST(CheckLimits, ObliqueLinesAgreeWithTheWalk) {
  Verdicts v;
  auto one = [&](const MprOblAxialParams& p, const std::string& what) {
    const MinMax want = WalkedReads(p);
    auto call = [&](Extent vol) {
      Check("MprOblAxial", AccessesOf(p), Extent{INT64_MIN / 4, INT64_MAX / 4},
            {}, Extent{INT64_MIN / 4, INT64_MAX / 4}, vol);
    };
    std::string why;
    if (p.sampleCount > bounds::WalkBudget::kSamples && AnyWraps(p) &&
        Refused([&] { AccessesOf(p); }, &why)) {
      EXPECT_NE(why.find("wrap around 32 bits"), std::string::npos) << what << ": " << why;
      ++v.wrapRefused;
      return;
    }
    ASSERT_EQ(VolReads(AccessesOf(p)), want) << what;
    ExpectEdgeVerdicts(want, call, v, what);
  };
  const Volume vol = MakePhantom({.size = {30, 26, 9}, .spacing = {0.8, 1.1, 2.0}});
  for (double angle = 0; angle < 360; angle += 7.5) {
    ObliqueView o;
    o.angle = angle;
    o.length = int(angle / 7.5) % 2 ? 4 + angle / 20 : 0;  // 0: the whole chord
    const MprOblAxialBlock b = MakeBlock(PlanOblique(vol, o));
    one(*b.get(), "planned at " + std::to_string(angle));
  }
  Draw d(29);
  for (int n = 0; n < 4000; ++n) {
    MprOblAxialBlock b(0);
    b->sliceWidth = int32_t(d.Between(-2, 600));
    b->sliceHeight = int32_t(d.Between(-2, 600));
    b->sliceCount = int32_t(d.Between(-1, 5));
    b->volOffset = int32_t(d.Between(-100000, 100000));
    b->startX = d.Position(b->sliceWidth);
    b->startY = d.Position(b->sliceHeight);
    b->stepX = d.Step();
    b->stepY = d.Step();
    // Mostly short lines, which the walk can afford; a few past the budget.
    b->sampleCount = int32_t(n % 400 == 0 ? d.Between(1 << 20, 3 << 20) : d.Between(-1, 3000));
    one(*b.get(), "random call " + std::to_string(n));
  }
  EXPECT_GT(v.accepted, 3000);
  EXPECT_GT(v.wrapRefused, 0);
}

// Tilted planes: planned ones, then random rows, blends and slices.
TEST(CheckLimits, TiltedPlanesAgreeWithTheWalk) {
  Verdicts v;
  auto one = [&](const MprOblSagiCoroBlock& b, const std::string& what) {
    const MinMax want = WalkedReads(b);
    auto call = [&](Extent vol) {
      Check("MprOblSagiCoro", AccessesOf(*b.get()), Extent{INT64_MIN / 4, INT64_MAX / 4}, {}, {},
            vol);
    };
    std::string why;
    if (AnyWraps(b) && Refused([&] { AccessesOf(*b.get()); }, &why)) {
      EXPECT_NE(why.find("wrap around 32 bits"), std::string::npos) << what << ": " << why;
      EXPECT_GT(int64_t(b->dstWidth) * b->dstHeight,
                bounds::WalkBudget::kSamples + bounds::WalkBudget::kSamplesPerRow * b->dstHeight)
          << what;
      ++v.wrapRefused;
      return;
    }
    ASSERT_EQ(VolReads(AccessesOf(*b.get())), want) << what;
    ExpectEdgeVerdicts(want, call, v, what);
  };
  const Volume vol = MakePhantom({.size = {24, 20, 12}, .spacing = {1.0, 1.2, 2.5}});
  for (double angle = 0; angle < 360; angle += 30)
    for (double tilt : {-75.0, -20.0, 0.0, 45.0, 90.0}) {
      TiltedView t;
      t.angle = angle;
      t.tilt = tilt;
      one(MakeBlock(PlanTilted(vol, t)), "planned at " + std::to_string(angle) + ", " +
                                             std::to_string(tilt));
    }
  {
    // 200,000 rows of 8 samples from the 32-bit edge, each wrapping: more
    // than 2^20 samples in all, within the budget's share per row.
    MprOblSagiCoroBlock b(200000);
    b->sliceWidth = 1 << 19;  // the last columns a position reaches before it wraps
    b->sliceHeight = 8;
    b->dstWidth = 8;
    b->dstHeight = 200000;
    b->startX = INT32_MAX - 3 * 4096;
    b->startY = 5 * 4096;
    b->stepX = 4096;
    for (int32_t i = 0; i < b->dstHeight; ++i) b[i] = {int16_t(i % 7), 0};
    ASSERT_TRUE(AnyWraps(b));
    one(b, "tall plane of short wrapping rows");
    EXPECT_EQ(v.wrapRefused, 0);
    EXPECT_FALSE(WalkedReads(b).empty());
  }
  Draw d(2029);
  for (int n = 0; n < 3000; ++n) {
    const bool tall = n % 300 == 0;  // rows past the walk budget
    const int32_t rows = int32_t(tall ? d.Between(200, 600) : d.Between(1, 12));
    MprOblSagiCoroBlock b(rows);
    b->sliceWidth = int32_t(d.Between(-1, 300));
    b->sliceHeight = int32_t(d.Between(-1, 300));
    b->volOffset = int32_t(d.Between(-100000, 100000));
    b->startX = d.Position(b->sliceWidth);
    b->startY = d.Position(b->sliceHeight);
    b->stepX = d.Step();
    b->stepY = d.Step();
    b->rowStepX = d.Step();
    b->rowStepY = d.Step();
    b->dstWidth = int32_t(tall ? d.Between(4000, 9000) : d.Between(-1, 1500));
    b->dstHeight = rows;
    for (int32_t i = 0; i < rows; ++i) b[i] = {int16_t(d.Between(-3, 40)), 0};
    one(b, "random call " + std::to_string(n));
  }
  EXPECT_GT(v.accepted, 2500);
  EXPECT_GT(v.wrapRefused, 0);
}

// Zooms whose positions wrap around 32 bits over up to 2^21 columns or rows:
// the sample reads are judged as the walk over every column and row judged
// them. (The reference walk is the test's cost; the check's is a few floor
// sums.)
TEST(CheckLimits, WrappingZoomsAgreeWithTheWalk) {
  Verdicts v;
  Draw d(4099);
  int wrapped = 0;
  for (int n = 0; n < 300; ++n) {
    MprMagAParams p{};
    p.srcWidth = int32_t(d.Between(1, 600));
    p.srcHeight = int32_t(d.Between(1, 600));
    p.srcOffset = int32_t(d.Between(-100000, 100000));
    p.startX = d.Position(p.srcWidth);
    p.startY = d.Position(p.srcHeight);
    p.stepX = d.Step();
    p.stepY = d.Step();
    const bool wide = n % 2 == 0;
    p.dstWidth = int32_t(wide ? d.Between(1, 1 << 21) : d.Between(1, 64));
    p.dstHeight = int32_t(wide ? d.Between(1, 64) : d.Between(1, 1 << 21));
    wrapped += bounds::Wraps(p.startX, p.stepX, p.dstWidth) ||
               bounds::Wraps(p.startY, p.stepY, p.dstHeight);
    for (bool bounded : {false, true}) {
      const int64_t w = p.srcWidth, h = p.srcHeight;
      const MinMax xi = bounds::IntPartsByWalk(p.startX, p.stepX, p.dstWidth, bounded ? w : 0);
      const MinMax yi = bounds::IntPartsByWalk(p.startY, p.stepY, p.dstHeight, bounded ? h : 0);
      // The guard rows' copy and write span [(h - 1) * w, (h + 2) * w).
      MinMax want;
      want.add((h - 1) * w);
      want.add((h + 2) * w - 1);
      if (!xi.empty() && !yi.empty()) {
        want.add(p.srcOffset + yi.lo * w + xi.lo);
        want.add(p.srcOffset + yi.hi * w + xi.hi + w + 1);
      }
      const MprMagParams q{p.dstOffset, p.srcOffset, p.srcWidth, p.srcHeight, p.startX,
                           p.startY,    p.dstWidth,  p.dstHeight, p.stepX,   p.stepY};
      const auto acc = bounded ? AccessesOf(p) : AccessesOf(q);
      MinMax got;
      for (const Access& a : acc)
        if (a.buffer == Buffer::kSrc) {
          got.add(a.first);
          got.add(a.last);
        }
      const std::string what = "zoom " + std::to_string(n) + (bounded ? " bounded" : "");
      ASSERT_EQ(got, want) << what;
      ExpectEdgeVerdicts(
          want,
          [&](Extent src) {
            Check("MprMagA", acc, Extent{INT64_MIN / 4, INT64_MAX / 4}, src);
          },
          v, what);
    }
  }
  EXPECT_GT(wrapped, 100);
}

// The refusals of hostile-input reports, each made from the parameters
// alone: a tall plane whose slices lie outside a 24-voxel volume, wrapping
// rows of 2^31 - 1 samples into a 100-voxel output, a line of 2,080,185,643
// samples through a 7 x 3 slice.
TEST(CheckLimits, HostileCallsRefusedFromTheParameters) {
  {
    const int32_t rows = 1500000;
    MprOblSagiCoroBlock b(rows);
    b->sliceWidth = 4;
    b->sliceHeight = 3;
    b->dstWidth = 1;
    b->dstHeight = rows;
    for (int32_t i = 0; i < rows; ++i) b[i] = {5, 0};
    std::string why;
    EXPECT_TRUE(Refused([&] {
      Check("MprOblSagiCoro", AccessesOf(*b.get()), Extent(size_t(512) * rows), {}, {},
            Extent(24));
    }, &why));
    EXPECT_NE(why.find("reads vol voxels [60, 77]"), std::string::npos) << why;
  }
  {
    std::vector<int16_t> vol(4 * 8 * 8, 7), dst(100, 0);
    MprOblSagiCoroBlock b(8);
    b->sliceWidth = b->sliceHeight = 8;
    b->dstWidth = INT32_MAX;
    b->dstHeight = 8;
    b->startX = b->startY = 4096;
    b->stepX = 1 << 30;
    b->stepY = 3 << 28;
    for (int32_t i = 0; i < 8; ++i) b[i] = {0, 0};
    std::string why;
    EXPECT_TRUE(Refused([&] {
      CheckedMprOblSagiCoro(dst.data(), Extent(dst.size()), vol.data(), Extent(vol.size()),
                            b.get());
    }, &why));
    EXPECT_NE(why.find("wrap around 32 bits"), std::string::npos) << why;
    EXPECT_TRUE(std::all_of(dst.begin(), dst.end(), [](int16_t x) { return x == 0; }));
    // The same rows without wrap-around: bounded in closed form, refused for
    // the output they write.
    b->startX = b->startY = 0;
    b->stepX = b->stepY = 1;
    EXPECT_TRUE(Refused([&] {
      CheckedMprOblSagiCoro(dst.data(), Extent(dst.size()), vol.data(), Extent(vol.size()),
                            b.get());
    }, &why));
    EXPECT_NE(why.find("writes dst"), std::string::npos) << why;
  }
  {
    std::vector<int16_t> vol(7 * 3, 7), dst(4, 0), tmp(4, 0);
    MprOblAxialBlock b(0);
    b->sliceWidth = 7;
    b->sliceHeight = 3;
    b->sliceCount = 1;
    b->sampleCount = 2080185643;
    b->stepX = 1;
    b->throughSlice.width = 1;
    std::string why;
    EXPECT_TRUE(Refused([&] {
      CheckedMprOblAxial(dst.data(), Extent(dst.size()), tmp.data(), Extent(tmp.size()),
                         vol.data(), Extent(vol.size()), b.get());
    }, &why));
    // The last sample lies at x = 2080185642 / 4096, its cell's last voxel
    // 7 + 1 further on.
    const int64_t last = (2080185643 - 1) / 4096 + 7 + 1;
    EXPECT_NE(why.find("reads vol voxels [0, " + std::to_string(last) + "]"), std::string::npos)
        << why;
    EXPECT_TRUE(std::all_of(tmp.begin(), tmp.end(), [](int16_t x) { return x == 0; }));
  }
}

}  // namespace
}  // namespace tarvelin::toolkit
