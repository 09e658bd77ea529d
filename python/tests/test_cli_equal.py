"""Every view kind equals the command's output for the same options.

The command writes windowed PNGs. Windows 255 HU wide with level X + 127.5
map the values X .. X + 255 one to one (value v to v - X), so comparing the
PNGs of windows stepped 254 apart over the whole value range compares every
int16 pixel exactly.
"""

import concurrent.futures
import json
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
    ("sagittal-mip", ["-v", "sagittal", "--slab", "10", "--slab-mode", "mip"],
     dict(view="sagittal", slab=10, slab_mode="mip")),
    ("axial-minip", ["-v", "axial", "--slab", "6", "--slab-mode", "minip", "-p", "100"],
     dict(view="axial", slab=6, slab_mode="minip", position=100)),
    ("tilted-mean", ["-v", "tilted", "--tilt", "50", "--slab", "5", "--slab-mode", "mean", "-j", "2"],
     dict(view="tilted", tilt=50, slab=5, slab_mode="mean", threads=2)),
    ("curved-mip", ["-v", "curved", "--slab", "4"], dict(view="curved", slab=4)),
    ("straightened", ["-v", "straightened"], dict(view="straightened")),
    ("stretched-rotate", ["-v", "stretched", "--rotate", "30"], dict(view="stretched", rotate=30)),
    ("cross-section", ["-v", "cross-section", "--arc", "20"], dict(view="cross-section", arc=20)),
    ("straightened-points", ["-v", "straightened", "--coords", "voxel-mm", "--curve3d",
                             "115,60,40,120,110,120,110,150,200"],
     dict(view="straightened", coords="voxel-mm", curve3d=[(115, 60, 40), (120, 110, 120),
                                                           (110, 150, 200)])),
    ("coronal-at-ras", ["-v", "coronal", "--coords", "ras", "--at", "-100,-120,60"],
     dict(view="coronal", coords="ras", at=(-100, -120, 60))),
]

# --size and --zoom on every kind (kinds whose plan has its own size are cut
# or padded about the middle): Python renders them as the command does.
SIZE_CASES = [
    ("sagittal-size-zoom", ["-v", "sagittal", "--zoom", "1.5", "--size", "300,200"],
     dict(view="sagittal", zoom=1.5, size=(300, 200))),
    ("coronal-size", ["-v", "coronal", "--size", "180,260"], dict(view="coronal", size=(180, 260))),
    ("oblique-size-zoom", ["-v", "oblique", "--angle", "30", "--zoom", "2", "--size", "240,120"],
     dict(view="oblique", angle=30, zoom=2, size=(240, 120))),
    ("tilted-size-zoom", ["-v", "tilted", "--tilt", "40", "--zoom", "0.5", "--size", "90,70"],
     dict(view="tilted", tilt=40, zoom=0.5, size=(90, 70))),
    ("curved-size", ["-v", "curved", "--size", "400,100"], dict(view="curved", size=(400, 100))),
    ("curved-sagittal-size", ["-v", "curved-sagittal", "--size", "150,300"],
     dict(view="curved-sagittal", size=(150, 300))),
    ("curved-coronal-size-zoom", ["-v", "curved-coronal", "--zoom", "2", "--size", "200,200"],
     dict(view="curved-coronal", zoom=2, size=(200, 200))),
    ("straightened-size", ["-v", "straightened", "--size", "120,300"],
     dict(view="straightened", size=(120, 300))),
    ("stretched-size", ["-v", "stretched", "--size", "60,90"], dict(view="stretched", size=(60, 90))),
    ("cross-section-size-zoom", ["-v", "cross-section", "--zoom", "1.5", "--size", "140,140"],
     dict(view="cross-section", zoom=1.5, size=(140, 140))),
    ("sagittal-mip-size", ["-v", "sagittal", "--slab", "6", "--size", "200,100"],
     dict(view="sagittal", slab=6, size=(200, 100))),
]
CASES += SIZE_CASES


def _windows(img):
    lo, hi = int(img.min()) - 1, int(img.max()) + 1
    return [(255.0, x + 127.5) for x in range(lo, hi + 1, 254)]


