// Realistic geometry for every export: a 512 x 512 slice zoomed, planes and
// curves through a 512 x 512 x 300 volume with square output pixels, and the
// strided primitives on 512 x 512.
#include "cases.h"

#include <cmath>
#include <cstring>
#include <numbers>

#include "tarvelin.hpp"

namespace tarvelin_bench {

SliceBlend BlendAt(double z) {
  const long pos = std::lround(z * 64.0);
  return SliceBlend{static_cast<int16_t>(pos >> 6), static_cast<int16_t>(pos & 63)};
}

namespace {

constexpr int32_t kW = Volume::kWidth;
constexpr int32_t kH = Volume::kHeight;
constexpr int32_t kS = Volume::kSlices;

int32_t ToFixed12(double v) { return static_cast<int32_t>(std::lround(v * 4096.0)); }

// Slice coordinate of output row i of an upright sagittal/coronal-like plane
// with square pixels: rows are one in-slice voxel apart.
double UprightZ(int32_t i) { return i / kSliceSpacing; }

std::unique_ptr<Instance> NewInstance(Align a, std::size_t outVoxels, uint32_t seed) {
  auto inst = std::make_unique<Instance>();
  inst->dst.Reset(outVoxels, OutputOffsetBytes(a));
  inst->patternSeed = seed;
  return inst;
}

// ------------------------------------------------------------------ zooms

struct ZoomState {
  Buffer src;  // slice plus the two guard rows the zoom writes
  MprMagParams mag{};
  MprMagAParams magA{};
};

std::shared_ptr<ZoomGeometry> Zoom(double factor, int32_t panVoxels, bool bounded) {
  auto g = std::make_shared<ZoomGeometry>();
  g->srcWidth = kW;
  g->srcHeight = kH;
  g->stepX = g->stepY = static_cast<int32_t>(std::lround(4096.0 / factor));
  // Output pixel centres on the source grid: out n at (n + 1/2) / f - 1/2,
  // kept at or above 0 so the unbounded zoom never reads before the slice.
  const int32_t centred = (g->stepX - 4096) / 2;
  g->startX = g->startY = (centred > 0 ? centred : 0) - panVoxels * 4096;
  g->dstWidth = g->dstHeight = static_cast<int32_t>(std::floor(kW * factor));
  g->bounded = bounded;
  g->fillValue = -1024;
  return g;
}

Case ZoomCase(const char* name, double factor, bool bounded) {
  Case c;
  c.exportName = bounded ? "MprMagA" : "MprMag";
  c.name = name;
  // The bounded zoom is panned by 32 source voxels up and left, so a band of
  // the output lies outside the slice and takes the fill value.
  auto g = Zoom(factor, bounded ? 32 : 0, bounded);
  c.zoom = g;
  c.outputVoxels = int64_t{g->dstWidth} * g->dstHeight;
  c.description = std::to_string(kW) + "x" + std::to_string(kH) + " -> " +
                  std::to_string(g->dstWidth) + "x" + std::to_string(g->dstHeight) +
                  (bounded ? ", panned 32 voxels (fill band)" : "");
  c.make = [g](Align a) {
    auto inst = NewInstance(a, static_cast<std::size_t>(g->dstWidth) * g->dstHeight, 11);
    auto st = std::make_shared<ZoomState>();
    st->src.Reset(static_cast<std::size_t>(kW) * (kH + 2), 0);
    std::memcpy(st->src.data(), SharedVolume().data() + std::size_t{150} * Volume::kSlicePitch,
                std::size_t{Volume::kSlicePitch} * sizeof(int16_t));
    st->mag = MprMagParams{0, 0, g->srcWidth, g->srcHeight, g->startX, g->startY,
                           g->dstWidth, g->dstHeight, g->stepX, g->stepY};
    st->magA = MprMagAParams{0, 0, g->srcWidth, g->srcHeight, g->startX, g->startY,
                             g->dstWidth, g->dstHeight, g->stepX, g->stepY, g->fillValue};
    int16_t* dst = inst->dst.data();
    ZoomState* s = st.get();
    if (g->bounded)
      inst->call = [dst, s] { MprMagA(dst, s->src.data(), &s->magA); };
    else
      inst->call = [dst, s] { MprMag(dst, s->src.data(), &s->mag); };
    inst->owned = st;
    return inst;
  };
  return c;
}

// ------------------------------------------------------- through-slice blend

struct MagZState {
  Buffer src;
  tarvelin::MprMagZBlock block{kPlaneRows};
};

Case MagZCase(const char* name, bool transposed) {
  Case c;
  c.exportName = "MprMagZ";
  c.name = name;
  c.outputVoxels = int64_t{kW} * kPlaneRows;
  c.description = std::string("300 rows of 512 -> 512x512") +
                  (transposed ? ", written transposed" : "");
  c.make = [transposed](Align a) {
    auto inst = NewInstance(a, static_cast<std::size_t>(kW) * kPlaneRows, 12);
    auto st = std::make_shared<MagZState>();
    st->src.Reset(static_cast<std::size_t>(kW) * kS, 0);
    FillVoxels(st->src.data(), st->src.voxels(), 7);
    MprMagZParams& p = st->block.head();
    p = MprMagZParams{0, 0, kW, kPlaneRows, transposed ? kPlaneRows : 1,
                      transposed ? 1 : kW};
    for (int32_t i = 0; i < kPlaneRows; ++i) st->block[static_cast<std::size_t>(i)] = BlendAt(UprightZ(i));
    int16_t* dst = inst->dst.data();
    MagZState* s = st.get();
    inst->call = [dst, s] { MprMagZ(dst, s->src.data(), s->block.get()); };
    inst->owned = st;
    return inst;
  };
  return c;
}

// ------------------------------------------------------ sagittal / coronal

struct SagiCoroState {
  Buffer tmp;
  tarvelin::MprSagiCoroBlock block{kPlaneRows};
};

Case SagiCoroCase(const char* name, bool sagittal) {
  Case c;
  c.exportName = "MprSagiCoro";
  c.name = name;
  c.outputVoxels = int64_t{kW} * kPlaneRows;
  c.gatherBaseline = sagittal;
  c.description = sagittal ? "column 256 of 300 slices -> 512x512"
                           : "row 256 of 300 slices -> 512x512";
  c.make = [sagittal](Align a) {
    auto inst = NewInstance(a, static_cast<std::size_t>(kW) * kPlaneRows, 13);
    auto st = std::make_shared<SagiCoroState>();
    st->tmp.Reset(static_cast<std::size_t>(kH) * kS, 0);
    MprSagiCoroParams& p = st->block.head();
    p.tmpOffset = 0;
    p.volOffset = sagittal ? 256 : 256 * kW;
    p.sampleStep = sagittal ? kW : 1;
    p.linesPerSlice = kH;
    p.sampleCount = sagittal ? kH : kW;
    p.sliceCount = kS;
    p.throughSlice = MprMagZParams{0, 0, kW, kPlaneRows, 1, kW};
    for (int32_t i = 0; i < kPlaneRows; ++i) st->block[static_cast<std::size_t>(i)] = BlendAt(UprightZ(i));
    int16_t* dst = inst->dst.data();
    SagiCoroState* s = st.get();
    const int16_t* vol = SharedVolume().data();
    inst->call = [dst, s, vol] { MprSagiCoro(dst, s->tmp.data(), vol, s->block.get()); };
    inst->owned = st;
    return inst;
  };
  return c;
}

// ------------------------------------------------------------ oblique axial

struct OblAxialState {
  Buffer tmp;
  tarvelin::MprOblAxialBlock block{kPlaneRows};
};

Case OblAxialCase() {
  Case c;
  c.exportName = "MprOblAxial";
  c.name = "oblaxial";
  c.outputVoxels = int64_t{kW} * kPlaneRows;
  c.description = "512-voxel line at 30 deg in 300 slices -> 512x512";
  c.pairOrder = [] {
    // Per slice the two pairs of each sample's cell, rows yi and yi + 1.
    const double ang = std::numbers::pi / 6.0;
    const int32_t stepX = ToFixed12(std::cos(ang)), stepY = ToFixed12(std::sin(ang));
    const int32_t startX = ToFixed12(255.5 - 256.0 * std::cos(ang));
    const int32_t startY = ToFixed12(255.5 - 256.0 * std::sin(ang));
    std::vector<uint32_t> order;
    for (int32_t s = 0; s < kS; ++s)
      for (int32_t j = 0; j < kW; ++j) {
        const int32_t xi = (startX + j * stepX) >> 12, yi = (startY + j * stepY) >> 12;
        const auto cell = static_cast<uint32_t>(s * Volume::kSlicePitch + yi * kW + xi);
        order.push_back(cell);
        order.push_back(cell + kW);
      }
    return order;
  };
  c.make = [](Align a) {
    auto inst = NewInstance(a, static_cast<std::size_t>(kW) * kPlaneRows, 14);
    auto st = std::make_shared<OblAxialState>();
    st->tmp.Reset(static_cast<std::size_t>(kW) * kS, 0);
    const double ang = std::numbers::pi / 6.0;
    MprOblAxialParams& p = st->block.head();
    p.tmpOffset = 0;
    p.volOffset = 0;
    p.sliceWidth = kW;
    p.sliceHeight = kH;
    p.sampleCount = kW;
    p.sliceCount = kS;
    p.stepX = ToFixed12(std::cos(ang));
    p.stepY = ToFixed12(std::sin(ang));
    // Centred on the slice: the middle sample falls on (255.5, 255.5).
    p.startX = ToFixed12(255.5 - 256.0 * std::cos(ang));
    p.startY = ToFixed12(255.5 - 256.0 * std::sin(ang));
    p.throughSlice = MprMagZParams{0, 0, kW, kPlaneRows, 1, kW};
    for (int32_t i = 0; i < kPlaneRows; ++i) st->block[static_cast<std::size_t>(i)] = BlendAt(UprightZ(i));
    int16_t* dst = inst->dst.data();
    OblAxialState* s = st.get();
    const int16_t* vol = SharedVolume().data();
    inst->call = [dst, s, vol] { MprOblAxial(dst, s->tmp.data(), vol, s->block.get()); };
    inst->owned = st;
    return inst;
  };
  return c;
}

// ------------------------------------------------- oblique across slices

struct OblSagiCoroState {
  tarvelin::MprOblSagiCoroBlock block{kPlaneRows};
};

// A 512 x 512 plane tilted 30 degrees from the vertical, with square pixels.
// Upright rows run along x; each output row climbs cos 30 voxels through the
// slices and moves sin 30 voxels along y. With `rotated`, the plane is also
// turned 30 degrees about the slice normal (a double-oblique plane whose rows
// cross slice rows; part of it falls outside the slice and takes the fill).
std::shared_ptr<PlaneGeometry> TiltedPlane(bool rotated) {
  auto g = std::make_shared<PlaneGeometry>();
  const double tilt = std::numbers::pi / 6.0;
  const double turn = rotated ? std::numbers::pi / 6.0 : 0.0;
  g->dstWidth = kW;
  g->dstHeight = kPlaneRows;
  const double ux = std::cos(turn), uy = std::sin(turn);               // along a row
  const double vx = -std::sin(turn) * std::sin(tilt), vy = std::cos(turn) * std::sin(tilt);
  g->stepX = ToFixed12(ux);
  g->stepY = ToFixed12(uy);
  g->rowStepX = ToFixed12(vx);
  g->rowStepY = ToFixed12(vy);
  g->startX = rotated ? ToFixed12(100.0) : 0;
  g->startY = rotated ? ToFixed12(10.0) : ToFixed12(128.0);
  g->fillValue = -2000;
  g->sliceSpacing = kSliceSpacing;
  for (int32_t i = 0; i < kPlaneRows; ++i) g->sliceZ.push_back(i * std::cos(tilt) / kSliceSpacing);
  return g;
}

Case OblSagiCoroCase(const char* name, bool rotated) {
  Case c;
  c.exportName = "MprOblSagiCoro";
  c.name = name;
  c.outputVoxels = int64_t{kW} * kPlaneRows;
  c.pairLoadBaseline = rotated;  // the other plane reads runs, not pairs
  auto g = TiltedPlane(rotated);
  c.plane = g;
  c.description = rotated ? "512x512 plane tilted 30 deg and turned 30 deg (double oblique)"
                          : "512x512 plane tilted 30 deg across slices";
  c.make = [g](Align a) {
    // Output rows are 512 voxels apart, as the export always writes them.
    auto inst = NewInstance(a, static_cast<std::size_t>(kW) * kPlaneRows, 15);
    auto st = std::make_shared<OblSagiCoroState>();
    MprOblSagiCoroParams& p = st->block.head();
    p.dstOffset = 0;
    p.volOffset = 0;
    p.sliceWidth = kW;
    p.sliceHeight = kH;
    p.dstWidth = g->dstWidth;
    p.dstHeight = g->dstHeight;
    p.startX = g->startX;
    p.startY = g->startY;
    p.stepX = g->stepX;
    p.stepY = g->stepY;
    p.rowStepX = g->rowStepX;
    p.rowStepY = g->rowStepY;
    p.fillValue = g->fillValue;
    for (int32_t i = 0; i < g->dstHeight; ++i)
      st->block[static_cast<std::size_t>(i)] = BlendAt(g->sliceZ[static_cast<std::size_t>(i)]);
    int16_t* dst = inst->dst.data();
    OblSagiCoroState* s = st.get();
    const int16_t* vol = SharedVolume().data();
    inst->call = [dst, s, vol] { MprOblSagiCoro(dst, vol, s->block.get()); };
    inst->owned = st;
    return inst;
  };
  return c;
}

// ------------------------------------------------------------ curved axial

struct CurveAxialState {
  Buffer tmp;
  tarvelin::CurveMprAxialBlock block{kPlaneRows};
};

Case CurveAxialCase() {
  Case c;
  c.exportName = "CurveMprAxial";
  c.name = "curve513";
  c.outputVoxels = int64_t{TARVELIN_CURVE_POINTS} * kPlaneRows;
  c.description = "513-point arc (radius 180, 1-voxel spacing) in 300 slices -> 513x512";
  c.make = [](Align a) {
    constexpr int32_t kN = TARVELIN_CURVE_POINTS;
    auto inst = NewInstance(a, static_cast<std::size_t>(kN) * kPlaneRows, 16);
    auto st = std::make_shared<CurveAxialState>();
    st->tmp.Reset(static_cast<std::size_t>(kN) * kS, 0);
    CurveMprAxialParams& p = st->block.head();
    p.tmpOffset = 0;
    p.volOffset = 0;
    p.sliceWidth = kW;
    p.sliceHeight = kH;
    p.sampleCount = kN;
    p.sliceCount = kS;
    // A panoramic-style arc, points one voxel apart along it.
    const double radius = 180.0;
    for (int32_t j = 0; j < kN; ++j) {
      const double phi = (j - (kN - 1) / 2.0) / radius;
      const int32_t x = ToFixed12(256.0 + radius * std::sin(phi));
      const int32_t y = ToFixed12(200.0 + radius * std::cos(phi));
      p.points[j] = CurvePoint{static_cast<int16_t>(x >> 12), static_cast<int16_t>(x & 4095),
                               static_cast<int16_t>(y >> 12), static_cast<int16_t>(y & 4095)};
    }
    p.throughSlice = MprMagZParams{0, 0, kN, kPlaneRows, 1, kN};
    for (int32_t i = 0; i < kPlaneRows; ++i) st->block[static_cast<std::size_t>(i)] = BlendAt(UprightZ(i));
    int16_t* dst = inst->dst.data();
    CurveAxialState* s = st.get();
    const int16_t* vol = SharedVolume().data();
    inst->call = [dst, s, vol] { CurveMprAxial(dst, s->tmp.data(), vol, s->block.get()); };
    inst->owned = st;
    return inst;
  };
  return c;
}

// ------------------------------------------------- curved across slices

struct CurveSaCoState {
  tarvelin::CurveMprSaCoBlock block{kPlaneRows};
};

// A curved sagittal plane (rows run down the slice's columns, the column
// following a sine of amplitude 80 through the slices) or its coronal twin.
Case CurveSaCoCase(const char* name, bool sagittal) {
  Case c;
  c.exportName = "CurveMprSaCo";
  c.name = name;
  c.outputVoxels = int64_t{kW} * kPlaneRows;
  c.description = sagittal ? "curved sagittal 512x512, column 256 +- 80 through 300 slices"
                           : "curved coronal 512x512, row 256 +- 80 through 300 slices";
  c.pairOrder = [sagittal] {
    // Per output row: each sample's pair across the two lines (sagittal:
    // columns x, x + 1 of slice row j) or along its line (coronal), in
    // slices k and k + 1; the row below is the next sample's.
    std::vector<uint32_t> order;
    for (int32_t i = 0; i < kPlaneRows; ++i) {
      const int32_t k = BlendAt(UprightZ(i)).index;
      const int32_t line = BlendAt(256.0 + 80.0 * std::sin(2.0 * std::numbers::pi * i / kPlaneRows)).index;
      for (int32_t j = 0; j < kW; ++j)
        for (int32_t slice : {k, k + 1})
          order.push_back(static_cast<uint32_t>(slice * Volume::kSlicePitch +
                                                (sagittal ? j * kW + line : line * kW + j)));
    }
    return order;
  };
  c.make = [sagittal](Align a) {
    auto inst = NewInstance(a, static_cast<std::size_t>(kW) * kPlaneRows, 17);
    auto st = std::make_shared<CurveSaCoState>();
    CurveMprSaCoParams& p = st->block.head();
    p.dstOffset = 0;
    p.volOffset = 0;
    p.sliceWidth = kW;
    p.sliceHeight = kH;
    p.dstWidth = kW;
    p.dstHeight = kPlaneRows;
    p.sampleStride = sagittal ? kW : 1;
    p.lineStride = sagittal ? 1 : kW;
    p.startPos = 0;
    p.stepPos = 4096;
    for (int32_t i = 0; i < kPlaneRows; ++i) {
      const SliceBlend z = BlendAt(UprightZ(i));
      const double line = 256.0 + 80.0 * std::sin(2.0 * std::numbers::pi * i / kPlaneRows);
      const SliceBlend l = BlendAt(line);
      st->block[static_cast<std::size_t>(i)] = CurveBlendPoint{z.index, z.weight, l.index, l.weight};
    }
    int16_t* dst = inst->dst.data();
    CurveSaCoState* s = st.get();
    const int16_t* vol = SharedVolume().data();
    inst->call = [dst, s, vol] { CurveMprSaCo(dst, vol, s->block.get()); };
    inst->owned = st;
    return inst;
  };
  return c;
}

// ------------------------------------------------------ strided primitives

Case ClearCase() {
  Case c;
  c.exportName = "MemClear";
  c.name = "clear512";
  c.outputVoxels = int64_t{kW} * kH;
  c.baseline = Baseline::kMemset;
  c.description = "512x512, pitch 512";
  c.make = [](Align a) {
    auto inst = NewInstance(a, static_cast<std::size_t>(kW) * kH, 18);
    int16_t* dst = inst->dst.data();
    inst->call = [dst] { MemClear(dst, 0, kW, kH, kW, -1024); };
    return inst;
  };
  return c;
}

struct CopyState {
  Buffer src;
};

Case CopyCase(const char* name, bool transposed, bool lattice) {
  Case c;
  c.exportName = lattice ? "MemToMemT" : "MemToMem";
  c.name = name;
  c.outputVoxels = int64_t{kW} * kH;
  c.description = !lattice     ? "512x512, pitch 512, no overlap"
                  : transposed ? "512x512 transposed (element step 512, row step 1)"
                               : "512x512 straight lattice (element step 1, row step 512)";
  c.make = [transposed, lattice](Align a) {
    auto inst = NewInstance(a, static_cast<std::size_t>(kW) * kH, 19);
    auto st = std::make_shared<CopyState>();
    st->src.Reset(static_cast<std::size_t>(kW) * kH, 0);
    FillVoxels(st->src.data(), st->src.voxels(), 9);
    int16_t* dst = inst->dst.data();
    const int16_t* src = st->src.data();
    if (!lattice)
      inst->call = [dst, src] { MemToMem(dst, src, 0, 0, kW, kW, kW, kH); };
    else if (transposed)
      inst->call = [dst, src] { MemToMemT(dst, src, 0, 0, kW, 0, kW, kH, kW, 1); };
    else
      inst->call = [dst, src] { MemToMemT(dst, src, 0, 0, kW, 0, kW, kH, 1, kW); };
    inst->owned = st;
    return inst;
  };
  return c;
}

}  // namespace

const Volume& SharedVolume() {
  static const Volume* v = [] {
    auto* vol = new Volume;
    const std::size_t voxels = std::size_t{Volume::kSlicePitch} * (Volume::kSlices + 1);
    vol->buf.Reset(voxels, 0);
    FillVoxels(vol->buf.data(), voxels, 3);
    return vol;
  }();
  return *v;
}

std::vector<Case> BuildCases() {
  std::vector<Case> cases;
  cases.push_back(ZoomCase("zoom2x", 2.0, false));
  cases.push_back(ZoomCase("zoom0.5x", 0.5, false));
  cases.push_back(ZoomCase("zoom1.37x", 1.37, false));
  cases.push_back(ZoomCase("zoom2x_fill", 2.0, true));
  cases.push_back(ZoomCase("zoom0.5x_fill", 0.5, true));
  cases.push_back(ZoomCase("zoom1.37x_fill", 1.37, true));
  cases.push_back(MagZCase("magz", false));
  cases.push_back(MagZCase("magz_t", true));
  cases.push_back(SagiCoroCase("sagittal", true));
  cases.push_back(SagiCoroCase("coronal", false));
  cases.push_back(OblAxialCase());
  cases.push_back(OblSagiCoroCase("obl30", false));
  cases.push_back(OblSagiCoroCase("obl30_turned", true));
  cases.push_back(CurveAxialCase());
  cases.push_back(CurveSaCoCase("curvedsag", true));
  cases.push_back(CurveSaCoCase("curvedcor", false));
  cases.push_back(ClearCase());
  cases.push_back(CopyCase("copy512", false, false));
  cases.push_back(CopyCase("copyT512", true, true));
  cases.push_back(CopyCase("copyT512_straight", false, true));
  return cases;
}

}  // namespace tarvelin_bench
