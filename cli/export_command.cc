// `tarvelin export`: a stack of reformatted planes (axial, sagittal, coronal,
// tilted, or cross-sections along a centreline) saved as a DICOM derived
// series or one NIfTI volume.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <ostream>

#include "commands.h"
#include "options.h"
#include "pacs.h"
#include "tarvelin/io.h"
#include "tarvelin/export.h"
#include "tarvelin/geometry.h"

namespace tarvelin::cli {

using namespace tarvelin::toolkit;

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
  AddZoomAndSize(app, o.zoom, o.size, "every plane: ");
  AddChoice(app, "--format", o.format, {"dcm", "nii"},
            "dcm: a DICOM derived series in a new directory; nii: one NIfTI file");
  AddThreads(app, o.threads);
  app->add_option("--output,-o", o.output,
                  "new directory (dcm) or new .nii / .nii.gz file (nii), never overwritten; or a "
                  "DICOMweb server or study address to store the DICOM series in (STOW-RS)")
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
  const bool pacs = IsPacsAddress(o.output);
  if (pacs) CheckPacsOutput(o.output, o.format);
  if (!dcm) {
    const auto ends = [&](const std::string& e) {
      return o.output.size() >= e.size() && o.output.compare(o.output.size() - e.size(), e.size(), e) == 0;
    };
    if (!ends(".nii") && !ends(".nii.gz")) throw InputError("--format nii: the output must end in .nii or .nii.gz");
    RequireWritableDir(o.output, false);
  }
  const Volume v = LoadVolume(o.in);
  const bool phantom = o.in.input.empty();
  RenderOptions r;
  r.threads = o.threads;
  r.slab = o.slab;
  r.slabMode = o.slabMode;
  r.zoom = o.zoom;
  r.size = o.size;
  r.coords = "voxel-mm";
  // Where every plane lies, known before any is rendered; the writer renders
  // and writes them one at a time.
  PlaneStack stack;
  double step = o.step;
  if (o.axis == "axial" || o.axis == "sagittal" || o.axis == "coronal") {
    // Planes exactly --step mm apart (not snapped to the grid), each at
    // its own exact position.
    r.view = o.axis;
    stack = ParallelPlanes(v, ToRequest(r, phantom), o.step);
    step = stack.step;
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
    auto s = std::make_shared<const SlabPlan>(PlanSlab(v, q));
    step = s->planeSpacing;
    const ViewGeometry g = GeometryOf(v, s->centre);
    const Vec3 n = LpsDirection(v, s->direction);
    for (const SlabPlane& plane : s->planes) {
      PlanePlace place;
      for (size_t i = 0; i < 3; ++i) place.position[i] = g.origin[i] + plane.offset * n[i];
      place.rowDirection = g.rowDirection;
      place.columnDirection = g.columnDirection;
      stack.places.push_back(place);
    }
    stack.render = [&v, s, g, fill = q.fill, threads = o.threads](size_t k) {
      Image im;
      im.width = s->width;
      im.height = s->height;
      im.spacingX = g.spacingX;
      im.spacingY = g.spacingY;
      im.pixels.assign(size_t(s->width) * size_t(s->height), fill);
      for (const SlabPiece& piece : s->planes[k].pieces) {
        const Image part = RenderPlan(v, piece.plan, {threads, true});
        for (int32_t y = 0; y < part.height; ++y)
          std::copy_n(part.pixels.begin() + ptrdiff_t(size_t(y) * size_t(part.width)), part.width,
                      im.pixels.begin() +
                          ptrdiff_t(size_t(piece.row + y) * size_t(s->width) + size_t(piece.col)));
      }
      return im;
    };
  } else {  // curve
    if (o.slab > 0) throw InputError("export -a curve: slabs are not available on cross-sections");
    r.view = "cross-section";
    r.coords = o.coords;
    r.curve3d = o.curve3d;
    r.curveFile = o.curveFile;
    r.rotate = o.rotate;
    const CenterlinePlan whole = PlanCenterlineView(v, ToRequest(r, phantom));
    if (step == 0) step = whole.pixelSpacing;
    // Arc positions i * step, not a running sum (which drifts).
    const double count = std::floor(whole.length() / step + 1e-9) + 1;
    if (!(count <= MaxViewSide()))
      throw PlanError("export -a curve: " + Fmt(count) + " cross-sections at one per " + Fmt(step) +
                      " mm, over the limit of " + std::to_string(MaxViewSide()) +
                      " (raise it with --max-side)");
    // Cross-section i's plan (its arc position i * step).
    const auto plan = [&v, r, phantom, step, length = whole.length()](size_t i) {
      RenderOptions at = r;
      at.arc = std::min(double(i) * step, length);
      return PlanCenterlineView(v, ToRequest(at, phantom));
    };
    for (size_t i = 0; i < size_t(count); ++i) {
      const CenterlinePlan p = plan(i);
      PlanePlace place;
      place.position = FromVoxelMm(v, p.rows[0].origin, Frame::kLps);
      place.rowDirection = LpsDirection(v, p.rows[0].direction);
      const Vec3& a0 = p.rows[0].origin;
      const Vec3& a1 = p.rows[1].origin;
      place.columnDirection = LpsDirection(v, {a1[0] - a0[0], a1[1] - a0[1], a1[2] - a0[2]});
      stack.places.push_back(place);
    }
    stack.render = [&v, plan, threads = o.threads](size_t i) { return Render(v, plan(i), {threads, true}); };
  }
  if (dcm) {
    DerivedSeriesOptions d;
    d.description = "Tarvelin " + o.axis + " reformat";
    char b[200];
    char apart[80];
    if (stack.maxGap - stack.minGap > 1e-6 * (1 + stack.maxGap))  // every slice of a series with uneven gaps
      std::snprintf(apart, sizeof apart, "planes %g to %g mm apart", stack.minGap, stack.maxGap);
    else
      std::snprintf(apart, sizeof apart, "planes %g mm apart", step);
    std::snprintf(b, sizeof b, "Tarvelin %s reformat, %s, %s", o.axis.c_str(), apart,
                  stack.slabNote.empty() ? "no slab" : ("slab " + stack.slabNote).c_str());
    d.derivation = b;
    d.sliceThickness = o.slab > 0 ? o.slab : step;
    if (pacs) return StoreDerivedSeries(v, stack, d, o.output, o.axis, out);
    const std::string uid = WriteDerivedSeries(v, stack, o.output, d);
    out << o.output << ": " << stack.places.size() << " " << o.axis << " images, DICOM derived series "
        << uid << "\n";
  } else {
    const std::string note = WriteReformatNifti(stack, o.output);
    out << o.output << ": " << stack.places.size() << " " << o.axis << " images, NIfTI"
        << (note.empty() ? "" : "; " + note) << "\n";
  }
}

}  // namespace tarvelin::cli
