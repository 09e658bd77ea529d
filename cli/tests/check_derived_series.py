"""Second reader of a derived series written by `tarvelin export`.

    check_derived_series.py DERIVED_DIR SOURCE_DIR COUNT THICKNESS [--pixels] [--step MM]

pydicom, independently of Tarvelin's reader: every image of DERIVED_DIR
belongs to one new series in the source's study and frame of reference,
says it is a reformat, carries the source's rescale and the slice thickness;
with --pixels, every derived pixel that lands on a source voxel centre
(located from both series' own Image Position/Orientation and Pixel
Spacing) holds that voxel's value, within the 1 that the library's
fixed-point sampling may add there; with --step, consecutive images lie
exactly MM apart (their Image Position (Patient)) and say so in Spacing
Between Slices. Exit status 0 when all hold.
"""
import os
import sys

import numpy as np
import pydicom


def read_dir(path):
    return [pydicom.dcmread(os.path.join(path, f)) for f in sorted(os.listdir(path))]


def geometry(ds):
    iop = np.array([float(x) for x in ds.ImageOrientationPatient])
    ipp = np.array([float(x) for x in ds.ImagePositionPatient])
    dr, dc = (float(x) for x in ds.PixelSpacing)  # between rows, between columns
    return ipp, iop[:3], iop[3:], dr, dc


def fail(msg):
    print("check_derived_series: " + msg)
    sys.exit(1)


def main():
    derived_dir, source_dir, count, thickness = sys.argv[1:5]
    pixels = "--pixels" in sys.argv[5:]
    step = None
    if "--step" in sys.argv[5:]:
        step = float(sys.argv[sys.argv.index("--step") + 1])
    derived = read_dir(derived_dir)
    source = read_dir(source_dir)
    if len(derived) != int(count):
        fail(f"{len(derived)} images, expected {count}")
    src0 = source[0]
    series = {d.SeriesInstanceUID for d in derived}
    if len(series) != 1 or src0.SeriesInstanceUID in series:
        fail(f"series UIDs {series}")
    for d in derived:
        if d.StudyInstanceUID != src0.StudyInstanceUID:
            fail("not in the source's study")
        if d.FrameOfReferenceUID != src0.FrameOfReferenceUID:
            fail("not in the source's frame of reference")
        if list(d.ImageType) != ["DERIVED", "SECONDARY", "REFORMATTED"]:
            fail(f"image type {list(d.ImageType)}")
        if "reformat" not in str(d.DerivationDescription):
            fail(f"derivation {d.DerivationDescription!r}")
        if abs(float(d.SliceThickness) - float(thickness)) > 1e-6:
            fail(f"slice thickness {d.SliceThickness}")
        if (float(d.RescaleSlope), float(d.RescaleIntercept)) != (
                float(src0.RescaleSlope), float(src0.RescaleIntercept)):
            fail("rescale differs from the source's")
    if step is not None:
        derived.sort(key=lambda d: int(d.InstanceNumber))
        for a, b in zip(derived, derived[1:]):
            gap = float(np.linalg.norm(geometry(b)[0] - geometry(a)[0]))
            if abs(gap - step) > 1e-4:
                fail(f"images {a.InstanceNumber} and {b.InstanceNumber} lie {gap} mm apart, not {step}")
        for d in derived:
            if abs(float(d.SpacingBetweenSlices) - step) > 1e-6:
                fail(f"spacing between slices {d.SpacingBetweenSlices}")
    if not pixels:
        return
    # The source as a volume: slices sorted along their normal.
    ipp0, r0, c0, sdr, sdc = geometry(src0)
    normal = np.cross(r0, c0)
    source.sort(key=lambda s: float(np.dot(geometry(s)[0], normal)))
    heights = np.array([float(np.dot(geometry(s)[0], normal)) for s in source])
    origin = geometry(source[0])[0]
    vol = np.stack([s.pixel_array.astype(np.float64) * float(s.RescaleSlope) +
                    float(s.RescaleIntercept) for s in source])
    checked = 0
    for d in derived:
        ipp, r, c, dr, dc = geometry(d)
        img = d.pixel_array.astype(np.float64) * float(d.RescaleSlope) + float(d.RescaleIntercept)
        rows, cols = img.shape
        for y in range(rows):
            for x in range(cols):
                p = ipp + x * dc * r + y * dr * c
                off = p - origin
                i, j = np.dot(off, r0) / sdc, np.dot(off, c0) / sdr
                h = float(np.dot(p, normal))
                k = np.searchsorted(heights, h - 1e-4)
                if k >= len(heights) or abs(heights[k] - h) > 1e-4:
                    continue
                if abs(i - round(i)) > 1e-4 or abs(j - round(j)) > 1e-4:
                    continue
                i, j = int(round(i)), int(round(j))
                if not (0 <= i < vol.shape[2] and 0 <= j < vol.shape[1]):
                    continue
                if abs(img[y, x] - vol[k, j, i]) > 1:
                    fail(f"image {d.InstanceNumber} pixel ({x}, {y}) holds {img[y, x]}, "
                         f"the source voxel there {vol[k, j, i]}")
                checked += 1
    if checked < len(derived) * 10:
        fail(f"only {checked} pixels landed on source voxels")
    print(f"check_derived_series: {len(derived)} images, {checked} pixels on source voxels agree")


main()
