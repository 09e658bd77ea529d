/*
 * Computes every reformat and memory operation one voxel at a time, giving the tests plain
 * reference results. A fixed-point position is split into an integer index and a phase of 0 to 15,
 * the phase selects the weights, and the weighted sum is floor-divided and cut to 16 bits. The
 * functions with a tmp buffer first resample each slice into it and then let MprMagZ blend the
 * resulting rows. The two zooms share one routine. No state is kept between calls, and apart from
 * the explicit fill tests no index is checked, so callers must supply buffers that cover every
 * access.
 */
#include "model/model.h"

#include <cstddef>
#include <cstring>

namespace tarvelin::model {
namespace {

using i64 = int64_t;

// Low 16 bits of an exact value, read as a signed voxel.
int16_t Low16(i64 v) {
  // Wraps and does not saturate: 40000 becomes -25536.
  return static_cast<int16_t>(static_cast<uint16_t>(static_cast<uint64_t>(v) & 0xFFFFu));
}

// start + n * step modulo 2^32, as a signed 32-bit value.
int32_t PosAt(int32_t start, i64 n, int32_t step) {
  // Unsigned arithmetic makes the wrap well defined, where signed overflow would not be. Start
  // 0x7FFFFFFF with one step of 1 gives -2147483648.
  const uint32_t u = static_cast<uint32_t>(start) +
                     static_cast<uint32_t>(static_cast<uint64_t>(n)) * static_cast<uint32_t>(step);
  return static_cast<int32_t>(u);
}

// start + a * stepA + b * stepB modulo 2^32.
int32_t PosAt2(int32_t start, i64 a, int32_t stepA, i64 b, int32_t stepB) {
  const uint32_t u = static_cast<uint32_t>(start) +
                     static_cast<uint32_t>(static_cast<uint64_t>(a)) * static_cast<uint32_t>(stepA) +
                     static_cast<uint32_t>(static_cast<uint64_t>(b)) * static_cast<uint32_t>(stepB);
  return static_cast<int32_t>(u);
}

// Signed 32-bit product with wrap-around.
int32_t Mul32(int32_t a, int32_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) * static_cast<uint32_t>(b));
}

// Integer part (floor) and phase of a Fixed12 value, computed by division so
// that it does not lean on shift semantics.
i64 IntegerPart(int32_t v) {
  // Widening first lets the most negative 32-bit value be negated. The added 4095 makes the
  // division round down: -1 gives -1 and not 0, while -4096 still gives exactly -1.
  const i64 x = v;
  return x >= 0 ? x / 4096 : -((-x + 4095) / 4096);
}
// Because the integer part is a floor, the remainder is never negative. 6144 has integer part 1
// and remainder 2048, hence phase 8; -1 has remainder 4095, hence phase 15. The low eight bits of
// the position have no effect.
int Phase(int32_t v) {
  const i64 frac = static_cast<i64>(v) - IntegerPart(v) * 4096;  // 0..4095
  return static_cast<int>(frac / 256);
}

// Floor division by a power of two.
i64 FloorDiv(i64 v, i64 d) { return v >= 0 ? v / d : -((-v + d - 1) / d); }

// Returning 64 bits makes every weight product below a 64-bit one.
i64 Voxel(const int16_t* base, i64 index) { return base[index]; }

// Four-voxel bilinear sample at flat index p with row pitch `pitch`.
int16_t Bilinear(const int16_t* buf, i64 p, i64 pitch, int r, int c) {
  // The four weights total 32768, and the 32768 added is a whole output unit, not a half for
  // rounding, so four voxels of 100 give 101. All four voxels are read even where a weight is 0,
  // so the right and lower neighbours must be readable.
  const i64 sum = BilinearWeight(0, r, c) * Voxel(buf, p) +
                  BilinearWeight(1, r, c) * Voxel(buf, p + 1) +
                  BilinearWeight(2, r, c) * Voxel(buf, p + pitch) +
                  BilinearWeight(3, r, c) * Voxel(buf, p + pitch + 1);
  return Low16(FloorDiv(sum + 32768, 32768));
}

