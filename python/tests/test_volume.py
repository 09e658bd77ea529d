"""Volumes: zero-copy arrays, geometry, files, nibabel in both directions."""

import gc
import weakref

import nibabel
import numpy as np
import pytest

import tarvelin


def test_array_is_a_zero_copy_view(small_phantom):
    a = small_phantom.array
    assert a.shape == small_phantom.shape == (40, 64, 64) and a.dtype == np.int16
    assert a.ctypes.data == small_phantom.array.ctypes.data
    b = np.zeros((3, 4, 5), np.int16)
    v = tarvelin.Volume.from_array(b, (0.5, 0.6, 2.0), origin=(1, 2, 3))
    v.array[2, 3, 4] = 77
    assert b[2, 3, 4] == 77 and v.size == (5, 4, 3)
    assert v.spacing == (0.5, 0.6, 2.0) and v.origin == (1, 2, 3)
    assert v.index_to_world(4, 3, 2) == pytest.approx((1 + 2.0, 2 + 1.8, 3 + 4.0))
    assert v.slice_positions == pytest.approx((0, 2, 4))


def test_array_keeps_the_volume_alive():
    v = tarvelin.phantom((16, 16, 8))
    ref = weakref.ref(v) if hasattr(v, "__weakref__") else None
    a = v.array
    expected = a.copy()
    del v
    gc.collect()
    np.testing.assert_array_equal(a, expected)
    if ref is not None:
        assert ref() is not None  # the array is its owner's keeper


def test_read_only_array_stays_read_only():
    b = np.zeros((2, 3, 4), np.int16)
    b.flags.writeable = False
    v = tarvelin.Volume.from_array(b, (1, 1, 1))
    with pytest.raises(ValueError):
        v.array[0, 0, 0] = 1


def test_copy_converts_with_checks():
    f = np.array([[[0.5, -0.5, 1.49, 2.5]]], dtype=np.float64)
    v = tarvelin.Volume.from_array(f, (1, 1, 1), copy=True)
    np.testing.assert_array_equal(v.array, [[[1, -1, 1, 3]]])
    fortran = np.asfortranarray(np.arange(24, dtype=np.int16).reshape(2, 3, 4))
    v = tarvelin.Volume.from_array(fortran, (1, 1, 1), copy=True)
    np.testing.assert_array_equal(v.array, fortran)
    with pytest.raises(ValueError, match="do not fit int16"):
        tarvelin.Volume.from_array(np.full((1, 1, 2), 40000, np.int32), (1, 1, 1), copy=True)


@pytest.mark.parametrize("name", ["vol.nii", "vol.nii.gz"])
def test_write_and_open_nifti(tmp_path, small_phantom, name):
    path = tmp_path / name
    tarvelin.write(small_phantom, path)
    back = tarvelin.open(path)
    np.testing.assert_array_equal(back.array, small_phantom.array)
    assert back.spacing == pytest.approx(small_phantom.spacing)
    assert back.origin == pytest.approx(small_phantom.origin)


def test_write_dicom_series(tmp_path, small_phantom):
    d = tmp_path / "series"
    d.mkdir()
    tarvelin.write(small_phantom, d, series_number=7, description="py")
    back = tarvelin.open(d)
    np.testing.assert_array_equal(back.array, small_phantom.array)
    assert back.slice_positions == pytest.approx(small_phantom.slice_positions)


def test_open_raw(tmp_path):
    a = (np.arange(6 * 5 * 4) - 50).astype(">i2")
    p = tmp_path / "v.raw"
    p.write_bytes(a.tobytes())
    v = tarvelin.open(p, raw_size=(6, 5, 4), raw_endian="big", raw_spacing=(0.5, 0.5, 2))
    np.testing.assert_array_equal(v.array.ravel(), a.astype(np.int16))
    assert v.spacing == (0.5, 0.5, 2)


