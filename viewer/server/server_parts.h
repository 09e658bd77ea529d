// The viewer server's parts, one job a file:
//   http_security.cc   binding, reading requests (deadlines, size limits,
//                      connection limits), the token, the Host check, the
//                      paths served and every security header: what a
//                      reader audits, in one file
//   volume_state.cc    the volume and its DICOM series: reading, switching,
//                      /api/info
//   study_browser.cc   an archive's studies for the page: /api/studies, /api/study
//   frame_handlers.cc  /api/frame and /api/volume, the window tables
//   stack_export.cc    /api/export: a stack of a view into --export-dir
//   asset_serving.cc   the page's embedded files and the browser module's package
//   run_server.cc      the process around it: signals, --open, --url-file
// (viewer/frames holds the frame protocol itself, shared with wasm/.)
#ifndef TARVELIN_VIEWER_SERVER_SERVER_PARTS_H_
#define TARVELIN_VIEWER_SERVER_SERVER_PARTS_H_

#include <httplib.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <semaphore>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "frame_protocol.h"
#include "page_assets.h"
#include "tarvelin/display.h"
#include "tarvelin/io.h"
#include "viewer_server.h"

namespace tarvelin::viewer {

inline void Fail(httplib::Response& s, int status, const std::string& msg) {
  s.status = status;
  s.set_content(msg + "\n", "text/plain; charset=utf-8");
}

// ------------------------------------------------------ http_security.cc

// The Content-Security-Policy of the page (its HTML files).
extern const char kPageContentSecurityPolicy[];

// ------------------------------------------------------ asset_serving.cc

// The page's file served at `path` ("/" is index.html), or null.
const EmbeddedAsset* PageAsset(const std::string& path);
// Whether `path` names one of the browser module's files under /wasm/.
bool IsWasmFile(const std::string& path);
void ServePageAsset(const httplib::Request& q, httplib::Response& s);
// From `wasmDir` (empty: none served).
void ServeWasmFile(const std::string& wasmDir, const httplib::Request& q, httplib::Response& s);

// ------------------------------------------------------- volume_state.cc

// The volume shown and the DICOM series it comes from. The first volume is
// read in the background while the server already answers ("loading");
// another series is read the same way on request.
class VolumeState {
 public:
  // kEmpty: a study browser with nothing opened yet.
  enum State { kLoading, kReady, kFailed, kEmpty };
  // `stop` ends the server: called when the first volume cannot be read.
  VolumeState(const VolumeSource& source, std::function<void()> stop)
      : source_(source), stop_(std::move(stop)) {}

  // Lists the series and reads the first volume, in the background.
  void StartLoading();
  struct Current {
    State state;
    std::shared_ptr<const toolkit::Volume> volume;  // keeps the volume alive for a frame
    int series;
    int volumeIndex;  // of a 4-D input
  };
  Current Get();
  // /api/info; `pageRenders`: the browser module is served.
  void Info(httplib::Response& s, bool pageRenders);
  // /api/series?index=N
  void SeriesHandler(const httplib::Request& q, httplib::Response& s);
  // /api/volume-index?index=N: another volume of a 4-D input, read in the
  // background like a series; the page keeps its point, planes and window.
  void VolumeIndexHandler(const httplib::Request& q, httplib::Response& s);
  // The study browser (study_browser.cc): /api/studies?patientId=..&studyDate=..&modality=..&limit=N
  // searches the archive; /api/study?uid=UID[&index=N] opens a study's series.
  void StudiesHandler(const httplib::Request& q, httplib::Response& s);
  void StudyHandler(const httplib::Request& q, httplib::Response& s);
  // Once the server has stopped: waits for the reading; throws its message
  // if the first volume could not be read.
  void Finish();

 private:
  void FindSeries();
  void Load(int index, bool first, int volume = -1);
  void OpenStudy(const std::string& uid, int index);
  bool browsing() const { return bool(source_.browser.search); }

