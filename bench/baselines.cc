// The memory-bound limits each export is compared with: memcpy or memset of
// exactly its output bytes, a plain strided gather of the voxels the sagittal
// plane reads, and for the double-oblique plane the voxel pair loads it makes
// (the AVX2 form's inserts, and the AVX-512 form's row windows) and one load
// per distinct line it reads (its memory floor), and for the streaming
// exports (row blend, coronal plane, 2x zoom) their loads and stores alone.
// Placement follows the same alignment variants.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <unordered_set>
#include <vector>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

#include "bench_util.h"
#include "cases.h"
#include "peers.h"

namespace tarvelin_bench {

std::string BenchName(const std::string& group, const std::string& what,
                      const std::string& caseName, const std::string& variant) {
  return group + "/" + what + "/" + caseName + "/" + variant;
}

namespace {
double Minimum(const std::vector<double>& v) {
  double m = v.empty() ? 0.0 : v[0];
  for (double x : v) m = x < m ? x : m;
  return m;
}
}  // namespace

benchmark::internal::Benchmark* Timed(benchmark::internal::Benchmark* b) {
  return b->Unit(benchmark::kMicrosecond)->UseRealTime()->ComputeStatistics("min", Minimum);
}

void SetVoxelCounters(benchmark::State& state, int64_t voxels) {
  state.counters["voxels"] = benchmark::Counter(static_cast<double>(voxels));
  state.SetItemsProcessed(state.iterations() * voxels);
  state.SetBytesProcessed(state.iterations() * voxels * static_cast<int64_t>(sizeof(int16_t)));
}

namespace {

struct CopyPair {
  Buffer src;
  Buffer dst;
};

// The voxels MprSagiCoro gathers for a sagittal plane at column 256: one per
// slice row, 512 voxels apart, in every slice, written densely.
void GatherSagittal(int16_t* out, const int16_t* vol) {
  std::size_t t = 0;
  for (int32_t s = 0; s < Volume::kSlices; ++s) {
    const int16_t* p = vol + std::size_t{static_cast<uint32_t>(s)} * Volume::kSlicePitch + 256;
    for (int32_t j = 0; j < Volume::kHeight; ++j) out[t++] = p[std::size_t{static_cast<uint32_t>(j)} * Volume::kWidth];
  }
}

// The cells an MprOblSagiCoro plane samples inside the slice, worked out
// once: per output row the offset of slice k from the volume start and the
// number of inside cells, and each cell's in-slice offset yi * width + xi.
struct PlaneCells {
  std::vector<std::size_t> sliceStart;
  std::vector<std::size_t> count;
  std::vector<uint32_t> offset;
  std::size_t lines = 0;  // distinct 64-byte lines the plane reads
  std::vector<const unsigned char*> firstTouch;  // those lines, in the export's order
};

PlaneCells PlanCells(const PlaneGeometry& g, const int16_t* vol) {
  PlaneCells p;
  std::unordered_set<uintptr_t> lines;
  for (int32_t i = 0; i < g.dstHeight; ++i) {
    const int32_t k = BlendAt(g.sliceZ[static_cast<std::size_t>(i)]).index;
    const std::size_t start = std::size_t{static_cast<uint32_t>(k)} * Volume::kSlicePitch;
    std::size_t n = 0;
    for (int32_t j = 0; j < g.dstWidth; ++j) {
      const int64_t x = int64_t{g.startX} + int64_t{i} * g.rowStepX + int64_t{j} * g.stepX;
      const int64_t y = int64_t{g.startY} + int64_t{i} * g.rowStepY + int64_t{j} * g.stepY;
      const int64_t xi = x >> 12;
      const int64_t yi = y >> 12;
      if (xi < 0 || xi >= Volume::kWidth || yi < 0 || yi >= Volume::kHeight) continue;
      const auto o = static_cast<uint32_t>(yi * Volume::kWidth + xi);
      p.offset.push_back(o);
      ++n;
      for (const std::size_t s : {start, start + Volume::kSlicePitch})
        for (const std::size_t d : {std::size_t{0}, std::size_t{Volume::kWidth}})
          for (const std::size_t e : {std::size_t{0}, std::size_t{1}}) {
            const uintptr_t line = reinterpret_cast<uintptr_t>(vol + s + o + d + e) >> 6;
            if (lines.insert(line).second)
              p.firstTouch.push_back(reinterpret_cast<const unsigned char*>(line << 6));
          }
    }
    p.sliceStart.push_back(start);
    p.count.push_back(n);
  }
  p.lines = lines.size();
  return p;
}

// The four voxel pairs of every inside cell, (p, p + 1) and (p + width,
// p + width + 1) in slices k and k + 1, loaded in the export's order and
// folded with xor: the loads alone, with no position, weight or blend
// arithmetic and no output. On x86 with AVX2 eight cells at a time, each
// pair loaded and inserted into a vector as the AVX2 form does.
uint32_t Pair(const int16_t* at) {
  uint32_t v;
  std::memcpy(&v, at, sizeof(v));
  return v;
}

uint32_t LoadPlanePairsScalar(const PlaneCells& p, const int16_t* vol, std::size_t i,
                              std::size_t t, std::size_t n, uint32_t acc) {
  const int16_t* s0 = vol + p.sliceStart[i];
  const int16_t* s1 = s0 + Volume::kSlicePitch;
  for (; n < p.count[i]; ++n, ++t) {
    const uint32_t o = p.offset[t];
    acc ^= Pair(s0 + o) ^ Pair(s0 + o + Volume::kWidth) ^ Pair(s1 + o) ^
           Pair(s1 + o + Volume::kWidth);
  }
  return acc;
}

uint32_t LoadPlanePairs(const PlaneCells& p, const int16_t* vol) {
  uint32_t acc = 0;
  std::size_t t = 0;
  for (std::size_t i = 0; i < p.count.size(); t += p.count[i], ++i)
    acc = LoadPlanePairsScalar(p, vol, i, t, 0, acc);
  return acc;
}

// The memory floor of a plane: one byte of every distinct line it reads,
// each line once, in the order the export first touches them.
uint32_t LoadPlaneLines(const PlaneCells& p) {
  uint32_t acc = 0;
  for (const unsigned char* line : p.firstTouch) acc += *line;
  return acc;
}

// The floors of a case with a pair order: its distinct lines in the order
// of first touch, and its pairs in order.
struct PairFloor {
  std::vector<uint32_t> pairs;
  std::vector<const unsigned char*> lines;
  std::size_t distinctLines = 0;
};

PairFloor PlanFloor(const std::vector<uint32_t>& pairs, const int16_t* vol) {
  PairFloor f;
  f.pairs = pairs;
  std::unordered_set<uintptr_t> seen;
  for (const uint32_t o : pairs)
    for (const std::size_t e : {std::size_t{0}, std::size_t{1}}) {
      const uintptr_t line = reinterpret_cast<uintptr_t>(vol + o + e) >> 6;
      if (seen.insert(line).second) f.lines.push_back(reinterpret_cast<const unsigned char*>(line << 6));
    }
  f.distinctLines = f.lines.size();
  return f;
}

uint32_t LoadFloorLines(const PairFloor& f) {
  uint32_t acc = 0;
  for (const unsigned char* line : f.lines) acc += *line;
  return acc;
}

uint32_t LoadFloorPairs(const PairFloor& f, const int16_t* vol) {
  uint32_t acc = 0;
  for (const uint32_t o : f.pairs) acc ^= Pair(vol + o);
  return acc;
}

#if defined(__x86_64__) || defined(__i386__)
__attribute__((target("avx2"))) uint32_t LoadPlanePairsAvx2(const PlaneCells& p,
                                                             const int16_t* vol) {
  __m256i acc = _mm256_setzero_si256();
  uint32_t rest = 0;
  std::size_t t = 0;
  for (std::size_t i = 0; i < p.count.size(); t += p.count[i], ++i) {
    const int16_t* s0 = vol + p.sliceStart[i];
    const int16_t* s1 = s0 + Volume::kSlicePitch;
    const int16_t* rows[4] = {s0, s0 + Volume::kWidth, s1, s1 + Volume::kWidth};
    std::size_t n = 0;
    for (; n + 8 <= p.count[i]; n += 8) {
      const uint32_t* o = &p.offset[t + n];
      for (const int16_t* r : rows) {
        const __m128i lo = _mm_setr_epi32(static_cast<int>(Pair(r + o[0])), static_cast<int>(Pair(r + o[1])),
                                          static_cast<int>(Pair(r + o[2])), static_cast<int>(Pair(r + o[3])));
        const __m128i hi = _mm_setr_epi32(static_cast<int>(Pair(r + o[4])), static_cast<int>(Pair(r + o[5])),
                                          static_cast<int>(Pair(r + o[6])), static_cast<int>(Pair(r + o[7])));
        acc = _mm256_xor_si256(acc, _mm256_inserti128_si256(_mm256_castsi128_si256(lo), hi, 1));
      }
    }
    rest = LoadPlanePairsScalar(p, vol, i, t + n, n, rest);
  }
  return rest ^ static_cast<uint32_t>(_mm256_extract_epi32(acc, 0));
}
#endif

// The loads and stores an output needs, alone (the floor of the streaming
// exports): for the row blend the two source rows of every output row read
// and the output row written, 16 voxels at a time, in its order; for the
// coronal plane the gather's row copies before that; for the 2x zoom each
// source row read once per output row and every output voxel written.
struct StreamFloor {
  Buffer src;  // the rows read: the intermediate image, or the slice
  std::vector<int32_t> rowOf;  // source row read first for each output row
};

constexpr int32_t kBlendRows = 512;
constexpr int32_t kBlendSlices = Volume::kSlices;

#if defined(__x86_64__) || defined(__i386__)
__attribute__((target("avx2"))) void BlendRowsFloorAvx2(int16_t* dst, const int16_t* src,
                                                         const std::vector<int32_t>& rowOf) {
  constexpr int32_t w = Volume::kWidth;
  for (std::size_t i = 0; i < rowOf.size(); ++i) {
    const int16_t* a = src + std::size_t{static_cast<uint32_t>(rowOf[i])} * w;
    int16_t* o = dst + i * w;
    for (int32_t n = 0; n < w; n += 16) {
      const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + n));
      const __m256i y = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + w + n));
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(o + n), _mm256_xor_si256(x, y));
    }
  }
}

