// The viewer's server: an interactive viewer served to a browser on this
// machine (`tarvelin view` is a thin call into it).
//
// The server renders every frame with the toolkit and sends it as raw int16
// pixels; the page (viewer/page, embedded in the binary) windows, draws and
// links the views. docs/viewer.md describes the protocol and the security
// model; the files of this folder are listed in server_parts.h.
#ifndef TARVELIN_VIEWER_SERVER_VIEWER_SERVER_H_
#define TARVELIN_VIEWER_SERVER_VIEWER_SERVER_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <string>

#include <vector>

#include "tarvelin/volume.h"

namespace tarvelin::toolkit {
struct SeriesInfo;  // tarvelin/io.h, which this server links privately
}

namespace tarvelin::viewer {

struct ServerOptions {
  int port = 0;                    // 0: a free port
  std::string bind = "127.0.0.1";  // loopback unless allowRemote
  bool allowRemote = false;
  bool open = false;               // start the default browser
  int threads = 0;                 // bands per frame; 0: up to 4 from the machine's cores
  int connections = 64;            // open connections served at once; more get 503
  std::string urlFile;             // also write the URL to this file (for scripts)
  // The browser module's package (wasm/build.sh): a page whose engine has
  // WebAssembly SIMD128 gets the volume once (up to kClientVolumeBudget
  // bytes) and renders its frames itself. Empty: every frame from the server.
  std::string wasmDir;
  // The folder the page's stack exports (/api/export) are written into;
  // empty: exporting from the page is off.
  std::string exportDir;
};
// Largest volume sent to the page for rendering there: 512 MiB of int16
// voxels (a 512 x 512 x 1024 stack); larger ones are served frame by frame.
constexpr int64_t kClientVolumeBudget = int64_t(512) << 20;

// An archive the page browses (`tarvelin view` on a PACS's root address):
// the server searches it and opens what the page picks, so that the page
// never talks to the archive and never sees its credentials.
struct StudySearch {
  std::string patientId, studyDate, modality;  // empty: any
  int limit = 0;                               // 0: the archive's own bound
};
struct StudyFound {
  std::string uid, patientId, patientName, date, description, modalities;
  int32_t series = -1, instances = -1;  // -1: the archive does not count them
};
struct StudyBrowser {
  std::function<std::vector<StudyFound>(const StudySearch&)> search;  // unset: no browser
  // A study's series, in the order `open` indexes them.
  std::function<std::vector<toolkit::SeriesInfo>(const std::string& studyUid)> listSeries;
  std::function<toolkit::Volume(const std::string& studyUid, int index)> open;
};

// Where the volume comes from: the server lists the DICOM series under
// `input` itself (and switches between them); reading is the caller's.
struct VolumeSource {
  std::string input;   // empty: the built-in phantom
  std::string series;  // the DICOM series asked for, UID or index; empty: the one with the most images
  // The window the page opens with, as the command's --window takes it (a
  // preset, WIDTH,LEVEL or auto); empty: the volume's default window.
  std::string window;
  // Reads the volume: series `index` of a DICOM input, or -1: as asked;
  // of a 4-D input, volume `volume` (0 the first), or -1: as asked.
  std::function<toolkit::Volume(int index, int volume)> load;
  // The series to switch between when `input` is not a path (a study on a
  // PACS), in the order `load` indexes them. Unset: the DICOM series under
  // `input` (ListDicomSeries).
  std::function<std::vector<toolkit::SeriesInfo>()> listSeries;
  // Set: nothing is open at the start; the page searches the archive and
  // opens a study's series (load and listSeries are not used).
  StudyBrowser browser;
};

// Serves until SIGINT or SIGTERM. Throws (one line) when it cannot listen
// or the first volume cannot be read.
void RunServer(const ServerOptions& o, const VolumeSource& source, std::ostream& out, std::ostream& err);

// ------------------------------------------------- parts shared with tests

// The page's stack exports: a name of at most kMaxExportStem characters,
// at most kMaxExportPlanes planes and kMaxExportPixels pixels in all
// (512 MiB of int16 values: a 512 x 512 x 1024 stack).
constexpr size_t kMaxExportStem = 64;
constexpr int64_t kMaxExportPlanes = 4096;
constexpr int64_t kMaxExportPixels = int64_t(256) << 20;
// Why `stem` is not a plain file name the server may write in its export
// folder (no '/', no '..', no leading '.', letters, digits, '-', '_', '.'),
// or null.
const char* StemProblem(const std::string& stem);

// Whether a Host header names this server: localhost, 127.0.0.1, [::1] or
// the loopback address it is bound to (`bound`, e.g. 127.1.2.3) with the
// right port; with allowRemote also any numeric IP address with the right
// port (a rebound DNS name is never numeric).
bool HostAllowed(const std::string& host, int port, bool allowRemote, const std::string& bound);
// The host part of the URL the server prints for the address it is bound
// to: the address itself, in brackets for IPv6.
std::string UrlHost(const std::string& bound);

// What the server's reader makes of the bytes of a request head read so
// far (http_security.cc, where the limits are): not yet complete, complete
// (`length` bytes up to and with the blank line), or refused with an HTTP
// status before any of it reaches a handler: 414 for a request line over
// kMaxRequestLine, 431 for a header line over kMaxHeaderLine or a head over
// kMaxRequestHead, 413 for a request that announces a body.
struct HeadScan {
  enum Outcome { kIncomplete, kComplete, kRefused } outcome = kIncomplete;
  size_t length = 0;  // kComplete: the head's bytes
  int status = 0;     // kRefused
};
// Reads a head as its bytes come: each call looks at what was added since
// the last (`bytes` holds everything read so far, the last call's included).
class RequestHeadScanner {
 public:
  HeadScan Continue(const std::string& bytes);

 private:
  size_t lineStart_ = 0, searched_ = 0;
  int lines_ = 0;
};
extern const size_t kMaxRequestLine, kMaxHeaderLine, kMaxRequestHead;
// Whether `address` is a numeric loopback address (127.0.0.0/8, ::1) or "localhost".
bool IsLoopback(const std::string& address);

// Whether `dir` holds the browser module's package (the five files the
// server serves under /wasm/ besides the optional threaded build).
bool IsWasmPackage(const std::string& dir);
// The package a command uses without --wasm: `installed`, relative to the
// command's folder `exeDir` (share/tarvelin/wasm of an installed prefix),
// else `buildPackage` (where wasm/build.sh writes) when the command runs
// from the build folder it was built in, `buildDir`. Empty when neither
// holds a package.
std::string DefaultWasmPackage(const std::string& exeDir, const std::string& installed,
                               const std::string& buildDir, const std::string& buildPackage);

}  // namespace tarvelin::viewer

#endif  // TARVELIN_VIEWER_SERVER_VIEWER_SERVER_H_
