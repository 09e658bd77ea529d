"""Tarvelin from Python: bit-exact views of int16 CT/MR volumes on numpy arrays.

    import tarvelin
    vol = tarvelin.open("ct/")                     # DICOM folder, .nii(.gz), .nrrd, .mha/.mhd
    sag = tarvelin.render(vol, "sagittal", position=80.0)
    tarvelin.save_png(tarvelin.window(sag, "bone"), "sag.png")

Views have the options and defaults of the ``tarvelin render`` command and are
identical to its pixels. Positions are millimetres from the centre of voxel
(0, 0, 0) along the volume's axes; geometry (spacing, origin, direction) is
given along (i, j, k) = (columns, rows, slices), while ``vol.array`` is indexed
[slice, row, column]. Errors: ValueError for parameters and views the toolkit
refuses (IndexError for a series or volume index past the last), OSError for
files that cannot be read or written, TypeError for arrays of the wrong kind
and unknown keywords, each with one line. PNGs carry the command's orientation letters and
scale bar (``annotations=False`` drops them) and, without a window, the
volume's default window or, without a volume, the view's own automatic one.
``tarvelin.raw`` has the eleven exports with checked calls; ``tarvelin.batch``
maps renders over many studies with Dask.
"""

from __future__ import annotations

import builtins as _builtins
import os as _os
import typing as _typing
import warnings as _warnings

import numpy as _np

from . import _tarvelin
from ._tarvelin import Volume, ViewGeometry
from ._views import View

if _typing.TYPE_CHECKING:  # names of annotations only, not of the package
    import numpy as np
    from typing import Any, Optional, Sequence, Union

__version__: str = _tarvelin.__version__

__all__ = ["Volume", "View", "ViewGeometry", "open", "list_series", "phantom", "write", "render",
           "read_curve", "window", "save_png", "raw", "batch", "__version__"]

_tarvelin._set_view_type(View)

_IDENTITY = ((1.0, 0.0, 0.0), (0.0, 1.0, 0.0), (0.0, 0.0, 1.0))


def _path_of(path: Any, what: str) -> str:
    """A path from a str, os.PathLike or an open file object."""
    if hasattr(path, "read") or hasattr(path, "write"):
        if getattr(path, "closed", False):
            raise ValueError(f"{what}: the file object is closed")
        name = getattr(path, "name", None)
        if not isinstance(name, (str, bytes, _os.PathLike)):
            raise TypeError(f"{what}: a file object without a file name; pass its path")
        path = name
    try:
        p = _os.fsdecode(_os.fspath(path))
    except TypeError:
        raise TypeError(f"{what}: path must be a str or os.PathLike, not {type(path).__name__}") from None
    if not p:
        raise ValueError(f"{what}: empty path")
    return p


def open(path: Any, series: Union[None, int, str] = None, volume: Optional[int] = None, *,
         raw_size: Optional[Sequence[int]] = None, raw_type: str = "int16",
         raw_spacing: Sequence[float] = (1.0, 1.0, 1.0), raw_endian: str = "little",
         raw_header: int = 0, resample_to_patient: bool = False) -> Volume:
    """Open a volume: a DICOM file or folder, NIfTI-1/2 (.nii, .nii.gz), NRRD
    (.nrrd, .nhdr), MetaImage (.mha, .mhd), or raw voxels with ``raw_size``
    (columns, rows, slices), ``raw_type``, ``raw_spacing``, ``raw_endian`` and
    ``raw_header`` (bytes to skip), as the command reads them; or a DICOMweb
    address (``http(s)://host/prefix/studies/{study}/series/{series}``, or a
    study with ``series``), retrieved with WADO-RS as the command retrieves it,
    with the credentials of TARVELIN_DICOMWEB_AUTH or TARVELIN_DICOMWEB_AUTH_FILE
    (docs/pacs.md).

    ``series`` picks a DICOM series by 0-based index or Series Instance UID.
    ``volume`` picks one volume of a 4-D input (0, the first, by default). Voxels become int16 and the volume is
    reoriented to the canonical axial stack (``notes`` says what was done).
    ``resample_to_patient`` resamples an oblique volume onto patient-aligned
    axes (``Volume.resample_to_patient``), as the command's --resample-to-patient.
    Raises OSError with a one-line message when the input cannot be read;
    a series that the folder does not hold raises IndexError (an index past
    the last) or ValueError (a UID), and a volume past the last IndexError,
    with the same message.
    """
    p = _path_of(path, "tarvelin.open")
    if series is not None and not isinstance(series, (int, str)) or isinstance(series, bool):
        raise TypeError("series must be an index (int) or a Series Instance UID (str)")
    index = 0 if volume is None else int(volume)

    def read(index: int) -> Volume:
        return _tarvelin._open(p, "" if series is None else str(series), index,
                               None if raw_size is None else tuple(int(n) for n in raw_size),
                               raw_type, tuple(float(s) for s in raw_spacing), raw_endian,
                               int(raw_header))

    try:
        v = read(index)
    except OSError as e:
        if series is not None:
            _refuse_unknown_series(p, series, e)
        if index > 0:
            _refuse_missing_volume(read, index, e)
        raise
    return v.resample_to_patient(threads=min(8, _os.cpu_count() or 1)) if resample_to_patient else v


