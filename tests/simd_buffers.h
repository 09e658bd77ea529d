// Buffers for testing vector forms against the reference: voxel patterns,
// index spans, buffer pairs filled alike, twin guarded buffers (one for each
// form) and record arrays placed against an inaccessible page.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <random>

#include "guard_buffer.h"

namespace tarvelin::test {

enum class Pattern { kRandom, kExtremes, kRamp };
constexpr Pattern kPatterns[] = {Pattern::kRandom, Pattern::kExtremes, Pattern::kRamp};

inline int16_t Voxel(Pattern pattern, std::mt19937& rng, int64_t i) {
  switch (pattern) {
    case Pattern::kRandom: return static_cast<int16_t>(rng() & 0xFFFF);
    case Pattern::kExtremes: return (i & 1) ? int16_t{32767} : int16_t{-32768};
    case Pattern::kRamp: break;
  }
  return static_cast<int16_t>(i * 7 - 1000);
}

// Index range [lo, hi) of the voxels a call touches. Relative to a buffer
// pointer it starts as [0, 0), holding 0 so the pointer itself lies inside
// the allocation; over two buffers in one index space it starts as the span
// of their base indices.
struct Span {
  int64_t lo = 0, hi = 0;
  void Add(int64_t i) {
    lo = std::min(lo, i);
    hi = std::max(hi, i + 1);
  }
  size_t size() const { return static_cast<size_t>(hi - lo); }
};

// Two buffers filled alike from `seed`: random voxels with 32767 and -32768
// at every fourth; `runs`: long runs of 32767 and of -32768 instead (whose
// blends reach 32768, stored as -32768).
inline void FillAlike(GuardBuffer& a, GuardBuffer& b, uint32_t seed, bool runs = false) {
  std::mt19937 rng(seed);
  for (size_t i = 0; i < a.size(); ++i) {
    auto v = static_cast<int16_t>(i % 4 == 1 ? (i & 8 ? 32767 : -32768) : int(rng() & 0xFFFF));
    if (runs) v = (i / 50) % 2 ? int16_t{32767} : int16_t{-32768};
    a[i] = b[i] = v;
  }
}

// A pair of identical guarded buffers covering a span, one for the reference
// and one for the form under test.
struct Twin {
  explicit Twin(const Span& s) : span(s), ref(s.size()), out(s.size()) {}
  int16_t* Ref() { return ref.data() - span.lo; }
  int16_t* Out() { return out.data() - span.lo; }
  void Fill(Pattern pattern, uint32_t seed) {
    std::mt19937 rng(seed);
    for (size_t i = 0; i < ref.size(); ++i)
      ref[i] = out[i] = Voxel(pattern, rng, static_cast<int64_t>(i));
  }
  // Index of the first differing element, or -1.
  int64_t Mismatch() const {
    for (size_t i = 0; i < ref.size(); ++i)
      if (ref.data()[i] != out.data()[i]) return static_cast<int64_t>(i) + span.lo;
    return -1;
  }
  Span span;
  GuardBuffer ref, out;
};

// `n` records of T at the very end of a guarded buffer.
template <typename T>
struct GuardedRecords {
  explicit GuardedRecords(size_t n)
      : count(n), buf(std::max<size_t>(n, 1) * sizeof(T) / sizeof(int16_t)) {}
  T* data() {
    return reinterpret_cast<T*>(buf.data() + (buf.size() - count * sizeof(T) / sizeof(int16_t)));
  }
  size_t count;
  GuardBuffer buf;
};

}  // namespace tarvelin::test
