// Randomized in-contract calls of the eleven exports, for host programs that
// call the same cases through different entry points (the DLL by name, by
// ordinal, through a raw stdcall thunk, and the independent model) and
// compare every buffer afterwards.
//
// Every buffer is kBufferVoxels long and the pointers handed to the exports
// point at its middle; offsets, steps, counts and positions are drawn small
// enough that every voxel a call can address lies well inside the buffer,
// whichever way the steps point. That keeps each case in contract without
// restating each export's exact read pattern here.
#pragma once

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "tarvelin.h"

namespace tarvelin::host {

enum class Export : int {
  kMprMagZ = 1,
  kMprSagiCoro,
  kMprOblAxial,
  kMprOblSagiCoro,
  kCurveMprAxial,
  kCurveMprSaCo,
  kMprMag,
  kMprMagA,
  kMemClear,
  kMemToMem,
  kMemToMemT,
};

struct ExportInfo {
  Export id;
  const char* name;
  int ordinal;
  int argc;  // 32-bit arguments; the 32-bit DLL's callee pops 4 * argc bytes
};

inline constexpr ExportInfo kExports[11] = {
    {Export::kMprMagZ, "MprMagZ", 1, 3},
    {Export::kMprSagiCoro, "MprSagiCoro", 2, 4},
    {Export::kMprOblAxial, "MprOblAxial", 3, 4},
    {Export::kMprOblSagiCoro, "MprOblSagiCoro", 4, 3},
    {Export::kCurveMprAxial, "CurveMprAxial", 5, 4},
    {Export::kCurveMprSaCo, "CurveMprSaCo", 6, 3},
    {Export::kMprMag, "MprMag", 7, 3},
    {Export::kMprMagA, "MprMagA", 8, 3},
    {Export::kMemClear, "MemClear", 9, 6},
    {Export::kMemToMem, "MemToMem", 10, 8},
    {Export::kMemToMemT, "MemToMemT", 11, 10},
};

inline constexpr size_t kBufferVoxels = 1 << 15;
inline constexpr size_t kCenter = kBufferVoxels / 2;

// The caller-owned memory of one call: output, intermediate image, and the
// source (also used as the volume).
struct Buffers {
  std::vector<int16_t> dst = std::vector<int16_t>(kBufferVoxels);
  std::vector<int16_t> tmp = std::vector<int16_t>(kBufferVoxels);
  std::vector<int16_t> src = std::vector<int16_t>(kBufferVoxels);

  bool operator==(const Buffers& o) const {
    return dst == o.dst && tmp == o.tmp && src == o.src;
  }
};

// Where an argument comes from when the call is made.
enum class Arg { kDst, kTmp, kSrc, kBlock, kInt };

struct Case {
  Export id = Export::kMprMagZ;
  int argc = 0;
  Arg kind[10] = {};
  int32_t value[10] = {};
  std::vector<uint32_t> block;  // parameter block, 4-byte aligned
  Buffers initial;