def _refuse_unknown_series(path: str, series: Union[int, str], error: OSError) -> None:
    """Raises IndexError or ValueError (the reader's message) when the failed open
    asked for a series that ``path`` does not hold: a bad argument, not an I/O
    error. Returns when the series exists or there is none to choose from, so
    that the reader's OSError stands."""
    try:
        found = _tarvelin.list_series(path)
    except OSError:
        return
    text = str(series)
    if any(s["uid"] == text for s in found):
        return
    # The reader takes a UID first, then a decimal index.
    if text.isdigit() and int(text) < len(found):
        return
    if isinstance(series, int):
        raise IndexError(str(error)) from None
    raise ValueError(str(error)) from None


def _refuse_missing_volume(read: Any, index: int, error: OSError) -> None:
    """Raises IndexError (the reader's message) when the failed open asked for a
    volume past the last of an input that opens as its first volume (read
    again only now, on the way out). Returns when even that fails, so that the
    reader's OSError stands."""
    try:
        count = read(0).acquisition["volume_count"]
    except OSError:
        return
    if index >= count:
        raise IndexError(str(error)) from None


def list_series(path: Any) -> list[dict[str, Any]]:
    """Every DICOM image series in a file or folder (searched recursively), in
    the order ``tarvelin.open(path, series=index)`` numbers them: dicts with
    uid, modality, description, number, images, columns, rows. OSError when
    there is no DICOM image. For a DICOMweb address, what QIDO-RS lists: a
    study's series (in the order ``open(address, series=index)`` numbers
    them), every study's for the server root, or the one series of a series
    address; dicts with uid, modality, description, number, images (None when
    the server does not count them), study_uid and address (which ``open``
    takes)."""
    return _tarvelin.list_series(_path_of(path, "tarvelin.list_series"))


def phantom(size: Optional[Sequence[int]] = None) -> Volume:
    """The built-in synthetic CT head (256 x 256 x 160 voxels of 0.9 x 0.9 x 1.5 mm),
    the command's input when it has no --input; ``size`` (x, y, z) keeps its
    physical extent at another resolution."""
    return _tarvelin._phantom(None if size is None else tuple(int(n) for n in size))


def _as_int16(a: np.ndarray, what: str) -> np.ndarray:
    """A C-contiguous int16 copy of ``a``; values that int16 cannot hold are refused."""
    if a.dtype == _np.int16:
        return _np.array(a, dtype=_np.int16, order="C", copy=True)
    if a.dtype.kind in "iub":
        if a.size and (a.min() < -32768 or a.max() > 32767):
            raise ValueError(f"{what}: values {a.min()}..{a.max()} do not fit int16")
        return _np.ascontiguousarray(a, dtype=_np.int16)
    if a.dtype.kind == "f":
        if a.size and not _np.isfinite(a).all():
            raise ValueError(f"{what}: NaN or infinite values cannot become int16")
        r = _np.trunc(a + _np.copysign(0.5, a))  # round half away from zero, as the readers do
        if r.size and (r.min() < -32768 or r.max() > 32767):
            raise ValueError(f"{what}: values {a.min()}..{a.max()} do not fit int16")
        return _np.ascontiguousarray(r, dtype=_np.int16)
    raise TypeError(f"{what}: cannot convert {a.dtype} voxels to int16")


