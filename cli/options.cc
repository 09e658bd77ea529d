// The options the subcommands share and what they do with them (options.h),
// and the input options of every subcommand (commands.h).
#include "options.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <sstream>
#include <thread>

#include "tarvelin/centerline.h"
#include "tarvelin/geometry.h"
#include "pacs.h"
#include "tarvelin/io.h"
#include "tarvelin/phantom.h"
#include "tarvelin/resample.h"

namespace tarvelin::cli {

using namespace tarvelin::toolkit;

namespace {

// Validates --window while parsing, so a bad preset is a usage error.
CLI::Validator WindowValidator() {
  return CLI::Validator(
      [](std::string& s) -> std::string {
        try {
          if (s != "auto") ParseWindow(s);
          return {};
        } catch (const std::invalid_argument& e) {
          return e.what();
        }
      },
      "auto|brain|bone|lung|soft|WIDTH,LEVEL");
}

// Numbers that must be finite: "nan" and "inf" parse as doubles, and NaN is
// how several options say "not given" (a NaN position would quietly become
// the default).
CLI::Validator Finite() {
  return CLI::Validator(
      [](std::string& s) -> std::string {
        // strtod, not stod: a value that underflows (1e-310) is a number.
        char* end = nullptr;
        const double v = std::strtod(s.c_str(), &end);
        if (!s.empty() && end == s.c_str() + s.size() && std::isfinite(v)) return {};
        return "value " + s + " is not a finite number";
      },
      "NUMBER");
}

std::vector<std::array<double, 2>> Pairs(const std::vector<double>& flat) {
  if (flat.size() % 2) throw PlanError("--curve needs pairs of coordinates");
  std::vector<std::array<double, 2>> p;
  for (size_t i = 0; i + 1 < flat.size(); i += 2) p.push_back({flat[i], flat[i + 1]});
  return p;
}

// The points of --curve3d or --curve-file, in `frame`. A JSON markups file
// names its own frame: RAS and LPS convert into each other, anything else
// must match.
std::vector<Vec3> Curve3d(const std::vector<double>& flat, const std::string& file, Frame frame) {
  if (!flat.empty() && !file.empty()) throw InputError("give --curve3d or --curve-file, not both");
  std::vector<Vec3> pts;
  if (!file.empty()) {
    std::ifstream f(file, std::ios::binary);
    if (!f) throw InputError("cannot read curve file " + file);
    std::ostringstream text;
    text << f.rdbuf();
    std::string stated;
    pts = ParseCurvePoints(text.str(), &stated);
    // Frame names compare without case: "LPS", "lps" and "Lps" name one frame.
    auto lower = [](std::string s) {
      for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
      return s;
    };
    stated = lower(stated);
    if (!stated.empty() && stated != lower(FrameName(frame))) {
      if (frame == Frame::kVoxelMm || (stated != "ras" && stated != "lps"))
        throw InputError("curve file " + file + " holds " + stated + " points; give --coords " +
                         stated);
      for (Vec3& p : pts) p = {-p[0], -p[1], p[2]};  // RAS <-> LPS
    }
    return pts;
  }
  if (flat.size() % 3) throw PlanError("--curve3d needs triples of coordinates x,y,z");
  for (size_t i = 0; i + 2 < flat.size(); i += 3) pts.push_back({flat[i], flat[i + 1], flat[i + 2]});
  return pts;
}

}  // namespace

// ------------------------------------------------------- shared options

void AddChoice(CLI::App* app, const std::string& name, std::string& value,
               std::vector<std::string> choices, const std::string& help) {
  app->add_option(name, value, help)
      ->check(CLI::IsMember(std::move(choices)))
      ->capture_default_str();
}

void AddWindow(CLI::App* app, std::string& window) {
  app->add_option("--window,-w", window,
                  "window: auto (0.5th to 99.5th percentile inside the body), brain (80/40), "
                  "bone (1800/400), lung (1500/-600), soft (400/40), or WIDTH,LEVEL; default: "
                  "the file's own window, else brain for CT in Hounsfield units, else auto")
      ->check(WindowValidator());
}

void AddThreads(CLI::App* app, int& threads) {
  app->add_option("--threads,-j", threads, "bands of output rows rendered at once")
      ->check(CLI::Range(1, 256))
      ->capture_default_str();
}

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

// Every option of `app` that takes numbers in mm or degrees.
void RequireFiniteNumbers(CLI::App* app) {
  for (const char* name : {"--position", "--center", "--angle", "--tilt", "--normal", "--curve",
                           "--at", "--zoom", "--slab", "--raw-spacing", "--curve3d", "--rotate",
                           "--arc", "--step"})
    if (CLI::Option* opt = app->get_option_no_throw(name)) opt->check(Finite());
}

void AddZoomAndSize(CLI::App* app, double& zoom, std::vector<int32_t>& size,
                    const std::string& scope) {
  app->add_option("--zoom", zoom,
                  scope + "output pixels per voxel, every view: pixels the view's own spacing "
                          "over the zoom apart")
      ->check(Positive())
      ->capture_default_str();
  app->add_option("--size", size,
                  scope + "output size in pixels: width,height, every view (planned at that "
                          "size, or cut or padded with --fill about the middle)")
      ->delimiter(',')
      ->expected(2)
      ->check(CLI::Range(1, 16384));
}

void AddSlab(CLI::App* app, double& thickness, std::string& mode) {
  app->add_option("--slab", thickness,
                  "thick slab in mm: planes one voxel apart across the view, reduced by "
                  "--slab-mode")
      ->check(Positive());
  AddChoice(app, "--slab-mode", mode, {"mip", "minip", "mean"},
            "slab reduction: maximum, minimum or mean");
}

// --coords: the frame in which the command reads points and directions.
void AddCoords(CLI::App* app, std::string& coords, const std::string& help) {
  AddChoice(app, "--coords", coords, {"lps", "ras", "voxel-mm"}, help);
}

// --curve3d, --curve-file and --rotate: the centreline of the views along a
// curve. `scope` names the views of the command that read them.
void AddCenterline(CLI::App* app, std::vector<double>& points, std::string& file, double& rotate,
                   const std::string& scope) {
  app->add_option("--curve3d", points,
                  scope +
                      "centreline points x1,y1,z1,x2,... mm in --coords (default: the "
                      "phantom's spine tube or a bow through the volume)")
      ->delimiter(',');
  app->add_option("--curve-file", file,
                  scope +
                      "centreline points from a file: one x y z per line, or a JSON markups "
                      "curve");
  app->add_option("--rotate", rotate, scope + "degrees about the centreline")
      ->capture_default_str();
}

void AddAnnotations(CLI::App* app, bool& on) {
  app->add_flag("!--no-annotations", on,
                "no orientation letters, scale bar or position caption on the PNG");
}

// ------------------------------------------------ shared uses of them

std::string Fmt(double v) {
  std::ostringstream s;
  s << v + 0.0;  // no "-0"
  return s.str();
}

std::string FixedMm(double v, int decimals) {
  char b[64];
  std::snprintf(b, sizeof b, "%.*f", decimals, v);
  std::string t = b;
  // "-0.0", "-0.00", ...: the value rounds to zero, so it is zero.
  if (t.size() > 1 && t[0] == '-' && t.find_first_not_of("-0.") == std::string::npos) t.erase(0, 1);
  return t;
}

ViewPlace PlaceOf(const Volume& v, const RenderOptions& o, bool phantom) {
  const ViewRequest q = ToRequest(o, phantom);
  ViewPlace place;
  if (IsCenterlineKind(q.kind)) return place;
  const ViewGeometry g = GeometryOf(v, q);
  place.planar = true;
  place.centre = g.PixelToPatient((g.width - 1) / 2.0, (g.height - 1) / 2.0);
  const int axis = q.kind == ViewKind::kAxial      ? 2
                   : q.kind == ViewKind::kSagittal ? 0
                   : q.kind == ViewKind::kCoronal  ? 1
                                                   : -1;
  if (axis >= 0) {
    place.axis = "xyz"[axis];
    place.lps = place.centre[size_t(axis)];
  }
  return place;
}

std::string PlaceCaption(const ViewPlace& p) {
  if (!p.planar) return {};
  if (p.axis) return std::string(1, p.axis) + " " + FixedMm(p.lps) + " mm";
  return "centre " + FixedMm(p.centre[0], 0) + " " + FixedMm(p.centre[1], 0) + " " +
         FixedMm(p.centre[2], 0);
}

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
  r.slabThickness = o.slab;
  r.slabMode = ParseSlabMode(o.slabMode);
  r.phantom = phantom;
  r.threads = o.threads;
  r.checked = !o.unchecked;
  r.frame = ParseFrame(o.coords);
  if (o.at.size() == 3) r.at = Vec3{o.at[0], o.at[1], o.at[2]};
  r.curve3d = Curve3d(o.curve3d, o.curveFile, r.frame);
  r.rotate = o.rotate;
  r.arcPosition = o.arc;
  return r;
}

