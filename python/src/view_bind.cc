// Views: tarvelin.render on the toolkit's ViewRequest, windowing, PNG files.
#include <pybind11/stl.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>
#include <memory>
#include <optional>
#include <utility>

#include "bind.h"
#include "tarvelin/centerline.h"
#include "tarvelin/display.h"
#include "tarvelin/geometry.h"
#include "tarvelin/plan.h"
#include "tarvelin/view.h"

namespace tarvelin::python {

namespace {

using toolkit::Image;
using toolkit::Pixels;
using toolkit::ViewRequest;

// The ndarray subclass the package defines for rendered views (tarvelin.View).
py::object& ViewType() {
  // Holds a null object until _set_view_type stores the class, so AdoptView and Render test it for
  // truth before using it.
  static py::object* type = new py::object();  // lives as long as the interpreter
  return *type;
}

// Turns an optional argument into a plain double: None gives `unset`, NaN and infinities raise
// ValueError naming the argument, and other values pass through. Plain double arguments convert to
// a filled optional, so for tilt, zoom, slab and rotate the `unset` value is never returned.
double Finite(std::optional<double> v, const char* what, double unset) {
  if (!v) return unset;
  if (!std::isfinite(*v))
    throw py::value_error(std::string(what) + " must be a finite number (None for the default), not " +
                          std::to_string(*v));
  return *v;
}

// A numpy array that owns `pixels` without copying them.
template <class T, class Alloc>
py::array Adopt(std::vector<T, Alloc>&& pixels, int32_t width, int32_t height) {
  using Owned = std::vector<T, Alloc>;
  // The vector moves to the heap so that its buffer can outlive this call; the capsule on the next
  // line deletes it when numpy drops the last reference.
  auto* owned = new Owned(std::move(pixels));
  py::capsule free(owned, [](void* p) { delete static_cast<Owned*>(p); });
  // Passing the capsule as the base is what prevents a copy: without a base, array_t would
  // allocate its own memory and copy the pixels. The shape is (rows, columns), so height comes
  // first.
  return py::array_t<T>({py::ssize_t(height), py::ssize_t(width)}, owned->data(), free);
}

// A rendered view's pixels as a tarvelin.View made directly (numpy's
// constructor with the subclass), owning them without a copy: one array
// object per call instead of a plain array and then a view of it.
py::object AdoptView(Pixels&& pixels, int32_t width, int32_t height) {
  // Until a View class is registered the pixels come back as a plain ndarray.
  if (!ViewType()) return Adopt(std::move(pixels), width, height);
  auto* owned = new Pixels(std::move(pixels));
  py::capsule free(owned, [](void* p) { delete static_cast<Pixels*>(p); });
  // pybind11's own table of numpy C functions is used because py::array has no constructor that
  // takes a subclass.
  auto& api = py::detail::npy_api::get();
  // numpy wants rows first; a view 512 wide and 300 high gets the shape (300, 512).
  Py_intptr_t shape[2] = {height, width};
  // PyArray_NewFromDescr steals the reference to the dtype, hence release() on it. The first
  // nullptr stands for the strides, which numpy then computes as C-contiguous from the shape.
  // Because a data pointer is given, numpy neither allocates nor owns the pixels, so a base object
  // must be attached afterwards to keep them alive.
  auto a = py::reinterpret_steal<py::object>(api.PyArray_NewFromDescr_(
      reinterpret_cast<PyTypeObject*>(ViewType().ptr()), py::dtype::of<int16_t>().release().ptr(), 2,
      shape, nullptr, owned->data(), py::detail::npy_api::NPY_ARRAY_WRITEABLE_, nullptr));
  // A null result means that numpy has set a Python error; error_already_set carries it on to the
  // caller. The capsule still owns the pixels here and frees them on unwinding.
  if (!a) throw py::error_already_set();
  // Steals the reference: the capsule frees the pixels with the array.
  if (api.PyArray_SetBaseObject_(a.ptr(), free.release().ptr()) != 0) throw py::error_already_set();
  return a;
}

// A tarvelin.View over the memory of `array` (its shape and strides), which
// it keeps alive: what array.view(View) gives, made directly (a Python call
// less per render with out=).
py::object ViewOver(const py::array& array) {
  auto& api = py::detail::npy_api::get();
  Py_intptr_t shape[2] = {array.shape(0), array.shape(1)};
  Py_intptr_t strides[2] = {array.strides(0), array.strides(1)};
  auto a = py::reinterpret_steal<py::object>(api.PyArray_NewFromDescr_(
      reinterpret_cast<PyTypeObject*>(ViewType().ptr()), py::dtype::of<int16_t>().release().ptr(), 2,
      shape, strides, const_cast<void*>(array.data()), py::detail::npy_api::NPY_ARRAY_WRITEABLE_,
      nullptr));
  if (!a) throw py::error_already_set();
  // Steals the reference: the view keeps the caller's array.
  if (api.PyArray_SetBaseObject_(a.ptr(), py::object(array).release().ptr()) != 0)
    throw py::error_already_set();
  return a;
}

// size=(width, height): two integers from 1 to the largest view side, each
// refusal one line (pybind's own conversion would list every overload).
std::optional<std::array<int32_t, 2>> SizeOf(const py::object& size) {
  if (size.is_none()) return std::nullopt;
  const std::string shown = py::repr(size).cast<std::string>().substr(0, 80);
  if (py::isinstance<py::str>(size) || py::isinstance<py::bytes>(size) ||
      !py::isinstance<py::sequence>(size) || py::len(size) != 2)
    throw py::type_error("size must be (width, height), two integers, not " + shown);
  const py::sequence seq = size.cast<py::sequence>();
  std::array<long long, 2> n{};
  for (size_t i = 0; i < 2; ++i) {
    const py::object item = seq[i];
    if (py::isinstance<py::bool_>(item) || !PyIndex_Check(item.ptr()))
      throw py::type_error("size must be (width, height), two integers, not " + shown);
    const py::object index = py::reinterpret_steal<py::object>(PyNumber_Index(item.ptr()));
    if (!index) throw py::error_already_set();
    int overflow = 0;
    n[i] = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
    if (overflow) n[i] = overflow > 0 ? LLONG_MAX : LLONG_MIN;
  }
  const long long limit = toolkit::MaxViewSide();
  if (n[0] < 1 || n[1] < 1 || n[0] > limit || n[1] > limit)
    throw py::value_error("size must be (width, height) between 1 and " + std::to_string(limit) +
                          ", not " + shown);
  return std::array<int32_t, 2>{int32_t(n[0]), int32_t(n[1])};
}

ViewRequest BuildRequest(const PyVolume& pv, const std::string& view, std::optional<double> position,
                  std::optional<std::array<double, 2>> center, std::optional<double> angle,
                  double tilt, std::optional<std::array<double, 3>> normal,
                  std::optional<std::vector<std::array<double, 2>>> curve, double zoom,
                  const py::object& sizeArg, bool mirrorX, bool mirrorY,
                  int32_t fill, bool unbounded, double slab, const std::string& slabMode,
                  int threads, bool checked, const std::string& coords,
                  std::optional<std::array<double, 3>> at,
                  std::optional<std::vector<std::array<double, 3>>> curve3d, double rotate,
                  std::optional<double> arc) {
  ViewRequest r;
  r.kind = toolkit::ParseViewKind(view);
  r.position = Finite(position, "position", toolkit::kUnset);
  if (center) {
    r.centerX = Finite((*center)[0], "center", 0);
    r.centerY = Finite((*center)[1], "center", 0);
  }
  r.angle = Finite(angle, "angle", toolkit::kUnset);
  r.tilt = Finite(tilt, "tilt", 0);
  if (normal) {
    for (double c : *normal) Finite(c, "normal", 0);
    r.normal = toolkit::Vec3{(*normal)[0], (*normal)[1], (*normal)[2]};
  }
  if (curve) {
    if (curve->empty())
      throw py::value_error("curve is empty: give at least 2 points, or None for the default curve");
    for (const auto& p : *curve) {
      Finite(p[0], "curve point", 0);
      Finite(p[1], "curve point", 0);
    }
    r.curve = std::move(*curve);
  }
  r.zoom = Finite(zoom, "zoom", 1);
  if (!(r.zoom > 0)) throw py::value_error("zoom must be positive");
  if (const auto size = SizeOf(sizeArg)) {
    r.width = (*size)[0];
    r.height = (*size)[1];
  }
  r.mirrorX = mirrorX;
  r.mirrorY = mirrorY;
  if (fill < -32768 || fill > 32767) throw py::value_error("fill must be an int16 value");
  r.fill = static_cast<int16_t>(fill);
  r.unbounded = unbounded;
  r.slabThickness = Finite(slab, "slab", 0);
  if (r.slabThickness < 0) throw py::value_error("slab thickness must not be negative");
  r.slabMode = toolkit::ParseSlabMode(slabMode);  // the command's names: mip, minip, mean
  if (threads < 1 || threads > 256) throw py::value_error("threads must be 1 to 256");
  r.threads = threads;
  r.checked = checked;
  r.phantom = pv.phantom;
  r.frame = toolkit::ParseFrame(coords);
  if (curve3d) {
    if (curve3d->empty())
      throw py::value_error(
          "curve3d is empty: give at least 2 points, or None for the default centreline");
    for (const auto& p : *curve3d)
      for (double c : p) Finite(c, "curve3d point", 0);
    r.curve3d.assign(curve3d->begin(), curve3d->end());
  }
  r.rotate = Finite(rotate, "rotate", 0);
  r.arcPosition = Finite(arc, "arc", toolkit::kUnset);
  if (at) {
    for (double c : *at) Finite(c, "at", 0);
    r.at = toolkit::Vec3{(*at)[0], (*at)[1], (*at)[2]};
  }
  return r;
}

#define TARVELIN_RENDER_PARAMS                                                                  \
  const PyVolume &pv, const std::string &view, std::optional<double> position,                \
      std::optional<std::array<double, 2>> center, std::optional<double> angle, double tilt,  \
      std::optional<std::array<double, 3>> normal,                                            \
      std::optional<std::vector<std::array<double, 2>>> curve, double zoom,                   \
      const py::object &size, bool mirrorX, bool mirrorY, int32_t fill,                       \
      bool unbounded, double slab, const std::string &slabMode, int threads, bool checked,     \
      const std::string &coords, std::optional<std::array<double, 3>> at,                     \
      std::optional<std::vector<std::array<double, 3>>> curve3d, double rotate,               \
      std::optional<double> arc
#define TARVELIN_RENDER_ARGS                                                                  \
  pv, view, position, center, angle, tilt, normal, std::move(curve), zoom, size, mirrorX,     \
      mirrorY, fill, unbounded, slab, slabMode, threads, checked, coords, at, std::move(curve3d), \
      rotate, arc

// Where a rendered view lies in the patient, kept with its pixels.
struct PyGeometry {
  // Filled by Render from the plan that produced the pixels, or by the unpickling function in
  // BindViews.
  toolkit::ViewGeometry geometry;
  std::string slab;  // "10 mm MIP of 15 planes 0.7 mm apart", or empty
};

// The (rows, columns) the caller's `out` must have for a view of `width` x
// `height` pixels; a mismatch is refused before anything is rendered.
void RequireOutShape(const Int16Buffer& out, int32_t width, int32_t height) {
  // numpy's first dimension is the rows, so it is compared with the height. The array must already
  // be known to have two dimensions, which Render checks first. Render calls this with the GIL
  // released; the exception is a plain C++ object that pybind11 turns into a ValueError once the
  // lock is held again.
  if (out.array.shape(0) != height || out.array.shape(1) != width)
    throw py::value_error("out has shape (" + std::to_string(out.array.shape(0)) + ", " +
                          std::to_string(out.array.shape(1)) + ") but the view is (" +
                          std::to_string(height) + ", " + std::to_string(width) +
                          ") (rows, columns)");
}

// Whether the target's span of memory meets the volume's voxels (an `out`
// that is part of the array the volume views).
bool Overlaps(const toolkit::PixelTarget& t, const toolkit::Volume& v) {
  if (t.width < 1 || t.height < 1 || v.voxelCount() == 0) return false;
  const auto first = reinterpret_cast<uintptr_t>(t.data);
  const auto last = reinterpret_cast<uintptr_t>(t.data + (int64_t(t.height - 1) * t.rowStride +
                                                          t.width - 1));
  const auto volFirst = reinterpret_cast<uintptr_t>(v.data());
  const auto volLast = reinterpret_cast<uintptr_t>(v.data() + (v.voxelCount() - 1));
  return first <= volLast && volFirst <= last;
}

// What RenderView does (one plane, a slab's planes reduced, or a centreline
// view), keeping the plan for the view's geometry. With `out` (checked:
// writable int16 of the view's shape, each row contiguous) the bands render
// straight into the caller's array (RenderViewInto: no image of our own, no
// copy after) and the result is a View over that memory.
py::object Render(TARVELIN_RENDER_PARAMS, const py::object& out) {
  const ViewRequest r = BuildRequest(TARVELIN_RENDER_ARGS);
  Int16Buffer into;
  const bool hasOut = !out.is_none();
  if (hasOut) {
    into = RequireInt16(out, "out", true, true);
    if (into.array.ndim() != 2)
      throw py::value_error("out must have 2 dimensions (rows, columns), not " +
                            std::to_string(into.array.ndim()));
  }
  Image img;
  auto geo = std::make_unique<PyGeometry>();
  {
    // The command's own path: RenderView, and GeometryOf the request (the
    // plan's pixels cut or padded to the size asked, on every kind).
    py::gil_scoped_release release;
    if (toolkit::IsCenterlineKind(r.kind) && r.slabThickness != 0)
      throw toolkit::PlanError("thick slabs are not available on centreline views");
    geo->geometry = toolkit::GeometryOf(pv.volume, r);
    if (hasOut) RequireOutShape(into, geo->geometry.width, geo->geometry.height);
    if (r.slabThickness != 0) geo->slab = toolkit::DescribeSlab(toolkit::PlanSlab(pv.volume, r));
    if (hasOut) {
      toolkit::PixelTarget t;
      t.data = into.data;
      t.rowStride = into.rowStride;
      t.width = geo->geometry.width;
      t.height = geo->geometry.height;
      if (Overlaps(t, pv.volume)) {
        // The bands would overwrite voxels they still read: render aside.
        const Image aside = toolkit::RenderView(pv.volume, r);
        for (int32_t y = 0; y < t.height; ++y)
          std::copy_n(aside.pixels.data() + size_t(y) * size_t(t.width), t.width,
                      t.data + int64_t(y) * t.rowStride);
      } else {
        toolkit::RenderViewInto(pv.volume, r, t);
      }
    } else {
      img = toolkit::RenderView(pv.volume, r);
    }
  }
  py::object a;
  if (!hasOut)
    a = AdoptView(std::move(img.pixels), img.width, img.height);
  else if (!ViewType() || py::isinstance(out, ViewType()))
    a = out;
  else
    a = ViewOver(into.array);
  a.attr("geometry") = py::cast(std::move(geo));
  return a;
}

// Mean seconds per RenderView call over `count` calls made from C++: the
// benchmark's measure of the module's own call overhead.
double RenderLoop(int count, TARVELIN_RENDER_PARAMS) {
  // The arguments are parsed once, outside the timed part, so the mean covers the toolkit's work
  // without any Python conversion.
  const ViewRequest r = BuildRequest(TARVELIN_RENDER_ARGS);
  py::gil_scoped_release release;
  // steady_clock never runs backwards, so a change of the system time cannot distort the result.
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < count; ++i) toolkit::RenderView(pv.volume, r);
  const std::chrono::duration<double> d = std::chrono::steady_clock::now() - t0;
  // A count of 0 or less runs no iterations; the max then divides by 1 instead of by zero.
  return d.count() / std::max(count, 1);
}

// A 2-D int16 image as the toolkit's Image (a copy: ApplyWindow reads an
// Image). Non-contiguous int16 arrays are read element by element through
// numpy; other dtypes are refused.
Image ImageOf(const py::object& obj) {
  if (!py::isinstance<py::array>(obj))
    throw py::type_error("image must be a numpy int16 array");
  py::array a = py::reinterpret_borrow<py::array>(obj);
  // Kind and item size are tested instead of comparing dtypes, so int16 data in the other byte
  // order is accepted too; the conversion below brings it to native order.
  if (a.dtype().kind() != 'i' || a.dtype().itemsize() != 2)
    throw py::type_error("image must be an int16 array (a rendered view), not " +
                         std::string(py::str(a.dtype())));
  if (a.ndim() != 2)
    throw py::value_error("image must have 2 dimensions (rows, columns), not " +
                          std::to_string(a.ndim()));
  // Strided, Fortran-ordered or byte-swapped input becomes a contiguous native copy here, while an
  // array that already fits is shared. Either way c.data() can then be read as one run.
  py::array_t<int16_t, py::array::c_style | py::array::forcecast> c(a);
  Image img;
  img.height = int32_t(c.shape(0));
  img.width = int32_t(c.shape(1));
  // The pixels are copied, so the toolkit can work on them without the GIL even if another Python
  // thread changes the array meanwhile.
  img.pixels.assign(c.data(), c.data() + c.size());
  return img;
}

// The window that `window` names: a preset or "WIDTH,LEVEL" (ParseWindow), a (width,
// level) pair, "auto" (the histogram window of `volume`, else of the image's
// own pixels) or "default" (the volume's default window, as the command's).
toolkit::Window WindowOf(const py::object& window, const Image& img, const py::object& volume) {
  // The cast happens before the window is examined, so an object that is not a Volume is refused
  // even where a preset would not need it. The pointer refers into the Python object, which the
  // caller's argument keeps alive.
  const PyVolume* pv = volume.is_none() ? nullptr : &volume.cast<const PyVolume&>();
  if (py::isinstance<py::str>(window)) {
    const std::string text = window.cast<std::string>();
    // "auto" and "default" are taken out first, because they depend on data that ParseWindow is
    // not given.
    if (text == "auto") {
      py::gil_scoped_release release;
      if (pv) return toolkit::AutoWindow(pv->volume);
      // The image as a one-slice volume: the same histogram rule on its pixels.
      const toolkit::Volume view = toolkit::Volume::View(
          const_cast<int16_t*>(img.pixels.data()), {img.width, img.height, 1}, {1, 1, 1});
      return toolkit::AutoWindow(view);
    }
    if (text == "default") {
      if (!pv) throw py::value_error("window 'default' needs the volume (volume=...)");
      py::gil_scoped_release release;
      return toolkit::DefaultWindow(pv->volume);
    }
    // Any other text, including an empty string, is left to ParseWindow to accept or refuse.
    return toolkit::ParseWindow(text);
  }
  // Strings are sequences too, but they were dealt with above, so a two-character string cannot be
  // mistaken for a pair.
  if (py::isinstance<py::sequence>(window) && py::len(window) == 2) {
    auto seq = window.cast<py::sequence>();
    toolkit::Window w{seq[0].cast<double>(), seq[1].cast<double>()};
    // Written as !(width > 0) so that NaN, for which every comparison is false, is refused along
    // with zero and negative widths.
    if (!(w.width > 0) || !std::isfinite(w.width) || !std::isfinite(w.level))
      throw py::value_error("window (width, level) needs a finite width > 0 and a finite level");
    return w;
  }
  throw py::type_error(
      "window must be 'brain', 'bone', 'lung', 'soft', 'WIDTH,LEVEL', 'auto', 'default' or "
      "(width, level)");
}

// Copies the image, settles the window and then maps the pixels without the GIL. The window must
// come after the copy, because "auto" without a volume is computed from the copied pixels.
py::array Window(const py::object& image, const py::object& window, const py::object& volume) {
  Image img = ImageOf(image);
  const toolkit::Window w = WindowOf(window, img, volume);
  toolkit::Gray8 g;
  {
    py::gil_scoped_release release;
    g = toolkit::ApplyWindow(img, w);
  }
  // The result is a plain array, not a View, so it carries no geometry; SavePng takes such an
  // array.
  return Adopt(std::move(g.pixels), g.width, g.height);
}

// A (rows, columns) image the PNG writer can make, checked from its shape
// alone: a huge broadcast array is refused before anything copies it.
void CheckPngSize(int64_t width, int64_t height) {
  const std::string problem = toolkit::PngSizeProblem(width, height);
  if (!problem.empty()) throw py::value_error("save_png: " + problem);
}

void SavePng(const py::object& image, const py::object& pathLike) {
  const std::string path = py::str(py::module_::import("os").attr("fspath")(pathLike));
  if (!py::isinstance<py::array>(image)) throw py::type_error("image must be a numpy uint8 array");
  py::array a = py::reinterpret_borrow<py::array>(image);
  if (a.dtype().kind() != 'u' || a.dtype().itemsize() != 1)
    throw py::type_error("save_png writes uint8 images (tarvelin.window(view, ...) makes one), not " +
                         std::string(py::str(a.dtype())));
  if (a.ndim() != 2)
    throw py::value_error("image must have 2 dimensions (rows, columns), not " +
                          std::to_string(a.ndim()));
  CheckPngSize(a.shape(1), a.shape(0));  // before the copy below
  py::array_t<uint8_t, py::array::c_style | py::array::forcecast> c(a);
  toolkit::Gray8 g;
  g.height = int32_t(c.shape(0));
  g.width = int32_t(c.shape(1));
  g.pixels.assign(c.data(), c.data() + c.size());
  py::gil_scoped_release release;
  toolkit::WritePng(path, g);
}

}  // namespace

