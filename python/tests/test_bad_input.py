"""Bad input: one clear exception each, with the toolkit's one-line message."""

import os
import subprocess
import sys

import numpy as np
import pytest

import tarvelin

CASES = [
    ("wrong dtype", lambda: tarvelin.Volume.from_array(np.zeros((2, 3, 4), np.float32), (1, 1, 1)),
     TypeError, "voxels must be int16, not float32 \\(copy=True converts them\\)"),
    ("2-D array", lambda: tarvelin.Volume.from_array(np.zeros((3, 4), np.int16), (1, 1, 1)),
     ValueError, "needs a 3-D \\(slices, rows, columns\\) array, not 2-D"),
    ("4-D array", lambda: tarvelin.Volume.from_array(np.zeros((2, 2, 3, 4), np.int16), (1, 1, 1)),
     ValueError, "not 4-D"),
    ("strided array", lambda: tarvelin.Volume.from_array(np.zeros((2, 3, 8), np.int16)[:, :, ::2],
                                                         (1, 1, 1)),
     ValueError, "not C-contiguous \\(copy=True copies it\\)"),
    ("zero spacing", lambda: tarvelin.Volume.from_array(np.zeros((2, 3, 4), np.int16), (1, 0, 1)),
     ValueError, "spacing must be positive"),
    ("NaN spacing", lambda: tarvelin.Volume.from_array(np.zeros((2, 3, 4), np.int16),
                                                       (1, float("nan"), 1)),
     ValueError, "spacing must be finite"),
    ("non-unit direction", lambda: tarvelin.Volume.from_array(
        np.zeros((2, 3, 4), np.int16), (1, 1, 1), direction=np.eye(3) * 2),
     ValueError, "direction columns must be unit vectors"),
    ("NaN position", lambda: tarvelin.render(tarvelin.phantom((16, 16, 8)), "sagittal",
                                             position=float("nan")),
     ValueError, "position must be a finite number"),
    ("position outside", lambda: tarvelin.render(tarvelin.phantom((16, 16, 8)), "sagittal",
                                                 position=1e4),
     ValueError, "outside"),
    ("slab on a centreline view", lambda: tarvelin.render(tarvelin.phantom((32, 32, 20)),
                                                          "straightened", slab=4),
     ValueError, "thick slabs are not available on centreline views"),
    ("NaN curve point", lambda: tarvelin.render(tarvelin.phantom((16, 16, 8)), "curved",
                                                curve=[(1, 2), (float("nan"), 3)]),
     ValueError, "curve point must be a finite number"),
    ("unknown view", lambda: tarvelin.render(tarvelin.phantom((16, 16, 8)), "sideways"),
     ValueError, "unknown view kind 'sideways'"),
    ("missing file", lambda: tarvelin.open("/nonexistent/ct.nii"), OSError,
     "/nonexistent/ct.nii: no such file or directory"),
    ("window preset", lambda: tarvelin.window(np.zeros((2, 2), np.int16), "nope"), ValueError,
     "unknown window 'nope'"),
    ("window of floats", lambda: tarvelin.window(np.zeros((2, 2)), "bone"), TypeError,
     "image must be an int16 array"),
    ("png of int32", lambda: tarvelin.save_png(np.zeros((2, 2), np.int32), "/tmp/x.png"),
     TypeError, "save_png writes uint8 images"),
    ("png into missing dir", lambda: tarvelin.save_png(np.zeros((2, 2), np.uint8),
                                                       "/nonexistent/x.png"), OSError, "x.png"),
    ("empty curve", lambda: tarvelin.render(tarvelin.phantom((16, 16, 8)), "curved", curve=[]),
     ValueError, "curve is empty: give at least 2 points, or None for the default curve"),
    ("empty curve3d", lambda: tarvelin.render(tarvelin.phantom((16, 16, 8)), "straightened",
                                              curve3d=[]),
     ValueError, "curve3d is empty: give at least 2 points, or None for the default centreline"),
    ("slab mode max", lambda: tarvelin.render(tarvelin.phantom((16, 16, 8)), slab=2, slab_mode="max"),
     ValueError, "unknown slab mode 'max' \\(mip, minip or mean\\)"),
    ("slab mode min", lambda: tarvelin.render(tarvelin.phantom((16, 16, 8)), slab=2, slab_mode="min"),
     ValueError, "unknown slab mode 'min' \\(mip, minip or mean\\)"),
    ("png over the limits", lambda: tarvelin.save_png(np.zeros((2, 1_000_001), np.uint8), "/tmp/x.png"),
     ValueError, "save_png: a 1000001 x 2 image is over the PNG writer's 1000000 pixels per side"),
    ("raw 2-D src as list", lambda: tarvelin.raw.mpr_mag([1, 2, 3], tarvelin.raw.MprMagParams()),
     TypeError, "src .* must be a numpy int16 array, not list"),
    ("raw read-only src", lambda: tarvelin.raw.mpr_mag(_readonly(), tarvelin.raw.MprMagParams()),
     ValueError, "must be writable"),
]


def _readonly():
    a = np.zeros(10, np.int16)
    a.flags.writeable = False
    return a


def test_closed_file(tmp_path):
    p = tmp_path / "v.nii"
    tarvelin.write(tarvelin.phantom((8, 8, 4)), p)
    f = open(p, "rb")
    assert tarvelin.open(f).size == (8, 8, 4)  # an open file object is opened by its name
    f.close()
    with pytest.raises(ValueError, match="^tarvelin.open: the file object is closed$"):
        tarvelin.open(f)


