"""The array type of rendered views."""

from __future__ import annotations

from typing import Any, Optional

import numpy as np


class View(np.ndarray):
    """A rendered view: an int16 (rows, columns) numpy array with its geometry
    (``tarvelin.window`` of one: the uint8 picture, with the same geometry).

    ``geometry`` (a tarvelin.ViewGeometry) says where the pixels lie in the
    patient: ``origin`` (pixel (0, 0), LPS mm), ``row_direction``,
    ``column_direction``, ``spacing_x``/``spacing_y``, per-column or per-row
    origins (and the straightened view's per-row directions) of curved and
    centreline views, and the slab. The properties below read it;
    arrays derived from a view by numpy operations that change its shape
    carry no geometry (None).
    """

    geometry: Any

    def __array_finalize__(self, obj: object) -> None:
        same = obj is not None and getattr(obj, "shape", None) == self.shape
        self.geometry = getattr(obj, "geometry", None) if same else None

    @property
    def kind(self) -> Optional[str]:
        """The view kind: 'axial', 'sagittal', ..."""
        return None if self.geometry is None else self.geometry.kind

    @property
    def pixel_spacing(self) -> Optional[tuple[float, float]]:
        """(between rows, between columns) in mm, in the order of DICOM's Pixel Spacing."""
        g = self.geometry
        return None if g is None else (g.spacing_y, g.spacing_x)

    @property
    def origin(self) -> Optional[tuple[float, float, float]]:
        """LPS position (mm) of the centre of pixel (0, 0)."""
        return None if self.geometry is None else self.geometry.origin

    @property
    def row_direction(self) -> Optional[tuple[float, float, float]]:
        """Unit LPS direction along a row (DICOM's first Image Orientation vector)."""
        return None if self.geometry is None else self.geometry.row_direction

    @property
    def column_direction(self) -> Optional[tuple[float, float, float]]:
        """Unit LPS direction down a column (DICOM's second Image Orientation vector)."""
        return None if self.geometry is None else self.geometry.column_direction

    @property
    def slab(self) -> Optional[str]:
        """The slab ('10 mm MIP of 15 planes 0.7 mm apart'), None for one plane."""
        return None if self.geometry is None else self.geometry.slab

    def pixel_to_patient(self, x: float, y: float) -> tuple[float, float, float]:
        """LPS position (mm) of the centre of pixel (column x, row y)."""
        if self.geometry is None:
            raise ValueError("this array carries no view geometry")
        return self.geometry.pixel_to_patient(x, y)

    def __reduce__(self):  # pickles with its geometry (Dask, multiprocessing)
        base = super().__reduce__()
        return base[0], base[1], (base[2], self.geometry)

    def __setstate__(self, state):
        nd_state, geometry = state
        super().__setstate__(nd_state)
        self.geometry = geometry


View.__module__ = "tarvelin"
