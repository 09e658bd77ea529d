# Writes two small DICOM series into one folder, for the viewer's series
# picker test: "head CT" (24x20, 6 slices) and "second look" (16x16, 10 slices).
# Run with Debian's python3 (python3-pydicom).
import sys

import numpy as np
from pydicom.dataset import FileDataset, FileMetaDataset
from pydicom.uid import CTImageStorage, ExplicitVRLittleEndian, generate_uid

out = sys.argv[1]
study = generate_uid()
for name, (cols, rows, slices), modality in (("head CT", (24, 20, 6), "CT"), ("second look", (16, 16, 10), "CT")):
    series = generate_uid()
    for k in range(slices):
        meta = FileMetaDataset()
        meta.MediaStorageSOPClassUID = CTImageStorage
        meta.MediaStorageSOPInstanceUID = generate_uid()
        meta.TransferSyntaxUID = ExplicitVRLittleEndian
        ds = FileDataset(None, {}, file_meta=meta, preamble=b"\0" * 128)
        ds.is_little_endian = True
        ds.is_implicit_VR = False
        ds.SOPClassUID = CTImageStorage
        ds.SOPInstanceUID = meta.MediaStorageSOPInstanceUID
        ds.StudyInstanceUID = study
        ds.SeriesInstanceUID = series
        ds.SeriesDescription = name
        ds.SeriesNumber = 1 if name == "head CT" else 2
        ds.InstanceNumber = k + 1
        ds.Modality = modality
        ds.PatientName = "Test^Series"
        ds.ImagePositionPatient = [0.0, 0.0, 2.5 * k]
        ds.ImageOrientationPatient = [1.0, 0.0, 0.0, 0.0, 1.0, 0.0]
        ds.PixelSpacing = [1.25, 1.25]
        ds.SliceThickness = 2.5
        ds.Rows, ds.Columns = rows, cols
        ds.SamplesPerPixel = 1
        ds.PhotometricInterpretation = "MONOCHROME2"
        ds.BitsAllocated = 16
        ds.BitsStored = 16
        ds.HighBit = 15
        ds.PixelRepresentation = 1
        ds.RescaleIntercept = 0
        ds.RescaleSlope = 1
        y, x = np.mgrid[0:rows, 0:cols]
        img = (x * 20 - y * 15 + k * 30 - (300 if name == "head CT" else -200)).astype(np.int16)
        ds.PixelData = img.tobytes()
        ds.save_as(f"{out}/{'a' if name == 'head CT' else 'b'}_{k:02d}.dcm", write_like_original=False)
