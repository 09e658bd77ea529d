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