__attribute__((target("avx2"))) void CopyRowsAvx2(int16_t* dst, const int16_t* src,
                                                   std::size_t srcPitch, int32_t rows,
                                                   int32_t width) {
  for (int32_t r = 0; r < rows; ++r) {
    const int16_t* s = src + std::size_t{static_cast<uint32_t>(r)} * srcPitch;
    int16_t* d = dst + std::size_t{static_cast<uint32_t>(r)} * static_cast<uint32_t>(width);
    for (int32_t n = 0; n < width; n += 16)
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(d + n),
                          _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + n)));
  }
}

// 2x: output row m reads source row m / 2 once; each 16 source voxels feed
// 32 output voxels (two stores).
__attribute__((target("avx2"))) void Zoom2xFloorAvx2(int16_t* dst, const int16_t* src) {
  constexpr int32_t w = Volume::kWidth;
  for (int32_t m = 0; m < 2 * Volume::kHeight; ++m) {
    const int16_t* a = src + std::size_t{static_cast<uint32_t>(m / 2)} * w;
    int16_t* o = dst + std::size_t{static_cast<uint32_t>(m)} * (2 * w);
    for (int32_t n = 0; n < w; n += 16) {
      const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + n));
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(o + 2 * n), x);
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(o + 2 * n + 16), x);
    }
  }
}
#endif

