#include "frame_protocol.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <type_traits>
#include <variant>

#include "tarvelin/view.h"

namespace tarvelin::viewer {

using namespace tarvelin::toolkit;

// ------------------------------------------------------ strict parameters

namespace {

// std::from_chars for doubles, and its strict reading: no leading '+' or
// spaces, nothing after the number. Emscripten 3.1's C++ library has no
// floating-point from_chars; there strtod reads what the same grammar
// (sign, digits, point, exponent) admits.
bool ReadDouble(const std::string& s, double& v) {
#if defined(__EMSCRIPTEN__)
  size_t i = s[0] == '-' ? 1 : 0, digits = 0;
  for (; i < s.size() && (std::isdigit((unsigned char)s[i]) || s[i] == '.'); ++i)
    digits += s[i] != '.';
  if (digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    const size_t e = i;
    while (i < s.size() && std::isdigit((unsigned char)s[i])) ++i;
    if (i == e) return false;
  }
  if (i != s.size()) return false;
  char* end = nullptr;
  v = std::strtod(s.c_str(), &end);
  return end == s.c_str() + s.size();
#else
  const char* end = s.data() + s.size();
  auto [p, ec] = std::from_chars(s.data(), end, v, std::chars_format::general);
  return ec == std::errc() && p == end;
#endif
}

}  // namespace

double ParseFiniteNumber(const std::string& s, const char* what) {
  double v = 0;
  if (s.empty() || !ReadDouble(s, v) || !std::isfinite(v))
    throw std::invalid_argument(std::string(what) + ": '" + s.substr(0, 40) +
                                "' is not a finite number");
  return v;
}

int64_t ParseInteger(const std::string& s, const char* what, int64_t lo, int64_t hi) {
  int64_t v = 0;
  const char* end = s.data() + s.size();
  auto [p, ec] = std::from_chars(s.data(), end, v);
  if (s.empty() || ec != std::errc() || p != end)
    throw std::invalid_argument(std::string(what) + ": '" + s.substr(0, 40) +
                                "' is not an integer");
  if (v < lo || v > hi)
    throw std::invalid_argument(std::string(what) + ": " + s + " is outside " +
                                std::to_string(lo) + " to " + std::to_string(hi));
  return v;
}

namespace {


std::vector<double> ParseList(const std::string& s, const char* what, size_t maxCount) {
  std::vector<double> out;
  size_t start = 0;
  while (true) {
    const size_t comma = s.find(',', start);
    out.push_back(ParseFiniteNumber(s.substr(start, comma - start), what));
    if (out.size() > maxCount)
      throw std::invalid_argument(std::string(what) + ": more than " + std::to_string(maxCount) +
                                  " values");
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return out;
}

constexpr size_t kMaxCurveRequestPoints = 256;

}  // namespace

FrameRequest ParseFrameRequest(const std::multimap<std::string, std::string>& params) {
  static const std::set<std::string> kKinds = {"axial",   "sagittal", "coronal",
                                               "oblique", "tilted",   "curved"};
  static const std::set<std::string> kKeys = {"kind", "x",    "y",     "z",     "n",
                                              "angle", "tilt", "zoom", "w",     "h",
                                              "curve", "fmt",  "win",  "panel", "client",
                                              "seq",  "slab", "mode"};
  for (const auto& [k, v] : params) {
    if (!kKeys.count(k)) throw std::invalid_argument("unknown parameter '" + k.substr(0, 40) + "'");
    if (params.count(k) > 1) throw std::invalid_argument("parameter '" + k + "' given twice");
  }
  auto get = [&](const char* k) -> const std::string* {
    auto it = params.find(k);
    return it == params.end() ? nullptr : &it->second;
  };
  FrameRequest r;
  const std::string* kind = get("kind");
  if (!kind || !kKinds.count(*kind)) throw std::invalid_argument("kind: must be one of axial, sagittal, coronal, oblique, tilted, curved");
  r.kind = *kind;
  if (auto* s = get("x")) r.x = ParseFiniteNumber(*s, "x");
  if (auto* s = get("y")) r.y = ParseFiniteNumber(*s, "y");
  if (auto* s = get("z")) r.z = ParseFiniteNumber(*s, "z");
  if (auto* s = get("n")) {
    const std::vector<double> n = ParseList(*s, "n", 3);
    if (n.size() != 3) throw std::invalid_argument("n: needs three values x,y,z");
    r.normal = std::array<double, 3>{n[0], n[1], n[2]};
  }
  if (auto* s = get("angle")) r.angle = ParseFiniteNumber(*s, "angle");
  if (auto* s = get("tilt")) r.tilt = ParseFiniteNumber(*s, "tilt");
  if (auto* s = get("zoom")) {
    r.zoom = ParseFiniteNumber(*s, "zoom");
    if (!(r.zoom >= 1.0 / 64 && r.zoom <= 64)) throw std::invalid_argument("zoom: outside 1/64 to 64");
  }
  if (auto* s = get("w")) r.width = int32_t(ParseInteger(*s, "w", 1, kMaxFrameSide));
  if (auto* s = get("h")) r.height = int32_t(ParseInteger(*s, "h", 1, kMaxFrameSide));
  if ((r.width == 0) != (r.height == 0)) throw std::invalid_argument("w and h go together");
  if (auto* s = get("curve")) {
    const std::vector<double> c = ParseList(*s, "curve", 2 * kMaxCurveRequestPoints);
    if (c.size() % 2) throw std::invalid_argument("curve: needs pairs x,y");
    for (size_t i = 0; i < c.size(); i += 2) r.curve.push_back({c[i], c[i + 1]});
  }
  if (auto* s = get("fmt")) {
    if (*s != "i16" && *s != "u8") throw std::invalid_argument("fmt: must be i16 or u8");
    r.format = *s;
  }
  if (auto* s = get("win")) {
    const std::vector<double> w = ParseList(*s, "win", 2);
    if (w.size() != 2 || !(w[0] > 0)) throw std::invalid_argument("win: needs WIDTH,LEVEL with WIDTH > 0");
    r.window = Window{w[0], w[1]};
  }
  if (auto* s = get("panel")) r.panel = int(ParseInteger(*s, "panel", 0, 15));
  if (auto* s = get("client")) {
    if (s->empty() || s->size() > 32 ||
        !std::all_of(s->begin(), s->end(), [](char c) { return std::isalnum((unsigned char)c); }))
      throw std::invalid_argument("client: 1 to 32 letters or digits");
    r.client = *s;
  }
  if (auto* s = get("slab")) {
    r.slab = ParseFiniteNumber(*s, "slab");
    if (!(r.slab >= 0 && r.slab <= 1000)) throw std::invalid_argument("slab: outside 0 to 1000 mm");
  }
  if (auto* s = get("mode")) {
    if (*s != "mip" && *s != "minip" && *s != "mean")
      throw std::invalid_argument("mode: must be mip, minip or mean");
    r.slabMode = *s;
  }
  if (auto* s = get("seq")) r.seq = uint64_t(ParseInteger(*s, "seq", 0, int64_t(1) << 53));
  return r;
}

namespace {

double RowZ(const Volume& v, const Blend& b) {
  const double z0 = v.slicePosition(b.slice);
  if (b.fraction == 0) return z0;
  return z0 + b.fraction * (v.slicePosition(b.slice + 1) - z0);
}

// z of the first row and the z step per row of a view across the stack.
std::pair<double, double> RowsZ(const Volume& v, const std::vector<Blend>& rows) {
  const double z0 = RowZ(v, rows.front());
  const double dz = rows.size() > 1 ? (RowZ(v, rows.back()) - z0) / double(rows.size() - 1) : 0;
  return {z0, dz};
}

}  // namespace

namespace json {

std::string Num(double v) {
  char b[32];
#if defined(__EMSCRIPTEN__)
  // No floating-point to_chars in Emscripten 3.1's C++ library. As it: the
  // fewest significant digits that read back the same number, written fixed
  // or with an exponent, whichever is shorter (fixed on a tie).
  if (!std::isfinite(v)) return v != v ? "nan" : v > 0 ? "inf" : "-inf";
  int digits = 1;
  for (; digits < 17; ++digits) {
    std::snprintf(b, sizeof b, "%.*e", digits - 1, v);
    if (std::strtod(b, nullptr) == v) break;
  }
  std::snprintf(b, sizeof b, "%.*e", digits - 1, v);
  const std::string sci = b;
  const int exponent = std::atoi(sci.c_str() + sci.find('e') + 1);
  if (exponent > 300 || exponent < -300) return sci;
  std::string fixed(400, '\0');
  fixed.resize(size_t(std::snprintf(fixed.data(), fixed.size(), "%.*f",
                                    std::max(0, digits - 1 - exponent), v)));
  return fixed.size() <= sci.size() ? fixed : sci;
#else
  auto [p, ec] = std::to_chars(b, b + sizeof b, v);
  return std::string(b, p);
#endif
}

}  // namespace json

using json::Num;

RenderedFrame RenderFrame(const Volume& v, const FrameRequest& r, int threads) {
  ViewRequest q;
  q.kind = ParseViewKind(r.kind);
  q.threads = threads;
  q.checked = true;
  if (r.kind == "axial" || r.kind == "tilted") q.position = r.z;
  if (r.kind == "sagittal") q.position = r.x;
  if (r.kind == "coronal") q.position = r.y;
  if (r.kind == "axial" || r.kind == "oblique" || r.kind == "tilted") {
    q.centerX = r.x;
    q.centerY = r.y;
  }
  q.angle = r.angle;
  if (!std::isnan(r.tilt)) q.tilt = r.tilt;
  if (r.normal) q.normal = Vec3{(*r.normal)[0], (*r.normal)[1], (*r.normal)[2]};
  q.zoom = r.zoom;
  q.width = r.width;
  q.height = r.height;
  if (r.kind == "curved") {
    if (r.curve.size() < 2) throw PlanError("a curve needs at least 2 points");
    q.curve = r.curve;
  }
  q.slabThickness = r.slab;
  q.slabMode = ParseSlabMode(r.slabMode);
  const SlabPlan slab = PlanSlab(v, q);
  const ViewPlan& plan = slab.centre;
  RenderedFrame f;
  FrameGeometry& g = f.geometry;
  const Vec3& sp = v.spacing();
  std::visit(
      [&](const auto& p) {
        using P = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<P, CurvedPlan>) {
          auto [z0, dz] = RowsZ(v, p.rows);
          g.origin = {p.samples.front()[0] * sp[0], p.samples.front()[1] * sp[1], z0};
          g.col = {p.pixelSpacing, 0, 0};
          g.row = {0, 0, dz};
          g.curved = true;
          g.plane = "curved, " + std::to_string(p.samples.size()) + " samples";
        } else if constexpr (std::is_same_v<P, CurvedSaCoPlan>) {
          throw PlanError("curved sagittal and coronal views are not served");
        } else {
          if (p.outputVoxels() > size_t(kMaxFramePixels)) throw PlanError("frame too large");
          if constexpr (std::is_same_v<P, AxialPlan>) {
            g.origin = {p.startX * sp[0], p.startY * sp[1], v.slicePosition(p.slice)};
            g.col = {p.stepX * sp[0], 0, 0};
            g.row = {0, p.stepY * sp[1], 0};
            g.plane = "slice " + std::to_string(p.slice);
          } else if constexpr (std::is_same_v<P, OrthoPlan>) {
            const bool sag = p.orientation == Orientation::kSagittal;
            auto [z0, dz] = RowsZ(v, p.rows);
            g.origin = sag ? Vec3{p.line * sp[0], 0, z0} : Vec3{0, p.line * sp[1], z0};
            g.col = sag ? Vec3{0, sp[1], 0} : Vec3{sp[0], 0, 0};
            g.row = {0, 0, dz};
            g.plane = (sag ? "column " : "row ") + std::to_string(p.line);
          } else if constexpr (std::is_same_v<P, ObliquePlan>) {
            auto [z0, dz] = RowsZ(v, p.rows);
            g.origin = {p.startX * sp[0], p.startY * sp[1], z0};
            g.col = {p.stepX * sp[0], p.stepY * sp[1], 0};
            g.row = {0, 0, dz};
            g.plane = "line at " + Num(std::isnan(q.angle) ? 45 : q.angle) + " deg";
          } else {  // TiltedPlan
            auto [z0, dz] = RowsZ(v, p.rows);
            g.origin = {p.startX * sp[0], p.startY * sp[1], z0};
            g.col = {p.stepX * sp[0], p.stepY * sp[1], 0};
            g.row = {p.rowStepX * sp[0], p.rowStepY * sp[1], dz};
            g.plane = std::to_string(p.width) + " x " + std::to_string(p.rows.size());
          }
        }
      },
      plan);
  // A size (or zoom) the plan does not give by itself: the plan's pixels cut
  // or padded about the middle, as RenderView does, the frame's geometry
  // moved by the same offsets. A curved frame's columns are its curve's
  // samples: it comes at its own size.
  const std::optional<ViewFit> fit = FitOf(q, PlanSize(plan));
  if (fit && g.curved)
    throw PlanError("a curved frame comes at its curve's own size (" +
                    std::to_string(PlanSize(plan)[0]) + " x " + std::to_string(PlanSize(plan)[1]) +
                    "): w and h are not served for it");
  if (fit && int64_t(fit->width) * fit->height > kMaxFramePixels) throw PlanError("frame too large");
  toolkit::RenderOptions ro;
  ro.threads = threads;
  ro.checked = true;
  f.image = RenderSlab(v, slab, ro);
  f.patient = GeometryOf(v, plan);
  if (fit) {
    f.image = Fitted(f.image, *fit);
    f.patient = Fitted(f.patient, *fit);
    for (size_t i = 0; i < 3; ++i) g.origin[i] += fit->offsetX * g.col[i] + fit->offsetY * g.row[i];
  }
  f.slab = DescribeSlab(slab);
  return f;
}

namespace json {

std::string JsonVec(const Vec3& a) {
  // Appended piece by piece: GCC 12 misreads the chained + as overlapping copies.
  std::string s = "[";
  for (size_t i = 0; i < 3; ++i) {
    if (i) s += ',';
    s += Num(a[i]);
  }
  return s + "]";
}

std::string JsonString(const std::string& s) {
  std::string o = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') {
      o += '\\';
      o += c;
    } else if ((unsigned char)c < 0x20) {
      char b[8];
      std::snprintf(b, sizeof b, "\\u%04x", c);
      o += b;
    } else {
      o += c;
    }
  }
  return o + "\"";
}

}  // namespace json

