"""The array type of rendered views."""

from __future__ import annotations

import numpy as np


class View(np.ndarray):
    """A rendered view: an int16 (rows, columns) numpy array with its geometry.

    Attributes (``None`` on arrays derived from a view by numpy operations
    that change its shape):

    - ``kind``: the view kind ('axial', 'sagittal', ...);
    - ``pixel_spacing``: (between rows, between columns) in mm, as DICOM's
      Pixel Spacing.
    """

    kind: str | None
    pixel_spacing: tuple[float, float] | None

    def __array_finalize__(self, obj: object) -> None:
        same = obj is not None and getattr(obj, "shape", None) == self.shape
        for name in ("kind", "pixel_spacing"):
            setattr(self, name, getattr(obj, name, None) if same else None)

    def __reduce__(self):  # pickles with its geometry (for Dask and multiprocessing)
        base = super().__reduce__()
        return base[0], base[1], (base[2], dict(self.__dict__))

    def __setstate__(self, state):
        nd_state, attrs = state
        super().__setstate__(nd_state)
        self.__dict__.update(attrs)
View.__module__ = "tarvelin"