  // The arguments as the 32-bit words (or pointer-sized words) the export
  // receives, with the pointers aimed at the middle of `b`.
  void Marshal(Buffers& b, uintptr_t* out) const {
    for (int i = 0; i < argc; ++i) {
      switch (kind[i]) {
        case Arg::kDst: out[i] = reinterpret_cast<uintptr_t>(b.dst.data() + kCenter); break;
        case Arg::kTmp: out[i] = reinterpret_cast<uintptr_t>(b.tmp.data() + kCenter); break;
        case Arg::kSrc: out[i] = reinterpret_cast<uintptr_t>(b.src.data() + kCenter); break;
        case Arg::kBlock: out[i] = reinterpret_cast<uintptr_t>(block.data()); break;
        case Arg::kInt: out[i] = static_cast<uintptr_t>(static_cast<intptr_t>(value[i])); break;
      }
    }
  }
};

// Calls export `c.id` through any set of entry points with the exports'
// argument lists (`api.MprMagZ(dst, src, params)` and so on).
template <class Api>
int32_t Invoke(const Api& api, const Case& c, Buffers& b) {
  uintptr_t a[10] = {};
  c.Marshal(b, a);
  auto p16 = [&](int i) { return reinterpret_cast<int16_t*>(a[i]); };
  auto i32 = [&](int i) { return static_cast<int32_t>(static_cast<intptr_t>(a[i])); };
  auto blk = [&](auto* typed) {
    return reinterpret_cast<decltype(typed)>(a[c.argc - 1]);
  };
  switch (c.id) {
    case Export::kMprMagZ:
      return api.MprMagZ(p16(0), p16(1), blk(static_cast<const MprMagZParams*>(nullptr)));
    case Export::kMprSagiCoro:
      return api.MprSagiCoro(p16(0), p16(1), p16(2),
                             blk(static_cast<const MprSagiCoroParams*>(nullptr)));
    case Export::kMprOblAxial:
      return api.MprOblAxial(p16(0), p16(1), p16(2),
                             blk(static_cast<const MprOblAxialParams*>(nullptr)));
    case Export::kMprOblSagiCoro:
      return api.MprOblSagiCoro(p16(0), p16(1),
                                blk(static_cast<const MprOblSagiCoroParams*>(nullptr)));
    case Export::kCurveMprAxial:
      return api.CurveMprAxial(p16(0), p16(1), p16(2),
                               blk(static_cast<const CurveMprAxialParams*>(nullptr)));
    case Export::kCurveMprSaCo:
      return api.CurveMprSaCo(p16(0), p16(1), blk(static_cast<const CurveMprSaCoParams*>(nullptr)));
    case Export::kMprMag:
      return api.MprMag(p16(0), p16(1), blk(static_cast<const MprMagParams*>(nullptr)));
    case Export::kMprMagA:
      return api.MprMagA(p16(0), p16(1), blk(static_cast<const MprMagAParams*>(nullptr)));
    case Export::kMemClear:
      return api.MemClear(p16(0), i32(1), i32(2), i32(3), i32(4), i32(5));
    case Export::kMemToMem:
      return api.MemToMem(p16(0), p16(1), i32(2), i32(3), i32(4), i32(5), i32(6), i32(7));
    case Export::kMemToMemT:
      return api.MemToMemT(p16(0), p16(1), i32(2), i32(3), i32(4), i32(5), i32(6), i32(7), i32(8),
                           i32(9));
  }
  return -1;
}

class CaseGenerator {
 public:
  explicit CaseGenerator(uint32_t seed) : rng_(seed) {}

  // Mapped from the raw mt19937 stream (whose output the standard fixes) so
  // that every platform and standard library draws the same cases.
  uint32_t Next() { return static_cast<uint32_t>(rng_()); }
  int32_t Uniform(int32_t lo, int32_t hi) {
    const uint64_t span = static_cast<uint64_t>(int64_t{hi} - lo) + 1;
    return static_cast<int32_t>(lo + static_cast<int64_t>(Next() % span));
  }
  int32_t Any32() { return static_cast<int32_t>(Next()); }
  int16_t Voxel() {
    // Mostly the full range, sometimes the extremes, sometimes small values.
    switch (Uniform(0, 7)) {
      case 0: return Uniform(0, 1) ? int16_t{32767} : int16_t{-32768};
      case 1: return static_cast<int16_t>(Uniform(-16, 16));
      default: return static_cast<int16_t>(Uniform(-32768, 32767));
    }
  }
  // Buffer contents: a fast xorshift stream, mostly the full voxel range,
  // with runs of the extremes and of small values mixed in.
  void Fill(std::vector<int16_t>& v) {
    uint32_t x = Next() | 1u;
    for (auto& e : v) {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      switch (x >> 29) {
        case 0: e = (x & 1u) ? int16_t{32767} : int16_t{-32768}; break;
        case 1: e = static_cast<int16_t>(static_cast<int32_t>(x & 31u) - 16); break;
        default: e = static_cast<int16_t>(static_cast<uint16_t>(x)); break;
      }
    }
  }
  // A Fixed12 position whose integer part is within +-`voxels`, any fraction.
  int32_t Position(int32_t voxels) { return Uniform(-voxels * 4096, voxels * 4096); }
  // A blend weight in 64ths; now and then outside 0..64 (extrapolation).
  int16_t Weight() {
    return static_cast<int16_t>(Uniform(0, 9) == 0 ? Uniform(-80, 150) : Uniform(0, 64));
  }