// The same sum, unshifted (for the cross-slice reformats that halve it).
i64 BilinearSum(const int16_t* buf, i64 p, i64 pitch, int r, int c) {
  return BilinearWeight(0, r, c) * Voxel(buf, p) + BilinearWeight(1, r, c) * Voxel(buf, p + 1) +
         BilinearWeight(2, r, c) * Voxel(buf, p + pitch) +
         BilinearWeight(3, r, c) * Voxel(buf, p + pitch + 1);
}

template <class Entry>
Entry TrailingEntry(const void* head, size_t headSize, i64 i) {
  // Copying the bytes out avoids any demand on the alignment of the trailing array. The number of
  // entries is not checked here; the caller's row count must match what follows the head.
  Entry e;
  std::memcpy(&e, static_cast<const unsigned char*>(head) + headSize +
                      static_cast<size_t>(i) * sizeof(Entry),
              sizeof(Entry));
  return e;
}

// Shared body of both zooms. It writes to src as well as dst: src needs room for two more rows of
// srcWidth voxels after its srcHeight rows.
int32_t Zoom(int16_t* dst, int16_t* src, const MprMagParams& p, bool bounded, int16_t fill) {
  if (p.srcWidth < 1 || p.srcHeight < 1) return 0;
  const i64 w = p.srcWidth;
  const i64 h = p.srcHeight;
  // Repeats the last row twice below the image for the bilinear neighbours. A sample in the last
  // row reads row h, and in the last column its lower right neighbour is index (h + 1) * w, the
  // first voxel of the second extra row.
  for (i64 g = 0; g < 2; ++g)
    for (i64 i = 0; i < w; ++i) src[(h + g) * w + i] = src[(h - 1) * w + i];
  // Tested after the padding, so src is extended even when nothing is drawn.
  if (p.dstWidth <= 0 || p.dstHeight <= 0) return 0;
  for (i64 m = 0; m < p.dstHeight; ++m) {
    const int32_t y = PosAt(p.startY, m, p.stepY);
    const i64 yi = IntegerPart(y);
    // The test uses the floored row: a position just below 0 counts as outside, while any fraction
    // past row h - 1 is still inside and blends with the padding.
    const bool rowOut = bounded && (yi < 0 || yi >= h);
    for (i64 n = 0; n < p.dstWidth; ++n) {
      // Destination rows are packed, with dstWidth serving as their pitch.
      const i64 out = static_cast<i64>(p.dstOffset) + m * p.dstWidth + n;
      if (rowOut) {
        dst[out] = fill;
        continue;
      }
      const int32_t x = PosAt(p.startX, n, p.stepX);
      const i64 xi = IntegerPart(x);
      if (bounded && (xi < 0 || xi >= w)) {
        dst[out] = fill;
        continue;
      }
      dst[out] = Bilinear(src, static_cast<i64>(p.srcOffset) + yi * w + xi, w, Phase(y), Phase(x));
    }
  }
  return 0;
}

}  // namespace

int32_t BilinearWeight(int block, int r, int c) {
  // At phase 0, 0 the product rule would give block 0 a weight of 32768, one more than a signed
  // 16-bit value holds. Splitting it into 32767 and 1 keeps the total. At r = 4, c = 8 the rule
  // gives 12288, 12288, 4096 and 4096, again 32768.
  if (r == 0 && c == 0) {
    if (block == 0) return 32767;
    if (block == 1) return 1;
  }
  switch (block) {
    case 0: return (16 - r) * (16 - c) * 128;
    case 1: return (16 - r) * c * 128;
    case 2: return r * (16 - c) * 128;
    default: return r * c * 128;
  }
}

// The same split in one dimension: phase 0 gives 32767 and 1, phase 4 gives 24576 and 8192, and
// each pair totals 32768.
int32_t LinearLower(int p) { return p == 0 ? 32767 : (16 - p) * 2048; }
int32_t LinearUpper(int p) { return p == 0 ? 1 : p * 2048; }

