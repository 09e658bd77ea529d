// `tarvelin cine`: every position along an axis, every cross-section along a
// centreline, or every volume of a 4-D input, to numbered PNGs.
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <ostream>

#include "commands.h"
#include "options.h"
#include "tarvelin/geometry.h"
#include "tarvelin/io.h"
#include "tarvelin/view.h"
#include "frame_protocol.h"
#include "pacs.h"

namespace tarvelin::cli {

using namespace tarvelin::toolkit;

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
            "frame of --from/--to (-a axial|sagittal|coronal), of --position (-a time), of the "
            "centreline points (-a curve): lps, ras or voxel-mm");
  app->add_option("--from", o.from,
                  "-a axial|sagittal|coronal: the first frame's position in mm (--coords frame; "
                  "default: the first slice, column or row)");
  app->add_option("--to", o.to,
                  "-a axial|sagittal|coronal: the last frame's position at most (default: the "
                  "last slice, column or row)");
  AddSlab(app, o.slab, o.slabMode);
  AddCenterline(app, o.curve3d, o.curveFile, o.rotate, "-a curve: ");
  app->add_option("--step", o.step,
                  "mm between frames: -a axial|sagittal|coronal (default: every slice, column or "
                  "row; with --from/--to: the voxel spacing), -a curve (default: one pixel)")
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

constexpr int32_t kMaxFrames = 100000;

bool IsSet(double x) { return !std::isnan(x); }

// The positions (mm in `frame`) of the frames from `from` to `to`, `step`
// apart; unset ends take the first and last slice (column, row) as that
// frame sees them.
std::vector<double> AxisPositions(const Volume& v, const CineOptions& o, int axis) {
  const int32_t count = v.size()[size_t(axis)];
  const Frame frame = ParseFrame(o.coords);
  auto along = [&](int32_t index) {
    Vec3 mm{0, 0, 0};
    mm[size_t(axis)] = axis == 2 ? v.slicePosition(index) : index * v.spacing()[size_t(axis)];
    return FromVoxelMm(v, mm, frame)[size_t(axis)];
  };
  const double first = along(0), last = along(count - 1);
  const double from = IsSet(o.from) ? o.from : first, to = IsSet(o.to) ? o.to : last;
  double step = o.step;
  if (!(step > 0))
    step = count > 1 ? std::fabs(last - first) / (count - 1) : v.spacing()[size_t(axis)];
  if (!(step > 0)) step = 1;
  const double n = std::floor(std::fabs(to - from) / step + 1e-9) + 1;
  if (!(n <= kMaxFrames))
    throw InputError("cine: " + Fmt(n) + " frames from " + Fmt(from) + " to " + Fmt(to) +
                     " mm every " + Fmt(step) + " mm; at most " + std::to_string(kMaxFrames) +
                     " (give a larger --step or a shorter range)");
  std::vector<double> positions;
  const double dir = to >= from ? 1 : -1;
  for (int32_t i = 0; i < int32_t(n); ++i) positions.push_back(from + dir * i * step);
  return positions;
}

