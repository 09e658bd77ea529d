// `tarvelin view`: an interactive viewer served to a browser on this machine.
//
// The server renders every frame with the toolkit and sends it as raw int16
// pixels; the page (web/, embedded in the binary) windows, draws and links
// the views. docs/viewer.md describes the protocol and the security model.
#ifndef TARVELIN_CLI_VIEW_H_
#define TARVELIN_CLI_VIEW_H_

#include <CLI/CLI.hpp>

#include <array>
#include <cstdint>
#include <iosfwd>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "commands.h"
#include "tarvelin/display.h"

namespace tarvelin::cli {

struct ViewOptions {
  InputArgs in;
  int port = 0;                    // 0: a free port
  std::string bind = "127.0.0.1";  // loopback unless allowRemote
  bool allowRemote = false;
  bool open = false;               // start the default browser
  int threads = 0;                 // bands per frame; 0: up to 4 from the machine's cores
  int connections = 64;            // open connections served at once; more get 503
  std::string urlFile;             // also write the URL to this file (for scripts)
};
CLI::App* setup_view(CLI::App& parent, ViewOptions& o);
// Serves until SIGINT or SIGTERM.
void run_view(const ViewOptions& o, std::ostream& out, std::ostream& err);

// ------------------------------------------------- parts shared with tests

// One frame asked for by the page, parsed strictly from the query string.
struct FrameRequest {
  std::string kind;  // axial, sagittal, coronal, oblique, tilted, curved
  double x = toolkit::kUnset, y = toolkit::kUnset, z = toolkit::kUnset;  // mm
  std::optional<std::array<double, 3>> normal;  // tilted
  double angle = toolkit::kUnset;               // oblique line; tilted rows
  double tilt = toolkit::kUnset;                // tilted
  double zoom = 1;                              // axial
  int32_t width = 0, height = 0;                // axial, tilted; 0: natural size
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

// Whether a Host header names this server: localhost, 127.0.0.1 or [::1]
// with the right port; with allowRemote also any numeric IP address with the
// right port (a rebound DNS name is never numeric).
bool HostAllowed(const std::string& host, int port, bool allowRemote);
// Whether `address` is a numeric loopback address (127.0.0.0/8, ::1) or "localhost".
bool IsLoopback(const std::string& address);

}  // namespace tarvelin::cli

#endif  // TARVELIN_CLI_VIEW_H_
