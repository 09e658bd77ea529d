// `tarvelin montage`: axial, sagittal, coronal, oblique and curved views
// side by side in one PNG, each under a strip naming it.
#include <algorithm>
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
  AddZoomAndSize(app, o.zoom, o.size, "every tile: ");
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
  std::string note = PlaceCaption(PlaceOf(v, r, phantom));
  if (r.slab > 0) {
    const SlabPlan s = PlanSlab(v, ToRequest(r, phantom));
    char b[64];
    std::snprintf(b, sizeof b, "  %g mm %s", s.thickness, SlabModeName(s.mode));
    note += b;
  }
  return note;
}

std::string Upper(std::string s) {
  for (char& c : s) c = char(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// The tile's caption grows with the tile: a 5x7 font at scale 1 is
// unreadable over a 1024-pixel picture. 256 pixels wide and less: the note
// at scale 1 under the name at scale 2.
int32_t NoteScale(int32_t tileWidth) { return std::clamp(tileWidth / 256, 1, 4); }

// A strip above the picture with its name and where it lies, and a grey
// border around both, so that the letters at a tile's edges stay inside its
// own frame and neighbouring tiles never read as one.
Gray8 Framed(const Gray8& g, const std::string& title, const std::string& note, bool labels) {
  constexpr int32_t kBorder = 2;
  constexpr uint8_t kBorderGrey = 112;
  const int32_t ns = NoteScale(g.width), ts = ns + 1;
  const int32_t strip = labels ? 3 + 7 * ts + 4 + 7 * ns + 4 : 0;
  Gray8 out;
  out.width = g.width + 2 * kBorder;
  out.height = g.height + strip + 2 * kBorder;
  out.pixels.assign(size_t(out.width) * size_t(out.height), kBorderGrey);
  for (int32_t y = 0; y < strip; ++y)
    std::fill_n(&out.pixels[size_t(y + kBorder) * size_t(out.width) + kBorder], size_t(g.width), 0);
  for (int32_t y = 0; y < g.height; ++y)
    std::copy_n(&g.pixels[size_t(y) * size_t(g.width)], size_t(g.width),
                &out.pixels[size_t(y + strip + kBorder) * size_t(out.width) + kBorder]);
  if (labels) {
    DrawLabel(out, kBorder + 4, kBorder + 3, Upper(title), ts, 255);
    DrawLabel(out, kBorder + 4, kBorder + 3 + 7 * ts + 4, Upper(note), ns, 255);
  }
  return out;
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
    r.zoom = o.zoom;
    r.size = o.size;
    const Image img = RenderView(v, r, phantom);
    Gray8 g = ApplyWindow(img, w);
    if (o.annotations) Annotated(g, v, r, phantom, img.spacingX);
    g = Framed(g, view, o.labels ? TileNote(v, r, phantom) : std::string(), o.labels);
    panels.push_back(std::move(g));
  }
  const Gray8 m = SideBySide(panels, 8, 0);
  WritePng(o.output, m);
  if (!IsStandardOutput(o.output))
    out << o.output << ": montage " << m.width << " x " << m.height << " pixels\n";
}

}  // namespace tarvelin::cli