void BlendRowsFloor(int16_t* dst, const int16_t* src, const std::vector<int32_t>& rowOf) {
#if defined(__x86_64__) || defined(__i386__)
  if (__builtin_cpu_supports("avx2")) return BlendRowsFloorAvx2(dst, src, rowOf);
#endif
  constexpr int32_t w = Volume::kWidth;
  for (std::size_t i = 0; i < rowOf.size(); ++i) {
    const int16_t* a = src + std::size_t{static_cast<uint32_t>(rowOf[i])} * w;
    for (int32_t n = 0; n < w; ++n) dst[i * w + static_cast<uint32_t>(n)] = a[n] ^ a[w + n];
  }
}

void CopyRows(int16_t* dst, const int16_t* src, std::size_t srcPitch, int32_t rows,
              int32_t width) {
#if defined(__x86_64__) || defined(__i386__)
  if (__builtin_cpu_supports("avx2")) return CopyRowsAvx2(dst, src, srcPitch, rows, width);
#endif
  for (int32_t r = 0; r < rows; ++r)
    std::memcpy(dst + std::size_t{static_cast<uint32_t>(r)} * static_cast<uint32_t>(width),
                src + std::size_t{static_cast<uint32_t>(r)} * srcPitch,
                static_cast<std::size_t>(width) * sizeof(int16_t));
}

