// The tarvelin command end to end: views of the phantom decoded from their
// PNG files and compared with fixed digests (the kernels are exact, so the
// pixels are too), and the bad-input table: one line on stderr, a non-zero
// exit and no output file.
#include "commands.h"
#include "options.h"
#include "temp_dir_test.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "tarvelin/display.h"
#include "tarvelin/io.h"
#include "tarvelin/phantom.h"

namespace tarvelin::cli {
namespace {

namespace fs = std::filesystem;

// Runs tarvelin subcommands from argument lists and checks what they leave behind: the exit code,
// the text on the two streams and the files in the fixture's directory. Images are read back as
// grey pixels and reduced to a Digest, either to match a stored number or to show that two command
// lines draw the same picture. Inputs are the built-in phantom, or raw, NIfTI, DICOM and curve
// files that a test makes first. Hand-written files have to be closed before a command reads them,
// hence the inner blocks and temporary streams.
class Cli : public TempDirTest {
 protected:
  Cli() : TempDirTest("tarvelin-cli") {}
  // Files in the test directory other than the inputs the test made.
  size_t OutputFiles() const {
    // Looks at the top level only: a subdirectory counts as one entry whatever it holds, and .raw
    // inputs are left out.
    size_t n = 0;
    for (auto& e : fs::directory_iterator(dir_))
      n += e.path().extension() != ".raw";
    return n;
  }

};

// FNV-1a over the decoded size and pixels.
uint64_t Digest(const std::string& png) {
  const toolkit::Gray8 g = toolkit::ReadPng(png);
  // The digests stored in the tests depend on this start value, the multiplier and the mixing
  // order; changing one of them means recomputing them all.
  uint64_t h = 1469598103934665603ull;
  // The product is meant to wrap modulo 2^64, which unsigned arithmetic guarantees.
  auto mix = [&](uint8_t b) { h = (h ^ b) * 1099511628211ull; };
  // The size goes in ahead of the pixels, low byte first, so a 2 x 3 and a 3 x 2 image holding the
  // same six pixels get different digests.
  for (int32_t v : {g.width, g.height})
    for (int s = 0; s < 32; s += 8) mix(uint8_t(uint32_t(v) >> s));
  for (uint8_t p : g.pixels) mix(p);
  return h;
}

TEST_F(Cli, EveryViewOfThePhantomMatchesItsDigest) {
  struct Case {
    // Has to begin with "-v" and the view's name, because the failure messages below pick the name
    // out by its index.
    std::vector<std::string> args;
    // A 0 means that this dimension is not checked on its own; the digest still covers it, since
    // it mixes in the size.
    int32_t width, height;
    uint64_t digest;
  };
  const Case cases[] = {
      {{"-v", "axial"}, 256, 256, 3096905841392211929ull},
      {{"-v", "axial", "--zoom", "2", "--center", "80,90", "--size", "200,150", "--mirror-x",
        "-w", "bone"},
       200, 150, 11456325026973998952ull},
      {{"-v", "sagittal", "-p", "79", "-w", "soft"}, 256, 266, 17036641804936121027ull},
      {{"-v", "coronal", "-p", "150"}, 256, 266, 16279739956294281179ull},
      {{"-v", "oblique", "--angle", "30", "--center", "100,120"}, 0, 266, 5718308558818098177ull},
      {{"-v", "tilted", "--angle", "90", "--tilt", "60", "-w", "400,40", "-j", "3"}, 255, 305, 11995096664043749838ull},
      {{"-v", "curved"}, 0, 266, 3686539595803782834ull},
      {{"-v", "curved-sagittal", "-j", "4"}, 255, 0, 3143445081374070117ull},
      {{"-v", "curved-coronal", "--curve", "60,200,115,120,170,40"}, 255, 0, 15668448371136448405ull},
  };
  for (const Case& c : cases) {
    // The view's own pixels (the annotations are tested on their own).
    std::vector<std::string> args = {"render", "--no-annotations", "-o", Path("view.png")};
    // Four fixed arguments come first, so the case's "-v" lands at index 4 and the view's name at
    // index 5, which is what args[5] prints.
    args.insert(args.end(), c.args.begin(), c.args.end());
    const Result r = Run(args);
    // Every case writes the same view.png. Going on after a failed render would compare the
    // previous case's picture, so the test stops here.
    ASSERT_EQ(r.code, 0) << r.err;
    const toolkit::Gray8 g = toolkit::ReadPng(Path("view.png"));
    if (c.width) {
      EXPECT_EQ(g.width, c.width) << args[5];
    }
    if (c.height) {
      EXPECT_EQ(g.height, c.height) << args[5];
    }
    EXPECT_EQ(Digest(Path("view.png")), c.digest) << ::testing::PrintToString(c.args);
  }
}

TEST_F(Cli, MontageAndInfo) {
  Result r = Run({"montage", "-o", Path("montage.png")});
  ASSERT_EQ(r.code, 0) << r.err;
  // Labels, letters (the curved tile's from its curve's mean direction),
  // scale bars, borders.
  EXPECT_EQ(Digest(Path("montage.png")), 14333767715240597941ull);
  r = Run({"info"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("size: 256 x 256 x 160 voxels"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("spacing: 0.9 x 0.9 x 1.5 mm"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("values: -1000 to 1200"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("note: built-in phantom"), std::string::npos) << r.out;
}

// Numbers on pictures never read "-0.0": a coordinate that rounds to zero is
// zero.
TEST(Captions, FixedMmHasNoNegativeZero) {
  const struct {
    double v;
    int decimals;
    const char* text;
  } cases[] = {{-0.04, 1, "0.0"}, {-0.0, 1, "0.0"}, {0.0, 1, "0.0"}, {-0.4, 0, "0"},
               {-0.004, 2, "0.00"}, {-12.34, 1, "-12.3"}, {7.25, 2, "7.25"}, {-0.06, 1, "-0.1"}};
  for (const auto& c : cases) EXPECT_EQ(FixedMm(c.v, c.decimals), c.text) << c.v;
}

// Montage tiles each sit in a grey border, 8 pixels of black apart, so that
// the letters at one tile's edge never run into the next tile's; the caption
// grows with the tile (readable over a 768-pixel picture).
TEST_F(Cli, MontageTilesAreFramedAndTheirCaptionsScale) {
  Result r = Run({"montage", "--phantom-size", "768,768,24", "-o", Path("big.png")});
  ASSERT_EQ(r.code, 0) << r.err;
  const toolkit::Gray8 g = toolkit::ReadPng(Path("big.png"));
  auto at = [&](int32_t x, int32_t y) { return g.pixels[size_t(y) * size_t(g.width) + size_t(x)]; };
  // The first tile: 768 + 2 * 2 border pixels wide, then the gap.
  for (int32_t y = 0; y < 768; ++y) ASSERT_EQ(at(0, y), 112) << y;
  for (int32_t x = 772; x < 780; ++x) EXPECT_EQ(at(x, 100), 0) << x;
  EXPECT_EQ(at(780, 100), 112);
  // The position note in scale 3: white dots in rows 40..57 of the strip's
  // left part, where a scale-1 caption (a 32-row strip) has none.
  int white = 0;
  for (int32_t y = 40; y < 58; ++y)
    for (int32_t x = 4; x < 200; ++x) white += at(x, y) == 255;
  EXPECT_GT(white, 50);
}

TEST_F(Cli, CineWritesEveryPosition) {
  fs::create_directory(Path("frames"));
  // Progress is forced on with 1 because by default it depends on stderr being a terminal; the
  // check for "20/20" below relies on it.
  const Result r = Run({"cine", "--phantom-size", "24,20,12", "-a", "coronal", "-o",
                        Path("frames"), "--progress", "1"});
  ASSERT_EQ(r.code, 0) << r.err;
  size_t n = 0;
  for (auto& e : fs::directory_iterator(Path("frames"))) n += e.path().extension() == ".png";
  // Coronal frames step along y, so the size 24,20,12 gives 20 of them, numbered 0000 to 0019,
  // each 24 pixels wide along x.
  EXPECT_EQ(n, 20u);
  EXPECT_TRUE(fs::exists(Path("frames/frame_0019.png")));
  EXPECT_NE(r.err.find("20/20"), std::string::npos);
  const toolkit::Gray8 g = toolkit::ReadPng(Path("frames/frame_0000.png"));
  EXPECT_EQ(g.width, 24);
}

// Every cine frame says where it lies: its LPS position along the view's
// axis in an index (with its geometry) and on the frame, the number `render`
// takes back; --from, --to and --step pick a range in mm.
TEST_F(Cli, CineFramesSayWhereTheyLie) {
  auto positions = [](const std::string& json) {
    std::vector<double> p;
    for (size_t at = json.find("\"position\": "); at != std::string::npos;
         at = json.find("\"position\": ", at + 1))
      p.push_back(std::stod(json.substr(at + 12)));
    return p;
  };
  auto slurp = [](const std::string& f) {
    std::ifstream in(f);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  Result r = Run({"cine", "--phantom-size", "256,256,8", "-a", "coronal", "--from", "20", "--to",
                  "30", "--step", "5", "-o", Path("c"), "--no-annotations"});
  ASSERT_EQ(r.code, 0) << r.err;
  const std::string index = slurp(Path("c/frame_index.json"));
  EXPECT_NE(index.find("\"geometry\": {"), std::string::npos) << index;
  const std::vector<double> p = positions(index);
  ASSERT_EQ(p.size(), 3u) << index;
  for (size_t i = 0; i < p.size(); ++i) {
    EXPECT_NEAR(p[i], 20 + 5.0 * double(i), 0.9 / 2 + 1e-9);  // the nearest row
    char name[64];
    std::snprintf(name, sizeof name, "c/frame_%04d.png", int(i));
    r = Run({"render", "--phantom-size", "256,256,8", "-v", "coronal", "-p", Fmt(p[i]), "--coords",
             "lps", "-o", Path("r.png"), "--no-annotations"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(Digest(Path(name)), Digest(Path("r.png"))) << p[i];
  }
  // Without a range: every slice, each at its own position.
  r = Run({"cine", "--phantom-size", "24,20,12", "-o", Path("a")});
  ASSERT_EQ(r.code, 0) << r.err;
  const std::vector<double> z = positions(slurp(Path("a/frame_index.json")));
  ASSERT_EQ(z.size(), 12u);
  for (size_t k = 1; k < z.size(); ++k) EXPECT_GT(z[k], z[k - 1]);
  // The caption: rows of white dots at the top left of an annotated frame.
  r = Run({"cine", "--phantom-size", "96,96,4", "-o", Path("n")});
  ASSERT_EQ(r.code, 0) << r.err;
  r = Run({"cine", "--phantom-size", "96,96,4", "-o", Path("m"), "--no-annotations"});
  ASSERT_EQ(r.code, 0) << r.err;
  const toolkit::Gray8 with = toolkit::ReadPng(Path("n/frame_0001.png")),
                       without = toolkit::ReadPng(Path("m/frame_0001.png"));
  int changed = 0;
  for (int32_t y = 0; y < 14; ++y)
    for (int32_t x = 0; x < 40; ++x)
      changed += with.pixels[size_t(y * with.width + x)] != without.pixels[size_t(y * with.width + x)];
  EXPECT_GT(changed, 10);
  // A range with far too many frames is refused before any is written.
  r = Run({"cine", "--phantom-size", "24,20,12", "--step", "0.0001", "-o", Path("b")});
  EXPECT_EQ(r.code, 1) << r.err;
  EXPECT_NE(r.err.find("at most 100000"), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(Path("b/frame_0000.png")));
  r = Run({"cine", "--phantom-size", "24,20,12", "-a", "curve", "--from", "3", "-o", Path("b")});
  EXPECT_NE(r.code, 0);
}

TEST_F(Cli, SlabsInRenderCineAndMontage) {
  // A 10 mm MIP of the phantom's sagittal plane shows the tube at least as
  // bright as the plain plane everywhere, and says how many planes it took.
  Result r = Run({"render", "-v", "sagittal", "-o", Path("plain.png")});
  ASSERT_EQ(r.code, 0) << r.err;
  r = Run({"render", "-v", "sagittal", "--slab", "10", "--slab-mode", "mip", "-j", "4", "-o",
           Path("mip.png")});
  ASSERT_EQ(r.code, 0) << r.err;
  // Thirteen planes have 12 gaps of 0.9 mm and span 10.8 mm, a little over the 10 mm asked for.
  // The 6 mm slab further down takes 7 planes, which span 5.4 mm, so the count is not simply
  // rounded up.
  EXPECT_NE(r.out.find("10 mm MIP of 13 planes 0.9 mm apart"), std::string::npos) << r.out;
  const toolkit::Gray8 plain = toolkit::ReadPng(Path("plain.png")),
                       mip = toolkit::ReadPng(Path("mip.png"));
  // The loop indexes both images with one counter, so it needs equal sizes.
  ASSERT_EQ(plain.pixels.size(), mip.pixels.size());
  size_t brighter = 0;
  for (size_t i = 0; i < plain.pixels.size(); ++i) {
    // A maximum over planes that include the plain one cannot be darker, provided both renders use
    // the same window. A fatal check stops at the first bad pixel instead of reporting thousands.
    ASSERT_GE(mip.pixels[i], plain.pixels[i]);
    brighter += mip.pixels[i] > plain.pixels[i];
  }
  // Two identical images would pass the loop above, so a slab option that had no effect is caught
  // here: more than one pixel in a hundred has to be strictly brighter.
  EXPECT_GT(brighter, plain.pixels.size() / 100);
  r = Run({"render", "-v", "tilted", "--slab", "6", "--slab-mode", "mean", "-o", Path("t.png"),
           "--geometry", Path("t.json")});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("6 mm mean of 7 planes"), std::string::npos) << r.out;
  std::ifstream js(Path("t.json"));
  const std::string json((std::istreambuf_iterator<char>(js)), std::istreambuf_iterator<char>());
  // The expected text stops right after 0.9, without a closing brace, so further digits or fields
  // after the spacing do not break the match.
  EXPECT_NE(json.find("\"slab\": {\"thickness\": 6, \"mode\": \"mean\", \"planes\": 7, "
                      "\"planeSpacing\": 0.9"),
            std::string::npos)
      << json;

  fs::create_directory(Path("frames"));
  r = Run({"cine", "--phantom-size", "24,20,12", "-a", "sagittal", "--slab", "20", "--slab-mode",
           "minip", "-o", Path("frames")});
  ASSERT_EQ(r.code, 0) << r.err;
  // Sagittal frames step along x: 24 positions, so the last is 0023. Seeing it shows that the run
  // got through to the far edge with a 20 mm slab.
  EXPECT_TRUE(fs::exists(Path("frames/frame_0023.png")));
  r = Run({"montage", "--phantom-size", "64,64,40", "--slab", "8", "-o", Path("m.png")});
  ASSERT_EQ(r.code, 0) << r.err;
}

TEST_F(Cli, CentrelineViewsAndCrossSectionCine) {
  // Along the phantom's spine tube (300 HU, the default curve) the
  // straightened view holds the tube in its middle column all the way down.
  Result r = Run({"render", "-v", "straightened", "-w", "400,40", "-o", Path("s.png")});
  ASSERT_EQ(r.code, 0) << r.err;
  const toolkit::Gray8 g = toolkit::ReadPng(Path("s.png"));
  EXPECT_GT(g.height, 150);
  int32_t bright = 0;
  for (int32_t y = 0; y < g.height; ++y) bright += g.pixels[size_t(y * g.width + g.width / 2)] == 255;
  // Nine rows in ten are enough, which leaves room for rows where something else covers the middle
  // column, such as the annotations this render keeps. A height of 200 needs at least 181 bright
  // rows.
  EXPECT_GT(bright, g.height * 9 / 10);
  {
    // Both files describe the same three points. RAS and LPS differ in the sign of x and y, so
    // (-10, -20, 30) here is (10, 20, 30) in the text file. The block closes both streams, so
    // their contents are on disk before the command opens them.
    std::ofstream f(Path("curve.json"));
    f << R"({"markups": [{"type": "Curve", "coordinateSystem": "RAS", "controlPoints": [
      {"position": [-10, -20, 30]}, {"position": [-12, -60, 60]}, {"position": [-14, -100, 80]}]}]})";
    std::ofstream t(Path("curve.txt"));
    t << "# x y z, LPS\n10 20 30\n12 60 60\n14 100 80\n";
  }
  r = Run({"render", "-v", "stretched", "--curve-file", Path("curve.json"), "--rotate", "30",
           "-o", Path("a.png")});
  ASSERT_EQ(r.code, 0) << r.err;
  r = Run({"render", "-v", "stretched", "--curve-file", Path("curve.txt"), "--rotate", "30", "-o",
           Path("b.png")});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(Digest(Path("a.png")), Digest(Path("b.png")));  // the same points, RAS and LPS
  {
    // A file in the frame the command already uses is taken as it stands.
    std::ofstream f(Path("curve_lps.json"));
    // These are the numbers of curve.txt with LPS declared. The command works in LPS by default,
    // so flipping the signs here as for a RAS file would move the curve and change the digest.
    f << R"({"markups": [{"type": "Curve", "coordinateSystem": "LPS", "controlPoints": [
      {"position": [10, 20, 30]}, {"position": [12, 60, 60]}, {"position": [14, 100, 80]}]}]})";
  }
  r = Run({"render", "-v", "stretched", "--curve-file", Path("curve_lps.json"), "--rotate", "30",
           "-o", Path("a_lps.png")});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(Digest(Path("a_lps.png")), Digest(Path("b.png")));
  // The chords between the points are about 50 and 45 mm long, so 20 mm along the curve, and the
  // 30 mm frame of the cine below, lie well inside it.
  r = Run({"render", "-v", "cross-section", "--curve-file", Path("curve.txt"), "--arc", "20",
           "-o", Path("c.png")});
  ASSERT_EQ(r.code, 0) << r.err;

  fs::create_directory(Path("frames"));
  r = Run({"cine", "-a", "curve", "--curve-file", Path("curve.txt"), "--step", "10", "-o",
           Path("frames")});
  ASSERT_EQ(r.code, 0) << r.err;
  // Curve frames carry their distance along the centreline after the index: with a step of 10 mm,
  // frame 3 is at 30.0 mm.
  EXPECT_TRUE(fs::exists(Path("frames/frame_0000_0.0mm.png")));
  EXPECT_TRUE(fs::exists(Path("frames/frame_0003_30.0mm.png")));
}

