// Random parameter blocks through the checked calls, on buffers of random
// size. Whatever the checker lets through runs on buffers exactly as large
// as stated, so AddressSanitizer reports any access the checker missed.
// Counts are kept small so that each call is quick; offsets, steps and
// positions are unrestricted.
#include <fuzzer/FuzzedDataProvider.h>

#include <vector>

#include "tarvelin.h"
#include "tarvelin.hpp"
#include "tarvelin/check.h"

using namespace tarvelin;
using namespace tarvelin::toolkit;

namespace {

// The range starts below zero so that empty and negative counts reach the checker too.
int32_t Count(FuzzedDataProvider& in) { return in.ConsumeIntegralInRange<int32_t>(-2, 40); }

// Cases 2 and 3 share the default, so about half the draws are small. A value within 80 of zero
// often keeps an offset or step inside a buffer of at most 6000 voxels, while case 0 covers the
// whole 32-bit range.
int32_t Any(FuzzedDataProvider& in) {
  switch (in.ConsumeIntegralInRange<int>(0, 3)) {
    case 0: return in.ConsumeIntegral<int32_t>();
    case 1: return in.ConsumeIntegralInRange<int32_t>(-4096 * 48, 4096 * 48);  // Fixed12 near the data
    default: return in.ConsumeIntegralInRange<int32_t>(-80, 80);
  }
}

// The size comes from the input and is at least 1. The contents are computed from the index, so
// they use up no input bytes.
std::vector<int16_t> RandomBuffer(FuzzedDataProvider& in) {
  std::vector<int16_t> b(in.ConsumeIntegralInRange<size_t>(1, 6000));
  // The product is cut to its low 16 bits, so neighbours differ widely: voxel 1 gets 40503 - 65536
  // = -25033, voxel 2 gets 15470.
  for (size_t n = 0; n < b.size(); ++n) b[n] = int16_t(n * 40503u);
  return b;
}

// Fits blocks whose records are an index and a weight. Index -2 lies before the first source row,
// and weights beyond 0..64 extrapolate: weight 70 leaves the first row with -6 sixty-fourths.
template <typename Block>
void FillBlends(FuzzedDataProvider& in, Block& block) {
  for (size_t n = 0; n < block.entryCount(); ++n)
    block[n] = {int16_t(in.ConsumeIntegralInRange<int>(-2, 30)),
                int16_t(in.ConsumeIntegralInRange<int>(-70, 70))};
}

// The row count is passed in, not drawn, because it must equal the number of records in the block.
// A larger one would make the call read past them.
void FillMagZ(FuzzedDataProvider& in, MprMagZParams& z, int32_t rows) {
  z.dstOffset = Any(in);
  z.srcOffset = Any(in);
  z.width = Count(in);
  z.rowCount = rows;
  z.dstPixelStep = Any(in);
  z.dstRowStep = Any(in);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  // Declarators are initialised left to right, so an input gives the same three buffers on each
  // run. Only the two-stage reformat uses tmp.
  std::vector<int16_t> dst = RandomBuffer(in), src = RandomBuffer(in), tmp = RandomBuffer(in);
  try {
    switch (in.ConsumeIntegralInRange<int>(0, 4)) {
      case 0: {
        // A braced list is evaluated in order, which keeps the meaning of the input bytes fixed.
        // The slice sides are at least 1, while the output sides may be zero or negative.
        MprMagAParams p{Any(in), Any(in), in.ConsumeIntegralInRange<int32_t>(1, 40),
                        in.ConsumeIntegralInRange<int32_t>(1, 40), Any(in), Any(in), Count(in),
                        Count(in), Any(in), Any(in), Any(in)};
        if (in.ConsumeBool()) {
          // src is passed as writable because the zooms write two guard rows after the slice: a
          // slice 10 wide and 5 high needs 7 * 10 = 70 voxels.
          CheckedMprMagA(dst.data(), Extent(dst.size()), src.data(), Extent(src.size()), &p);
        } else {
          MprMagParams m{p.dstOffset, p.srcOffset, p.srcWidth, p.srcHeight, p.startX,
                         p.startY,    p.dstWidth,  p.dstHeight, p.stepX,    p.stepY};
          CheckedMprMag(dst.data(), Extent(dst.size()), src.data(), Extent(src.size()), &m);
        }
        break;
      }
      case 1: {
        // Drawn before the block is built, since it sets the block's size, and never negative,
        // since it is converted to size_t.
        const int32_t rows = in.ConsumeIntegralInRange<int32_t>(0, 40);
        MprMagZBlock b{size_t(rows)};
        FillMagZ(in, b.head(), rows);
        FillBlends(in, b);
        CheckedMprMagZ(dst.data(), Extent(dst.size()), src.data(), Extent(src.size()), b.get());
        break;
      }
      case 2: {
        const int32_t rows = in.ConsumeIntegralInRange<int32_t>(0, 40);
        MprSagiCoroBlock b{size_t(rows)};
        auto& h = b.head();
        // The first stage writes tmp from here, the second reads it from throughSlice.srcOffset.
        // The two are drawn apart, so the stages need not meet on the same voxels.
        h.tmpOffset = Any(in);
        h.volOffset = Any(in);
        h.sampleStep = Any(in);
        // Multiplied by throughSlice.width to give the slice pitch, so with a large draw the
        // product can exceed 32 bits.
        h.linesPerSlice = Any(in);
        h.sampleCount = Count(in);
        h.sliceCount = Count(in);
        FillMagZ(in, h.throughSlice, rows);
        FillBlends(in, b);
        CheckedMprSagiCoro(dst.data(), Extent(dst.size()), tmp.data(), Extent(tmp.size()),
                           src.data(), Extent(src.size()), b.get());
        break;
      }
      case 3: {
        const int32_t rows = in.ConsumeIntegralInRange<int32_t>(0, 40);
        MprOblSagiCoroBlock b{size_t(rows)};
        auto& h = b.head();
        h.dstOffset = Any(in);
        h.volOffset = Any(in);
        h.sliceWidth = in.ConsumeIntegralInRange<int32_t>(1, 40);
        h.sliceHeight = in.ConsumeIntegralInRange<int32_t>(1, 40);
        h.dstWidth = Count(in);
        // One blend record belongs to each output row, so the height has to be the block's record
        // count.
        h.dstHeight = rows;
        h.startX = Any(in);
        h.startY = Any(in);
        h.stepX = Any(in);
        h.stepY = Any(in);
        h.rowStepX = Any(in);
        h.rowStepY = Any(in);
        h.fillValue = Any(in);
        FillBlends(in, b);
        // Output rows are 512 voxels apart, so 40 rows would rarely fit in the 6000 voxels drawn
        // at most. Row 39 starts at 19968 and ends by 20008, which leaves 984 of the 20992 voxels
        // for the offset.
        dst.resize(std::max<size_t>(dst.size(), 512 * 41));
        CheckedMprOblSagiCoro(dst.data(), Extent(dst.size()), src.data(), Extent(src.size()),
                              b.get());
        break;
      }
      default: {
        const int32_t rows = in.ConsumeIntegralInRange<int32_t>(0, 40);
        CurveMprSaCoBlock b{size_t(rows)};
        auto& h = b.head();
        h.dstOffset = Any(in);
        h.volOffset = Any(in);
        h.sliceWidth = in.ConsumeIntegralInRange<int32_t>(1, 40);
        h.sliceHeight = in.ConsumeIntegralInRange<int32_t>(1, 40);
        h.dstWidth = Count(in);
        h.dstHeight = rows;
        // The usual strides are 1 and the slice width. They are chosen separately, so samples and
        // lines may also run the same way.
        h.sampleStride = in.ConsumeBool() ? 1 : h.sliceWidth;
        h.lineStride = in.ConsumeBool() ? 1 : h.sliceWidth;
        // About half the time both strides are replaced by unrestricted ones. The comma fixes the
        // order of the two draws.
        if (in.ConsumeBool()) h.sampleStride = Any(in), h.lineStride = Any(in);
        h.startPos = Any(in);
        h.stepPos = Any(in);
        // These records have four fields, a slice pair and a line pair with their weights, so
        // FillBlends does not fit them.
        for (size_t n = 0; n < b.entryCount(); ++n)
          b[n] = {int16_t(in.ConsumeIntegralInRange<int>(-2, 30)),
                  int16_t(in.ConsumeIntegralInRange<int>(-70, 70)),
                  int16_t(in.ConsumeIntegralInRange<int>(-2, 40)),
                  int16_t(in.ConsumeIntegralInRange<int>(-70, 70))};
        dst.resize(std::max<size_t>(dst.size(), 512 * 41));
        CheckedCurveMprSaCo(dst.data(), Extent(dst.size()), src.data(), Extent(src.size()),
                            b.get());
        break;
      }
    }
  } catch (const CheckError&) {
  }
  // A refusal by the checker is a normal result and ends here too. Another type of exception would
  // leave the function and stop the run.
  return 0;
}