def _vec3(v: Any, what: str) -> tuple[float, float, float]:
    a = _np.asarray(v, dtype=_np.float64)
    if a.shape != (3,):
        raise ValueError(f"{what} must be 3 numbers (x, y, z), got shape {a.shape}")
    if not _np.isfinite(a).all():
        raise ValueError(f"{what} must be finite numbers")
    return (float(a[0]), float(a[1]), float(a[2]))


def _mat3(m: Any) -> tuple:
    a = _np.asarray(m, dtype=_np.float64)
    if a.shape != (3, 3):
        raise ValueError(f"direction must be a 3 x 3 matrix, got shape {a.shape}")
    return tuple(tuple(float(x) for x in row) for row in a)


def _from_array(cls: type, a: Any, spacing: Sequence[float], origin: Sequence[float] = (0, 0, 0),
                direction: Any = _IDENTITY, copy: bool = False) -> Volume:
    """A volume over a numpy (slices, rows, columns) array.

    ``spacing`` (mm), ``origin`` (LPS mm of voxel (0, 0, 0)) and ``direction``
    (3 x 3, column c the unit LPS direction of axis c) are along (i, j, k) =
    (columns, rows, slices). With ``copy=False`` (default) the volume shares
    the array's memory - ``vol.array`` is the same data - and the array must be
    C-contiguous int16; anything else is refused with a message. With
    ``copy=True`` the voxels are copied and converted to int16 (floats rounded
    to nearest; values outside int16, NaN or infinity refused). The axes are
    kept as given (no reorientation).
    """
    if not isinstance(a, _np.ndarray):
        raise TypeError(f"Volume.from_array needs a numpy array, not {type(a).__name__}")
    if a.ndim != 3:
        raise ValueError(f"Volume.from_array needs a 3-D (slices, rows, columns) array, not "
                         f"{a.ndim}-D (shape {a.shape})")
    if copy:
        a = _as_int16(a, "Volume.from_array")
    elif a.dtype != _np.int16:
        raise TypeError(f"Volume.from_array: voxels must be int16, not {a.dtype} "
                        "(copy=True converts them)")
    elif not a.flags.c_contiguous:
        raise ValueError("Volume.from_array: the array is not C-contiguous (copy=True copies it)")
    sp = _vec3(spacing, "spacing")
    if min(sp) <= 0:
        raise ValueError(f"spacing must be positive, got {sp}")
    return _tarvelin.Volume._view(a, sp, _vec3(origin, "origin"), _mat3(direction))


_RAS_TO_LPS = _np.diag([-1.0, -1.0, 1.0])


def _from_nibabel(cls: type, img: Any, volume: int = 0) -> Volume:
    """A volume from a nibabel image (NIfTI, Analyze, MGH, ... with an affine).

    The affine's RAS coordinates become the toolkit's LPS; voxels are scaled
    by the image's slope and intercept, rounded to int16 (values outside int16
    are refused), and the volume is reoriented to the canonical axial stack as
    ``tarvelin.open`` does, so views do not depend on the stored axis order.
    ``volume`` picks the frame of a 4-D image.
    """
    affine = _np.asarray(img.affine, dtype=_np.float64)
    data = _np.asanyarray(img.dataobj)
    if data.ndim == 4:
        if not 0 <= volume < data.shape[3]:
            raise ValueError(f"volume {volume}: the image has {data.shape[3]} volumes")
        data = data[..., volume]
    elif volume != 0:
        raise ValueError(f"volume {volume}: the image is not 4-D")
    if data.ndim == 2:
        data = data[:, :, None]
    if data.ndim != 3:
        raise ValueError(f"Volume.from_nibabel needs a 3-D or 4-D image, not {data.ndim}-D")
    axes = _RAS_TO_LPS @ affine[:3, :3]
    spacing = _np.linalg.norm(axes, axis=0)
    if not _np.isfinite(axes).all() or (spacing <= 0).any():
        raise ValueError("Volume.from_nibabel: the image's affine has a zero or non-finite axis")
    origin = _RAS_TO_LPS @ affine[:3, 3]
    voxels = _as_int16(_np.transpose(data, (2, 1, 0)), "Volume.from_nibabel")
    v = _tarvelin.Volume._view(voxels, _vec3(spacing, "spacing"), _vec3(origin, "origin"),
                               _mat3(axes / spacing))
    return _tarvelin._canonical(v)


