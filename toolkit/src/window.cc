// Windows: the presets, the window a volume opens with, the automatic window
// inside the body, and windowing to 8 bits. Apart from display.cc's PNG and
// drawing so that the browser module (which has no libpng) shares them.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <stdexcept>
#include <vector>

#include "tarvelin/display.h"

namespace tarvelin::toolkit {

std::optional<Window> WindowPreset(const std::string& name) {
  static const std::map<std::string, Window> kPresets = {
      {"brain", {80, 40}}, {"bone", {1800, 400}}, {"lung", {1500, -600}}, {"soft", {400, 40}}};
  auto it = kPresets.find(name);
  if (it == kPresets.end()) return std::nullopt;
  return it->second;
}

Window ParseWindow(const std::string& text) {
  if (auto w = WindowPreset(text)) return *w;
  const size_t comma = text.find(',');
  if (comma != std::string::npos) {
    try {
      size_t n1 = 0, n2 = 0;
      const std::string a = text.substr(0, comma), b = text.substr(comma + 1);
      Window w{std::stod(a, &n1), std::stod(b, &n2)};
      if (n1 == a.size() && n2 == b.size() && w.width > 0 && std::isfinite(w.width) &&
          std::isfinite(w.level))
        return w;
    } catch (const std::exception&) {
    }
  }
  throw std::invalid_argument("unknown window '" + text +
                              "' (brain, bone, lung, soft, or WIDTH,LEVEL with WIDTH > 0)");
}

namespace {

// The histogram of a volume's values and the part of it that is the body:
// everything above the lowest 2 % of the value range (air in CT, noise
// outside an MR head); a volume with nothing above that keeps every voxel.
struct BodyHistogram {
  std::vector<uint64_t> counts = std::vector<uint64_t>(65536, 0);  // by value + 32768
  int32_t from = 0, hi = 0;  // the body's bins
  uint64_t n = 0;            // voxels in them

  explicit BodyHistogram(const Volume& v) {
    for (int16_t x : v.voxels()) ++counts[size_t(int32_t(x) + 32768)];
    int32_t lo = 0;
    hi = 65535;
    while (!counts[size_t(lo)]) ++lo;
    while (!counts[size_t(hi)]) --hi;
    const int32_t body = lo + (hi - lo) / 50 + 1;
    for (int32_t b = body; b <= hi; ++b) n += counts[size_t(b)];
    from = n ? body : lo;
    if (!n)
      for (int32_t b = lo; b <= hi; ++b) n += counts[size_t(b)];
  }
  // The body's q-th quantile, as a voxel value.
  int32_t Percentile(double q) const {
    const uint64_t rank = uint64_t(std::floor(q * double(n - 1)));
    uint64_t seen = 0;
    for (int32_t b = from; b <= hi; ++b) {
      seen += counts[size_t(b)];
      if (seen > rank) return b - 32768;
    }
    return hi - 32768;
  }
};

Window AutoWindowOf(const BodyHistogram& h) {
  const int32_t p0 = h.Percentile(0.005), p1 = h.Percentile(0.995);
  const double width = std::max(1, p1 - p0);
  return {width, p0 + width / 2};
}

const char kAutomatic[] = "automatic: 0.5th to 99.5th percentile inside the body";

}  // namespace

Window AutoWindow(const Volume& v) {
  if (v.voxelCount() == 0) return {1, 0};
  return AutoWindowOf(BodyHistogram(v));
}

double SaturatedShare(const Volume& v, const Window& w) {
  if (v.voxelCount() == 0 || !(w.width > 0)) return 0;
  const BodyHistogram h(v);
  const int32_t p0 = h.Percentile(0.005);
  // ApplyWindow gives 0 below lo + w/510 and 255 from hi - w/510 on.
  const double black = w.level - w.width / 2 + w.width / 510, white = w.level + w.width / 2 - w.width / 510;
  uint64_t inside = 0, saturated = 0;
  for (int32_t b = std::max(h.from, p0 + 32768); b <= h.hi; ++b) {
    const uint64_t c = h.counts[size_t(b)];
    const double x = b - 32768;
    inside += c;
    if (x < black || x >= white) saturated += c;
  }
  return inside ? double(saturated) / double(inside) : 0;
}

Window DefaultWindow(const Volume& v, std::string* why) {
  const Acquisition& a = v.acquisition;
  if (a.voiWidth > 0 && std::isfinite(a.voiWidth) && std::isfinite(a.voiLevel)) {
    const Window file{a.voiWidth, a.voiLevel};
    // A file window that shows most of the body at full white or full black
    // is not a window to read the series with.
    const double share = SaturatedShare(v, file);
    if (share <= 0.5) {
      if (why) *why = "the file's own window";
      return file;
    }
    if (why) {
      char b[200];
      std::snprintf(b, sizeof b,
                    "%s (the file's window W %g L %g would show %.0f %% of the body at full white "
                    "or black)",
                    kAutomatic, file.width, file.level, share * 100);
      *why = b;
    }
    return AutoWindow(v);
  }
  if (a.modality == "CT" && a.hounsfield) {
    if (why) *why = "brain preset: CT in Hounsfield units";
    return *WindowPreset("brain");
  }
  if (why) *why = kAutomatic;
  return AutoWindow(v);
}

Window ResolveWindow(const std::string& text, const Volume& v, std::string* why) {
  if (text.empty()) return DefaultWindow(v, why);
  if (text == "auto") {
    if (why) *why = kAutomatic;
    return AutoWindow(v);
  }
  if (why) *why = "as asked";
  return ParseWindow(text);
}

Gray8 ApplyWindow(const Image& image, const Window& w) {
  Gray8 g;
  g.width = image.width;
  g.height = image.height;
  g.pixels.resize(image.pixels.size());
  const double lo = w.level - w.width / 2;
  for (size_t i = 0; i < image.pixels.size(); ++i) {
    const double v = std::floor((image.pixels[i] - lo) * 255.0 / w.width + 0.5);
    g.pixels[i] = static_cast<uint8_t>(std::clamp(v, 0.0, 255.0));
  }
  return g;
}

}  // namespace tarvelin::toolkit
