// tarvelin.raw: the eleven exports on numpy buffers, always through the
// toolkit's checked calls.
//
// Parameter blocks arrive packed by tarvelin/raw.py exactly as the C header
// lays them out (head, then its entries); the block's own count field must
// not ask for more entries than were packed, so no call reads past a block.
// The buffers are C-contiguous int16 arrays passed at their first voxel, so
// each extent is [0, size). Every call is checked before it runs and runs
// without the GIL; a call that makes its output or intermediate buffer is
// checked against the extent that buffer will have before it is made, so a
// refused call allocates nothing.
#include <pybind11/stl.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <optional>
#include <string_view>
#include <vector>

#include "bind.h"
#include "tarvelin.h"
#include "tarvelin/check.h"

namespace tarvelin::python {

namespace {

using toolkit::Access;
using toolkit::Buffer;
using toolkit::Extent;

// A parameter block copied into 4-byte aligned storage.
template <class Head>
class Block {
 public:
  Block(const py::bytes& packed, const char* name, size_t entrySize,
        int32_t (*count)(const Head&)) {
    const std::string_view bytes = packed;
    if (bytes.size() < sizeof(Head))
      throw py::value_error(std::string(name) + ": parameter block of " +
                            std::to_string(bytes.size()) + " bytes is shorter than its " +
                            std::to_string(sizeof(Head)) + "-byte head");
    storage_.assign((bytes.size() + 3) / 4, 0u);
    std::memcpy(storage_.data(), bytes.data(), bytes.size());
    if (count && entrySize) {
      const int64_t want = std::max<int32_t>(count(*get()), 0);
      const int64_t have = int64_t((bytes.size() - sizeof(Head)) / entrySize);
      if (want > have)
        throw py::value_error(std::string(name) + ": the block asks for " + std::to_string(want) +
                              " entries but holds " + std::to_string(have));
    }
  }
  const Head* get() const { return reinterpret_cast<const Head*>(storage_.data()); }
  const Head& operator*() const { return *get(); }