def test_corrupt_file(tmp_path):
    p = tmp_path / "bad.nii"
    p.write_bytes(b"\0" * 100)
    with pytest.raises(OSError) as e:
        tarvelin.open(p)
    assert "\n" not in str(e.value) and "bad.nii" in str(e.value)


@pytest.mark.parametrize("name,call,exc,message", CASES, ids=[c[0] for c in CASES])
def test_bad_input(name, call, exc, message):
    with pytest.raises(exc, match=message) as e:
        call()
    assert "\n" not in str(e.value)


@pytest.fixture(scope="module")
def two_series(tmp_path_factory):
    d = tmp_path_factory.mktemp("two-series")
    for name, uid in (("a", "1.2.826.0.1.3680043.9.9999.11"), ("b", "1.2.826.0.1.3680043.9.9999.12")):
        tarvelin.write(tarvelin.phantom((16, 16, 5)), d / name, format="dicom", series_uid=uid)
    return d


# (series asked for, exception): a series the folder does not hold is a bad argument
SERIES = [
    (2, IndexError),
    (7, IndexError),
    ("1.2.3.4", ValueError),
    ("9", ValueError),
]


@pytest.mark.parametrize("series,exc", SERIES, ids=[f"{s!r}" for s, _ in SERIES])
def test_unknown_series_is_a_bad_argument(two_series, series, exc):
    with pytest.raises(exc, match=r"no series .* \(2 series: give an index 0..1 or a series UID\)$") as e:
        tarvelin.open(two_series, series=series)
    assert not isinstance(e.value, OSError) and "\n" not in str(e.value)


# (input, volume asked for): one volume only, or not that many
VOLUMES = [
    ("nifti", 1),
    ("nifti", 9),
    ("dicom", 1),
    ("raw", 2),
]


@pytest.mark.parametrize("kind,index", VOLUMES, ids=[f"{k}-{i}" for k, i in VOLUMES])
def test_volume_past_the_last_is_a_bad_argument(two_series, tmp_path, kind, index):
    v = tarvelin.phantom((16, 16, 5))
    opts = {}
    if kind == "nifti":
        path = tmp_path / "v.nii"
        tarvelin.write(v, path)
    elif kind == "raw":
        path = tmp_path / "v.raw"
        path.write_bytes(v.array.tobytes())
        opts = {"raw_size": v.size}
    else:
        path = two_series / "a"
    with pytest.raises(IndexError, match=f"volume {index} asked for") as e:
        tarvelin.open(path, volume=index, **opts)
    assert not isinstance(e.value, OSError) and "\n" not in str(e.value)
    with pytest.raises(OSError):
        tarvelin.open(tmp_path / "missing.nii", volume=index)  # nothing to read: I/O


def test_series_that_exist_open_and_io_errors_stay_oserror(two_series, tmp_path):
    for s in (0, 1, "1", "1.2.826.0.1.3680043.9.9999.12"):
        assert tarvelin.open(two_series, series=s).size[0] == 16
    with pytest.raises(OSError):
        tarvelin.open(tmp_path / "missing", series=0)  # nothing to read: I/O
    (tmp_path / "empty").mkdir()
    with pytest.raises(OSError):
        tarvelin.open(tmp_path / "empty", series="1.2.3")


SIZES = [
    ((2**31, 1), ValueError, "size must be \\(width, height\\) between 1 and 16384, not \\(2147483648, 1\\)"),
    ((1, -2**70), ValueError, "between 1 and 16384"),
    ((0, 5), ValueError, "between 1 and 16384, not \\(0, 5\\)"),
    ((1.5, 2), TypeError, "size must be \\(width, height\\), two integers, not \\(1.5, 2\\)"),
    ("ab", TypeError, "two integers, not 'ab'"),
    (7, TypeError, "two integers, not 7"),
    ((1, 2, 3), TypeError, "two integers, not \\(1, 2, 3\\)"),
    ((True, 2), TypeError, "two integers"),
]


@pytest.mark.parametrize("size,exc,message", SIZES, ids=[repr(s[0]) for s in SIZES])
def test_bad_sizes_are_one_line(size, exc, message):
    """pybind's own conversion answered a size out of int32 with a many-line TypeError."""
    with pytest.raises(exc, match=message) as info:
        tarvelin.render(tarvelin.phantom((16, 16, 8)), size=size)
    assert "\n" not in str(info.value)


def test_huge_broadcast_png_is_refused_before_any_copy(tmp_path):
    """A zero-stride 100,000 x 100,000 view was copied (19 GB) before the writer refused it; under
    a 2 GB address-space limit that copy fails, a refusal from the shape does not."""
    script = (
        "import resource, numpy as np, tarvelin\n"
        "resource.setrlimit(resource.RLIMIT_AS, (2 << 30, 2 << 30))\n"
        "view = np.broadcast_to(np.int16(0), (100_000, 100_000))\n"
        "for image in (view, np.broadcast_to(np.uint8(0), (100_000, 100_000))):\n"
        "    try:\n"
        f"        tarvelin.save_png(image, {str(tmp_path / 'x.png')!r})\n"
        "    except ValueError as e:\n"
        "        print(e)\n"
    )
    env = dict(os.environ, PYTHONPATH=os.path.dirname(os.path.dirname(tarvelin.__file__)))
    run = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, env=env,
                         timeout=120)
    assert run.returncode == 0, run.stderr
    assert run.stdout.splitlines() == [
        "save_png: a 100000 x 100000 image is over the PNG writer's 2147483647 pixels in all"] * 2
    assert not (tmp_path / "x.png").exists()
