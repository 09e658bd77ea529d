"""The eleven exports of libtarvelin on numpy buffers, always checked.

Every function here goes through the host toolkit's checked call: before
anything is read or written, the exact voxel ranges the call touches are
compared with the buffers, and a call that would leave one raises
``ValueError`` with the toolkit's one-line message naming the buffer, the
parameters and the range, e.g.::

    MprMag: writes src voxels [65536, 66047] (srcWidth, srcHeight: guard rows)
    outside the buffer [0, 65536)

Buffers are C-contiguous int16 numpy arrays of any shape, taken as flat
voxel arrays from their first voxel (offsets, pitches and steps count voxels,
as in the C interface). Other dtypes and strided arrays are refused, never
read wrongly. The imaging calls return their output array: pass ``out=`` to
write into an existing one (no allocation); without it a zeroed array is
made, shaped (rows, columns) when the block writes from voxel 0 (rows of 512
for the one-pass reformats), else flat. The two-stage reformats take an
optional ``tmp=`` intermediate buffer. A buffer the call makes is checked
for before it is made: a refused call allocates nothing. Calls run without
the GIL.

Parameter records mirror the C records field for field in snake case
(``dstOffset`` is ``dst_offset``); trailing entries are lists of tuples or
(n, 2) / (n, 4) integer arrays. A count field left at ``None``
(``row_count``, ``dst_height``) is the number of entries given; a count
larger than the entries given is refused.
"""

from __future__ import annotations

import dataclasses as _dataclasses
import functools as _functools
import struct as _struct
import typing as _typing
from dataclasses import dataclass as _dataclass, field as _field

import numpy as _np

if _typing.TYPE_CHECKING:  # names of annotations only, not of the module
    import numpy as np
    from typing import Any, Optional, Sequence

from . import _tarvelin

_raw = _tarvelin._raw

_INT32 = (-(2**31), 2**31 - 1)
_INT16 = (-(2**15), 2**15 - 1)

__all__ = [
    "MprMagZParams", "MprSagiCoroParams", "MprOblAxialParams", "MprOblSagiCoroParams",
    "CurveMprAxialParams", "CurveMprSaCoParams", "MprMagParams", "MprMagAParams",
    "CURVE_POINTS", "mpr_mag_z", "mpr_sagi_coro", "mpr_obl_axial", "mpr_obl_sagi_coro",
    "curve_mpr_axial", "curve_mpr_sa_co", "mpr_mag", "mpr_mag_a", "mem_clear", "mem_to_mem",
    "mem_to_mem_t",
]

CURVE_POINTS = 513
"""Points in a CurveMprAxialParams record, whatever sample_count is."""


def _int32(name: str, v: Any) -> int:
    if isinstance(v, bool) or not isinstance(v, (int, _np.integer)):
        raise TypeError(f"{name} must be an integer, not {type(v).__name__}")
    v = int(v)
    if not _INT32[0] <= v <= _INT32[1]:
        raise ValueError(f"{name} = {v} does not fit 32 bits")
    return v


def _entries(name: str, rows: Any, width: int) -> np.ndarray:
    """Trailing records as an (n, width) int16 array (range-checked)."""
    a = _np.asarray(rows if rows is not None else [], dtype=_np.int64)
    if a.size == 0:
        return _np.zeros((0, width), dtype=_np.int16)
    if a.ndim != 2 or a.shape[1] != width:
        raise ValueError(f"{name} must be a sequence of {width}-tuples of int16 values")
    if a.min() < _INT16[0] or a.max() > _INT16[1]:
        raise ValueError(f"{name} values must fit int16")
    return a.astype(_np.int16)


@_functools.lru_cache(maxsize=None)
def _field_names(cls: type) -> tuple:
    """A parameter class's field names, once per class (not a fresh tuple of fields per call)."""
    return tuple(f.name for f in _dataclasses.fields(cls))


def _pack_ints(rec: Any, names: Sequence[str]) -> bytes:
    values = [_int32(n, getattr(rec, n)) for n in names]
    return _struct.pack(f"={len(values)}i", *values)


