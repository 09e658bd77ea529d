// `tarvelin view`: an interactive viewer served to a browser on this machine.
// The command declares the options and reads the volume; the viewer's
// server (viewer/server/viewer_server.h) does the rest.
#ifndef TARVELIN_CLI_VIEW_COMMAND_H_
#define TARVELIN_CLI_VIEW_COMMAND_H_

#include <CLI/CLI.hpp>

#include <iosfwd>

#include "commands.h"
#include "viewer_server.h"

namespace tarvelin::cli {

struct ViewOptions {
  InputArgs in;
  viewer::ServerOptions server;
  // Without --wasm (server.wasmDir empty) the package found by
  // viewer::DefaultWasmPackage, unless noWasm (every frame from the server).
  bool noWasm = false;
  std::string window;  // --window; empty: the volume's default
};

CLI::App* AddViewCommand(CLI::App& parent, ViewOptions& o);
// Serves until SIGINT or SIGTERM.
void RunView(const ViewOptions& o, std::ostream& out, std::ostream& err);

}  // namespace tarvelin::cli

#endif  // TARVELIN_CLI_VIEW_COMMAND_H_
