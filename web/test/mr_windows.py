# Writes a small MR series whose slices carry a window each, the edge slices
# a narrow one (22/11, as scanners give them) and the others about 700/350,
# with values 0..713 and an origin away from zero, for the viewer's window,
# unit and position tests. Run with Debian's python3 (python3-pydicom).
import sys

import numpy as np
from pydicom.uid import generate_uid

from dicom_fixture import write_slice

out = sys.argv[1]
study, series = generate_uid(), generate_uid()
cols, rows, slices = 40, 36, 9
for k in range(slices):
    edge = k in (0, slices - 1)
    y, x = np.mgrid[0:rows, 0:cols]
    inside = (x - cols / 2) ** 2 + (y - rows / 2) ** 2 < (rows / 2.5) ** 2
    img = np.where(inside, 100 + (x * 7 + y * 5 + k * 11) % 614, (x + y) % 4).astype(np.int16)
    write_slice(f"{out}/mr_{k:02d}.dcm", img, modality="MR", study=study, series=series,
                description="mr windows", series_number=3, instance=k + 1, patient="Test^Window",
                position=[-25.0, -22.5, -40.0 + 3.0 * k], spacing=1.25, thickness=3.0,
                WindowCenter=22 if edge else 350 + 5 * k, WindowWidth=11 if edge else 700 - 4 * k)
