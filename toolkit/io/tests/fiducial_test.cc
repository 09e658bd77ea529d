// Fiducials at known voxel indices of a synthetic volume (anisotropic
// spacing, non-zero origin), written in every format and orientation, read
// back and viewed at their patient positions: each view kind must show every
// fiducial within half a pixel of where the source geometry puts it.
//
// The expected pixels of the axial, sagittal and coronal views are computed
// here from the source volume's geometry alone (its patient bounding box and
// spacings); the oblique, tilted and curved views are checked by mapping the
// bright blob found in the image back through the view's patient geometry.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "tarvelin/io.h"
#include "tarvelin/resample.h"
#include "tarvelin/view.h"
#include "test_util.h"

namespace tarvelin::toolkit {
namespace {

using testing::Concat;
using testing::TempDir;
using testing::WriteBytes;

constexpr int16_t kBright = 1000;
const std::array<int32_t, 3> kSize = {30, 26, 22};
const Vec3 kSpacing = {0.8, 0.9, 1.7};
const Vec3 kOrigin = {-31.5, 12.25, -80};
// Centres of the 3 x 3 x 3 fiducials; no two share a slab of any axis.
const std::array<std::array<int32_t, 3>, 3> kFiducials = {{{6, 7, 5}, {20, 16, 14}, {13, 20, 9}}};

Volume FiducialVolume(const Mat3& dir) {
  Volume v(kSize, kSpacing, kOrigin, dir);
  for (const auto& f : kFiducials)
    for (int dk = -1; dk <= 1; ++dk)
      for (int dj = -1; dj <= 1; ++dj)
        for (int di = -1; di <= 1; ++di) v.at(f[0] + di, f[1] + dj, f[2] + dk) = kBright;
  return v;
}

Vec3 FiducialLps(const Volume& src, const std::array<int32_t, 3>& f) {
  return src.indexToPhysical({double(f[0]), double(f[1]), double(f[2])});
}

// Weighted centres of the bright blobs (4-connected pixels above half the
// fiducial's value), weights from the pixels around each.
std::vector<std::array<double, 2>> Blobs(const Image& img) {
  std::vector<std::array<double, 2>> out;
  std::vector<uint8_t> seen(img.pixels.size(), 0);
  for (int32_t y0 = 0; y0 < img.height; ++y0)
    for (int32_t x0 = 0; x0 < img.width; ++x0) {
      const size_t n0 = size_t(y0) * size_t(img.width) + size_t(x0);
      if (seen[n0] || img.pixels[n0] <= kBright / 2) continue;
      std::vector<std::array<int32_t, 2>> stack = {{x0, y0}};
      seen[n0] = 1;
      int32_t xl = x0, xh = x0, yl = y0, yh = y0;
      while (!stack.empty()) {
        const auto [x, y] = stack.back();
        stack.pop_back();
        xl = std::min(xl, x), xh = std::max(xh, x), yl = std::min(yl, y), yh = std::max(yh, y);
        for (const auto& d : {std::array<int32_t, 2>{1, 0}, {-1, 0}, {0, 1}, {0, -1}}) {
          const int32_t nx = x + d[0], ny = y + d[1];
          if (nx < 0 || ny < 0 || nx >= img.width || ny >= img.height) continue;
          const size_t n = size_t(ny) * size_t(img.width) + size_t(nx);
          if (!seen[n] && img.pixels[n] > kBright / 2) seen[n] = 1, stack.push_back({nx, ny});
        }
      }
      double sw = 0, sx = 0, sy = 0;
      for (int32_t y = std::max(0, yl - 1); y <= std::min(img.height - 1, yh + 1); ++y)
        for (int32_t x = std::max(0, xl - 1); x <= std::min(img.width - 1, xh + 1); ++x) {
          const double w = std::max(0, img.at(x, y) - 50);
          sw += w, sx += w * x, sy += w * y;
        }
      out.push_back({sx / sw, sy / sw});
    }
  return out;
}

// Distance (mm) from q to p within the view's plane: the part of q - p along
// its rows and columns (the plane itself lies on the nearest voxel line for
// sagittal and coronal views, up to half a voxel from a fiducial between
// lines).
double InPlane(const ViewGeometry& g, const Vec3& q, const Vec3& p) {
  double a = 0, b = 0;
  for (size_t r = 0; r < 3; ++r) {
    a += (q[r] - p[r]) * g.rowDirection[r];
    b += (q[r] - p[r]) * g.columnDirection[r];
  }
  return std::hypot(a, b);
}

// The blob whose patient position (through `toPatient`) is nearest `p`, and
// that distance (mm).
template <class F>
std::pair<std::array<double, 2>, double> NearestBlob(const Image& img, const Vec3& p, F toPatient) {
  std::pair<std::array<double, 2>, double> best{{-1, -1}, 1e300};
  for (const auto& b : Blobs(img)) {
    const Vec3 q = toPatient(b);
    const double d = std::sqrt((q[0] - p[0]) * (q[0] - p[0]) + (q[1] - p[1]) * (q[1] - p[1]) +
                               (q[2] - p[2]) * (q[2] - p[2]));
    if (d < best.second) best = {b, d};
  }
  EXPECT_LT(best.second, 1e300) << "no fiducial in the view";
  return best;
}

// The canonical (LPS) stack's spacing along patient axis a: the spacing of
// the source axis that points mostly along it.
double CanonicalSpacing(const Volume& src, int a) {
  int best = 0;
  for (int c = 1; c < 3; ++c)
    if (std::fabs(src.direction()[size_t(a)][size_t(c)]) >
        std::fabs(src.direction()[size_t(a)][size_t(best)]))
      best = c;
  return src.spacing()[size_t(best)];
}

int32_t CanonicalSize(const Volume& src, int a) {
  int best = 0;
  for (int c = 1; c < 3; ++c)
    if (std::fabs(src.direction()[size_t(a)][size_t(c)]) >
        std::fabs(src.direction()[size_t(a)][size_t(best)]))
      best = c;
  return src.size()[size_t(best)];
}

std::pair<Vec3, Vec3> Box(const Volume& src) {
  Vec3 lo{1e300, 1e300, 1e300}, hi{-1e300, -1e300, -1e300};
  for (int c = 0; c < 8; ++c) {
    const Vec3 p = src.indexToPhysical({c & 1 ? kSize[0] - 1.0 : 0, c & 2 ? kSize[1] - 1.0 : 0,
                                        c & 4 ? kSize[2] - 1.0 : 0});
    for (size_t a = 0; a < 3; ++a) lo[a] = std::min(lo[a], p[a]), hi[a] = std::max(hi[a], p[a]);
  }
  return {lo, hi};
}

void ExpectFiducialsInEveryView(const Volume& src, const Volume& got, bool aligned) {
  const auto [lo, hi] = Box(src);
  const double sx = CanonicalSpacing(src, 0), sy = CanonicalSpacing(src, 1);
  for (const auto& f : kFiducials) {
    const Vec3 p = FiducialLps(src, f);
    SCOPED_TRACE(::testing::Message() << "fiducial " << f[0] << "," << f[1] << "," << f[2]);
    for (Frame frame : {Frame::kLps, Frame::kRas}) {
      ViewRequest r;
      r.frame = frame;
      r.at = frame == Frame::kRas ? Vec3{-p[0], -p[1], p[2]} : p;
      struct Expect {
        ViewKind kind;
        double x, y;
      };
      // Axial: anterior at the top, the patient's right on the left, one
      // voxel per pixel; sagittal and coronal: superior at the top, rows
      // one in-plane spacing apart.
      // The axial view has square pixels at the finer spacing, as many as
      // cover the slice, centred on it.
      const double ps = std::min(sx, sy);
      const double w = double(std::lround(CanonicalSize(src, 0) * sx / ps));
      const double h = double(std::lround(CanonicalSize(src, 1) * sy / ps));
      const Expect planar[] = {
          {ViewKind::kAxial, (p[0] - (lo[0] + hi[0]) / 2) / ps + w / 2 - 0.5,
           (p[1] - (lo[1] + hi[1]) / 2) / ps + h / 2 - 0.5},
          {ViewKind::kSagittal, (p[1] - lo[1]) / sy, (hi[2] - p[2]) / sy},
          {ViewKind::kCoronal, (p[0] - lo[0]) / sx, (hi[2] - p[2]) / sx},
      };
      for (const Expect& e : planar) {
        SCOPED_TRACE(ViewKindName(e.kind));
        r.kind = e.kind;
        const Image img = RenderView(got, r);
        const ViewGeometry g = GeometryOf(got, PlanView(got, r));
        // The view's own geometry maps the blob back to the fiducial...
        const auto [c, d] = NearestBlob(img, p, [&](const std::array<double, 2>& b) {
          return g.PixelToPatient(b[0], b[1]);
        });
        EXPECT_LE(InPlane(g, g.PixelToPatient(c[0], c[1]), p), 0.5 * g.spacingX) << d;
        // ... and it lies where the source geometry puts it.
        if (aligned) {
          EXPECT_NEAR(c[0], e.x, 0.5);
          EXPECT_NEAR(c[1], e.y, 0.5);
        }
      }
      // Oblique, tilted (three ways) and curved views through the fiducial.
      std::vector<ViewRequest> others;
      ViewRequest o = r;
      o.kind = ViewKind::kOblique;
      o.angle = 30;
      others.push_back(o);
      ViewRequest t = r;
      t.kind = ViewKind::kTilted;
      t.angle = 20;
      t.tilt = 35;
      others.push_back(t);
      t.tilt = 90;
      others.push_back(t);
      t.normal = Vec3{0.2, -0.3, 1};
      others.push_back(t);
      for (const ViewRequest& v : others) {
        SCOPED_TRACE(::testing::Message() << ViewKindName(v.kind) << " tilt " << v.tilt
                                          << (v.normal ? " by normal" : ""));
        const ViewPlan plan = PlanView(got, v);
        const Image img = RenderPlan(got, plan);
        const ViewGeometry g = GeometryOf(got, plan);
        const auto [c, d] = NearestBlob(img, p, [&](const std::array<double, 2>& b) {
          return g.PixelToPatient(b[0], b[1]);
        });
        EXPECT_LE(InPlane(g, g.PixelToPatient(c[0], c[1]), p), 0.5 * g.spacingX)
            << "blob at " << c[0] << "," << c[1] << ", " << d << " mm away";
      }
      // A panoramic curve through the fiducial (in the frame's (x, y)) and a
      // curve on a sagittal view through it ((y, z)).
      // On an oblique volume a curve in the slice plane is not level in the
      // patient: give it in voxel mm there (frame coordinates of a curve are
      // taken at the volume centre's height).
      const Vec3 pf = aligned ? *r.at : ToVoxelMm(got, p, Frame::kLps);
      if (!aligned) r.frame = Frame::kVoxelMm;
      ViewRequest cv = r;
      cv.at.reset();
      cv.kind = ViewKind::kCurved;
      cv.curve = {{pf[0] - 3, pf[1] - 2}, {pf[0], pf[1]}, {pf[0] + 3, pf[1] - 2}};
      ViewRequest cs = r;
      cs.at.reset();
      cs.kind = ViewKind::kCurvedSagittal;
      cs.curve = {{pf[1] - 2, pf[2] + 3}, {pf[1], pf[2]}, {pf[1] - 2, pf[2] - 3}};
      for (const ViewRequest& v : {cv, cs}) {
        SCOPED_TRACE(ViewKindName(v.kind));
        const ViewPlan plan = PlanView(got, v);
        const Image img = RenderPlan(got, plan);
        const ViewGeometry g = GeometryOf(got, plan);
        // Curved positions are listed per column or row: the nearest one.
        const auto [c, d] = NearestBlob(img, p, [&](const std::array<double, 2>& b) {
          return g.PixelToPatient(std::round(b[0]), std::round(b[1]));
        });
        EXPECT_LE(d, 0.5 * (g.spacingX + g.spacingY)) << "blob at " << c[0] << "," << c[1];
      }
    }
  }
}

std::vector<uint8_t> Int16Body(const Volume& v) {
  std::vector<uint8_t> b(v.voxelCount() * 2);
  std::memcpy(b.data(), v.data(), b.size());
  return b;
}

std::string Vec(const Vec3& p) {
  char b[96];
  std::snprintf(b, sizeof b, "%.10g,%.10g,%.10g", p[0], p[1], p[2]);
  return b;
}

Vec3 Column(const Volume& v, int c, double scale) {
  return {v.direction()[0][size_t(c)] * scale, v.direction()[1][size_t(c)] * scale,
          v.direction()[2][size_t(c)] * scale};
}

const Mat3 kAxial = kIdentityDirection;
const Mat3 kFeetFirstMirrored = {{{-1, 0, 0}, {0, 1, 0}, {0, 0, -1}}};
const Mat3 kSagittal = {{{0, 0, 1}, {1, 0, 0}, {0, -1, 0}}};
const Mat3 kCoronal = {{{1, 0, 0}, {0, 0, -1}, {0, 1, 0}}};
const Mat3 kRasStored = {{{-1, 0, 0}, {0, -1, 0}, {0, 0, 1}}};
// 6 degrees about z, then 4 about x: an oblique acquisition.
Mat3 Oblique() {
  const double a = 6 * 3.14159265358979323846 / 180, b = 4 * 3.14159265358979323846 / 180;
  const Mat3 rz = {{{std::cos(a), -std::sin(a), 0}, {std::sin(a), std::cos(a), 0}, {0, 0, 1}}};
  const Mat3 rx = {{{1, 0, 0}, {0, std::cos(b), -std::sin(b)}, {0, std::sin(b), std::cos(b)}}};
  Mat3 m{};
  for (size_t i = 0; i < 3; ++i)
    for (size_t j = 0; j < 3; ++j)
      for (size_t k = 0; k < 3; ++k) m[i][j] += rx[i][k] * rz[k][j];
  return m;
}

// A CT stack whose slices advance along y by tan(tilt) per mm (gantry tilt):
// read with the tilt correction, the fiducials sit at their true positions.
Mat3 Tilted(double degrees) {
  const double a = degrees * 3.14159265358979323846 / 180;
  return {{{1, 0, 0}, {0, 1, std::sin(a)}, {0, 0, std::cos(a)}}};
}

TEST(Fiducials, NiftiStoredRas) {
  TempDir dir;
  const Volume src = FiducialVolume(kRasStored);
  WriteNifti(src, dir.file("f.nii.gz"));
  ExpectFiducialsInEveryView(src, OpenVolume({dir.file("f.nii.gz"), std::nullopt, ""}), true);
}

TEST(Fiducials, NrrdLps) {
  TempDir dir;
  const Volume src = FiducialVolume(kFeetFirstMirrored);
  const std::string header =
      "NRRD0004\ntype: short\ndimension: 3\nsizes: 30 26 22\nendian: little\nencoding: raw\n"
      "space: left-posterior-superior\nspace directions: (" + Vec(Column(src, 0, 0.8)) + ") (" +
      Vec(Column(src, 1, 0.9)) + ") (" + Vec(Column(src, 2, 1.7)) + ")\nspace origin: (" +
      Vec(kOrigin) + ")\n\n";
  WriteBytes(dir.file("f.nrrd"), Concat(header, Int16Body(src)));
  ExpectFiducialsInEveryView(src, OpenVolume({dir.file("f.nrrd"), std::nullopt, ""}), true);
}

TEST(Fiducials, MetaImageLps) {
  TempDir dir;
  const Volume src = FiducialVolume(kCoronal);
  std::string tm;
  for (int c = 0; c < 3; ++c)
    for (int r = 0; r < 3; ++r) {
      tm += ' ';
      tm += std::to_string(src.direction()[size_t(r)][size_t(c)]);
    }
  const std::string header = "ObjectType = Image\nNDims = 3\nDimSize = 30 26 22\n"
                             "ElementType = MET_SHORT\nElementSpacing = 0.8 0.9 1.7\n"
                             "Offset = -31.5 12.25 -80\nTransformMatrix =" + tm +
                             "\nElementDataFile = LOCAL\n";
  WriteBytes(dir.file("f.mha"), Concat(header, Int16Body(src)));
  ExpectFiducialsInEveryView(src, OpenVolume({dir.file("f.mha"), std::nullopt, ""}), true);
}

TEST(Fiducials, DicomAxialSagittalCoronalOblique) {
  struct Case {
    const char* name;
    Mat3 dir;
    bool aligned;
  };
  for (const Case& c : {Case{"axial", kAxial, true}, Case{"sagittal", kSagittal, true},
                        Case{"coronal", kCoronal, true}, Case{"oblique", Oblique(), false},
                        Case{"gantry tilt 12 degrees", Tilted(12), false}}) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const Volume src = FiducialVolume(c.dir);
    WriteDicomSeries(src, dir.path().string());
    ExpectFiducialsInEveryView(src, OpenVolume({dir.path().string(), std::nullopt, ""}),
                               c.aligned);
  }
}

TEST(Fiducials, PointsOutsideTheVolumeSayWhereAndByHowMuch) {
  const Volume v = FiducialVolume(kAxial);
  ViewRequest r;
  r.frame = Frame::kLps;
  r.kind = ViewKind::kSagittal;
  const Vec3 top = v.indexToPhysical({10, 10, 21});
  r.at = Vec3{top[0], top[1], top[2] + 12.5};
  try {
    PlanView(v, r);
    ADD_FAILURE() << "accepted";
  } catch (const PlanError& e) {
    EXPECT_NE(std::string(e.what()).find("12.5 mm beyond its superior end (z)"), std::string::npos)
        << e.what();
  }
  r.at = Vec3{kOrigin[0] - 3, kOrigin[1] + 1, kOrigin[2] + 1};
  try {
    PlanView(v, r);
    ADD_FAILURE() << "accepted";
  } catch (const PlanError& e) {
    EXPECT_NE(std::string(e.what()).find("3.0 mm beyond its right end (x)"), std::string::npos)
        << e.what();
  }
  r.at.reset();
  r.position = kOrigin[0] + 100;
  try {
    PlanView(v, r);
    ADD_FAILURE() << "accepted";
  } catch (const PlanError& e) {
    EXPECT_NE(std::string(e.what()).find("position 68.5 mm LPS lies outside the volume (-31.5 "
                                         "to -8.3 mm)"),
              std::string::npos)
        << e.what();
  }
}

// Oblique acquisitions resampled onto patient axes: read back as DICOM and
// NIfTI, every view at every fiducial's patient position shows it there
// (within half a pixel, through the view's geometry; the resampled grid
// covers more than the source's own, so the pixel indices of an aligned
// source do not apply).
TEST(Fiducials, ObliqueResampledToPatientAxes) {
  const Volume src = FiducialVolume(Oblique());
  TempDir dir;
  WriteDicomSeries(src, dir.path().string());
  WriteNifti(src, dir.file("f.nii.gz"));
  const std::string paths[] = {dir.path().string(), dir.file("f.nii.gz")};
  for (const std::string& path : paths) {
    SCOPED_TRACE(path);
    ResampleOptions o;
    o.fill = 0;
    const Volume got = ResampleToPatient(OpenVolume({path, std::nullopt, ""}), o);
    ASSERT_EQ(got.direction(), kIdentityDirection);
    ExpectFiducialsInEveryView(src, got, false);
  }
}

}  // namespace
}  // namespace tarvelin::toolkit
