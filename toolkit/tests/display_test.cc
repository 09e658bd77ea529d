// Window/level, PNG files written whole or not at all, and the phantom's
// spheres round in every plane (square pixels from the actual spacing).
#include "tarvelin/display.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "tarvelin/phantom.h"
#include "tarvelin/plan.h"

namespace tarvelin::toolkit {
namespace {

namespace fs = std::filesystem;

TEST(Display, WindowPresetsAndValues) {
  struct Case { const char* window; int16_t hu; uint8_t grey; };
  const Case cases[] = {
      {"brain", 0, 0},      {"brain", 40, 128},   {"brain", 80, 255},  {"brain", -1000, 0},
      {"bone", 400, 128},   {"bone", -500, 0},    {"bone", 1300, 255}, {"lung", -600, 128},
      {"lung", -1350, 0},   {"soft", 40, 128},    {"soft", 240, 255},  {"100,50", 75, 191},
      {"1,0", 0, 128},      {"1,0", 1, 255},      {"1,0", -1, 0},
  };
  for (const Case& c : cases) {
    Image img;
    img.width = img.height = 1;
    img.pixels = {c.hu};
    EXPECT_EQ(ApplyWindow(img, ParseWindow(c.window)).pixels[0], c.grey) << c.window << " " << c.hu;
  }
  for (const char* bad : {"liver", "", "0,40", "-5,40", "80", "80,", ",40", "80,40,1", "a,b"})
    EXPECT_THROW(ParseWindow(bad), std::invalid_argument) << bad;
}

TEST(Display, PngRoundTripAndNoPartialFiles) {
  char tmpl[] = "/tmp/tarvelin-png-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  Gray8 g;
  g.width = 3;
  g.height = 2;
  g.pixels = {0, 1, 2, 253, 254, 255};
  WritePng(dir + "/a.png", g);
  const Gray8 back = ReadPng(dir + "/a.png");
  EXPECT_EQ(back.width, 3);
  EXPECT_EQ(back.height, 2);
  EXPECT_EQ(back.pixels, g.pixels);
  // Replacing an existing file, and failures, leave no temporary files.
  g.pixels[0] = 9;
  WritePng(dir + "/a.png", g);
  EXPECT_EQ(ReadPng(dir + "/a.png").pixels[0], 9);
  EXPECT_THROW(WritePng(dir + "/missing/b.png", g), OutputError);
  EXPECT_THROW(WritePng(dir + "/c.png", Gray8{}), OutputError);
  size_t files = 0;
  for (auto& e : fs::directory_iterator(dir)) files += e.is_regular_file();
  EXPECT_EQ(files, 1u);
  EXPECT_THROW(ReadPng(dir + "/none.png"), OutputError);
  fs::remove_all(dir);
}

TEST(Display, SideBySideAndLabels) {
  Gray8 a{2, 2, {1, 1, 1, 1}}, b{1, 3, {2, 2, 2}};
  const Gray8 m = SideBySide({a, b}, 1, 7);
  EXPECT_EQ(m.width, 4);
  EXPECT_EQ(m.height, 3);
  EXPECT_EQ(m.pixels, (std::vector<uint8_t>{1, 1, 7, 2, 1, 1, 7, 2, 7, 7, 7, 2}));
  Gray8 canvas{12, 7, std::vector<uint8_t>(84, 0)};
  DrawLabel(canvas, 0, 0, "T", 1, 255);
  EXPECT_EQ(canvas.pixels[0], 255);  // top bar of the T
  EXPECT_EQ(canvas.pixels[4], 255);
  EXPECT_EQ(canvas.pixels[12 * 6 + 2], 255);  // its stem
  EXPECT_EQ(canvas.pixels[12 * 6 + 0], 0);
}

// Pixels within `half` of (cx, cy) holding the 80 HU sphere: the extent of
// the sphere across and down the image.
std::pair<int, int> SphereExtent(const Image& img, double cx, double cy, int half = 20) {
  int x0 = 1 << 30, x1 = -1, y0 = 1 << 30, y1 = -1;
  for (int y = int(cy) - half; y <= int(cy) + half; ++y)
    for (int x = int(cx) - half; x <= int(cx) + half; ++x) {
      if (x < 0 || y < 0 || x >= img.width || y >= img.height) continue;
      const int v = img.at(x, y);
      if (v < 60 || v > 100) continue;
      x0 = std::min(x0, x);
      x1 = std::max(x1, x);
      y0 = std::min(y0, y);
      y1 = std::max(y1, y);
    }
  return {x1 - x0 + 1, y1 - y0 + 1};
}

TEST(Phantom, SpheresAreRoundInEveryPlane) {
  const Volume v = MakePhantom();
  EXPECT_EQ(v.size(), (std::array<int32_t, 3>{256, 256, 160}));
  // The 80 HU sphere, radius 10 mm, at (-40, +30, -20) mm from the centre.
  const double x = 114.75 - 40, y = 114.75 + 30, z = 119.25 - 20, top = 159 * 1.5;
  const double diameter = 20 / 0.9;
  AxialView a;
  a.z = z;
  const Image axial = Render(v, PlanAxial(v, a));
  const Image sag = Render(v, PlanOrtho(v, {Orientation::kSagittal, x}));
  const Image cor = Render(v, PlanOrtho(v, {Orientation::kCoronal, y}));
  struct View { const char* name; std::pair<int, int> extent; };
  const View views[] = {{"axial", SphereExtent(axial, x / 0.9, y / 0.9)},
                        {"sagittal", SphereExtent(sag, y / 0.9, (top - z) / 0.9)},
                        {"coronal", SphereExtent(cor, x / 0.9, (top - z) / 0.9)}};
  for (const View& w : views) {
    EXPECT_NEAR(w.extent.first, diameter, 2.5) << w.name;
    EXPECT_NEAR(w.extent.second, diameter, 2.5) << w.name;
    EXPECT_LE(std::abs(w.extent.first - w.extent.second), 2) << w.name;
  }
  // Deterministic: the same voxels on every run.
  const Volume again = MakePhantom();
  EXPECT_TRUE(std::equal(v.voxels().begin(), v.voxels().end(), again.voxels().begin()));
}

// An MR-like volume: noisy background near 0 around tissue of 200..799.
Volume MrLike() {
  Volume v({40, 40, 10}, {1, 1, 1});
  uint32_t seed = 12345;
  for (int32_t k = 0; k < 10; ++k)
    for (int32_t j = 0; j < 40; ++j)
      for (int32_t i = 0; i < 40; ++i) {
        seed = seed * 1664525u + 1013904223u;
        const bool inside = (i - 20) * (i - 20) + (j - 20) * (j - 20) < 15 * 15;
        v.at(i, j, k) = int16_t(inside ? 200 + (seed >> 8) % 600 : (seed >> 8) % 15);
      }
  return v;
}

TEST(Window, AutomaticWindowCoversTheBodyNotTheBackground) {
  const Window w = AutoWindow(MrLike());
  // 0.5th..99.5th percentile of uniform 200..799: about 203..796.
  EXPECT_NEAR(w.level - w.width / 2, 203, 4);
  EXPECT_NEAR(w.level + w.width / 2, 796, 4);
  // A constant volume: width 1 at its value, never a division by zero.
  Volume flat({4, 4, 2}, {1, 1, 1});
  for (int16_t& x : flat.voxels()) x = 77;
  const Window f = AutoWindow(flat);
  EXPECT_EQ(f.width, 1);
  EXPECT_NEAR(f.level, 77.5, 1e-9);
  const Gray8 g = ApplyWindow(Render(flat, PlanAxial(flat, {})), f);
  for (uint8_t p : g.pixels) EXPECT_LE(p, 255);
}

TEST(Window, DefaultsFollowTheFileThenTheModality) {
  Volume v = MrLike();
  std::string why;
  // Unknown modality: automatic.
  Window w = DefaultWindow(v, &why);
  EXPECT_NE(why.find("automatic"), std::string::npos);
  EXPECT_GT(w.width, 400);
  // CT in Hounsfield units: the brain preset.
  v.acquisition.modality = "CT";
  v.acquisition.hounsfield = true;
  w = DefaultWindow(v, &why);
  EXPECT_EQ(w.width, 80);
  EXPECT_EQ(w.level, 40);
  // The file's own window first.
  v.acquisition.voiWidth = 650;
  v.acquisition.voiLevel = 500;
  w = DefaultWindow(v, &why);
  EXPECT_EQ(w.width, 650);
  EXPECT_EQ(w.level, 500);
  EXPECT_EQ(why, "the file's own window");
  // MR without a window of its own: automatic, not the CT preset.
  v.acquisition = {};
  v.acquisition.modality = "MR";
  EXPECT_GT(DefaultWindow(v).width, 400);
  EXPECT_EQ(ResolveWindow("bone", v).width, 1800);
  EXPECT_GT(ResolveWindow("auto", v).width, 400);
  EXPECT_THROW(ResolveWindow("liver", v), std::invalid_argument);
}

// A file window that would show most of the body saturated (an edge slice's
// narrow window, a CT window on MR values) gives way to the automatic one,
// and says so; one that saturates less than half of it stands.
TEST(Window, AFileWindowThatSaturatesTheBodyFallsBackToAutomatic) {
  Volume v = MrLike();  // body uniform over 200..799
  v.acquisition.modality = "MR";
  const Window automatic = AutoWindow(v);
  struct Case {
    double width, level;
    bool kept;
  } cases[] = {
      {11, 22, false},     // all of the body white
      {350, 50, false},    // nearly all white
      {100, 2000, false},  // all black
      {400, 600, true},    // the lower third black
      {600, 500, true},    // the body's range
  };
  for (const Case& c : cases) {
    v.acquisition.voiWidth = c.width;
    v.acquisition.voiLevel = c.level;
    std::string why;
    const Window w = DefaultWindow(v, &why);
    if (c.kept) {
      EXPECT_EQ(w.width, c.width) << c.width << "/" << c.level;
      EXPECT_EQ(why, "the file's own window");
    } else {
      EXPECT_EQ(w.width, automatic.width) << c.width << "/" << c.level;
      EXPECT_EQ(w.level, automatic.level);
      EXPECT_NE(why.find("automatic"), std::string::npos) << why;
      EXPECT_NE(why.find("full white or black"), std::string::npos) << why;
    }
  }
  v.acquisition.voiWidth = 11;
  v.acquisition.voiLevel = 22;
  EXPECT_GT(SaturatedShare(v, {11, 22}), 0.99);
  EXPECT_LT(SaturatedShare(v, {600, 500}), 0.05);
}

}  // namespace
}  // namespace tarvelin::toolkit
