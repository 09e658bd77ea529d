// The whole command line: the subcommands registered on one CLI11 app, the
// options every view command shares, one line per error.
#include "commands.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <ostream>

#include "options.h"
#include "tarvelin/plan.h"
#include "view_command.h"

namespace tarvelin::cli {

using namespace tarvelin::toolkit;

int RunCommandLine(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  CLI::App app{"tarvelin: views of a volume of 16-bit voxels (axial, sagittal, coronal, oblique, "
               "tilted and curved planes)",
               "tarvelin"};
  app.require_subcommand(1);
  app.footer(
      "Without --input every subcommand uses the built-in phantom (a synthetic CT head).\n"
      "Positions are patient coordinates in mm (LPS; --coords ras or voxel-mm for the others).\n"
      "Exit status: 0 done, 1 the run failed, 2 usage error; errors are one line on stderr.");
  InfoOptions info;
  RenderOptions render;
  MontageOptions montage;
  CineOptions cine;
  ExportOptions exporting;
  ViewOptions view;
  CLI::App* infoApp = AddInfoCommand(app, info);
  CLI::App* renderApp = AddRenderCommand(app, render);
  CLI::App* montageApp = AddMontageCommand(app, montage);
  CLI::App* cineApp = AddCineCommand(app, cine);
  CLI::App* exportApp = AddExportCommand(app, exporting);
  CLI::App* viewApp = AddViewCommand(app, view);
  for (CLI::App* sub : {infoApp, renderApp, montageApp, cineApp, exportApp, viewApp}) RequireFiniteNumbers(sub);
  int32_t maxSide = kDefaultMaxViewSide;
  for (CLI::App* sub : {renderApp, montageApp, cineApp, exportApp, viewApp})
    sub->add_option("--max-side", maxSide,
                    "largest width or height in pixels of a view whose size is computed "
                    "(default 16384)")
        ->check(CLI::Range(1, 1 << 20));
  try {
    std::vector<std::string> rev(args.rbegin(), args.rend());
    app.parse(rev);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e, out, err);
  } catch (const CLI::CallForAllHelp& e) {
    return app.exit(e, out, err);
  } catch (const CLI::ParseError& e) {
    std::string msg = e.what();
    std::replace(msg.begin(), msg.end(), '\n', ' ');
    err << "tarvelin: " << msg << " (see --help)\n";
    return 2;
  }
  try {
    SetMaxViewSide(maxSide);
    if (infoApp->parsed()) RunInfo(info, out);
    if (renderApp->parsed()) RunRender(render, out);
    if (montageApp->parsed()) RunMontage(montage, out);
    if (cineApp->parsed()) RunCine(cine, out, err);
    if (exportApp->parsed()) RunExport(exporting, out);
    if (viewApp->parsed()) RunView(view, out, err);
    // What was printed must have arrived (a full disk, a closed pipe).
    errno = 0;
    out.flush();
    if (!out)
      throw OutputError(std::string("cannot write the standard output") +
                        (errno ? std::string(": ") + std::strerror(errno) : std::string()));
  } catch (const std::bad_alloc&) {
    // Whatever was being allocated: the run needs more memory than the
    // machine, or a limit on this process (ulimit -v), allows.
    std::string command;
    for (CLI::App* sub : {infoApp, renderApp, montageApp, cineApp, exportApp, viewApp})
      if (sub->parsed()) command = " " + sub->get_name();
    err << "tarvelin" << command
        << ": out of memory (the run needs more than the memory available to it; a limit such "
           "as ulimit -v, or a smaller volume, --size or stack)\n";
    return 1;
  } catch (const std::exception& e) {
    std::string msg = e.what();
    std::replace(msg.begin(), msg.end(), '\n', ' ');
    err << "tarvelin: " << msg << "\n";
    return 1;
  }
  return 0;
}

}  // namespace tarvelin::cli