TEST_F(Cli, RawVolumesRenderEveryView) {
  // 12 x 10 x 6 voxels of int16, big-endian: a cylinder brighter per slice.
  std::vector<unsigned char> bytes;
  // x runs fastest, then y, then z, to match the order of --raw-size. The file comes to 12 * 10 *
  // 6 * 2 = 1440 bytes, and a raw file of the wrong length is refused.
  for (int k = 0; k < 6; ++k)
    for (int j = 0; j < 10; ++j)
      for (int i = 0; i < 12; ++i) {
        // The cylinder gains 50 per slice, so the last slice holds 100 + 50 * 5 = 350, the maximum
        // that info has to report below.
        const int v = (i - 6) * (i - 6) + (j - 5) * (j - 5) < 12 ? 100 + 50 * k : -1000;
        // High byte first makes the file big-endian: -1000 is 0xFC18 and is stored as FC 18. Read
        // the other way round it would be 6396, and the range printed by info would be wrong.
        bytes.push_back(uint8_t(uint32_t(v) >> 8));
        bytes.push_back(uint8_t(v));
      }
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before info reads it.
  std::ofstream(Path("v.raw"), std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
  const std::vector<std::string> raw = {"-i",           Path("v.raw"), "--raw-size",   "12,10,6",
                                        "--raw-endian", "big",         "--raw-spacing", "1,1,2"};
  std::vector<std::string> info = {"info"};
  info.insert(info.end(), raw.begin(), raw.end());
  Result r = Run(info);
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("values: -1000 to 350"), std::string::npos) << r.out;
  for (const char* view : {"axial", "sagittal", "coronal", "oblique", "tilted", "curved",
                           "curved-sagittal", "curved-coronal"}) {
    std::vector<std::string> args = {"render", "-v", view, "-o", Path("r.png")};
    args.insert(args.end(), raw.begin(), raw.end());
    r = Run(args);
    // A non-fatal check lets the remaining views run, so one failure still gives a full list of
    // the views that break.
    EXPECT_EQ(r.code, 0) << view << ": " << r.err;
  }
}