@_dataclass
class MprMagZParams:
    """Through-slice blend (MprMagZ): ``blends`` are (index, weight) pairs, weight in 64ths."""

    dst_offset: int = 0
    src_offset: int = 0
    width: int = 0
    row_count: Optional[int] = None
    dst_pixel_step: int = 1
    dst_row_step: int = 0
    blends: Any = _field(default_factory=list)

    def _head(self) -> bytes:
        entries = _entries("blends", self.blends, 2)
        count = len(entries) if self.row_count is None else self.row_count
        head = _struct.pack("=6i", _int32("dst_offset", self.dst_offset),
                           _int32("src_offset", self.src_offset), _int32("width", self.width),
                           _int32("row_count", count), _int32("dst_pixel_step", self.dst_pixel_step),
                           _int32("dst_row_step", self.dst_row_step))
        return head, entries

    def pack(self) -> bytes:
        """The block as the C export receives it: head, then the blends."""
        head, entries = self._head()
        return head + entries.tobytes()


def _through(rec: Any) -> tuple[bytes, bytes]:
    ts = rec.through_slice
    if not isinstance(ts, MprMagZParams):
        raise TypeError("through_slice must be a MprMagZParams")
    head, entries = ts._head()
    return head, entries.tobytes()


@_dataclass
class MprSagiCoroParams:
    """Sagittal/coronal plane (MprSagiCoro); the blends belong to ``through_slice``."""

    tmp_offset: int = 0
    vol_offset: int = 0
    sample_step: int = 1
    lines_per_slice: int = 0
    sample_count: int = 0
    slice_count: int = 0
    through_slice: MprMagZParams = _field(default_factory=MprMagZParams)

    def pack(self) -> bytes:
        head, tail = _through(self)
        return _pack_ints(self, ("tmp_offset", "vol_offset", "sample_step", "lines_per_slice",
                                 "sample_count", "slice_count")) + head + tail


@_dataclass
class MprOblAxialParams:
    """Oblique in-slice line through every slice (MprOblAxial); Fixed12 steps and starts."""

    tmp_offset: int = 0
    vol_offset: int = 0
    reserved0: int = 0
    slice_width: int = 0
    slice_height: int = 0
    sample_count: int = 0
    slice_count: int = 0
    step_x: int = 0
    step_y: int = 0
    start_x: int = 0
    start_y: int = 0
    through_slice: MprMagZParams = _field(default_factory=MprMagZParams)

    def pack(self) -> bytes:
        head, tail = _through(self)
        return _pack_ints(self, ("tmp_offset", "vol_offset", "reserved0", "slice_width",
                                 "slice_height", "sample_count", "slice_count", "step_x",
                                 "step_y", "start_x", "start_y")) + head + tail



def _pack_rows(rec, name, rows, width):
    """A one-pass block: its head (every field but the last; dst_height, when
    None, is the number of rows) followed by one entry of `width` int16 per row."""
    entries = _entries(name, rows, width)
    if rec.dst_height is None:
        rec = _dataclasses.replace(rec, dst_height=len(entries))
    return _pack_ints(rec, _field_names(type(rec))[:-1]) + entries.tobytes()

@_dataclass
class MprOblSagiCoroParams:
    """Plane tilted across slices (MprOblSagiCoro); ``blends`` one (slice, weight) per row."""

    dst_offset: int = 0
    vol_offset: int = 0
    reserved0: int = 0
    slice_width: int = 0
    slice_height: int = 0
    dst_width: int = 0
    dst_height: Optional[int] = None
    start_x: int = 0
    start_y: int = 0
    step_x: int = 0
    step_y: int = 0
    row_step_x: int = 0
    row_step_y: int = 0
    fill_value: int = 0
    reserved1: int = 0
    reserved2: int = 0
    reserved3: int = 0
    reserved4: int = 0
    reserved5: int = 0
    reserved6: int = 0
    blends: Any = _field(default_factory=list)

    def pack(self) -> bytes:
        return _pack_rows(self, "blends", self.blends, 2)