def _to_nibabel(self: Volume) -> Any:
    """The volume as a nibabel Nifti1Image (int16, RAS affine; a copy of the voxels).

    NIfTI spaces its slices evenly: a stack with uneven gaps (a DICOM series,
    ``slice_positions``) is resampled to even spacing at its real positions,
    exactly as ``tarvelin.write(vol, "x.nii.gz")`` does, with a warning that
    says so; both give the same voxels and affine."""
    import nibabel

    vol = self
    even = self._even_slices()
    if even is not None:
        vol, note = even
        _warnings.warn(f"Volume.to_nibabel: {note}", stacklevel=2)
    d = _np.asarray(vol.direction)
    affine = _np.eye(4)
    affine[:3, :3] = _RAS_TO_LPS @ d @ _np.diag(vol.spacing)
    affine[:3, 3] = _RAS_TO_LPS @ _np.asarray(vol.origin)
    img = nibabel.Nifti1Image(_np.ascontiguousarray(_np.transpose(vol.array, (2, 1, 0))), affine)
    img.set_sform(affine, code=1)
    img.set_qform(affine, code=1)
    return img


def _index_to_world(self: Volume, i: float, j: float, k: float) -> tuple[float, float, float]:
    """Patient position (LPS, mm) of the continuous voxel index (i, j, k):
    column i and row j at the pixel spacing, slice k at its real position
    (``slice_positions``; linear between two slices, the end gap beyond the
    first or last), so a stack with uneven gaps puts every slice where its
    DICOM file's Image Position (Patient) says."""
    return self._index_to_world(float(i), float(j), float(k))


def _default_window(self: Volume) -> tuple[float, float, str]:
    """(width, level, why): the window the command shows this volume with by
    default - the file's own (the median over the slices) unless it saturates
    most of the body, the brain preset for CT in HU, else automatic - and
    where it came from."""
    return self._default_window()


def _auto_window(self: Volume) -> tuple[float, float]:
    """(width, level) from the histogram: 0.5th to 99.5th percentile inside the body."""
    return self._auto_window()


def _resample_to_patient(self: Volume, fill: Optional[int] = None,
                         spacing: Optional[Sequence[float]] = None, threads: int = 1) -> Volume:
    """A new volume on patient-aligned axes (identity direction) covering this
    one's bounding box, resampled by the library as the command's
    --resample-to-patient does; ``fill`` defaults to -1000 for Hounsfield
    units, else the smallest voxel. ValueError when the result would be too large."""
    return self._resample_to_patient(fill, None if spacing is None else _vec3(spacing, "spacing"),
                                     int(threads))


_geometry_pixel_to_patient = ViewGeometry.pixel_to_patient
_geometry_to_json = ViewGeometry.to_json


def _pixel_to_patient(self: ViewGeometry, x: float, y: float) -> tuple[float, float, float]:
    """LPS position (mm) of the centre of pixel (column x, row y), by the view's
    own rule (per column or per row for the curved kinds, see ViewGeometry)."""
    return _geometry_pixel_to_patient(self, float(x), float(y))


def _to_json(self: ViewGeometry) -> str:
    """The geometry as the command's --geometry JSON file holds it."""
    return _geometry_to_json(self)


def _method(cls: type, name: str, fn: Any, wrap: Any = None) -> None:
    """Puts a Python function on a compiled class under its public name, so that
    it has a real signature and docstring."""
    fn.__name__ = name
    fn.__qualname__ = f"{cls.__name__}.{name}"
    setattr(cls, name, wrap(fn) if wrap else fn)