void Zoom2xFloor(int16_t* dst, const int16_t* src) {
#if defined(__x86_64__) || defined(__i386__)
  if (__builtin_cpu_supports("avx2")) return Zoom2xFloorAvx2(dst, src);
#endif
  constexpr int32_t w = Volume::kWidth;
  for (int32_t m = 0; m < 2 * Volume::kHeight; ++m)
    for (int32_t n = 0; n < 2 * w; ++n)
      dst[std::size_t{static_cast<uint32_t>(m)} * (2 * w) + static_cast<uint32_t>(n)] =
          src[std::size_t{static_cast<uint32_t>(m / 2)} * w + static_cast<uint32_t>(n / 2)];
}

void RegisterStreamFloor(const Case& c, Align a) {
  const bool blend = c.name == "magz" || c.name == "coronal";
  if (!blend && c.name != "zoom2x") return;
  auto f = std::make_shared<StreamFloor>();
  auto out = std::make_shared<Buffer>(static_cast<std::size_t>(c.outputVoxels),
                                      OutputOffsetBytes(a));
  const bool coronal = c.name == "coronal";
  Timed(benchmark::RegisterBenchmark(
      BenchName("Baseline", "loadstore", c.name, AlignName(a)).c_str(),
      [f, out, blend, coronal, voxels = c.outputVoxels](benchmark::State& state) {
        constexpr int32_t w = Volume::kWidth;
        if (f->src.voxels() == 0) {
          if (blend) {
            f->src.Reset(std::size_t{w} * kBlendSlices, 0);
            FillVoxels(f->src.data(), f->src.voxels(), 7);
            for (int32_t i = 0; i < kBlendRows; ++i)
              f->rowOf.push_back(BlendAt(i / kSliceSpacing).index);
          } else {
            f->src.Reset(std::size_t{w} * (Volume::kHeight + 2), 0);
            FillVoxels(f->src.data(), f->src.voxels(), 5);
          }
        }
        const int16_t* vol = SharedVolume().data();
        int16_t* d = out->data();
        for (auto _ : state) {
          if (coronal)
            CopyRows(f->src.data(), vol + std::size_t{256} * w, Volume::kSlicePitch,
                     kBlendSlices, w);
          if (blend)
            BlendRowsFloor(d, f->src.data(), f->rowOf);
          else
            Zoom2xFloor(d, f->src.data());
          benchmark::DoNotOptimize(d);
          benchmark::ClobberMemory();
        }
        SetVoxelCounters(state, voxels);
      }));
}

// The AVX-512 form's row windows alone: for every eight consecutive inside
// cells of a row (the plane's steps are both positive, so the first cell has
// the group's lowest row and column and the last its highest), the six
// 32-byte windows of slice k from (yLow, xLow) and the six of slice k + 1
// ending at row yHigh + 1, the last one masked to the words the cells read,
// inserted two per zmm as the form does and folded with xor. Groups planned
// before timing; no permutes, weights or output.
struct WindowGroups {
  std::vector<std::size_t> first;   // volume offset of slice k's first window voxel
  std::vector<std::size_t> second;  // the same in slice k + 1 (rows ending at yHigh + 1)
  std::vector<uint32_t> words;      // mask of the words xLow .. xHigh + 1
};

WindowGroups PlanWindowGroups(const PlaneCells& p) {
  WindowGroups g;
  std::size_t t = 0;
  for (std::size_t i = 0; i < p.count.size(); t += p.count[i], ++i) {
    for (std::size_t n = 0; n + 8 <= p.count[i]; n += 8) {
      const uint32_t a = p.offset[t + n], b = p.offset[t + n + 7];
      const uint32_t xLow = a % Volume::kWidth, yLow = a / Volume::kWidth;
      const uint32_t xHigh = b % Volume::kWidth, yHigh = b / Volume::kWidth;
      const std::size_t origin = p.sliceStart[i] + std::size_t{yLow} * Volume::kWidth + xLow;
      g.first.push_back(origin);
      g.second.push_back(origin + Volume::kSlicePitch -
                         std::size_t{4 - (yHigh - yLow)} * Volume::kWidth);
      g.words.push_back((1u << (xHigh - xLow + 2)) - 1u);
    }
  }
  return g;
}

