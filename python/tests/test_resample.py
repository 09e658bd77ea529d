"""Oblique volumes resampled onto patient axes, from Python."""

import math

import nibabel
import numpy as np
import pytest

import tarvelin


def _oblique(degrees=14.0):
    a = math.radians(degrees)
    # Columns are the axes' directions (LPS): turned about z.
    direction = np.array([[math.cos(a), -math.sin(a), 0], [math.sin(a), math.cos(a), 0], [0, 0, 1]])
    voxels = np.zeros((16, 40, 48), np.int16)
    voxels[6:9, 18:21, 30:33] = 1000  # cube centred on voxel (31, 19, 7)
    return tarvelin.Volume.from_array(voxels, (1.0, 1.2, 2.0), origin=(-20, 10, 30),
                                      direction=direction, copy=True)


def test_fiducial_lands_at_its_patient_position():
    v = _oblique()
    want = np.asarray(v.index_to_world(31, 19, 7))
    out = v.resample_to_patient(fill=0, threads=3)
    assert np.allclose(out.direction, np.eye(3))
    assert any("resampled to patient axes" in n for n in out.notes)
    a = np.where(out.array > 100, out.array, 0).astype(float)  # the cube, not the background
    k, j, i = np.indices(a.shape)
    world = [out.origin[0] + i * out.spacing[0], out.origin[1] + j * out.spacing[1],
             out.origin[2] + k * out.spacing[2]]
    got = [float((w * a).sum() / a.sum()) for w in world]
    for axis in range(3):
        assert got[axis] == pytest.approx(want[axis], abs=out.spacing[axis] / 2)
    same = v.resample_to_patient(fill=0, threads=1)
    assert np.array_equal(same.array, out.array)


def test_open_resamples_like_the_method(tmp_path):
    v = _oblique(11)
    path = tmp_path / "oblique.nii.gz"
    nibabel.save(v.to_nibabel(), path)
    opened = tarvelin.open(path, resample_to_patient=True)
    assert np.allclose(opened.direction, np.eye(3))
    assert np.array_equal(opened.array, tarvelin.open(path).resample_to_patient().array)
    assert not np.allclose(tarvelin.open(path).direction, np.eye(3))


def test_too_large_is_a_value_error():
    with pytest.raises(ValueError, match="along an axis"):
        _oblique().resample_to_patient(spacing=(0.001, 1, 1))