using json::JsonString;
using json::JsonVec;

std::string FrameHeaderJson(const RenderedFrame& f, const FrameRequest& r, double ms) {
  const Image& img = f.image;
  const FrameGeometry& g = f.geometry;
  std::ostringstream h;
  h << "{\"w\":" << img.width << ",\"h\":" << img.height << ",\"spacing\":" << Num(img.spacingX)
    << ",\"origin\":" << JsonVec(g.origin) << ",\"col\":" << JsonVec(g.col)
    << ",\"row\":" << JsonVec(g.row) << ",\"curved\":" << (g.curved ? "true" : "false")
    << ",\"plane\":" << JsonString(g.plane) << ",\"slab\":" << JsonString(f.slab);
  if (!g.curved) {
    const ViewGeometry& pg = f.patient;
    const Vec3 row = {pg.rowDirection[0] * pg.spacingX, pg.rowDirection[1] * pg.spacingX,
                      pg.rowDirection[2] * pg.spacingX};
    const Vec3 col = {pg.columnDirection[0] * pg.spacingY, pg.columnDirection[1] * pg.spacingY,
                      pg.columnDirection[2] * pg.spacingY};
    // Patient LPS of pixel (0, 0) and per pixel step along a row / down a column.
    h << ",\"lps\":{\"origin\":" << JsonVec(pg.origin) << ",\"col\":" << JsonVec(row)
      << ",\"row\":" << JsonVec(col) << "}";
  }
  h << ",\"seq\":" << r.seq
    << ",\"fmt\":\"" << r.format << "\",\"renderMs\":" << Num(std::round(ms * 1000) / 1000)
    << "}";
  return h.str();
}

}  // namespace tarvelin::viewer
