#include "tarvelin/annotate.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>

namespace tarvelin::toolkit {
namespace {

// cos 75 degrees: a component weaker than this does not name the edge.
constexpr double kLetterComponent = 0.2588;
constexpr int32_t kMinAnnotatedSize = 48;

Vec3 Neg(const Vec3& a) { return {-a[0], -a[1], -a[2]}; }

// Text width in pixels at a scale (6 font dots a character, the last gap
// dropped).
int32_t TextWidth(const std::string& s, int32_t scale) {
  // Two letters at scale 2 take (2 * 6 - 1) * 2 = 22 pixels; the formula alone would turn negative
  // for an empty string.
  return s.empty() ? 0 : (int32_t(s.size()) * 6 - 1) * scale;
}

void Outlined(Gray8& g, int32_t x, int32_t y, const std::string& s, int32_t scale) {
  // The shifted black copies must come first, or they would cover the white text.
  for (int dy = -1; dy <= 1; ++dy)
    for (int dx = -1; dx <= 1; ++dx)
      if (dx || dy) DrawLabel(g, x + dx, y + dy, s, scale, 0);
  DrawLabel(g, x, y, s, scale, 255);
}

}  // namespace

std::string DirectionLetters(const Vec3& d) {
  const double n = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
  if (!(n > 0)) return {};
  struct Part {
    double weight;
    char letter;
  };
  Part parts[3] = {{std::fabs(d[0]) / n, d[0] > 0 ? 'L' : 'R'},
                   {std::fabs(d[1]) / n, d[1] > 0 ? 'P' : 'A'},
                   {std::fabs(d[2]) / n, d[2] > 0 ? 'S' : 'I'}};
  // Stable, so equal weights keep the order x, y, z: (1, 1, 0) gives LP.
  std::stable_sort(std::begin(parts), std::end(parts),
                   [](const Part& a, const Part& b) { return a.weight > b.weight; });
  std::string s(1, parts[0].letter);
  // (0.6, 0.8, 0) gives PL, while (0.98, 0.2, 0) gives just L. The third part is never named.
  if (parts[1].weight >= kLetterComponent) s += parts[1].letter;
  return s;
}

std::string MeanDirectionLetters(const std::vector<Vec3>& directions) {
  Vec3 m{0, 0, 0};
  size_t n = 0;
  for (const Vec3& d : directions) {
    const double len = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
    if (!(len > 0) || !std::isfinite(len)) continue;
    for (size_t i = 0; i < 3; ++i) m[i] += d[i] / len;
    ++n;
  }
  if (n == 0) return {};
  for (double& x : m) x /= double(n);
  // The mean's own components against the tolerance (not its direction's):
  // a curve that turns back on itself has a short mean and no letters.
  struct Part {
    double weight;
    char letter;
  };
  Part parts[3] = {{std::fabs(m[0]), m[0] > 0 ? 'L' : 'R'},
                   {std::fabs(m[1]), m[1] > 0 ? 'P' : 'A'},
                   {std::fabs(m[2]), m[2] > 0 ? 'S' : 'I'}};
  std::stable_sort(std::begin(parts), std::end(parts),
                   [](const Part& a, const Part& b) { return a.weight > b.weight; });
  std::string s;
  for (int i = 0; i < 2; ++i)
    if (parts[i].weight >= kLetterComponent) s += parts[i].letter;
  return s;
}

std::vector<Vec3> StepsAlong(const std::vector<Vec3>& points) {
  std::vector<Vec3> steps;
  for (size_t i = 1; i < points.size(); ++i)
    steps.push_back({points[i][0] - points[i - 1][0], points[i][1] - points[i - 1][1],
                     points[i][2] - points[i - 1][2]});
  return steps;
}

namespace {

std::vector<Vec3> Negated(std::vector<Vec3> d) {
  for (Vec3& x : d) x = Neg(x);
  return d;
}

// Left and right (or top and bottom) of an edge pair that follows a curve.
void AlongCurve(const std::vector<Vec3>& steps, std::string& before, std::string& after) {
  after = MeanDirectionLetters(steps);
  before = MeanDirectionLetters(Negated(steps));
}

}  // namespace

EdgeLetters LettersFor(const std::optional<Vec3>& row, const std::optional<Vec3>& col) {
  EdgeLetters e;
  if (row) {
    // The row direction points towards growing x, so it names the right edge and its opposite the
    // left: (1, 0, 0) puts L on the right and R on the left.
    e.right = DirectionLetters(*row);
    e.left = DirectionLetters(Neg(*row));
  }
  if (col) {
    e.bottom = DirectionLetters(*col);
    e.top = DirectionLetters(Neg(*col));
  }
  return e;
}

EdgeLetters LettersOf(const ViewGeometry& g) {
  EdgeLetters e;
  if (g.kind == "curved") {  // columns run down one direction; rows follow the curve
    e = LettersFor(std::nullopt, g.columnDirection);
    AlongCurve(StepsAlong(g.columnOrigins), e.left, e.right);
  } else if (g.kind == "curved-sagittal" || g.kind == "curved-coronal" || g.kind == "stretched") {
    // Rows run along one direction; columns follow the curve.
    e = LettersFor(g.rowDirection, std::nullopt);
    AlongCurve(StepsAlong(g.rowOrigins), e.top, e.bottom);
  } else if (g.kind == "straightened") {
    // Rows turn along the curve, columns follow it: both pairs from their
    // mean directions.
    AlongCurve(g.rowDirections, e.left, e.right);
    AlongCurve(StepsAlong(g.rowOrigins), e.top, e.bottom);
  } else {
    e = LettersFor(g.rowDirection, g.columnDirection);
  }
  return e;
}

EdgeLetters ViewLetters(const Volume& v, const ViewRequest& r) {
  // The plan's own geometry (a cut or padding changes no direction).
  if (IsCenterlineKind(r.kind)) {
    const CenterlinePlan p = PlanCenterlineView(v, r);
    if (p.rows.empty()) return {};
    return LettersOf(GeometryOf(v, p));
  }
  ViewGeometry g = GeometryOf(v, PlanView(v, r));
  g.kind = ViewKindName(r.kind);
  return LettersOf(g);
}

double ScaleBarMm(int32_t width, double mmPerPixel) {
  if (!(mmPerPixel > 0) || width <= 0) return 0;
  const double limit = width * mmPerPixel / 4;
  double best = 0;
  // Candidates rise 1, 2, 5, 10, 20 and so on, so the last one that fits wins: 512 pixels at 0.5
  // mm give a limit of 64 and a bar of 50 mm. A limit below 1 mm leaves 0, meaning no bar.
  for (double p = 1; p <= 1e6; p *= 10)
    for (double m : {1.0, 2.0, 5.0})
      if (m * p <= limit) best = m * p;
  return best;
}

void Annotate(Gray8& g, const EdgeLetters& e, double mmPerPixel) {
  // Letters and bar need room: a thumbnail is left as it is.
  if (g.width < kMinAnnotatedSize || g.height < kMinAnnotatedSize) return;
  const int32_t scale = std::min(g.width, g.height) >= 160 ? 2 : 1;
  const int32_t th = 7 * scale, m = 2 + scale;
  if (!e.top.empty()) Outlined(g, (g.width - TextWidth(e.top, scale)) / 2, m, e.top, scale);
  if (!e.bottom.empty())
    Outlined(g, (g.width - TextWidth(e.bottom, scale)) / 2, g.height - th - m, e.bottom, scale);
  if (!e.left.empty()) Outlined(g, m, (g.height - th) / 2, e.left, scale);
  if (!e.right.empty())
    Outlined(g, g.width - TextWidth(e.right, scale) - m, (g.height - th) / 2, e.right, scale);
  const double bar = ScaleBarMm(g.width, mmPerPixel);
  const int32_t len = int32_t(std::lround(bar / mmPerPixel));
  if (bar > 0 && len >= 4) {
    // A bar `len` pixels long, 2 * scale high, on a black border, its length
    // above it.
    const int32_t x0 = m + 2, y0 = g.height - m - 2 * scale - 1;
    for (int32_t y = y0 - 1; y <= y0 + 2 * scale; ++y)
      for (int32_t x = x0 - 1; x <= x0 + len; ++x)
        if (x >= 0 && y >= 0 && x < g.width && y < g.height)
          g.pixels[size_t(y) * size_t(g.width) + size_t(x)] =
              (y >= y0 && y < y0 + 2 * scale && x >= x0 && x < x0 + len) ? 255 : 0;
    char text[32];
    std::snprintf(text, sizeof text, "%g MM", bar);
    // The text ends at row y0 - 4 and its outline at y0 - 3, which leaves one row free above the
    // bar's border at y0 - 1.
    Outlined(g, x0, y0 - th - 3, text, scale);
  }
}

void Caption(Gray8& g, const std::string& text) {
  if (g.width < kMinAnnotatedSize || g.height < kMinAnnotatedSize || text.empty()) return;
  std::string t = text;
  for (char& c : t) c = char(std::toupper(static_cast<unsigned char>(c)));
  const int32_t letters = std::min(g.width, g.height) >= 160 ? 2 : 1, m = 2 + letters;
  // The top letters (up to two characters) are centred: keep left of them.
  const int32_t clear = (g.width - TextWidth("XX", letters)) / 2 - 4;
  for (int32_t scale = letters; scale >= 1; --scale)
    if (m + TextWidth(t, scale) <= clear) {
      Outlined(g, m, m, t, scale);
      return;
    }
  Outlined(g, m, m + 7 * letters + 3, t, 1);
}

}  // namespace tarvelin::toolkit