@_dataclass
class CurveMprAxialParams:
    """Curve through every slice (CurveMprAxial): up to 513 (x, x_fraction, y, y_fraction) points."""

    tmp_offset: int = 0
    vol_offset: int = 0
    reserved0: int = 0
    slice_width: int = 0
    slice_height: int = 0
    sample_count: int = 0
    slice_count: int = 0
    points: Any = _field(default_factory=list)
    through_slice: MprMagZParams = _field(default_factory=MprMagZParams)

    def pack(self) -> bytes:
        pts = _entries("points", self.points, 4)
        if len(pts) > CURVE_POINTS:
            raise ValueError(f"points: at most {CURVE_POINTS}, not {len(pts)}")
        full = _np.zeros((CURVE_POINTS, 4), dtype=_np.int16)
        full[: len(pts)] = pts
        head, tail = _through(self)
        return (_pack_ints(self, ("tmp_offset", "vol_offset", "reserved0", "slice_width",
                                  "slice_height", "sample_count", "slice_count"))
                + full.tobytes() + head + tail)


@_dataclass
class CurveMprSaCoParams:
    """Curved plane across slices (CurveMprSaCo): one (slice, slice_weight, line, line_weight) per row."""

    dst_offset: int = 0
    vol_offset: int = 0
    reserved0: int = 0
    slice_width: int = 0
    slice_height: int = 0
    dst_width: int = 0
    dst_height: Optional[int] = None
    sample_stride: int = 1
    line_stride: int = 0
    start_pos: int = 0
    step_pos: int = 0
    points: Any = _field(default_factory=list)

    def pack(self) -> bytes:
        return _pack_rows(self, "points", self.points, 4)


@_dataclass
class MprMagParams:
    """Bilinear zoom/pan/mirror of one slice (MprMag); Fixed12 starts and steps."""

    dst_offset: int = 0
    src_offset: int = 0
    src_width: int = 0
    src_height: int = 0
    start_x: int = 0
    start_y: int = 0
    dst_width: int = 0
    dst_height: int = 0
    step_x: int = 4096
    step_y: int = 4096

    def pack(self) -> bytes:
        return _pack_ints(self, _field_names(type(self)))


@_dataclass
class MprMagAParams(MprMagParams):
    """MprMag with ``fill_value`` outside the slice (MprMagA)."""

    fill_value: int = 0


def _vol(v: Any) -> Any:
    return v.array if isinstance(v, _tarvelin.Volume) else v


def _check(params: Any, kind: type) -> bytes:
    if not isinstance(params, kind):
        raise TypeError(f"params must be a {kind.__name__}, not {type(params).__name__}")
    return params.pack()


def mpr_mag_z(src: np.ndarray, params: MprMagZParams, out: Optional[np.ndarray] = None) -> np.ndarray:
    """MprMagZ: blend neighbouring rows of ``src`` in 64ths into ``out``."""
    return _raw.mpr_mag_z(src, _check(params, MprMagZParams), out)


def mpr_sagi_coro(vol: Any, params: MprSagiCoroParams, out: Optional[np.ndarray] = None,
                  tmp: Optional[np.ndarray] = None) -> np.ndarray:
    """MprSagiCoro: a line of every slice into ``tmp``, then the through-slice blend."""
    return _raw.mpr_sagi_coro(_vol(vol), _check(params, MprSagiCoroParams), out, tmp)


def mpr_obl_axial(vol: Any, params: MprOblAxialParams, out: Optional[np.ndarray] = None,
                  tmp: Optional[np.ndarray] = None) -> np.ndarray:
    """MprOblAxial: an oblique in-slice line of every slice, then the through-slice blend."""
    return _raw.mpr_obl_axial(_vol(vol), _check(params, MprOblAxialParams), out, tmp)


def mpr_obl_sagi_coro(vol: Any, params: MprOblSagiCoroParams,
                      out: Optional[np.ndarray] = None) -> np.ndarray:
    """MprOblSagiCoro: a plane tilted across slices, rows 512 voxels apart."""
    return _raw.mpr_obl_sagi_coro(_vol(vol), _check(params, MprOblSagiCoroParams), out)


