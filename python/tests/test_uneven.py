"""Stacks with uneven slice gaps: every voxel where its DICOM file says it is.

The series are written by the library's DICOM writer and their Image
Position (Patient) moved to uneven gaps with pydicom; each slice holds one
marked voxel, found again in the opened volume (whatever reorientation the
reader did) and compared with the position its own file gives it.
"""

import warnings

import nibabel
import numpy as np
import pydicom
import pytest

import tarvelin

GE_GAPS = [1.08, 7.0, 1.08, 1.08, 7.0, 3.5, 1.08, 1.08, 2.5, 7.0, 1.08, 1.08, 5.0, 1.08,
           1.08, 7.0]


def _rot_x(degrees):
    c, s = np.cos(np.radians(degrees)), np.sin(np.radians(degrees))
    return np.array([[1, 0, 0], [0, c, -s], [0, s, c]])


# (name, direction of the written volume, where each file's slice lies along its normal, mm)
CASES = [
    ("ge-gaps", np.eye(3), np.concatenate([[0], np.cumsum(GE_GAPS)])),
    ("files-descending", np.eye(3), -np.concatenate([[0], np.cumsum(GE_GAPS[:9])])),
    ("oblique-20deg", _rot_x(20), np.concatenate([[0], np.cumsum([2.0, 2.0, 6.5, 1.25, 3.0])])),
]


def _marked_series(folder, direction, positions):
    """A series with slices at `positions` (mm along the normal); file k marks
    voxel (row 2 + k, column 3 + 2 k) with 1000 + k."""
    n = len(positions)
    a = np.zeros((n, 22, 40), np.int16)
    for k in range(n):
        a[k, 2 + k % 18, 3 + 2 * k] = 1000 + k
    origin = (-31.5, 12.25, 40.0)
    vol = tarvelin.Volume.from_array(a, (0.75, 0.5, 1.0), origin=origin, direction=direction)
    folder.mkdir()
    tarvelin.write(vol, folder)
    normal = np.asarray(direction)[:, 2]
    files = sorted(folder.iterdir())
    assert len(files) == n
    for k, path in enumerate(files):
        ds = pydicom.dcmread(path)
        ds.ImagePositionPatient = [round(float(x), 4) for x in origin + normal * positions[k]]
        ds.save_as(path)
    return files


def _file_positions(files):
    """{mark: LPS position of the marked voxel}, from each file's own tags."""
    out = {}
    for path in files:
        ds = pydicom.dcmread(path)
        px = ds.pixel_array
        r, c = np.unravel_index(np.argmax(px), px.shape)
        ipp = np.array(ds.ImagePositionPatient, float)
        iop = np.array(ds.ImageOrientationPatient, float)
        row_spacing, col_spacing = (float(x) for x in ds.PixelSpacing)
        out[int(px[r, c])] = ipp + c * col_spacing * iop[:3] + r * row_spacing * iop[3:]
    return out


@pytest.fixture(scope="module", params=CASES, ids=[c[0] for c in CASES])
def series(request, tmp_path_factory):
    name, direction, positions = request.param
    folder = tmp_path_factory.mktemp(name) / "series"
    files = _marked_series(folder, direction, positions)
    return folder, files, positions


def test_index_to_world_is_where_each_file_puts_its_slice(series):
    folder, files, positions = series
    vol = tarvelin.open(folder)
    gaps = np.diff(vol.slice_positions)
    assert gaps.max() - gaps.min() > 1, "the series should open with uneven gaps"
    for mark, expected in _file_positions(files).items():
        k, j, i = (int(x) for x in np.argwhere(vol.array == mark)[0])
        np.testing.assert_allclose(vol.index_to_world(i, j, k), expected, atol=1e-3,
                                   err_msg=f"slice marked {mark} (k = {k})")


def test_index_to_world_between_and_beyond_slices(series):
    vol = tarvelin.open(series[0])
    n = vol.size[2]
    at = [np.array(vol.index_to_world(3, 4, k)) for k in range(n)]
    for k in range(n - 1):
        np.testing.assert_allclose(vol.index_to_world(3, 4, k + 0.25),
                                   at[k] + 0.25 * (at[k + 1] - at[k]), atol=1e-9)
    np.testing.assert_allclose(vol.index_to_world(3, 4, -1), 2 * at[0] - at[1], atol=1e-9)
    np.testing.assert_allclose(vol.index_to_world(3, 4, n), 2 * at[-1] - at[-2], atol=1e-9)
    with pytest.raises(ValueError, match="finite"):
        vol.index_to_world(0, 0, float("nan"))


def test_to_nibabel_resamples_as_write_does(series, tmp_path):
    vol = tarvelin.open(series[0])
    with pytest.warns(UserWarning, match=r"^Volume.to_nibabel: uneven slice gaps resampled to "
                                         r"\d+ even slices [0-9.]+ mm apart"):
        img = vol.to_nibabel()
    tarvelin.write(vol, tmp_path / "v.nii.gz")
    ref = nibabel.load(tmp_path / "v.nii.gz")
    assert img.shape == ref.shape and img.shape[2] != vol.size[2]
    np.testing.assert_array_equal(np.asanyarray(img.dataobj), np.asanyarray(ref.dataobj))
    np.testing.assert_allclose(img.affine, ref.affine, atol=1e-4)  # the file's sform is float32


def test_even_stack_to_nibabel_as_it_is(small_phantom):
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        img = small_phantom.to_nibabel()
    assert img.shape == small_phantom.size