#if defined(__x86_64__) || defined(__i386__)
// (GCC 12 warns about the undefined upper half its 256-bit insert starts from.)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
// Two 32-byte row windows one row apart, in one zmm.
__attribute__((target("avx2,avx512f"))) inline __m512i TwoWindowRows(const int16_t* at,
                                                                     std::size_t pitch) {
  const __m256i lo = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at));
  const __m256i hi = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at + pitch));
  return _mm512_inserti64x4(_mm512_castsi256_si512(lo), hi, 1);
}

__attribute__((target("avx2,avx512f,avx512bw,avx512dq,avx512vl"))) uint32_t LoadWindowsAvx512(
    const WindowGroups& g, const int16_t* vol) {
  __m512i acc = _mm512_setzero_si512();
  const std::size_t pitch = Volume::kWidth;
  for (std::size_t i = 0; i < g.first.size(); ++i) {
    const int16_t* a = vol + g.first[i];
    const int16_t* b = vol + g.second[i];
    for (std::size_t r = 0; r < 6; r += 2)
      acc = _mm512_xor_si512(acc, TwoWindowRows(a + r * pitch, pitch));
    for (std::size_t r = 0; r < 4; r += 2)
      acc = _mm512_xor_si512(acc, TwoWindowRows(b + r * pitch, pitch));
    const __m256i row4 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + 4 * pitch));
    const __m256i row5 =
        _mm256_maskz_loadu_epi16(static_cast<__mmask16>(g.words[i]), b + 5 * pitch);
    acc = _mm512_xor_si512(acc, _mm512_inserti64x4(_mm512_castsi256_si512(row4), row5, 1));
  }
  return static_cast<uint32_t>(_mm_cvtsi128_si32(_mm512_castsi512_si128(acc)));
}
#pragma GCC diagnostic pop
#endif

}  // namespace

