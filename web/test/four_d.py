# Writes a small 4-D DICOM series into a folder, for the viewer's volume
# slider test: "cine MR", 24x20 pixels, 6 positions, 4 volumes told apart
# by Temporal Position Identifier and Trigger Time (0, 0.25, 0.5, 0.75 s),
# each volume's voxels different. Run with Debian's python3 (python3-pydicom).
import sys

import numpy as np
from pydicom.uid import generate_uid

from dicom_fixture import write_slice

out = sys.argv[1]
study, series = generate_uid(), generate_uid()
cols, rows, slices, volumes = 24, 20, 6, 4
for t in range(volumes):
    for k in range(slices):
        y, x = np.mgrid[0:rows, 0:cols]
        # A bright square that moves one column a volume over a ramp.
        img = (x * 9 + y * 5 + k * 20).astype(np.int16)
        img[6:12, 4 + 3 * t:10 + 3 * t] += 400
        write_slice(f"{out}/v{t}_{k:02d}.dcm", img, modality="MR", study=study, series=series,
                    description="cine MR", series_number=1, instance=t * slices + k + 1, patient="Test^Cine",
                    position=[0.0, 0.0, 2.5 * k], spacing=1.25, thickness=2.5,
                    TemporalPositionIdentifier=t + 1, NumberOfTemporalPositions=volumes, TriggerTime=250.0 * t)
