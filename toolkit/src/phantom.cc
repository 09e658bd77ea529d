/*
 * Builds a synthetic CT head whose value at a point follows from formulas, and gives the curves
 * along its two tubes. MakePhantom turns voxel indices into mm from the volume's centre, asks
 * Sample for the tissue and adds a small texture. The curve functions use the same centre and
 * constants, so their points stay on the tube axes whatever the size and spacing.
 */
#include "tarvelin/phantom.h"

namespace tarvelin::toolkit {
namespace {

// Geometry in mm, relative to the volume's centre voxel.
struct Head {
  double cx, cy, cz;
  static constexpr double a = 80, b = 95, c = 100;  // semi-axes of the head
};

// Half the distance between first and last voxel centres; with an even count it falls between two
// voxels, 127.5 mm for 256 at 1 mm.
Head CentreOf(const Volume& v) {
  const auto& s = v.spacing();
  return Head{(v.width() - 1) * s[0] / 2, (v.height() - 1) * s[1] / 2,
              (v.slices() - 1) * s[2] / 2};
}

constexpr double kTube = 3;  // tube radius, mm
// Arch tube: y = y0 + kArch * dx^2 for |dx| <= 45, in the plane dz = -30.
constexpr double kArchHalf = 45, kArchK = 50.0 / 2025, kArchDy = -60, kArchDz = -30;
// Mid-sagittal tube: y = cy + 45 - kSpine * dz^2 for |dz| <= 80, at dx = 0.
constexpr double kSpineHalf = 80, kSpineK = 30.0 / 6400, kSpineDy = 45;

bool InEllipsoid(double dx, double dy, double dz, double a, double b, double c) {
  return (dx * dx) / (a * a) + (dy * dy) / (b * b) + (dz * dz) / (c * c) <= 1;
}

// A hash of the indices, not a random generator, so a voxel gets the same value on every run.
// Unsigned arithmetic wraps harmlessly; the result lies in -3 to 3.
int16_t Texture(int32_t i, int32_t j, int32_t k) {
  uint32_t h = uint32_t(i) * 73856093u ^ uint32_t(j) * 19349663u ^ uint32_t(k) * 83492791u;
  h ^= h >> 13;
  h *= 0x5bd1e995u;
  h ^= h >> 15;
  return static_cast<int16_t>(int32_t(h % 7u) - 3);
}

// The first match wins, so the order of the tests decides overlaps: shells, tubes, spheres,
// ventricles, then plain tissue.
int16_t Sample(double dx, double dy, double dz) {
  const double r2 = (dx * dx) / (Head::a * Head::a) + (dy * dy) / (Head::b * Head::b) +
                    (dz * dz) / (Head::c * Head::c);
  if (r2 > 1) return -1000;
  // r2 is a squared relative radius: 0.9216 is 0.96 squared and 0.7744 is 0.88 squared.
  if (r2 > 0.9216) return 40;    // skin, outer 4% of the radius
  if (r2 > 0.7744) return 1200;  // skull
  // Tubes.
  if (dx >= -kArchHalf && dx <= kArchHalf) {
    // The slope fp turns the vertical gap to the curve into an approximate perpendicular one. At
    // dx = 45 it is about 2.22, so a gap of up to 7.3 mm still counts as inside the 3 mm tube.
    const double f = kArchDy + kArchK * dx * dx, fp = 2 * kArchK * dx;
    const double ey = dy - f, ez = dz - kArchDz;
    if (ey * ey / (1 + fp * fp) + ez * ez <= kTube * kTube) return 300;
  }
  if (dz >= -kSpineHalf && dz <= kSpineHalf) {
    const double g = kSpineDy - kSpineK * dz * dz, gp = -2 * kSpineK * dz;
    const double ey = dy - g;
    if (dx * dx + ey * ey / (1 + gp * gp) <= kTube * kTube) return 300;
  }
  // Spheres.
  struct Ball { double x, y, z, r; int16_t hu; };
  static constexpr Ball kBalls[] = {
      {-40, 30, -20, 10, 80}, {38, -35, 25, 8, 150}, {30, 40, -45, 12, -100}};
  for (const Ball& s : kBalls) {
    const double ex = dx - s.x, ey = dy - s.y, ez = dz - s.z;
    if (ex * ex + ey * ey + ez * ez <= s.r * s.r) return s.hu;
  }
  // Ventricles.
  if (InEllipsoid(dx - 12, dy + 5, dz - 10, 6, 22, 14) ||
      InEllipsoid(dx + 12, dy + 5, dz - 10, 6, 22, 14))
    return 5;
  return 35;
}

}  // namespace

Volume MakePhantom(const PhantomOptions& o) {
  Volume v(o.size, o.spacing);
  const Head h = CentreOf(v);
  const auto& s = v.spacing();
  for (int32_t k = 0; k < v.slices(); ++k)
    for (int32_t j = 0; j < v.height(); ++j)
      for (int32_t i = 0; i < v.width(); ++i) {
        int16_t hu = Sample(i * s[0] - h.cx, j * s[1] - h.cy, k * s[2] - h.cz);
        // Air and skull stay uniform; the other tissues get the texture, so 35 becomes 32 to 38.
        if (hu != -1000 && hu != 1200) hu = static_cast<int16_t>(hu + Texture(i, j, k));
        v.at(i, j, k) = hu;
      }
  v.notes.push_back("built-in phantom: synthetic CT head in HU");
  v.acquisition.modality = "CT";
  v.acquisition.hounsfield = true;
  return v;
}

std::vector<std::array<double, 2>> PhantomArchCurve(const Volume& v) {
  const Head h = CentreOf(v);
  std::vector<std::array<double, 2>> pts;
  // Nineteen (x, y) points, 5 mm apart in x; the small margin keeps the end point.
  for (double dx = -kArchHalf; dx <= kArchHalf + 1e-9; dx += 5)
    pts.push_back({h.cx + dx, h.cy + kArchDy + kArchK * dx * dx});
  return pts;
}

double PhantomArchZ(const Volume& v) { return CentreOf(v).cz + kArchDz; }

// Points are (y, z), running from high z to low.
std::vector<std::array<double, 2>> PhantomSpineCurve(const Volume& v) {
  const Head h = CentreOf(v);
  std::vector<std::array<double, 2>> pts;
  for (double dz = kSpineHalf; dz >= -kSpineHalf - 1e-9; dz -= 5)
    pts.push_back({h.cy + kSpineDy - kSpineK * dz * dz, h.cz + dz});
  return pts;
}

}  // namespace tarvelin::toolkit
