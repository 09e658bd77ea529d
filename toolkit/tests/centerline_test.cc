// Views along a 3-D centreline on a helix tube of constant radius: the
// straightened view must show a straight band of constant width along the
// whole tube, each cross-section a disc of the tube's radius at the centre.
#include "tarvelin/centerline.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "tarvelin/geometry.h"
#include "tarvelin/view.h"

namespace tarvelin::toolkit {
namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kTube = 4;                     // mm, the tube's radius
constexpr double kHelixRadius = 14, kPitch = 40;  // mm; mm of z per turn

Vec3 HelixAt(double t) {  // t in turns
  return {40 + kHelixRadius * std::cos(2 * kPi * t), 40 + kHelixRadius * std::sin(2 * kPi * t),
          12 + kPitch * t};
}

// 80 x 80 x 80 voxels of 1 mm: 1000 inside the tube around the helix from
// z 12 to 68 (1.4 turns), 0 outside.
Volume HelixTube() {
  Volume v({80, 80, 80}, {1, 1, 1});
  std::vector<Vec3> line;
  for (int i = 0; i <= 700; ++i) line.push_back(HelixAt(1.4 * i / 700));
  for (int32_t k = 0; k < 80; ++k) {
    // Only helix points near this height can be closest (z rises along it).
    auto lo = std::lower_bound(line.begin(), line.end(), k - kTube - 1,
                               [](const Vec3& p, double z) { return p[2] < z; });
    auto hi = std::upper_bound(line.begin(), line.end(), k + kTube + 1,
                               [](double z, const Vec3& p) { return z < p[2]; });
    for (int32_t j = 0; j < 80; ++j)
      for (int32_t i = 0; i < 80; ++i) {
        double best = 1e9;
        for (auto p = lo; p < hi; ++p)
          best = std::min(best, std::hypot((*p)[0] - i, (*p)[1] - j, (*p)[2] - k));
        v.at(i, j, k) = static_cast<int16_t>(best <= kTube ? 1000 : 0);
      }
  }
  return v;
}

const Volume& Tube() {
  static const Volume v = HelixTube();
  return v;
}

std::vector<Vec3> Centreline(double from = 0.1, double to = 1.3, int points = 60) {
  std::vector<Vec3> c;
  for (int i = 0; i <= points; ++i) c.push_back(HelixAt(from + (to - from) * i / points));
  return c;
}

TEST(Centerline, StraightenedHelixIsAStraightBandOfConstantWidth) {
  for (double rotate : {0.0, 37.0, 90.0}) {
    CenterlineView view;
    view.points = Centreline();
    view.width = 31;
    view.rotate = rotate;
    const CenterlinePlan plan = PlanCenterline(Tube(), view);
    const Image img = Render(Tube(), plan, {4, true});
    ASSERT_EQ(img.width, 31);
    ASSERT_GT(img.height, 80);  // about 1.2 turns of 93 mm each
    EXPECT_NEAR(plan.length(), img.height - 1, 1.0);
    for (int32_t y = 0; y < img.height; ++y) {
      int32_t count = 0;
      double centre = 0;
      for (int32_t x = 0; x < img.width; ++x)
        if (img.at(x, y) > 500) {
          ++count;
          centre += x;
        }
      ASSERT_GT(count, 0) << "row " << y;
      centre /= count;
      EXPECT_NEAR(count, 2 * kTube, 1.0) << "rotate " << rotate << " row " << y;
      EXPECT_NEAR(centre, 15, 0.5) << "rotate " << rotate << " row " << y;
    }
  }
}

TEST(Centerline, FrameTurnsSmoothlyAndStaysPerpendicular) {
  CenterlineView view;
  view.points = Centreline();
  const CenterlinePlan p = PlanCenterline(Tube(), view);
  for (size_t j = 0; j < p.samples.size(); ++j) {
    const Vec3& n = p.normals[j];
    const Vec3& t = p.tangents[j];
    EXPECT_NEAR(n[0] * t[0] + n[1] * t[1] + n[2] * t[2], 0, 1e-9);
    EXPECT_NEAR(std::hypot(n[0], n[1], n[2]), 1, 1e-9);
    if (j > 0) {
      const Vec3& m = p.normals[j - 1];
      // A helix sample 1 mm on turns the frame by well under 10 degrees.
      EXPECT_GT(n[0] * m[0] + n[1] * m[1] + n[2] * m[2], std::cos(10 * kPi / 180)) << j;
    }
  }
}

TEST(Centerline, CrossSectionsShowTheTubeAsACentredDisc) {
  CenterlineView view;
  view.kind = CenterlineKind::kCrossSection;
  view.points = Centreline();
  view.width = 25;
  for (double at : {5.0, 40.0, 77.0, 100.0}) {
    view.arcPosition = at;
    const Image img = Render(Tube(), PlanCenterline(Tube(), view));
    ASSERT_EQ(img.height, 25);
    double n = 0, cx = 0, cy = 0;
    for (int32_t y = 0; y < img.height; ++y)
      for (int32_t x = 0; x < img.width; ++x)
        if (img.at(x, y) > 500) {
          ++n;
          cx += x;
          cy += y;
        }
    ASSERT_GT(n, 0);
    EXPECT_NEAR(cx / n, 12, 0.5) << at;
    EXPECT_NEAR(cy / n, 12, 0.5) << at;
    EXPECT_NEAR(std::sqrt(n / kPi), kTube, 0.6) << at;  // radius from the disc's area
  }
  view.arcPosition = 500;
  EXPECT_THROW(PlanCenterline(Tube(), view), PlanError);
}

TEST(Centerline, StretchedKeepsItsDirectionAndTheCurveLength) {
  CenterlineView view;
  view.kind = CenterlineKind::kStretched;
  view.points = Centreline();
  view.width = 41;
  const CenterlinePlan p = PlanCenterline(Tube(), view);
  for (const CenterlineRow& r : p.rows) EXPECT_EQ(r.direction, p.rows[0].direction);
  EXPECT_EQ(int32_t(p.rows.size()), int32_t(p.samples.size()));
  const Image img = Render(Tube(), p);
  // Every row passes through the tube at its centre column.
  for (int32_t y = 0; y < img.height; ++y) EXPECT_GT(img.at(20, y), 500) << y;
}

TEST(Centerline, BadCurvesSayWhatIsWrong) {
  struct Case {
    const char* what;
    std::vector<Vec3> points;
    const char* message;
  };
  const Case cases[] = {
      {"one point", {{40, 40, 40}}, "at least 2 points"},
      {"repeated point", {{30, 40, 20}, {30, 40, 30}, {30, 40, 30}, {30, 40, 50}}, "curve points 2 and 3 repeat"},
      {"outside", {{30, 40, 20}, {30, 40, 200}}, "curve point 2"},
      {"not finite", {{30, 40, 20}, {30, std::nan(""), 30}}, "not a finite number"},
      {"kink", {{30, 20, 20}, {30, 40, 20}, {30, 30, 22}}, "at point 2 (20.0 mm along it)"},
  };
  for (const Case& c : cases) {
    CenterlineView view;
    view.points = c.points;
    try {
      PlanCenterline(Tube(), view);
      ADD_FAILURE() << c.what << ": no error";
    } catch (const PlanError& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << c.what << ": " << e.what();
    }
  }
}

TEST(Centerline, PointsFromTextAndMarkups) {
  EXPECT_EQ(ParseCurvePoints("# vessel\n1 2 3\n4,5,6\n\n7 8 9 # end\n"),
            (std::vector<Vec3>{{1, 2, 3}, {4, 5, 6}, {7, 8, 9}}));
  EXPECT_THROW(ParseCurvePoints("1 2 3\n4 5\n"), PlanError);
  std::string frame;
  const std::string json = R"({"markups": [{"type": "Curve", "coordinateSystem": "RAS",
    "controlPoints": [{"id": "1", "position": [-1.5, 2, 3]}, {"id": "2", "position": [4, 5, 6.25]}]}]})";
  EXPECT_EQ(ParseCurvePoints(json, &frame), (std::vector<Vec3>{{-1.5, 2, 3}, {4, 5, 6.25}}));
  EXPECT_EQ(frame, "RAS");
}

