// Randomized differential tests: every export against the model, at every
// dispatch level this machine runs, with zero tolerance over whole buffers.
//
// Each case draws in-contract parameters, computes the exact extent of every
// read and write, and allocates buffers that hold exactly that extent plus
// canary margins (poisoned under AddressSanitizer, so any access to a margin
// faults there). After the call, the output, the intermediate image, the
// source (guard rows included) and the volume are compared voxel for voxel,
// margins included, with the model's.
//
// Re-running one case: the failure message names the export, the case index
// and the seed, e.g.
//   TARVELIN_RANDOM_SEED=<seed> TARVELIN_RANDOM_CASE=<index>
//       tarvelin_tests --gtest_filter=Random.MprOblAxial
// TARVELIN_RANDOM_CASES=<n> changes the number of cases per export.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "core/dispatch.h"
#include "model/harness.h"

#if defined(__SANITIZE_ADDRESS__)
#define TARVELIN_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TARVELIN_TEST_ASAN 1
#endif
#endif
#if defined(TARVELIN_TEST_ASAN)
#include <sanitizer/asan_interface.h>
#endif

namespace tarvelin::test {
namespace {

using i64 = int64_t;
using V = std::vector<int16_t>;

// ------------------------------------------------------------ randomness

class Rng {
 public:
  explicit Rng(uint64_t seed) : s_(seed) {}
  uint64_t Next() {
    uint64_t z = (s_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // Uniform in [lo, hi].
  int32_t In(i64 lo, i64 hi) {
    return static_cast<int32_t>(lo + static_cast<i64>(Next() % static_cast<uint64_t>(hi - lo + 1)));
  }
  bool OneIn(int n) { return Next() % static_cast<uint64_t>(n) == 0; }
  int32_t U32() { return static_cast<int32_t>(static_cast<uint32_t>(Next())); }
  int16_t Voxel() {
    switch (Next() % 8) {
      case 0: return -32768;
      case 1: return 32767;
      case 2: return static_cast<int16_t>(In(-40, 40));
      default: return static_cast<int16_t>(static_cast<uint16_t>(Next()));
    }
  }
  // A blend weight: mostly 0..64, sometimes far outside.
  int16_t Weight() {
    switch (Next() % 8) {
      case 0: return static_cast<int16_t>(In(-999, 999));
      case 1: return 300;
      case 2: return static_cast<int16_t>(OneIn(2) ? 0 : 64);
      default: return static_cast<int16_t>(In(0, 64));
    }
  }
  V Voxels(size_t n) {
    V v(n);
    for (int16_t& x : v) x = Voxel();
    return v;
  }

 private:
  uint64_t s_;
};

uint64_t Mix(uint64_t a, uint64_t b) {
  Rng r(a ^ (b * 0xD1B54A32D192ED03ull));
  return r.Next();
}

// --------------------------------------------------------------- extents

struct Extent {
  i64 lo = LLONG_MAX, hi = LLONG_MIN;
  void Add(i64 i) {
    lo = std::min(lo, i);
    hi = std::max(hi, i);
  }
  void Add(i64 a, i64 b) {  // inclusive range, a <= b
    Add(a);
    Add(b);
  }
  bool Empty() const { return lo > hi; }
};

// min and max of a * i + b * n over 0 <= i < ni, 0 <= n < nn.
void AddLattice(Extent& e, i64 base, i64 a, i64 ni, i64 b, i64 nn) {
  if (ni <= 0 || nn <= 0) return;
  e.Add(base + std::min<i64>(0, a * (ni - 1)) + std::min<i64>(0, b * (nn - 1)),
        base + std::max<i64>(0, a * (ni - 1)) + std::max<i64>(0, b * (nn - 1)));
}

// A buffer's size and the shift from the extent's origin to buffer index.
struct Layout {
  i64 shift = 0;
  size_t size = 1;
};

Layout Place(const Extent& e, Rng& r) {
  const i64 before = r.In(0, 3), after = r.In(0, 3);
  if (e.Empty()) return {before, static_cast<size_t>(before + after + 1)};
  return {before - e.lo, static_cast<size_t>(e.hi - e.lo + 1 + before + after)};
}

int32_t I32(i64 v) { return static_cast<int32_t>(v); }

int32_t Pos(int32_t start, i64 n, int32_t step) {
  return static_cast<int32_t>(static_cast<uint32_t>(start) +
                              static_cast<uint32_t>(n) * static_cast<uint32_t>(step));
}
int32_t Pos2(int32_t start, i64 a, int32_t sa, i64 b, int32_t sb) {
  return static_cast<int32_t>(static_cast<uint32_t>(start) +
                              static_cast<uint32_t>(a) * static_cast<uint32_t>(sa) +
                              static_cast<uint32_t>(b) * static_cast<uint32_t>(sb));
}
i64 IntPart(int32_t v) { return v >> 12; }

// ------------------------------------------------------------ buffers

constexpr size_t kMargin = 32;  // voxels; 64 bytes keeps poisoning granule-aligned
constexpr int16_t kRandomCanary = 0x5A5A;

// A buffer with canary margins; under AddressSanitizer the margins are
// poisoned while the call runs.
class Area {
 public:
  explicit Area(const V& content) : all_(content.size() + 2 * kMargin, kRandomCanary) {
    std::copy(content.begin(), content.end(), all_.begin() + kMargin);
    Poison(true);
  }
  ~Area() { Poison(false); }
  Area(const Area&) = delete;
  Area& operator=(const Area&) = delete;
  int16_t* data() { return all_.data() + kMargin; }
  V Release() {
    Poison(false);
    poisoned_ = false;
    return all_;
  }

 private:
  void Poison(bool on) {
#if defined(TARVELIN_TEST_ASAN)
    if (!poisoned_ && on == false) return;
    const size_t bytes = kMargin * sizeof(int16_t);
    unsigned char* front = reinterpret_cast<unsigned char*>(all_.data());
    unsigned char* back = reinterpret_cast<unsigned char*>(all_.data() + all_.size() - kMargin);
    if (on) {
      ASAN_POISON_MEMORY_REGION(front, bytes);
      ASAN_POISON_MEMORY_REGION(back, bytes);
    } else {
      ASAN_UNPOISON_MEMORY_REGION(front, bytes);
      ASAN_UNPOISON_MEMORY_REGION(back, bytes);
    }
#else
    (void)on;
#endif
  }
  V all_;
  bool poisoned_ = true;
};

struct Snapshot {
  std::string name;
  V all;
};
using Snapshots = std::vector<Snapshot>;

struct Trial {
  std::string desc;
  std::function<Snapshots(const Impl&)> run;
};

// Runs one call on fresh copies of `contents`; returns every buffer whole.
template <class Call>
Snapshots WithAreas(const std::vector<std::pair<std::string, const V*>>& contents, Call call) {
  std::vector<std::unique_ptr<Area>> areas;
  for (auto& [name, v] : contents) areas.push_back(std::make_unique<Area>(*v));
  std::vector<int16_t*> ptrs;
  for (auto& a : areas) ptrs.push_back(a->data());
  const int32_t result = call(ptrs);
  Snapshots out;
  for (size_t i = 0; i < areas.size(); ++i) out.push_back({contents[i].first, areas[i]->Release()});
  out.push_back({"result", V{static_cast<int16_t>(result)}});
  return out;
}

std::string Differences(const Snapshots& lib, const Snapshots& mod) {
  std::ostringstream os;
  for (size_t b = 0; b < lib.size(); ++b) {
    const V& x = lib[b].all;
    const V& y = mod[b].all;
    int shown = 0;
    for (size_t i = 0; i < x.size() && shown < 6; ++i) {
      if (x[i] == y[i]) continue;
      os << "\n    " << lib[b].name << "[" << static_cast<i64>(i) - static_cast<i64>(kMargin)
         << "]: library " << x[i] << ", model " << y[i];
      ++shown;
    }
  }
  return os.str();
}

// ------------------------------------------------------------- the runner

uint64_t EnvU64(const char* name, uint64_t fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::strtoull(v, nullptr, 0) : fallback;
}

class LevelGuard {
 public:
  ~LevelGuard() { ForceCpuLevel(DetectedCpuLevel()); }
};

void RunRandom(const char* exportName, uint64_t exportId, std::function<Trial(Rng&)> generate) {
  const uint64_t base = EnvU64("TARVELIN_RANDOM_SEED", 0x7A27E11Full);
  const uint64_t count = EnvU64("TARVELIN_RANDOM_CASES", 500);
  const char* only = std::getenv("TARVELIN_RANDOM_CASE");
  const uint64_t first = only != nullptr && *only != '\0' ? std::strtoull(only, nullptr, 0) : 0;
  const uint64_t last = only != nullptr && *only != '\0' ? first + 1 : count;

  std::vector<CpuLevel> levels;
  for (CpuLevel l : {CpuLevel::kScalar, CpuLevel::kSse2, CpuLevel::kAvx2, CpuLevel::kNeon,
                     CpuLevel::kAvx512})
    if (CpuLevelAvailable(l)) levels.push_back(l);
  ASSERT_FALSE(levels.empty());
  LevelGuard restore;

  int failures = 0;
  for (uint64_t i = first; i < last && failures < 5; ++i) {
    Rng rng(Mix(Mix(base, exportId), i));
    const Trial trial = generate(rng);
    const Snapshots mod = trial.run(ModelImpl());
    for (CpuLevel level : levels) {
      ASSERT_TRUE(ForceCpuLevel(level));
      const Snapshots lib = trial.run(LibraryImpl());
      bool same = lib.size() == mod.size();
      for (size_t b = 0; same && b < lib.size(); ++b) same = lib[b].all == mod[b].all;
      if (!same) {
        ++failures;
        ADD_FAILURE() << exportName << " differs from the model at level " << CpuLevelName(level)
                      << ", case " << i << " (TARVELIN_RANDOM_SEED=" << base
                      << " TARVELIN_RANDOM_CASE=" << i << ")\n  " << trial.desc
                      << Differences(lib, mod);
      }
    }
  }
}

// Shared pieces of the generators.
int32_t PickPitch(Rng& r, int32_t width) {
  switch (r.Next() % 6) {
    case 0: return width;
    case 1: return width + r.In(0, 6);
    case 2: return -r.In(0, 20);
    case 3: return 0;
    default: return r.In(-40, 40);
  }
}

int32_t PickStep(Rng& r) {
  switch (r.Next() % 7) {
    case 0: return 0;
    case 1: return 4096;
    case 2: return 2048;
    case 3: return -2048;
    case 4: return r.In(-300, 300);
    default: return r.In(-6000, 6000);
  }
}

// A Fixed12 start around [lo, hi) voxels, sometimes at integer part -1 or at
// an exact voxel.
int32_t PickStart(Rng& r, int32_t loVoxels, int32_t hiVoxels) {
  switch (r.Next() % 6) {
    case 0: return -r.In(1, 4096);
    case 1: return r.In(loVoxels, hiVoxels) * 4096;
    default: return r.In(static_cast<i64>(loVoxels) * 4096, static_cast<i64>(hiVoxels) * 4096);
  }
}

std::vector<SliceBlend> Blends(Rng& r, i64 n, int32_t kLo, int32_t kHi) {
  std::vector<SliceBlend> b(static_cast<size_t>(std::max<i64>(n, 0)));
  for (SliceBlend& e : b) e = {static_cast<int16_t>(r.In(kLo, kHi)), r.Weight()};
  return b;
}

template <class Head, class Entry>
ParamBlock<Head, Entry> Block(const Head& head, const std::vector<Entry>& entries) {
  ParamBlock<Head, Entry> b(entries.size());
  b.head() = head;
  for (size_t i = 0; i < entries.size(); ++i) b[i] = entries[i];
  return b;
}

// Output layout of a row blend: pixel n of row i at i * rowStep + n * pixelStep.
void AddBlendOutput(Extent& e, const MprMagZParams& z) {
  AddLattice(e, 0, z.dstRowStep, z.rowCount, z.dstPixelStep, z.width);
}
// Source rows read by a row blend, relative to its srcOffset.
void AddBlendSource(Extent& e, const MprMagZParams& z, const std::vector<SliceBlend>& b) {
  if (z.width <= 0 || z.rowCount <= 0) return;
  for (i64 i = 0; i < z.rowCount; ++i) {
    const i64 k = b[static_cast<size_t>(i)].index;
    e.Add(k * z.width, (k + 2) * z.width - 1);
  }
}

MprMagZParams PickBlend(Rng& r, int32_t width) {
  MprMagZParams z{};
  z.width = width;
  z.rowCount = r.OneIn(12) ? r.In(-2, 0) : r.In(1, 8);
  z.dstPixelStep = r.OneIn(3) ? 1 : r.In(-4, 4);
  switch (r.Next() % 5) {
    case 0: z.dstRowStep = width; break;
    case 1: z.dstRowStep = 1; break;
    case 2: z.dstRowStep = -width; break;
    case 3: z.dstRowStep = 0; break;
    default: z.dstRowStep = r.In(-30, 30);
  }
  return z;
}

std::string Describe(std::initializer_list<std::pair<const char*, i64>> fields) {
  std::ostringstream os;
  for (auto& [k, v] : fields) os << k << "=" << v << " ";
  return os.str();
}

std::string DescribeBlend(const MprMagZParams& z, const std::vector<SliceBlend>& b) {
  std::ostringstream os;
  os << "throughSlice{dstOffset=" << z.dstOffset << " srcOffset=" << z.srcOffset
     << " width=" << z.width << " rowCount=" << z.rowCount << " dstPixelStep=" << z.dstPixelStep
     << " dstRowStep=" << z.dstRowStep << " blends=";
  for (const SliceBlend& e : b) os << "(" << e.index << "," << e.weight << ")";
  os << "}";
  return os.str();
}

// ----------------------------------------------------------- generators

TEST(Random, MemClear) {
  RunRandom("MemClear", 9, [](Rng& r) {
    const int32_t w = r.OneIn(10) ? r.In(-2, 0) : r.In(1, r.OneIn(4) ? 200 : 37);
    const int32_t h = r.OneIn(10) ? r.In(-2, 0) : r.In(1, 9);
    const int32_t pitch = PickPitch(r, w);
    const int32_t value = r.U32();
    Extent e;
    AddLattice(e, 0, pitch, h, 1, w);
    const Layout L = Place(e, r);
    auto dst = std::make_shared<V>(r.Voxels(L.size));
    const int32_t off = I32(L.shift);
    return Trial{Describe({{"dstOffset", off}, {"width", w}, {"height", h}, {"dstPitch", pitch},
                           {"value", value}}),
                 [=](const Impl& impl) {
                   return WithAreas({{"dst", dst.get()}}, [&](std::vector<int16_t*>& p) {
                     return impl.memClear(p[0], off, w, h, pitch, value);
                   });
                 }};
  });
}

TEST(Random, MemToMem) {
  RunRandom("MemToMem", 10, [](Rng& r) {
    const int32_t w = r.OneIn(10) ? r.In(-2, 0) : r.In(1, r.OneIn(4) ? 200 : 30);
    const int32_t h = r.OneIn(10) ? r.In(-2, 0) : r.In(1, 8);
    const int32_t dp = PickPitch(r, w), sp = PickPitch(r, w);
    const bool inPlace = r.OneIn(3);
    Extent de, se;
    AddLattice(de, 0, dp, h, 1, w);
    AddLattice(se, 0, sp, h, 1, w);
    if (inPlace) {
      const int32_t delta = r.OneIn(2) ? r.In(-4, 4) : r.In(-40, 40);
      if (!se.Empty()) de.Add(se.lo + delta, se.hi + delta);
      const Layout L = Place(de, r);
      auto buf = std::make_shared<V>(r.Voxels(L.size));
      const int32_t doff = I32(L.shift), soff = I32(L.shift + delta);
      return Trial{Describe({{"inPlace", 1}, {"dstOffset", doff}, {"srcOffset", soff},
                             {"dstPitch", dp}, {"srcPitch", sp}, {"width", w}, {"height", h}}),
                   [=](const Impl& impl) {
                     return WithAreas({{"buffer", buf.get()}}, [&](std::vector<int16_t*>& p) {
                       return impl.memToMem(p[0], p[0], doff, soff, dp, sp, w, h);
                     });
                   }};
    }
    const Layout DL = Place(de, r), SL = Place(se, r);
    auto dst = std::make_shared<V>(r.Voxels(DL.size));
    auto src = std::make_shared<V>(r.Voxels(SL.size));
    const int32_t doff = I32(DL.shift), soff = I32(SL.shift);
    return Trial{Describe({{"dstOffset", doff}, {"srcOffset", soff}, {"dstPitch", dp},
                           {"srcPitch", sp}, {"width", w}, {"height", h}}),
                 [=](const Impl& impl) {
                   return WithAreas({{"dst", dst.get()}, {"src", src.get()}},
                                    [&](std::vector<int16_t*>& p) {
                                      return impl.memToMem(p[0], p[1], doff, soff, dp, sp, w, h);
                                    });
                 }};
  });
}

TEST(Random, MemToMemT) {
  RunRandom("MemToMemT", 11, [](Rng& r) {
    const int32_t w = r.OneIn(10) ? r.In(-2, 0) : r.In(1, r.OneIn(3) ? 40 : 24);
    const int32_t h = r.OneIn(10) ? r.In(-2, 0) : r.In(1, r.OneIn(3) ? 40 : 8);
    const int32_t dp = PickPitch(r, w);
    // Lattices: transposed (a column per row), mirrored, straight, or any.
    const int32_t pitch = std::max(h, 1) + r.In(0, 5);
    int32_t es = 0, rs = 0;
    switch (r.Next() % 6) {
      case 0: es = pitch; rs = 1; break;
      case 1: es = -pitch; rs = 1; break;
      case 2: es = pitch; rs = -1; break;
      case 3: es = -1; rs = std::max(w, 1) + r.In(0, 5); break;
      case 4: es = 1; rs = std::max(w, 1) + r.In(0, 5); break;
      default: es = r.OneIn(5) ? 0 : r.In(-30, 30); rs = r.OneIn(5) ? 1 : r.In(-30, 30);
    }
    const int32_t srcPitch = r.U32();
    const bool inPlace = r.OneIn(4);
    Extent de, se;
    AddLattice(de, 0, dp, h, 1, w);
    AddLattice(se, 0, rs, h, es, w);
    if (inPlace) {
      const int32_t delta = r.In(-20, 20);
      if (!se.Empty()) de.Add(se.lo + delta, se.hi + delta);
      const Layout L = Place(de, r);
      auto buf = std::make_shared<V>(r.Voxels(L.size));
      const int32_t doff = I32(L.shift), soff = I32(L.shift + delta);
      return Trial{Describe({{"inPlace", 1}, {"dstOffset", doff}, {"srcOffset", soff},
                             {"dstPitch", dp}, {"width", w}, {"height", h},
                             {"srcElementStep", es}, {"srcRowStep", rs}}),
                   [=](const Impl& impl) {
                     return WithAreas({{"buffer", buf.get()}}, [&](std::vector<int16_t*>& p) {
                       return impl.memToMemT(p[0], p[0], doff, soff, dp, srcPitch, w, h, es, rs);
                     });
                   }};
    }
    const Layout DL = Place(de, r), SL = Place(se, r);
    auto dst = std::make_shared<V>(r.Voxels(DL.size));
    auto src = std::make_shared<V>(r.Voxels(SL.size));
    const int32_t doff = I32(DL.shift), soff = I32(SL.shift);
    return Trial{Describe({{"dstOffset", doff}, {"srcOffset", soff}, {"dstPitch", dp},
                           {"srcPitch", srcPitch}, {"width", w}, {"height", h},
                           {"srcElementStep", es}, {"srcRowStep", rs}}),
                 [=](const Impl& impl) {
                   return WithAreas({{"dst", dst.get()}, {"src", src.get()}},
                                    [&](std::vector<int16_t*>& p) {
                                      return impl.memToMemT(p[0], p[1], doff, soff, dp, srcPitch,
                                                            w, h, es, rs);
                                    });
                 }};
  });
}

TEST(Random, MprMagZ) {
  RunRandom("MprMagZ", 1, [](Rng& r) {
    const int32_t width = r.OneIn(12) ? r.In(-2, 0) : r.In(1, r.OneIn(4) ? (r.OneIn(3) ? 300 : 70) : 24);
    MprMagZParams z = PickBlend(r, width);
    const int32_t rows = r.In(2, 6);
    const auto blends = Blends(r, z.rowCount, -1, rows - 1);
    Extent de, se;
    AddBlendOutput(de, z);
    AddBlendSource(se, z, blends);
    const Layout DL = Place(de, r), SL = Place(se, r);
    z.dstOffset = I32(DL.shift);
    z.srcOffset = I32(SL.shift);
    auto dst = std::make_shared<V>(r.Voxels(DL.size));
    auto src = std::make_shared<V>(r.Voxels(SL.size));
    auto block = std::make_shared<MprMagZBlock>(Block(z, blends));
    return Trial{DescribeBlend(z, blends), [=](const Impl& impl) {
                   return WithAreas({{"dst", dst.get()}, {"src", src.get()}},
                                    [&](std::vector<int16_t*>& p) {
                                      return impl.mprMagZ(p[0], p[1], block->get());
                                    });
                 }};
  });
}

// The second stage of the two-stage reformats: the blend block, its entries,
// the extents it reads in tmp (relative to tmpOffset) and writes in dst.
struct SecondStage {
  MprMagZParams z;
  int32_t srcDelta;  // throughSlice.srcOffset - tmpOffset
  std::vector<SliceBlend> blends;
};

SecondStage PickSecondStage(Rng& r, int32_t sampleCount, int32_t sliceCount) {
  SecondStage s;
  const int32_t width = r.OneIn(6) ? r.In(-1, 20) : sampleCount;
  s.z = PickBlend(r, width);
  s.srcDelta = r.OneIn(6) ? r.In(-5, 5) : 0;
  const int32_t kHi = std::max(0, sliceCount - 2);
  s.blends = r.OneIn(6) ? Blends(r, s.z.rowCount, -1, kHi + 1) : Blends(r, s.z.rowCount, 0, kHi);
  return s;
}

void AddSecondStage(Extent& tmp, Extent& dst, const SecondStage& s) {
  Extent reads;
  AddBlendSource(reads, s.z, s.blends);
  if (!reads.Empty()) tmp.Add(reads.lo + s.srcDelta, reads.hi + s.srcDelta);
  AddBlendOutput(dst, s.z);
}

int32_t PickCount(Rng& r, int32_t hi) { return r.OneIn(10) ? r.In(-2, 0) : r.In(1, hi); }

TEST(Random, MprSagiCoro) {
  RunRandom("MprSagiCoro", 2, [](Rng& r) {
    MprSagiCoroParams h{};
    const int32_t w = r.In(1, 12);
    h.sampleCount = PickCount(r, r.OneIn(4) ? 70 : 20);
    h.sliceCount = PickCount(r, 6);
    switch (r.Next() % 4) {
      case 0: h.sampleStep = 1; break;
      case 1: h.sampleStep = w; break;
      case 2: h.sampleStep = 0; break;
      default: h.sampleStep = r.In(-10, 10);
    }
    h.linesPerSlice = r.In(-4, 8);
    SecondStage s = PickSecondStage(r, h.sampleCount, h.sliceCount);
    Extent ve, te, de;
    AddLattice(ve, 0, static_cast<i64>(h.linesPerSlice) * s.z.width, h.sliceCount, h.sampleStep,
               h.sampleCount);
    if (h.sliceCount > 0 && h.sampleCount > 0)
      te.Add(0, static_cast<i64>(h.sliceCount) * h.sampleCount - 1);
    AddSecondStage(te, de, s);
    const Layout VL = Place(ve, r), TL = Place(te, r), DL = Place(de, r);
    h.volOffset = I32(VL.shift);
    h.tmpOffset = I32(TL.shift);
    s.z.srcOffset = I32(TL.shift + s.srcDelta);
    s.z.dstOffset = I32(DL.shift);
    h.throughSlice = s.z;
    auto vol = std::make_shared<V>(r.Voxels(VL.size));
    auto tmp = std::make_shared<V>(r.Voxels(TL.size));
    auto dst = std::make_shared<V>(r.Voxels(DL.size));
    auto block = std::make_shared<MprSagiCoroBlock>(Block(h, s.blends));
    return Trial{Describe({{"tmpOffset", h.tmpOffset}, {"volOffset", h.volOffset},
                           {"sampleStep", h.sampleStep}, {"linesPerSlice", h.linesPerSlice},
                           {"sampleCount", h.sampleCount}, {"sliceCount", h.sliceCount}}) +
                     DescribeBlend(s.z, s.blends),
                 [=](const Impl& impl) {
                   return WithAreas({{"dst", dst.get()}, {"tmp", tmp.get()}, {"vol", vol.get()}},
                                    [&](std::vector<int16_t*>& p) {
                                      return impl.mprSagiCoro(p[0], p[1], p[2], block->get());
                                    });
                 }};
  });
}

// The four voxels of a bilinear sample at flat index p with row pitch w.
void AddCell(Extent& e, i64 p, i64 w) {
  e.Add(p);
  e.Add(p + 1);
  e.Add(p + w);
  e.Add(p + w + 1);
}

TEST(Random, MprOblAxial) {
  RunRandom("MprOblAxial", 3, [](Rng& r) {
    MprOblAxialParams h{};
    h.reserved0 = r.U32();
    h.sliceWidth = r.In(1, 10);
    h.sliceHeight = r.In(1, 8);
    h.sampleCount = PickCount(r, r.OneIn(5) ? 70 : 20);
    h.sliceCount = PickCount(r, 5);
    h.stepX = PickStep(r);
    h.stepY = PickStep(r);
    h.startX = PickStart(r, -2, h.sliceWidth + 1);
    h.startY = PickStart(r, -2, h.sliceHeight + 1);
    SecondStage s = PickSecondStage(r, h.sampleCount, h.sliceCount);
    const i64 W = h.sliceWidth, P = static_cast<i64>(h.sliceWidth) * h.sliceHeight;
    Extent ve, te, de;
    for (i64 sl = 0; sl < h.sliceCount; ++sl)
      for (i64 j = 0; j < h.sampleCount; ++j)
        AddCell(ve, sl * P + IntPart(Pos(h.startY, j, h.stepY)) * W + IntPart(Pos(h.startX, j, h.stepX)), W);
    if (h.sliceCount > 0 && h.sampleCount > 0)
      te.Add(0, static_cast<i64>(h.sliceCount) * h.sampleCount - 1);
    AddSecondStage(te, de, s);
    const Layout VL = Place(ve, r), TL = Place(te, r), DL = Place(de, r);
    h.volOffset = I32(VL.shift);
    h.tmpOffset = I32(TL.shift);
    s.z.srcOffset = I32(TL.shift + s.srcDelta);
    s.z.dstOffset = I32(DL.shift);
    h.throughSlice = s.z;
    auto vol = std::make_shared<V>(r.Voxels(VL.size));
    auto tmp = std::make_shared<V>(r.Voxels(TL.size));
    auto dst = std::make_shared<V>(r.Voxels(DL.size));
    auto block = std::make_shared<MprOblAxialBlock>(Block(h, s.blends));
    return Trial{Describe({{"tmpOffset", h.tmpOffset}, {"volOffset", h.volOffset},
                           {"sliceWidth", h.sliceWidth}, {"sliceHeight", h.sliceHeight},
                           {"sampleCount", h.sampleCount}, {"sliceCount", h.sliceCount},
                           {"stepX", h.stepX}, {"stepY", h.stepY}, {"startX", h.startX},
                           {"startY", h.startY}}) +
                     DescribeBlend(s.z, s.blends),
                 [=](const Impl& impl) {
                   return WithAreas({{"dst", dst.get()}, {"tmp", tmp.get()}, {"vol", vol.get()}},
                                    [&](std::vector<int16_t*>& p) {
                                      return impl.mprOblAxial(p[0], p[1], p[2], block->get());
                                    });
                 }};
  });
}

TEST(Random, CurveMprAxial) {
  RunRandom("CurveMprAxial", 5, [](Rng& r) {
    CurveMprAxialParams h{};
    h.reserved0 = r.U32();
    h.sliceWidth = r.In(1, 10);
    h.sliceHeight = r.In(1, 8);
    h.sampleCount = r.OneIn(12) ? TARVELIN_CURVE_POINTS : PickCount(r, 30);
    h.sliceCount = PickCount(r, 4);
    for (CurvePoint& pt : h.points) {
      pt.x = static_cast<int16_t>(r.In(-2, h.sliceWidth));
      pt.y = static_cast<int16_t>(r.In(-2, h.sliceHeight));
      pt.xFraction = static_cast<int16_t>(static_cast<uint16_t>(r.Next()));
      pt.yFraction = static_cast<int16_t>(static_cast<uint16_t>(r.Next()));
    }
    SecondStage s = PickSecondStage(r, h.sampleCount, h.sliceCount);
    const i64 W = h.sliceWidth, P = static_cast<i64>(h.sliceWidth) * h.sliceHeight;
    Extent ve, te, de;
    for (i64 sl = 0; sl < h.sliceCount; ++sl)
      for (i64 j = 0; j < h.sampleCount; ++j)
        AddCell(ve, sl * P + h.points[j].y * W + h.points[j].x, W);
    if (h.sliceCount > 0 && h.sampleCount > 0)
      te.Add(0, static_cast<i64>(h.sliceCount) * h.sampleCount - 1);
    AddSecondStage(te, de, s);
    const Layout VL = Place(ve, r), TL = Place(te, r), DL = Place(de, r);
    h.volOffset = I32(VL.shift);
    h.tmpOffset = I32(TL.shift);
    s.z.srcOffset = I32(TL.shift + s.srcDelta);
    s.z.dstOffset = I32(DL.shift);
    h.throughSlice = s.z;
    auto vol = std::make_shared<V>(r.Voxels(VL.size));
    auto tmp = std::make_shared<V>(r.Voxels(TL.size));
    auto dst = std::make_shared<V>(r.Voxels(DL.size));
    auto block = std::make_shared<CurveMprAxialBlock>(Block(h, s.blends));
    std::ostringstream pts;
    for (i64 j = 0; j < std::min<i64>(h.sampleCount, 8); ++j)
      pts << "(" << h.points[j].x << "," << h.points[j].xFraction << "," << h.points[j].y << ","
          << h.points[j].yFraction << ")";
    return Trial{Describe({{"tmpOffset", h.tmpOffset}, {"volOffset", h.volOffset},
                           {"sliceWidth", h.sliceWidth}, {"sliceHeight", h.sliceHeight},
                           {"sampleCount", h.sampleCount}, {"sliceCount", h.sliceCount}}) +
                     "points " + pts.str() + "... " + DescribeBlend(s.z, s.blends),
                 [=](const Impl& impl) {
                   return WithAreas({{"dst", dst.get()}, {"tmp", tmp.get()}, {"vol", vol.get()}},
                                    [&](std::vector<int16_t*>& p) {
                                      return impl.curveMprAxial(p[0], p[1], p[2], block->get());
                                    });
                 }};
  });
}

int32_t PickOutputWidth(Rng& r) {
  if (r.OneIn(20)) return r.In(-2, 0);
  if (r.OneIn(15)) return r.OneIn(2) ? 514 : 513;
  return r.In(1, r.OneIn(3) ? 70 : 24);
}

TEST(Random, MprOblSagiCoro) {
  RunRandom("MprOblSagiCoro", 4, [](Rng& r) {
    MprOblSagiCoroParams h{};
    h.reserved0 = r.U32();
    h.reserved3 = r.U32();
    h.sliceWidth = r.OneIn(25) ? r.In(-2, 0) : r.In(1, 10);
    h.sliceHeight = r.OneIn(25) ? r.In(-2, 0) : r.In(1, 8);
    h.dstWidth = PickOutputWidth(r);
    h.dstHeight = r.OneIn(12) ? r.In(-2, 0) : r.In(1, 6);
    const int32_t w = std::max(h.sliceWidth, 1), hh = std::max(h.sliceHeight, 1);
    h.startX = PickStart(r, -2, w + 2);
    h.startY = PickStart(r, -2, hh + 2);
    if (r.OneIn(10)) h.startX = INT32_MAX - r.In(0, 40000);  // positions wrap round
    if (r.OneIn(10)) h.startY = INT32_MIN + r.In(0, 40000);
    h.stepX = PickStep(r);
    h.stepY = PickStep(r);
    h.rowStepX = PickStep(r);
    h.rowStepY = PickStep(r);
    h.fillValue = r.U32();
    const auto blends = Blends(r, h.dstHeight, -2, 3);
    const i64 W = h.sliceWidth, H = h.sliceHeight;
    const i64 P = W * H;
    Extent ve, de;
    for (i64 i = 0; i < h.dstHeight; ++i) {
      for (i64 j = 0; j < h.dstWidth; ++j) {
        de.Add(512 * i + j);
        const i64 xi = IntPart(Pos2(h.startX, i, h.rowStepX, j, h.stepX));
        const i64 yi = IntPart(Pos2(h.startY, i, h.rowStepY, j, h.stepY));
        if (yi < 0 || yi >= H || xi < 0 || xi >= W) continue;
        const i64 p = blends[static_cast<size_t>(i)].index * P + yi * W + xi;
        AddCell(ve, p, W);
        AddCell(ve, p + P, W);
      }
    }
    const Layout VL = Place(ve, r), DL = Place(de, r);
    h.volOffset = I32(VL.shift);
    h.dstOffset = I32(DL.shift);
    auto vol = std::make_shared<V>(r.Voxels(VL.size));
    auto dst = std::make_shared<V>(r.Voxels(DL.size));
    auto block = std::make_shared<MprOblSagiCoroBlock>(Block(h, blends));
    std::ostringstream bl;
    for (const SliceBlend& e : blends) bl << "(" << e.index << "," << e.weight << ")";
    return Trial{Describe({{"dstOffset", h.dstOffset}, {"volOffset", h.volOffset},
                           {"sliceWidth", h.sliceWidth}, {"sliceHeight", h.sliceHeight},
                           {"dstWidth", h.dstWidth}, {"dstHeight", h.dstHeight},
                           {"startX", h.startX}, {"startY", h.startY}, {"stepX", h.stepX},
                           {"stepY", h.stepY}, {"rowStepX", h.rowStepX}, {"rowStepY", h.rowStepY},
                           {"fillValue", h.fillValue}}) +
                     "blends " + bl.str(),
                 [=](const Impl& impl) {
                   return WithAreas({{"dst", dst.get()}, {"vol", vol.get()}},
                                    [&](std::vector<int16_t*>& p) {
                                      return impl.mprOblSagiCoro(p[0], p[1], block->get());
                                    });
                 }};
  });
}

TEST(Random, CurveMprSaCo) {
  RunRandom("CurveMprSaCo", 6, [](Rng& r) {
    CurveMprSaCoParams h{};
    h.reserved0 = r.U32();
    h.sliceWidth = r.In(1, 10);
    h.sliceHeight = r.In(1, 8);
    h.dstWidth = PickOutputWidth(r);
    h.dstHeight = r.OneIn(12) ? r.In(-2, 0) : r.In(1, 6);
    switch (r.Next() % 3) {
      case 0: h.sampleStride = 1; h.lineStride = h.sliceWidth; break;
      case 1: h.sampleStride = h.sliceWidth; h.lineStride = 1; break;
      default: h.sampleStride = r.In(-4, 4); h.lineStride = r.In(-12, 12);
    }
    h.startPos = PickStart(r, -2, h.sliceWidth);
    h.stepPos = PickStep(r);
    std::vector<CurveBlendPoint> points(static_cast<size_t>(std::max(h.dstHeight, 0)));
    for (CurveBlendPoint& pt : points)
      pt = {static_cast<int16_t>(r.In(-1, 3)), r.Weight(),
            static_cast<int16_t>(r.In(-2, h.sliceHeight)), r.Weight()};
    const i64 P = static_cast<i64>(h.sliceWidth) * h.sliceHeight;
    const i64 ss = h.sampleStride, ls = h.lineStride;
    Extent ve, de;
    for (i64 i = 0; i < h.dstHeight; ++i) {
      const CurveBlendPoint& pt = points[static_cast<size_t>(i)];
      const i64 base = pt.slice * P + pt.line * ls;
      for (i64 j = 0; j < h.dstWidth; ++j) {
        de.Add(512 * i + j);
        const i64 q = base + IntPart(Pos(h.startPos, j, h.stepPos)) * ss;
        for (i64 at : {q, q + P}) {
          ve.Add(at);
          ve.Add(at + ss);
          ve.Add(at + ls);
          ve.Add(at + ls + ss);
        }
      }
    }
    const Layout VL = Place(ve, r), DL = Place(de, r);
    h.volOffset = I32(VL.shift);
    h.dstOffset = I32(DL.shift);
    auto vol = std::make_shared<V>(r.Voxels(VL.size));
    auto dst = std::make_shared<V>(r.Voxels(DL.size));
    auto block = std::make_shared<CurveMprSaCoBlock>(Block(h, points));
    std::ostringstream pts;
    for (const CurveBlendPoint& p : points)
      pts << "(" << p.slice << "," << p.sliceWeight << "," << p.line << "," << p.lineWeight << ")";
    return Trial{Describe({{"dstOffset", h.dstOffset}, {"volOffset", h.volOffset},
                           {"sliceWidth", h.sliceWidth}, {"sliceHeight", h.sliceHeight},
                           {"dstWidth", h.dstWidth}, {"dstHeight", h.dstHeight},
                           {"sampleStride", h.sampleStride}, {"lineStride", h.lineStride},
                           {"startPos", h.startPos}, {"stepPos", h.stepPos}}) +
                     "points " + pts.str(),
                 [=](const Impl& impl) {
                   return WithAreas({{"dst", dst.get()}, {"vol", vol.get()}},
                                    [&](std::vector<int16_t*>& p) {
                                      return impl.curveMprSaCo(p[0], p[1], block->get());
                                    });
                 }};
  });
}

// Zooms: the source buffer holds the guard rows (counted from src) and every
// voxel read (counted from src + srcOffset); src points inside the buffer so
// that reads before it stay in the buffer.
Trial ZoomTrial(Rng& r, bool bounded) {
  MprMagAParams h{};
  h.srcWidth = r.OneIn(30) ? r.In(-2, 0) : r.In(1, 12);
  h.srcHeight = r.OneIn(30) ? r.In(-2, 0) : r.In(1, 8);
  h.srcOffset = r.OneIn(3) ? r.In(-10, 10) : 0;
  h.dstWidth = r.OneIn(25) ? r.In(-2, 0) : r.In(1, r.OneIn(4) ? (r.OneIn(3) ? 300 : 70) : 20);
  h.dstHeight = r.OneIn(25) ? r.In(-2, 0) : r.In(1, 8);
  const int32_t w = std::max(h.srcWidth, 1), hh = std::max(h.srcHeight, 1);
  h.startX = PickStart(r, bounded ? -3 : -1, w + (bounded ? 2 : 0));
  h.startY = PickStart(r, bounded ? -3 : -1, hh + (bounded ? 2 : 0));
  if (bounded && r.OneIn(10)) h.startX = INT32_MAX - r.In(0, 40000);
  if (bounded && r.OneIn(10)) h.startY = INT32_MIN + r.In(0, 40000);
  h.stepX = PickStep(r);
  h.stepY = PickStep(r);
  h.fillValue = r.U32();
  const bool touches = h.srcWidth >= 1 && h.srcHeight >= 1;
  const i64 W = h.srcWidth, H = h.srcHeight;
  Extent se, de;
  se.Add(0);  // src itself lies in the buffer
  if (touches) {
    se.Add((H - 1) * W, (H + 2) * W - 1);
    if (h.dstWidth > 0 && h.dstHeight > 0) {
      de.Add(0, static_cast<i64>(h.dstWidth) * h.dstHeight - 1);
      for (i64 m = 0; m < h.dstHeight; ++m) {
        const i64 yi = IntPart(Pos(h.startY, m, h.stepY));
        if (bounded && (yi < 0 || yi >= H)) continue;
        for (i64 n = 0; n < h.dstWidth; ++n) {
          const i64 xi = IntPart(Pos(h.startX, n, h.stepX));
          if (bounded && (xi < 0 || xi >= W)) continue;
          AddCell(se, h.srcOffset + yi * W + xi, W);
        }
      }
    }
  }
  const Layout SL = Place(se, r), DL = Place(de, r);
  h.dstOffset = I32(DL.shift);
  const size_t srcAt = static_cast<size_t>(SL.shift);  // >= 0: index 0 is in the extent
  auto src = std::make_shared<V>(r.Voxels(SL.size));
  auto dst = std::make_shared<V>(r.Voxels(DL.size));
  const MprMagParams plain{h.dstOffset, h.srcOffset, h.srcWidth, h.srcHeight, h.startX,
                           h.startY,    h.dstWidth,  h.dstHeight, h.stepX,    h.stepY};
  return Trial{Describe({{"src at buffer index", static_cast<i64>(srcAt)},
                         {"dstOffset", h.dstOffset}, {"srcOffset", h.srcOffset},
                         {"srcWidth", h.srcWidth}, {"srcHeight", h.srcHeight},
                         {"startX", h.startX}, {"startY", h.startY}, {"dstWidth", h.dstWidth},
                         {"dstHeight", h.dstHeight}, {"stepX", h.stepX}, {"stepY", h.stepY},
                         {"fillValue", h.fillValue}}),
               [=](const Impl& impl) {
                 return WithAreas({{"dst", dst.get()}, {"src", src.get()}},
                                  [&](std::vector<int16_t*>& p) {
                                    return bounded ? impl.mprMagA(p[0], p[1] + srcAt, &h)
                                                   : impl.mprMag(p[0], p[1] + srcAt, &plain);
                                  });
               }};
}

TEST(Random, MprMag) {
  RunRandom("MprMag", 7, [](Rng& r) { return ZoomTrial(r, false); });
}

TEST(Random, MprMagA) {
  RunRandom("MprMagA", 8, [](Rng& r) { return ZoomTrial(r, true); });
}

}  // namespace
}  // namespace tarvelin::test