  const VolumeSource& source_;
  const std::function<void()> stop_;
  std::mutex m_;  // guards the fields below
  State state_ = kLoading;
  std::shared_ptr<const toolkit::Volume> volume_;
  bool phantom_ = false;
  // Written before the first load; in a study browser, when a study opens.
  std::vector<toolkit::SeriesInfo> series_;
  std::string study_;  // the study browser's open study
  int seriesIndex_ = -1;
  int volumeIndex_ = 0;  // of a 4-D input: the one shown
  std::thread loader_;
  std::string loadError_;
};

// ----------------------------------------------------- frame_handlers.cc

// The 8-bit value of every stored value under one window, made by the
// toolkit's ApplyWindow itself (one image holding all 65536 values), so a
// frame windowed through it is ApplyWindow's frame to the bit. A table
// lookup per pixel instead of a floor per pixel: a 1280x1280 frame took
// 18 ms to window, now under 1 ms.
using WindowTable = std::vector<uint8_t>;  // index: value + 32768

class WindowTables {
 public:
  std::shared_ptr<const WindowTable> Get(const toolkit::Window& w);

 private:
  static constexpr size_t kKept = 8;
  std::mutex m_;
  std::list<std::pair<toolkit::Window, std::shared_ptr<const WindowTable>>> tables_;
};

// ------------------------------------------------------ http_security.cc

// httplib's parsing, routing and answers, for the request heads that the
// server's own reader (RequestFront, http_security.cc) has read in full and
// let through: httplib never reads from a client itself.
class HttpRouter : public httplib::Server {
 public:
  // Answers the request whose head is `head` on the connection `fd`;
  // whether the connection may carry another request. `last`: the answer
  // says Connection: close.
  bool Answer(int fd, const std::string& head, bool last);
  // httplib writes a body from a content provider (/api/volume's, streamed
  // from the volume) only while its own listening socket is open: the
  // request front's listening socket stands for it, until StopStreaming()
  // ends the bodies being written at their next block.
  void StreamWhileListening(int listening) { svr_sock_ = listening; }
  void StopStreaming() { svr_sock_ = INVALID_SOCKET; }
};
class RequestFront;

// ------------------------------------------------------------ the server

class ViewServer {
 public:
  ViewServer(const ServerOptions& o, const VolumeSource& source, std::ostream& err);
  ~ViewServer();

  // Binds, prints the URL and serves until Stop() (http_security.cc).
  void Serve(std::ostream& out, const std::function<void(const std::string&)>& onUrl);
  // From another thread; waits until the server listens, so that a stop
  // that comes first is not lost.
  void Stop();
  const std::string& url() const { return url_; }

 private:
  // http_security.cc
  httplib::Server::HandlerResponse Gate(const httplib::Request& q, httplib::Response& s);
  // frame_handlers.cc
  void FrameHandler(const httplib::Request& q, httplib::Response& s);
  void VolumeHandler(httplib::Response& s);
  bool Superseded(const FrameRequest& r, bool record);
  // stack_export.cc
  void ExportHandler(const httplib::Request& q, httplib::Response& s);

  const ServerOptions& options_;
  std::ostream& err_;
  const std::string token_;
  std::string cookie_, url_;
  int port_ = 0;
  int bands_ = 1, renderSlots_ = 1;
  std::unique_ptr<std::counting_semaphore<64>> renders_;
  HttpRouter http_;
  std::unique_ptr<RequestFront> front_;  // accepts and reads requests, hands them to http_
  std::atomic<bool> stopped_{false};

  VolumeState volumes_;

  std::mutex seqMutex_;
  std::map<std::string, uint64_t> latest_;

  WindowTables windowTables_;
  std::mutex exportMutex_;  // one /api/export written at a time
};

}  // namespace tarvelin::viewer

#endif  // TARVELIN_VIEWER_SERVER_SERVER_PARTS_H_