  Case Make(Export id) {
    Case c;
    c.id = id;
    for (auto* v : {&c.initial.dst, &c.initial.tmp, &c.initial.src}) Fill(*v);
    switch (id) {
      case Export::kMprMagZ: MakeMprMagZ(c); break;
      case Export::kMprSagiCoro: MakeSagiCoro(c); break;
      case Export::kMprOblAxial: MakeOblAxial(c); break;
      case Export::kMprOblSagiCoro: MakeOblSagiCoro(c); break;
      case Export::kCurveMprAxial: MakeCurveAxial(c); break;
      case Export::kCurveMprSaCo: MakeCurveSaCo(c); break;
      case Export::kMprMag: MakeMag(c, false); break;
      case Export::kMprMagA: MakeMag(c, true); break;
      case Export::kMemClear: MakeMemClear(c); break;
      case Export::kMemToMem: MakeMemToMem(c, false); break;
      case Export::kMemToMemT: MakeMemToMem(c, true); break;
    }
    return c;
  }

 private:
  template <class Head>
  Head* Block(Case& c, size_t trailingBytes) {
    c.block.assign((sizeof(Head) + trailingBytes + 3) / 4, 0);
    for (auto& w : c.block) w = Next();  // fields a call does not read stay random
    return reinterpret_cast<Head*>(c.block.data());
  }
  static void Args(Case& c, std::initializer_list<Arg> kinds) {
    c.argc = 0;
    for (Arg k : kinds) c.kind[c.argc++] = k;
  }
  int32_t Count(int32_t hi) { return Uniform(0, 15) == 0 ? Uniform(-3, 0) : Uniform(0, hi); }

  // A complete through-slice block for `rows` SliceBlend records placed
  // right after it; `slices` rows of `width` samples start at srcOffset.
  void ThroughSlice(MprMagZParams* z, SliceBlend* blends, int32_t rows, int32_t srcOffset,
                    int32_t width, int32_t slices) {
    z->dstOffset = Uniform(-2000, 2000);
    z->srcOffset = srcOffset;
    z->width = width;
    z->rowCount = rows;
    z->dstPixelStep = Uniform(-32, 32);
    z->dstRowStep = Uniform(-64, 64);
    for (int32_t i = 0; i < rows; ++i) {
      blends[i].index = static_cast<int16_t>(slices >= 2 ? Uniform(0, slices - 2) : 0);
      blends[i].weight = Weight();
    }
  }

  void MakeMprMagZ(Case& c) {
    const int32_t rows = Count(12);
    auto* p = Block<MprMagZParams>(c, static_cast<size_t>(rows > 0 ? rows : 0) * sizeof(SliceBlend));
    // Drawn one statement at a time: the order in which a call's arguments
    // are evaluated differs between compilers and targets.
    const int32_t srcOffset = Uniform(-2000, 2000);
    const int32_t width = Count(16);
    ThroughSlice(p, MprMagZParams_Blends(p), rows > 0 ? rows : 0, srcOffset, width, 14);
    for (int32_t i = 0; i < (rows > 0 ? rows : 0); ++i)
      MprMagZParams_Blends(p)[i].index = static_cast<int16_t>(Uniform(-4, 12));
    p->rowCount = rows;
    Args(c, {Arg::kDst, Arg::kSrc, Arg::kBlock});
  }

