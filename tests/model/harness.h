// Test helpers shared by the table tests and the randomized tests:
//  - Impl: the eleven functions behind one set of plain pointers, so a table
//    of cases can run against the library's exports and against the model.
//  - Canvas: a voxel buffer with canary margins on both sides, so a write
//    outside the voxels a case names is seen.
//  - SameVoxels: compares two whole buffers (margins included) and reports
//    the first differences by index relative to the buffer's data start.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "model/model.h"
#include "tarvelin.h"
#include "tarvelin.hpp"

namespace tarvelin::test {

struct Impl {
  const char* name;
  int32_t (*mprMagZ)(int16_t*, const int16_t*, const MprMagZParams*);
  int32_t (*mprSagiCoro)(int16_t*, int16_t*, const int16_t*, const MprSagiCoroParams*);
  int32_t (*mprOblAxial)(int16_t*, int16_t*, const int16_t*, const MprOblAxialParams*);
  int32_t (*mprOblSagiCoro)(int16_t*, const int16_t*, const MprOblSagiCoroParams*);
  int32_t (*curveMprAxial)(int16_t*, int16_t*, const int16_t*, const CurveMprAxialParams*);
  int32_t (*curveMprSaCo)(int16_t*, const int16_t*, const CurveMprSaCoParams*);
  int32_t (*mprMag)(int16_t*, int16_t*, const MprMagParams*);
  int32_t (*mprMagA)(int16_t*, int16_t*, const MprMagAParams*);
  int32_t (*memClear)(int16_t*, int32_t, int32_t, int32_t, int32_t, int32_t);
  int32_t (*memToMem)(int16_t*, const int16_t*, int32_t, int32_t, int32_t, int32_t, int32_t,
                      int32_t);
  int32_t (*memToMemT)(int16_t*, const int16_t*, int32_t, int32_t, int32_t, int32_t, int32_t,
                       int32_t, int32_t, int32_t);
};

// The exports, wrapped so that their calling convention does not leak into
// the pointer types.
inline const Impl& LibraryImpl() {
  static const Impl impl{
      "library",
      [](int16_t* d, const int16_t* s, const MprMagZParams* p) { return ::MprMagZ(d, s, p); },
      [](int16_t* d, int16_t* t, const int16_t* v, const MprSagiCoroParams* p) {
        return ::MprSagiCoro(d, t, v, p);
      },
      [](int16_t* d, int16_t* t, const int16_t* v, const MprOblAxialParams* p) {
        return ::MprOblAxial(d, t, v, p);
      },
      [](int16_t* d, const int16_t* v, const MprOblSagiCoroParams* p) {
        return ::MprOblSagiCoro(d, v, p);
      },
      [](int16_t* d, int16_t* t, const int16_t* v, const CurveMprAxialParams* p) {
        return ::CurveMprAxial(d, t, v, p);
      },
      [](int16_t* d, const int16_t* v, const CurveMprSaCoParams* p) {
        return ::CurveMprSaCo(d, v, p);
      },
      [](int16_t* d, int16_t* s, const MprMagParams* p) { return ::MprMag(d, s, p); },
      [](int16_t* d, int16_t* s, const MprMagAParams* p) { return ::MprMagA(d, s, p); },
      [](int16_t* d, int32_t o, int32_t w, int32_t h, int32_t pitch, int32_t v) {
        return ::MemClear(d, o, w, h, pitch, v);
      },
      [](int16_t* d, const int16_t* s, int32_t a, int32_t b, int32_t c, int32_t e, int32_t w,
         int32_t h) { return ::MemToMem(d, s, a, b, c, e, w, h); },
      [](int16_t* d, const int16_t* s, int32_t a, int32_t b, int32_t c, int32_t e, int32_t w,
         int32_t h, int32_t se, int32_t sr) { return ::MemToMemT(d, s, a, b, c, e, w, h, se, sr); },
  };
  return impl;
}

inline const Impl& ModelImpl() {
  static const Impl impl{
      "model",          model::MprMagZ,      model::MprSagiCoro, model::MprOblAxial,
      model::MprOblSagiCoro, model::CurveMprAxial, model::CurveMprSaCo, model::MprMag,
      model::MprMagA,   model::MemClear,     model::MemToMem,    model::MemToMemT,
  };
  return impl;
}

inline std::vector<const Impl*> BothImpls() { return {&LibraryImpl(), &ModelImpl()}; }

// Canary value of the margins: an unlikely voxel, distinct from every value
// the table cases produce.
constexpr int16_t kCanary = -12345;

class Canvas {
 public:
  explicit Canvas(size_t voxels, int16_t fill = 0, size_t margin = 24)
      : margin_(margin), all_(voxels + 2 * margin, kCanary) {
    for (size_t i = 0; i < voxels; ++i) all_[margin + i] = fill;
  }
  Canvas(const std::vector<int16_t>& content, size_t margin = 24)
      : margin_(margin), all_(content.size() + 2 * margin, kCanary) {
    for (size_t i = 0; i < content.size(); ++i) all_[margin + i] = content[i];
  }
  int16_t* data() { return all_.data() + margin_; }
  const int16_t* data() const { return all_.data() + margin_; }
  size_t size() const { return all_.size() - 2 * margin_; }
  size_t margin() const { return margin_; }
  int16_t& operator[](size_t i) { return all_[margin_ + i]; }
  int16_t operator[](size_t i) const { return all_[margin_ + i]; }
  const std::vector<int16_t>& all() const { return all_; }
  std::vector<int16_t> content() const {
    return std::vector<int16_t>(all_.begin() + static_cast<std::ptrdiff_t>(margin_),
                                all_.end() - static_cast<std::ptrdiff_t>(margin_));
  }

 private:
  size_t margin_;
  std::vector<int16_t> all_;
};

// Whole-buffer comparison, margins included.
inline ::testing::AssertionResult SameVoxels(const Canvas& got, const Canvas& want) {
  if (got.all().size() != want.all().size() || got.margin() != want.margin())
    return ::testing::AssertionFailure() << "buffer shapes differ";
  std::ostringstream os;
  int shown = 0;
  size_t diffs = 0;
  for (size_t i = 0; i < got.all().size(); ++i) {
    if (got.all()[i] == want.all()[i]) continue;
    ++diffs;
    if (shown < 8) {
      const long long at = static_cast<long long>(i) - static_cast<long long>(got.margin());
      os << "\n  [" << at << "] got " << got.all()[i] << ", want " << want.all()[i];
      ++shown;
    }
  }
  if (diffs == 0) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << diffs << " voxel(s) differ (index from data start):"
                                       << os.str();
}

// Expected buffer: `base` with `values` written from index `at` on with
// stride `stride`.
inline Canvas WithRun(Canvas base, size_t at, const std::vector<int16_t>& values,
                      std::ptrdiff_t stride = 1) {
  for (size_t n = 0; n < values.size(); ++n)
    base[static_cast<size_t>(static_cast<std::ptrdiff_t>(at) + static_cast<std::ptrdiff_t>(n) * stride)] =
        values[n];
  return base;
}

}  // namespace tarvelin::test