TEST(Centerline, RequestsInPatientFrames) {
  // The same curve given in RAS renders the same pixels as in voxel mm.
  ViewRequest r;
  r.kind = ViewKind::kStraightened;
  r.curve3d = Centreline();
  r.width = 21;
  const Image mm = RenderView(Tube(), r);
  for (Vec3& p : r.curve3d) p = FromVoxelMm(Tube(), p, Frame::kRas);
  r.frame = Frame::kRas;
  EXPECT_EQ(RenderView(Tube(), r).pixels, mm.pixels);
  r.slabThickness = 3;
  EXPECT_THROW(RenderView(Tube(), r), PlanError);
}

TEST(Centerline, GeometryPlacesEveryPixelWhereItsSampleLies) {
  // On a volume turned and moved in the patient, every pixel of every
  // centreline kind lies where the geometry says: the sample its row takes
  // (the row's origin plus x pixels along its direction), in LPS.
  Volume v = Tube();
  const double c = std::cos(0.3), s = std::sin(0.3);
  v.setDirection(Mat3{{{c, -s, 0}, {s, c, 0}, {0, 0, -1}}});
  v.setOrigin({-30, 12, 90});
  for (ViewKind kind : {ViewKind::kStraightened, ViewKind::kStretched, ViewKind::kCrossSection}) {
    SCOPED_TRACE(ViewKindName(kind));
    ViewRequest r;
    r.kind = kind;
    r.curve3d = Centreline();
    r.rotate = 25;
    r.width = 21;
    const CenterlinePlan plan = PlanCenterlineView(v, r);
    const ViewGeometry g = GeometryOf(v, plan);
    EXPECT_EQ(g.kind, ViewKindName(kind));
    ASSERT_EQ(g.width, plan.width);
    ASSERT_EQ(g.height, int32_t(plan.rows.size()));
    EXPECT_NEAR(g.spacingX, plan.pixelSpacing, 1e-9);
    EXPECT_NEAR(g.spacingY, plan.pixelSpacing, 1e-9);
    for (int32_t y = 0; y < g.height; y += 5)
      for (int32_t x = 0; x < g.width; x += 4) {
        const CenterlineRow& row = plan.rows[size_t(y)];
        Vec3 mm;
        for (size_t a = 0; a < 3; ++a) mm[a] = row.origin[a] + x * plan.pixelSpacing * row.direction[a];
        const Vec3 want = FromVoxelMm(v, mm, Frame::kLps), got = g.PixelToPatient(x, y);
        for (size_t a = 0; a < 3; ++a) ASSERT_NEAR(got[a], want[a], 1e-6) << x << ", " << y;
      }
    if (kind == ViewKind::kCrossSection) {
      EXPECT_TRUE(g.rowOrigins.empty());  // a plane
    } else {
      // The curve runs down the middle column.
      for (size_t y = 0; y < plan.samples.size(); y += 7) {
        const Vec3 want = FromVoxelMm(v, plan.samples[y], Frame::kLps),
                   got = g.PixelToPatient((g.width - 1) / 2.0, double(y));
        for (size_t a = 0; a < 3; ++a) ASSERT_NEAR(got[a], want[a], 1e-6) << y;
      }
      EXPECT_EQ(g.rowDirections.empty(), kind == ViewKind::kStretched);
      EXPECT_NE(GeometryJson(g).find("\"row_origins\""), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace tarvelin::toolkit