Image RenderView(const Volume& v, const RenderOptions& o, bool phantom) {
  return toolkit::RenderView(v, ToRequest(o, phantom));
}

EdgeLetters Annotated(Gray8& g, const Volume& v, const RenderOptions& o, bool phantom,
                      double mmPerPixel) {
  const EdgeLetters e = ViewLetters(v, ToRequest(o, phantom));
  Annotate(g, e, mmPerPixel);
  return e;
}

void RequireWritableDir(const std::string& path, bool isDir) {
  std::string dir = path;
  if (!isDir) {
    const size_t slash = path.find_last_of('/');
    dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  }
  struct stat st {};
  if (stat(dir.c_str(), &st) != 0) {
    if (errno == ENOENT) throw OutputError("output directory " + dir + " does not exist");
    throw OutputError("output directory " + dir + ": " + std::strerror(errno));
  }
  if (!S_ISDIR(st.st_mode))
    throw OutputError(dir + " is not a directory" +
                      (isDir ? std::string() : " (the output path goes through it)"));
  if (access(dir.c_str(), W_OK | X_OK) != 0)
    throw OutputError("output directory " + dir + " is not writable");
}

bool IsStandardOutput(const std::string& path) {
  struct stat a {}, b {};
  return ::stat(path.c_str(), &a) == 0 && ::fstat(1, &b) == 0 && a.st_dev == b.st_dev &&
         a.st_ino == b.st_ino;
}