 private:
  std::vector<uint32_t> storage_;
};

// One past the highest voxel a call writes or reads in buffer `b` (0 when it
// touches none).
int64_t VoxelsNeeded(const std::vector<Access>& accesses, Buffer b) {
  int64_t n = 0;
  for (const Access& a : accesses)
    if (a.buffer == b) n = std::max(n, a.last + 1);
  return n;
}

// The caller's output or intermediate array (writable int16, C-contiguous),
// if one is given.
std::optional<Int16Buffer> Given(const py::object& a, const char* what) {
  if (a.is_none()) return std::nullopt;
  return RequireInt16(a, what, true);
}

// The extent a buffer of the call will have: the caller's array, or a fresh
// one from voxel 0 that holds the `needed` voxels the call touches in it.
Extent Planned(const std::optional<Int16Buffer>& given, int64_t needed) {
  return given ? Extent(given->size) : Extent(size_t(needed));
}

// The output array: the caller's, or a new zeroed one of `shape` when there
// is enough room for the call in it, else a flat one of exactly the voxels
// written. numpy.zeros takes its pages zeroed from the system: voxels the
// call does not write (the rest of 512-voxel rows) cost nothing.
Int16Buffer Output(const std::optional<Int16Buffer>& given, int64_t needed,
                   std::vector<py::ssize_t> shape) {
  if (given) return *given;
  int64_t room = 1;
  for (py::ssize_t e : shape) room *= e;
  if (shape.empty() || room < needed) shape = {py::ssize_t(needed)};
  const py::object zeros = py::module_::import("numpy").attr("zeros");
  return RequireInt16(zeros(py::cast(shape), "int16"), "out", true);
}

// Natural shapes of a fresh output, when the block writes from voxel 0.
std::vector<py::ssize_t> MagZShape(const MprMagZParams& p) {
  if (p.dstOffset == 0 && p.dstPixelStep == 1 && p.dstRowStep == p.width && p.width > 0 &&
      p.rowCount > 0)
    return {p.rowCount, p.width};
  return {};
}
std::vector<py::ssize_t> ZoomShape(int32_t dstOffset, int32_t w, int32_t h) {
  if (dstOffset == 0 && w > 0 && h > 0) return {h, w};
  return {};
}
std::vector<py::ssize_t> OnePassShape(int32_t dstOffset, int32_t w, int32_t h) {
  if (dstOffset == 0 && w > 0 && w <= 512 && h > 0) return {h, 512};
  return {};
}

// Scratch for the intermediate image: the caller's or a private one.
struct Scratch {
  std::vector<int16_t> own;
  Int16Buffer given;
  int16_t* data = nullptr;
  size_t size = 0;
};
Scratch Tmp(const std::optional<Int16Buffer>& given, int64_t needed) {
  Scratch s;
  if (given) {
    s.given = *given;
    s.data = s.given.data;
    s.size = s.given.size;
  } else {
    s.own.assign(size_t(std::max<int64_t>(needed, 1)), 0);
    s.data = s.own.data();
    s.size = s.own.size();
  }
  return s;
}

int32_t MagZCount(const MprMagZParams& p) { return p.rowCount; }
template <class P>
int32_t ThroughCount(const P& p) {
  return p.throughSlice.rowCount;
}
template <class P>
int32_t HeightCount(const P& p) {
  return p.dstHeight;
}

py::array MagZ(const py::object& src, const py::bytes& packed, const py::object& out) {
  Block<MprMagZParams> b(packed, "MprMagZ", sizeof(SliceBlend), &MagZCount);
  const Int16Buffer s = RequireInt16(src, "src", false);
  const auto acc = toolkit::AccessesOf(*b);
  const auto given = Given(out, "out");
  const int64_t need = VoxelsNeeded(acc, Buffer::kDst);
  toolkit::Check("MprMagZ", acc, Planned(given, need), Extent(s.size));
  const Int16Buffer d = Output(given, need, MagZShape(*b));
  {
    py::gil_scoped_release release;
    toolkit::CheckedMprMagZ(d.data, Extent(d.size), s.data, Extent(s.size), b.get());
  }
  return d.array;
}

template <class P>
py::array TwoStage(const char* name, const py::object& vol, const py::bytes& packed,
                   const py::object& out, const py::object& tmp,
                   int32_t (*call)(int16_t*, Extent, int16_t*, Extent, const int16_t*, Extent,
                                   const P*)) {
  Block<P> b(packed, name, sizeof(SliceBlend), &ThroughCount<P>);
  const Int16Buffer v = RequireInt16(vol, "vol", false);
  const auto acc = toolkit::AccessesOf(*b);
  const auto givenOut = Given(out, "out"), givenTmp = Given(tmp, "tmp");
  const int64_t needOut = VoxelsNeeded(acc, Buffer::kDst), needTmp = VoxelsNeeded(acc, Buffer::kTmp);
  toolkit::CheckTwoStage(name, acc, Planned(givenOut, needOut), Planned(givenTmp, needTmp),
                         Extent(v.size));
  const Int16Buffer d = Output(givenOut, needOut, MagZShape((*b).throughSlice));
  Scratch t = Tmp(givenTmp, needTmp);
  {
    py::gil_scoped_release release;
    call(d.data, Extent(d.size), t.data, Extent(t.size), v.data, Extent(v.size), b.get());
  }
  return d.array;
}

template <class P, class E>
py::array OnePass(const char* name, const py::object& vol, const py::bytes& packed,
                  const py::object& out,
                  int32_t (*call)(int16_t*, Extent, const int16_t*, Extent, const P*)) {
  Block<P> b(packed, name, sizeof(E), &HeightCount<P>);
  const Int16Buffer v = RequireInt16(vol, "vol", false);
  const auto acc = toolkit::AccessesOf(*b);
  const auto given = Given(out, "out");
  const int64_t need = VoxelsNeeded(acc, Buffer::kDst);
  toolkit::Check(name, acc, Planned(given, need), {}, {}, Extent(v.size));
  const Int16Buffer d =
      Output(given, need, OnePassShape((*b).dstOffset, (*b).dstWidth, (*b).dstHeight));
  {
    py::gil_scoped_release release;
    call(d.data, Extent(d.size), v.data, Extent(v.size), b.get());
  }
  return d.array;
}

template <class P>
py::array Zoom(const char* name, const py::object& src, const py::bytes& packed,
               const py::object& out,
               int32_t (*call)(int16_t*, Extent, int16_t*, Extent, const P*)) {
  Block<P> b(packed, name, 0, nullptr);
  // The zooms write their two guard rows into the source.
  const Int16Buffer s = RequireInt16(src, "src (the zoom writes its guard rows)", true);
  const auto acc = toolkit::AccessesOf(*b);
  const auto given = Given(out, "out");
  const int64_t need = VoxelsNeeded(acc, Buffer::kDst);
  toolkit::Check(name, acc, Planned(given, need), Extent(s.size));
  const Int16Buffer d =
      Output(given, need, ZoomShape((*b).dstOffset, (*b).dstWidth, (*b).dstHeight));
  {
    py::gil_scoped_release release;
    call(d.data, Extent(d.size), s.data, Extent(s.size), b.get());
  }
  return d.array;
}

// Layout of the C records, for the packing code's own check.
template <class T>
py::dict Record(std::initializer_list<std::pair<const char*, size_t>> fields) {
  py::dict d;
  d["size"] = sizeof(T);
  py::list f;
  for (const auto& [n, off] : fields) f.append(py::make_tuple(n, off));
  d["fields"] = f;
  return d;
}

#define TARVELIN_FIELD(T, f) std::pair<const char*, size_t>{#f, offsetof(T, f)}

py::dict Layout() {
  py::dict d;
  d["SliceBlend"] = Record<SliceBlend>({TARVELIN_FIELD(SliceBlend, index),
                                        TARVELIN_FIELD(SliceBlend, weight)});
  d["MprMagZParams"] = Record<MprMagZParams>(
      {TARVELIN_FIELD(MprMagZParams, dstOffset), TARVELIN_FIELD(MprMagZParams, srcOffset),
       TARVELIN_FIELD(MprMagZParams, width), TARVELIN_FIELD(MprMagZParams, rowCount),
       TARVELIN_FIELD(MprMagZParams, dstPixelStep), TARVELIN_FIELD(MprMagZParams, dstRowStep)});
  d["MprSagiCoroParams"] = Record<MprSagiCoroParams>(
      {TARVELIN_FIELD(MprSagiCoroParams, tmpOffset), TARVELIN_FIELD(MprSagiCoroParams, volOffset),
       TARVELIN_FIELD(MprSagiCoroParams, sampleStep),
       TARVELIN_FIELD(MprSagiCoroParams, linesPerSlice),
       TARVELIN_FIELD(MprSagiCoroParams, sampleCount),
       TARVELIN_FIELD(MprSagiCoroParams, sliceCount),
       TARVELIN_FIELD(MprSagiCoroParams, throughSlice)});
  d["MprOblAxialParams"] = Record<MprOblAxialParams>(
      {TARVELIN_FIELD(MprOblAxialParams, tmpOffset), TARVELIN_FIELD(MprOblAxialParams, volOffset),
       TARVELIN_FIELD(MprOblAxialParams, reserved0),
       TARVELIN_FIELD(MprOblAxialParams, sliceWidth),
       TARVELIN_FIELD(MprOblAxialParams, sliceHeight),
       TARVELIN_FIELD(MprOblAxialParams, sampleCount),
       TARVELIN_FIELD(MprOblAxialParams, sliceCount), TARVELIN_FIELD(MprOblAxialParams, stepX),
       TARVELIN_FIELD(MprOblAxialParams, stepY), TARVELIN_FIELD(MprOblAxialParams, startX),
       TARVELIN_FIELD(MprOblAxialParams, startY),
       TARVELIN_FIELD(MprOblAxialParams, throughSlice)});
  d["MprOblSagiCoroParams"] = Record<MprOblSagiCoroParams>(
      {TARVELIN_FIELD(MprOblSagiCoroParams, dstOffset),
       TARVELIN_FIELD(MprOblSagiCoroParams, volOffset),
       TARVELIN_FIELD(MprOblSagiCoroParams, reserved0),
       TARVELIN_FIELD(MprOblSagiCoroParams, sliceWidth),
       TARVELIN_FIELD(MprOblSagiCoroParams, sliceHeight),
       TARVELIN_FIELD(MprOblSagiCoroParams, dstWidth),
       TARVELIN_FIELD(MprOblSagiCoroParams, dstHeight),
       TARVELIN_FIELD(MprOblSagiCoroParams, startX), TARVELIN_FIELD(MprOblSagiCoroParams, startY),
       TARVELIN_FIELD(MprOblSagiCoroParams, stepX), TARVELIN_FIELD(MprOblSagiCoroParams, stepY),
       TARVELIN_FIELD(MprOblSagiCoroParams, rowStepX),
       TARVELIN_FIELD(MprOblSagiCoroParams, rowStepY),
       TARVELIN_FIELD(MprOblSagiCoroParams, fillValue),
       TARVELIN_FIELD(MprOblSagiCoroParams, reserved1),
       TARVELIN_FIELD(MprOblSagiCoroParams, reserved2),
       TARVELIN_FIELD(MprOblSagiCoroParams, reserved3),
       TARVELIN_FIELD(MprOblSagiCoroParams, reserved4),
       TARVELIN_FIELD(MprOblSagiCoroParams, reserved5),
       TARVELIN_FIELD(MprOblSagiCoroParams, reserved6)});
  d["CurvePoint"] = Record<CurvePoint>(
      {TARVELIN_FIELD(CurvePoint, x), TARVELIN_FIELD(CurvePoint, xFraction),
       TARVELIN_FIELD(CurvePoint, y), TARVELIN_FIELD(CurvePoint, yFraction)});
  d["CurveMprAxialParams"] = Record<CurveMprAxialParams>(
      {TARVELIN_FIELD(CurveMprAxialParams, tmpOffset),
       TARVELIN_FIELD(CurveMprAxialParams, volOffset),
       TARVELIN_FIELD(CurveMprAxialParams, reserved0),
       TARVELIN_FIELD(CurveMprAxialParams, sliceWidth),
       TARVELIN_FIELD(CurveMprAxialParams, sliceHeight),
       TARVELIN_FIELD(CurveMprAxialParams, sampleCount),
       TARVELIN_FIELD(CurveMprAxialParams, sliceCount),
       TARVELIN_FIELD(CurveMprAxialParams, points),
       TARVELIN_FIELD(CurveMprAxialParams, throughSlice)});
  d["CurveBlendPoint"] = Record<CurveBlendPoint>(
      {TARVELIN_FIELD(CurveBlendPoint, slice), TARVELIN_FIELD(CurveBlendPoint, sliceWeight),
       TARVELIN_FIELD(CurveBlendPoint, line), TARVELIN_FIELD(CurveBlendPoint, lineWeight)});
  d["CurveMprSaCoParams"] = Record<CurveMprSaCoParams>(
      {TARVELIN_FIELD(CurveMprSaCoParams, dstOffset),
       TARVELIN_FIELD(CurveMprSaCoParams, volOffset),
       TARVELIN_FIELD(CurveMprSaCoParams, reserved0),
       TARVELIN_FIELD(CurveMprSaCoParams, sliceWidth),
       TARVELIN_FIELD(CurveMprSaCoParams, sliceHeight),
       TARVELIN_FIELD(CurveMprSaCoParams, dstWidth),
       TARVELIN_FIELD(CurveMprSaCoParams, dstHeight),
       TARVELIN_FIELD(CurveMprSaCoParams, sampleStride),
       TARVELIN_FIELD(CurveMprSaCoParams, lineStride),
       TARVELIN_FIELD(CurveMprSaCoParams, startPos), TARVELIN_FIELD(CurveMprSaCoParams, stepPos)});
  d["MprMagParams"] = Record<MprMagParams>(
      {TARVELIN_FIELD(MprMagParams, dstOffset), TARVELIN_FIELD(MprMagParams, srcOffset),
       TARVELIN_FIELD(MprMagParams, srcWidth), TARVELIN_FIELD(MprMagParams, srcHeight),
       TARVELIN_FIELD(MprMagParams, startX), TARVELIN_FIELD(MprMagParams, startY),
       TARVELIN_FIELD(MprMagParams, dstWidth), TARVELIN_FIELD(MprMagParams, dstHeight),
       TARVELIN_FIELD(MprMagParams, stepX), TARVELIN_FIELD(MprMagParams, stepY)});
  d["MprMagAParams"] = Record<MprMagAParams>(
      {TARVELIN_FIELD(MprMagAParams, dstOffset), TARVELIN_FIELD(MprMagAParams, srcOffset),
       TARVELIN_FIELD(MprMagAParams, srcWidth), TARVELIN_FIELD(MprMagAParams, srcHeight),
       TARVELIN_FIELD(MprMagAParams, startX), TARVELIN_FIELD(MprMagAParams, startY),
       TARVELIN_FIELD(MprMagAParams, dstWidth), TARVELIN_FIELD(MprMagAParams, dstHeight),
       TARVELIN_FIELD(MprMagAParams, stepX), TARVELIN_FIELD(MprMagAParams, stepY),
       TARVELIN_FIELD(MprMagAParams, fillValue)});
  return d;
}

#undef TARVELIN_FIELD

}  // namespace

void BindRaw(py::module_& m) {
  py::module_ r = m.def_submodule("_raw", "Checked calls of the eleven exports (see tarvelin.raw).");
  r.def("layout", &Layout, "Size and field offsets of each parameter record.");
  r.def("mpr_mag_z", &MagZ, py::arg("src"), py::arg("block"), py::arg("out"));
  r.def(
      "mpr_sagi_coro",
      [](const py::object& vol, const py::bytes& b, const py::object& out, const py::object& tmp) {
        return TwoStage<MprSagiCoroParams>("MprSagiCoro", vol, b, out, tmp,
                                           &toolkit::CheckedMprSagiCoro);
      },
      py::arg("vol"), py::arg("block"), py::arg("out"), py::arg("tmp"));
  r.def(
      "mpr_obl_axial",
      [](const py::object& vol, const py::bytes& b, const py::object& out, const py::object& tmp) {
        return TwoStage<MprOblAxialParams>("MprOblAxial", vol, b, out, tmp,
                                           &toolkit::CheckedMprOblAxial);
      },
      py::arg("vol"), py::arg("block"), py::arg("out"), py::arg("tmp"));
  r.def(
      "curve_mpr_axial",
      [](const py::object& vol, const py::bytes& b, const py::object& out, const py::object& tmp) {
        return TwoStage<CurveMprAxialParams>("CurveMprAxial", vol, b, out, tmp,
                                             &toolkit::CheckedCurveMprAxial);
      },
      py::arg("vol"), py::arg("block"), py::arg("out"), py::arg("tmp"));
  r.def(
      "mpr_obl_sagi_coro",
      [](const py::object& vol, const py::bytes& b, const py::object& out) {
        return OnePass<MprOblSagiCoroParams, SliceBlend>("MprOblSagiCoro", vol, b, out,
                                                         &toolkit::CheckedMprOblSagiCoro);
      },
      py::arg("vol"), py::arg("block"), py::arg("out"));
  r.def(
      "curve_mpr_sa_co",
      [](const py::object& vol, const py::bytes& b, const py::object& out) {
        return OnePass<CurveMprSaCoParams, CurveBlendPoint>("CurveMprSaCo", vol, b, out,
                                                            &toolkit::CheckedCurveMprSaCo);
      },
      py::arg("vol"), py::arg("block"), py::arg("out"));
  r.def(
      "mpr_mag",
      [](const py::object& src, const py::bytes& b, const py::object& out) {
        return Zoom<MprMagParams>("MprMag", src, b, out, &toolkit::CheckedMprMag);
      },
      py::arg("src"), py::arg("block"), py::arg("out"));
  r.def(
      "mpr_mag_a",
      [](const py::object& src, const py::bytes& b, const py::object& out) {
        return Zoom<MprMagAParams>("MprMagA", src, b, out, &toolkit::CheckedMprMagA);
      },
      py::arg("src"), py::arg("block"), py::arg("out"));
  r.def(
      "mem_clear",
      [](const py::object& dst, int32_t dstOffset, int32_t width, int32_t height,
         int32_t dstPitch, int32_t value) {
        const Int16Buffer d = RequireInt16(dst, "dst", true);
        py::gil_scoped_release release;
        toolkit::CheckedMemClear(d.data, Extent(d.size), dstOffset, width, height, dstPitch,
                                 value);
      },
      py::arg("dst"), py::arg("dst_offset"), py::arg("width"), py::arg("height"),
      py::arg("dst_pitch"), py::arg("value"));
  r.def(
      "mem_to_mem",
      [](const py::object& dst, const py::object& src, int32_t dstOffset, int32_t srcOffset,
         int32_t dstPitch, int32_t srcPitch, int32_t width, int32_t height) {
        const Int16Buffer d = RequireInt16(dst, "dst", true);
        const Int16Buffer s = RequireInt16(src, "src", false);
        py::gil_scoped_release release;
        toolkit::CheckedMemToMem(d.data, Extent(d.size), s.data, Extent(s.size), dstOffset,
                                 srcOffset, dstPitch, srcPitch, width, height);
      },
      py::arg("dst"), py::arg("src"), py::arg("dst_offset"), py::arg("src_offset"),
      py::arg("dst_pitch"), py::arg("src_pitch"), py::arg("width"), py::arg("height"));
  r.def(
      "mem_to_mem_t",
      [](const py::object& dst, const py::object& src, int32_t dstOffset, int32_t srcOffset,
         int32_t dstPitch, int32_t srcPitch, int32_t width, int32_t height,
         int32_t srcElementStep, int32_t srcRowStep) {
        const Int16Buffer d = RequireInt16(dst, "dst", true);
        const Int16Buffer s = RequireInt16(src, "src", false);
        py::gil_scoped_release release;
        toolkit::CheckedMemToMemT(d.data, Extent(d.size), s.data, Extent(s.size), dstOffset,
                                  srcOffset, dstPitch, srcPitch, width, height, srcElementStep,
                                  srcRowStep);
      },
      py::arg("dst"), py::arg("src"), py::arg("dst_offset"), py::arg("src_offset"),
      py::arg("dst_pitch"), py::arg("src_pitch"), py::arg("width"), py::arg("height"),
      py::arg("src_element_step"), py::arg("src_row_step"));
}

}  // namespace tarvelin::python
