#include "tarvelin/display.h"
#include "tarvelin/output_file.h"

#include <png.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>

namespace tarvelin::toolkit {

Gray8 SideBySide(const std::vector<Gray8>& images, int32_t gap, uint8_t background) {
  Gray8 out;
  for (size_t i = 0; i < images.size(); ++i) {
    // The gap is counted between images only, not before the first.
    out.width += images[i].width + (i ? gap : 0);
    out.height = std::max(out.height, images[i].height);
  }
  out.pixels.assign(size_t(out.width) * size_t(out.height), background);
  int32_t x0 = 0;
  // Images are aligned at the top; below a shorter one the background shows.
  for (const Gray8& im : images) {
    for (int32_t y = 0; y < im.height; ++y)
      std::memcpy(&out.pixels[size_t(y) * size_t(out.width) + size_t(x0)],
                  &im.pixels[size_t(y) * size_t(im.width)], size_t(im.width));
    x0 += im.width + gap;
  }
  return out;
}

namespace {
// 5x7 dots per glyph, one row per entry, bit 4 the leftmost dot.
const std::map<char, std::array<uint8_t, 7>>& Font() {
  // In 'A' the first row, 14, is 01110 and the second, 17, is 10001. The table has no lower-case
  // letters and no space. It is built once, on the first call.
  static const std::map<char, std::array<uint8_t, 7>> f = {
      {'A', {14, 17, 17, 31, 17, 17, 17}}, {'B', {30, 17, 17, 30, 17, 17, 30}},
      {'C', {14, 17, 16, 16, 16, 17, 14}}, {'D', {30, 17, 17, 17, 17, 17, 30}},
      {'E', {31, 16, 16, 30, 16, 16, 31}}, {'G', {14, 17, 16, 23, 17, 17, 15}},
      {'I', {14, 4, 4, 4, 4, 4, 14}},      {'L', {16, 16, 16, 16, 16, 16, 31}},
      {'N', {17, 25, 21, 19, 17, 17, 17}}, {'O', {14, 17, 17, 17, 17, 17, 14}},
      {'Q', {14, 17, 17, 17, 21, 18, 13}}, {'R', {30, 17, 17, 30, 20, 18, 17}},
      {'S', {15, 16, 16, 14, 1, 1, 30}},   {'T', {31, 4, 4, 4, 4, 4, 4}},
      {'U', {17, 17, 17, 17, 17, 17, 14}}, {'V', {17, 17, 17, 17, 17, 10, 4}},
      {'X', {17, 17, 10, 4, 10, 17, 17}},  {'-', {0, 0, 0, 31, 0, 0, 0}},
      {'F', {31, 16, 16, 30, 16, 16, 16}}, {'H', {17, 17, 17, 31, 17, 17, 17}},
      {'J', {7, 2, 2, 2, 2, 18, 12}},      {'K', {17, 18, 20, 24, 20, 18, 17}},
      {'M', {17, 27, 21, 21, 17, 17, 17}}, {'P', {30, 17, 17, 30, 16, 16, 16}},
      {'W', {17, 17, 17, 21, 21, 21, 10}}, {'Y', {17, 17, 10, 4, 4, 4, 4}},
      {'Z', {31, 1, 2, 4, 8, 16, 31}},     {'0', {14, 17, 19, 21, 25, 17, 14}},
      {'1', {4, 12, 4, 4, 4, 4, 14}},      {'2', {14, 17, 1, 2, 4, 8, 31}},
      {'3', {31, 2, 4, 2, 1, 17, 14}},     {'4', {2, 6, 10, 18, 31, 2, 2}},
      {'5', {31, 16, 30, 1, 1, 17, 14}},   {'6', {6, 8, 16, 30, 17, 17, 14}},
      {'7', {31, 1, 2, 4, 8, 8, 8}},       {'8', {14, 17, 17, 14, 17, 17, 14}},
      {'9', {14, 17, 17, 15, 1, 2, 12}},   {'.', {0, 0, 0, 0, 0, 12, 12}},
  };
  return f;
}
}  // namespace

void DrawLabel(Gray8& image, int32_t x, int32_t y, const std::string& text, int32_t scale,
               uint8_t value) {
  for (size_t c = 0; c < text.size(); ++c) {
    auto it = Font().find(text[c]);
    // A character without a glyph draws nothing but still takes up its cell, since positions
    // follow from c. This is how a space works.
    if (it == Font().end()) continue;
    for (int32_t r = 0; r < 7; ++r)
      for (int32_t d = 0; d < 5; ++d) {
        if (!(it->second[size_t(r)] & (16 >> d))) continue;
        for (int32_t sy = 0; sy < scale; ++sy)
          for (int32_t sx = 0; sx < scale; ++sx) {
            // A cell is 6 dots wide, 5 for the glyph and 1 as spacing, so at scale 2 the next
            // character starts 12 pixels further right.
            const int32_t px = x + (int32_t(c) * 6 + d) * scale + sx, py = y + r * scale + sy;
            // Clipping is done per pixel, so a label may hang over any edge or lie wholly outside.
            if (px >= 0 && py >= 0 && px < image.width && py < image.height)
              image.pixels[size_t(py) * size_t(image.width) + size_t(px)] = value;
          }
      }
  }
}

std::string PngSizeProblem(int64_t width, int64_t height) {
  const std::string size = std::to_string(width) + " x " + std::to_string(height);
  if (width <= 0 || height <= 0) return "empty image (" + size + ")";
  if (width > kMaxPngSide || height > kMaxPngSide)
    return "a " + size + " image is over the PNG writer's " + std::to_string(kMaxPngSide) +
           " pixels per side";
  if (width * height > kMaxPngPixels)
    return "a " + size + " image is over the PNG writer's " + std::to_string(kMaxPngPixels) +
           " pixels in all";
  return "";
}

void WritePng(const std::string& path, const Gray8& g) {
  if (g.width <= 0 || g.height <= 0) throw OutputError("cannot write " + path + ": empty image");
  if (const std::string problem = PngSizeProblem(g.width, g.height); !problem.empty())
    throw OutputError("cannot write " + path + ": " + problem);
  png_image im;
  std::memset(&im, 0, sizeof im);
  im.version = PNG_IMAGE_VERSION;
  im.width = png_uint_32(g.width);
  im.height = png_uint_32(g.height);
  im.format = PNG_FORMAT_GRAY;
  // Encoded in memory first (the size, then the bytes), so that the file
  // sees one checked write.
  png_alloc_size_t size = 0;
  bool ok = png_image_write_to_memory(&im, nullptr, &size, 0, g.pixels.data(), g.width, nullptr) != 0;
  std::vector<uint8_t> bytes(ok ? size_t(size) : 0);
  ok = ok && png_image_write_to_memory(&im, bytes.data(), &size, 0, g.pixels.data(), g.width,
                                       nullptr) != 0;
  const std::string pngMessage = im.message;
  png_image_free(&im);
  if (!ok) throw OutputError("cannot write " + path + ": " + pngMessage);
  WriteOutputFile(path, bytes.data(), size_t(size));
}

void WriteTextFile(const std::string& path, const std::string& text) {
  WriteOutputFile(path, text.data(), text.size());
}

Gray8 ReadPng(const std::string& path) {
  png_image im;
  std::memset(&im, 0, sizeof im);
  im.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&im, path.c_str()))
    throw OutputError("cannot read " + path + ": " + im.message);
  // Set after the header has been read and before the size is taken: PNG_IMAGE_SIZE depends on the
  // format, and libpng converts colour or deeper files to 8-bit gray accordingly.
  im.format = PNG_FORMAT_GRAY;
  Gray8 g;
  g.width = int32_t(im.width);
  g.height = int32_t(im.height);
  g.pixels.resize(PNG_IMAGE_SIZE(im));
  // A row stride of 0 asks for tightly packed rows, which matches the width * height layout of
  // Gray8.
  if (!png_image_finish_read(&im, nullptr, g.pixels.data(), 0, nullptr)) {
    const std::string m = im.message;
    png_image_free(&im);
    throw OutputError("cannot read " + path + ": " + m);
  }
  return g;
}

}  // namespace tarvelin::toolkit
