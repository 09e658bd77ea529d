// The command's annotations on Python's PNGs: orientation letters at the four
// edges and the scale bar, drawn into a windowed view from the geometry the
// view carries.
#include <pybind11/stl.h>

#include <algorithm>
#include <optional>
#include <string>

#include "bind.h"
#include "tarvelin/annotate.h"

namespace tarvelin::python {

namespace {

using toolkit::EdgeLetters;
using toolkit::Vec3;

py::array Annotated(const py::object& image, const std::string& kind, const Vec3& rowDirection,
                    const Vec3& columnDirection, const std::vector<Vec3>& columnOrigins,
                    const std::vector<Vec3>& rowOrigins, const std::vector<Vec3>& rowDirections,
                    double mmPerPixel) {
  // The command's letters: toolkit::LettersOf the view's geometry.
  toolkit::ViewGeometry geometry;
  geometry.kind = kind;
  geometry.rowDirection = rowDirection;
  geometry.columnDirection = columnDirection;
  geometry.columnOrigins = columnOrigins;
  geometry.rowOrigins = rowOrigins;
  geometry.rowDirections = rowDirections;
  py::array_t<uint8_t, py::array::c_style | py::array::forcecast> a(image);
  if (a.ndim() != 2)
    throw py::value_error("image must have 2 dimensions (rows, columns), not " +
                          std::to_string(a.ndim()));
  toolkit::Gray8 g;
  g.height = int32_t(a.shape(0));
  g.width = int32_t(a.shape(1));
  g.pixels.assign(a.data(), a.data() + a.size());
  const EdgeLetters letters = toolkit::LettersOf(geometry);
  {
    py::gil_scoped_release release;
    toolkit::Annotate(g, letters, mmPerPixel);
  }
  py::array_t<uint8_t> out({py::ssize_t(g.height), py::ssize_t(g.width)});
  std::copy(g.pixels.begin(), g.pixels.end(), out.mutable_data());
  return out;
}

}  // namespace

void BindAnnotations(py::module_& m) {
  m.def("_annotate", &Annotated, py::arg("image"), py::arg("kind"), py::arg("row_direction"),
        py::arg("column_direction"), py::arg("column_origins"), py::arg("row_origins"),
        py::arg("row_directions"), py::arg("mm_per_pixel"),
        "A copy of a uint8 view with the command's orientation letters and scale bar.");
}

}  // namespace tarvelin::python
