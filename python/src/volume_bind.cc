// Volumes: opening files, wrapping numpy arrays, geometry, writing.
#include <pybind11/stl.h>

#include <cmath>
#include <cstring>
#include <string_view>
#include <filesystem>
#include <optional>
#include <utility>

#include "bind.h"
#include "io_internal.h"
#include "tarvelin/dicomweb.h"
#include "tarvelin/display.h"
#include "tarvelin/io.h"
#include "tarvelin/phantom.h"
#include "tarvelin/resample.h"

namespace tarvelin::python {

namespace {

using toolkit::Mat3;
using toolkit::Vec3;
using toolkit::Volume;

// Without this helper pybind11 would convert the array type to a list; a tuple shows Python
// callers that the value cannot be edited in place.
py::tuple Tuple3(const Vec3& v) { return py::make_tuple(v[0], v[1], v[2]); }

// The voxels as a numpy (slices, rows, columns) array sharing the volume's
// memory; `owner` (the Python Volume) stays alive as long as the array does.
py::array VoxelArray(PyVolume& pv, py::handle owner) {
  // The strides are spelled out because numpy lists the slowest axis first while the volume's size
  // is (columns, rows, slices). For 4 columns and 3 rows of int16, neighbouring voxels are 2 bytes
  // apart, rows 8 and slices 24.
  Volume& v = pv.volume;
  const auto& s = v.size();
  // Widened to ssize_t before the multiplication, so the slice stride of a large volume is not
  // computed in 32 bits.
  const py::ssize_t w = s[0], h = s[1], d = s[2];
  const py::ssize_t item = sizeof(int16_t);
  // Giving `owner` as the base makes numpy borrow the memory and hold a reference to the Volume,
  // instead of copying the voxels.
  py::array a(py::dtype::of<int16_t>(), {d, h, w}, {w * h * item, w * item, item},
              v.data(), owner);
  // A volume over a read-only array stays read-only.
  if (pv.keep && py::isinstance<py::array>(pv.keep) &&
      !pv.keep.cast<py::array>().writeable())
    py::detail::array_proxy(a.ptr())->flags &= ~py::detail::npy_api::NPY_ARRAY_WRITEABLE_;
  return a;
}

// Returns its input once each component has proved finite; CheckGeometry uses it for the check
// alone. `what` names the argument in the message.
Vec3 Finite3(const std::array<double, 3>& v, const char* what) {
  for (double x : v)
    if (!std::isfinite(x)) throw py::value_error(std::string(what) + " must be finite numbers");
  return v;
}

// Spacing, origin and direction as the planners need them: finite, spacing
// positive, direction columns of unit length and independent.
void CheckGeometry(const Vec3& spacing, const Vec3& origin, const Mat3& dir) {
  // The test !(x > 0) also catches NaN, and isfinite catches infinity.
  for (double x : spacing)
    if (!(x > 0) || !std::isfinite(x))
      throw py::value_error("spacing must be finite and positive, got (" +
                            std::to_string(spacing[0]) + ", " + std::to_string(spacing[1]) +
                            ", " + std::to_string(spacing[2]) + ")");
  Finite3(origin, "origin");
  for (const auto& row : dir) Finite3(row, "direction");
  // The axes are columns, so the row index varies in the inner loop. A column (0.6, 0.8, 0) has
  // length 1 and passes; (1, 0.01, 0) has length of about 1.00005, which is outside the tolerance
  // of 1e-6.
  for (int c = 0; c < 3; ++c) {
    double n = 0;
    for (int r = 0; r < 3; ++r) n += dir[r][c] * dir[r][c];
    if (std::fabs(std::sqrt(n) - 1) > 1e-6)
      throw py::value_error("direction columns must be unit vectors (column " +
                            std::to_string(c) + " has length " + std::to_string(std::sqrt(n)) +
                            ")");
  }
  // Unit length does not rule out two equal or coplanar columns, for which the determinant is 0
  // and the matrix has no inverse. The absolute value is compared, so left-handed axes are
  // accepted, and so are axes that are not perpendicular.
  const double det = dir[0][0] * (dir[1][1] * dir[2][2] - dir[1][2] * dir[2][1]) -
                     dir[0][1] * (dir[1][0] * dir[2][2] - dir[1][2] * dir[2][0]) +
                     dir[0][2] * (dir[1][0] * dir[2][1] - dir[1][1] * dir[2][0]);
  if (std::fabs(det) < 1e-6) throw py::value_error("direction columns must be independent");
}

// Turns numpy's (slices, rows, columns) into the toolkit's (columns, rows, slices), refusing empty
// arrays and dimensions that do not fit in 32 bits.
std::array<int32_t, 3> SizeOf(const py::array& a) {
  if (a.ndim() != 3)
    throw py::value_error("a volume array must have 3 dimensions (slices, rows, columns), not " +
                          std::to_string(a.ndim()));
  std::array<int32_t, 3> size{};
  for (int n = 0; n < 3; ++n) {
    // Indexing with 2 - n reverses the order: an array of shape (40, 512, 256) gives the size
    // {256, 512, 40}.
    const py::ssize_t e = a.shape(2 - n);
    // Tested in the wide type, before the cast to int32_t below could cut the value short.
    if (e < 1 || e > INT32_MAX)
      throw py::value_error("volume array dimensions must be between 1 and 2147483647, got " +
                            std::string(py::str(py::tuple(py::cast(std::vector<py::ssize_t>(
                                a.shape(), a.shape() + 3))))));
    size[size_t(n)] = int32_t(e);
  }
  return size;
}

// Wraps a caller's array as a Volume without copying. The dtype, the shape and the geometry are
// checked before the view is built, so a refused argument leaves nothing behind.
std::shared_ptr<PyVolume> ViewOf(const py::object& obj, const Vec3& spacing, const Vec3& origin,
                                 const Mat3& direction) {
  // The false means that a writable array is not required; VoxelArray later carries the read-only
  // state over to the arrays it returns.
  const Int16Buffer b = RequireInt16(obj, "the volume array", false);
  const std::array<int32_t, 3> size = SizeOf(b.array);
  CheckGeometry(spacing, origin, direction);
  auto pv = std::make_shared<PyVolume>();
  pv->volume = Volume::View(b.data, size, spacing, origin, direction);
  // The volume only borrows b.data, so this reference must last as long as the volume does;
  // without it numpy could free the voxels while they are still in use. VoxelArray also reads the
  // writeable flag from it.
  pv->keep = b.array;
  return pv;
}

// Patient position of a continuous index: across the slice the spacing, along
// the stack the real slice positions (linear between two slices, the end gap
// beyond the first or last), so a stack with uneven gaps puts every slice
// where its file says it is.
Vec3 IndexToWorld(const Volume& v, double i, double j, double k) {
  if (!std::isfinite(i) || !std::isfinite(j) || !std::isfinite(k))
    throw py::value_error("index_to_world needs finite indices (i, j, k)");
  double z = k * v.spacing()[2];
  if (!v.slicePositions().empty() && v.slices() > 1) {
    const int32_t k0 = int32_t(std::clamp(std::floor(k), 0.0, double(v.slices() - 2)));
    const double z0 = v.slicePosition(k0);
    z = z0 + (k - k0) * (v.slicePosition(k0 + 1) - z0);
  }
  return v.indexToPhysical({i, j, z / v.spacing()[2]});
}

// The volume as NIfTI can hold it: uneven slice gaps resampled to even
// spacing at the real positions, as WriteNifti does before it writes (the
// same test, the same resampling); nullopt when the slices are already
// even. `note` says what was done, in the writer's words.
std::optional<Volume> EvenSlices(const Volume& v, std::string& note) {
  if (v.slicePositions().empty() || v.slices() < 2) return std::nullopt;
  std::vector<double> pos;
  for (int32_t k = 0; k < v.slices(); ++k) pos.push_back(v.slicePosition(k));
  const double mean = pos.back() / double(v.slices() - 1);
  bool uneven = false;
  for (size_t k = 0; k < pos.size(); ++k)
    uneven = uneven || std::fabs(pos[k] - double(k) * mean) > 1e-4;
  if (!uneven) return std::nullopt;
  Volume even = toolkit::io_detail::ResampleToEvenSpacing(v, 2, pos);
  char buf[200];
  std::snprintf(buf, sizeof buf,
                "uneven slice gaps resampled to %d even slices %.3f mm apart (NIfTI cannot store "
                "slice positions)",
                int(even.slices()), even.spacing()[2]);
  note = buf;
  even.acquisition = v.acquisition;
  even.notes = v.notes;
  return even;
}

// The series at a DICOMweb address as QIDO-RS lists them: a study's in the
// order open(address, series=index) numbers them, every study's for a
// server root (one search per study), the series itself for a series
// address.
// With `query` (a server root only), the series of the studies it matches.
py::list ListAddress(const std::string& text, const toolkit::dicomweb::StudyQuery& query = {}) {
  namespace dw = toolkit::dicomweb;
  std::vector<dw::SeriesRecord> found;
  dw::Address at;
  {
    py::gil_scoped_release release;
    at = dw::ParseAddress(text);
    const dw::ClientOptions options = dw::OptionsFromEnvironment();
    dw::Address study = at;
    study.series.clear();
    // A study's own listing says when the server has no such study.
    const dw::Listing listing = dw::List(study, options, query);
    std::vector<std::pair<std::string, std::vector<dw::SeriesRecord>>> studies;
    if (at.study.empty()) {
      dw::Client client(at, options);
      for (const dw::StudyRecord& s : listing.studies) studies.emplace_back(s.uid, client.searchSeries(s.uid));
    } else {
      studies.emplace_back(at.study, listing.series);
    }
    for (auto& [uid, series] : studies)
      for (dw::SeriesRecord& s : series) {
        if (s.studyUid.empty()) s.studyUid = uid;
        if (!at.isSeries() || s.uid == at.series) found.push_back(std::move(s));
      }
    if (at.isSeries() && found.empty())
      throw toolkit::InputError("DICOMweb " + at.str() + ": no such series on the server");
  }
  py::list out;
  for (const dw::SeriesRecord& s : found) {
    dw::Address a = at;
    a.study = s.studyUid;
    a.series = s.uid;
    py::dict d;
    d["uid"] = s.uid;
    d["modality"] = s.modality;
    d["description"] = s.description;
    d["number"] = s.number;
    d["images"] = s.instances < 0 ? py::object(py::none()) : py::object(py::int_(s.instances));
    d["study_uid"] = s.studyUid;
    d["address"] = a.str();
    out.append(d);
  }
  return out;
}

// Wraps a volume that brings its own voxels, moving it instead of copying. `keep` is not set, as
// there is no numpy array to hold on to.
std::shared_ptr<PyVolume> Hold(Volume&& v) {
  auto pv = std::make_shared<PyVolume>();
  pv->volume = std::move(v);
  return pv;
}

std::shared_ptr<PyVolume> Open(const py::object& pathLike, const std::string& series, int32_t volume,
                               std::optional<std::array<int64_t, 3>> rawSize,
                               const std::string& rawType, const Vec3& rawSpacing,
                               const std::string& rawEndian, uint64_t rawHeader) {
  toolkit::InputOptions in;
  in.path = py::str(py::module_::import("os").attr("fspath")(pathLike));
  in.series = series;
  if (volume < 0) throw py::value_error("volume must be 0 or more, not " + std::to_string(volume));
  in.volume = volume;
  if (rawSize) {
    toolkit::RawOptions r;
    for (size_t i = 0; i < 3; ++i) {
      const int64_t n = (*rawSize)[i];
      if (n < 1 || n > INT32_MAX)
        throw py::value_error("raw_size values must be between 1 and 2147483647");
      r.size[i] = int32_t(n);
    }
    r.type = rawType;
    if (rawEndian != "little" && rawEndian != "big")
      throw py::value_error("raw_endian must be 'little' or 'big', not '" + rawEndian + "'");
    r.bigEndian = rawEndian == "big";
    for (double s : rawSpacing)
      if (!(s > 0) || !std::isfinite(s))
        throw py::value_error("raw_spacing must be finite and positive");
    r.spacing = rawSpacing;
    r.headerBytes = rawHeader;
    in.raw = r;
  }
  Volume v;
  {
    py::gil_scoped_release release;
    v = toolkit::dicomweb::OpenInput(in);  // a file, a folder or a DICOMweb address
  }
  return Hold(std::move(v));
}

// Writes the volume as NIfTI or as a DICOM series. An explicit format wins over the path; an empty
// one is worked out from the path. The DICOM options are used in the DICOM branch alone.
void Write(const PyVolume& pv, const py::object& pathLike, const std::string& format,
           const toolkit::DicomWriteOptions& dicom) {
  const std::string path = py::str(py::module_::import("os").attr("fspath")(pathLike));
  std::string kind = format;
  if (kind.empty()) {
    const auto ends = [&](const char* s) {
      // A case-sensitive suffix test; the length check comes first because a path shorter than the
      // suffix would make the subtraction wrap around.
      const std::string suffix = s;
      return path.size() >= suffix.size() &&
             path.compare(path.size() - suffix.size(), suffix.size(), suffix) == 0;
    };
    // With an error_code, is_directory reports a missing or unreadable path as false instead of
    // throwing, so such a path ends in the message below. The suffix is tried first, so a
    // directory whose name ends in .nii counts as a NIfTI path.
    std::error_code ec;
    if (ends(".nii") || ends(".nii.gz"))
      kind = "nifti";
    else if (std::filesystem::is_directory(path, ec))
      kind = "dicom";
    else
      throw py::value_error(path +
                            ": cannot tell the format; write a .nii or .nii.gz file, or a DICOM "
                            "series into an existing directory (format='dicom')");
  }
  // Both writers and the check of the format name run without the GIL. An unknown name therefore
  // throws a standard C++ exception, which pybind11 turns into a ValueError after the lock has
  // been taken back.
  py::gil_scoped_release release;
  if (kind == "nifti")
    toolkit::WriteNifti(pv.volume, path);
  else if (kind == "dicom")
    toolkit::WriteDicomSeries(pv.volume, path, dicom);
  else
    throw std::invalid_argument("unknown format '" + kind + "' (nifti or dicom)");
}

// STOW-RS of `pv`'s slices as a derived series of `source` (its study,
// frame of reference, patient, rescale and modality): what the command's
// export -o ADDRESS stores. (series address, accepted, refused).
py::tuple Store(const PyVolume& pv, const std::string& address, const PyVolume& source,
                const std::string& description, const std::string& derivation, int32_t seriesNumber) {
  namespace dw = toolkit::dicomweb;
  toolkit::DerivedSeriesOptions d;
  d.description = description;
  d.derivation = derivation;
  d.seriesNumber = seriesNumber;
  d.sliceThickness = pv.volume.spacing()[2];
  dw::StoredSeries s;
  {
    py::gil_scoped_release release;
    const dw::Address to = dw::ParseAddress(address);
    s = dw::StoreDerivedSeries(source.volume, dw::SlicePlanes(pv.volume), d, to, dw::OptionsFromEnvironment());
  }
  return py::make_tuple(s.address.str(), s.result.accepted, s.result.refused);
}

}  // namespace

void BindVolume(py::module_& m) {
  // The holder is a shared_ptr because ViewOf, Hold and the unpickling function return one; the
  // holder type and those return types have to agree.
  py::class_<PyVolume, std::shared_ptr<PyVolume>> cls(m, "Volume", R"doc(
A volume of int16 voxels with its patient geometry.

Voxel (i, j, k) - column i, row j, slice k - lies at
origin + direction @ (spacing * (i, j, k)) in patient coordinates (mm, LPS
as in DICOM). ``array`` is the voxels as a numpy (slices, rows, columns)
array that shares the volume's memory.
)doc");
  cls.def_static("_view", &ViewOf, py::arg("array"), py::arg("spacing"), py::arg("origin"),
                 py::arg("direction"),
                 "A volume over a C-contiguous int16 (slices, rows, columns) array, no copy.")
      .def_property_readonly(
          "array", [](py::object self) { return VoxelArray(self.cast<PyVolume&>(), self); },
          "The voxels as a numpy int16 (slices, rows, columns) array; no copy.")
      .def_property_readonly(
          "shape",
          [](const PyVolume& p) {
            const auto& s = p.volume.size();
            return py::make_tuple(s[2], s[1], s[0]);
          },
          "(slices, rows, columns), the shape of ``array``.")
      .def_property_readonly(
          "size",
          [](const PyVolume& p) {
            const auto& s = p.volume.size();
            return py::make_tuple(s[0], s[1], s[2]);
          },
          "(columns, rows, slices).")
      .def_property_readonly(
          "spacing", [](const PyVolume& p) { return Tuple3(p.volume.spacing()); },
          "Voxel spacing in mm along (i, j, k): columns, rows, slices.")
      .def_property_readonly(
          "origin", [](const PyVolume& p) { return Tuple3(p.volume.origin()); },
          "Patient position (LPS, mm) of the centre of voxel (0, 0, 0).")
      .def_property_readonly(
          "direction",
          [](const PyVolume& p) {
            const Mat3& d = p.volume.direction();
            return py::make_tuple(Tuple3(d[0]), Tuple3(d[1]), Tuple3(d[2]));
          },
          "Direction cosines: column c is the unit LPS direction of axis c (i, j, k).")
      .def_property_readonly(
          "slice_positions",
          [](const PyVolume& p) {
            std::vector<double> z(size_t(std::max(p.volume.slices(), 0)));
            for (int32_t k = 0; k < p.volume.slices(); ++k) z[size_t(k)] = p.volume.slicePosition(k);
            return py::tuple(py::cast(z));
          },
          "Position of each slice along the stack axis, mm from slice 0 (uneven gaps kept).")
      .def_property_readonly(
          "notes", [](const PyVolume& p) { return p.volume.notes; },
          "What was done to the data while reading it (reorientation, conversion, ...).")
      .def_property_readonly(
          "acquisition",
          [](const PyVolume& p) {
            const toolkit::Acquisition& a = p.volume.acquisition;
            py::dict d;
            d["modality"] = a.modality;
            d["hounsfield"] = a.hounsfield;
            d["window"] = a.voiWidth > 0 ? py::object(py::make_tuple(a.voiWidth, a.voiLevel))
                                         : py::object(py::none());
            d["rescale"] = py::make_tuple(a.rescaleSlope, a.rescaleIntercept);
            d["series_uid"] = a.seriesUid;
            d["series_description"] = a.seriesDescription;
            d["gantry_tilt"] = a.gantryTilt;
            d["volume_count"] = a.volumeCount;
            d["volume_index"] = a.volumeIndex;
            d["volume_labels"] = a.volumeLabels;
            d["study_uid"] = a.studyUid;
            d["frame_of_reference_uid"] = a.frameOfReferenceUid;
            d["patient_id"] = a.patientId;
            d["patient_name"] = a.patientName;
            return d;
          },
          "What the file says about the acquisition: modality, hounsfield, window "
          "(width, level) or None, rescale (slope, intercept), series_uid, "
          "series_description, gantry_tilt, volume_count, volume_index, volume_labels "
          "(what tells each volume of a 4-D series apart: a time, a cardiac phase, a "
          "b-value; empty when the file does not say), and for DICOM the study_uid, "
          "frame_of_reference_uid, patient_id and patient_name a derived series written "
          "from it keeps (empty otherwise).")
      .def(
          "_default_window",
          [](const PyVolume& p) {
            std::string why;
            toolkit::Window w;
            {
              py::gil_scoped_release release;
              w = toolkit::DefaultWindow(p.volume, &why);
            }
            return py::make_tuple(w.width, w.level, why);
          },
          "(width, level, why): the window the command shows this volume with by default "
          "(the file's own, the brain preset for CT in HU, else automatic).")
      .def(
          "_auto_window",
          [](const PyVolume& p) {
            toolkit::Window w;
            {
              py::gil_scoped_release release;
              w = toolkit::AutoWindow(p.volume);
            }
            return py::make_tuple(w.width, w.level);
          },
          "(width, level) from the histogram: 0.5th to 99.5th percentile inside the body.")
      .def(
          "_index_to_world",
          [](const PyVolume& p, double i, double j, double k) {
            return Tuple3(IndexToWorld(p.volume, i, j, k));
          },
          py::arg("i"), py::arg("j"), py::arg("k"),
          "Patient position (LPS, mm) of the continuous voxel index (i, j, k).")
      .def(
          "_even_slices",
          [](const PyVolume& p) -> py::object {
            std::string note;
            std::optional<Volume> even;
            {
              py::gil_scoped_release release;
              even = EvenSlices(p.volume, note);
            }
            if (!even) return py::none();
            return py::make_tuple(Hold(std::move(*even)), note);
          },
          "(volume resampled to even slice spacing, note), or None when the slices are even.")
      .def(
          "_resample_to_patient",
          [](const PyVolume& p, std::optional<int16_t> fill, std::optional<Vec3> spacing,
             int threads) {
            toolkit::ResampleOptions o;
            o.fill = fill;
            if (spacing) o.spacing = *spacing;
            if (threads < 1 || threads > 256) throw py::value_error("threads must be 1 to 256");
            o.threads = threads;
            Volume v;
            {
              py::gil_scoped_release release;
              v = toolkit::ResampleToPatient(p.volume, o);
            }
            return Hold(std::move(v));
          },
          py::arg("fill") = py::none(), py::arg("spacing") = py::none(), py::arg("threads") = 1,
          "A new volume on patient-aligned axes (identity direction) covering this one's "
          "bounding box, resampled by the library as the command's --resample-to-patient does; "
          "fill defaults to -1000 for Hounsfield units, else the smallest voxel. "
          "ValueError when the result would be too large.")
      .def(py::pickle(
          // An owned copy of the voxels with every attribute: volumes travel
          // to Dask workers and other processes whole.
          [](const PyVolume& p) {
            const Volume& v = p.volume;
            const toolkit::Acquisition& a = v.acquisition;
            py::bytes voxels(reinterpret_cast<const char*>(v.data()),
                             v.voxelCount() * sizeof(int16_t));
            py::tuple acq = py::make_tuple(a.modality, a.hounsfield, a.voiWidth, a.voiLevel,
                                           a.rescaleSlope, a.rescaleIntercept, a.seriesUid,
                                           a.seriesDescription, a.gantryTilt, a.shearX,
                                           a.shearY, a.volumeCount, a.volumeIndex,
                                           a.volumeLabels, a.studyUid, a.frameOfReferenceUid,
                                           a.patientName, a.patientId);
            return py::make_tuple(voxels, v.size(), v.spacing(), v.origin(), v.direction(),
                                  v.slicePositions(), v.notes, p.phantom, acq);
          },
          [](const py::tuple& t) {
            if (t.size() != 9) throw py::value_error("not a pickled tarvelin.Volume");
            const auto size = t[1].cast<std::array<int32_t, 3>>();
            Volume v(size, t[2].cast<Vec3>(), t[3].cast<Vec3>(), t[4].cast<Mat3>());
            const std::string_view bytes = t[0].cast<py::bytes>();
            if (bytes.size() != v.voxelCount() * sizeof(int16_t))
              throw py::value_error("pickled tarvelin.Volume: voxel data of the wrong size");
            std::memcpy(v.data(), bytes.data(), bytes.size());
            v.setSlicePositions(t[5].cast<std::vector<double>>());
            v.notes = t[6].cast<std::vector<std::string>>();
            py::tuple acq = t[8].cast<py::tuple>();
            toolkit::Acquisition& a = v.acquisition;
            a.modality = acq[0].cast<std::string>();
            a.hounsfield = acq[1].cast<bool>();
            a.voiWidth = acq[2].cast<double>();
            a.voiLevel = acq[3].cast<double>();
            a.rescaleSlope = acq[4].cast<double>();
            a.rescaleIntercept = acq[5].cast<double>();
            a.seriesUid = acq[6].cast<std::string>();
            a.seriesDescription = acq[7].cast<std::string>();
            a.gantryTilt = acq[8].cast<double>();
            a.shearX = acq[9].cast<double>();
            a.shearY = acq[10].cast<double>();
            a.volumeCount = acq[11].cast<int32_t>();
            a.volumeIndex = acq[12].cast<int32_t>();
            if (acq.size() > 13) a.volumeLabels = acq[13].cast<std::vector<std::string>>();
            if (acq.size() >= 18) {  // the study and patient (older pickles have none)
              a.studyUid = acq[14].cast<std::string>();
              a.frameOfReferenceUid = acq[15].cast<std::string>();
              a.patientName = acq[16].cast<std::string>();
              a.patientId = acq[17].cast<std::string>();
            }
            auto pv = Hold(std::move(v));
            pv->phantom = t[7].cast<bool>();
            return pv;
          }))
      .def("__repr__", [](const PyVolume& p) {
        const auto& s = p.volume.size();
        const Vec3& sp = p.volume.spacing();
        return "<tarvelin.Volume " + std::to_string(s[0]) + " x " + std::to_string(s[1]) +
               " x " + std::to_string(s[2]) + " voxels, spacing " +
               std::string(py::str(Tuple3(sp))) + " mm>";
      });

  m.def("_open", &Open, py::arg("path"), py::arg("series") = "", py::arg("volume") = 0,
        py::arg("raw_size") = py::none(),
        py::arg("raw_type") = "int16", py::arg("raw_spacing") = Vec3{1, 1, 1},
        py::arg("raw_endian") = "little", py::arg("raw_header") = 0);
  m.def("_phantom", [](std::optional<std::array<int32_t, 3>> size) {
    toolkit::PhantomOptions p;
    if (size) {
      for (int32_t n : *size)
        if (n < 2 || n > 1024) throw py::value_error("phantom size values must be 2 to 1024");
      p.size = *size;
      // The command's rule: keep the physical extent of the default phantom.
      p.spacing = {0.9 * 256 / p.size[0], 0.9 * 256 / p.size[1], 1.5 * 160 / p.size[2]};
    }
    toolkit::Volume v;
    {
      py::gil_scoped_release release;
      v = toolkit::MakePhantom(p);
    }
    auto pv = Hold(std::move(v));
    pv->phantom = true;
    return pv;
  }, py::arg("size") = py::none());

  m.def("list_series", [](const py::object& pathLike) {
    const std::string path = py::str(py::module_::import("os").attr("fspath")(pathLike));
    if (toolkit::dicomweb::LooksLikeAddress(path)) return ListAddress(path);
    std::vector<toolkit::SeriesInfo> list;
    {
      py::gil_scoped_release release;
      list = toolkit::ListDicomSeries(path);
    }
    py::list out;
    for (const auto& s : list) {
      py::dict d;
      d["uid"] = s.uid;
      d["modality"] = s.modality;
      d["description"] = s.description;
      d["number"] = s.number;
      d["images"] = s.images;
      d["columns"] = s.columns;
      d["rows"] = s.rows;
      out.append(d);
    }
    return out;
  }, py::arg("path"), R"doc(
Every DICOM image series in a file or folder (searched recursively), in the
order ``tarvelin.open(path, series=index)`` numbers them: dicts with uid,
modality, description, number, images, columns, rows. OSError when there is
no DICOM image. For a DICOMweb address, the series QIDO-RS lists: dicts with
uid, modality, description, number, images, study_uid and address.
)doc");

  py::class_<toolkit::DicomWriteOptions>(m, "_DicomWriteOptions")
      .def(py::init<>())
      .def_readwrite("series_uid", &toolkit::DicomWriteOptions::seriesUid)
      .def_readwrite("series_number", &toolkit::DicomWriteOptions::seriesNumber)
      .def_readwrite("description", &toolkit::DicomWriteOptions::description)
      .def_readwrite("modality", &toolkit::DicomWriteOptions::modality)
      .def_readwrite("slope", &toolkit::DicomWriteOptions::slope)
      .def_readwrite("intercept", &toolkit::DicomWriteOptions::intercept)
      .def_readwrite("transfer_syntax", &toolkit::DicomWriteOptions::transferSyntax);
  m.def("_write", &Write, py::arg("volume"), py::arg("path"), py::arg("format"),
        py::arg("dicom"));

  m.def("_search_series", [](const std::string& server, const std::string& patientId, const std::string& studyDate,
                             const std::string& modality, int32_t limit) {
    toolkit::dicomweb::StudyQuery q;
    q.patientId = patientId;
    q.studyDate = studyDate;
    q.modality = modality;
    q.limit = limit;
    if (!toolkit::dicomweb::ParseAddress(server).study.empty())
      throw py::value_error("a QIDO-RS search takes the server's root address, not " + server);
    return ListAddress(server, q);
  }, py::arg("server"), py::arg("patient_id"), py::arg("study_date"), py::arg("modality"), py::arg("limit"));
  m.def("_is_address", [](const std::string& text) { return toolkit::dicomweb::LooksLikeAddress(text); });
  m.def("_store", &Store, py::arg("volume"), py::arg("address"), py::arg("source"),
        py::arg("description"), py::arg("derivation"), py::arg("series_number"));

  m.def("_canonical", [](const PyVolume& p) {
    const Volume& v = p.volume;
    Volume owned(v.size(), v.spacing(), v.origin(), v.direction());
    std::copy(v.voxels().begin(), v.voxels().end(), owned.voxels().begin());
    owned.notes = v.notes;
    {
      py::gil_scoped_release release;
      toolkit::io_detail::Canonicalize(owned);
    }
    return Hold(std::move(owned));
  }, "An owned copy reoriented to the canonical axial stack, as the readers do.");
}

}  // namespace tarvelin::python
