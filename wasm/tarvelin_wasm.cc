// The C surface of the browser module, called by tarvelin.js: volumes with
// their geometry, views rendered through the toolkit's ViewRequest (the same
// planning and checked calls as the native command and server), windowing to
// 8-bit grey or RGBA. Every function that can fail returns 0 (or a null
// pointer) and leaves a one-line message for tv_last_error(); no exception
// crosses into JavaScript.
#include <emscripten/emscripten.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <chrono>
#include <exception>
#include <map>
#include <memory>
#include <new>
#include <string>

#include "core/dispatch.h"
#include "tarvelin/display.h"
#include "tarvelin/geometry.h"
#include "tarvelin/phantom.h"
#include "tarvelin/render.h"
#include "tarvelin/view.h"
#include "frame_protocol.h"
#include "request_slots.h"

using tarvelin::toolkit::Image;
using tarvelin::toolkit::Volume;

namespace {

std::string g_error;

template <class F>
auto Guard(F&& f) -> decltype(f()) {
  try {
    g_error.clear();
    return f();
  } catch (const std::bad_alloc&) {
    g_error = "out of memory";
  } catch (const std::exception& e) {
    g_error = e.what();
  }
  return {};
}

bool Fail(const std::string& message) {
  g_error = message;
  return false;
}

using tarvelin::wasm::WholeInRange;

// Threads a render takes (the calling one included): 1 without threads; in
// the threaded build what tv_set_threads last set, at most g_max_threads
// (the workers the module was loaded with, plus this thread).
int g_threads = 1;
#ifdef TARVELIN_WASM_THREADS
int g_max_threads = 1;
#endif

}  // namespace

extern "C" {

EMSCRIPTEN_KEEPALIVE const char* tv_last_error() { return g_error.c_str(); }

// "simd128" or "scalar": the kernel level this module runs.
EMSCRIPTEN_KEEPALIVE const char* tv_level() {
  return tarvelin::Kernels().level == tarvelin::CpuLevel::kScalar ? "scalar" : "simd128";
}

// How many threads a render takes.
EMSCRIPTEN_KEEPALIVE int tv_threads() { return g_threads; }

// Sets the threads of every later render, from 1 to max: the browser module
// starts max - 1 workers as it loads (tarvelin.js), and a first call with max
// sets the limit. A call past it returns 0. The band pool's threads are
// started here, not in the first render that needs them.
EMSCRIPTEN_KEEPALIVE int tv_set_threads(int32_t threads, int32_t max) {
#ifdef TARVELIN_WASM_THREADS
  if (g_max_threads == 1 && max > 1) g_max_threads = max;
  if (threads < 1 || threads > g_max_threads)
    return Fail("threads must be from 1 to " + std::to_string(g_max_threads));
  g_threads = threads;
  if (threads > 1)
    tarvelin::toolkit::ForEachBand(threads, threads, threads, [](int, int32_t, int32_t) {});
  return 1;
#else
  (void)max;
  if (threads != 1) return Fail("this build renders with one thread");
  return 1;
#endif
}

// A zero-filled volume; geometry = spacing[3], origin[3], direction[9]
// (direction[3 * r + c]: component r of axis c).
EMSCRIPTEN_KEEPALIVE Volume* tv_volume_new(double w, double h, double s, const double* geometry) {
  return Guard([&]() -> Volume* {
    const double max = 2147483647;
    if (!WholeInRange(w, 1, max) || !WholeInRange(h, 1, max) || !WholeInRange(s, 1, max)) {
      Fail("volume size must be three whole numbers of at least 1");
      return nullptr;
    }
    // 2 bytes a voxel within the 2 GiB of a 32-bit WebAssembly memory, with
    // room for the frames.
    if (w * h * s > 1.0 * (1u << 30) - (1u << 26)) {
      Fail("volume of " + std::to_string(int64_t(w * h * s)) +
           " voxels is too large for WebAssembly memory");
      return nullptr;
    }
    for (int i = 0; i < 3; ++i)
      if (!(std::isfinite(geometry[i]) && geometry[i] > 0)) {
        Fail("voxel spacing must be three positive numbers");
        return nullptr;
      }
    for (int i = 3; i < 15; ++i)
      if (!std::isfinite(geometry[i])) {
        Fail("volume origin and direction must be finite numbers");
        return nullptr;
      }
    tarvelin::toolkit::Mat3 dir;
    for (int r = 0; r < 3; ++r)
      for (int c = 0; c < 3; ++c) dir[size_t(r)][size_t(c)] = geometry[6 + 3 * r + c];
    return new Volume({int32_t(w), int32_t(h), int32_t(s)},
                      {geometry[0], geometry[1], geometry[2]},
                      {geometry[3], geometry[4], geometry[5]}, dir);
  });
}

EMSCRIPTEN_KEEPALIVE int16_t* tv_volume_voxels(Volume* v) { return v->data(); }

// Positions (mm along the stack axis, from slice 0) of every slice, strictly
// increasing; count 0 returns to even spacing.
EMSCRIPTEN_KEEPALIVE int tv_volume_set_slice_positions(Volume* v, const double* p, int32_t count) {
  return Guard([&]() -> int {
    if (count == 0) {
      v->setSlicePositions({});
      return 1;
    }
    if (count != v->slices())
      return Fail("slice positions: " + std::to_string(count) + " given for " +
                  std::to_string(v->slices()) + " slices");
    for (int32_t k = 0; k < count; ++k)
      if (!std::isfinite(p[k]) || (k > 0 && !(p[k] > p[k - 1])))
        return Fail("slice positions must be finite and strictly increasing");
    v->setSlicePositions(std::vector<double>(p, p + count));
    return 1;
  });
}

EMSCRIPTEN_KEEPALIVE void tv_volume_free(Volume* v) { delete v; }

// The built-in phantom (the command's default volume) at the given size and
// spacing.
EMSCRIPTEN_KEEPALIVE Volume* tv_phantom(double w, double h, double s, double sx, double sy,
                                        double sz) {
  return Guard([&]() -> Volume* {
    if (!WholeInRange(w, 2, 4096) || !WholeInRange(h, 2, 4096) || !WholeInRange(s, 2, 4096)) {
      Fail("phantom size must be three whole numbers from 2 to 4096");
      return nullptr;
    }
    if (!(sx > 0 && sy > 0 && sz > 0 && std::isfinite(sx) && std::isfinite(sy) &&
          std::isfinite(sz))) {
      Fail("voxel spacing must be three positive numbers");
      return nullptr;
    }
    tarvelin::toolkit::PhantomOptions o;
    o.size = {int32_t(w), int32_t(h), int32_t(s)};
    o.spacing = {sx, sy, sz};
    return new Volume(tarvelin::toolkit::MakePhantom(o));
  });
}

}  // extern "C"