int32_t MprMagZ(int16_t* dst, const int16_t* src, const MprMagZParams* params) {
  MprMagZParams h;
  std::memcpy(&h, params, sizeof h);
  if (h.rowCount <= 0) return 0;
  for (i64 i = 0; i < h.rowCount; ++i) {
    const SliceBlend e = TrailingEntry<SliceBlend>(params, sizeof(MprMagZParams), i);
    const i64 k = e.index;
    const i64 w = e.weight;
    for (i64 n = 0; n < h.width; ++n) {
      const i64 a = src[h.srcOffset + k * h.width + n];
      // Row k + 1 is read even at weight 0, so the source must hold one row beyond the highest
      // index used.
      const i64 b = src[h.srcOffset + (k + 1) * h.width + n];
      // The 64 added is one whole unit after the division. For a = 10, b = 74 and w = 16 the sum
      // is 480 + 1184 + 64 = 1728, giving 27.
      const i64 t = (64 - w) * a + w * b + 64;
      dst[static_cast<i64>(h.dstOffset) + i * h.dstRowStep + n * h.dstPixelStep] =
          Low16(FloorDiv(t, 64));
    }
  }
  return 0;
}

int32_t MprSagiCoro(int16_t* dst, int16_t* tmp, const int16_t* vol,
                    const MprSagiCoroParams* params) {
  MprSagiCoroParams h;
  std::memcpy(&h, params, sizeof h);
  // The volume's row width comes from throughSlice.width, which MprMagZ also uses as the row
  // length in tmp, so changing that field affects both stages.
  const i64 slicePitch = Mul32(h.linesPerSlice, h.throughSlice.width);
  // Gathers one packed row of sampleCount voxels per slice. With volOffset 1, slice pitch 4 and
  // sampleStep 2, slice 1 supplies indexes 5 and 7.
  for (i64 s = 0; s < h.sliceCount; ++s)
    for (i64 j = 0; j < h.sampleCount; ++j)
      tmp[h.tmpOffset + s * h.sampleCount + j] = vol[h.volOffset + s * slicePitch + j * h.sampleStep];
  // Passes the block inside the caller's memory, not the one in h: MprMagZ reads its blend entries
  // from the bytes after the block, and the local copy has none there.
  return model::MprMagZ(dst, tmp, &params->throughSlice);
}

int32_t MprOblAxial(int16_t* dst, int16_t* tmp, const int16_t* vol,
                    const MprOblAxialParams* params) {
  MprOblAxialParams h;
  std::memcpy(&h, params, sizeof h);
  const i64 slicePitch = Mul32(h.sliceWidth, h.sliceHeight);
  for (i64 s = 0; s < h.sliceCount; ++s) {
    for (i64 j = 0; j < h.sampleCount; ++j) {
      const int32_t x = PosAt(h.startX, j, h.stepX);
      const int32_t y = PosAt(h.startY, j, h.stepY);
      // x and y advance separately with each sample, giving an oblique line that is the same in
      // every slice. There is no bounds test, so the line and its right and lower neighbours must
      // stay inside the volume.
      const i64 p = h.volOffset + s * slicePitch + IntegerPart(y) * h.sliceWidth + IntegerPart(x);
      tmp[h.tmpOffset + s * h.sampleCount + j] = Bilinear(vol, p, h.sliceWidth, Phase(y), Phase(x));
    }
  }
  return model::MprMagZ(dst, tmp, &params->throughSlice);
}