// ------------------------------------------------------------------ input

void AddInputOptions(CLI::App& app, InputArgs& a) {
  app.add_option("input,--input,-i", a.input,
                 "volume file, DICOM directory or DICOMweb address (a series, or a study with "
                 "--series; credentials from TARVELIN_DICOMWEB_AUTH or TARVELIN_DICOMWEB_AUTH_FILE), "
                 "given with -i or on its own (default: the built-in phantom)")
      ->check(CLI::Validator(
          [](std::string& s) -> std::string {
            return s.empty() ? "an empty path names no input (leave --input out for the phantom)" : "";
          },
          "PATH"));
  app.add_option("--series", a.series,
                 "DICOM folder or DICOMweb study: series instance UID or 0-based index");
  AddChoice(&app, "--data-files", a.dataFiles, {"any", "beside"},
            "NRRD/MetaImage detached data: any (any path the header names) or beside (only "
            "in the header's folder, for services)");
  app.add_flag("!--no-tilt-correction", a.tiltCorrection,
               "keep a gantry-tilted CT series sheared, as stored (default: corrected)");
  app.add_flag("--resample-to-patient", a.resampleToPatient,
               "resample an oblique volume onto patient-aligned axes, as a viewer's axial, "
               "sagittal and coronal views show it (default: its own axes, only permuted)");
  app.add_option("--volume", a.volume, "4-D inputs: the volume to show, 0 the first")
      ->check(CLI::Range(0, std::numeric_limits<int32_t>::max()));
  app.add_option("--raw-size", a.rawSize, "read --input as raw voxels: columns,rows,slices")
      ->delimiter(',')
      ->expected(3)
      ->check(CLI::Range(int64_t(1), int64_t(std::numeric_limits<int32_t>::max())));
  AddChoice(&app, "--raw-type", a.rawType,
            {"int8", "uint8", "int16", "uint16", "int32", "uint32", "float32", "float64"},
            "raw voxel type");
  AddChoice(&app, "--raw-endian", a.rawEndian, {"little", "big"}, "raw byte order");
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

namespace {

InputOptions ReaderOptions(const InputArgs& a) {
  InputOptions in;
  in.path = a.input;
  in.series = a.series;
  in.dataFilesBeside = a.dataFiles == "beside";
  in.volume = a.volume;
  in.tiltCorrection = a.tiltCorrection;
  return in;
}

}  // namespace

std::vector<Volume> LoadAddressVolumes(const InputArgs& a) {
  if (!IsPacsAddress(a.input)) throw InputError(a.input + ": not a DICOMweb address");
  if (!a.rawSize.empty()) throw InputError("--raw-size takes a file, not a DICOMweb address");
  std::vector<Volume> volumes = OpenAddressVolumes(ReaderOptions(a));
  if (a.resampleToPatient) {
    ResampleOptions r;
    r.threads = int(std::clamp(std::thread::hardware_concurrency(), 1u, 8u));
    for (Volume& v : volumes) v = ResampleToPatient(v, r);
  }
  return volumes;
}

Volume LoadVolume(const InputArgs& a) {
  if (a.resampleToPatient) {
    InputArgs own = a;
    own.resampleToPatient = false;
    ResampleOptions r;
    r.threads = int(std::clamp(std::thread::hardware_concurrency(), 1u, 8u));
    return ResampleToPatient(LoadVolume(own), r);
  }
  if (a.input.empty()) {
    if (!a.rawSize.empty()) throw InputError("--raw-size needs --input");
    if (a.volume != 0) throw InputError("--volume " + std::to_string(a.volume) + ": the phantom holds one volume");
    PhantomOptions p;
    if (a.phantomSize.size() == 3) {
      p.size = {a.phantomSize[0], a.phantomSize[1], a.phantomSize[2]};
      // Keep the physical extent of the default phantom.
      p.spacing = {0.9 * 256 / p.size[0], 0.9 * 256 / p.size[1], 1.5 * 160 / p.size[2]};
    }
    return MakePhantom(p);
  }
  InputOptions in = ReaderOptions(a);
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
  return OpenInputOrAddress(in);
}

}  // namespace tarvelin::cli
