// /api/export: a stack of the page's view, its positions from one offset to
// another along the view's normal, written by the server as a DICOM derived
// series or a NIfTI volume into the folder the command was given
// (--export-dir) and nowhere else. The page names only a file stem (a plain
// name, checked here); the server picks the folder, never follows or
// replaces anything already at that name, and refuses a stack over
// kMaxExportPixels before rendering any of it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <new>
#include <stdexcept>

#include "server_parts.h"
#include "tarvelin/export.h"

namespace tarvelin::viewer {

using namespace tarvelin::toolkit;

const char* StemProblem(const std::string& stem) {
  if (stem.empty()) return "an empty name";
  if (stem.size() > kMaxExportStem) return "longer than 64 characters";
  if (stem[0] == '.') return "a name starting with '.'";
  if (stem.find("..") != std::string::npos) return "a name holding '..'";
  for (char c : stem)
    if (!std::isalnum((unsigned char)c) && c != '-' && c != '_' && c != '.')
      return "not a plain name (letters, digits, '-', '_', '.')";
  return nullptr;
}

namespace {

// The planes' offsets (mm along the view's normal from the view asked for):
// from, from + step, ... up to `to` (towards it, whichever side it is).
std::vector<double> Offsets(double from, double to, double step) {
  const double count = std::floor(std::fabs(to - from) / step + 1e-9) + 1;
  if (!(count <= double(kMaxExportPlanes)))
    throw std::length_error(std::to_string(int64_t(std::min(count, 1e15))) + " planes (" + json::Num(from) +
                            " to " + json::Num(to) + " mm every " + json::Num(step) +
                            " mm) is above the limit of " + std::to_string(kMaxExportPlanes) + " planes");
  const double dir = to >= from ? 1 : -1;
  std::vector<double> out;
  for (size_t k = 0; k < size_t(count); ++k) out.push_back(from + dir * double(k) * step);
  return out;
}

// The view `r` moved `mm` along its normal (voxel mm; `normal` is the
// frame's own, for the kinds that are not along an axis).
FrameRequest Moved(const FrameRequest& r, const Vec3& normal, double mm) {
  FrameRequest m = r;
  if (r.kind == "axial") {
    m.z += mm;
  } else if (r.kind == "sagittal") {
    m.x += mm;
  } else if (r.kind == "coronal") {
    m.y += mm;
  } else {  // oblique (a horizontal normal), tilted
    m.x += mm * normal[0];
    m.y += mm * normal[1];
    if (r.kind == "tilted") m.z += mm * normal[2];
  }
  return m;
}

}  // namespace

void ViewServer::ExportHandler(const httplib::Request& q, httplib::Response& s) {
  if (options_.exportDir.empty())
    return Fail(s, 404, "exporting from the page is off: start tarvelin view with --export-dir DIR");
  std::multimap<std::string, std::string> view;
  std::string stem, format;
  const std::string *from = nullptr, *to = nullptr, *step = nullptr;
  for (const auto& [k, v] : q.params) {
    const bool ours = k == "stem" || k == "format" || k == "from" || k == "to" || k == "step";
    if (ours && q.params.count(k) > 1) return Fail(s, 400, "parameter '" + k + "' given twice");
    if (k == "stem") stem = v;
    else if (k == "format") format = v;
    else if (k == "from") from = &v;
    else if (k == "to") to = &v;
    else if (k == "step") step = &v;
    // The view only: where it lies and its slab; an export comes at the
    // plane's own size.
    else if (k == "zoom" || k == "w" || k == "h" || k == "fmt" || k == "win" || k == "panel" ||
             k == "client" || k == "seq")
      continue;
    else view.emplace(k, v);
  }
  if (const char* why = StemProblem(stem)) return Fail(s, 400, "stem: " + std::string(why));
  if (format != "dcm" && format != "nii") return Fail(s, 400, "format: must be dcm or nii");
  if (!from || !to || !step) return Fail(s, 400, "from, to and step (mm) are needed");
  FrameRequest r;
  std::vector<double> offsets;
  double stepMm = 0;
  try {
    const double a = ParseFiniteNumber(*from, "from"), b = ParseFiniteNumber(*to, "to");
    stepMm = ParseFiniteNumber(*step, "step");
    if (!(std::fabs(a) <= 10000 && std::fabs(b) <= 10000)) throw std::invalid_argument("from, to: outside -10000 to 10000 mm");
    if (!(stepMm >= 0.01 && stepMm <= 1000)) throw std::invalid_argument("step: outside 0.01 to 1000 mm");
    r = ParseFrameRequest(view);
    if (r.kind == "curved")
      throw std::invalid_argument("a curved view has no normal to step along (tarvelin export -a curve makes cross-sections)");
    offsets = Offsets(a, b, stepMm);
  } catch (const std::length_error& e) {
    return Fail(s, 413, std::string("export refused: ") + e.what());
  } catch (const std::invalid_argument& e) {
    return Fail(s, 400, e.what());
  }
  const VolumeState::Current now = volumes_.Get();
  if (now.state != VolumeState::kReady) return Fail(s, 503, "the volume is not loaded");
  const std::shared_ptr<const Volume> volume = now.volume;
  std::unique_lock<std::mutex> one(exportMutex_, std::try_to_lock);
  if (!one.owns_lock()) {
    s.set_header("Retry-After", "1");
    return Fail(s, 503, "another export is being written");
  }
  const std::string leaf = format == "dcm" ? stem : stem + ".nii.gz";
  const std::string target = options_.exportDir + "/" + leaf;
  try {
    // Where every plane lies, from its plan alone (one plane, no slab):
    // the writers want the places before the pixels.
    FrameRequest plain = r;
    plain.slab = 0;
    const RenderedFrame first = RenderFrame(*volume, plain, bands_);
    const Vec3& c = first.geometry.col;
    const Vec3& w = first.geometry.row;
    Vec3 n = {c[1] * w[2] - c[2] * w[1], c[2] * w[0] - c[0] * w[2], c[0] * w[1] - c[1] * w[0]};
    const double len = std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
    for (double& x : n) x /= len;
    const int64_t pixels = int64_t(first.image.width) * first.image.height;
    if (int64_t(offsets.size()) * pixels > kMaxExportPixels)
      return Fail(s, 413, "export refused: " + std::to_string(offsets.size()) + " planes of " +
                              std::to_string(first.image.width) + " x " + std::to_string(first.image.height) +
                              " pixels is " + std::to_string(int64_t(offsets.size()) * pixels) +
                              " pixels, above the limit of " + std::to_string(kMaxExportPixels));
    // Nothing may be at the name: not a file, not a folder, not a link.
    const int dir = open(options_.exportDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return Fail(s, 500, "cannot open the export folder");
    struct stat st{};
    const int there = fstatat(dir, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW);
    const int error = errno;
    close(dir);
    if (there == 0 || error != ENOENT) return Fail(s, 409, leaf + " exists in the export folder: exports never overwrite");
    // Every plane at the first one's size: a plane whose own size differs
    // (a tilted plane's changes as it moves) is cut or padded about its
    // middle, its geometry moved with it; the others come as they are.
    const auto sized = [&](FrameRequest fit) {
      fit.width = first.image.width;
      fit.height = first.image.height;
      return fit;
    };
    PlaneStack stack;
    std::vector<bool> fitted;
    for (double mm : offsets) {
      FrameRequest at = Moved(plain, n, mm);
      RenderedFrame f = RenderFrame(*volume, at, 1);
      fitted.push_back(f.image.width != first.image.width || f.image.height != first.image.height);
      if (fitted.back()) f = RenderFrame(*volume, sized(at), 1);
      const ViewGeometry& g = f.patient;
      PlanePlace place;
      place.position = g.origin;
      place.rowDirection = g.rowDirection;
      place.columnDirection = g.columnDirection;
      stack.places.push_back(place);
    }
    stack.render = [&, n](size_t k) {
      const FrameRequest at = Moved(r, n, offsets[k]);
      Image im = RenderFrame(*volume, fitted[k] ? sized(at) : at, bands_).image;
      if (int64_t(im.width) * im.height != pixels) throw PlanError("the planes of the stack differ in size");
      return im;
    };
    stack.step = stepMm;
    stack.minGap = stack.maxGap = stepMm;
    stack.slabNote = first.slab;
    std::string body = "{\"name\":" + json::JsonString(leaf) + ",\"format\":\"" + format +
                       "\",\"planes\":" + std::to_string(offsets.size());
    if (format == "dcm") {
      DerivedSeriesOptions d;
      d.description = "Tarvelin " + r.kind + " stack";
      char b[200];
      std::snprintf(b, sizeof b, "Tarvelin %s view, planes %g mm apart, %s", r.kind.c_str(), stepMm,
                    r.slab > 0 ? ("slab " + json::Num(r.slab) + " mm " + r.slabMode).c_str() : "no slab");
      d.derivation = b;
      d.sliceThickness = r.slab > 0 ? r.slab : stepMm;
      // A folder planted at the name while the series is written stays as it is.
      d.overwrite = Overwrite::kNever;
      body += ",\"uid\":" + json::JsonString(WriteDerivedSeries(*volume, stack, target, d));
    } else {
      const std::string note = WriteReformatNifti(stack, target);
      if (!note.empty()) body += ",\"note\":" + json::JsonString(note);
    }
    s.set_content(body + "}", "application/json");
  } catch (const PlanError& e) {
    return Fail(s, 422, e.what());
  } catch (const std::bad_alloc&) {
    return Fail(s, 503, "out of memory for this export");
  } catch (const std::exception& e) {  // InputError, OutputError: one line each
    return Fail(s, 500, std::string("export failed: ") + e.what());
  }
}

}  // namespace tarvelin::viewer
