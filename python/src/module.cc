// The compiled part of the `tarvelin` package (tarvelin._tarvelin).
//
// Errors keep the toolkit's one-line messages: a call, a plan or a parameter
// the toolkit refuses becomes ValueError, a file that cannot be read or
// written becomes OSError.
#include <dlfcn.h>

#include <stdexcept>

#include "bind.h"
#include "tarvelin.h"
#include "tarvelin/check.h"
#include "tarvelin/display.h"
#include "tarvelin/io.h"
#include "tarvelin/plan.h"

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

namespace {

// Path of the shared library the module calls (for tests that load it
// directly and compare).
std::string LibraryPath() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&MprMagZ), &info) == 0 || !info.dli_fname) return {};
  return info.dli_fname;
}

}  // namespace

}  // namespace tarvelin::python

PYBIND11_MODULE(_tarvelin, m) {
  namespace py = pybind11;
  using namespace tarvelin;
  m.doc() = "Compiled core of the tarvelin package; use the tarvelin package itself.";
  m.attr("__version__") = TARVELIN_VERSION;
  m.def("_library_path", &python::LibraryPath,
        "Path of the libtarvelin shared library this module calls.");

  py::register_exception_translator([](std::exception_ptr p) {
    try {
      if (p) std::rethrow_exception(p);
    } catch (const toolkit::InputError& e) {
      PyErr_SetString(PyExc_OSError, e.what());
    } catch (const toolkit::OutputError& e) {
      PyErr_SetString(PyExc_OSError, e.what());
    } catch (const toolkit::CheckError& e) {
      PyErr_SetString(PyExc_ValueError, e.what());
    } catch (const toolkit::PlanError& e) {
      PyErr_SetString(PyExc_ValueError, e.what());
    } catch (const std::invalid_argument& e) {
      PyErr_SetString(PyExc_ValueError, e.what());
    } catch (const std::out_of_range& e) {
      PyErr_SetString(PyExc_ValueError, e.what());
    }
  });

  python::BindVolume(m);
  python::BindRaw(m);
  python::BindViews(m);
  python::BindAnnotations(m);
}