namespace {

// A rendered view, with where it lies in the patient when asked for (or,
// for a viewer frame, its X-Tarvelin-Frame header) and its 8-bit form when
// the request asked for one.
struct Rendered {
  Image image;
  std::string geometry;  // JSON, or empty
  std::vector<uint8_t> gray;
};

// Window/level of count pixels into out, 1 (grey) or 4 (RGBA) bytes each.
void WindowInto(const int16_t* pixels, int32_t count, double width, double level, uint8_t* out,
                int32_t channels) {
  static uint8_t lut[65536];
  static double lutWidth = 0, lutLevel = 0;  // width 0: not built
  if (width != lutWidth || level != lutLevel) {
    const double lo = level - width / 2;
    for (int32_t v = -32768; v < 32768; ++v) {
      const double g = std::floor((v - lo) * 255.0 / width + 0.5);
      lut[v + 32768] = static_cast<uint8_t>(std::clamp(g, 0.0, 255.0));
    }
    lutWidth = width;
    lutLevel = level;
  }
  if (channels == 1) {
    for (int32_t i = 0; i < count; ++i) out[i] = lut[pixels[i] + 32768];
  } else {
    // Little-endian RGBA: grey in the three colour bytes, 255 alpha.
    for (int32_t i = 0; i < count; ++i) {
      const uint32_t p = 0xff000000u | lut[pixels[i] + 32768] * 0x010101u;
      std::memcpy(out + 4 * size_t(i), &p, 4);
    }
  }
}

}  // namespace