// World coordinates: a point from a DICOM viewer (LPS) or Slicer (RAS) lands
// on the same view as the voxel-mm position it names; --geometry writes where
// the pixels are, info prints the patient geometry, also as JSON.
TEST_F(Cli, WorldCoordinatesGeometryAndInfoJson) {
  // A NIfTI phantom whose origin is not zero: write it with the toolkit.
  const std::string nii = Path("p.nii");
  {
    toolkit::PhantomOptions p;
    p.size = {48, 40, 30};
    // The voxel sizes are chosen to keep the full phantom's extent: 48 * 4.8 and 40 * 5.76 are
    // both 256 * 0.9 = 230.4 mm, and 30 * 8 is 160 * 1.5 = 240 mm.
    p.spacing = {0.9 * 256 / 48, 0.9 * 256 / 40, 1.5 * 160 / 30};
    toolkit::Volume v = toolkit::MakePhantom(p);
    // With the default origin of zero, voxel-mm and LPS positions could agree by accident. Here
    // they differ: voxel-mm x 96 is LPS x -100 + 96 = -4, which is RAS x 4, so the three renders
    // below name one plane.
    v.setOrigin({-100, 20, 35});
    toolkit::WriteNifti(v, nii);
  }
  Result r = Run({"render", "-i", nii, "-v", "sagittal", "--coords", "voxel-mm", "-p", "96",
                  "-o", Path("a.png")});
  ASSERT_EQ(r.code, 0) << r.err;
  r = Run({"render", "-i", nii, "-v", "sagittal", "-p", "-4", "-o", Path("b.png")});  // LPS x
  ASSERT_EQ(r.code, 0) << r.err;
  r = Run({"render", "-i", nii, "-v", "sagittal", "--coords", "ras", "--at", "4,-50,100", "-o",
           Path("c.png"), "--geometry", Path("c.json")});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(Digest(Path("a.png")), Digest(Path("b.png")));
  EXPECT_EQ(Digest(Path("a.png")), Digest(Path("c.png")));
  std::ifstream js(Path("c.json"));
  const std::string json((std::istreambuf_iterator<char>(js)), std::istreambuf_iterator<char>());
  EXPECT_NE(json.find("\"view\": \"sagittal\""), std::string::npos) << json;
  // The image starts at the top left: y is the first voxel's 20 and z is the last slice, 35 + 29 *
  // 8 = 267. The column direction checked below therefore points down, along -z.
  EXPECT_NE(json.find(", 20, 267],"), std::string::npos) << json;  // x: -4 in float32 steps
  EXPECT_NE(json.find("\"row_direction\": [0, 1, 0]"), std::string::npos) << json;
  EXPECT_NE(json.find("\"column_direction\": [0, 0, -1]"), std::string::npos) << json;

  r = Run({"info", "-i", nii});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("direction: columns (1, 0, 0), rows (0, 1, 0), slices (0, 0, 1) (LPS)"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("first voxel: (-100, 20, 35) mm LPS"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("bounding box: x -100 to"), std::string::npos) << r.out;
  r = Run({"info", "-i", nii, "--json"});
  ASSERT_EQ(r.code, 0) << r.err;
  for (const char* key : {"\"size\": [48, 40, 30]", "\"origin\": [-100, 20, 35]", "\"direction\"",
                          "\"first_voxel\"", "\"last_voxel\"", "\"bounding_box\"",
                          "\"slice_positions\"", "\"values\"", "\"notes\""})
    EXPECT_NE(r.out.find(key), std::string::npos) << key << "\n" << r.out;

  // Outside the volume: by how much and towards which side; nothing written.
  r = Run({"render", "-i", nii, "-v", "axial", "--at", "0,40,500", "-o", Path("d.png"),
           "--geometry", Path("d.json")});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("mm beyond its superior end (z)"), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(Path("d.png")));
  EXPECT_FALSE(fs::exists(Path("d.json")));
  r = Run({"render", "-v", "tilted", "--normal", "0,0,0", "-o", Path("e.png")});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("normal must not be zero"), std::string::npos) << r.err;
  r = Run({"render", "-v", "tilted", "--normal", "nan,0,1", "-o", Path("e.png")});
  // Unlike the zero normal, this may be refused either while parsing or during the run, so just a
  // non-zero code and the message prefix are required.
  EXPECT_NE(r.code, 0);
  EXPECT_NE(r.err.find("tarvelin: "), std::string::npos) << r.err;
  // Covers both runs above, since they name the same output file.
  EXPECT_FALSE(fs::exists(Path("e.png")));
  r = Run({"render", "--coords", "xyz", "-o", Path("e.png")});
  // An unknown frame name is a usage error, so the code is 2, whereas the zero normal above passes
  // parsing and fails in the run with 1.
  EXPECT_EQ(r.code, 2);

  // Centreline views: one line of the patient per row (row_origins), the
  // straightened view's rows each with their own direction; the
  // cross-section is a plane.
  for (const char* view : {"straightened", "stretched", "cross-section"}) {
    r = Run({"render", "-v", view, "-o", Path("f.png"), "--geometry", Path("f.json")});
    ASSERT_EQ(r.code, 0) << view << ": " << r.err;
    std::ifstream fj(Path("f.json"));
    const std::string g((std::istreambuf_iterator<char>(fj)), std::istreambuf_iterator<char>());
    EXPECT_NE(g.find(std::string("\"view\": \"") + view + "\""), std::string::npos) << g;
    const bool plane = std::string(view) == "cross-section";
    // Compares two truth values: "row_origins" has to be missing for the cross-section and present
    // for the other two. The next check ties "row_directions" to the straightened view in the same
    // way.
    EXPECT_EQ(g.find("\"row_origins\"") == std::string::npos, plane) << g;
    EXPECT_EQ(g.find("\"row_directions\"") != std::string::npos,
              std::string(view) == "straightened") << g;
  }
}

