// `tarvelin render`: one view to a PNG, with its patient geometry as JSON on
// request.
#include <sys/stat.h>

#include <cstdio>
#include <ostream>

#include "commands.h"
#include "options.h"
#include "tarvelin/geometry.h"

namespace tarvelin::cli {

using namespace tarvelin::toolkit;

namespace {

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

}  // namespace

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
  AddZoomAndSize(app, o.zoom, o.size, "");
  app->add_flag("--mirror-x", o.mirrorX, "axial: mirror left-right");
  app->add_flag("--mirror-y", o.mirrorY, "axial: mirror top-bottom");
  app->add_flag("--unbounded", o.unbounded, "axial: no fill value (the view must stay inside)");
  app->add_option("--fill", o.fill, "HU outside the slice (axial, tilted) and in --size padding")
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
    std::string json = GeometryJson(GeometryOf(v, request));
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

}  // namespace tarvelin::cli
