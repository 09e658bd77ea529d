// What the binding files share (bind.h): the int16 array check.
#include "bind.h"

namespace tarvelin::python {

namespace {

// 2-D, each row's pixels next to each other, rows in order and apart by
// whole pixels, at least a row's width (they do not overlap).
bool SpacedRows(const py::array& a) {
  if (a.ndim() != 2) return false;
  const py::ssize_t rows = a.shape(0), cols = a.shape(1);
  const py::ssize_t item = py::ssize_t(sizeof(int16_t));
  if (cols > 1 && a.strides(1) != item) return false;
  return rows <= 1 || (a.strides(0) % item == 0 && a.strides(0) >= cols * item);
}

}  // namespace

Int16Buffer RequireInt16(const py::handle& obj, const std::string& what, bool writable,
                         bool spacedRows) {
  if (!py::isinstance<py::array>(obj))
    throw py::type_error(what + " must be a numpy int16 array, not " +
                         std::string(py::str(py::type::handle_of(obj).attr("__name__"))));
  py::array a = py::reinterpret_borrow<py::array>(obj);
  if (!a.dtype().is(py::dtype::of<int16_t>()) &&
      !(a.dtype().kind() == 'i' && a.dtype().itemsize() == 2 && a.dtype().attr("isnative").cast<bool>()))
    throw py::type_error(what + " must be an int16 array, not " +
                         std::string(py::str(a.dtype())) +
                         " (convert it with numpy.ascontiguousarray(a, dtype=numpy.int16))");
  const bool contiguous = (a.flags() & py::array::c_style) != 0;
  if (!contiguous && !(spacedRows && SpacedRows(a)))
    throw py::value_error(what + (spacedRows ? " must be C-contiguous, or rows of a C-contiguous "
                                               "image (each row's pixels next to each other)"
                                             : " must be C-contiguous") +
                          " (numpy.ascontiguousarray(a) makes a copy)");
  if (writable && !a.writeable()) throw py::value_error(what + " must be writable");
  Int16Buffer b;
  b.data = static_cast<int16_t*>(const_cast<void*>(a.data()));
  b.size = size_t(a.size());
  if (a.ndim() == 2)
    b.rowStride = !contiguous && a.shape(0) > 1 ? int64_t(a.strides(0)) / int64_t(sizeof(int16_t))
                                                : int64_t(a.shape(1));
  b.array = a;
  return b;
}

}  // namespace tarvelin::python
