# Writes a small 4-D DICOM series into a folder, for the viewer's volume
# slider test: "cine MR", 24x20 pixels, 6 positions, 4 volumes told apart
# by Temporal Position Identifier and Trigger Time (0, 0.25, 0.5, 0.75 s),
# each volume's voxels different. Run with Debian's python3 (python3-pydicom).
import sys

import numpy as np
from pydicom.dataset import FileDataset, FileMetaDataset
from pydicom.uid import ExplicitVRLittleEndian, MRImageStorage, generate_uid

out = sys.argv[1]
study, series = generate_uid(), generate_uid()
cols, rows, slices, volumes = 24, 20, 6, 4
for t in range(volumes):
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
        ds.SeriesDescription = "cine MR"
        ds.SeriesNumber = 1
        ds.InstanceNumber = t * slices + k + 1
        ds.Modality = "MR"
        ds.PatientName = "Test^Cine"
        ds.TemporalPositionIdentifier = t + 1
        ds.NumberOfTemporalPositions = volumes
        ds.TriggerTime = 250.0 * t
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
        y, x = np.mgrid[0:rows, 0:cols]
        # A bright square that moves one column a volume over a ramp.
        img = (x * 9 + y * 5 + k * 20).astype(np.int16)
        img[6:12, 4 + 3 * t:10 + 3 * t] += 400
        ds.PixelData = img.tobytes()
        ds.save_as(f"{out}/v{t}_{k:02d}.dcm", write_like_original=False)
