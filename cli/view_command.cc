// `tarvelin view`: the command's options for the viewer, and the call into
// its server (viewer/server), which does the rest.
#include "view_command.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <filesystem>
#include <string>
#include <system_error>

#include "options.h"
#include "pacs.h"
#include "tarvelin/dicomweb.h"

namespace tarvelin::cli {

CLI::App* AddViewCommand(CLI::App& parent, ViewOptions& o) {
  CLI::App* app = parent.add_subcommand(
      "view", "serve an interactive viewer (linked axial, sagittal, coronal and a fourth view) "
              "to a browser on this machine");
  AddInputOptions(*app, o.in);
  AddWindow(app, o.window);
  app->add_option("--port", o.server.port, "TCP port (default: a free one)")->check(CLI::Range(0, 65535));
  app->add_option("--bind", o.server.bind, "address to listen on (loopback only without --allow-remote)")
      ->capture_default_str();
  app->add_flag("--allow-remote", o.server.allowRemote,
                "allow a --bind address other machines can reach (the token still guards it)");
  app->add_flag("--open", o.server.open, "open the viewer in the default browser");
  app->add_option("--threads,-j", o.server.threads, "bands of rows per frame (default: up to 4)")
      ->check(CLI::Range(1, 64));
  app->add_option("--connections", o.server.connections,
                  "requests answered or queued at once (more get 503); waiting connections are capped apart")
      ->check(CLI::Range(8, 1024))
      ->capture_default_str();
  app->add_option("--url-file", o.server.urlFile, "also write the URL (with its token) to this file");
  CLI::Option* wasm =
      app->add_option("--wasm", o.server.wasmDir,
                      "the browser module's package (wasm/build.sh): pages with WebAssembly SIMD128 "
                      "render their frames themselves (default: the installed package, or the "
                      "build tree's)")
          ->check(CLI::ExistingDirectory);
  app->add_option("--export-dir", o.server.exportDir,
                  "folder the page's stack exports (DICOM series, NIfTI files) are written into, "
                  "never overwriting (default: exporting from the page is off)")
      ->check(CLI::ExistingDirectory);
  app->add_flag("--no-wasm", o.noWasm, "every frame rendered by the server")->excludes(wasm);
  app->parse_complete_callback([app, &o] {
    if (!app->parsed()) return;
    in6_addr a6{};
    in_addr a4{};
    if (o.server.bind != "localhost" && inet_pton(AF_INET, o.server.bind.c_str(), &a4) != 1 &&
        inet_pton(AF_INET6, o.server.bind.c_str(), &a6) != 1)
      throw CLI::ValidationError("--bind", "'" + o.server.bind + "' is not a numeric IP address");
    if (!viewer::IsLoopback(o.server.bind) && !o.server.allowRemote)
      throw CLI::ValidationError("--bind", o.server.bind + " is not a loopback address; add "
                                 "--allow-remote to serve other machines");
  });
  return app;
}

void RunView(const ViewOptions& o, std::ostream& out, std::ostream& err) {
  viewer::ServerOptions server = o.server;
  if (!server.exportDir.empty()) {
    // Absolute: the server writes there whatever its working folder.
    std::error_code ec;
    const std::filesystem::path dir = std::filesystem::absolute(server.exportDir, ec);
    if (!ec) server.exportDir = dir.lexically_normal().string();
  }
  if (server.wasmDir.empty() && !o.noWasm) {
    std::error_code ec;
    const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (!ec)
      server.wasmDir = viewer::DefaultWasmPackage(exe.parent_path().string(), TARVELIN_VIEW_INSTALLED_WASM,
                                                  TARVELIN_VIEW_BUILD_DIR, TARVELIN_VIEW_BUILD_WASM);
  }
  viewer::VolumeSource source{o.in.input, o.in.series, o.window, [&o](int index, int volume) {
                                InputArgs in = o.in;
                                if (index >= 0) in.series = std::to_string(index);
                                if (volume >= 0) in.volume = volume;
                                return LoadVolume(in);
                              }, nullptr, {}};
  if (IsPacsAddress(o.in.input)) {
    namespace dw = toolkit::dicomweb;
    const dw::Address at = dw::ParseAddress(o.in.input);
    if (at.study.empty()) {
      // The archive's root: the page searches its studies and opens their
      // series through the server (never with the credentials).
      if (!o.in.series.empty())
        throw toolkit::InputError("DICOMweb " + at.str() +
                                  ": --series picks a series of a study (give …/studies/{study})");
      const auto studyAddress = [at](const std::string& uid) {
        dw::Address a = at;
        a.study = uid;
        return a.str();
      };
      source.browser.search = [at](const viewer::StudySearch& q) {
        dw::StudyQuery query;
        query.patientId = q.patientId;
        query.studyDate = q.studyDate;
        query.modality = q.modality;
        query.limit = q.limit;
        std::vector<viewer::StudyFound> found;
        for (const dw::StudyRecord& r : dw::List(at, dw::OptionsFromEnvironment(), query).studies)
          found.push_back({r.uid, r.patientId, r.patientName, r.date, r.description, r.modalities, r.series,
                           r.instances});
        return found;
      };
      source.browser.listSeries = [studyAddress](const std::string& uid) {
        return SeriesOfStudy(studyAddress(uid));
      };
      source.browser.open = [&o, studyAddress](const std::string& uid, int index) {
        InputArgs in = o.in;
        in.input = studyAddress(uid);
        in.series = std::to_string(index);
        return LoadVolume(in);
      };
    } else {
      // A study on a PACS: its series to switch between, the one a series
      // address names shown first.
      if (source.series.empty()) source.series = at.series;
      source.listSeries = [input = o.in.input] { return SeriesOfStudy(input); };
    }
  }
  viewer::RunServer(server, source, out, err);
}

}  // namespace tarvelin::cli