int32_t MprOblSagiCoro(int16_t* dst, const int16_t* vol, const MprOblSagiCoroParams* params) {
  MprOblSagiCoroParams h;
  std::memcpy(&h, params, sizeof h);
  if (h.dstHeight <= 0) return 0;
  const i64 slicePitch = Mul32(h.sliceWidth, h.sliceHeight);
  const int16_t fill = Low16(h.fillValue);
  for (i64 i = 0; i < h.dstHeight; ++i) {
    const SliceBlend e = TrailingEntry<SliceBlend>(params, sizeof(MprOblSagiCoroParams), i);
    const i64 k = e.index;
    const i64 w = e.weight;
    for (i64 j = 0; j < h.dstWidth; ++j) {
      // Output rows are a fixed 512 voxels apart whatever dstWidth is, so a wider row would run
      // into the next one.
      const i64 out = h.dstOffset + 512 * i + j;
      // The position moves by one step pair along a row and by another from row to row, and the
      // slice pair comes from the row's entry.
      const int32_t x = PosAt2(h.startX, i, h.rowStepX, j, h.stepX);
      const int32_t y = PosAt2(h.startY, i, h.rowStepY, j, h.stepY);
      const i64 xi = IntegerPart(x);
      const i64 yi = IntegerPart(y);
      // Only the sample's own voxel is tested. One in the last column or row still reads its
      // neighbours at +1 and +sliceWidth.
      if (yi < 0 || yi >= h.sliceHeight || xi < 0 || xi >= h.sliceWidth) {
        dst[out] = fill;
        continue;
      }
      const i64 p = h.volOffset + k * slicePitch + yi * h.sliceWidth + xi;
      // Dividing by twice the weight total keeps half the value and drops the lowest bit: 100 and
      // 101 both become 50.
      const i64 a = FloorDiv(BilinearSum(vol, p, h.sliceWidth, Phase(y), Phase(x)), 65536);
      const i64 b =
          FloorDiv(BilinearSum(vol, p + slicePitch, h.sliceWidth, Phase(y), Phase(x)), 65536);
      // The factor 1024 with weights totalling 64 undoes the halving, and 32768 adds one whole
      // unit. For a = b = 50 this is 3276800 + 32768, giving 101.
      const i64 sum = a * 1024 * (64 - w) + b * 1024 * w + 32768;
      dst[out] = Low16(FloorDiv(sum, 32768));
    }
  }
  return 0;
}

int32_t CurveMprAxial(int16_t* dst, int16_t* tmp, const int16_t* vol,
                      const CurveMprAxialParams* params) {
  // Only the seven leading fields are copied; the points are read one by one.
  int32_t f[7];
  std::memcpy(f, params, sizeof f);
  const i64 tmpOffset = f[0], volOffset = f[1], sliceWidth = f[3];
  const i64 sampleCount = f[5], sliceCount = f[6];
  const i64 slicePitch = Mul32(f[3], f[4]);
  const size_t pointsAt = offsetof(CurveMprAxialParams, points);
  for (i64 s = 0; s < sliceCount; ++s) {
    for (i64 j = 0; j < sampleCount; ++j) {
      CurvePoint pt;
      std::memcpy(&pt, reinterpret_cast<const unsigned char*>(params) + pointsAt +
                           static_cast<size_t>(j) * sizeof(CurvePoint),
                  sizeof pt);
      // Takes bits 8 to 11 as the phase, so 0x0800 gives 8. Going through an unsigned type keeps a
      // negative fraction from shifting in sign bits.
      const int c = static_cast<int>((static_cast<uint16_t>(pt.xFraction) >> 8) & 15u);
      const int r = static_cast<int>((static_cast<uint16_t>(pt.yFraction) >> 8) & 15u);
      const i64 p = volOffset + s * slicePitch + static_cast<i64>(pt.y) * sliceWidth + pt.x;
      tmp[tmpOffset + s * sampleCount + j] = Bilinear(vol, p, sliceWidth, r, c);
    }
  }
  return model::MprMagZ(dst, tmp, &params->throughSlice);
}

