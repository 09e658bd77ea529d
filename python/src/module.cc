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