// cine creates its directory, refuses to mix a new run's frames with an
// earlier run's, and replaces them with --overwrite; -a time writes one frame
// per volume of a 4-D input.
TEST_F(Cli, CineDirectoryAndTime) {
  const std::string dir = Path("a/b/frames");
  Result r = Run({"cine", "--phantom-size", "16,12,8", "-a", "sagittal", "-o", dir});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(fs::exists(dir + "/frame_0015.png"));
  r = Run({"cine", "--phantom-size", "16,12,8", "-a", "coronal", "-o", dir});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("give --overwrite"), std::string::npos) << r.err;
  EXPECT_TRUE(fs::exists(dir + "/frame_0015.png"));  // untouched
  r = Run({"cine", "--phantom-size", "16,12,8", "-a", "coronal", "-o", dir, "--overwrite"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(fs::exists(dir + "/frame_0011.png"));
  EXPECT_FALSE(fs::exists(dir + "/frame_0012.png"));  // the earlier run's extra frames are gone
  // Another prefix in the same directory is another run.
  r = Run({"cine", "--phantom-size", "16,12,8", "-o", dir, "--prefix", "ax"});
  ASSERT_EQ(r.code, 0) << r.err;

  // A 4-D NIfTI of 3 volumes, each a constant 100 * (n + 1).
  std::vector<uint8_t> nii(352, 0);
  auto put = [&](size_t off, auto x) { std::memcpy(nii.data() + off, &x, sizeof x); };
  put(0, int32_t(348));
  const int16_t dims[8] = {4, 4, 4, 3, 3, 1, 1, 1};
  for (int d = 0; d < 8; ++d) put(40 + 2 * size_t(d), dims[d]);
  put(70, int16_t(4));   // int16
  put(72, int16_t(16));  // bits
  for (int d = 0; d < 8; ++d) put(76 + 4 * size_t(d), 1.0f);
  put(108, 352.0f);      // vox_offset
  std::memcpy(nii.data() + 344, "n+1\0", 4);
  for (int n = 0; n < 3; ++n)
    for (int i = 0; i < 4 * 4 * 3; ++i) {
      const int16_t v = int16_t(100 * (n + 1));
      nii.push_back(uint8_t(v & 0xff));
      nii.push_back(uint8_t(v >> 8));
    }
  std::ofstream(Path("t.nii"), std::ios::binary)
      .write(reinterpret_cast<const char*>(nii.data()), std::streamsize(nii.size()));
  r = Run({"info", Path("t.nii"), "--volume", "1"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("\nvolumes: 3 (volume 1 shown; --volume N)\n"), std::string::npos) << r.out;
  r = Run({"cine", Path("t.nii"), "-a", "time", "-o", Path("time"), "-w", "400,200"});
  ASSERT_EQ(r.code, 0) << r.err;
  for (int n = 0; n < 3; ++n) {
    char name[32];
    std::snprintf(name, sizeof name, "/frame_%04d.png", n);
    const toolkit::Gray8 g = toolkit::ReadPng(Path("time") + name);
    // 100 * (n + 1) + 1 (the zoom's rounding) through the window 0..400.
    EXPECT_EQ(g.pixels[5], uint8_t(std::lround((100.0 * (n + 1) + 1) * 255 / 400))) << n;
  }
  r = Run({"render", Path("t.nii"), "--volume", "2", "-o", Path("v2.png"), "-w", "400,200"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(Digest(Path("v2.png")), Digest(Path("time/frame_0002.png")));
  r = Run({"render", Path("t.nii"), "--volume", "3", "-o", Path("v3.png")});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("volume 3 asked for, the file holds 3 volumes (0 to 2)"), std::string::npos)
      << r.err;
  EXPECT_FALSE(fs::exists(Path("v3.png")));
}

// Default windows: the series' own, the brain preset for CT, automatic for
// MR (no more white silhouettes); the tilt correction can be turned off.
TEST_F(Cli, DefaultWindowFollowsTheSeries) {
  toolkit::PhantomOptions p;
  p.size = {32, 32, 12};
  // Keeps the full phantom's extent with few voxels: 32 * 7.2 = 230.4 mm and 12 * 20 = 240 mm.
  p.spacing = {7.2, 7.2, 20};
  const toolkit::Volume v = toolkit::MakePhantom(p);
  fs::create_directory(Path("ct"));
  fs::create_directory(Path("ctw"));
  fs::create_directory(Path("mr"));
  // Written without an explicit window, so that info has to fall back on the preset; the second
  // series sets 350/45 and has to be shown with that.
  toolkit::WriteDicomSeries(v, Path("ct"));
  toolkit::DicomWriteOptions w;
  w.windowWidth = 350;
  w.windowCenter = 45;
  toolkit::WriteDicomSeries(v, Path("ctw"), w);
  toolkit::DicomWriteOptions mr;
  mr.modality = "MR";
  toolkit::Volume m = v;  // MR-like values: background 0, tissue about 1000
  // Shifts the phantom's range of -1000 to 1200 to 0 to 2200, which still fits in int16.
  for (int16_t& x : m.voxels()) x = int16_t(x + 1000);
  toolkit::WriteDicomSeries(m, Path("mr"), mr);
  Result r = Run({"info", Path("ct")});
  EXPECT_NE(r.out.find("window: 80/40 (brain preset: CT in Hounsfield units)"), std::string::npos) << r.out;
  r = Run({"info", Path("ctw")});
  EXPECT_NE(r.out.find("window: 350/45 (the file's own window)"), std::string::npos) << r.out;
  r = Run({"info", Path("mr"), "--no-tilt-correction"});
  EXPECT_NE(r.out.find("(automatic: 0.5th to 99.5th percentile inside the body)"), std::string::npos) << r.out;
  // The MR sagittal: mostly mid-grey inside the head, not saturated.
  r = Run({"render", Path("mr"), "-v", "sagittal", "-o", Path("mr.png")});
  ASSERT_EQ(r.code, 0) << r.err;
  const toolkit::Gray8 g = toolkit::ReadPng(Path("mr.png"));
  size_t white = 0, mid = 0;
  // The comma joins both counts into the loop's single statement. Pixels from 0 to 20 count as
  // neither, so the black background does not sway the comparison.
  for (uint8_t px : g.pixels) white += px == 255, mid += px > 20 && px < 235;
  EXPECT_GT(mid, 4 * white) << mid << " mid-grey, " << white << " white";
  r = Run({"render", Path("mr"), "-v", "sagittal", "-w", "brain", "-o", Path("mr-brain.png")});
  ASSERT_EQ(r.code, 0) << r.err;
  white = mid = 0;
  for (uint8_t px : toolkit::ReadPng(Path("mr-brain.png")).pixels) white += px == 255, mid += px > 20 && px < 235;
  // The brain preset 80/40 covers 0 to 80, so tissue near 1000 turns white. This is the reverse of
  // the check above and shows that the first result came from the choice of window.
  EXPECT_GT(white, 4 * mid) << "the CT preset on MR values saturates";
}

// The bad-input table.
TEST_F(Cli, BadInputGivesOneLineAndNoFile) {
  {
    std::ofstream f(Path("short.raw"), std::ios::binary);
    f << std::string(4 * 4 * 2 * 2 - 1, '\0');
    std::ofstream g(Path("long.raw"), std::ios::binary);
    g << std::string(4 * 4 * 2 * 2 + 2, '\0');
  }
  fs::create_directory(Path("ro"));
  chmod(Path("ro").c_str(), 0555);
  const std::string out = Path("out.png");
  struct Case {
    const char* what;
    std::vector<std::string> args;
    int code;
  };
  const Case cases[] = {
      {"position outside", {"render", "-v", "sagittal", "-p", "500", "-o", out}, 1},
      {"slice outside", {"render", "-v", "axial", "-p", "-3", "-o", out}, 1},
      {"centre outside", {"render", "-v", "oblique", "--center", "300,10", "-o", out}, 1},
      {"curve of one point", {"render", "-v", "curved", "--curve", "100,100", "-o", out}, 1},
      {"curve of one sample", {"render", "-v", "curved", "--curve", "100,100,100.5,100", "-o", out}, 1},
      // 701 samples render (in two calls); more than --max-side do not.
      {"curve longer than --max-side",
       {"render", "--max-side", "700", "-v", "curved", "--curve", "10,10,220,10,220,220,10,220", "-o",
        out},
       1},
      {"zoom of zero", {"render", "-v", "sagittal", "--zoom", "0", "-o", out}, 2},
      {"size over --max-side", {"render", "--max-side", "500", "-v", "coronal", "--size", "600,100", "-o", out}, 1},
      {"curve outside", {"render", "-v", "curved-sagittal", "--curve", "100,300,100,10", "-o", out}, 1},
      {"zero size", {"render", "--size", "0,100", "-o", out}, 2},
      {"negative size", {"render", "--size", "100,-4", "-o", out}, 2},
      {"raw file too short",
       {"render", "-i", Path("short.raw"), "--raw-size", "4,4,2", "-o", out}, 1},
      {"raw file too long", {"render", "-i", Path("long.raw"), "--raw-size", "4,4,2", "-o", out}, 1},
      {"byte count overflows",
       {"info", "-i", Path("long.raw"), "--raw-size", "2000000000,2000000000,2000000000"}, 1},
      {"unknown view", {"render", "-v", "diagonal", "-o", out}, 2},
      {"unknown preset", {"render", "-w", "liver", "-o", out}, 2},
      {"missing directory", {"render", "-o", Path("nowhere/out.png")}, 1},
      {"directory not writable", {"render", "-o", "/proc/tarvelin-test.png"}, 1},
      {"cine into a path under a file", {"cine", "-o", Path("short.raw/frames")}, 1},
      {"cine prefix with a slash", {"cine", "--prefix", "../x", "-o", Path("f")}, 1},
      {"volume past the last", {"info", "--volume", "1"}, 1},
      {"no subcommand", {}, 2},
      {"unknown option", {"render", "--frobnicate", "-o", out}, 2},
      {"3-D curve not in triples", {"render", "-v", "straightened", "--curve3d", "1,2,3,4", "-o", out}, 1},
      {"3-D curve of one point", {"render", "-v", "straightened", "--curve3d", "10,20,30", "-o", out}, 1},
      {"3-D curve repeating a point",
       {"render", "-v", "stretched", "--curve3d", "10,20,30,10,20,30,10,20,60", "-o", out}, 1},
      {"3-D curve outside", {"render", "-v", "straightened", "--curve3d", "10,20,30,10,20,900", "-o", out}, 1},
      {"3-D curve with a kink",
       {"render", "-v", "straightened", "--curve3d", "10,20,30,10,60,30,10,30,32", "-o", out}, 1},
      {"missing curve file", {"render", "-v", "straightened", "--curve-file", Path("none.txt"), "-o", out}, 1},
      {"cross-section past the curve's end",
       {"render", "-v", "cross-section", "--curve3d", "10,20,30,10,20,60", "--arc", "40", "-o", out}, 1},
      {"slab of zero", {"render", "--slab", "0", "-o", out}, 2},
      {"negative slab", {"render", "-v", "sagittal", "--slab", "-5", "-o", out}, 2},
      {"slab not a number", {"render", "--slab", "nan", "-o", out}, 2},
      {"infinite slab", {"montage", "--slab", "inf", "-o", out}, 2},
      {"slab wider than the volume", {"render", "-v", "axial", "--slab", "300", "-o", out}, 1},
      {"unknown slab mode", {"cine", "--slab", "3", "--slab-mode", "max", "-o", dir_}, 2},
  };
  for (const Case& c : cases) {
    const Result r = Run(c.args);
    EXPECT_EQ(r.code, c.code) << c.what << ": " << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << c.what << ": " << r.err;
    EXPECT_EQ(r.err.rfind("tarvelin: ", 0), 0u) << c.what << ": " << r.err;
    EXPECT_EQ(OutputFiles(), 1u) << c.what;  // the read-only directory alone
  }
  // A directory that cannot be written: only meaningful when not root.
  if (geteuid() != 0) {
    const Result r = Run({"render", "-o", Path("ro/out.png")});
    EXPECT_EQ(r.code, 1) << r.err;
    EXPECT_FALSE(fs::exists(Path("ro/out.png")));
  }
  chmod(Path("ro").c_str(), 0755);
}

TEST_F(Cli, HelpEverywhere) {
  Result r = Run({"--help"});
  // Help is a success: the code is 0 and the text goes to the output stream, not to the error
  // stream.
  EXPECT_EQ(r.code, 0);
  for (const char* sub : {"info", "render", "montage", "cine"})
    EXPECT_NE(r.out.find(sub), std::string::npos) << sub;
  r = Run({"render", "--help"});
  EXPECT_EQ(r.code, 0);
  EXPECT_NE(r.out.find("--view"), std::string::npos);
  EXPECT_NE(r.out.find("curved-sagittal"), std::string::npos);
  for (const char* sub : {"info", "montage", "cine"}) {
    r = Run({sub, "--help"});
    EXPECT_EQ(r.code, 0) << sub;
    EXPECT_NE(r.out.find("--input"), std::string::npos) << sub;
  }
}

// The installed program behaves as RunCommandLine does.
TEST_F(Cli, ProgramExitCodes) {
  // The build supplies the program's path as a macro. Running the real program also covers main,
  // which the other tests bypass.
  const std::string exe = TARVELIN_CLI_PATH;
  EXPECT_EQ(std::system((exe + " --help > /dev/null").c_str()), 0);
  const int usage = std::system((exe + " render -v nope -o x.png 2> /dev/null").c_str());
  // std::system returns a wait status, not the exit code, so the code has to be extracted. The
  // help check above can compare directly, because a normal exit with 0 gives a status of 0.
  EXPECT_EQ(WEXITSTATUS(usage), 2);
  const int failed =
      std::system((exe + " render -o " + Path("none/x.png") + " 2> /dev/null").c_str());
  EXPECT_EQ(WEXITSTATUS(failed), 1);
}

}  // namespace
}  // namespace tarvelin::cli