def _fiducial_image(affine, shape=(20, 24, 16), ijk=(5, 17, 11)):
    data = np.zeros(shape, np.int16)
    data[ijk] = 1000
    img = nibabel.Nifti1Image(data, affine)
    img.set_sform(affine, code=1)
    img.set_qform(affine, code=1)
    return img, np.asarray(affine) @ np.array([*ijk, 1.0])


def _world_of_max(vol):
    k, j, i = np.unravel_index(np.argmax(vol.array), vol.shape)
    lps = np.array(vol.index_to_world(i, j, k))
    return lps * [-1, -1, 1]  # as RAS


RAS = np.array([[0.8, 0, 0, -10], [0, 1.1, 0, 20], [0, 0, 2.5, -30], [0, 0, 0, 1]])
LAS = np.array([[-0.8, 0, 0, 5.2], [0, 1.1, 0, 20], [0, 0, 2.5, -30], [0, 0, 0, 1]])


@pytest.mark.parametrize("affine", [RAS, LAS], ids=["RAS", "LAS"])
def test_nibabel_fiducial_same_world_position(tmp_path, affine):
    img, ras = _fiducial_image(affine)
    path = tmp_path / "f.nii.gz"
    nibabel.save(img, path)
    opened = tarvelin.open(path)
    from_nib = tarvelin.Volume.from_nibabel(nibabel.load(path))
    np.testing.assert_allclose(_world_of_max(opened), ras[:3], atol=1e-6)
    np.testing.assert_allclose(_world_of_max(from_nib), ras[:3], atol=1e-6)
    np.testing.assert_array_equal(opened.array, from_nib.array)
    # and back: tarvelin's NIfTI read by nibabel puts it at the same place
    out = tmp_path / "back.nii"
    tarvelin.write(opened, out)
    back = nibabel.load(out)
    ijk = np.unravel_index(np.argmax(np.asanyarray(back.dataobj)), back.shape)
    np.testing.assert_allclose(back.affine @ [*ijk, 1], ras, atol=1e-4 * 100)  # float32 sform
    nib2 = opened.to_nibabel()
    ijk = np.unravel_index(np.argmax(np.asanyarray(nib2.dataobj)), nib2.shape)
    np.testing.assert_allclose(nib2.affine @ [*ijk, 1], ras, atol=1e-5)


def test_ras_and_las_give_identical_views():
    data = np.random.default_rng(5).integers(-1000, 1000, (20, 24, 16)).astype(np.int16)
    ras = nibabel.Nifti1Image(data, RAS)
    # The same voxels stored with the first axis reversed: x runs to the left.
    las_affine = RAS.copy()
    las_affine[0, 0] = -RAS[0, 0]
    las_affine[0, 3] = RAS[0, 3] + RAS[0, 0] * (data.shape[0] - 1)
    las = nibabel.Nifti1Image(np.ascontiguousarray(data[::-1]), las_affine)
    a, b = tarvelin.Volume.from_nibabel(ras), tarvelin.Volume.from_nibabel(las)
    np.testing.assert_array_equal(a.array, b.array)
    np.testing.assert_allclose(a.origin, b.origin, atol=1e-9)
    np.testing.assert_allclose(a.direction, b.direction, atol=1e-12)
    for view in ["axial", "sagittal", "coronal", "oblique", "tilted", "curved"]:
        np.testing.assert_array_equal(tarvelin.render(a, view), tarvelin.render(b, view), view)


def test_from_nibabel_4d_and_scaling():
    data = np.arange(3 * 4 * 5 * 2, dtype=np.float32).reshape(3, 4, 5, 2)
    img = nibabel.Nifti1Image(data, np.eye(4))
    v = tarvelin.Volume.from_nibabel(img, volume=1)
    assert v.size == (3, 4, 5)
    np.testing.assert_array_equal(v.array, np.transpose(data[..., 1], (2, 1, 0))[:, ::-1, ::-1]
                                  .astype(np.int16))


EXAMPLE4D = "/usr/lib/python3/dist-packages/nibabel/tests/data/example4d.nii.gz"


