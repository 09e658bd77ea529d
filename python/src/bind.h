// The one header of the Python module's binding files: the Volume object
// and the array check they share (bind.cc), and the part each binding file
// adds to the module (volume_bind.cc, raw_bind.cc, view_bind.cc), which
// module.cc, the module's entry, calls.
#ifndef TARVELIN_PYTHON_BIND_H_
#define TARVELIN_PYTHON_BIND_H_

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "tarvelin/volume.h"

namespace tarvelin::python {

namespace py = pybind11;

// A toolkit volume held by Python. `keep` owns the memory of a volume that
// views a numpy array (Volume.from_array without a copy); it is released
// with the GIL held, when pybind11 destroys the holder.
struct PyVolume {
  toolkit::Volume volume;
  py::object keep;
  bool phantom = false;  // the built-in phantom: default curves follow its tubes
};

// A C-contiguous int16 numpy array as a pointer and a voxel count. Anything
// else (another dtype, a strided view, a read-only array where `writable`)
// is refused with TypeError or ValueError naming `what`: the exports would
// read its bytes wrongly. With `spacedRows`, a 2-D array whose rows are
// each contiguous but lie further apart (rows of a part of a larger image)
// is taken too; `rowStride` gives the pixels from one row to the next.
struct Int16Buffer {
  int16_t* data = nullptr;
  size_t size = 0;
  int64_t rowStride = 0;  // 2-D arrays: pixels from one row's start to the next
  py::array array;
};
Int16Buffer RequireInt16(const py::handle& obj, const std::string& what, bool writable,
                         bool spacedRows = false);

void BindVolume(py::module_& m);
void BindRaw(py::module_& m);
void BindViews(py::module_& m);
void BindAnnotations(py::module_& m);

}  // namespace tarvelin::python

#endif  // TARVELIN_PYTHON_BIND_H_
