#include "commands.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <limits>
#include <sstream>
#include <thread>

#include "tarvelin/annotate.h"
#include "tarvelin/check.h"
#include "tarvelin/display.h"
#include "tarvelin/export.h"
#include "tarvelin/io.h"
#include "tarvelin/output_file.h"
#include "tarvelin/phantom.h"
#include "tarvelin/render.h"
#include "tarvelin/resample.h"
#include "tarvelin/view.h"
#include "frame_protocol.h"
#include "view_command.h"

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

// An option that takes one of `choices`, its default shown in the help.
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

// Every option of `app` that takes numbers in mm or degrees.
void RequireFiniteNumbers(CLI::App* app) {
  for (const char* name : {"--position", "--center", "--angle", "--tilt", "--normal", "--curve",
                           "--at", "--zoom", "--slab", "--raw-spacing", "--curve3d", "--rotate",
                           "--arc", "--step"})
    if (CLI::Option* opt = app->get_option_no_throw(name)) opt->check(Finite());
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

std::string Fmt(double v) {
  std::ostringstream s;
  s << v + 0.0;  // no "-0"
  return s.str();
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

void AddAnnotations(CLI::App* app, bool& on) {
  app->add_flag("!--no-annotations", on, "no orientation letters and no scale bar on the PNG");
}

// Orientation letters from the view's geometry and a scale bar, drawn in.
EdgeLetters Annotated(Gray8& g, const Volume& v, const RenderOptions& o, bool phantom,
                      double mmPerPixel) {
  const EdgeLetters e = ViewLetters(v, ToRequest(o, phantom));
  Annotate(g, e, mmPerPixel);
  return e;
}

std::string LettersNote(const EdgeLetters& e) {
  auto one = [](const std::string& s) { return s.empty() ? std::string("-") : s; };
  return ", edges left " + one(e.left) + " right " + one(e.right) + " top " + one(e.top) +
         " bottom " + one(e.bottom);
}

// The geometry JSON with the slab it was rendered with: thickness, mode,
// planes used and their spacing, and the slab direction in LPS (null for
// curved views, whose direction follows the curve).
std::string WithSlab(const std::string& json, const Volume& v, const SlabPlan& s) {
  const size_t end = json.rfind('}');
  if (end == std::string::npos) return json;
  std::string direction = "null";
  if (s.direction != Vec3{0, 0, 0}) {
    const Vec3 a = FromVoxelMm(v, {0, 0, 0}, Frame::kLps), b = FromVoxelMm(v, s.direction, Frame::kLps);
    char d[128];
    std::snprintf(d, sizeof d, "[%.9g, %.9g, %.9g]", b[0] - a[0] + 0.0, b[1] - a[1] + 0.0,
                  b[2] - a[2] + 0.0);
    direction = d;
  }
  char buf[320];
  std::snprintf(buf, sizeof buf,
                ",\n  \"slab\": {\"thickness\": %.9g, \"mode\": \"%s\", \"planes\": %d, "
                "\"planeSpacing\": %.9g, \"direction\": %s}\n",
                s.thickness, SlabModeName(s.mode), int(s.planeCount()), s.planeSpacing,
                direction.c_str());
  std::string head = json.substr(0, end);
  while (!head.empty() && (head.back() == '\n' || head.back() == ' ')) head.pop_back();
  return head + buf + json.substr(end);
}

// ", 10 mm MIP of 15 planes 0.7 mm apart" for a slab, else nothing.
std::string SlabNote(const Volume& v, const RenderOptions& o, bool phantom) {
  if (o.slab == 0) return {};
  return ", " + DescribeSlab(PlanSlab(v, ToRequest(o, phantom)));
}

// Output paths must name a file in an existing, writable directory; checked
// before any work so that a bad path costs nothing.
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

// Whether `path` is where standard output goes (-o /dev/stdout into a pipe):
// then the picture is the output and the report line stays out of it.
bool IsStandardOutput(const std::string& path) {
  struct stat a {}, b {};
  return ::stat(path.c_str(), &a) == 0 && ::fstat(1, &b) == 0 && a.st_dev == b.st_dev &&
         a.st_ino == b.st_ino;
}

}  // namespace

// ------------------------------------------------------------------ input

void AddInputOptions(CLI::App& app, InputArgs& a) {
  app.add_option("input,--input,-i", a.input,
                 "volume file or DICOM directory, given with -i or on its own (default: the "
                 "built-in phantom)")
      ->check(CLI::Validator(
          [](std::string& s) -> std::string {
            return s.empty() ? "an empty path names no input (leave --input out for the phantom)" : "";
          },
          "PATH"));
  app.add_option("--series", a.series, "DICOM: series instance UID or 0-based index");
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
  InputOptions in;
  in.path = a.input;
  in.series = a.series;
  in.dataFilesBeside = a.dataFiles == "beside";
  in.volume = a.volume;
  in.tiltCorrection = a.tiltCorrection;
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

CLI::App* AddInfoCommand(CLI::App& parent, InfoOptions& o) {
  CLI::App* app = parent.add_subcommand(
      "info", "print size, spacing, patient geometry, value range and notes of the input");
  AddInputOptions(*app, o.in);
  app->add_flag("--json", o.json, "print everything as one JSON object");
  return app;
}

namespace {

std::string Vec(const Vec3& p) { return "(" + Fmt(p[0]) + ", " + Fmt(p[1]) + ", " + Fmt(p[2]) + ")"; }

using viewer::json::JsonString;  // the viewer's quoting (frame_protocol.h)

std::string JsonNumber(double x) {
  if (!std::isfinite(x)) return "null";
  char b[32];
  std::snprintf(b, sizeof b, "%.10g", x);
  return b;
}

std::string JsonVec(const Vec3& p) {
  return "[" + JsonNumber(p[0]) + ", " + JsonNumber(p[1]) + ", " + JsonNumber(p[2]) + "]";
}

// Patient-space box of the voxel centres: the extremes of its eight corners.
std::pair<Vec3, Vec3> BoundingBox(const Volume& v) {
  const Vec3 ext = VoxelMmExtent(v);
  Vec3 lo{1e300, 1e300, 1e300}, hi{-1e300, -1e300, -1e300};
  for (int c = 0; c < 8; ++c) {
    const Vec3 p = FromVoxelMm(v, {c & 1 ? ext[0] : 0, c & 2 ? ext[1] : 0, c & 4 ? ext[2] : 0},
                               Frame::kLps);
    for (size_t a = 0; a < 3; ++a) {
      lo[a] = std::min(lo[a], p[a]);
      hi[a] = std::max(hi[a], p[a]);
    }
  }
  return {lo, hi};
}

}  // namespace

void RunInfo(const InfoOptions& o, std::ostream& out) {
  const Volume v = LoadVolume(o.in);
  std::string why;
  const Window w = DefaultWindow(v, &why);
  const Acquisition& acq = v.acquisition;
  int16_t lo = 0, hi = 0;
  if (v.voxelCount()) {
    auto [mn, mx] = std::minmax_element(v.voxels().begin(), v.voxels().end());
    lo = *mn;
    hi = *mx;
  }
  const Vec3 first = FromVoxelMm(v, {0, 0, 0}, Frame::kLps);
  const Vec3 last = FromVoxelMm(v, VoxelMmExtent(v), Frame::kLps);
  const auto [boxLo, boxHi] = BoundingBox(v);
  auto axis = [&](int c) {
    return Vec3{v.direction()[0][size_t(c)], v.direction()[1][size_t(c)], v.direction()[2][size_t(c)]};
  };
  if (o.json) {
    std::string j = "{\n";
    j += "  \"size\": [" + std::to_string(v.width()) + ", " + std::to_string(v.height()) + ", " +
         std::to_string(v.slices()) + "],\n";
    j += "  \"spacing\": " + JsonVec(v.spacing()) + ",\n";
    j += "  \"origin\": " + JsonVec(v.origin()) + ",\n";
    j += "  \"direction\": [" + JsonVec(axis(0)) + ", " + JsonVec(axis(1)) + ", " +
         JsonVec(axis(2)) + "],\n";
    j += "  \"frame\": \"LPS\",\n";
    j += "  \"first_voxel\": " + JsonVec(first) + ",\n";
    j += "  \"last_voxel\": " + JsonVec(last) + ",\n";
    j += "  \"bounding_box\": [" + JsonVec(boxLo) + ", " + JsonVec(boxHi) + "],\n";
    j += "  \"slice_positions\": [";
    for (int32_t k = 0; k < v.slices(); ++k) j += (k ? ", " : "") + JsonNumber(v.slicePosition(k));
    j += "],\n";
    j += "  \"values\": [" + std::to_string(lo) + ", " + std::to_string(hi) + "],\n";
    j += "  \"modality\": " + JsonString(acq.modality) + ",\n";
    j += "  \"hounsfield\": " + std::string(acq.hounsfield ? "true" : "false") + ",\n";
    j += "  \"series\": {\"uid\": " + JsonString(acq.seriesUid) +
         ", \"description\": " + JsonString(acq.seriesDescription) + "},\n";
    j += "  \"rescale\": {\"slope\": " + JsonNumber(acq.rescaleSlope) +
         ", \"intercept\": " + JsonNumber(acq.rescaleIntercept) + "},\n";
    j += "  \"gantry_tilt\": " + JsonNumber(acq.gantryTilt) + ",\n";
    j += "  \"volumes\": {\"count\": " + std::to_string(acq.volumeCount) +
         ", \"shown\": " + std::to_string(acq.volumeIndex) + "},\n";
    j += "  \"window\": {\"width\": " + JsonNumber(w.width) + ", \"level\": " +
         JsonNumber(w.level) + ", \"source\": " + JsonString(why) + "},\n";
    j += "  \"notes\": [";
    for (size_t n = 0; n < v.notes.size(); ++n) j += (n ? ", " : "") + JsonString(v.notes[n]);
    j += "]\n}\n";
    out << j;
    return;
  }
  out << "size: " << v.width() << " x " << v.height() << " x " << v.slices() << " voxels\n";
  out << "spacing: " << Fmt(v.spacing()[0]) << " x " << Fmt(v.spacing()[1]) << " x "
      << Fmt(v.spacing()[2]) << " mm\n";
  out << "origin: " << Fmt(v.origin()[0]) << ", " << Fmt(v.origin()[1]) << ", "
      << Fmt(v.origin()[2]) << " mm\n";
  out << "direction: columns " << Vec(axis(0)) << ", rows " << Vec(axis(1)) << ", slices "
      << Vec(axis(2)) << " (LPS)\n";
  out << "first voxel: " << Vec(first) << " mm LPS; last voxel: " << Vec(last) << " mm LPS\n";
  out << "bounding box: x " << Fmt(boxLo[0]) << " to " << Fmt(boxHi[0]) << ", y " << Fmt(boxLo[1])
      << " to " << Fmt(boxHi[1]) << ", z " << Fmt(boxLo[2]) << " to " << Fmt(boxHi[2])
      << " mm LPS\n";
  out << "values: " << lo << " to " << hi << "\n";
  if (!acq.modality.empty()) out << "modality: " << acq.modality << "\n";
  out << "window: " << Fmt(w.width) << "/" << Fmt(w.level) << " (" << why << ")\n";
  for (const std::string& n : v.notes) out << "note: " << n << "\n";
}

// ----------------------------------------------------------------- render

CLI::App* AddRenderCommand(CLI::App& parent, RenderOptions& o) {
  CLI::App* app = parent.add_subcommand("render", "render one view to a PNG");
  AddInputOptions(*app, o.in);
  AddChoice(app, "--view,-v", o.view, ViewKindNames(), "view kind");
  AddCoords(app, o.coords,
            "frame of --at, --position, --center, --normal and --curve: lps (patient, as "
            "DICOM), ras (as Slicer), or voxel-mm (mm from the first voxel along the "
            "volume's axes)");
  app->add_option("--at", o.at,
                  "a point X,Y,Z (mm) the view passes through: its slice, plane, or centre")
      ->delimiter(',')
      ->expected(3);
  app->add_option("--position,-p", o.position,
                  "mm: slice z (axial, tilted), x (sagittal), y (coronal); default: the middle");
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
  AddSlab(app, o.slab, o.slabMode);
  AddCenterline(app, o.curve3d, o.curveFile, o.rotate, "straightened, stretched, cross-section: ");
  app->add_option("--arc", o.arc, "cross-section: mm along the centreline (default: the middle)");
  AddAnnotations(app, o.annotations);
  AddWindow(app, o.window);
  AddThreads(app, o.threads);
  app->add_flag("--unchecked", o.unchecked, "skip the extent check before each library call");
  app->add_option("--output,-o", o.output, "PNG file to write")->required();
  app->add_option("--geometry", o.geometry,
                  "also write the view's patient geometry (LPS) to this JSON file");
  return app;
}

void RunRender(const RenderOptions& o, std::ostream& out) {
  RequireWritableDir(o.output, false);
  if (!o.geometry.empty()) RequireWritableDir(o.geometry, false);
  const Volume v = LoadVolume(o.in);
  const Window w = ResolveWindow(o.window, v);
  const ViewRequest request = ToRequest(o, o.in.input.empty());
  const Image img = toolkit::RenderView(v, request);
  Gray8 g = ApplyWindow(img, w);
  std::string letters;
  if (o.annotations) letters = LettersNote(Annotated(g, v, o, o.in.input.empty(), img.spacingX));
  if (!o.geometry.empty()) {
    std::string json = GeometryJson(IsCenterlineKind(request.kind)
                                        ? GeometryOf(v, PlanCenterlineView(v, request))
                                        : GeometryOf(v, PlanView(v, request)));
    if (o.slab > 0) json = WithSlab(json, v, PlanSlab(v, request));
    WriteTextFile(o.geometry, json);
    try {
      WritePng(o.output, g);
    } catch (...) {
      // Only a file this run made goes (never a device or FIFO it wrote to).
      struct stat st {};
      if (lstat(o.geometry.c_str(), &st) == 0 && S_ISREG(st.st_mode)) std::remove(o.geometry.c_str());
      throw;
    }
  } else {
    WritePng(o.output, g);
  }
  if (!IsStandardOutput(o.output))
    out << o.output << ": " << o.view << " " << img.width << " x " << img.height << " pixels, "
        << Fmt(img.spacingX) << " mm" << SlabNote(v, o, o.in.input.empty()) << letters << "\n";
}

// ---------------------------------------------------------------- montage

CLI::App* AddMontageCommand(CLI::App& parent, MontageOptions& o) {
  CLI::App* app = parent.add_subcommand(
      "montage", "axial, sagittal, coronal, oblique and curved views side by side in one PNG");
  AddInputOptions(*app, o.in);
  AddSlab(app, o.slab, o.slabMode);
  AddWindow(app, o.window);
  AddThreads(app, o.threads);
  app->add_flag("!--no-labels", o.labels, "leave out the tile labels (view, position, slab)");
  AddAnnotations(app, o.annotations);
  app->add_option("--output,-o", o.output, "PNG file to write")->required();
  return app;
}

// Where a montage tile lies (LPS mm at its centre, along the view's own
// axis) and its slab: "Z 120.0 MM  10 MM MIP".
std::string TileNote(const Volume& v, const RenderOptions& r, bool phantom) {
  const ViewRequest q = ToRequest(r, phantom);
  std::string note;
  if (!IsCenterlineKind(q.kind)) {
    const ViewGeometry g = GeometryOf(v, PlanView(v, q));
    const Vec3 c = g.PixelToPatient((g.width - 1) / 2.0, (g.height - 1) / 2.0);
    char b[64];
    if (q.kind == ViewKind::kAxial)
      std::snprintf(b, sizeof b, "z %.1f mm", c[2]);
    else if (q.kind == ViewKind::kSagittal)
      std::snprintf(b, sizeof b, "x %.1f mm", c[0]);
    else if (q.kind == ViewKind::kCoronal)
      std::snprintf(b, sizeof b, "y %.1f mm", c[1]);
    else
      std::snprintf(b, sizeof b, "centre %.0f %.0f %.0f", c[0], c[1], c[2]);
    note = b;
  }
  if (r.slab > 0) {
    const SlabPlan s = PlanSlab(v, q);
    char b[64];
    std::snprintf(b, sizeof b, "  %g mm %s", s.thickness, SlabModeName(s.mode));
    note += b;
  }
  return note;
}

void RunMontage(const MontageOptions& o, std::ostream& out) {
  RequireWritableDir(o.output, false);
  const Volume v = LoadVolume(o.in);
  const Window w = ResolveWindow(o.window, v);
  const bool phantom = o.in.input.empty();
  std::vector<Gray8> panels;
  for (const char* view : {"axial", "sagittal", "coronal", "oblique", "curved"}) {
    RenderOptions r;
    r.view = view;
    r.threads = o.threads;
    r.slab = o.slab;
    r.slabMode = o.slabMode;
    const Image img = RenderView(v, r, phantom);
    Gray8 g = ApplyWindow(img, w);
    if (o.annotations) Annotated(g, v, r, phantom, img.spacingX);
    if (o.labels) {
      // A strip above each panel: its name, then where it lies and its slab.
      constexpr int32_t kStrip = 32;
      Gray8 framed;
      framed.width = g.width;
      framed.height = g.height + kStrip;
      framed.pixels.assign(size_t(framed.width) * size_t(kStrip), 0);
      framed.pixels.insert(framed.pixels.end(), g.pixels.begin(), g.pixels.end());
      auto upper = [](std::string s) {
        for (char& c : s) c = char(std::toupper(static_cast<unsigned char>(c)));
        return s;
      };
      DrawLabel(framed, 4, 3, upper(view), 2, 255);
      DrawLabel(framed, 4, 21, upper(TileNote(v, r, phantom)), 1, 255);
      g = std::move(framed);
    }
    panels.push_back(std::move(g));
  }
  const Gray8 m = SideBySide(panels, 4, 0);
  WritePng(o.output, m);
  if (!IsStandardOutput(o.output))
    out << o.output << ": montage " << m.width << " x " << m.height << " pixels\n";
}

// ------------------------------------------------------------------- cine

CLI::App* AddCineCommand(CLI::App& parent, CineOptions& o) {
  CLI::App* app =
      parent.add_subcommand("cine", "every position along an axis, or every volume, to numbered PNGs");
  AddInputOptions(*app, o.in);
  AddChoice(app, "--axis,-a", o.axis, {"axial", "sagittal", "coronal", "time", "curve"},
            "axial: every slice; sagittal: every column; coronal: every row; time: every "
            "volume of a 4-D input, one fixed view (--view, --position); curve: "
            "cross-sections along a centreline (--curve3d or --curve-file, --step)");
  AddChoice(app, "--view,-v", o.view, ViewKindNames(), "-a time: the view kind of every frame");
  app->add_option("--position,-p", o.position,
                  "-a time: the view's position in mm (--coords frame; default: the middle)");
  AddCoords(app, o.coords,
            "-a time: frame of --position; -a curve: of the centreline points: lps, ras or "
            "voxel-mm");
  AddSlab(app, o.slab, o.slabMode);
  AddCenterline(app, o.curve3d, o.curveFile, o.rotate, "-a curve: ");
  app->add_option("--step", o.step, "-a curve: mm between cross-sections (default: one pixel)")
      ->check(Positive());
  AddAnnotations(app, o.annotations);
  AddWindow(app, o.window);
  AddThreads(app, o.threads);
  app->add_option("--prefix", o.prefix, "file name prefix: PREFIX_0000.png, ...")
      ->capture_default_str();
  app->add_option("--progress", o.progress,
                  "progress bar on stderr: 1 always, 0 never (default: when stderr is a terminal)");
  app->add_option("--output,-o", o.directory,
                  "directory for the frames, created (with its parents) when missing")
      ->required();
  app->add_flag("--overwrite", o.overwrite,
                "replace the frames of an earlier run with the same prefix in the directory");
  return app;
}

namespace {

// The frames of a run in `dir`: PREFIX_NNNN.png, or PREFIX_NNNN_<arc>mm.png
// for cross-sections along a curve.
std::vector<std::string> FramesIn(const std::string& dir, const std::string& prefix) {
  std::vector<std::string> found;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    const std::string name = e.path().filename().string();
    const size_t n = prefix.size() + 1;
    if (name.size() < n + 8 || name.compare(0, n, prefix + "_") != 0 ||
        name.compare(name.size() - 4, 4, ".png") != 0 ||
        !std::all_of(name.begin() + ptrdiff_t(n), name.begin() + ptrdiff_t(n + 4),
                     [](char c) { return c >= '0' && c <= '9'; }))
      continue;
    const std::string rest = name.substr(n + 4, name.size() - n - 8);
    if (rest.empty() || (rest.front() == '_' && rest.size() > 3 &&
                         rest.compare(rest.size() - 2, 2, "mm") == 0))
      found.push_back(e.path().string());
  }
  return found;
}

// The directory exists and can take the frames, or its nearest existing
// parent can take the new directory.
void RequireFrameDir(const std::string& dir) {
  namespace fs = std::filesystem;
  std::error_code ec;
  if (fs::exists(dir, ec)) {
    if (!fs::is_directory(dir, ec)) throw OutputError("output " + dir + " is not a directory");
    RequireWritableDir(dir, true);
    return;
  }
  fs::path p = fs::path(dir).lexically_normal();
  while (p.has_parent_path() && p.parent_path() != p && !fs::exists(p, ec)) p = p.parent_path();
  if (p.empty() || !fs::exists(p, ec)) p = ".";
  if (!fs::is_directory(p, ec))
    throw OutputError("cannot create " + dir + ": " + p.string() + " is not a directory");
  if (access(p.c_str(), W_OK | X_OK) != 0)
    throw OutputError("cannot create " + dir + ": " + p.string() + " is not writable");
}

}  // namespace

void RunCine(const CineOptions& o, std::ostream& out, std::ostream& err) {
  if (o.prefix.empty() || o.prefix.find('/') != std::string::npos)
    throw OutputError("--prefix must be a file name prefix without '/'");
  RequireFrameDir(o.directory);
  if (!o.overwrite && std::filesystem::is_directory(o.directory) &&
      !FramesIn(o.directory, o.prefix).empty())
    throw OutputError(o.directory + " already holds " + o.prefix +
                      "_*.png frames of an earlier run (give --overwrite to replace them)");
  const bool time = o.axis == "time";
  const Volume v = LoadVolume(o.in);
  const Window w = ResolveWindow(o.window, v);
  const bool curve = o.axis == "curve";
  const int axis = o.axis == "axial" ? 2 : o.axis == "sagittal" ? 0 : 1;
  const bool bar = o.progress < 0 ? isatty(2) != 0 : o.progress > 0;
  RenderOptions r;
  r.view = time ? o.view : curve ? "cross-section" : o.axis;
  r.threads = o.threads;
  r.slab = o.slab;
  r.slabMode = o.slabMode;
  r.coords = time || curve ? o.coords : "voxel-mm";  // the frames step along the volume's axes
  if (time) r.position = o.position;
  std::vector<double> arcs;
  if (curve) {
    if (o.slab != 0) throw InputError("-a curve: thick slabs are not available on cross-sections");
    r.curve3d = o.curve3d;
    r.curveFile = o.curveFile;
    r.rotate = o.rotate;
    const CenterlinePlan whole = PlanCenterlineView(v, ToRequest(r, o.in.input.empty()));
    const double step = o.step > 0 ? o.step : whole.pixelSpacing;
    const double n = std::floor(whole.length() / step + 1e-9) + 1;
    if (!(n <= 100000)) throw InputError("-a curve: more than 100000 cross-sections");
    for (int32_t i = 0; i < int32_t(n); ++i) arcs.push_back(i * step);
    r.arc = 0;
  }
  const int32_t frames = time    ? v.acquisition.volumeCount
                         : curve ? int32_t(arcs.size())
                                 : v.size()[size_t(axis)];
  // Everything that can fail before a frame is written: the first view.
  RenderView(v, r, o.in.input.empty());
  std::error_code ec;
  std::filesystem::create_directories(o.directory, ec);
  if (ec) throw OutputError("cannot create " + o.directory + ": " + ec.message());
  for (const std::string& old : FramesIn(o.directory, o.prefix)) std::remove(old.c_str());
  for (int32_t f = 0; f < frames; ++f) {
    Image img;
    char name[96];
    std::snprintf(name, sizeof name, "_%04d.png", int(f));
    if (time) {
      InputArgs in = o.in;
      in.volume = f;
      img = RenderView(f == v.acquisition.volumeIndex ? v : LoadVolume(in), r, false);
    } else if (curve) {
      // The arc position (mm along the curve) in the name.
      r.arc = arcs[size_t(f)];
      std::snprintf(name, sizeof name, "_%04d_%.1fmm.png", int(f), r.arc);
      img = RenderView(v, r, o.in.input.empty());
    } else {
      r.position = axis == 2 ? v.slicePosition(f) : f * v.spacing()[size_t(axis)];
      img = RenderView(v, r, o.in.input.empty());
    }
    Gray8 g = ApplyWindow(img, w);
    if (o.annotations) Annotated(g, v, r, !time && o.in.input.empty(), img.spacingX);
    WritePng(o.directory + "/" + o.prefix + name, g);
    if (bar) {
      constexpr int kBar = 40;
      const int done = int(int64_t(f + 1) * kBar / frames);
      err << "\r[" << std::string(size_t(done), '#') << std::string(size_t(kBar - done), ' ')
          << "] " << (f + 1) << "/" << frames << std::flush;
    }
  }
  if (bar) err << "\n";
  out << o.directory << ": " << frames << " " << (time ? "time" : o.axis) << " frames\n";
}

// ----------------------------------------------------------------- export

CLI::App* AddExportCommand(CLI::App& parent, ExportOptions& o) {
  CLI::App* app = parent.add_subcommand(
      "export", "a stack of reformatted planes as a DICOM derived series or a NIfTI volume");
  AddInputOptions(*app, o.in);
  AddChoice(app, "--axis,-a", o.axis, {"axial", "sagittal", "coronal", "tilted", "curve"},
            "axial, sagittal, coronal: every slice, column or row (or every --step mm); "
            "tilted: every plane along the tilted plane's normal; curve: cross-sections "
            "along a centreline");
  app->add_option("--step", o.step, "mm between planes (default: one voxel; curve: one pixel)")
      ->check(Positive());
  app->add_option("--angle", o.angle, "-a tilted: degrees of the plane's rows from +x (default 0)");
  app->add_option("--tilt", o.tilt, "-a tilted: degrees from axial")->capture_default_str();
  app->add_option("--normal", o.normal, "-a tilted: the plane's normal x,y,z (in --coords)")
      ->delimiter(',')
      ->expected(3);
  AddCenterline(app, o.curve3d, o.curveFile, o.rotate, "-a curve: ");
  AddCoords(app, o.coords, "frame of --normal and the centreline: lps, ras, voxel-mm");
  AddSlab(app, o.slab, o.slabMode);
  AddChoice(app, "--format", o.format, {"dcm", "nii"},
            "dcm: a DICOM derived series in a new directory; nii: one NIfTI file");
  AddThreads(app, o.threads);
  app->add_option("--output,-o", o.output,
                  "new directory (dcm) or new .nii / .nii.gz file (nii); never overwritten")
      ->required();
  return app;
}

namespace {

// A direction in voxel mm axes, in LPS.
Vec3 LpsDirection(const Volume& v, const Vec3& d) {
  const Vec3 a = FromVoxelMm(v, {0, 0, 0}, Frame::kLps), b = FromVoxelMm(v, d, Frame::kLps);
  Vec3 r{b[0] - a[0], b[1] - a[1], b[2] - a[2]};
  const double n = std::sqrt(r[0] * r[0] + r[1] * r[1] + r[2] * r[2]);
  for (double& x : r) x /= n;
  return r;
}

}  // namespace

void RunExport(const ExportOptions& o, std::ostream& out) {
  const bool dcm = o.format == "dcm";
  if (!dcm) {
    const auto ends = [&](const std::string& e) {
      return o.output.size() >= e.size() && o.output.compare(o.output.size() - e.size(), e.size(), e) == 0;
    };
    if (!ends(".nii") && !ends(".nii.gz")) throw InputError("--format nii: the output must end in .nii or .nii.gz");
    RequireWritableDir(o.output, false);
  }
  const Volume v = LoadVolume(o.in);
  const bool phantom = o.in.input.empty();
  std::vector<ReformatImage> images;
  RenderOptions r;
  r.threads = o.threads;
  r.slab = o.slab;
  r.slabMode = o.slabMode;
  r.coords = "voxel-mm";
  std::string slabNote;
  double step = o.step;
  if (o.axis == "axial" || o.axis == "sagittal" || o.axis == "coronal") {
    r.view = o.axis;
    const int axis = o.axis == "axial" ? 2 : o.axis == "sagittal" ? 0 : 1;
    std::vector<double> positions;
    const double last = axis == 2 ? v.slicePosition(v.slices() - 1)
                                  : (v.size()[size_t(axis)] - 1) * v.spacing()[size_t(axis)];
    if (step == 0 && axis == 2) {
      for (int32_t k = 0; k < v.slices(); ++k) positions.push_back(v.slicePosition(k));
      step = v.slices() > 1 ? last / (v.slices() - 1) : v.spacing()[2];
    } else {
      if (step == 0) step = v.spacing()[size_t(axis)];
      for (double p = 0; p <= last + 1e-9 * (1 + last); p += step) positions.push_back(p);
    }
    for (double p : positions) {
      r.position = p;
      const ViewRequest q = ToRequest(r, phantom);
      ReformatImage im;
      im.image = toolkit::RenderView(v, q);
      const ViewGeometry g = GeometryOf(v, PlanView(v, q));
      im.position = g.origin;
      im.rowDirection = g.rowDirection;
      im.columnDirection = g.columnDirection;
      images.push_back(std::move(im));
    }
    if (o.slab > 0) slabNote = DescribeSlab(PlanSlab(v, ToRequest(r, phantom)));
  } else if (o.axis == "tilted") {
    if (o.slab > 0) throw InputError("export -a tilted: slabs are not available on this stack");
    if (o.step > 0) throw InputError("export -a tilted: planes are one voxel apart (no --step)");
    r.view = "tilted";
    r.coords = o.coords;
    r.angle = o.angle;
    r.tilt = o.tilt;
    r.normal = o.normal;
    // The planes of a slab as thick as the volume along the normal: each
    // one voxel from the next, the parts outside the stack at the fill.
    ViewRequest q = ToRequest(r, phantom);
    q.slabThickness = 1e-6;
    const SlabPlan probe = PlanSlab(v, q);
    const Vec3 ext = VoxelMmExtent(v);
    q.slabThickness = 0;
    for (size_t i = 0; i < 3; ++i) q.slabThickness += std::fabs(probe.direction[i]) * ext[i];
    const SlabPlan s = PlanSlab(v, q);
    step = s.planeSpacing;
    const ViewGeometry g = GeometryOf(v, s.centre);
    const Vec3 n = LpsDirection(v, s.direction);
    for (const SlabPlane& plane : s.planes) {
      ReformatImage im;
      im.image.width = s.width;
      im.image.height = s.height;
      im.image.spacingX = g.spacingX;
      im.image.spacingY = g.spacingY;
      im.image.pixels.assign(size_t(s.width) * size_t(s.height), q.fill);
      for (const SlabPiece& piece : plane.pieces) {
        const Image part = RenderPlan(v, piece.plan, {o.threads, true});
        for (int32_t y = 0; y < part.height; ++y)
          std::copy_n(part.pixels.begin() + ptrdiff_t(size_t(y) * size_t(part.width)), part.width,
                      im.image.pixels.begin() +
                          ptrdiff_t(size_t(piece.row + y) * size_t(s.width) + size_t(piece.col)));
      }
      for (size_t i = 0; i < 3; ++i) im.position[i] = g.origin[i] + plane.offset * n[i];
      im.rowDirection = g.rowDirection;
      im.columnDirection = g.columnDirection;
      images.push_back(std::move(im));
    }
  } else {  // curve
    if (o.slab > 0) throw InputError("export -a curve: slabs are not available on cross-sections");
    r.view = "cross-section";
    r.coords = o.coords;
    r.curve3d = o.curve3d;
    r.curveFile = o.curveFile;
    r.rotate = o.rotate;
    const CenterlinePlan whole = PlanCenterlineView(v, ToRequest(r, phantom));
    if (step == 0) step = whole.pixelSpacing;
    for (double a = 0; a <= whole.length() + 1e-9; a += step) {
      r.arc = a;
      const CenterlinePlan p = PlanCenterlineView(v, ToRequest(r, phantom));
      ReformatImage im;
      im.image = Render(v, p, {o.threads, true});
      im.position = FromVoxelMm(v, p.rows[0].origin, Frame::kLps);
      im.rowDirection = LpsDirection(v, p.rows[0].direction);
      const Vec3& a0 = p.rows[0].origin;
      const Vec3& a1 = p.rows[1].origin;
      im.columnDirection = LpsDirection(v, {a1[0] - a0[0], a1[1] - a0[1], a1[2] - a0[2]});
      images.push_back(std::move(im));
    }
  }
  if (dcm) {
    DerivedSeriesOptions d;
    d.description = "Tarvelin " + o.axis + " reformat";
    char b[200];
    std::snprintf(b, sizeof b, "Tarvelin %s reformat, planes %g mm apart, %s", o.axis.c_str(), step,
                  slabNote.empty() ? "no slab" : ("slab " + slabNote).c_str());
    d.derivation = b;
    d.sliceThickness = o.slab > 0 ? o.slab : step;
    const std::string uid = WriteDerivedSeries(v, images, o.output, d);
    out << o.output << ": " << images.size() << " " << o.axis << " images, DICOM derived series "
        << uid << "\n";
  } else {
    const std::string note = WriteReformatNifti(images, o.output);
    out << o.output << ": " << images.size() << " " << o.axis << " images, NIfTI"
        << (note.empty() ? "" : "; " + note) << "\n";
  }
}

// ------------------------------------------------------------ command line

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
  } catch (const std::exception& e) {
    std::string msg = e.what();
    std::replace(msg.begin(), msg.end(), '\n', ' ');
    err << "tarvelin: " << msg << "\n";
    return 1;
  }
  return 0;
}

}  // namespace tarvelin::cli