def test_4d_volume_choice_matches_nibabel():
    img = nibabel.load(EXAMPLE4D)
    n = img.shape[3]
    for k in (0, n - 1):
        opened = tarvelin.open(EXAMPLE4D, volume=k)
        assert opened.acquisition["volume_count"] == n and opened.acquisition["volume_index"] == k
        np.testing.assert_array_equal(opened.array, tarvelin.Volume.from_nibabel(img, volume=k).array)
    # a volume the file does not hold is a bad argument, not an I/O error
    with pytest.raises(IndexError, match=f"volume {n} asked for, the file holds {n} volumes") as e:
        tarvelin.open(EXAMPLE4D, volume=n)
    assert not isinstance(e.value, OSError)


def test_acquisition_and_default_window(small_phantom):
    a = small_phantom.acquisition
    assert set(a) >= {"modality", "hounsfield", "window", "rescale", "series_uid",
                      "volume_count", "volume_index"}
    w, level, why = small_phantom.default_window()
    assert w > 0 and why
    img = tarvelin.render(small_phantom, "coronal")
    np.testing.assert_array_equal(tarvelin.window(img, "default", volume=small_phantom),
                                  tarvelin.window(img, (w, level)))
    width, lvl = small_phantom.auto_window()
    np.testing.assert_array_equal(tarvelin.window(img, "auto", volume=small_phantom),
                                  tarvelin.window(img, (width, lvl)))
    flat = tarvelin.window(np.full((4, 4), 7, np.int16), "auto")  # constant image: width 1
    assert flat.shape == (4, 4)


def test_pickle_round_trip(tmp_path):
    import pickle

    v = tarvelin.open(EXAMPLE4D, volume=1)
    w = pickle.loads(pickle.dumps(v))
    np.testing.assert_array_equal(w.array, v.array)
    assert (w.size, w.spacing, w.origin, w.direction, w.slice_positions, w.notes, w.acquisition) == \
        (v.size, v.spacing, v.origin, v.direction, v.slice_positions, v.notes, v.acquisition)
    assert w.array.ctypes.data != v.array.ctypes.data  # an owned copy
    p = tarvelin.phantom((32, 32, 20))
    np.testing.assert_array_equal(tarvelin.render(pickle.loads(pickle.dumps(p)), "curved"),
                                  tarvelin.render(p, "curved"))  # still the phantom's curve


def test_views_pickle_with_their_geometry(small_phantom):
    import pickle

    for view in ("sagittal", "curved", "straightened"):
        img = tarvelin.render(small_phantom, view, slab=2 if view == "sagittal" else 0)
        back = pickle.loads(pickle.dumps(img))
        assert type(back) is tarvelin.View
        np.testing.assert_array_equal(back, img)
        assert back.geometry.to_json() == img.geometry.to_json() and back.slab == img.slab


def test_dicom_series_listed_and_chosen(tmp_path):
    a, b = tarvelin.phantom((24, 24, 6)), tarvelin.phantom((20, 16, 5))
    for name, v, uid in (("a", a, "1.2.826.0.1.3680043.9.9999.1"),
                         ("b", b, "1.2.826.0.1.3680043.9.9999.2")):
        (tmp_path / name).mkdir()
        tarvelin.write(v, tmp_path / name, series_uid=uid)
    series = tarvelin.list_series(tmp_path)
    assert sorted(s["uid"] for s in series) == ["1.2.826.0.1.3680043.9.9999.1",
                                                "1.2.826.0.1.3680043.9.9999.2"]
    for i, s in enumerate(series):
        by_index, by_uid = tarvelin.open(tmp_path, series=i), tarvelin.open(tmp_path, series=s["uid"])
        assert by_index.size == by_uid.size == (s["columns"], s["rows"], s["images"])
        np.testing.assert_array_equal(by_index.array, by_uid.array)
    with pytest.raises(OSError):
        tarvelin.list_series(tmp_path / "a" / "nothing-here")
