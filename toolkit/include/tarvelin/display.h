// Display: window/level to 8-bit grey and PNG files.
#ifndef TARVELIN_TOOLKIT_DISPLAY_H_
#define TARVELIN_TOOLKIT_DISPLAY_H_

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "tarvelin/render.h"

namespace tarvelin::toolkit {

// A failure to write an output file; what() is one line for the user.
class OutputError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct Window {
  double width = 400;  // HU
  double level = 40;   // HU
};
// Presets: brain 80/40, bone 1800/400, lung 1500/-600, soft 400/40 (width/level).
std::optional<Window> WindowPreset(const std::string& name);
// "brain", "bone", "lung", "soft", or "WIDTH,LEVEL" (width > 0). Throws
// std::invalid_argument with a one-line message otherwise.
Window ParseWindow(const std::string& text);

// A window from the volume's histogram: the 0.5th to 99.5th percentile of
// the voxels inside the body (above the background: the lowest 2 % of the
// value range), width at least 1 (a constant volume gives width 1 at its
// value).
Window AutoWindow(const Volume& volume);
// The share (0..1) of the body's voxels from its 0.5th percentile up that
// `window` shows at full black or full white.
double SaturatedShare(const Volume& volume, const Window& window);
// The window a volume is shown with when none is asked for, the one the
// command, the viewer, the page's module and Python all start from: the
// file's own (DICOM Window Width/Center, the median over the slices) unless
// it saturates more than half of the body, else the brain preset for CT in
// Hounsfield units, else AutoWindow. `why` (optional) receives where it came
// from, and why a file window was set aside.
Window DefaultWindow(const Volume& volume, std::string* why = nullptr);
// ParseWindow, plus "auto" (AutoWindow) and "" (DefaultWindow).
Window ResolveWindow(const std::string& text, const Volume& volume, std::string* why = nullptr);

// 8-bit grey image.
struct Gray8 {
  int32_t width = 0, height = 0;
  std::vector<uint8_t> pixels;
};
// v <= level - width/2 gives 0, v >= level + width/2 gives 255, linear between
// (rounded to nearest).
Gray8 ApplyWindow(const Image& image, const Window& window);

// Places images side by side, top-aligned, `gap` pixels apart, on `background`.
Gray8 SideBySide(const std::vector<Gray8>& images, int32_t gap = 4, uint8_t background = 0);
// Writes a small upper-case label (A-Z, 0-9, space, '-') at (x, y), `scale`
// pixels per font dot.
void DrawLabel(Gray8& image, int32_t x, int32_t y, const std::string& text, int32_t scale = 2,
               uint8_t value = 255);

// The largest PNG the writer makes: libpng's own limit per side (its
// PNG_USER_WIDTH_MAX / HEIGHT_MAX) and 2^31 - 1 pixels in all (the image is
// encoded in memory). PngSizeProblem says why a width x height image is
// over them ("" when it is not), so a caller can refuse before it copies
// the pixels.
constexpr int64_t kMaxPngSide = 1000000;
constexpr int64_t kMaxPngPixels = (int64_t(1) << 31) - 1;
std::string PngSizeProblem(int64_t width, int64_t height);

// Writes an 8-bit grey PNG through an OutputFile (output_file.h): a regular
// file is replaced only by a complete one, a device or FIFO is written in
// place, anything else is refused. Throws OutputError (an empty image, or
// one over the limits above, too).
void WritePng(const std::string& path, const Gray8& image);
// Writes a text file the same way (temporary name, then renamed).
void WriteTextFile(const std::string& path, const std::string& text);
// Reads an 8-bit grey PNG (for tests and checks). Throws OutputError.
Gray8 ReadPng(const std::string& path);

}  // namespace tarvelin::toolkit

#endif  // TARVELIN_TOOLKIT_DISPLAY_H_