  void MakeSagiCoro(Case& c) {
    const int32_t rows = Uniform(0, 12);
    auto* p = Block<MprSagiCoroParams>(c, static_cast<size_t>(rows) * sizeof(SliceBlend));
    p->tmpOffset = Uniform(-2000, 2000);
    p->volOffset = Uniform(-2000, 2000);
    p->sampleStep = Uniform(-32, 32);
    p->linesPerSlice = Uniform(-2, 16);
    p->sampleCount = Count(16);
    p->sliceCount = Count(8);
    ThroughSlice(&p->throughSlice, MprSagiCoroParams_Blends(p), rows, p->tmpOffset,
                 p->sampleCount > 0 ? p->sampleCount : Uniform(0, 16), p->sliceCount);
    Args(c, {Arg::kDst, Arg::kTmp, Arg::kSrc, Arg::kBlock});
  }

  void MakeOblAxial(Case& c) {
    const int32_t rows = Uniform(0, 12);
    auto* p = Block<MprOblAxialParams>(c, static_cast<size_t>(rows) * sizeof(SliceBlend));
    p->tmpOffset = Uniform(-2000, 2000);
    p->volOffset = Uniform(-2000, 2000);
    p->sliceWidth = Uniform(1, 16);
    p->sliceHeight = Uniform(1, 16);
    p->sampleCount = Count(16);
    p->sliceCount = Count(8);
    p->stepX = Position(4);
    p->stepY = Position(4);
    p->startX = Position(40);
    p->startY = Position(40);
    ThroughSlice(&p->throughSlice, MprOblAxialParams_Blends(p), rows, p->tmpOffset,
                 p->sampleCount > 0 ? p->sampleCount : Uniform(0, 16), p->sliceCount);
    Args(c, {Arg::kDst, Arg::kTmp, Arg::kSrc, Arg::kBlock});
  }

  void MakeOblSagiCoro(Case& c) {
    const int32_t rows = Count(12);
    const size_t n = static_cast<size_t>(rows > 0 ? rows : 0);
    auto* p = Block<MprOblSagiCoroParams>(c, n * sizeof(SliceBlend));
    p->dstOffset = Uniform(-2000, 2000);
    p->volOffset = Uniform(-2000, 2000);
    p->sliceWidth = Uniform(1, 16);
    p->sliceHeight = Uniform(1, 16);
    p->dstWidth = Count(16);
    p->dstHeight = rows;
    p->startX = Position(24);
    p->startY = Position(24);
    p->stepX = Position(3);
    p->stepY = Position(3);
    p->rowStepX = Position(3);
    p->rowStepY = Position(3);
    p->fillValue = Any32();
    for (size_t i = 0; i < n; ++i) {
      MprOblSagiCoroParams_Blends(p)[i].index = static_cast<int16_t>(Uniform(0, 6));
      MprOblSagiCoroParams_Blends(p)[i].weight = Weight();
    }
    Args(c, {Arg::kDst, Arg::kSrc, Arg::kBlock});
  }

  void MakeCurveAxial(Case& c) {
    const int32_t rows = Uniform(0, 12);
    auto* p = Block<CurveMprAxialParams>(c, static_cast<size_t>(rows) * sizeof(SliceBlend));
    p->tmpOffset = Uniform(-2000, 2000);
    p->volOffset = Uniform(-2000, 2000);
    p->sliceWidth = Uniform(1, 16);
    p->sliceHeight = Uniform(1, 16);
    p->sampleCount = Uniform(0, 7) == 0 ? Uniform(0, TARVELIN_CURVE_POINTS) : Count(24);
    p->sliceCount = Count(8);
    for (auto& pt : p->points) {
      pt.x = static_cast<int16_t>(Uniform(-2, 18));
      pt.xFraction = static_cast<int16_t>(Uniform(-32768, 32767));
      pt.y = static_cast<int16_t>(Uniform(-2, 18));
      pt.yFraction = static_cast<int16_t>(Uniform(-32768, 32767));
    }
    ThroughSlice(&p->throughSlice, CurveMprAxialParams_Blends(p), rows, p->tmpOffset,
                 p->sampleCount > 0 ? p->sampleCount : Uniform(0, 16), p->sliceCount);
    p->throughSlice.dstPixelStep = Uniform(-8, 8);  // rows of up to 513 samples
    Args(c, {Arg::kDst, Arg::kTmp, Arg::kSrc, Arg::kBlock});
  }

