# Writes two small DICOM series into one folder, for the viewer's series
# picker test: "head CT" (24x20, 6 slices) and "second look" (16x16, 10 slices).
# Run with Debian's python3 (python3-pydicom).
import sys

import numpy as np
from pydicom.uid import generate_uid

from dicom_fixture import write_slice

out = sys.argv[1]
study = generate_uid()
for name, (cols, rows, slices), modality in (("head CT", (24, 20, 6), "CT"), ("second look", (16, 16, 10), "CT")):
    series = generate_uid()
    for k in range(slices):
        y, x = np.mgrid[0:rows, 0:cols]
        img = (x * 20 - y * 15 + k * 30 - (300 if name == "head CT" else -200)).astype(np.int16)
        write_slice(f"{out}/{'a' if name == 'head CT' else 'b'}_{k:02d}.dcm", img, modality=modality,
                    study=study, series=series, description=name,
                    series_number=1 if name == "head CT" else 2, instance=k + 1, patient="Test^Series",
                    position=[0.0, 0.0, 2.5 * k], spacing=1.25, thickness=2.5,
                    RescaleIntercept=0, RescaleSlope=1)
