// Resampling oblique volumes onto patient axes: bright cubes at known voxel
// indices of a rotated grid must land at their patient positions (computed
// here from the source geometry), a patient-aligned volume must come back
// voxel for voxel, and the result must not depend on the thread count.
#include "tarvelin/resample.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <random>
#include <string>

#include "tarvelin/plan.h"

namespace tarvelin::toolkit {
namespace {

constexpr double kPi = 3.14159265358979323846;

// Rotation by `degrees` about patient axis `axis` (0 x, 1 y, 2 z).
Mat3 Rotation(int axis, double degrees) {
  const double c = std::cos(degrees * kPi / 180), s = std::sin(degrees * kPi / 180);
  Mat3 m = kIdentityDirection;
  const size_t a = size_t((axis + 1) % 3), b = size_t((axis + 2) % 3);
  m[a][a] = c;
  m[a][b] = -s;
  m[b][a] = s;
  m[b][b] = c;
  return m;
}

Mat3 Times(const Mat3& x, const Mat3& y) {
  Mat3 m{};
  for (size_t r = 0; r < 3; ++r)
    for (size_t c = 0; c < 3; ++c)
      for (size_t k = 0; k < 3; ++k) m[r][c] += x[r][k] * y[k][c];
  return m;
}

struct Fiducial {
  int32_t i, j, k;  // centre voxel of a 3 x 3 x 3 cube
};
const Fiducial kFiducials[] = {{12, 14, 6}, {40, 16, 9}, {22, 38, 14}, {44, 40, 20}, {30, 28, 12}};

// A 56 x 52 x 26 grid of anisotropic voxels, 0 everywhere but 1000 in the
// fiducial cubes; `positions` (mm, optional) makes the slice gaps uneven.
Volume FiducialVolume(const Mat3& direction, std::vector<double> positions = {}) {
  Volume v({56, 52, 26}, {0.9, 1.1, 2.0}, {-31.5, 12.25, 40}, direction);
  if (!positions.empty()) v.setSlicePositions(std::move(positions));
  for (const Fiducial& f : kFiducials)
    for (int32_t dk = -1; dk <= 1; ++dk)
      for (int32_t dj = -1; dj <= 1; ++dj)
        for (int32_t di = -1; di <= 1; ++di) v.at(f.i + di, f.j + dj, f.k + dk) = 1000;
  return v;
}

// Patient position of voxel (i, j, k) of the source, from its geometry.
Vec3 PatientOf(const Volume& v, const Fiducial& f) {
  const Vec3 mm{f.i * v.spacing()[0], f.j * v.spacing()[1], v.slicePosition(f.k)};
  Vec3 p = v.origin();
  for (size_t r = 0; r < 3; ++r)
    for (size_t c = 0; c < 3; ++c) p[r] += v.direction()[r][c] * mm[c];
  return p;
}

// Value-weighted centre (patient mm) of the voxels of `out` within `radius`
// mm of `near`.
Vec3 Centroid(const Volume& out, const Vec3& near, double radius) {
  double sum = 0;
  Vec3 c{0, 0, 0};
  for (int32_t k = 0; k < out.slices(); ++k)
    for (int32_t j = 0; j < out.height(); ++j)
      for (int32_t i = 0; i < out.width(); ++i) {
        const Vec3 p{out.origin()[0] + i * out.spacing()[0], out.origin()[1] + j * out.spacing()[1],
                     out.origin()[2] + k * out.spacing()[2]};
        if (std::fabs(p[0] - near[0]) > radius || std::fabs(p[1] - near[1]) > radius ||
            std::fabs(p[2] - near[2]) > radius)
          continue;
        const double w = std::max(0, int(out.at(i, j, k)));
        sum += w;
        for (size_t a = 0; a < 3; ++a) c[a] += w * p[a];
      }
  if (sum > 0)
    for (double& x : c) x /= sum;
  return c;
}

TEST(ResampleToPatient, FiducialsLandAtTheirPatientPositions) {
  std::vector<double> uneven;
  for (int k = 0; k < 26; ++k) uneven.push_back(100 + 2.0 * k + (k > 11 ? 1.5 : 0));
  struct Case {
    const char* name;
    Mat3 direction;
    std::vector<double> positions;
  };
  const Case cases[] = {
      {"15 degrees about z", Rotation(2, 15), {}},
      {"12 about x, then 10 about y", Times(Rotation(1, 10), Rotation(0, 12)), {}},
      {"-20 about y", Rotation(1, -20), {}},
      {"18 about z then 8 about x, uneven slices", Times(Rotation(0, 8), Rotation(2, 18)), uneven},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Volume src = FiducialVolume(c.direction, c.positions);
    ResampleOptions o;
    o.fill = 0;
    o.threads = 3;
    const Volume out = ResampleToPatient(src, o);
    EXPECT_EQ(out.direction(), kIdentityDirection);
    EXPECT_TRUE(out.slicePositions().empty());
    const Vec3 spacing{0.9, 1.1, c.positions.empty() ? 2.0 : 2.06};
    for (size_t a = 0; a < 3; ++a) EXPECT_NEAR(out.spacing()[a], spacing[a], 1e-12);
    ASSERT_FALSE(out.notes.empty());
    EXPECT_NE(out.notes.back().find("resampled to patient axes"), std::string::npos);
    for (const Fiducial& f : kFiducials) {
      const Vec3 want = PatientOf(src, f);
      const Vec3 got = Centroid(out, want, 6);
      for (size_t a = 0; a < 3; ++a)
        EXPECT_NEAR(got[a], want[a], out.spacing()[a] / 2)
            << "fiducial (" << f.i << ", " << f.j << ", " << f.k << ") axis " << a;
    }
    // The grid covers the box of the source's voxel centres.
    for (int corner = 0; corner < 8; ++corner) {
      const Fiducial f{corner & 1 ? 55 : 0, corner & 2 ? 51 : 0, corner & 4 ? 25 : 0};
      const Vec3 p = PatientOf(src, f);
      for (size_t a = 0; a < 3; ++a) {
        EXPECT_GE(p[a], out.origin()[a] - 1e-9);
        EXPECT_LE(p[a], out.origin()[a] + (out.size()[a] - 1) * out.spacing()[a] + 1e-9);
      }
    }
  }
}

TEST(ResampleToPatient, PatientAlignedVolumeComesBackVoxelForVoxel) {
  Volume src({37, 29, 11}, {0.7, 0.8, 2.5}, {-12.3, 45.6, -78.9});
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> value(-32768, 32767);
  for (int16_t& x : src.voxels()) x = int16_t(value(rng));
  for (int threads : {1, 4}) {
    ResampleOptions o;
    o.threads = threads;
    const Volume out = ResampleToPatient(src, o);
    ASSERT_EQ(out.size(), src.size());
    EXPECT_EQ(out.spacing(), src.spacing());
    for (size_t a = 0; a < 3; ++a) EXPECT_NEAR(out.origin()[a], src.origin()[a], 1e-12);
    EXPECT_TRUE(std::equal(out.voxels().begin(), out.voxels().end(), src.voxels().begin()))
        << threads << " threads";
    EXPECT_NE(out.notes.back().find("voxels unchanged"), std::string::npos);
  }
  // Turned 180 degrees about z (columns to the right, rows anterior): every
  // output voxel is sampled at a source voxel's own position, so it comes
  // back within the exports' rounding of its mirrored source voxel. A
  // sampling position off by a fraction of a voxel would mix in random
  // neighbours.
  Volume turned = src;
  turned.setDirection({{{-1, 0, 0}, {0, -1, 0}, {0, 0, 1}}});
  ResampleOptions o;
  o.threads = 3;
  const Volume out = ResampleToPatient(turned, o);
  ASSERT_EQ(out.size(), src.size());
  int worst = 0;
  for (int32_t k = 0; k < 11; ++k)
    for (int32_t j = 0; j < 29; ++j)
      for (int32_t i = 0; i < 37; ++i)
        worst = std::max(worst, std::abs(int(out.at(i, j, k)) - int(src.at(36 - i, 28 - j, k))));
  EXPECT_LE(worst, 2);
}

TEST(ResampleToPatient, SameVoxelsWithAnyThreadCountCheckedOrNot) {
  const Volume src = FiducialVolume(Times(Rotation(1, 10), Rotation(0, 12)));
  ResampleOptions o;
  const Volume one = ResampleToPatient(src, o);
  // Outside the source takes the fill: -1000 for Hounsfield units, else the
  // smallest voxel.
  EXPECT_EQ(one.at(0, 0, 0), 0);
  for (int threads : {2, 5, 16}) {
    for (bool checked : {true, false}) {
      o.threads = threads;
      o.checked = checked;
      const Volume many = ResampleToPatient(src, o);
      ASSERT_EQ(many.size(), one.size());
      EXPECT_TRUE(std::equal(many.voxels().begin(), many.voxels().end(), one.voxels().begin()))
          << threads << " threads, checked " << checked;
    }
  }
  Volume ct = src;
  ct.acquisition.hounsfield = true;
  EXPECT_EQ(ResampleToPatient(ct).at(0, 0, 0), -1000);
}

TEST(ResampleToPatient, RefusesWhatItCannotMake) {
  const Volume src = FiducialVolume(Rotation(2, 15));
  struct Case {
    const char* name;
    Volume volume;
    ResampleOptions options;
    const char* message;
  };
  ResampleOptions small;
  small.maxVoxels = 100000;
  ResampleOptions fine;
  fine.spacing = {0.001, 0, 0};
  ResampleOptions negative;
  negative.spacing = {0, -1, 0};
  const Case cases[] = {
      {"over the voxel limit", src, small, "more than the limit of 100000 voxels"},
      {"over the axis limit", src, fine, "more than 32767 along an axis"},
      {"negative spacing", src, negative, "must be positive"},
      {"one slice", Volume({8, 8, 1}, {1, 1, 1}), {}, "at least two slices"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      ResampleToPatient(c.volume, c.options);
      ADD_FAILURE() << "accepted";
    } catch (const PlanError& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
      EXPECT_EQ(std::string(e.what()).find('\n'), std::string::npos);
    }
  }
}

TEST(ResampleToPatient, ObliqueDegrees) {
  EXPECT_EQ(ObliqueDegrees(Volume({2, 2, 2}, {1, 1, 1})), 0);
  EXPECT_NEAR(ObliqueDegrees(Volume({2, 2, 2}, {1, 1, 1}, {}, Rotation(2, 15))), 15, 1e-9);
}

}  // namespace
}  // namespace tarvelin::toolkit
