#include "tarvelin/check.h"

#include <algorithm>

#include "check_bounds.h"

namespace tarvelin::toolkit {

namespace bounds {
namespace {

// C++ division truncates toward zero, so a negative inexact quotient must be moved down by one.
// For -7 / 2 the truncated quotient is -3 with a remainder and differing signs, giving -4; 7 / 2
// stays 3. d must not be zero.
int64_t FloorDiv(int64_t n, int64_t d) {
  const int64_t q = n / d;
  return (n % d != 0 && (n < 0) != (d < 0)) ? q - 1 : q;
}
// The mirror case of FloorDiv: truncation is already the ceiling for a negative quotient, so only
// an inexact positive one moves up. 7 / 2 gives 4, -7 / 2 stays -3.
int64_t CeilDiv(int64_t n, int64_t d) {
  const int64_t q = n / d;
  return (n % d != 0 && (n < 0) == (d < 0)) ? q + 1 : q;
}

// A range [a, b] of sample numbers j; empty when a > b.
struct Samples {
  int64_t a, b;
  bool empty() const { return a > b; }
};

// The samples of `s` whose position start + j * step lies in [lo, hi].
Samples Within(Samples s, int64_t start, int64_t step, int64_t lo, int64_t hi) {
  // With step 0 every sample sits at start, so the answer is all of s or nothing, and the
  // divisions below never see a zero divisor. {1, 0} is an empty range.
  if (step == 0) return lo <= start && start <= hi ? s : Samples{1, 0};
  // A negative step runs from hi down to lo, so hi decides the first sample and lo the last. For
  // start 10000, step -4096 and [0, 8191], a = ceil(-1809 / -4096) = 1 and b = floor(-10000 /
  // -4096) = 2: the positions 5904 and 1808.
  const int64_t a = step > 0 ? CeilDiv(lo - start, step) : CeilDiv(hi - start, step);
  const int64_t b = step > 0 ? FloorDiv(hi - start, step) : FloorDiv(lo - start, step);
  // Intersecting with s keeps j within the samples that exist and lets calls be chained, one per
  // coordinate. If nothing is left, a ends up above b, which is how Samples marks an empty range.
  return {std::max(s.a, a), std::min(s.b, b)};
}

// The largest Fixed12 position whose integer part is below `bound`.
// Positions are 32-bit, their integer parts below 2^19: a larger bound makes
// the same test and keeps bound * 4096 small.
int64_t LastPositionBelow(int64_t bound) {
  // The subtracted 1 makes the limit inclusive, as Within expects: bound 3 gives 12287, whose
  // integer part is 2, while 12288 would already be 3.
  return std::min<int64_t>(bound, int64_t{1} << 20) * 4096 - 1;
}

constexpr uint64_t kTwo32 = uint64_t{1} << 32;
constexpr uint32_t kSignBit = uint32_t{1} << 31;

// The sum of floor((a * j + b) / m) over j in [0, n), by the Euclidean
// reduction of the floor sum. Here n <= 2^31, m <= 2^32 and a, b < 2^33:
// every product and partial sum stays below 2^63.
uint64_t FloorSum(uint64_t n, uint64_t m, uint64_t a, uint64_t b) {
  uint64_t sum = 0;
  while (true) {
    if (a >= m) {
      sum += n * (n - 1) / 2 * (a / m);
      a %= m;
    }
    if (b >= m) {
      sum += n * (b / m);
      b %= m;
    }
    const uint64_t top = a * n + b;
    if (top < m) break;
    n = top / m;
    b = top % m;
    std::swap(m, a);
  }
  return sum;
}

int64_t IntPart(int64_t position) { return position >> 12; }

}  // namespace

bool Wraps(int32_t start, int32_t step, int32_t count) {
  if (count <= 0) return false;
  const int64_t end = int64_t(start) + int64_t(count - 1) * step;
  return end < INT32_MIN || end > INT32_MAX;
}

// (x mod 2^32) <= t exactly when x and x + 2^32 - 1 - t have the same
// quotient by 2^32: the values above t are counted by the difference of two
// floor sums, and the smallest value is the least t with a value at or below
// it, found by bisection over the 32 bits.
uint32_t SmallestModular(uint32_t c, uint32_t b, int64_t n) {
  const uint64_t below = FloorSum(uint64_t(n), kTwo32, b, c);
  auto anyAtOrBelow = [&](uint32_t t) {
    const uint64_t above = FloorSum(uint64_t(n), kTwo32, b, uint64_t(c) + (kTwo32 - 1 - t)) - below;
    return above < uint64_t(n);
  };
  uint32_t lo = 0, hi = UINT32_MAX;
  while (lo < hi) {
    const uint32_t mid = lo + (hi - lo) / 2;
    if (anyAtOrBelow(mid))
      hi = mid;
    else
      lo = mid + 1;
  }
  return lo;
}

uint32_t SmallestModularByWalk(uint32_t c, uint32_t b, int64_t n) {
  uint32_t m = c, v = c;
  for (int64_t j = 1; j < n; ++j) m = std::min(m, v += b);
  return m;
}

MinMax IntPartsByWalk(int32_t start, int32_t step, int32_t count, int64_t bound) {
  MinMax m;
  int32_t v = start;
  for (int32_t n = 0; n < count; ++n, v = Add32(v, step)) {
    // The shift rounds down, not toward zero, so position -1 has integer part -1 and counts as
    // outside. A division by 4096 would give 0 and let it in.
    const int64_t i = v >> 12;
    // A bound of 0 or less means no test at all, so negative integer parts are kept too.
    if (bound > 0 && (i < 0 || i >= bound)) continue;
    m.add(i);
  }
  return m;
}

MinMax IntParts(int32_t start, int32_t step, int32_t count, int64_t bound) {
  if (count <= 0) return {};
  MinMax m;
  if (Wraps(start, step, count)) {
    // The positions as residues: u(j) = start + j * step mod 2^32. The
    // largest of a set is 2^32 - 1 less the smallest of its complements,
    // which step by -step.
    const uint32_t u0 = uint32_t(start), du = uint32_t(step);
    if (bound <= 0) {
      // Signed order is the residues' order after adding 2^31.
      const uint32_t least = SmallestModular(u0 ^ kSignBit, du, count);
      const uint32_t most = UINT32_MAX - SmallestModular(~(u0 ^ kSignBit), 0u - du, count);
      m.add(IntPart(int32_t(least ^ kSignBit)));
      m.add(IntPart(int32_t(most ^ kSignBit)));
      return m;
    }
    // Inside positions are the residues in [0, last], last < 2^31 (the
    // negative positions are the residues from 2^31 on); the largest of them
    // is last less the smallest of last - u(j) mod 2^32.
    const uint32_t last = uint32_t(std::min<int64_t>(LastPositionBelow(bound), INT32_MAX));
    const uint32_t least = SmallestModular(u0, du, count);
    if (least > last) return m;
    const uint32_t gap = SmallestModular(last - u0, 0u - du, count);
    m.add(IntPart(least));
    m.add(IntPart(last - gap));
    return m;
  }
  Samples s{0, count - 1};
  if (bound > 0) s = Within(s, start, step, 0, LastPositionBelow(bound));
  if (s.empty()) return m;
  m.add(IntPart(start + s.a * step));
  m.add(IntPart(start + s.b * step));
  return m;
}

MinMax RowCellsByWalk(int32_t x0, int32_t y0, int32_t stepX, int32_t stepY, int32_t count,
                      int64_t width, int64_t height) {
  MinMax row;
  int32_t x = x0, y = y0;
  for (int32_t j = 0; j < count; ++j, x = Add32(x, stepX), y = Add32(y, stepY)) {
    const int64_t xi = x >> 12, yi = y >> 12;
    // A sample counts only when both coordinates are inside. Testing the offset alone would not
    // do, since an xi past the width gives the offset of a voxel in a later row.
    if (yi < 0 || yi >= height || xi < 0 || xi >= width) continue;
    row.add(yi * width + xi);
  }
  return row;
}

// The inside samples form one range of j. Offsets order the cells by
// (yi, xi) (0 <= xi < width), and yi and xi are monotone in j: the smallest
// offset lies in the run of inside samples with the smallest yi, at one of
// its ends, the largest in the run with the largest yi.
MinMax RowCells(int32_t x0, int32_t y0, int32_t stepX, int32_t stepY, int32_t count,
                int64_t width, int64_t height, WalkBudget* budget) {
  if (count <= 0 || width <= 0 || height <= 0) return {};
  if (Wraps(x0, stepX, count) || Wraps(y0, stepY, count)) {
    if (budget && !budget->take(count)) return {};
    return RowCellsByWalk(x0, y0, stepX, stepY, count, width, height);
  }
  Samples s = Within({0, count - 1}, x0, stepX, 0, LastPositionBelow(width));
  s = Within(s, y0, stepY, 0, LastPositionBelow(height));
  MinMax row;
  if (s.empty()) return row;
  auto xi = [&](int64_t j) { return IntPart(x0 + j * stepX); };
  auto yi = [&](int64_t j) { return IntPart(y0 + j * stepY); };
  const int64_t ylo = std::min(yi(s.a), yi(s.b)), yhi = std::max(yi(s.a), yi(s.b));
  const Samples first = Within(s, y0, stepY, ylo * 4096, ylo * 4096 + 4095);
  const Samples last = Within(s, y0, stepY, yhi * 4096, yhi * 4096 + 4095);
  row.add(ylo * width + std::min(xi(first.a), xi(first.b)));
  row.add(yhi * width + std::max(xi(last.a), xi(last.b)));
  return row;
}

MinMax LineCellsByWalk(int32_t x0, int32_t y0, int32_t stepX, int32_t stepY, int32_t count,
                       int64_t width) {
  MinMax line;
  int32_t x = x0, y = y0;
  for (int32_t j = 0; j < count; ++j, x = Add32(x, stepX), y = Add32(y, stepY))
    line.add(int64_t(y >> 12) * width + (x >> 12));
  return line;
}

// Without the slice test the offsets are not monotone (xi may pass width),
// but within a run of samples that share the integer part of one axis the
// other axis alone moves, monotonely: each run's extremes lie at its ends.
// The runs of the axis that changes less are visited, one division each.
MinMax LineCells(int32_t x0, int32_t y0, int32_t stepX, int32_t stepY, int32_t count,
                 int64_t width, WalkBudget* budget) {
  if (count <= 0) return {};
  if (Wraps(x0, stepX, count) || Wraps(y0, stepY, count)) {
    if (budget && !budget->take(count)) return {};
    return LineCellsByWalk(x0, y0, stepX, stepY, count, width);
  }
  const int64_t n = count;
  auto offset = [&](int64_t j) { return IntPart(y0 + j * stepY) * width + IntPart(x0 + j * stepX); };
  auto span = [&](int64_t start, int64_t step) {
    const int64_t a = IntPart(start), b = IntPart(start + (n - 1) * step);
    return a < b ? b - a : a - b;
  };
  const bool alongX = span(x0, stepX) <= span(y0, stepY);
  const int64_t start = alongX ? x0 : y0, step = alongX ? stepX : stepY;
  MinMax line;
  for (int64_t j = 0; j < n;) {
    const int64_t part = IntPart(start + j * step);
    int64_t end = n - 1;
    if (step > 0) end = std::min(end, FloorDiv(part * 4096 + 4095 - start, step));
    if (step < 0) end = std::min(end, FloorDiv(start - part * 4096, -step));
    line.add(offset(j));
    line.add(offset(end));
    j = end + 1;
  }
  return line;
}

}  // namespace bounds

namespace {

using bounds::Add32;
using bounds::IntParts;
using bounds::MinMax;

// Offsets of the four voxels of a bilinear cell with row pitch w.
MinMax Cell(int64_t w) {
  // Taking the minimum and maximum of all four corners avoids assuming an order among them. For w
  // = 512 the result is [0, 513].
  MinMax m;
  for (int64_t o : {int64_t(0), int64_t(1), w, w + 1}) m.add(o);
  return m;
}

// Offsets k * step for k in [0, count).
MinMax Span(int64_t step, int64_t count) {
  // The first and last multiple bound all others, whatever the sign of step: step -3 and count 4
  // give [-9, 0]. count must be at least 1 for the result to mean anything; a caller that may pass
  // less has to discard it, as AddStageOne does.
  MinMax m;
  m.add(0);
  m.add(step * (count - 1));
  return m;
}

void Add(std::vector<Access>& out, Buffer b, bool write, int64_t first, int64_t last,
         std::string params) {
  out.push_back(Access{b, write, first, last, std::move(params)});
}

void AddMagZ(std::vector<Access>& out, const MprMagZParams& p, Buffer src,
             const std::string& prefix) {
  // An empty output touches nothing, and the return also keeps k from being used while it is still
  // empty.
  if (p.rowCount <= 0 || p.width <= 0) return;
  // The blend table is read from the memory right behind the parameter struct, one entry per row.
  // p must therefore refer to the caller's own block: a copy of the struct would not carry the
  // table along.
  const SliceBlend* blends = reinterpret_cast<const SliceBlend*>(&p + 1);
  MinMax k;
  for (int32_t i = 0; i < p.rowCount; ++i) k.add(blends[i].index);
  const int64_t w = p.width;
  // Each output row takes line index and the one after it, so the last voxel ends line k.hi + 1.
  // With width 4, srcOffset 0 and indices from 2 to 5 the reads span [8, 27].
  Add(out, src, false, p.srcOffset + k.lo * w, p.srcOffset + (k.hi + 2) * w - 1,
      prefix + "srcOffset, " + prefix + "width, " + prefix + "blends[].index");
  // Rows and pixels are bounded apart and their extremes added, so either step may be negative.
  // The result is an enclosing range: voxels skipped by a step are counted as touched.
  const MinMax rows = Span(p.dstRowStep, p.rowCount), pix = Span(p.dstPixelStep, p.width);
  Add(out, Buffer::kDst, true, p.dstOffset + rows.lo + pix.lo, p.dstOffset + rows.hi + pix.hi,
      prefix + "dstOffset, " + prefix + "dstRowStep, " + prefix + "dstPixelStep, " + prefix +
          "rowCount, " + prefix + "width");
}

template <class P>
std::vector<Access> ZoomAccesses(const P& p, bool bounded, const char* name) {
  // The ranges below need a last source row to exist, so smaller sizes are refused and not treated
  // as an empty call. A destination size of 0 is allowed and leaves just the guard row entries.
  if (p.srcWidth < 1 || p.srcHeight < 1)
    throw CheckError(std::string(name) + ": srcWidth and srcHeight must be at least 1");
  if (p.dstWidth < 0 || p.dstHeight < 0)
    throw CheckError(std::string(name) + ": dstWidth and dstHeight must not be negative");
  std::vector<Access> out;
  const int64_t w = p.srcWidth, h = p.srcHeight;
  // The source buffer has to hold two rows more than the image, and it is written as well as read.
  // For a 4 x 3 source, [8, 11] is read and [12, 19] written.
  Add(out, Buffer::kSrc, false, (h - 1) * w, h * w - 1, "srcWidth, srcHeight: row copied to the guard rows");
  Add(out, Buffer::kSrc, true, h * w, (h + 2) * w - 1, "srcWidth, srcHeight: guard rows");
  if (p.dstWidth > 0 && p.dstHeight > 0) {
    // In the bounded form samples outside the source are left out of the range; otherwise each one
    // counts, so a start or step that leads outside shows up as a range outside the buffer.
    const MinMax xi = IntParts(p.startX, p.stepX, p.dstWidth, bounded ? w : 0);
    const MinMax yi = IntParts(p.startY, p.stepY, p.dstHeight, bounded ? h : 0);
    // When no sample of either axis falls inside, there is no read to list. Otherwise w + 1
    // reaches the far corner of the 2 x 2 cell at the highest sample.
    if (!xi.empty() && !yi.empty())
      Add(out, Buffer::kSrc, false, p.srcOffset + yi.lo * w + xi.lo,
          p.srcOffset + yi.hi * w + xi.hi + w + 1,
          "srcOffset, startX, stepX, dstWidth, startY, stepY, dstHeight: samples");
    Add(out, Buffer::kDst, true, p.dstOffset, p.dstOffset + int64_t(p.dstWidth) * p.dstHeight - 1,
        "dstOffset, dstWidth, dstHeight");
  }
  return out;
}

// index * pitch, the offset of slice `index`. The product of a slice's two
// sides and a slice index can leave 64 bits; a product past 2^61 voxels is no
// buffer's (and keeps the sums of such offsets inside 64 bits): refused.
int64_t SliceOffset(int64_t pitch, int64_t index, const char* name, const char* params) {
  constexpr int64_t kLimit = int64_t{1} << 61;
  int64_t r = 0;
  // The overflow flag has to be tested first, since r then holds only the low bits of the product
  // and could pass the limit tests by chance.
  if (__builtin_mul_overflow(pitch, index, &r) || r > kLimit || r < -kLimit)
    throw CheckError(std::string(name) + ": slices " + std::to_string(index) + " x " +
                     std::to_string(pitch) + " voxels apart (" + params +
                     ") reach past any buffer");
  return r;
}

// Stage one of a two-stage reformat: reads of `cells` (offsets within a
// slice, each the first voxel of a 2x2 cell or a single voxel) in sliceCount
// slices P apart, and the dense intermediate rows.
void AddStageOne(std::vector<Access>& out, const char* name, int64_t volOffset,
                 const MinMax& cells, int64_t pitch, int32_t sliceCount, int32_t sampleCount,
                 int32_t tmpOffset, const std::string& volParams) {
  // Neither entry is made when nothing is sampled. CheckLink then finds no write of tmp and
  // refuses a second stage that would still read from it.
  if (sliceCount <= 0 || sampleCount <= 0 || cells.empty()) return;
  // Only the first and last slice matter, as the others lie between them. MinMax puts them in
  // order even if the pitch is negative.
  MinMax s;
  s.add(0);
  s.add(SliceOffset(pitch, sliceCount - 1, name, volParams.c_str()));
  Add(out, Buffer::kVol, false, volOffset + s.lo + cells.lo, volOffset + s.hi + cells.hi,
      volParams);
  // The intermediate rows are packed without gaps: 3 slices of 512 samples from tmpOffset 0 fill
  // [0, 1535].
  Add(out, Buffer::kTmp, true, tmpOffset, tmpOffset + int64_t(sliceCount) * sampleCount - 1,
      "tmpOffset, sampleCount, sliceCount");
}

// The one-pass reformats: the volume voxels read, and the output rows, 512
// voxels apart.
template <class P>
void AddOnePass(std::vector<Access>& out, const MinMax& reads, const char* readParams,
                const P& p) {
  // Reads may be empty when no sample falls inside the volume, yet the output rows are listed
  // regardless. Both destination sizes must be at least 1 here, which the callers check. A 256 x 2
  // output at offset 0 ends at 512 + 255 = 767.
  if (!reads.empty()) Add(out, Buffer::kVol, false, reads.lo, reads.hi, readParams);
  Add(out, Buffer::kDst, true, p.dstOffset,
      p.dstOffset + 512 * int64_t(p.dstHeight - 1) + p.dstWidth - 1,
      "dstOffset, dstWidth, dstHeight: rows 512 voxels apart");
}

// The rows of the oblique line and the tilted plane step two positions. Where
// either wraps around 32 bits the row is walked sample by sample, up to a
// budget per call, and past it the call is refused rather than walked for
// seconds. Why not a closed form: the extremes of yi * width + xi over two
// coupled progressions modulo 2^32 have none; with one of them linear the
// smallest-residue searches would bound a row exactly, but at some 10^5
// operations a row, which a tall block of such rows multiplies back to
// seconds. Such rows jump across 2^20 voxels of an axis, which no planned
// view does; every row that does not wrap (every view) is bounded in closed
// form whatever its length, and so is a single wrapping position (zooms,
// the curved plane).
CheckError WrapRefused(const char* name, const char* params, const bounds::WalkBudget& budget) {
  return CheckError(std::string(name) + ": sample positions (" + params +
                    ") wrap around 32 bits over more than " + std::to_string(budget.total) +
                    " samples, more than the check walks");
}

std::string Range(int64_t a, int64_t b) {
  return "[" + std::to_string(a) + ", " + std::to_string(b) + "]";
}

// The through-slice stage must read only rows that the first stage wrote.
void CheckLink(const char* name, const std::vector<Access>& acc) {
  const Access* w = nullptr;
  const Access* r = nullptr;
  // Keeps one read and one write of tmp, which is enough because a two-stage list has at most one
  // of each.
  for (const Access& a : acc) {
    if (a.buffer == Buffer::kTmp && a.write) w = &a;
    if (a.buffer == Buffer::kTmp && !a.write) r = &a;
  }
  if (!r) return;
  // Both ends are inclusive, so equal ends are accepted. A read without any write is an error of
  // its own, and w is tested first so that it is not dereferenced when null.
  if (!w || r->first < w->first || r->last > w->last)
    throw CheckError(std::string(name) + ": reads tmp voxels " + Range(r->first, r->last) + " (" +
                     r->params + ") that the first stage does not write " +
                     (w ? Range(w->first, w->last) : std::string("(nothing)")));
}

}  // namespace

const char* BufferName(Buffer b) {
  switch (b) {
    case Buffer::kDst: return "dst";
    case Buffer::kSrc: return "src";
    case Buffer::kTmp: return "tmp";
    case Buffer::kVol: return "vol";
  }
  // Reached only for a value that is none of the enumerators.
  return "?";
}

// MprMag is listed without the source bounds test and MprMagA with it, so the same parameters can
// be refused for the first and accepted for the second.
std::vector<Access> AccessesOf(const MprMagParams& p) { return ZoomAccesses(p, false, "MprMag"); }
std::vector<Access> AccessesOf(const MprMagAParams& p) { return ZoomAccesses(p, true, "MprMagA"); }

std::vector<Access> AccessesOf(const MprMagZParams& p) {
  std::vector<Access> out;
  AddMagZ(out, p, Buffer::kSrc, "");
  return out;
}

std::vector<Access> AccessesOf(const MprSagiCoroParams& p) {
  std::vector<Access> out;
  // Here the samples are single voxels a fixed step apart, so no 2 x 2 cell is added. With
  // sampleCount 0 or less the span is meaningless, and AddStageOne drops it.
  MinMax cells = Span(p.sampleStep, p.sampleCount);
  AddStageOne(out, "MprSagiCoro", p.volOffset, cells,
              int64_t(p.linesPerSlice) * p.throughSlice.width,
              p.sliceCount, p.sampleCount, p.tmpOffset,
              "volOffset, sampleStep, sampleCount, linesPerSlice, throughSlice.width, sliceCount");
  // The second stage takes its source from tmp. The prefix makes an error message name the nested
  // field that is to blame.
  AddMagZ(out, p.throughSlice, Buffer::kTmp, "throughSlice.");
  return out;
}

std::vector<Access> AccessesOf(const MprOblAxialParams& p) {
  std::vector<Access> out;
  MinMax cells;
  if (p.sampleCount > 0 && p.sliceCount > 0) {
    bounds::WalkBudget budget;
    const MinMax line = bounds::LineCells(p.startX, p.startY, p.stepX, p.stepY, p.sampleCount,
                                          p.sliceWidth, &budget);
    if (budget.spent)
      throw WrapRefused("MprOblAxial", "startX, startY, stepX, stepY, sampleCount", budget);
    const MinMax cell = Cell(p.sliceWidth);
    cells.add(line.lo + cell.lo);
    cells.add(line.hi + cell.hi);
  }
  AddStageOne(out, "MprOblAxial", p.volOffset, cells, int64_t(p.sliceWidth) * p.sliceHeight,
              p.sliceCount, p.sampleCount, p.tmpOffset,
              "volOffset, startX, startY, stepX, stepY, sampleCount, sliceWidth, sliceHeight, "
              "sliceCount");
  AddMagZ(out, p.throughSlice, Buffer::kTmp, "throughSlice.");
  return out;
}

std::vector<Access> AccessesOf(const CurveMprAxialParams& p) {
  // This must come before the loop below, which indexes points with every j under sampleCount.
  if (p.sampleCount > TARVELIN_CURVE_POINTS)
    throw CheckError("CurveMprAxial: sampleCount " + std::to_string(p.sampleCount) +
                     " exceeds the 513 curve points");
  std::vector<Access> out;
  MinMax cells;
  const MinMax cell = Cell(p.sliceWidth);
  // A sampleCount of 0 or less leaves cells empty, and AddStageOne then lists nothing.
  for (int32_t j = 0; j < p.sampleCount; ++j) {
    const int64_t o = int64_t(p.points[j].y) * p.sliceWidth + p.points[j].x;
    cells.add(o + cell.lo);
    cells.add(o + cell.hi);
  }
  AddStageOne(out, "CurveMprAxial", p.volOffset, cells, int64_t(p.sliceWidth) * p.sliceHeight,
              p.sliceCount, p.sampleCount, p.tmpOffset,
              "volOffset, points[].x, points[].y, sampleCount, sliceWidth, sliceHeight, sliceCount");
  AddMagZ(out, p.throughSlice, Buffer::kTmp, "throughSlice.");
  return out;
}

std::vector<Access> AccessesOf(const MprOblSagiCoroParams& p) {
  std::vector<Access> out;
  if (p.dstHeight <= 0 || p.dstWidth <= 0) return out;
  const SliceBlend* blends = reinterpret_cast<const SliceBlend*>(&p + 1);
  const int64_t w = p.sliceWidth, h = p.sliceHeight, pitch = w * h;
  const char* params =
      "volOffset, blends[].index, startX, startY, stepX, stepY, rowStepX, rowStepY, sliceWidth, "
      "sliceHeight";
  MinMax reads;
  if (w > 0 && h > 0) {
    const MinMax cell = Cell(w);
    bounds::WalkBudget budget(p.dstHeight);
    int32_t rx = p.startX, ry = p.startY;
    for (int32_t i = 0; i < p.dstHeight; ++i) {
      const MinMax row = bounds::RowCells(rx, ry, p.stepX, p.stepY, p.dstWidth, w, h, &budget);
      if (budget.spent)
        throw WrapRefused("MprOblSagiCoro",
                          "startX, startY, stepX, stepY, rowStepX, rowStepY, dstWidth, dstHeight",
                          budget);
      if (!row.empty()) {
        const int64_t base =
            p.volOffset + SliceOffset(pitch, blends[i].index, "MprOblSagiCoro", params);
        const MinMax pair = Span(pitch, 2);
        reads.add(base + row.lo + cell.lo + pair.lo);
        reads.add(base + row.hi + cell.hi + pair.hi);
      }
      rx = Add32(rx, p.rowStepX);
      ry = Add32(ry, p.rowStepY);
    }
  }
  AddOnePass(out, reads, params, p);
  return out;
}

std::vector<Access> AccessesOf(const CurveMprSaCoParams& p) {
  std::vector<Access> out;
  if (p.dstHeight <= 0 || p.dstWidth <= 0) return out;
  const CurveBlendPoint* pts = reinterpret_cast<const CurveBlendPoint*>(&p + 1);
  const char* params =
      "volOffset, points[].slice, points[].line, startPos, stepPos, dstWidth, sampleStride, "
      "lineStride, sliceWidth, sliceHeight";
  const int64_t pitch = int64_t(p.sliceWidth) * p.sliceHeight;
  const int64_t ss = p.sampleStride, ls = p.lineStride;
  // No bound is passed, so every position counts. dstWidth is at least 1 here, so t is never empty
  // and its initial extreme values never reach the products below.
  const MinMax t = IntParts(p.startPos, p.stepPos, p.dstWidth);
  MinMax along;
  // A negative stride turns the order of the two ends around, so both products go through add.
  along.add(t.lo * ss);
  along.add(t.hi * ss);
  MinMax cell;
  // The cell is spanned by the two strides in place of 1 and the slice width, and either may be
  // negative.
  for (int64_t o : {int64_t(0), ss, ls, ls + ss}) cell.add(o);
  const MinMax pair = Span(pitch, 2);
  MinMax reads;
  for (int32_t i = 0; i < p.dstHeight; ++i) {
    const int64_t base = p.volOffset + SliceOffset(pitch, pts[i].slice, "CurveMprSaCo", params) +
                         int64_t(pts[i].line) * ls;
    reads.add(base + along.lo + cell.lo + pair.lo);
    reads.add(base + along.hi + cell.hi + pair.hi);
  }
  AddOnePass(out, reads, params, p);
  return out;
}

namespace {
// Rows `pitch` apart of `width` voxels (or a lattice `element` apart).
void AddRows(std::vector<Access>& out, Buffer b, bool write, int64_t offset, int32_t pitch,
             int32_t height, int32_t element, int32_t width, std::string params) {
  // Both sizes must be at least 1. A negative pitch is handled: offset 1024, pitch -512, height 3
  // and width 256 give rows in [-1024, 0] and the range [0, 1279].
  const MinMax rows = Span(pitch, height), along = Span(element, width);
  Add(out, b, write, offset + rows.lo + along.lo, offset + rows.hi + along.hi, std::move(params));
}
}  // namespace

std::vector<Access> MemClearAccesses(int32_t dstOffset, int32_t width, int32_t height,
                                     int32_t dstPitch) {
  std::vector<Access> out;
  // An empty rectangle yields an empty list, which Check accepts whatever the offsets are.
  if (width > 0 && height > 0)
    AddRows(out, Buffer::kDst, true, dstOffset, dstPitch, height, 1, width,
            "dstOffset, width, height, dstPitch");
  return out;
}

std::vector<Access> MemToMemAccesses(int32_t dstOffset, int32_t srcOffset, int32_t dstPitch,
                                     int32_t srcPitch, int32_t width, int32_t height) {
  std::vector<Access> out;
  if (width > 0 && height > 0) {
    AddRows(out, Buffer::kSrc, false, srcOffset, srcPitch, height, 1, width,
            "srcOffset, width, height, srcPitch");
    AddRows(out, Buffer::kDst, true, dstOffset, dstPitch, height, 1, width,
            "dstOffset, width, height, dstPitch");
  }
  return out;
}

std::vector<Access> MemToMemTAccesses(int32_t dstOffset, int32_t srcOffset, int32_t dstPitch,
                                      int32_t width, int32_t height, int32_t srcElementStep,
                                      int32_t srcRowStep) {
  std::vector<Access> out;
  if (width > 0 && height > 0) {
    // The source is a lattice with its own step per column and per row, while the destination
    // keeps plain rows. With srcElementStep 512 and srcRowStep 1, a 3 x 2 copy from offset 0 reads
    // [0, 1025].
    AddRows(out, Buffer::kSrc, false, srcOffset, srcRowStep, height, srcElementStep, width,
            "srcOffset, width, height, srcElementStep, srcRowStep");
    AddRows(out, Buffer::kDst, true, dstOffset, dstPitch, height, 1, width,
            "dstOffset, width, height, dstPitch");
  }
  return out;
}

void Check(const char* name, const std::vector<Access>& accesses, Extent dst, Extent src,
           Extent tmp, Extent vol) {
  for (const Access& a : accesses) {
    // A range with first above last holds no voxel, so its ends must not be compared with the
    // extent.
    if (a.first > a.last) continue;
    const Extent e = a.buffer == Buffer::kDst   ? dst
                     : a.buffer == Buffer::kSrc ? src
                     : a.buffer == Buffer::kTmp ? tmp
                                                : vol;
    // a.last is inclusive and e.hi is exclusive, hence >=. The first entry that does not fit ends
    // the check, so the order of the list decides which one the message names.
    if (a.first < e.lo || a.last >= e.hi)
      throw CheckError(std::string(name) + ": " + (a.write ? "writes " : "reads ") +
                       BufferName(a.buffer) + " voxels " + Range(a.first, a.last) + " (" +
                       a.params + ") outside the buffer [" + std::to_string(e.lo) + ", " +
                       std::to_string(e.hi) + ")");
  }
}

void CheckTwoStage(const char* name, const std::vector<Access>& accesses, Extent dst,
                   Extent tmp, Extent vol) {
  Check(name, accesses, dst, {}, tmp, vol);
  CheckLink(name, accesses);
}

namespace {
// The two-stage reformats: every extent, then the link between the stages.
template <class P, class Call>
int32_t CheckedTwoStage(const char* name, Call call, int16_t* dst, Extent de, int16_t* tmp,
                        Extent te, const int16_t* vol, Extent ve, const P* p) {
  CheckTwoStage(name, AccessesOf(*p), de, te, ve);
  return call(dst, tmp, vol, p);
}
}  // namespace

int32_t CheckedMprMag(int16_t* dst, Extent de, int16_t* src, Extent se, const MprMagParams* p) {
  // The extents are counted in voxels from the pointers passed on to the kernel, so each one has
  // to describe the pointer beside it.
  Check("MprMag", AccessesOf(*p), de, se);
  return MprMag(dst, src, p);
}
int32_t CheckedMprMagA(int16_t* dst, Extent de, int16_t* src, Extent se, const MprMagAParams* p) {
  Check("MprMagA", AccessesOf(*p), de, se);
  return MprMagA(dst, src, p);
}
int32_t CheckedMprMagZ(int16_t* dst, Extent de, const int16_t* src, Extent se,
                       const MprMagZParams* p) {
  Check("MprMagZ", AccessesOf(*p), de, se);
  return MprMagZ(dst, src, p);
}
int32_t CheckedMprSagiCoro(int16_t* dst, Extent de, int16_t* tmp, Extent te, const int16_t* vol,
                           Extent ve, const MprSagiCoroParams* p) {
  return CheckedTwoStage("MprSagiCoro", MprSagiCoro, dst, de, tmp, te, vol, ve, p);
}
int32_t CheckedMprOblAxial(int16_t* dst, Extent de, int16_t* tmp, Extent te, const int16_t* vol,
                           Extent ve, const MprOblAxialParams* p) {
  return CheckedTwoStage("MprOblAxial", MprOblAxial, dst, de, tmp, te, vol, ve, p);
}
int32_t CheckedMprOblSagiCoro(int16_t* dst, Extent de, const int16_t* vol, Extent ve,
                              const MprOblSagiCoroParams* p) {
  // The list for this reformat names only dst and vol, so the default extents given for src and
  // tmp are not consulted.
  Check("MprOblSagiCoro", AccessesOf(*p), de, {}, {}, ve);
  return MprOblSagiCoro(dst, vol, p);
}
int32_t CheckedCurveMprAxial(int16_t* dst, Extent de, int16_t* tmp, Extent te, const int16_t* vol,
                             Extent ve, const CurveMprAxialParams* p) {
  return CheckedTwoStage("CurveMprAxial", CurveMprAxial, dst, de, tmp, te, vol, ve, p);
}
int32_t CheckedMemClear(int16_t* dst, Extent de, int32_t dstOffset, int32_t width, int32_t height,
                        int32_t dstPitch, int32_t value) {
  // Nothing but dst is touched, so the source extent is left at its default.
  Check("MemClear", MemClearAccesses(dstOffset, width, height, dstPitch), de, {});
  return MemClear(dst, dstOffset, width, height, dstPitch, value);
}
int32_t CheckedMemToMem(int16_t* dst, Extent de, const int16_t* src, Extent se, int32_t dstOffset,
                        int32_t srcOffset, int32_t dstPitch, int32_t srcPitch, int32_t width,
                        int32_t height) {
  Check("MemToMem", MemToMemAccesses(dstOffset, srcOffset, dstPitch, srcPitch, width, height), de,
        se);
  return MemToMem(dst, src, dstOffset, srcOffset, dstPitch, srcPitch, width, height);
}
int32_t CheckedMemToMemT(int16_t* dst, Extent de, const int16_t* src, Extent se,
                         int32_t dstOffset, int32_t srcOffset, int32_t dstPitch, int32_t srcPitch,
                         int32_t width, int32_t height, int32_t srcElementStep,
                         int32_t srcRowStep) {
  Check("MemToMemT",
        MemToMemTAccesses(dstOffset, srcOffset, dstPitch, width, height, srcElementStep,
                          srcRowStep),
        de, se);
  return MemToMemT(dst, src, dstOffset, srcOffset, dstPitch, srcPitch, width, height,
                   srcElementStep, srcRowStep);
}
int32_t CheckedCurveMprSaCo(int16_t* dst, Extent de, const int16_t* vol, Extent ve,
                            const CurveMprSaCoParams* p) {
  Check("CurveMprSaCo", AccessesOf(*p), de, {}, {}, ve);
  return CurveMprSaCo(dst, vol, p);
}

}  // namespace tarvelin::toolkit