int32_t CurveMprSaCo(int16_t* dst, const int16_t* vol, const CurveMprSaCoParams* params) {
  CurveMprSaCoParams h;
  std::memcpy(&h, params, sizeof h);
  if (h.dstHeight <= 0) return 0;
  const i64 slicePitch = Mul32(h.sliceWidth, h.sliceHeight);
  const i64 ss = h.sampleStride;
  const i64 ls = h.lineStride;
  for (i64 i = 0; i < h.dstHeight; ++i) {
    const CurveBlendPoint e = TrailingEntry<CurveBlendPoint>(params, sizeof(CurveMprSaCoParams), i);
    const i64 wk = e.sliceWeight;
    const i64 ws = e.lineWeight;
    // Slice and line are fixed for the whole output row; only the position along the curve's
    // samples changes with j, restarting from startPos on each row.
    const i64 base = h.volOffset + e.slice * slicePitch + e.line * ls;
    for (i64 j = 0; j < h.dstWidth; ++j) {
      const int32_t t = PosAt(h.startPos, j, h.stepPos);
      const i64 q = base + IntegerPart(t) * ss;
      const i64 lo = LinearLower(Phase(t));
      const i64 up = LinearUpper(Phase(t));
      auto blendLines = [&](i64 at) {
        // Each line is interpolated along the samples at half scale, then the two lines are mixed
        // with weights totalling 64. A uniform 100 becomes 50 here and 3200 on return.
        const i64 a0 = FloorDiv(lo * vol[at] + up * vol[at + ss], 65536);
        const i64 a1 = FloorDiv(lo * vol[at + ls] + up * vol[at + ls + ss], 65536);
        return a1 * ws + a0 * (64 - ws);
      };
      const i64 bk = blendLines(q);
      const i64 bk1 = blendLines(q + slicePitch);
      // The slice weights add another factor of 64, so a full value is scaled by 2048, and adding
      // 2048 is one whole unit: 3200 * 64 + 2048 = 206848, which gives 101.
      dst[h.dstOffset + 512 * i + j] = Low16(FloorDiv(bk1 * wk + bk * (64 - wk) + 2048, 2048));
    }
  }
  return 0;
}

int32_t MprMag(int16_t* dst, int16_t* src, const MprMagParams* params) {
  MprMagParams h;
  std::memcpy(&h, params, sizeof h);
  // Unbounded: positions outside the image are not replaced by a fill but used as plain indexes,
  // so the caller must keep them readable.
  return Zoom(dst, src, h, false, 0);
}

int32_t MprMagA(int16_t* dst, int16_t* src, const MprMagAParams* params) {
  MprMagAParams a;
  std::memcpy(&a, params, sizeof a);
  MprMagParams h;
  // Depends on both structs having the same layout up to this size; a change to the shared leading
  // fields has to be made in both.
  std::memcpy(&h, &a, sizeof h);  // the ten leading fields are the same
  return Zoom(dst, src, h, true, Low16(a.fillValue));
}

int32_t MemClear(int16_t* dst, int32_t dstOffset, int32_t width, int32_t height,
                 int32_t dstPitch, int32_t value) {
  // A width or height of zero or less runs no iteration. The 64-bit counters keep i * dstPitch
  // from overflowing 32 bits.
  for (i64 i = 0; i < height; ++i)
    for (i64 n = 0; n < width; ++n) dst[dstOffset + i * dstPitch + n] = Low16(value);
  return 0;
}

int32_t MemToMem(int16_t* dst, const int16_t* src, int32_t dstOffset, int32_t srcOffset,
                 int32_t dstPitch, int32_t srcPitch, int32_t width, int32_t height) {
  // The ascending order, one voxel at a time, defines the result for overlapping buffers.
  // Replacing the inner loop with memcpy or memmove would change it.
  for (i64 i = 0; i < height; ++i)
    for (i64 n = 0; n < width; ++n)
      dst[dstOffset + i * dstPitch + n] = src[srcOffset + i * srcPitch + n];
  return 0;
}

int32_t MemToMemT(int16_t* dst, const int16_t* src, int32_t dstOffset, int32_t srcOffset,
                  int32_t dstPitch, int32_t /*srcPitch*/, int32_t width, int32_t height,
                  int32_t srcElementStep, int32_t srcRowStep) {
  // Both steps may be zero or negative. With srcOffset 2, element step -1 and row step 3, rows of
  // three read 2 1 0 and then 5 4 3, which mirrors each row.
  for (i64 i = 0; i < height; ++i)
    for (i64 n = 0; n < width; ++n)
      dst[dstOffset + i * dstPitch + n] = src[srcOffset + i * srcRowStep + n * srcElementStep];
  return 0;
}

}  // namespace tarvelin::model
