// The viewer's frame protocol, without the server: a frame request parsed
// strictly from its query parameters, rendered through the toolkit's
// ViewRequest, and the frame's header (where it lies, what the toolkit made
// of it). The server (viewer/server) and the browser module (wasm/) both
// link this code (tarvelin_viewer_frames), so a frame rendered in the page
// is the server's frame.
#ifndef TARVELIN_VIEWER_FRAMES_FRAME_PROTOCOL_H_
#define TARVELIN_VIEWER_FRAMES_FRAME_PROTOCOL_H_

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tarvelin/display.h"
#include "tarvelin/geometry.h"
#include "tarvelin/plan.h"
#include "tarvelin/render.h"

namespace tarvelin::viewer {

// One frame asked for by the page, parsed strictly from the query string.
struct FrameRequest {
  std::string kind;  // axial, sagittal, coronal, oblique, tilted, curved
  double x = toolkit::kUnset, y = toolkit::kUnset, z = toolkit::kUnset;  // mm
  std::optional<std::array<double, 3>> normal;  // tilted
  double angle = toolkit::kUnset;               // oblique line; tilted rows
  double tilt = toolkit::kUnset;                // tilted
  double zoom = 1;                              // output pixels per voxel, every kind
  int32_t width = 0, height = 0;                // every kind (curved: only its own); 0: natural size
  std::vector<std::array<double, 2>> curve;     // curved, mm in the slice
  std::string format = "i16";                   // i16: stored values; u8: windowed
  toolkit::Window window;                       // u8 only
  double slab = 0;                              // mm; 0: one plane
  std::string slabMode = "mip";                 // mip, minip, mean
  int panel = 0;
  std::string client;
  uint64_t seq = 0;
};

// Largest frame side and pixel count a request may ask for.
constexpr int32_t kMaxFrameSide = 8192;
constexpr int64_t kMaxFramePixels = int64_t(8192) * 8192;

// Throws std::invalid_argument (one line) on an unknown, repeated, empty,
// malformed, non-finite or out-of-range parameter.
FrameRequest ParseFrameRequest(const std::multimap<std::string, std::string>& params);
// A number in plain decimal or exponent notation, nothing before or after it;
// NaN and infinities are refused.
double ParseFiniteNumber(const std::string& text, const char* what);
// A plain integer in [lo, hi]; std::invalid_argument (one line) otherwise.
int64_t ParseInteger(const std::string& text, const char* what, int64_t lo, int64_t hi);

// Where a frame lies: pixel (0, 0)'s centre and the steps along a row and
// down a column, in mm along the volume's axes (z on the slice-position
// scale). Curved frames follow their curve along rows; `curved` says so.
struct FrameGeometry {
  toolkit::Vec3 origin{}, col{}, row{};
  bool curved = false;
  std::string plane;  // the toolkit view that made the frame
};

struct RenderedFrame {
  toolkit::Image image;
  FrameGeometry geometry;
  toolkit::ViewGeometry patient;  // the toolkit's LPS geometry of the frame
  std::string slab;      // "10 mm MIP of 15 planes 0.7 mm apart", or empty
};

// The one place where a frame request becomes a toolkit view request, a
// plan and pixels (toolkit/view.h: the same defaults as `tarvelin render`).
// Throws PlanError (one line) for a view this volume cannot give. Zoom and
// size hold on every kind as in RenderView (a plan with its own size cut or
// padded about its middle, the geometry moved with it); a curved frame keeps
// its curve's size, and w, h asking for another are refused.
RenderedFrame RenderFrame(const toolkit::Volume& v, const FrameRequest& r, int threads);
// The X-Tarvelin-Frame header of a frame (JSON): size, spacing, where it
// lies (voxel mm and patient LPS), what the toolkit made of it, the
// request's seq and format, and the render time `ms`.
std::string FrameHeaderJson(const RenderedFrame& f, const FrameRequest& r, double ms);

// JSON pieces: a number as the shortest text that reads back the same, a
// vector [x,y,z], a quoted string.
namespace json {
std::string Num(double v);
std::string JsonVec(const toolkit::Vec3& a);
std::string JsonString(const std::string& s);
}  // namespace json

}  // namespace tarvelin::viewer

#endif  // TARVELIN_VIEWER_FRAMES_FRAME_PROTOCOL_H_