def _command_png(cli, args, window, path):
    w = f"{window[0]:g},{window[1]:g}"
    # The view's own pixels: no orientation letters or scale bar drawn in.
    subprocess.run([cli, "render", "--no-annotations", *args, "-w", w, "-o", path], check=True,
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
    subprocess.run([cli, "render", "--no-annotations", *args, "-o", str(tmp_path / "default.png")], check=True,
                   stdout=subprocess.DEVNULL)
    np.testing.assert_array_equal(tarvelin.window(img, "default", volume=phantom),
                                  _read_png(str(tmp_path / "default.png")))


FILE_CASES = [
    (["-v", "sagittal", "-p", "30"], dict(view="sagittal", position=30)),
    (["-v", "axial", "--coords", "voxel-mm", "-p", "20", "--zoom", "1.5"],
     dict(view="axial", coords="voxel-mm", position=20, zoom=1.5)),
    (["-v", "tilted", "--coords", "ras", "--at", "-40,10,60", "--tilt", "20"],
     dict(view="tilted", coords="ras", at=(-40, 10, 60), tilt=20)),
    (["-v", "oblique", "--center", "30,-5", "--angle", "120"],
     dict(view="oblique", center=(30, -5), angle=120)),
    (["-v", "straightened", "--rotate", "20"], dict(view="straightened", rotate=20)),
    (["-v", "stretched"], dict(view="stretched")),
    (["-v", "cross-section", "--arc", "15"], dict(view="cross-section", arc=15)),
]


@pytest.fixture(scope="module")
def shifted_file(tmp_path_factory):
    """A small phantom placed off the origin (LPS differs from voxel mm)."""
    base = tarvelin.phantom((96, 80, 50))
    vol = tarvelin.Volume.from_array(base.array, base.spacing, origin=(-12.5, -30.0, 40.0))
    path = str(tmp_path_factory.mktemp("shifted") / "small.nii.gz")
    tarvelin.write(vol, path)
    return path


@pytest.mark.parametrize("args,kwargs", FILE_CASES, ids=[c[1]["view"] for c in FILE_CASES])
def test_opened_file_equals_command(cli, tmp_path, shifted_file, args, kwargs):
    """A volume opened from a file renders as the command renders that file, geometry included."""
    opened = tarvelin.open(shifted_file)
    img = tarvelin.render(opened, **kwargs)
    for i, w in enumerate(_windows(img)):
        png = _command_png(cli, ["-i", shifted_file, *args], w, str(tmp_path / f"{i}.png"))
        np.testing.assert_array_equal(tarvelin.window(img, w), _read_png(png))
    geo = tmp_path / "geometry.json"
    auto = tmp_path / "auto.png"
    subprocess.run([cli, "render", "--no-annotations", "-i", shifted_file, *args, "-w", "auto", "-o", str(auto),
                    "--geometry", str(geo)], check=True, stdout=subprocess.DEVNULL)
    np.testing.assert_array_equal(tarvelin.window(img, "auto", volume=opened), _read_png(str(auto)))
    g = json.loads(geo.read_text())
    assert json.loads(img.geometry.to_json()) == g
    assert (g["width"], g["height"]) == (img.shape[1], img.shape[0])
    np.testing.assert_allclose(img.origin, g["origin"], atol=1e-6)
    np.testing.assert_allclose(img.row_direction, g["row_direction"], atol=1e-9)
    np.testing.assert_allclose(img.column_direction, g["column_direction"], atol=1e-9)
    assert img.pixel_spacing == pytest.approx((g["pixel_spacing"][1], g["pixel_spacing"][0]))


def test_view_geometry_finds_a_fiducial():
    """A bright voxel rendered through a view lands where the view's geometry says."""
    a = np.zeros((30, 40, 50), np.int16)
    ijk = (31, 17, 12)
    a[ijk[2], ijk[1], ijk[0]] = 3000
    d = ((0, -1, 0), (1, 0, 0), (0, 0, 1))  # columns: i -> +P... a rotation in the slice plane
    vol = tarvelin.Volume.from_array(a, (0.8, 0.6, 2.0), origin=(5, -7, 11), direction=d)
    world = np.array(vol.index_to_world(*ijk))
    for view in ("axial", "sagittal", "coronal", "tilted"):
        img = tarvelin.render(vol, view, at=tuple(world), tilt=0 if view == "tilted" else 30)
        y, x = np.unravel_index(np.argmax(img), img.shape)
        np.testing.assert_allclose(img.pixel_to_patient(x, y), world, atol=0.8, err_msg=view)


def test_centreline_geometry_finds_a_fiducial():
    """A bright voxel on a centreline: where the straightened view and the
    cross-section through it show it, their geometry places it."""
    a = np.zeros((40, 48, 56), np.int16)
    ijk = (30, 22, 19)
    a[ijk[2], ijk[1], ijk[0]] = 3000
    d = ((0, -1, 0), (1, 0, 0), (0, 0, 1))
    vol = tarvelin.Volume.from_array(a, (0.8, 0.6, 1.5), origin=(5, -7, 11), direction=d)
    world = np.array(vol.index_to_world(*ijk))
    # A bent line through the voxel, in LPS.
    pts = [tuple(world + off) for off in ((-4, 3, -12), (0, 0, 0), (3, 2, 10))]
    st = tarvelin.render(vol, "straightened", curve3d=pts, rotate=35)
    y, x = np.unravel_index(np.argmax(st), st.shape)
    assert x == (st.shape[1] - 1) // 2  # on the centreline, the middle column
    np.testing.assert_allclose(st.pixel_to_patient(x, y), world, atol=0.8)
    assert st.geometry.row_origins.shape == (st.shape[0], 3)
    assert st.geometry.row_directions.shape == (st.shape[0], 3)
    arc = float(np.linalg.norm(np.subtract(pts[1], pts[0])))
    cs = tarvelin.render(vol, "cross-section", curve3d=pts, arc=arc)
    assert cs.geometry.row_origins is None and cs.kind == "cross-section"
    y, x = np.unravel_index(np.argmax(cs), cs.shape)
    np.testing.assert_allclose(cs.pixel_to_patient(x, y), world, atol=0.8)
    # the plane is across the curve (at the bend: between its two segments)
    u = [np.subtract(b, a) / np.linalg.norm(np.subtract(b, a)) for a, b in zip(pts, pts[1:])]
    tangent = (u[0] + u[1]) / np.linalg.norm(u[0] + u[1])
    assert abs(np.dot(np.cross(cs.row_direction, cs.column_direction), tangent)) > 0.995


def _read_png(path):
    return tarvelin._tarvelin._read_png(path)


def test_curve_file_equals_command(cli, phantom, tmp_path):
    """A Slicer markups centreline in RAS, read by both."""
    pts_lps = [(115, 60, 40), (120, 110, 120), (110, 150, 200)]
    markups = {"markups": [{"type": "Curve", "coordinateSystem": "RAS", "controlPoints": [
        {"position": [-x, -y, z]} for x, y, z in pts_lps]}]}
    path = tmp_path / "curve.mrk.json"
    path.write_text(json.dumps(markups))
    points, frame = tarvelin.read_curve(path)
    assert frame == "ras" and points == [(-x, -y, float(z)) for x, y, z in pts_lps]
    img = tarvelin.render(phantom, "straightened", curve3d=points, coords=frame)
    np.testing.assert_array_equal(
        img, tarvelin.render(phantom, "straightened", curve3d=pts_lps, coords="lps"))
    for i, w in enumerate(_windows(img)):
        # the command converts the file's RAS points to its --coords frame
        png = _command_png(cli, ["-v", "straightened", "--coords", "lps", "--curve-file", str(path)],
                           w, str(tmp_path / f"{i}.png"))
        np.testing.assert_array_equal(tarvelin.window(img, w), _read_png(png))


@pytest.mark.parametrize("name,args,kwargs", CASES, ids=[c[0] for c in CASES])
def test_png_equals_command_png(cli, phantom, tmp_path, name, args, kwargs):
    """save_png of a view is the command's PNG as it comes: its default window,
    its orientation letters and scale bar; annotations=False is --no-annotations."""
    img = tarvelin.render(phantom, **kwargs)
    for extra, annotations in (([], True), (["--no-annotations"], False)):
        ours, theirs = tmp_path / f"ours-{annotations}.png", tmp_path / f"cmd-{annotations}.png"
        subprocess.run([cli, "render", *extra, *args, "-o", str(theirs)], check=True,
                       stdout=subprocess.DEVNULL)
        tarvelin.save_png(img, ours, volume=phantom, annotations=annotations)
        np.testing.assert_array_equal(_read_png(str(ours)), _read_png(str(theirs)),
                                      err_msg=f"{name}, annotations={annotations}")
    # windowed first, then saved: the picture keeps the view's geometry and its letters
    tarvelin.save_png(tarvelin.window(img, "bone"), tmp_path / "bone.png")
    subprocess.run([cli, "render", *args, "-w", "bone", "-o", str(tmp_path / "cmd-bone.png")],
                   check=True, stdout=subprocess.DEVNULL)
    np.testing.assert_array_equal(_read_png(str(tmp_path / "bone.png")),
                                  _read_png(str(tmp_path / "cmd-bone.png")), err_msg=name)


@pytest.mark.parametrize("name,args,kwargs", SIZE_CASES, ids=[c[0] for c in SIZE_CASES])
def test_sized_view_has_the_commands_size_and_geometry(cli, phantom, tmp_path, name, args, kwargs):
    """Python once built these views' geometry from the plan alone and dropped the size."""
    img = tarvelin.render(phantom, **kwargs)
    assert (img.shape[1], img.shape[0]) == kwargs["size"], name
    geo = tmp_path / "geometry.json"
    subprocess.run([cli, "render", "--no-annotations", *args, "-o", str(tmp_path / "v.png"),
                    "--geometry", str(geo)], check=True, stdout=subprocess.DEVNULL)
    expected = json.loads(geo.read_text())
    # The command's JSON also describes the slab; the View keeps it as geometry.slab.
    assert (expected.pop("slab", None) is None) == (img.geometry.slab is None), name
    assert json.loads(img.geometry.to_json()) == expected, name