void RegisterBaselines(const Case& c) {
  const int64_t voxels = c.outputVoxels;
  const std::size_t n = static_cast<std::size_t>(voxels);
  for (Align a : {Align::kA0, Align::kA2}) {
    auto bufs = std::make_shared<CopyPair>();
    bufs->src.Reset(n, 0);
    FillVoxels(bufs->src.data(), n, 21);
    bufs->dst.Reset(n, OutputOffsetBytes(a));
    if (c.baseline == Baseline::kMemset) {
      Timed(benchmark::RegisterBenchmark(
          BenchName("Baseline", "memset", c.name, AlignName(a)).c_str(),
          [bufs, n, voxels](benchmark::State& state) {
            int16_t* d = bufs->dst.data();
            for (auto _ : state) {
              std::memset(d, 0xFC, n * sizeof(int16_t));
              benchmark::DoNotOptimize(d);
              benchmark::ClobberMemory();
            }
            SetVoxelCounters(state, voxels);
          }));
    } else {
      Timed(benchmark::RegisterBenchmark(
          BenchName("Baseline", "memcpy", c.name, AlignName(a)).c_str(),
          [bufs, n, voxels](benchmark::State& state) {
            int16_t* d = bufs->dst.data();
            const int16_t* s = bufs->src.data();
            for (auto _ : state) {
              std::memcpy(d, s, n * sizeof(int16_t));
              benchmark::DoNotOptimize(d);
              benchmark::ClobberMemory();
            }
            SetVoxelCounters(state, voxels);
          }));
    }
    RegisterStreamFloor(c, a);
    if (c.pairLoadBaseline && c.plane && a == Align::kA0) {
      // The volume's placement does not vary with the output's: one variant.
      // The cells are planned on the first run, not at registration.
      auto cells = std::make_shared<PlaneCells>();
      auto plane = c.plane;
      Timed(benchmark::RegisterBenchmark(
          BenchName("Baseline", "pairloads", c.name, AlignName(a)).c_str(),
          [cells, plane, voxels](benchmark::State& state) {
            const int16_t* vol = SharedVolume().data();
            if (cells->count.empty()) *cells = PlanCells(*plane, vol);
#if defined(__x86_64__) || defined(__i386__)
            if (__builtin_cpu_supports("avx2")) {
              for (auto _ : state) benchmark::DoNotOptimize(LoadPlanePairsAvx2(*cells, vol));
              state.SetLabel("avx2");
            } else
#endif
            {
              for (auto _ : state) benchmark::DoNotOptimize(LoadPlanePairs(*cells, vol));
            }
            SetVoxelCounters(state, voxels);
            // Per output voxel: the distinct cache lines the plane reads.
            state.counters["lines_per_voxel"] =
                benchmark::Counter(static_cast<double>(cells->lines) / static_cast<double>(voxels));
          }));
    }
#if defined(__x86_64__) || defined(__i386__)
    if (c.pairLoadBaseline && c.plane && a == Align::kA0 && __builtin_cpu_supports("avx512f") &&
        __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512vl")) {
      auto groups = std::make_shared<WindowGroups>();
      auto plane = c.plane;
      Timed(benchmark::RegisterBenchmark(
          BenchName("Baseline", "windowloads", c.name, AlignName(a)).c_str(),
          [groups, plane, voxels](benchmark::State& state) {
            const int16_t* vol = SharedVolume().data();
            if (groups->first.empty()) *groups = PlanWindowGroups(PlanCells(*plane, vol));
            for (auto _ : state) benchmark::DoNotOptimize(LoadWindowsAvx512(*groups, vol));
            state.SetLabel("avx512");
            SetVoxelCounters(state, voxels);
          }));
    }
#endif
    if (c.pairLoadBaseline && c.plane && a == Align::kA0) {
      auto cells = std::make_shared<PlaneCells>();
      auto plane = c.plane;
      Timed(benchmark::RegisterBenchmark(
          BenchName("Baseline", "lines", c.name, AlignName(a)).c_str(),
          [cells, plane, voxels](benchmark::State& state) {
            const int16_t* vol = SharedVolume().data();
            if (cells->count.empty()) *cells = PlanCells(*plane, vol);
            for (auto _ : state) benchmark::DoNotOptimize(LoadPlaneLines(*cells));
            SetVoxelCounters(state, voxels);
            state.counters["lines_per_voxel"] =
                benchmark::Counter(static_cast<double>(cells->lines) / static_cast<double>(voxels));
          }));
    }
    if (c.pairOrder && a == Align::kA0) {
      auto floor = std::make_shared<PairFloor>();
      auto order = c.pairOrder;
      for (const bool lines : {true, false}) {
        Timed(benchmark::RegisterBenchmark(
            BenchName("Baseline", lines ? "lines" : "loads", c.name, AlignName(a)).c_str(),
            [floor, order, voxels, lines](benchmark::State& state) {
              const int16_t* vol = SharedVolume().data();
              if (floor->pairs.empty()) *floor = PlanFloor(order(), vol);
              if (lines) {
                for (auto _ : state) benchmark::DoNotOptimize(LoadFloorLines(*floor));
              } else {
                for (auto _ : state) benchmark::DoNotOptimize(LoadFloorPairs(*floor, vol));
              }
              SetVoxelCounters(state, voxels);
              state.counters["lines_per_voxel"] = benchmark::Counter(
                  static_cast<double>(floor->distinctLines) / static_cast<double>(voxels));
            }));
      }
    }
    if (c.gatherBaseline) {
      auto out = std::make_shared<Buffer>(std::size_t{Volume::kHeight} * Volume::kSlices,
                                          OutputOffsetBytes(a));
      Timed(benchmark::RegisterBenchmark(
          BenchName("Baseline", "gather", c.name, AlignName(a)).c_str(),
          [out](benchmark::State& state) {
            const int16_t* vol = SharedVolume().data();
            int16_t* d = out->data();
            for (auto _ : state) {
              GatherSagittal(d, vol);
              benchmark::DoNotOptimize(d);
              benchmark::ClobberMemory();
            }
            // Per voxel gathered: 300 slices x 512.
            SetVoxelCounters(state, int64_t{Volume::kHeight} * Volume::kSlices);
          }));
    }
  }
}

}  // namespace tarvelin_bench
