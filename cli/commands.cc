#include "commands.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <limits>
#include <sstream>

#include "tarvelin/check.h"
#include "tarvelin/display.h"
#include "tarvelin/io.h"
#include "tarvelin/phantom.h"
#include "tarvelin/render.h"
#include "tarvelin/view.h"

namespace tarvelin::cli {

using namespace tarvelin::toolkit;

namespace {


// Validates --window while parsing, so a bad preset is a usage error.
CLI::Validator WindowValidator() {
  return CLI::Validator(
      [](std::string& s) -> std::string {
        try {
          ParseWindow(s);
          return {};
        } catch (const std::invalid_argument& e) {
          return e.what();
        }
      },
      "brain|bone|lung|soft|WIDTH,LEVEL");
}

void AddWindow(CLI::App* app, std::string& window) {
  app->add_option("--window,-w", window,
                  "window: brain (80/40), bone (1800/400), lung (1500/-600), soft (400/40), or "
                  "WIDTH,LEVEL in HU")
      ->check(WindowValidator())
      ->capture_default_str();
}

void AddThreads(CLI::App* app, int& threads) {
  app->add_option("--threads,-j", threads, "bands of output rows rendered at once")
      ->check(CLI::Range(1, 256))
      ->capture_default_str();
}

// Positive values, with a short message (CLI::PositiveNumber prints the
// largest double).
CLI::Validator Positive() {
  return CLI::Validator(
      [](std::string& s) -> std::string {
        try {
          size_t n = 0;
          const double v = std::stod(s, &n);
          if (n == s.size() && v > 0 && std::isfinite(v)) return {};
        } catch (const std::exception&) {
        }
        return "value " + s + " must be positive";
      },
      "POSITIVE");
}

std::string Fmt(double v) {
  std::ostringstream s;
  s << v;
  return s.str();
}

std::vector<std::array<double, 2>> Pairs(const std::vector<double>& flat) {
  if (flat.size() % 2) throw PlanError("--curve needs pairs of coordinates");
  std::vector<std::array<double, 2>> p;
  for (size_t i = 0; i + 1 < flat.size(); i += 2) p.push_back({flat[i], flat[i + 1]});
  return p;
}

// The toolkit request for a render's options; the toolkit supplies the
// defaults of every view kind.
ViewRequest ToRequest(const RenderOptions& o, bool phantom) {
  ViewRequest r;
  r.kind = ParseViewKind(o.view);
  r.position = o.position;
  if (o.center.size() == 2) {
    r.centerX = o.center[0];
    r.centerY = o.center[1];
  }
  r.angle = o.angle;
  r.tilt = o.tilt;
  if (o.normal.size() == 3) r.normal = Vec3{o.normal[0], o.normal[1], o.normal[2]};
  if (!o.curve.empty()) r.curve = Pairs(o.curve);
  r.zoom = o.zoom;
  if (o.size.size() == 2) {
    r.width = o.size[0];
    r.height = o.size[1];
  }
  r.mirrorX = o.mirrorX;
  r.mirrorY = o.mirrorY;
  r.fill = static_cast<int16_t>(o.fill);
  r.unbounded = o.unbounded;
  r.phantom = phantom;
  r.threads = o.threads;
  r.checked = !o.unchecked;
  return r;
}

Image RenderView(const Volume& v, const RenderOptions& o, bool phantom) {
  return toolkit::RenderView(v, ToRequest(o, phantom));
}

// Output paths must name a file in an existing, writable directory; checked
// before any work so that a bad path costs nothing.
void RequireWritableDir(const std::string& path, bool isDir) {
  std::string dir = path;
  if (!isDir) {
    const size_t slash = path.find_last_of('/');
    dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  }
  if (access(dir.c_str(), F_OK) != 0)
    throw OutputError("output directory " + dir + " does not exist");
  if (access(dir.c_str(), W_OK | X_OK) != 0)
    throw OutputError("output directory " + dir + " is not writable");
}

}  // namespace

// ------------------------------------------------------------------ input

void setup_input(CLI::App& app, InputArgs& a) {
  app.add_option("--input,-i", a.input,
                 "volume file or DICOM directory (default: the built-in phantom)");
  app.add_option("--series", a.series, "DICOM: series instance UID or 0-based index");
  app.add_option("--raw-size", a.rawSize, "read --input as raw voxels: columns,rows,slices")
      ->delimiter(',')
      ->expected(3)
      ->check(CLI::Range(int64_t(1), int64_t(std::numeric_limits<int32_t>::max())));
  app.add_option("--raw-type", a.rawType, "raw voxel type")
      ->check(CLI::IsMember({"int8", "uint8", "int16", "uint16", "int32", "uint32", "float32",
                             "float64"}))
      ->capture_default_str();
  app.add_option("--raw-endian", a.rawEndian, "raw byte order")
      ->check(CLI::IsMember({"little", "big"}))
      ->capture_default_str();
  app.add_option("--raw-spacing", a.rawSpacing, "raw voxel spacing in mm: x,y,z")
      ->delimiter(',')
      ->expected(3)
      ->check(Positive());
  app.add_option("--raw-header", a.rawHeader, "bytes to skip before the raw voxels");
  app.add_option("--phantom-size", a.phantomSize, "phantom size in voxels: x,y,z (default 256,256,160)")
      ->delimiter(',')
      ->expected(3)
      ->check(CLI::Range(2, 1024));
}

Volume LoadVolume(const InputArgs& a) {
  if (a.input.empty()) {
    if (!a.rawSize.empty()) throw InputError("--raw-size needs --input");
    PhantomOptions p;
    if (a.phantomSize.size() == 3) {
      p.size = {a.phantomSize[0], a.phantomSize[1], a.phantomSize[2]};
      // Keep the physical extent of the default phantom.
      p.spacing = {0.9 * 256 / p.size[0], 0.9 * 256 / p.size[1], 1.5 * 160 / p.size[2]};
    }
    return MakePhantom(p);
  }
  InputOptions in;
  in.path = a.input;
  in.series = a.series;
  if (!a.rawSize.empty()) {
    RawOptions r;
    for (size_t i = 0; i < 3; ++i) {
      if (a.rawSize[i] > std::numeric_limits<int32_t>::max())
        throw InputError("raw size " + std::to_string(a.rawSize[i]) + " is too large");
      r.size[i] = int32_t(a.rawSize[i]);
    }
    r.type = a.rawType;
    r.bigEndian = a.rawEndian == "big";
    r.spacing = {a.rawSpacing[0], a.rawSpacing[1], a.rawSpacing[2]};
    r.headerBytes = a.rawHeader;
    in.raw = r;
  }
  return OpenVolume(in);
}

// ------------------------------------------------------------------- info

CLI::App* setup_info(CLI::App& parent, InfoOptions& o) {
  CLI::App* app = parent.add_subcommand("info", "print size, spacing and value range of the input");
  setup_input(*app, o.in);
  return app;
}

void run_info(const InfoOptions& o, std::ostream& out) {
  const Volume v = LoadVolume(o.in);
  int16_t lo = 0, hi = 0;
  if (v.voxelCount()) {
    auto [mn, mx] = std::minmax_element(v.voxels().begin(), v.voxels().end());
    lo = *mn;
    hi = *mx;
  }
  out << "size: " << v.width() << " x " << v.height() << " x " << v.slices() << " voxels\n";
  out << "spacing: " << Fmt(v.spacing()[0]) << " x " << Fmt(v.spacing()[1]) << " x "
      << Fmt(v.spacing()[2]) << " mm\n";
  out << "origin: " << Fmt(v.origin()[0]) << ", " << Fmt(v.origin()[1]) << ", "
      << Fmt(v.origin()[2]) << " mm\n";
  out << "values: " << lo << " to " << hi << "\n";
  for (const std::string& n : v.notes) out << "note: " << n << "\n";
}

// ----------------------------------------------------------------- render

CLI::App* setup_render(CLI::App& parent, RenderOptions& o) {
  CLI::App* app = parent.add_subcommand("render", "render one view to a PNG");
  setup_input(*app, o.in);
  app->add_option("--view,-v", o.view, "view kind")
      ->check(CLI::IsMember(ViewKindNames()))
      ->capture_default_str();
  app->add_option("--position,-p", o.position,
                  "mm from the first voxel: slice z (axial, tilted), x (sagittal), y (coronal); "
                  "default: the middle");
  app->add_option("--center", o.center, "view centre in the slice plane, mm: x,y")
      ->delimiter(',')
      ->expected(2);
  app->add_option("--angle", o.angle,
                  "degrees from +x towards +y: the oblique line (default 45) or the tilted "
                  "plane's rows (default 0)");
  app->add_option("--tilt", o.tilt, "tilted view: degrees from axial (0) to vertical (90)")
      ->capture_default_str();
  app->add_option("--normal", o.normal,
                  "tilted view: the plane's normal x,y,z (instead of --angle and --tilt)")
      ->delimiter(',')
      ->expected(3);
  app->add_option("--curve", o.curve,
                  "curve points in mm: x1,y1,x2,y2,... (curved: in the slice; curved-sagittal: "
                  "y,z; curved-coronal: x,z)")
      ->delimiter(',');
  app->add_option("--zoom", o.zoom, "axial: output pixels per voxel")
      ->check(Positive())
      ->capture_default_str();
  app->add_option("--size", o.size, "output size in pixels: width,height (axial, tilted)")
      ->delimiter(',')
      ->expected(2)
      ->check(CLI::Range(1, 16384));
  app->add_flag("--mirror-x", o.mirrorX, "axial: mirror left-right");
  app->add_flag("--mirror-y", o.mirrorY, "axial: mirror top-bottom");
  app->add_flag("--unbounded", o.unbounded, "axial: no fill value (the view must stay inside)");
  app->add_option("--fill", o.fill, "HU outside the slice (axial, tilted)")
      ->check(CLI::Range(-32768, 32767))
      ->capture_default_str();
  AddWindow(app, o.window);
  AddThreads(app, o.threads);
  app->add_flag("--unchecked", o.unchecked, "skip the extent check before each library call");
  app->add_option("--output,-o", o.output, "PNG file to write")->required();
  return app;
}

void run_render(const RenderOptions& o, std::ostream& out) {
  const Window w = ParseWindow(o.window);
  RequireWritableDir(o.output, false);
  const Volume v = LoadVolume(o.in);
  const Image img = RenderView(v, o, o.in.input.empty());
  WritePng(o.output, ApplyWindow(img, w));
  out << o.output << ": " << o.view << " " << img.width << " x " << img.height << " pixels, "
      << Fmt(img.spacingX) << " mm\n";
}

// ---------------------------------------------------------------- montage

CLI::App* setup_montage(CLI::App& parent, MontageOptions& o) {
  CLI::App* app = parent.add_subcommand(
      "montage", "axial, sagittal, coronal, oblique and curved views side by side in one PNG");
  setup_input(*app, o.in);
  AddWindow(app, o.window);
  AddThreads(app, o.threads);
  app->add_flag("!--no-labels", o.labels, "leave out the view names");
  app->add_option("--output,-o", o.output, "PNG file to write")->required();
  return app;
}

void run_montage(const MontageOptions& o, std::ostream& out) {
  const Window w = ParseWindow(o.window);
  RequireWritableDir(o.output, false);
  const Volume v = LoadVolume(o.in);
  const bool phantom = o.in.input.empty();
  std::vector<Gray8> panels;
  for (const char* view : {"axial", "sagittal", "coronal", "oblique", "curved"}) {
    RenderOptions r;
    r.view = view;
    r.threads = o.threads;
    Gray8 g = ApplyWindow(RenderView(v, r, phantom), w);
    if (o.labels) {
      // A strip above each panel holds its name.
      constexpr int32_t kStrip = 20;
      Gray8 framed;
      framed.width = g.width;
      framed.height = g.height + kStrip;
      framed.pixels.assign(size_t(framed.width) * size_t(kStrip), 0);
      framed.pixels.insert(framed.pixels.end(), g.pixels.begin(), g.pixels.end());
      std::string name = view;
      std::transform(name.begin(), name.end(), name.begin(), [](char c) { return char(c - 32); });
      DrawLabel(framed, 4, 3, name, 2, 255);
      g = std::move(framed);
    }
    panels.push_back(std::move(g));
  }
  const Gray8 m = SideBySide(panels, 4, 0);
  WritePng(o.output, m);
  out << o.output << ": montage " << m.width << " x " << m.height << " pixels\n";
}

// ------------------------------------------------------------------- cine

CLI::App* setup_cine(CLI::App& parent, CineOptions& o) {
  CLI::App* app =
      parent.add_subcommand("cine", "every position along an axis to numbered PNGs");
  setup_input(*app, o.in);
  app->add_option("--axis,-a", o.axis, "axial: every slice; sagittal: every column; coronal: every row")
      ->check(CLI::IsMember({"axial", "sagittal", "coronal"}))
      ->capture_default_str();
  AddWindow(app, o.window);
  AddThreads(app, o.threads);
  app->add_option("--prefix", o.prefix, "file name prefix: PREFIX_0000.png, ...")
      ->capture_default_str();
  app->add_option("--progress", o.progress,
                  "progress bar on stderr: 1 always, 0 never (default: when stderr is a terminal)");
  app->add_option("--output,-o", o.directory, "existing directory for the frames")->required();
  return app;
}

void run_cine(const CineOptions& o, std::ostream& out, std::ostream& err) {
  const Window w = ParseWindow(o.window);
  RequireWritableDir(o.directory, true);
  const Volume v = LoadVolume(o.in);
  const int axis = o.axis == "axial" ? 2 : o.axis == "sagittal" ? 0 : 1;
  const int32_t frames = v.size()[size_t(axis)];
  const bool bar = o.progress < 0 ? isatty(2) != 0 : o.progress > 0;
  RenderOptions r;
  r.view = o.axis;
  r.threads = o.threads;
  for (int32_t f = 0; f < frames; ++f) {
    r.position = axis == 2 ? v.slicePosition(f) : f * v.spacing()[size_t(axis)];
    const Image img = RenderView(v, r, o.in.input.empty());
    char name[64];
    std::snprintf(name, sizeof name, "%s_%04d.png", o.prefix.c_str(), int(f));
    WritePng(o.directory + "/" + name, ApplyWindow(img, w));
    if (bar) {
      constexpr int kBar = 40;
      const int done = int(int64_t(f + 1) * kBar / frames);
      err << "\r[" << std::string(size_t(done), '#') << std::string(size_t(kBar - done), ' ')
          << "] " << (f + 1) << "/" << frames << std::flush;
    }
  }
  if (bar) err << "\n";
  out << o.directory << ": " << frames << " " << o.axis << " frames\n";
}

// ------------------------------------------------------------ command line

int RunCommandLine(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  CLI::App app{"tarvelin: views of a volume of 16-bit voxels (axial, sagittal, coronal, oblique, "
               "tilted and curved planes)",
               "tarvelin"};
  app.require_subcommand(1);
  app.footer(
      "Without --input every subcommand uses the built-in phantom (a synthetic CT head).\n"
      "Positions are mm from the first voxel along the volume's axes. Exit status: 0 done,\n"
      "1 the run failed, 2 usage error; errors are one line on stderr.");
  InfoOptions info;
  RenderOptions render;
  MontageOptions montage;
  CineOptions cine;
  CLI::App* infoApp = setup_info(app, info);
  CLI::App* renderApp = setup_render(app, render);
  CLI::App* montageApp = setup_montage(app, montage);
  CLI::App* cineApp = setup_cine(app, cine);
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
    if (infoApp->parsed()) run_info(info, out);
    if (renderApp->parsed()) run_render(render, out);
    if (montageApp->parsed()) run_montage(montage, out);
    if (cineApp->parsed()) run_cine(cine, out, err);
  } catch (const std::exception& e) {
    std::string msg = e.what();
    std::replace(msg.begin(), msg.end(), '\n', ' ');
    err << "tarvelin: " << msg << "\n";
    return 1;
  }
  return 0;
}

}  // namespace tarvelin::cli
