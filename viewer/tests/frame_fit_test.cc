// Zoom and size on frames of every kind: the pixels and the geometry of
// RenderView and GeometryOf for the same request (the page asks for axial
// sizes only, but the protocol carries them for every kind and must not
// drop them), and a curved frame's size, which it cannot change, refused.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <string>

#include "frame_protocol.h"
#include "tarvelin/geometry.h"
#include "tarvelin/phantom.h"
#include "tarvelin/view.h"

namespace tarvelin::viewer {
namespace {

using namespace tarvelin::toolkit;

struct FitCase {
  const char* what;
  std::multimap<std::string, std::string> params;
  ViewRequest request;  // the same view for RenderView
};

ViewRequest Request(ViewKind kind, double position, double zoom, int32_t w, int32_t h) {
  ViewRequest r;
  r.kind = kind;
  r.position = position;
  r.zoom = zoom;
  r.width = w;
  r.height = h;
  r.checked = true;
  return r;
}

TEST(FrameFit, EveryKindHonoursZoomAndSize) {
  PhantomOptions p;
  p.size = {64, 56, 40};
  p.spacing = {0.9, 0.9, 1.5};
  const Volume v = MakePhantom(p);
  ViewRequest oblique = Request(ViewKind::kOblique, kUnset, 1.5, 70, 50);
  oblique.angle = 30;
  oblique.centerX = 28;
  oblique.centerY = 25;
  ViewRequest tilted = Request(ViewKind::kTilted, 30, 0.75, 40, 24);
  tilted.tilt = 20;
  tilted.centerX = 28;
  tilted.centerY = 25;
  ViewRequest slab = Request(ViewKind::kSagittal, 20, 1, 90, 30);
  slab.slabThickness = 4;
  const FitCase cases[] = {
      {"sagittal padded", {{"kind", "sagittal"}, {"x", "20"}, {"w", "100"}, {"h", "90"}},
       Request(ViewKind::kSagittal, 20, 1, 100, 90)},
      {"sagittal zoomed and cut", {{"kind", "sagittal"}, {"x", "20"}, {"zoom", "2"}, {"w", "60"}, {"h", "40"}},
       Request(ViewKind::kSagittal, 20, 2, 60, 40)},
      {"coronal cut one way, padded the other",
       {{"kind", "coronal"}, {"y", "30"}, {"w", "31"}, {"h", "77"}},
       Request(ViewKind::kCoronal, 30, 1, 31, 77)},
      {"oblique", {{"kind", "oblique"}, {"x", "28"}, {"y", "25"}, {"angle", "30"}, {"zoom", "1.5"},
                   {"w", "70"}, {"h", "50"}}, oblique},
      {"tilted", {{"kind", "tilted"}, {"x", "28"}, {"y", "25"}, {"z", "30"}, {"tilt", "20"},
                  {"zoom", "0.75"}, {"w", "40"}, {"h", "24"}}, tilted},
      {"sagittal slab", {{"kind", "sagittal"}, {"x", "20"}, {"slab", "4"}, {"w", "90"}, {"h", "30"}},
       slab},
  };
  for (const FitCase& c : cases) {
    SCOPED_TRACE(c.what);
    const RenderedFrame f = RenderFrame(v, ParseFrameRequest(c.params), 2);
    const Image want = RenderView(v, c.request);
    ASSERT_EQ(f.image.width, c.request.width);
    ASSERT_EQ(f.image.height, c.request.height);
    EXPECT_EQ(f.image.pixels, want.pixels);
    const ViewGeometry g = GeometryOf(v, c.request);
    EXPECT_EQ(f.patient.width, g.width);
    EXPECT_EQ(f.patient.height, g.height);
    for (size_t i = 0; i < 3; ++i) {
      EXPECT_NEAR(f.patient.origin[i], g.origin[i], 1e-9);
      EXPECT_NEAR(f.patient.rowDirection[i], g.rowDirection[i], 1e-12);
      EXPECT_NEAR(f.patient.columnDirection[i], g.columnDirection[i], 1e-12);
    }
    // The frame's own (voxel mm) geometry moved with the pixels: its pixel
    // (0, 0) is the patient geometry's.
    const Vec3 lps = FromVoxelMm(v, f.geometry.origin, Frame::kLps);
    for (size_t i = 0; i < 3; ++i) EXPECT_NEAR(lps[i], g.origin[i], 1e-6);
  }
}

TEST(FrameFit, ACurvedFrameKeepsItsOwnSize) {
  PhantomOptions p;
  p.size = {64, 56, 40};
  const Volume v = MakePhantom(p);
  const std::multimap<std::string, std::string> natural = {{"kind", "curved"},
                                                           {"curve", "10,20,30,40,50,20"}};
  const RenderedFrame f = RenderFrame(v, ParseFrameRequest(natural), 1);
  // Its own size, asked for, is served; any other is refused in one line.
  auto sized = natural;
  sized.insert({"w", std::to_string(f.image.width)});
  sized.insert({"h", std::to_string(f.image.height)});
  EXPECT_EQ(RenderFrame(v, ParseFrameRequest(sized), 1).image.pixels, f.image.pixels);
  auto other = natural;
  other.insert({"w", std::to_string(f.image.width + 10)});
  other.insert({"h", std::to_string(f.image.height)});
  try {
    RenderFrame(v, ParseFrameRequest(other), 1);
    ADD_FAILURE() << "served";
  } catch (const PlanError& e) {
    EXPECT_NE(std::string(e.what()).find("a curved frame comes at its curve's own size"),
              std::string::npos)
        << e.what();
  }
}

}  // namespace
}  // namespace tarvelin::viewer
