"""The window a PNG gets when none is asked for: the volume's default window
(the library's one rule, the command's) with a volume, else the view's own
automatic window, whatever the data - never a CT preset on MR values."""

import subprocess

import numpy as np
import pydicom
import pytest

import tarvelin


def _mr_like(shape=(24, 64, 64)):
    """Values 0..713 in a ball on a zero background, as an MR series holds them."""
    z, y, x = np.indices(shape)
    c = [(n - 1) / 2 for n in shape]
    r = np.sqrt(((z - c[0]) / c[0]) ** 2 + ((y - c[1]) / c[1]) ** 2 + ((x - c[2]) / c[2]) ** 2)
    a = np.where(r < 0.95, 713 * (1 - r) + 40 * np.sin(x / 3.0), 0)
    return np.clip(np.rint(a), 0, 713).astype(np.int16)


@pytest.fixture(scope="module")
def mr_series(tmp_path_factory):
    """An MR series whose slices carry their own window: 22/11 on the two slices
    at each edge (what the first file says), 700/350 on the others."""
    folder = tmp_path_factory.mktemp("mr") / "series"
    vol = tarvelin.Volume.from_array(_mr_like(), (0.9, 0.9, 3.0), origin=(-28.0, -28.0, -30.0))
    folder.mkdir()
    tarvelin.write(vol, folder, modality="MR")
    files = sorted(folder.iterdir())
    for k, path in enumerate(files):
        ds = pydicom.dcmread(path)
        edge = k < 2 or k >= len(files) - 2
        ds.WindowCenter, ds.WindowWidth = (22, 11) if edge else (350, 700)
        ds.save_as(path)
    return folder


# (what the view is of, its data, render options)
NO_VOLUME = [
    ("mr-sagittal", lambda: tarvelin.Volume.from_array(_mr_like(), (0.9, 0.9, 3.0)), {"view": "sagittal"}),
    ("mr-axial", lambda: tarvelin.Volume.from_array(_mr_like(), (0.9, 0.9, 3.0)), {"view": "axial"}),
    ("ct-coronal", lambda: tarvelin.phantom((64, 64, 40)), {"view": "coronal"}),
]


@pytest.mark.parametrize("name,make,kwargs", NO_VOLUME, ids=[c[0] for c in NO_VOLUME])
def test_without_a_volume_the_views_own_automatic_window(tmp_path, name, make, kwargs):
    img = tarvelin.render(make(), **kwargs)
    auto = tarvelin.window(img, "auto")
    np.testing.assert_array_equal(tarvelin.window(img), auto)
    path = tmp_path / "v.png"
    tarvelin.save_png(img, path, annotations=False)
    np.testing.assert_array_equal(tarvelin._tarvelin._read_png(str(path)), auto)
    if name.startswith("mr"):  # the brain preset would show this data nearly all white
        assert (tarvelin.window(img, "brain") == 255).mean() > 0.3
        assert (auto == 255).mean() < 0.05


def test_with_a_volume_its_default_window_as_the_command(cli, mr_series, tmp_path):
    mr = tarvelin.open(mr_series)
    width, level, why = mr.default_window()
    assert (width, level) == (700, 350), why  # the slices' median, not the first file's 11/22
    img = tarvelin.render(mr, "sagittal")
    np.testing.assert_array_equal(tarvelin.window(img, volume=mr), tarvelin.window(img, (700, 350)))
    ours, theirs = tmp_path / "ours.png", tmp_path / "cmd.png"
    tarvelin.save_png(img, ours, volume=mr)
    subprocess.run([cli, "render", "-i", str(mr_series), "-v", "sagittal", "-o", str(theirs)],
                   check=True, stdout=subprocess.DEVNULL)
    np.testing.assert_array_equal(tarvelin._tarvelin._read_png(str(ours)),
                                  tarvelin._tarvelin._read_png(str(theirs)))


def test_an_explicit_window_wins(small_phantom):
    img = tarvelin.render(small_phantom, "axial")
    for w in ("bone", (300.0, 20.0), "auto"):
        np.testing.assert_array_equal(tarvelin.window(img, w, volume=small_phantom),
                                      tarvelin._tarvelin.window(img, w, volume=small_phantom))
