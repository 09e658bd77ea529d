// What the tarvelin subcommands share: the options several of them declare
// (window, threads, slab, coordinates, centreline, annotations) with their
// validators, and what several of them do with the values (the toolkit
// request of a view, its annotations, the checks of an output path).
#ifndef TARVELIN_CLI_OPTIONS_H_
#define TARVELIN_CLI_OPTIONS_H_

#include <CLI/CLI.hpp>

#include <string>
#include <vector>

#include "commands.h"
#include "tarvelin/annotate.h"
#include "tarvelin/display.h"
#include "tarvelin/render.h"
#include "tarvelin/view.h"

namespace tarvelin::cli {

// ---------------------------------------------- options of several commands

// An option that takes one of `choices`, its default shown in the help.
void AddChoice(CLI::App* app, const std::string& name, std::string& value,
               std::vector<std::string> choices, const std::string& help);
// --window, a bad preset a usage error.
void AddWindow(CLI::App* app, std::string& window);
void AddThreads(CLI::App* app, int& threads);
// --slab and --slab-mode.
void AddSlab(CLI::App* app, double& thickness, std::string& mode);
// --coords: the frame in which the command reads points and directions.
void AddCoords(CLI::App* app, std::string& coords, const std::string& help);
// --curve3d, --curve-file and --rotate: the centreline of the views along a
// curve. `scope` names the views of the command that read them.
void AddCenterline(CLI::App* app, std::vector<double>& points, std::string& file, double& rotate,
                   const std::string& scope);
void AddAnnotations(CLI::App* app, bool& on);
// --zoom and --size: every view kind honours them (the toolkit plans the
// view at its spacing over the zoom, and cuts or pads it to the size where
// its plan has no size of its own). `scope` starts the help ("" or "every
// tile: ").
void AddZoomAndSize(CLI::App* app, double& zoom, std::vector<int32_t>& size,
                    const std::string& scope);

// Positive values, with a short message (CLI::PositiveNumber prints the
// largest double).
CLI::Validator Positive();
// Every option of `app` that takes numbers in mm or degrees must be finite.
void RequireFiniteNumbers(CLI::App* app);

// ------------------------------------------- what several commands do with them

// A number as the reports print it (never "-0").
std::string Fmt(double v);
// `v` with `decimals` decimals, never "-0.0" (a coordinate of -0.04 mm is 0.0).
std::string FixedMm(double v, int decimals = 1);

// Where a view lies, as the numbers `render` takes with --coords lps: the
// LPS coordinate along the view's own patient axis (z of an axial view, x of
// a sagittal, y of a coronal one, at its centre pixel), or the centre point of
// other planar kinds. Centreline kinds have none.
struct ViewPlace {
  char axis = 0;  // 'x', 'y', 'z'; 0: `centre` only
  double lps = 0;
  toolkit::Vec3 centre{0, 0, 0};
  bool planar = false;
};
ViewPlace PlaceOf(const toolkit::Volume& v, const RenderOptions& o, bool phantom);
// "z 12.5 mm", "centre 10 -4 7", "" for centreline kinds.
std::string PlaceCaption(const ViewPlace& place);

// The toolkit request for a render's options; the toolkit supplies the
// defaults of every view kind.
toolkit::ViewRequest ToRequest(const RenderOptions& o, bool phantom);
toolkit::Image RenderView(const toolkit::Volume& v, const RenderOptions& o, bool phantom);
// Orientation letters from the view's geometry and a scale bar, drawn in.
toolkit::EdgeLetters Annotated(toolkit::Gray8& g, const toolkit::Volume& v, const RenderOptions& o,
                               bool phantom, double mmPerPixel);

// Output paths must name a file in an existing, writable directory; checked
// before any work so that a bad path costs nothing.
void RequireWritableDir(const std::string& path, bool isDir);
// Whether `path` is where standard output goes (-o /dev/stdout into a pipe):
// then the picture is the output and the report line stays out of it.
bool IsStandardOutput(const std::string& path);

}  // namespace tarvelin::cli

#endif  // TARVELIN_CLI_OPTIONS_H_
