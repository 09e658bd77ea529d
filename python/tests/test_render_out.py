"""render(out=...): the pixels land in the caller's array, or it is refused untouched."""

import numpy as np
import pytest

import tarvelin

VIEWS = [
    dict(view="axial", zoom=1.5, size=(70, 50)),
    dict(view="sagittal"),
    dict(view="tilted", tilt=40, threads=3),
    dict(view="curved"),
    dict(view="coronal", slab=6, slab_mode="mean"),
    dict(view="straightened"),
    dict(view="cross-section"),
]


@pytest.mark.parametrize("kwargs", VIEWS, ids=[v["view"] + ("-slab" if "slab" in v else "") for v in VIEWS])
def test_out_receives_the_view(small_phantom, kwargs):
    want = tarvelin.render(small_phantom, **kwargs)
    # Into a slice of a preallocated stack, between two untouched slices.
    stack = np.full((3,) + want.shape, 7, np.int16)
    got = tarvelin.render(small_phantom, **kwargs, out=stack[1])
    np.testing.assert_array_equal(stack[1], want)
    assert (stack[0] == 7).all() and (stack[2] == 7).all()
    assert isinstance(got, tarvelin.View) and np.shares_memory(got, stack)
    assert got.geometry.to_json() == want.geometry.to_json() and got.slab == want.slab
    # A View passed as out is returned itself, with the new geometry.
    again = tarvelin.render(small_phantom, **kwargs, out=got)
    assert again is got


KINDS = ["axial", "sagittal", "coronal", "oblique", "tilted", "curved", "curved-sagittal",
         "curved-coronal", "straightened", "stretched", "cross-section"]

# Every kind at its defaults, on one thread and on several, then a fit that
# pads, one that cuts, one that does both, and a slab of each mode.
EVERY_KIND = (
    [dict(view=k) for k in KINDS]
    + [dict(view=k, threads=4) for k in KINDS]
    + [dict(view=k, size=s, threads=t) for k in ("axial", "sagittal", "oblique", "curved", "stretched")
       for s in ((150, 130), (21, 17), (150, 17)) for t in (1, 3)]
    + [dict(view=k, slab=6, slab_mode=m, threads=t) for k in ("axial", "coronal", "tilted", "curved-sagittal")
       for m in ("mip", "mean") for t in (1, 3)]
    + [dict(view="axial", zoom=2, threads=t) for t in (1, 6)]
)


def _name(kw):
    return "-".join(f"{k}={v}" for k, v in kw.items())


@pytest.mark.parametrize("kwargs", EVERY_KIND, ids=[_name(k) for k in EVERY_KIND])
def test_out_equals_the_plain_render_for_every_kind(small_phantom, kwargs):
    want = tarvelin.render(small_phantom, **kwargs)
    rows, cols = want.shape
    # Packed, then the rows of a part of a larger image (rows spaced, with
    # columns on either side and rows above and below that must stay as
    # they were).
    packed = np.full(want.shape, -5, np.int16)
    tarvelin.render(small_phantom, **kwargs, out=packed)
    np.testing.assert_array_equal(packed, want)
    big = np.full((rows + 5, cols + 9), 7, np.int16)
    part = big[2:2 + rows, 3:3 + cols]
    assert not part.flags.c_contiguous or rows == 1
    got = tarvelin.render(small_phantom, **kwargs, out=part)
    np.testing.assert_array_equal(part, want)
    outside = np.ones(big.shape, bool)
    outside[2:2 + rows, 3:3 + cols] = False
    assert (big[outside] == 7).all()
    assert np.shares_memory(got, big) and got.shape == want.shape
    assert got.geometry.to_json() == want.geometry.to_json()


def test_out_inside_the_volume_it_renders(small_phantom):
    """An out that is part of the array a volume views gets the pixels of the
    volume as it was before the call (the render is made aside, then copied),
    whatever the bands would have overwritten before other bands read it."""
    for kwargs in (dict(view="axial", position=0.0, zoom=2), dict(view="tilted", tilt=60),
                   dict(view="sagittal")):
        for threads in (1, 8):
            a = np.ascontiguousarray(small_phantom.array).copy()
            vol = tarvelin.Volume.from_array(a, spacing=small_phantom.spacing)
            want = tarvelin.render(vol, **kwargs, threads=threads)
            # The first voxels of the volume: slice 0 and up.
            into = a.reshape(-1)[:want.size].reshape(want.shape)
            tarvelin.render(vol, **kwargs, threads=threads, out=into)
            np.testing.assert_array_equal(into, want, err_msg=f"{kwargs}, {threads} threads")


def _bad_outs(shape):
    rows, cols = shape
    ro = np.zeros(shape, np.int16)
    ro.flags.writeable = False
    return [
        ("float32", np.zeros(shape, np.float32), TypeError, "out must be an int16 array, not float32"),
        ("uint16", np.zeros(shape, np.uint16), TypeError, "out must be an int16 array"),
        ("list", [[0] * cols] * rows, TypeError, "out must be a numpy int16 array"),
        ("wrong shape", np.zeros((rows, cols + 1), np.int16), ValueError,
         rf"out has shape \({rows}, {cols + 1}\) but the view is \({rows}, {cols}\)"),
        ("transposed", np.zeros((cols, rows), np.int16), ValueError, "but the view is"),
        ("3-D", np.zeros((1, rows, cols), np.int16), ValueError, "out must have 2 dimensions"),
        ("read-only", ro, ValueError, "out must be writable"),
        ("strided", np.zeros((rows, 2 * cols), np.int16)[:, ::2], ValueError,
         "out must be C-contiguous"),
        ("Fortran order", np.zeros((cols, rows), np.int16).T, ValueError, "out must be C-contiguous"),
    ]


@pytest.mark.parametrize("view", ["sagittal", "straightened", "coronal-slab"])
def test_bad_out_is_refused_before_rendering(small_phantom, view):
    kwargs = dict(view="coronal", slab=4) if view == "coronal-slab" else dict(view=view)
    shape = tarvelin.render(small_phantom, **kwargs).shape
    for name, out, exc, msg in _bad_outs(shape):
        before = np.array(out, copy=True)
        with pytest.raises(exc, match=msg):
            tarvelin.render(small_phantom, **kwargs, out=out)
        np.testing.assert_array_equal(np.asarray(out), before, err_msg=name)
