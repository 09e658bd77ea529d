// `tarvelin montage`: axial, sagittal, coronal, oblique and curved views
// side by side in one PNG, each under a strip naming it.
#include <cctype>
#include <cstdio>
#include <ostream>

#include "commands.h"
#include "options.h"
#include "tarvelin/geometry.h"

namespace tarvelin::cli {

using namespace tarvelin::toolkit;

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

namespace {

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

}  // namespace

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

}  // namespace tarvelin::cli