  void MakeCurveSaCo(Case& c) {
    const int32_t rows = Count(12);
    const size_t n = static_cast<size_t>(rows > 0 ? rows : 0);
    auto* p = Block<CurveMprSaCoParams>(c, n * sizeof(CurveBlendPoint));
    p->dstOffset = Uniform(-2000, 2000);
    p->volOffset = Uniform(-2000, 2000);
    p->sliceWidth = Uniform(1, 16);
    p->sliceHeight = Uniform(1, 16);
    p->dstWidth = Count(16);
    p->dstHeight = rows;
    switch (Uniform(0, 2)) {
      case 0: p->sampleStride = 1; p->lineStride = p->sliceWidth; break;
      case 1: p->sampleStride = p->sliceWidth; p->lineStride = 1; break;
      default: p->sampleStride = Uniform(-16, 16); p->lineStride = Uniform(-16, 16); break;
    }
    p->startPos = Position(24);
    p->stepPos = Position(3);
    for (size_t i = 0; i < n; ++i) {
      CurveBlendPoint& q = CurveMprSaCoParams_Points(p)[i];
      q.slice = static_cast<int16_t>(Uniform(0, 6));
      q.sliceWeight = Weight();
      q.line = static_cast<int16_t>(Uniform(-2, 16));
      q.lineWeight = Weight();
    }
    Args(c, {Arg::kDst, Arg::kSrc, Arg::kBlock});
  }

  void MakeMag(Case& c, bool bounded) {
    // Negative counts lie outside the zooms' interface: counts from 0 here.
    MprMagAParams* p = Block<MprMagAParams>(c, 0);
    p->dstOffset = Uniform(-2000, 2000);
    p->srcOffset = Uniform(-2000, 2000);
    p->srcWidth = Uniform(1, 16);
    p->srcHeight = Uniform(1, 16);
    p->startX = Position(40);
    p->startY = Position(40);
    p->dstWidth = Uniform(0, 16);
    p->dstHeight = Uniform(0, 16);
    p->stepX = Position(4);
    p->stepY = Position(4);
    p->fillValue = Any32();
    if (!bounded) c.block.resize(sizeof(MprMagParams) / 4);
    Args(c, {Arg::kDst, Arg::kSrc, Arg::kBlock});
  }

  void MakeMemClear(Case& c) {
    Args(c, {Arg::kDst, Arg::kInt, Arg::kInt, Arg::kInt, Arg::kInt, Arg::kInt});
    c.value[1] = Uniform(-2000, 2000);
    c.value[2] = Count(20);
    c.value[3] = Count(20);
    c.value[4] = Uniform(-40, 40);
    c.value[5] = Any32();
  }

  void MakeMemToMem(Case& c, bool lattice) {
    if (lattice)
      Args(c, {Arg::kDst, Arg::kSrc, Arg::kInt, Arg::kInt, Arg::kInt, Arg::kInt, Arg::kInt,
               Arg::kInt, Arg::kInt, Arg::kInt});
    else
      Args(c, {Arg::kDst, Arg::kSrc, Arg::kInt, Arg::kInt, Arg::kInt, Arg::kInt, Arg::kInt,
               Arg::kInt});
    c.value[2] = Uniform(-2000, 2000);
    c.value[3] = Uniform(-2000, 2000);
    c.value[4] = Uniform(-40, 40);
    c.value[5] = lattice ? Any32() : Uniform(-40, 40);  // srcPitch, not read by MemToMemT
    c.value[6] = Count(20);
    c.value[7] = Count(20);
    if (lattice) {
      c.value[8] = Uniform(-40, 40);
      c.value[9] = Uniform(-40, 40);
    }
  }

  std::mt19937 rng_;
};

}  // namespace tarvelin::host