def curve_mpr_axial(vol: Any, params: CurveMprAxialParams, out: Optional[np.ndarray] = None,
                    tmp: Optional[np.ndarray] = None) -> np.ndarray:
    """CurveMprAxial: up to 513 curve points in every slice, then the through-slice blend."""
    return _raw.curve_mpr_axial(_vol(vol), _check(params, CurveMprAxialParams), out, tmp)


def curve_mpr_sa_co(vol: Any, params: CurveMprSaCoParams,
                    out: Optional[np.ndarray] = None) -> np.ndarray:
    """CurveMprSaCo: a curved plane across slices and lines, rows 512 voxels apart."""
    return _raw.curve_mpr_sa_co(_vol(vol), _check(params, CurveMprSaCoParams), out)


def mpr_mag(src: np.ndarray, params: MprMagParams, out: Optional[np.ndarray] = None) -> np.ndarray:
    """MprMag: bilinear zoom of a slice; ``src`` holds the slice and its two guard rows (written)."""
    if type(params) is not MprMagParams:
        raise TypeError(f"params must be a MprMagParams, not {type(params).__name__}")
    return _raw.mpr_mag(src, params.pack(), out)


def mpr_mag_a(src: np.ndarray, params: MprMagAParams, out: Optional[np.ndarray] = None) -> np.ndarray:
    """MprMagA: MprMag with the fill value outside the slice."""
    return _raw.mpr_mag_a(src, _check(params, MprMagAParams), out)


def mem_clear(dst: np.ndarray, dst_offset: int, width: int, height: int, dst_pitch: int,
              value: int) -> None:
    """MemClear: fill ``height`` rows of ``width`` voxels, ``dst_pitch`` apart, with ``value``."""
    _raw.mem_clear(dst, _int32("dst_offset", dst_offset), _int32("width", width),
                   _int32("height", height), _int32("dst_pitch", dst_pitch), _int32("value", value))


def mem_to_mem(dst: np.ndarray, src: np.ndarray, dst_offset: int, src_offset: int,
               dst_pitch: int, src_pitch: int, width: int, height: int) -> None:
    """MemToMem: copy a strided rectangle, rows in order, voxels in ascending order."""
    _raw.mem_to_mem(dst, src, _int32("dst_offset", dst_offset), _int32("src_offset", src_offset),
                    _int32("dst_pitch", dst_pitch), _int32("src_pitch", src_pitch),
                    _int32("width", width), _int32("height", height))


def mem_to_mem_t(dst: np.ndarray, src: np.ndarray, dst_offset: int, src_offset: int,
                 dst_pitch: int, src_pitch: int, width: int, height: int,
                 src_element_step: int, src_row_step: int) -> None:
    """MemToMemT: copy from a source lattice (voxel n of line i at src_offset + i*src_row_step + n*src_element_step)."""
    _raw.mem_to_mem_t(dst, src, _int32("dst_offset", dst_offset), _int32("src_offset", src_offset),
                      _int32("dst_pitch", dst_pitch), _int32("src_pitch", src_pitch),
                      _int32("width", width), _int32("height", height),
                      _int32("src_element_step", src_element_step),
                      _int32("src_row_step", src_row_step))


def _check_layout() -> None:
    """The packed sizes agree with the compiled records (run by the tests)."""
    lay = _raw.layout()
    sizes = {
        "MprMagZParams": len(MprMagZParams().pack()),
        "MprSagiCoroParams": len(MprSagiCoroParams().pack()),
        "MprOblAxialParams": len(MprOblAxialParams().pack()),
        "MprOblSagiCoroParams": len(MprOblSagiCoroParams().pack()),
        "CurveMprAxialParams": len(CurveMprAxialParams().pack()),
        "CurveMprSaCoParams": len(CurveMprSaCoParams().pack()),
        "MprMagParams": len(MprMagParams().pack()),
        "MprMagAParams": len(MprMagAParams().pack()),
    }
    for name, n in sizes.items():
        if lay[name]["size"] != n:
            raise AssertionError(f"{name}: packed {n} bytes, the C record has {lay[name]['size']}")


del annotations  # the __future__ feature: not a name of this module
