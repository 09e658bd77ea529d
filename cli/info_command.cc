// `tarvelin info`: size, spacing, patient geometry, value range, default
// window and notes of the input, as text or as one JSON object.
#include <algorithm>
#include <cmath>
#include <limits>
#include <cstdio>
#include <ostream>
#include <utility>

#include "commands.h"
#include "options.h"
#include "pacs.h"
#include "tarvelin/display.h"
#include "tarvelin/geometry.h"
#include "frame_protocol.h"

namespace tarvelin::cli {

using namespace tarvelin::toolkit;

CLI::App* AddInfoCommand(CLI::App& parent, InfoOptions& o) {
  CLI::App* app = parent.add_subcommand(
      "info", "print size, spacing, patient geometry, value range and notes of the input (of a "
              "DICOMweb server or study: its studies and series)");
  AddInputOptions(*app, o.in);
  app->add_flag("--json", o.json, "print everything as one JSON object");
  app->add_option("--patient-id", o.patientId, "DICOMweb server: list the studies of this Patient ID");
  app->add_option("--study-date", o.studyDate,
                  "DICOMweb server: list the studies of this date, YYYYMMDD or YYYYMMDD-YYYYMMDD");
  app->add_option("--modality", o.modality, "DICOMweb server: list the studies with this modality (CT, MR, ...)");
  app->add_option("--limit", o.limit, "DICOMweb server: list at most this many studies")
      ->check(CLI::Range(1, std::numeric_limits<int32_t>::max()));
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
  if (PrintPacsListing(o, out)) return;  // a DICOMweb server or study: what it holds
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
         ", \"shown\": " + std::to_string(acq.volumeIndex) + ", \"labels\": [";
    for (size_t n = 0; n < acq.volumeLabels.size(); ++n) j += (n ? ", " : "") + JsonString(acq.volumeLabels[n]);
    j += "]},\n";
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
  // 4-D inputs: the count, and what tells each volume apart where the file says.
  if (acq.volumeCount > 1) {
    out << "volumes: " << acq.volumeCount << " (volume " << acq.volumeIndex << " shown; --volume N)\n";
    for (size_t n = 0; n < acq.volumeLabels.size(); ++n)
      out << "volume " << n << ": " << acq.volumeLabels[n]
          << (int32_t(n) == acq.volumeIndex ? " (shown)" : "") << "\n";
  }
  out << "window: " << Fmt(w.width) << "/" << Fmt(w.level) << " (" << why << ")\n";
  for (const std::string& n : v.notes) out << "note: " << n << "\n";
}

}  // namespace tarvelin::cli
