"""Every view kind equals the command's output for the same options.

The command writes windowed PNGs. Windows 255 HU wide with level X + 127.5
map the values X .. X + 255 one to one (value v to v - X), so comparing the
PNGs of windows stepped 254 apart over the whole value range compares every
int16 pixel exactly.
"""

import concurrent.futures
import os
import subprocess

import numpy as np
import pytest

import tarvelin

# (command options, render keyword arguments)
CASES = [
    ("axial-default", [], dict(view="axial")),
    ("axial-zoom", ["-v", "axial", "-p", "60", "--zoom", "2", "--center", "100,120",
                    "--size", "200,150", "--mirror-x"],
     dict(view="axial", position=60, zoom=2, center=(100, 120), size=(200, 150), mirror_x=True)),
    ("axial-unbounded", ["-v", "axial", "--zoom", "1.5", "--unbounded", "--size", "100,100"],
     dict(view="axial", zoom=1.5, unbounded=True, size=(100, 100))),
    ("sagittal", ["-v", "sagittal", "-p", "80"], dict(view="sagittal", position=80)),
    ("coronal", ["-v", "coronal"], dict(view="coronal")),
    ("oblique", ["-v", "oblique", "--angle", "30", "--center", "110,100"],
     dict(view="oblique", angle=30, center=(110, 100))),
    ("tilted", ["-v", "tilted", "--angle", "90", "--tilt", "60", "--fill", "-900"],
     dict(view="tilted", angle=90, tilt=60, fill=-900)),
    ("tilted-normal", ["-v", "tilted", "--normal", "0.2,0.5,1", "-p", "100"],
     dict(view="tilted", normal=(0.2, 0.5, 1), position=100)),
    ("curved", ["-v", "curved"], dict(view="curved")),
    ("curved-points", ["-v", "curved", "--curve", "40,160,115,60,190,160"],
     dict(view="curved", curve=[(40, 160), (115, 60), (190, 160)])),
    ("curved-sagittal", ["-v", "curved-sagittal"], dict(view="curved-sagittal")),
    ("curved-coronal", ["-v", "curved-coronal", "-j", "3"], dict(view="curved-coronal", threads=3)),
]


def _windows(img):
    lo, hi = int(img.min()) - 1, int(img.max()) + 1
    return [(255.0, x + 127.5) for x in range(lo, hi + 1, 254)]


def _command_png(cli, args, window, path):
    w = f"{window[0]:g},{window[1]:g}"
    subprocess.run([cli, "render", *args, "-w", w, "-o", path], check=True,
                   stdout=subprocess.DEVNULL)
    return path


@pytest.mark.parametrize("name,args,kwargs", CASES, ids=[c[0] for c in CASES])
def test_view_equals_command(cli, phantom, tmp_path, name, args, kwargs):
    img = tarvelin.render(phantom, **kwargs)
    assert img.dtype == np.int16 and img.ndim == 2
    windows = _windows(img)
    with concurrent.futures.ThreadPoolExecutor(max_workers=4) as pool:
        pngs = list(pool.map(lambda iw: _command_png(cli, args, iw[1],
                                                     str(tmp_path / f"{iw[0]}.png")),
                             enumerate(windows)))
    for w, png in zip(windows, pngs):
        expected = _read_png(png)
        got = tarvelin.window(img, w)
        assert got.shape == expected.shape, name
        np.testing.assert_array_equal(got, expected, err_msg=f"{name}, window {w}")
    # the command's default window too
    if "-w" not in args:
        _command_png(cli, args, (80, 40), str(tmp_path / "brain.png"))
        np.testing.assert_array_equal(tarvelin.window(img, "brain"),
                                      _read_png(str(tmp_path / "brain.png")))


def test_opened_file_equals_command(cli, tmp_path):
    """A volume opened from a file renders as the command renders that file."""
    vol = tarvelin.phantom((96, 80, 50))
    path = str(tmp_path / "small.nii.gz")
    tarvelin.write(vol, path)
    opened = tarvelin.open(path)
    img = tarvelin.render(opened, "sagittal", position=30)
    for i, w in enumerate(_windows(img)):
        png = _command_png(cli, ["-i", path, "-v", "sagittal", "-p", "30"], w,
                           str(tmp_path / f"{i}.png"))
        np.testing.assert_array_equal(tarvelin.window(img, w), _read_png(png))


def _read_png(path):
    return tarvelin._tarvelin._read_png(path)