_method(Volume, "from_array", _from_array, classmethod)
_method(Volume, "from_nibabel", _from_nibabel, classmethod)
_method(Volume, "to_nibabel", _to_nibabel)
_method(Volume, "index_to_world", _index_to_world)
_method(Volume, "default_window", _default_window)
_method(Volume, "auto_window", _auto_window)
_method(Volume, "resample_to_patient", _resample_to_patient)
_method(ViewGeometry, "pixel_to_patient", _pixel_to_patient)
_method(ViewGeometry, "to_json", _to_json)


def write(volume: Volume, path: Any, format: Optional[str] = None, *, source: Optional[Volume] = None,
          **dicom: Any) -> Optional[str]:
    """Write a volume: NIfTI-1 for a .nii or .nii.gz path, or a DICOM series
    (one file per slice) into an existing directory (``format='dicom'``;
    keyword options series_uid, series_number, description, modality, slope,
    intercept, transfer_syntax: explicit-le, implicit-le, rle, jpeg-lossless,
    jpeg-ls-lossless). Raises OSError when the file cannot be written.

    To a DICOMweb address (the server root, or the study of ``source``),
    the slices are stored with STOW-RS as a derived series, the series the
    command's ``export -o ADDRESS`` stores: a new Series Instance UID in the
    study, frame of reference and patient of ``source`` (the volume itself
    when not given; a new study when it is not DICOM), with its rescale and
    modality; keyword options description (Series Description, default
    "Tarvelin derived series"), derivation (Derivation Description) and
    series_number (default 1001). Returns the new series' address, which
    ``open`` takes. OSError, one line, when the server did not keep every
    instance: how many it accepted and refused, with its reason codes."""
    if not isinstance(volume, Volume):
        raise TypeError(f"tarvelin.write needs a Volume, not {type(volume).__name__}")
    p = _path_of(path, "tarvelin.write")
    if _tarvelin._is_address(p):
        if format not in (None, "dicom"):
            raise ValueError(f"tarvelin.write: a DICOMweb address takes a DICOM series, not format={format!r}")
        if source is not None and not isinstance(source, Volume):
            raise TypeError(f"tarvelin.write: source must be a Volume, not {type(source).__name__}")
        opts = {"description": "Tarvelin derived series", "derivation": "", "series_number": 1001}
        for k, v in dicom.items():
            if k not in opts:
                raise TypeError(f"tarvelin.write: option {k!r} does not apply to a DICOMweb address "
                                "(description, derivation, series_number)")
            opts[k] = v
        address, _accepted, _refused = _tarvelin._store(
            volume, p, volume if source is None else source, str(opts["description"]),
            str(opts["derivation"]), int(opts["series_number"]))
        return address
    if source is not None:
        raise TypeError("tarvelin.write: source= applies to a DICOMweb address only")
    opts = _tarvelin._DicomWriteOptions()
    for k, v in dicom.items():
        if not hasattr(opts, k):
            raise TypeError(f"tarvelin.write: unknown option {k!r}")
        setattr(opts, k, v)
    _tarvelin._write(volume, p, format or "", opts)
    return None


def read_curve(path: Any) -> tuple[list[tuple[float, float, float]], Optional[str]]:
    """Centreline points from a file, as the command's --curve-file reads them:
    one point per line ("x y z" or "x,y,z", '#' starts a comment) or a JSON
    markups file (Slicer's). Returns (points, frame): frame is "lps" or "ras"
    when the file names its coordinate system, else None. Pass them on as
    ``render(vol, "straightened", curve3d=points, coords=frame or "lps")``.
    ValueError names the line or entry at fault; OSError when unreadable."""
    p = _path_of(path, "tarvelin.read_curve")
    with _builtins.open(p, "rb") as f:
        text = f.read().decode("utf-8", errors="replace")
    points, frame = _tarvelin._parse_curve(text)
    return [tuple(pt) for pt in points], (frame.lower() or None)


def _binding_doc(fn: Any) -> str:
    """A compiled function's docstring without the signature lines pybind11 puts first."""
    doc = fn.__doc__ or ""
    return doc.split("\n\n", 1)[1].strip() if "\n\n" in doc else doc.strip()