void BindViews(py::module_& m) {
  m.def("_parse_curve", [](const std::string& text) {
    std::string frame;
    const std::vector<toolkit::Vec3> pts = toolkit::ParseCurvePoints(text, &frame);
    return py::make_tuple(pts, frame);
  });
  using toolkit::ViewGeometry;
  auto vec = [](const toolkit::Vec3& v) { return py::make_tuple(v[0], v[1], v[2]); };
  auto points = [](const std::vector<toolkit::Vec3>& pts) -> py::object {
    if (pts.empty()) return py::none();
    py::array_t<double> a({py::ssize_t(pts.size()), py::ssize_t(3)});
    auto cells = a.mutable_unchecked<2>();
    for (size_t i = 0; i < pts.size(); ++i)
      for (py::ssize_t c = 0; c < 3; ++c) cells(py::ssize_t(i), c) = pts[i][size_t(c)];
    return a;
  };
  py::class_<PyGeometry>(m, "ViewGeometry", R"doc(
Where a rendered view lies in the patient (LPS, mm). The centre of pixel
(column x, row y) of a planar view (the cross-section too) is origin + x *
spacing_x * row_direction + y * spacing_y * column_direction. The panoramic
curved view lists the top pixel of each column in column_origins (columns
run down column_direction); the curves drawn on sagittal and coronal views
and the straightened and stretched centreline views list the first pixel of
each row in row_origins (row y runs from there along row_direction, or along
row_directions[y] for the straightened view, whose rows turn with the
curve; the centreline runs down the middle column). For the curved kinds
origin is pixel (0, 0), row_direction or column_direction the first
segment's, and spacing_x / spacing_y along the curve are arc lengths.
pixel_to_patient applies all of this.
)doc")
      .def_property_readonly("kind", [](const PyGeometry& g) { return g.geometry.kind; })
      .def_property_readonly("width", [](const PyGeometry& g) { return g.geometry.width; })
      .def_property_readonly("height", [](const PyGeometry& g) { return g.geometry.height; })
      .def_property_readonly("spacing_x", [](const PyGeometry& g) { return g.geometry.spacingX; },
                             "mm between neighbouring columns")
      .def_property_readonly("spacing_y", [](const PyGeometry& g) { return g.geometry.spacingY; },
                             "mm between neighbouring rows")
      .def_property_readonly("origin", [vec](const PyGeometry& g) { return vec(g.geometry.origin); },
                             "LPS position of the centre of pixel (0, 0)")
      .def_property_readonly("row_direction",
                             [vec](const PyGeometry& g) { return vec(g.geometry.rowDirection); },
                             "unit LPS direction along a row (increasing column)")
      .def_property_readonly("column_direction",
                             [vec](const PyGeometry& g) { return vec(g.geometry.columnDirection); },
                             "unit LPS direction down a column (increasing row)")
      .def_property_readonly("column_origins",
                             [points](const PyGeometry& g) { return points(g.geometry.columnOrigins); },
                             "curved: (width, 3) LPS positions of pixel (x, 0), else None")
      .def_property_readonly("row_origins",
                             [points](const PyGeometry& g) { return points(g.geometry.rowOrigins); },
                             "curved-sagittal/-coronal, straightened, stretched: (height, 3) LPS "
                             "positions of pixel (0, y), else None")
      .def_property_readonly("row_directions",
                             [points](const PyGeometry& g) { return points(g.geometry.rowDirections); },
                             "straightened: (height, 3) unit LPS direction of row y, else None")
      .def_property_readonly("slab", [](const PyGeometry& g) -> py::object {
        if (g.slab.empty()) return py::none();
        return py::str(g.slab);
      }, "the slab, e.g. '10 mm MIP of 15 planes 0.7 mm apart'; None for one plane")
      .def("pixel_to_patient", [vec](const PyGeometry& g, double x, double y) {
        return vec(g.geometry.PixelToPatient(x, y));
      }, py::arg("x"), py::arg("y"), "LPS position of the centre of pixel (column x, row y).")
      .def("to_json", [](const PyGeometry& g) { return toolkit::GeometryJson(g.geometry); },
           "The geometry as the command's --geometry JSON.")
      .def(py::pickle(
          [](const PyGeometry& g) {
            const ViewGeometry& v = g.geometry;
            auto l = [](const std::vector<toolkit::Vec3>& p) { return py::cast(p); };
            return py::make_tuple(v.kind, v.width, v.height, v.spacingX, v.spacingY,
                                  py::cast(v.origin), py::cast(v.rowDirection),
                                  py::cast(v.columnDirection), l(v.columnOrigins),
                                  l(v.rowOrigins), g.slab, l(v.rowDirections));
          },
          [](const py::tuple& t) {
            PyGeometry g;
            ViewGeometry& v = g.geometry;
            v.kind = t[0].cast<std::string>();
            v.width = t[1].cast<int32_t>();
            v.height = t[2].cast<int32_t>();
            v.spacingX = t[3].cast<double>();
            v.spacingY = t[4].cast<double>();
            v.origin = t[5].cast<toolkit::Vec3>();
            v.rowDirection = t[6].cast<toolkit::Vec3>();
            v.columnDirection = t[7].cast<toolkit::Vec3>();
            v.columnOrigins = t[8].cast<std::vector<toolkit::Vec3>>();
            v.rowOrigins = t[9].cast<std::vector<toolkit::Vec3>>();
            g.slab = t[10].cast<std::string>();
            v.rowDirections = t[11].cast<std::vector<toolkit::Vec3>>();
            return g;
          }));
  m.def("_read_png", [](const std::string& path) {
    toolkit::Gray8 g = toolkit::ReadPng(path);
    return Adopt(std::move(g.pixels), g.width, g.height);
  }, "An 8-bit grey PNG as a uint8 array (the toolkit's reader, for tests).");
  m.def("_check_png_size", &CheckPngSize, py::arg("width"), py::arg("height"),
        "ValueError unless a width x height PNG can be written (before any copy).");
  m.def("_set_view_type", [](py::object t) { ViewType() = std::move(t); });
  m.def("_render_loop", &RenderLoop, py::arg("count"), py::arg("volume"),
        py::arg("view") = "axial", py::kw_only(), py::arg("position") = py::none(),
        py::arg("center") = py::none(), py::arg("angle") = py::none(), py::arg("tilt") = 30.0,
        py::arg("normal") = py::none(), py::arg("curve") = py::none(), py::arg("zoom") = 1.0,
        py::arg("size") = py::none(), py::arg("mirror_x") = false, py::arg("mirror_y") = false,
        py::arg("fill") = -1000, py::arg("unbounded") = false, py::arg("slab") = 0.0,
        py::arg("slab_mode") = "mip", py::arg("threads") = 1, py::arg("checked") = true,
        py::arg("coords") = "lps", py::arg("at") = py::none(), py::arg("curve3d") = py::none(),
        py::arg("rotate") = 0.0, py::arg("arc") = py::none(),
        "Mean seconds of `count` renders made in C++ (for the benchmark).");
  m.def("render", &Render, py::arg("volume"), py::arg("view") = "axial", py::kw_only(),
        py::arg("position") = py::none(), py::arg("center") = py::none(),
        py::arg("angle") = py::none(), py::arg("tilt") = 30.0, py::arg("normal") = py::none(),
        py::arg("curve") = py::none(), py::arg("zoom") = 1.0, py::arg("size") = py::none(),
        py::arg("mirror_x") = false, py::arg("mirror_y") = false, py::arg("fill") = -1000,
        py::arg("unbounded") = false, py::arg("slab") = 0.0, py::arg("slab_mode") = "mip",
        py::arg("threads") = 1, py::arg("checked") = true, py::arg("coords") = "lps",
        py::arg("at") = py::none(), py::arg("curve3d") = py::none(),
        py::arg("rotate") = 0.0, py::arg("arc") = py::none(), py::arg("out") = py::none(),
        R"doc(
Render one view of a volume; returns a tarvelin.View (an int16 numpy array).

The options and defaults are those of ``tarvelin render``: view is one of
axial, sagittal, coronal, oblique, tilted, curved, curved-sagittal,
curved-coronal; position (mm) is the slice z (axial, tilted), x (sagittal)
or y (coronal), default the middle; center (x, y) mm in the slice plane;
angle in degrees (oblique default 45, tilted 0); tilt (tilted, degrees from
axial); normal (x, y, z) of a tilted plane instead of angle and tilt; curve
[(a, b), ...] mm (curved: x, y; curved-sagittal: y, z; curved-coronal:
x, z); zoom (output pixels per voxel) and size (width, height) on every
kind, as the command's --zoom and --size (a kind whose plan has its own
size is cut or padded about its middle, with fill); fill HU outside
the slice, or unbounded=True for none (axial); slab thickness in mm with
slab_mode 'mip', 'minip' or 'mean'; at (x, y, z) a point the view passes
through (its slice, plane or centre). The centreline kinds straightened,
stretched and cross-section follow curve3d [(x, y, z), ...] (default: the
command's default centreline), turned by rotate degrees about it; arc is
the cross-section's mm along the curve (default: the middle). coords is the frame of position,
center, normal, curve and at: 'lps' (patient, as DICOM; the default, as the
command's), 'ras' (as Slicer) or 'voxel-mm' (mm from the centre of voxel
(0, 0, 0) along the volume's axes). threads renders bands of rows at once
(the same pixels as one thread). The GIL is released while rendering.
The result carries ``geometry``, where its pixels lie in the patient
(the centreline kinds: each row's own line, see ViewGeometry).
out, a writable int16 array of the view's (rows, columns), receives the
pixels (a stack's slice stack[i], or a part big[y0:y1, x0:x1] of a larger
image, for instance): the bands write into it directly. Its rows must each
be contiguous (C order, rows in order, any distance apart). The result is
then a View over that memory (out itself when it is a View). A wrong dtype
raises TypeError, a wrong shape, a read-only array or one whose pixels are
not contiguous along its rows (column steps, Fortran order) ValueError,
before anything is rendered.
Raises ValueError with the toolkit's message for a view that cannot be made.
)doc");
  m.def("window", &Window, py::arg("image"), py::arg("window") = "brain", py::kw_only(),
        py::arg("volume") = py::none(),
        R"doc(
Map an int16 view to uint8 grey levels: a preset ('brain' 80/40, 'bone'
1800/400, 'lung' 1500/-600, 'soft' 400/40), 'WIDTH,LEVEL', a (width, level)
pair in HU, 'auto' (the histogram window of ``volume``, as the command's
--window auto, or of the image's own pixels without one) or 'default' (the
volume's default window, as the command uses without --window). Values at or below level - width/2 give 0, at or above
level + width/2 give 255, linear between (rounded to nearest).
)doc");
  m.def("save_png", &SavePng, py::arg("image"), py::arg("path"),
        R"doc(
Write a uint8 (rows, columns) image as an 8-bit grey PNG. The file appears
whole or not at all (written to a temporary file, then renamed). OSError on
failure.
)doc");
}

}  // namespace tarvelin::python
