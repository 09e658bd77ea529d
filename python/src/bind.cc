// What the binding files share (bind.h): the int16 array check.
#include "bind.h"

namespace tarvelin::python {

Int16Buffer RequireInt16(const py::handle& obj, const std::string& what, bool writable) {
  if (!py::isinstance<py::array>(obj))
    throw py::type_error(what + " must be a numpy int16 array, not " +
                         std::string(py::str(py::type::handle_of(obj).attr("__name__"))));
  py::array a = py::reinterpret_borrow<py::array>(obj);
  if (!a.dtype().is(py::dtype::of<int16_t>()) &&
      !(a.dtype().kind() == 'i' && a.dtype().itemsize() == 2 && a.dtype().attr("isnative").cast<bool>()))
    throw py::type_error(what + " must be an int16 array, not " +
                         std::string(py::str(a.dtype())) +
                         " (convert it with numpy.ascontiguousarray(a, dtype=numpy.int16))");
  if (!(a.flags() & py::array::c_style))
    throw py::value_error(what + " must be C-contiguous (numpy.ascontiguousarray(a) makes a copy)");
  if (writable && !a.writeable()) throw py::value_error(what + " must be writable");
  Int16Buffer b;
  b.data = static_cast<int16_t*>(const_cast<void*>(a.data()));
  b.size = size_t(a.size());
  b.array = a;
  return b;
}

}  // namespace tarvelin::python