// One frame's entry of the index: its file, where it lies, its geometry as
// `render --geometry` writes it.
std::string IndexEntry(const std::string& name, const ViewPlace& place, double arc, int32_t volume,
                       const std::string& geometry) {
  std::string e = "    {\"name\": " + viewer::json::JsonString(name);
  char b[96];
  if (place.axis) {
    std::snprintf(b, sizeof b, ", \"axis\": \"%c\", \"position\": %.9g", place.axis,
                  place.lps + 0.0);
    e += b;
  }
  if (place.planar) {
    std::snprintf(b, sizeof b, ", \"centre\": [%.9g, %.9g, %.9g]", place.centre[0] + 0.0,
                  place.centre[1] + 0.0, place.centre[2] + 0.0);
    e += b;
  }
  if (IsSet(arc)) {
    std::snprintf(b, sizeof b, ", \"arc\": %.9g", arc);
    e += b;
  }
  if (volume >= 0) e += ", \"volume\": " + std::to_string(volume);
  std::string g = geometry;
  while (!g.empty() && (g.back() == '\n' || g.back() == ' ')) g.pop_back();
  std::string indented;
  for (char c : g) {
    indented += c;
    if (c == '\n') indented += "    ";
  }
  return e + ", \"geometry\": " + indented + "}";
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
  // -a time on a DICOMweb address: every volume from one retrieval (a
  // file's volumes are each read when their frame comes).
  const std::vector<Volume> retrieved = time && IsPacsAddress(o.in.input) ? LoadAddressVolumes(o.in)
                                                                           : std::vector<Volume>();
  const Volume loaded = retrieved.empty() ? LoadVolume(o.in) : Volume();
  const Volume& v = retrieved.empty() ? loaded : retrieved.at(size_t(o.in.volume));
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
  // The axes: every slice (column, row) at its own position, or the range
  // and step asked for, in --coords.
  std::vector<double> positions;
  const bool ranged = !time && !curve && (IsSet(o.from) || IsSet(o.to) || o.step > 0);
  if (!time && !curve) {
    if (ranged) {
      positions = AxisPositions(v, o, axis);
      r.coords = o.coords;
    } else {
      for (int32_t f = 0; f < v.size()[size_t(axis)]; ++f)
        positions.push_back(axis == 2 ? v.slicePosition(f) : f * v.spacing()[size_t(axis)]);
    }
  } else if (IsSet(o.from) || IsSet(o.to)) {
    throw InputError("--from and --to take positions along -a axial, sagittal or coronal");
  }
  if (!time && !curve) r.position = positions.front();
  const int32_t frames = time    ? v.acquisition.volumeCount
                         : curve ? int32_t(arcs.size())
                                 : int32_t(positions.size());
  // Everything that can fail before a frame is written: the first view.
  RenderView(v, r, o.in.input.empty());
  std::error_code ec;
  std::filesystem::create_directories(o.directory, ec);
  if (ec) throw OutputError("cannot create " + o.directory + ": " + ec.message());
  for (const std::string& old : FramesIn(o.directory, o.prefix)) std::remove(old.c_str());
  const std::string indexPath = o.directory + "/" + o.prefix + "_index.json";
  std::remove(indexPath.c_str());
  const bool phantom = !time && o.in.input.empty();
  std::string index = "{\n  \"axis\": " + viewer::json::JsonString(time ? "time" : o.axis) +
                      ",\n  \"frames\": [\n";
  for (int32_t f = 0; f < frames; ++f) {
    Image img;
    char name[96];
    std::snprintf(name, sizeof name, "_%04d.png", int(f));
    std::string caption;
    double arc = kUnset;
    if (time) {
      InputArgs in = o.in;
      in.volume = f;
      const bool again = retrieved.empty() && f != v.acquisition.volumeIndex;
      const Volume other = again ? LoadVolume(in) : Volume();
      const Volume& shown = !retrieved.empty() ? retrieved.at(size_t(f)) : again ? other : v;
      img = RenderView(shown, r, false);
      caption = "volume " + std::to_string(f);
      // What the file says of it (a time, a cardiac phase, a b-value).
      const auto& labels = shown.acquisition.volumeLabels;
      if (size_t(f) < labels.size() && !labels[size_t(f)].empty()) caption += " (" + labels[size_t(f)] + ")";
    } else if (curve) {
      // The arc position (mm along the curve) in the name.
      r.arc = arc = arcs[size_t(f)];
      std::snprintf(name, sizeof name, "_%04d_%.1fmm.png", int(f), r.arc);
      img = RenderView(v, r, phantom);
      caption = "arc " + FixedMm(r.arc) + " mm";
    } else {
      r.position = positions[size_t(f)];
      img = RenderView(v, r, phantom);
    }
    const ViewRequest q = ToRequest(r, phantom);
    const ViewGeometry geometry =
        IsCenterlineKind(q.kind) ? GeometryOf(v, PlanCenterlineView(v, q)) : GeometryOf(v, PlanView(v, q));
    const ViewPlace place = curve ? ViewPlace{} : PlaceOf(v, r, phantom);
    if (!curve) caption = time ? PlaceCaption(place) + "  " + caption : PlaceCaption(place);
    Gray8 g = ApplyWindow(img, w);
    if (o.annotations) {
      Annotated(g, v, r, phantom, img.spacingX);
      Caption(g, caption);
    }
    const std::string file = o.prefix + name;
    WritePng(o.directory + "/" + file, g);
    index += IndexEntry(file, place, arc, time ? f : -1, GeometryJson(geometry)) +
             (f + 1 < frames ? ",\n" : "\n");
    if (bar) {
      constexpr int kBar = 40;
      const int done = int(int64_t(f + 1) * kBar / frames);
      err << "\r[" << std::string(size_t(done), '#') << std::string(size_t(kBar - done), ' ')
          << "] " << (f + 1) << "/" << frames << std::flush;
    }
  }
  if (bar) err << "\n";
  WriteTextFile(indexPath, index + "  ]\n}\n");
  out << o.directory << ": " << frames << " " << (time ? "time" : o.axis) << " frames\n";
}

}  // namespace tarvelin::cli
