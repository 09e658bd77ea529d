# Writes a small MR series whose slices carry a window each, the edge slices
# a narrow one (22/11, as scanners give them) and the others about 700/350,
# with values 0..713 and an origin away from zero, for the viewer's window,
# unit and position tests. Run with Debian's python3 (python3-pydicom).
import sys

import numpy as np
from pydicom.dataset import FileDataset, FileMetaDataset
from pydicom.uid import ExplicitVRLittleEndian, MRImageStorage, generate_uid

out = sys.argv[1]
study, series = generate_uid(), generate_uid()
cols, rows, slices = 40, 36, 9
for k in range(slices):
    meta = FileMetaDataset()
    meta.MediaStorageSOPClassUID = MRImageStorage
    meta.MediaStorageSOPInstanceUID = generate_uid()
    meta.TransferSyntaxUID = ExplicitVRLittleEndian
    ds = FileDataset(None, {}, file_meta=meta, preamble=b"\0" * 128)
    ds.is_little_endian = True
    ds.is_implicit_VR = False
    ds.SOPClassUID = MRImageStorage
    ds.SOPInstanceUID = meta.MediaStorageSOPInstanceUID
    ds.StudyInstanceUID = study
    ds.SeriesInstanceUID = series
    ds.SeriesDescription = "mr windows"
    ds.SeriesNumber = 3
    ds.InstanceNumber = k + 1
    ds.Modality = "MR"
    ds.PatientName = "Test^Window"
    ds.ImagePositionPatient = [-25.0, -22.5, -40.0 + 3.0 * k]
    ds.ImageOrientationPatient = [1.0, 0.0, 0.0, 0.0, 1.0, 0.0]
    ds.PixelSpacing = [1.25, 1.25]
    ds.SliceThickness = 3.0
    edge = k in (0, slices - 1)
    ds.WindowCenter = 22 if edge else 350 + 5 * k
    ds.WindowWidth = 11 if edge else 700 - 4 * k
    ds.Rows, ds.Columns = rows, cols
    ds.SamplesPerPixel = 1
    ds.PhotometricInterpretation = "MONOCHROME2"
    ds.BitsAllocated = 16
    ds.BitsStored = 16
    ds.HighBit = 15
    ds.PixelRepresentation = 1
    y, x = np.mgrid[0:rows, 0:cols]
    inside = (x - cols / 2) ** 2 + (y - rows / 2) ** 2 < (rows / 2.5) ** 2
    img = np.where(inside, 100 + (x * 7 + y * 5 + k * 11) % 614, (x + y) % 4).astype(np.int16)
    ds.PixelData = img.tobytes()
    ds.save_as(f"{out}/mr_{k:02d}.dcm", write_like_original=False)