def render(volume: Volume, view: str = "axial", *, position: Optional[float] = None,
           center: Optional[Sequence[float]] = None, angle: Optional[float] = None,
           tilt: float = 30.0, normal: Optional[Sequence[float]] = None,
           curve: Optional[Sequence[Sequence[float]]] = None, zoom: float = 1.0,
           size: Optional[Sequence[int]] = None, mirror_x: bool = False, mirror_y: bool = False,
           fill: int = -1000, unbounded: bool = False, slab: float = 0.0, slab_mode: str = "mip",
           threads: int = 1, checked: bool = True, coords: str = "lps",
           at: Optional[Sequence[float]] = None,
           curve3d: Optional[Sequence[Sequence[float]]] = None, rotate: float = 0.0,
           arc: Optional[float] = None, out: Optional[np.ndarray] = None) -> View:
    return _tarvelin.render(volume, view, position=position, center=center, angle=angle,
                            tilt=tilt, normal=normal, curve=curve, zoom=zoom, size=size,
                            mirror_x=mirror_x, mirror_y=mirror_y, fill=fill, unbounded=unbounded,
                            slab=slab, slab_mode=slab_mode, threads=threads, checked=checked,
                            coords=coords, at=at, curve3d=curve3d, rotate=rotate, arc=arc, out=out)


render.__doc__ = _binding_doc(_tarvelin.render)  # one text, kept beside the binding


def _windowed(image: Any, window: Any, volume: Optional[Volume]) -> np.ndarray:
    if window is None:
        window = "auto" if volume is None else "default"
    g = _tarvelin.window(image, window, volume=volume)
    geometry = getattr(image, "geometry", None)
    if geometry is not None:  # the picture still lies where the view does
        g = g.view(View)
        g.geometry = geometry
    return g


def window(image: np.ndarray, window: Union[None, str, Sequence[float]] = None, *,
           volume: Optional[Volume] = None) -> np.ndarray:
    """Map an int16 view to a uint8 image: 'brain' (80/40), 'bone' (1800/400),
    'lung' (1500/-600), 'soft' (400/40), 'WIDTH,LEVEL', (width, level) in HU,
    'auto' (the histogram window of ``volume`` as the command's --window auto,
    or of the image's own pixels without it) or 'default' (``volume``'s
    default window, the command's choice without --window).
    Not given (None): 'default' with ``volume``, else the view's own
    automatic window ('auto' on its pixels), whatever the data.
    Values at or below level - width/2 give 0, at or above level + width/2
    give 255, linear between (rounded to nearest), as the command writes them.
    A View's geometry goes with the result (a uint8 View), so that
    ``save_png`` can annotate it."""
    return _windowed(image, window, volume)


def save_png(image: np.ndarray, path: Any, window: Union[None, str, Sequence[float]] = None, *,
             volume: Optional[Volume] = None, annotations: bool = True) -> None:
    """Write an 8-bit grey PNG atomically (a failed write leaves no file).

    A uint8 image is written as it is; an int16 view is windowed first with
    ``window`` (as in tarvelin.window; not given: the volume's default
    window with ``volume``, as the command does, else the view's own
    automatic window). A view that carries its geometry (from ``render``, or
    ``window`` of one) gets the command's orientation letters and scale bar
    unless ``annotations=False``; a plain array has none to draw."""
    p = _path_of(path, "tarvelin.save_png")
    if isinstance(image, _np.ndarray) and image.ndim == 2:
        # From the shape alone, before windowing or annotating copies it.
        _tarvelin._check_png_size(image.shape[1], image.shape[0])
    if isinstance(image, _np.ndarray) and image.dtype == _np.int16:
        image = _windowed(image, window, volume)
    elif window is not None:
        raise TypeError("save_png: window= applies to int16 views only")
    g = getattr(image, "geometry", None)
    if annotations and g is not None:
        lists = [[] if x is None else x for x in (g.column_origins, g.row_origins, g.row_directions)]
        image = _tarvelin._annotate(image, g.kind, g.row_direction, g.column_direction, *lists,
                                    g.spacing_x)
    _tarvelin.save_png(image, p)


from . import batch, raw  # noqa: E402  (need the names above)

del annotations  # the __future__ feature: not a name of the package
