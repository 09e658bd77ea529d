// Native reference frames for the module's node tests: renders each request
// read from stdin with the native library and toolkit and writes the frame
// (and its windowed 8-bit form) or the error message, so the test can compare
// the WebAssembly build's frames with these byte for byte.
//
//   reference_frames OUTDIR phantom W H S SX SY SZ  < cases
//   reference_frames OUTDIR raw FILE W H S SX SY SZ < cases
// A case line, tab-separated: name, view kind, the request slots (space-
// separated, "nan" for unset), the curve (x y ... mm), window width, level.
// Writes OUTDIR/name.bin (int32 width, int32 height, int16 pixels, uint8
// windowed pixels; little-endian) and OUTDIR/name.json (the view's patient
// geometry), or OUTDIR/name.err (the one-line message).
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "request_slots.h"
#include "tarvelin/display.h"
#include "tarvelin/geometry.h"
#include "tarvelin/phantom.h"

using namespace tarvelin::toolkit;

namespace {

std::vector<std::string> Split(const std::string& s, char sep) {
  std::vector<std::string> out;
  std::string cur;
  std::istringstream in(s);
  while (std::getline(in, cur, sep)) out.push_back(cur);
  if (!s.empty() && s.back() == sep) out.emplace_back();
  return out;
}

std::vector<double> Numbers(const std::string& s) {
  std::vector<double> v;
  for (const std::string& t : Split(s, ' '))
    if (!t.empty()) v.push_back(std::strtod(t.c_str(), nullptr));
  return v;
}

int Usage() {
  std::cerr << "usage: reference_frames OUTDIR (phantom | raw FILE) W H S SX SY SZ < cases\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return Usage();
  const std::string out = argv[1], source = argv[2];
  const int first = source == "raw" ? 4 : 3;
  if ((source != "raw" && source != "phantom") || argc != first + 6) return Usage();
  const std::array<int32_t, 3> size{std::atoi(argv[first]), std::atoi(argv[first + 1]),
                                    std::atoi(argv[first + 2])};
  const Vec3 spacing{std::atof(argv[first + 3]), std::atof(argv[first + 4]),
                     std::atof(argv[first + 5])};
  Volume volume;
  if (source == "phantom") {
    volume = MakePhantom({size, spacing});
  } else {
    volume = Volume(size, spacing);
    std::ifstream f(argv[3], std::ios::binary);
    f.read(reinterpret_cast<char*>(volume.data()), std::streamsize(volume.voxelCount() * 2));
    if (!f) {
      std::cerr << "reference_frames: cannot read " << argv[3] << "\n";
      return 1;
    }
  }
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.empty()) continue;
    const auto f = Split(line, '\t');
    if (f.size() != 6) {
      std::cerr << "reference_frames: bad case line: " << line << "\n";
      return 1;
    }
    const std::vector<double> slots = Numbers(f[2]), curve = Numbers(f[3]);
    if (slots.size() != tarvelin::wasm::kSlotCount || curve.size() % 2) {
      std::cerr << "reference_frames: bad slots or curve in case " << f[0] << "\n";
      return 1;
    }
    try {
      const ViewRequest r = tarvelin::wasm::RequestFromSlots(f[1], slots.data(), curve.data(),
                                                             int32_t(curve.size() / 2));
      const Image img = RenderView(volume, r);
      std::ofstream(out + "/" + f[0] + ".json") << GeometryJson(GeometryOf(volume, PlanView(volume, r)));
      const Gray8 g = ApplyWindow(img, {std::strtod(f[4].c_str(), nullptr),
                                        std::strtod(f[5].c_str(), nullptr)});
      std::ofstream o(out + "/" + f[0] + ".bin", std::ios::binary);
      o.write(reinterpret_cast<const char*>(&img.width), 4);
      o.write(reinterpret_cast<const char*>(&img.height), 4);
      o.write(reinterpret_cast<const char*>(img.pixels.data()), std::streamsize(img.pixels.size() * 2));
      o.write(reinterpret_cast<const char*>(g.pixels.data()), std::streamsize(g.pixels.size()));
    } catch (const std::exception& e) {
      std::ofstream(out + "/" + f[0] + ".err") << e.what();
    }
  }
  return 0;
}
