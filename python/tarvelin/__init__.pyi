from os import PathLike
from typing import Any, Optional, Sequence, Tuple, Union

import numpy as np

from . import batch as batch, raw as raw

__version__: str

_Path = Union[str, bytes, PathLike, Any]
_Vec3 = Tuple[float, float, float]

class ViewGeometry:
    """Where a rendered view lies in the patient (LPS, mm)."""
    kind: str
    width: int
    height: int
    spacing_x: float
    spacing_y: float
    origin: _Vec3
    row_direction: _Vec3
    column_direction: _Vec3
    column_origins: Optional[np.ndarray]
    row_origins: Optional[np.ndarray]
    row_directions: Optional[np.ndarray]
    slab: Optional[str]
    def pixel_to_patient(self, x: float, y: float) -> _Vec3:
        """LPS position of the centre of pixel (column x, row y)."""
    def to_json(self) -> str:
        """The geometry as the command's --geometry JSON."""

class View(np.ndarray):
    """A rendered view: int16 (rows, columns) pixels with their patient geometry."""
    geometry: Optional[ViewGeometry]
    @property
    def kind(self) -> Optional[str]: ...
    @property
    def pixel_spacing(self) -> Optional[Tuple[float, float]]: ...
    @property
    def origin(self) -> Optional[_Vec3]: ...
    @property
    def row_direction(self) -> Optional[_Vec3]: ...
    @property
    def column_direction(self) -> Optional[_Vec3]: ...
    @property
    def slab(self) -> Optional[str]: ...
    def pixel_to_patient(self, x: float, y: float) -> _Vec3: ...

class Volume:
    """int16 voxels with patient geometry (LPS mm); ``array`` is a zero-copy (slices, rows, columns) view."""
    @property
    def array(self) -> np.ndarray: ...
    @property
    def shape(self) -> Tuple[int, int, int]: ...
    @property
    def size(self) -> Tuple[int, int, int]: ...
    @property
    def spacing(self) -> _Vec3: ...
    @property
    def origin(self) -> _Vec3: ...
    @property
    def direction(self) -> Tuple[_Vec3, _Vec3, _Vec3]: ...
    @property
    def slice_positions(self) -> Tuple[float, ...]: ...
    @property
    def notes(self) -> list[str]: ...
    @property
    def acquisition(self) -> dict[str, Any]: ...
    def default_window(self) -> Tuple[float, float, str]:
        """(width, level, why): the command's default window for this volume."""
    def auto_window(self) -> Tuple[float, float]:
        """(width, level) from the volume's histogram."""
    def index_to_world(self, i: float, j: float, k: float) -> _Vec3:
        """Patient position (LPS, mm) of the continuous voxel index (i, j, k), slices at their real positions."""
    def resample_to_patient(self, fill: Optional[int] = None, spacing: Optional[Sequence[float]] = None,
                            threads: int = 1) -> "Volume":
        """A new volume on patient-aligned axes covering this one's bounding box."""
    @classmethod
    def from_array(cls, a: np.ndarray, spacing: Sequence[float], origin: Sequence[float] = ...,
                   direction: Any = ..., copy: bool = False) -> "Volume":
        """A volume over a (slices, rows, columns) array; zero-copy unless copy=True."""
    @classmethod
    def from_nibabel(cls, img: Any, volume: int = 0) -> "Volume":
        """A volume from a nibabel image (RAS affine to LPS, reoriented as tarvelin.open does)."""
    def to_nibabel(self) -> Any:
        """The volume as a nibabel Nifti1Image (RAS affine); uneven slices resampled as write() does, with a warning."""

def open(path: _Path, series: Union[None, int, str] = None, volume: Optional[int] = None, *,
         raw_size: Optional[Sequence[int]] = None, raw_type: str = "int16",
         raw_spacing: Sequence[float] = (1.0, 1.0, 1.0), raw_endian: str = "little",
         raw_header: int = 0, resample_to_patient: bool = False) -> Volume:
    """Open a DICOM file or folder, NIfTI, NRRD, MetaImage, raw volume or DICOMweb series address (OSError on failure)."""

def list_series(path: _Path) -> list[dict[str, Any]]:
    """Every DICOM series under a path or at a DICOMweb address, in the order open(path, series=index) numbers them."""

def phantom(size: Optional[Sequence[int]] = None) -> Volume:
    """The built-in synthetic CT head."""

def write(volume: Volume, path: _Path, format: Optional[str] = None, *, source: Optional[Volume] = None,
          **dicom: Any) -> Optional[str]:
    """Write NIfTI-1 (.nii, .nii.gz) or a DICOM series into an existing folder, or store a
    derived series at a DICOMweb address (STOW-RS; returns the new series' address)."""

def render(volume: Volume, view: str = "axial", *, position: Optional[float] = None,
           center: Optional[Tuple[float, float]] = None, angle: Optional[float] = None,
           tilt: float = 30.0, normal: Optional[Tuple[float, float, float]] = None,
           curve: Optional[Sequence[Tuple[float, float]]] = None, zoom: float = 1.0,
           size: Optional[Tuple[int, int]] = None, mirror_x: bool = False, mirror_y: bool = False,
           fill: int = -1000, unbounded: bool = False, slab: float = 0.0, slab_mode: str = "mip",
           threads: int = 1, checked: bool = True, coords: str = "lps",
           at: Optional[Tuple[float, float, float]] = None,
           curve3d: Optional[Sequence[Tuple[float, float, float]]] = None, rotate: float = 0.0,
           arc: Optional[float] = None, out: Optional[np.ndarray] = None) -> View:
    """Render one view with the options and defaults of ``tarvelin render``; releases the GIL.

    ``out``: a writable int16 (rows, columns) array of the view's shape, each row
    contiguous (C order, or a part ``big[y0:y1, x0:x1]`` of a larger image), that
    the bands render into directly; the result is then a View over its memory.
    """

def read_curve(path: _Path) -> Tuple[list[Tuple[float, float, float]], Optional[str]]:
    """Centreline points from a text or JSON markups file, with the frame it names."""

def window(image: np.ndarray, window: Union[None, str, Sequence[float]] = None, *,
           volume: Optional[Volume] = None) -> np.ndarray:
    """int16 view to uint8 grey: a preset, 'WIDTH,LEVEL', (width, level), 'auto' or 'default';
    None: the volume's default window, or the view's automatic one without a volume."""

def save_png(image: np.ndarray, path: _Path, window: Union[None, str, Sequence[float]] = None, *,
             volume: Optional[Volume] = None, annotations: bool = True) -> None:
    """Write an 8-bit grey PNG atomically; int16 views are windowed first, views annotated."""
