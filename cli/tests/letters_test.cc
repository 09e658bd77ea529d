// Orientation letters of the command's PNGs on stored NIfTI inputs (LPS,
// RAS and PIR axes, read back through the reader's reorientation) and on a
// mirrored axial view: the edge each letter names must be the edge where the
// pixels show that patient coordinate largest.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <map>
#include <sstream>

#include "commands.h"
#include "tarvelin/display.h"
#include "tarvelin/io.h"

namespace tarvelin::cli {
namespace {

namespace fs = std::filesystem;
using namespace tarvelin::toolkit;

// "edges left R right L top A bottom P" from the render line.
std::map<std::string, std::string> Edges(const std::string& line) {
  std::map<std::string, std::string> e;
  const size_t at = line.find("edges ");
  std::istringstream s(line.substr(at == std::string::npos ? line.size() : at + 6));
  std::string side, letters;
  while (s >> side >> letters) e[side] = letters;
  return e;
}

TEST(Letters, StoredLpsRasPirAndMirrored) {
  char tmpl[] = "/tmp/tarvelin-letters-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  const Mat3 lps = {{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}};
  const Mat3 ras = {{{-1, 0, 0}, {0, -1, 0}, {0, 0, 1}}};
  const Mat3 pir = {{{0, 0, -1}, {1, 0, 0}, {0, -1, 0}}};  // i to P, j to I, k to R
  struct Stored {
    const char* name;
    Mat3 direction;
  };
  for (const Stored& st : {Stored{"lps", lps}, Stored{"ras", ras}, Stored{"pir", pir}}) {
    // One file per patient axis, voxels holding 10 x that coordinate.
    std::string files[3];
    for (int axis = 0; axis < 3; ++axis) {
      Volume v({60, 56, 50}, {1, 1, 1}, {0, 0, 0}, st.direction);
      for (int32_t k = 0; k < 50; ++k)
        for (int32_t j = 0; j < 56; ++j)
          for (int32_t i = 0; i < 60; ++i)
            v.at(i, j, k) = static_cast<int16_t>(
                std::lround(10 * v.indexToPhysical({double(i), double(j), double(k)})[size_t(axis)]));
      files[axis] = dir + "/" + st.name + std::to_string(axis) + ".nii";
      WriteNifti(v, files[axis]);
    }
    for (const char* view : {"axial", "sagittal", "coronal", "axial-mirrored"}) {
      const bool mirrored = std::string(view) == "axial-mirrored";
      std::vector<std::string> base = {"render", "-v", mirrored ? "axial" : view, "-w", "1200,0"};
      if (mirrored) base.push_back("--mirror-x");
      std::ostringstream out, err;
      std::vector<std::string> args = base;
      args.insert(args.end(), {"-i", files[0], "-o", dir + "/a.png"});
      ASSERT_EQ(RunCommandLine(args, out, err), 0) << err.str();
      const auto edges = Edges(out.str());
      double along[3], down[3];
      for (int axis = 0; axis < 3; ++axis) {
        args = base;
        args.insert(args.end(), {"--no-annotations", "-i", files[axis], "-o", dir + "/p.png"});
        std::ostringstream o2, e2;
        ASSERT_EQ(RunCommandLine(args, o2, e2), 0) << e2.str();
        const Gray8 g = ReadPng(dir + "/p.png");
        auto at = [&](int32_t x, int32_t y) { return double(g.pixels[size_t(y) * size_t(g.width) + size_t(x)]); };
        along[axis] = at(g.width - 3, g.height / 2) - at(2, g.height / 2);
        down[axis] = at(g.width / 2, g.height - 3) - at(g.width / 2, 2);
      }
      auto primary = [](const double* d) {
        int best = 0;
        for (int a = 1; a < 3; ++a)
          if (std::fabs(d[a]) > std::fabs(d[best])) best = a;
        return std::string(1, d[best] > 0 ? "LPS"[best] : "RAI"[best]);
      };
      const std::string what = std::string(st.name) + " " + view + ": " + out.str();
      EXPECT_EQ(edges.at("right").substr(0, 1), primary(along)) << what;
      EXPECT_EQ(edges.at("bottom").substr(0, 1), primary(down)) << what;
      const std::string opposite = primary(along) == "L" ? "R" : primary(along) == "R" ? "L"
                                 : primary(along) == "A" ? "P" : primary(along) == "P" ? "A"
                                 : primary(along) == "S" ? "I" : "S";
      EXPECT_EQ(edges.at("left").substr(0, 1), opposite) << what;
    }
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace tarvelin::cli
