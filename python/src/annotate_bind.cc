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

// The letters the command gives a view of this kind, from the directions its
// geometry lists (as ViewLetters reads them off the plan): the curved kinds
// name only the pair of edges that runs along one direction; the
// straightened view, whose rows turn with the curve, none.
EdgeLetters LettersOf(const std::string& kind, const Vec3& rowDirection,
                      const Vec3& columnDirection) {
  if (kind == "straightened") return {};
  if (kind == "curved") return toolkit::LettersFor(std::nullopt, columnDirection);
  if (kind == "curved-sagittal" || kind == "curved-coronal" || kind == "stretched")
    return toolkit::LettersFor(rowDirection, std::nullopt);
  return toolkit::LettersFor(rowDirection, columnDirection);
}

py::array Annotated(const py::object& image, const std::string& kind, const Vec3& rowDirection,
                    const Vec3& columnDirection, double mmPerPixel) {
  py::array_t<uint8_t, py::array::c_style | py::array::forcecast> a(image);
  if (a.ndim() != 2)
    throw py::value_error("image must have 2 dimensions (rows, columns), not " +
                          std::to_string(a.ndim()));
  toolkit::Gray8 g;
  g.height = int32_t(a.shape(0));
  g.width = int32_t(a.shape(1));
  g.pixels.assign(a.data(), a.data() + a.size());
  const EdgeLetters letters = LettersOf(kind, rowDirection, columnDirection);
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
        py::arg("column_direction"), py::arg("mm_per_pixel"),
        "A copy of a uint8 view with the command's orientation letters and scale bar.");
}

}  // namespace tarvelin::python