extern "C" {

// Renders one view. kind: a view kind name; slots: kSlotCount numbers (NaN:
// unset); curve: pointCount (x, y) pairs in mm; geometry != 0 also gives the
// view's patient geometry (tv_image_geometry).
EMSCRIPTEN_KEEPALIVE Rendered* tv_render(const Volume* v, const char* kind, const double* slots,
                                         const double* curve, int32_t pointCount,
                                         int32_t geometry) {
  return Guard([&]() -> Rendered* {
    using namespace tarvelin::toolkit;
    ViewRequest r = tarvelin::wasm::RequestFromSlots(kind, slots, curve, pointCount);
    r.threads = g_threads;
    auto out = std::make_unique<Rendered>();
    out->image = RenderView(*v, r);
    if (geometry != 0) out->geometry = GeometryJson(GeometryOf(*v, PlanView(*v, r)));
    return out.release();
  });
}

// A frame of the viewer (`tarvelin view`): the same query parameters,
// parsed, planned and rendered by the server's own code (viewer/frames),
// with the server's X-Tarvelin-Frame header as the geometry. params: the
// query's names and values, each followed by a newline.
EMSCRIPTEN_KEEPALIVE Rendered* tv_view_frame(const Volume* v, const char* params) {
  return Guard([&]() -> Rendered* {
    std::multimap<std::string, std::string> q;
    std::string text(params), name;
    bool haveName = false;
    size_t start = 0;
    for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
      std::string item = text.substr(start, nl - start);
      if (haveName) q.emplace(name, std::move(item));
      else name = std::move(item);
      haveName = !haveName;
    }
    const tarvelin::viewer::FrameRequest r = tarvelin::viewer::ParseFrameRequest(q);
    const auto t0 = std::chrono::steady_clock::now();
    tarvelin::viewer::RenderedFrame f = tarvelin::viewer::RenderFrame(*v, r, g_threads);
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    auto out = std::make_unique<Rendered>();
    out->geometry = tarvelin::viewer::FrameHeaderJson(f, r, ms);
    if (r.format == "u8") {
      out->gray.resize(f.image.pixels.size());
      WindowInto(f.image.pixels.data(), int32_t(f.image.pixels.size()), r.window.width,
                 r.window.level, out->gray.data(), 1);
    }
    out->image = std::move(f.image);
    return out.release();
  });
}

EMSCRIPTEN_KEEPALIVE const uint8_t* tv_image_gray(const Rendered* r) {
  return r->gray.empty() ? nullptr : r->gray.data();
}

EMSCRIPTEN_KEEPALIVE int32_t tv_image_width(const Rendered* r) { return r->image.width; }
EMSCRIPTEN_KEEPALIVE int32_t tv_image_height(const Rendered* r) { return r->image.height; }
EMSCRIPTEN_KEEPALIVE double tv_image_spacing_x(const Rendered* r) { return r->image.spacingX; }
EMSCRIPTEN_KEEPALIVE double tv_image_spacing_y(const Rendered* r) { return r->image.spacingY; }
EMSCRIPTEN_KEEPALIVE const int16_t* tv_image_pixels(const Rendered* r) {
  return r->image.pixels.data();
}
EMSCRIPTEN_KEEPALIVE const char* tv_image_geometry(const Rendered* r) { return r->geometry.c_str(); }
EMSCRIPTEN_KEEPALIVE void tv_image_free(Rendered* r) { delete r; }

// Window/level to 8 bits exactly as the toolkit's ApplyWindow: values at or
// below level - width/2 give 0, at or above level + width/2 give 255, linear
// between, rounded to nearest. channels 1 writes grey, 4 writes RGBA with
// opaque alpha (ImageData). The mapping of all 65536 values is kept for the
// last window, so a frame costs one look-up a pixel.
// The window a volume opens with when none is asked for: the toolkit's
// DefaultWindow, the one function the command, the viewer and Python use
// (the file's window unless it saturates most of the body, the brain preset
// for CT in Hounsfield units, else the automatic window inside the body).
// `modality`, `hounsfield` and the file's window (width <= 0: none) are what
// the file said. Writes width and level to out[0..1]; returns where the
// window came from, or null.
EMSCRIPTEN_KEEPALIVE const char* tv_default_window(Volume* v, const char* modality,
                                                   int32_t hounsfield, double fileWidth,
                                                   double fileLevel, double* out) {
  static std::string why;
  return Guard([&]() -> const char* {
    // What the file said is the caller's; the module's volumes carry none.
    v->acquisition.modality = modality;
    v->acquisition.hounsfield = hounsfield != 0;
    v->acquisition.voiWidth = fileWidth;
    v->acquisition.voiLevel = fileLevel;
    const tarvelin::toolkit::Window w = tarvelin::toolkit::DefaultWindow(*v, &why);
    v->acquisition = {};
    out[0] = w.width;
    out[1] = w.level;
    return why.c_str();
  });
}

EMSCRIPTEN_KEEPALIVE int tv_window(const int16_t* pixels, int32_t count, double width,
                                   double level, uint8_t* out, int32_t channels) {
  if (!(width > 0 && std::isfinite(width) && std::isfinite(level)))
    return Fail("window width must be positive and level finite");
  WindowInto(pixels, count, width, level, out, channels);
  return 1;
}

}  // extern "C"
