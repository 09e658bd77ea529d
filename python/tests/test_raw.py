"""tarvelin.raw against the C library itself, and its checks.

The C library is called directly through ctypes with the very same packed
blocks on copies of the same buffers, after the checked call accepted the
case; every buffer (outputs, guard rows, intermediate images) must end equal.
"""

import ctypes
import re

import numpy as np
import pytest

import tarvelin
from tarvelin import raw

LIB = ctypes.CDLL(tarvelin._tarvelin._library_path())
P = ctypes.c_void_p
I = ctypes.c_int32
for name, args in {
    "MprMagZ": [P, P, P], "MprSagiCoro": [P, P, P, P], "MprOblAxial": [P, P, P, P],
    "MprOblSagiCoro": [P, P, P], "CurveMprAxial": [P, P, P, P], "CurveMprSaCo": [P, P, P],
    "MprMag": [P, P, P], "MprMagA": [P, P, P], "MemClear": [P] + [I] * 5,
    "MemToMem": [P, P] + [I] * 6, "MemToMemT": [P, P] + [I] * 8,
}.items():
    getattr(LIB, name).argtypes = args
    getattr(LIB, name).restype = I


def ptr(a):
    return a.ctypes.data_as(P)


def blk(params):
    b = ctypes.create_string_buffer(params.pack())
    return ctypes.cast(b, P), b


def fx(v):
    return int(round(v * 4096))


def vol_array(rng, w, h, s):
    return rng.integers(-2000, 3000, size=(s, h, w), dtype=np.int16)


def blends(rng, n, top):
    return [(int(rng.integers(0, top + 1)), int(rng.integers(-8, 73))) for _ in range(n)]


def magz_rows(rng, width, rows, slices):
    return raw.MprMagZParams(width=width, dst_pixel_step=1, dst_row_step=width,
                             blends=blends(rng, rows, slices - 2))


# Each case maker returns (python call, C call, arrays compared afterwards); the
# python call takes another output buffer in place of its own.
def case_mem_clear(rng):
    n = int(rng.integers(1, 4000))
    dst = rng.integers(-100, 100, n, dtype=np.int16)
    w, h = int(rng.integers(0, 40)), int(rng.integers(0, 30))
    pitch = w + int(rng.integers(0, 20))
    off = int(rng.integers(0, max(1, n - max(0, (h - 1) * pitch + w))))
    v = int(rng.integers(-70000, 70000))
    c = dst.copy()
    return (lambda d=dst: raw.mem_clear(d, off, w, h, pitch, v),
            lambda: LIB.MemClear(ptr(c), off, w, h, pitch, v), [(dst, c)])


def case_mem_to_mem(rng):
    n, m = int(rng.integers(1, 4000)), int(rng.integers(1, 4000))
    dst, src = rng.integers(-9, 9, n, dtype=np.int16), rng.integers(-30000, 30000, m, dtype=np.int16)
    w, h = int(rng.integers(0, 40)), int(rng.integers(0, 30))
    dp, sp = w + int(rng.integers(0, 20)), w + int(rng.integers(0, 20))
    do = int(rng.integers(0, max(1, n - max(0, (h - 1) * dp + w))))
    so = int(rng.integers(0, max(1, m - max(0, (h - 1) * sp + w))))
    c = dst.copy()
    return (lambda d=dst: raw.mem_to_mem(d, src, do, so, dp, sp, w, h),
            lambda: LIB.MemToMem(ptr(c), ptr(src), do, so, dp, sp, w, h), [(dst, c)])


def case_mem_to_mem_t(rng):
    n = int(rng.integers(1, 4000))
    w, h = int(rng.integers(1, 30)), int(rng.integers(1, 30))
    es, rs = int(rng.integers(-40, 41)), int(rng.integers(-200, 201))
    lo = min(0, (w - 1) * es) + min(0, (h - 1) * rs)
    hi = max(0, (w - 1) * es) + max(0, (h - 1) * rs)
    m = hi - lo + 1 + int(rng.integers(0, 50))
    src = rng.integers(-30000, 30000, m, dtype=np.int16)
    so = -lo + int(rng.integers(0, m - (hi - lo)))
    dp = w + int(rng.integers(0, 10))
    dst = np.zeros(max(n, (h - 1) * dp + w), np.int16)
    c = dst.copy()
    return (lambda d=dst: raw.mem_to_mem_t(d, src, 0, so, dp, 7, w, h, es, rs),
            lambda: LIB.MemToMemT(ptr(c), ptr(src), 0, so, dp, 7, w, h, es, rs), [(dst, c)])


def _zoom(rng, filled):
    sw, sh = int(rng.integers(1, 70)), int(rng.integers(1, 70))
    src = rng.integers(-3000, 3000, (sh + 2) * sw, dtype=np.int16)
    dw, dh = int(rng.integers(0, 90)), int(rng.integers(0, 90))
    if filled:
        sx, sy = fx(rng.uniform(-10, sw + 10)), fx(rng.uniform(-10, sh + 10))
        tx, ty = fx(rng.uniform(-1.5, 1.5)), fx(rng.uniform(-1.5, 1.5))
        p = raw.MprMagAParams(src_width=sw, src_height=sh, start_x=sx, start_y=sy, dst_width=dw,
                              dst_height=dh, step_x=tx, step_y=ty,
                              fill_value=int(rng.integers(-40000, 40000)))
    else:  # stays inside the slice
        x0, x1 = rng.uniform(0, sw - 1, 2)
        y0, y1 = rng.uniform(0, sh - 1, 2)
        sx, sy = fx(x0), fx(y0)
        tx = int((fx(x1) - sx) / max(dw - 1, 1))
        ty = int((fx(y1) - sy) / max(dh - 1, 1))
        p = raw.MprMagParams(src_width=sw, src_height=sh, start_x=sx, start_y=sy, dst_width=dw,
                             dst_height=dh, step_x=tx, step_y=ty)
    dst = np.zeros(max(dw, 0) * max(dh, 0) + int(rng.integers(0, 5)), np.int16)
    c, csrc = dst.copy(), src.copy()
    call = raw.mpr_mag_a if filled else raw.mpr_mag
    fn = LIB.MprMagA if filled else LIB.MprMag
    b, keep = blk(p)
    return (lambda d=dst: call(src, p, out=d), lambda: (fn(ptr(c), ptr(csrc), b), keep),
            [(dst, c), (src, csrc)])


def case_mpr_mag(rng):
    return _zoom(rng, False)


def case_mpr_mag_a(rng):
    return _zoom(rng, True)


def case_mpr_mag_z(rng):
    w, s, r = int(rng.integers(1, 80)), int(rng.integers(2, 40)), int(rng.integers(0, 60))
    src = rng.integers(-30000, 30000, w * s, dtype=np.int16)
    p = magz_rows(rng, w, r, s)
    dst = np.zeros(w * r, np.int16)
    c = dst.copy()
    b, keep = blk(p)
    return (lambda d=dst: raw.mpr_mag_z(src, p, out=d), lambda: (LIB.MprMagZ(ptr(c), ptr(src), b), keep),
            [(dst, c)])


def case_mpr_sagi_coro(rng):
    w, h, s = (int(x) for x in rng.integers(2, 40, 3))
    vol = vol_array(rng, w, h, s)
    rows = int(rng.integers(1, 50))
    if rng.integers(2):  # sagittal: column x, samples down the rows
        x = int(rng.integers(0, w))
        p = raw.MprSagiCoroParams(vol_offset=x, sample_step=w, lines_per_slice=w, sample_count=h,
                                  slice_count=s, through_slice=magz_rows(rng, h, rows, s))
        n = h
    else:  # coronal: row y
        y = int(rng.integers(0, h))
        p = raw.MprSagiCoroParams(vol_offset=y * w, sample_step=1, lines_per_slice=h,
                                  sample_count=w, slice_count=s,
                                  through_slice=magz_rows(rng, w, rows, s))
        n = w
    dst, tmp = np.zeros(n * rows, np.int16), np.zeros(n * s, np.int16)
    c, ct = dst.copy(), tmp.copy()
    b, keep = blk(p)
    return (lambda d=dst: raw.mpr_sagi_coro(vol, p, out=d, tmp=tmp),
            lambda: (LIB.MprSagiCoro(ptr(c), ptr(ct), ptr(vol), b), keep), [(dst, c), (tmp, ct)])


def _line(rng, w, h, n):
    x0, x1 = rng.uniform(0, w - 1.01, 2)
    y0, y1 = rng.uniform(0, h - 1.01, 2)
    sx, sy = fx(x0), fx(y0)
    return sx, sy, int((fx(x1) - sx) / max(n - 1, 1)), int((fx(y1) - sy) / max(n - 1, 1))


def case_mpr_obl_axial(rng):
    w, h, s = (int(x) for x in rng.integers(2, 40, 3))
    vol = vol_array(rng, w, h, s)
    n, rows = int(rng.integers(1, 60)), int(rng.integers(1, 40))
    sx, sy, tx, ty = _line(rng, w, h, n)
    p = raw.MprOblAxialParams(slice_width=w, slice_height=h, sample_count=n, slice_count=s,
                              step_x=tx, step_y=ty, start_x=sx, start_y=sy,
                              through_slice=magz_rows(rng, n, rows, s))
    dst, tmp = np.zeros(n * rows, np.int16), np.zeros(n * s, np.int16)
    c, ct = dst.copy(), tmp.copy()
    b, keep = blk(p)
    return (lambda d=dst: raw.mpr_obl_axial(vol, p, out=d, tmp=tmp),
            lambda: (LIB.MprOblAxial(ptr(c), ptr(ct), ptr(vol), b), keep), [(dst, c), (tmp, ct)])


def case_curve_mpr_axial(rng):
    w, h, s = (int(x) for x in rng.integers(2, 40, 3))
    vol = vol_array(rng, w, h, s)
    n, rows = int(rng.integers(0, 514)), int(rng.integers(1, 30))
    pts = [(int(rng.integers(0, w - 1)), int(rng.integers(0, 4096)), int(rng.integers(0, h - 1)),
            int(rng.integers(0, 4096))) for _ in range(n)]
    p = raw.CurveMprAxialParams(slice_width=w, slice_height=h, sample_count=n, slice_count=s,
                                points=pts, through_slice=magz_rows(rng, max(n, 1), rows, s))
    dst, tmp = np.zeros(max(n, 1) * rows, np.int16), np.zeros(max(n, 1) * s, np.int16)
    c, ct = dst.copy(), tmp.copy()
    b, keep = blk(p)
    return (lambda d=dst: raw.curve_mpr_axial(vol, p, out=d, tmp=tmp),
            lambda: (LIB.CurveMprAxial(ptr(c), ptr(ct), ptr(vol), b), keep), [(dst, c), (tmp, ct)])


def case_mpr_obl_sagi_coro(rng):
    w, h, s = int(rng.integers(2, 40)), int(rng.integers(2, 40)), int(rng.integers(3, 30))
    vol = vol_array(rng, w, h, s)
    dw, rows = int(rng.integers(1, 513)), int(rng.integers(1, 30))
    p = raw.MprOblSagiCoroParams(
        slice_width=w, slice_height=h, dst_width=dw, start_x=fx(rng.uniform(-5, w + 5)),
        start_y=fx(rng.uniform(-5, h + 5)), step_x=fx(rng.uniform(-1, 1)),
        step_y=fx(rng.uniform(-1, 1)), row_step_x=fx(rng.uniform(-1, 1)),
        row_step_y=fx(rng.uniform(-1, 1)), fill_value=int(rng.integers(-40000, 40000)),
        blends=blends(rng, rows, s - 3))
    dst = np.zeros(rows * 512, np.int16)
    c = dst.copy()
    b, keep = blk(p)
    return (lambda d=dst: raw.mpr_obl_sagi_coro(vol, p, out=d),
            lambda: (LIB.MprOblSagiCoro(ptr(c), ptr(vol), b), keep), [(dst, c)])


def case_curve_mpr_sa_co(rng):
    w, h, s = (int(x) for x in rng.integers(2, 40, 3))
    vol = vol_array(rng, w, h, s)
    dw, rows = int(rng.integers(1, 513)), int(rng.integers(1, 30))
    sag = bool(rng.integers(2))
    along = h if sag else w          # samples run along the slice's columns (sagittal) or rows
    across = w if sag else h
    start = fx(rng.uniform(0, along - 1.01))
    step = int((fx(rng.uniform(0, along - 1.01)) - start) / max(dw - 1, 1))
    pts = [(int(rng.integers(0, s - 1)), int(rng.integers(-4, 69)), int(rng.integers(0, across - 1)),
            int(rng.integers(0, 65))) for _ in range(rows)]
    p = raw.CurveMprSaCoParams(slice_width=w, slice_height=h, dst_width=dw,
                               sample_stride=w if sag else 1, line_stride=1 if sag else w,
                               start_pos=start, step_pos=step, points=pts)
    dst = np.zeros(rows * 512, np.int16)
    c = dst.copy()
    b, keep = blk(p)
    return (lambda d=dst: raw.curve_mpr_sa_co(vol, p, out=d),
            lambda: (LIB.CurveMprSaCo(ptr(c), ptr(vol), b), keep), [(dst, c)])


CASES = [case_mem_clear, case_mem_to_mem, case_mem_to_mem_t, case_mpr_mag, case_mpr_mag_a,
         case_mpr_mag_z, case_mpr_sagi_coro, case_mpr_obl_axial, case_curve_mpr_axial,
         case_mpr_obl_sagi_coro, case_curve_mpr_sa_co]


@pytest.mark.parametrize("make", CASES, ids=[c.__name__[5:] for c in CASES])
def test_raw_equals_c_library(make, rng):
    accepted = 0
    for _ in range(150):
        py_call, c_call, pairs = make(rng)
        try:
            py_call()
        except ValueError:
            # refused by the check, before anything was written; never handed
            # to the unchecked library
            for a, b in pairs:
                np.testing.assert_array_equal(a, b)
            continue
        accepted += 1
        c_call()
        for a, b in pairs:
            np.testing.assert_array_equal(a, b)
    assert accepted >= 100, f"only {accepted} of 150 random cases were in contract"


def test_layout_matches_the_c_records():
    lay = tarvelin._tarvelin._raw.layout()
    raw._check_layout()
    snake = lambda n: re.sub(r"(?<!^)(?=[A-Z])", "_", n).lower()  # noqa: E731
    records = {"MprMagParams": raw.MprMagParams, "MprMagAParams": raw.MprMagAParams,
               "MprOblSagiCoroParams": raw.MprOblSagiCoroParams,
               "CurveMprSaCoParams": raw.CurveMprSaCoParams}
    # Each field packed with its own value lands at the C field's offset.
    for name, cls in records.items():
        fields = lay[name]["fields"]
        values = {snake(f): 100 + i for i, (f, _) in enumerate(fields)}
        packed = cls(**values).pack()
        for i, (f, off) in enumerate(fields):
            assert int.from_bytes(packed[off:off + 4], "little", signed=True) == 100 + i, (name, f)
    ts = raw.MprMagZParams(dst_offset=1, src_offset=2, width=3, row_count=0, dst_pixel_step=5,
                           dst_row_step=6)
    p = raw.MprOblAxialParams(*range(11, 22), through_slice=ts).pack()
    fields = dict(lay["MprOblAxialParams"]["fields"])
    assert int.from_bytes(p[fields["startY"]:fields["startY"] + 4], "little") == 21
    assert p[fields["throughSlice"]:fields["throughSlice"] + 4] == (1).to_bytes(4, "little")
    c = raw.CurveMprAxialParams(slice_count=7, points=[(1, 2, 3, 4)], through_slice=ts).pack()
    fields = dict(lay["CurveMprAxialParams"]["fields"])
    assert c[fields["points"]:fields["points"] + 8] == np.array([1, 2, 3, 4], "<i2").tobytes()
    assert c[fields["throughSlice"] + 8:fields["throughSlice"] + 12] == (3).to_bytes(4, "little")


@pytest.mark.parametrize("make", CASES, ids=[c.__name__[5:] for c in CASES])
def test_short_buffers_are_refused_untouched(make, rng):
    """The same random cases with the output cut short: refused, nothing written."""
    refused = 0
    for _ in range(40):
        py_call, _, pairs = make(rng)
        a = pairs[0][0]
        if a.size < 2:
            continue
        cut = a[: int(rng.integers(0, a.size // 2 + 1))]
        before = cut.copy()
        try:
            py_call(cut)
        except ValueError as e:
            refused += 1
            assert "outside the buffer" in str(e)
            np.testing.assert_array_equal(cut, before)
        # (a call that still fits the shorter buffer has nothing to refuse)
    assert refused > 0


def test_out_of_buffer_raises_before_touching_memory():
    src = np.arange(64 * 64, dtype=np.int16)  # no room for the guard rows
    before = src.copy()
    out = np.full(128 * 128, 7, np.int16)
    p = raw.MprMagParams(src_width=64, src_height=64, dst_width=128, dst_height=128,
                         step_x=2048, step_y=2048)
    with pytest.raises(ValueError, match=r"^MprMag: writes src voxels \[4096, 4223\].*outside the buffer \[0, 4096\)"):
        raw.mpr_mag(src, p, out=out)
    np.testing.assert_array_equal(src, before)
    assert (out == 7).all()
    dst = np.zeros(100, np.int16)
    with pytest.raises(ValueError, match="MemClear: writes dst voxels"):
        raw.mem_clear(dst, 90, 20, 1, 20, 5)
    assert not dst.any()
    vol = np.zeros((4, 8, 8), np.int16)
    tmp = np.full(10, 3, np.int16)  # too small for 4 slices x 8 samples
    p = raw.MprSagiCoroParams(vol_offset=0, sample_step=8, lines_per_slice=8, sample_count=8,
                              slice_count=4, through_slice=raw.MprMagZParams(
                                  width=8, dst_row_step=8, blends=[(0, 0), (1, 32)]))
    with pytest.raises(ValueError, match="MprSagiCoro: writes tmp voxels"):
        raw.mpr_sagi_coro(vol, p, tmp=tmp)
    assert (tmp == 3).all()


def test_output_allocated_or_given():
    src = np.zeros((66, 64), np.int16)
    src[:64] = 100
    p = raw.MprMagAParams(src_width=64, src_height=64, dst_width=128, dst_height=96, step_x=2048,
                          step_y=2048, fill_value=-1000)
    a = raw.mpr_mag_a(src, p)
    assert a.shape == (96, 128) and a.dtype == np.int16
    out = np.empty((96, 128), np.int16)
    assert raw.mpr_mag_a(src, p, out=out) is out
    np.testing.assert_array_equal(out, a)
    vol = np.ones((5, 6, 7), np.int16)
    t = raw.mpr_obl_sagi_coro(vol, raw.MprOblSagiCoroParams(
        slice_width=7, slice_height=6, dst_width=3, step_x=4096, blends=[(0, 0), (1, 32)]))
    assert t.shape == (2, 512)
    with pytest.raises(TypeError, match="out must be an int16 array"):
        raw.mpr_mag_a(src, p, out=np.empty((96, 128), np.float32))
    with pytest.raises(ValueError, match="out must be C-contiguous"):
        raw.mpr_mag_a(src, p, out=np.empty((96, 256), np.int16)[:, ::2])


def test_block_counts_cannot_exceed_the_entries():
    src = np.zeros(64, np.int16)
    p = raw.MprMagZParams(width=8, row_count=5, dst_row_step=8, blends=[(0, 0)] * 2)
    with pytest.raises(ValueError, match="asks for 5 entries but holds 2"):
        raw.mpr_mag_z(src, p)
    with pytest.raises(ValueError, match="does not fit 32 bits"):
        raw.mem_clear(src, 2**31, 1, 1, 1, 0)
    with pytest.raises(ValueError, match="blends values must fit int16"):
        raw.mpr_mag_z(src, raw.MprMagZParams(width=8, blends=[(0, 40000)]))


def test_volume_object_as_vol(small_phantom):
    v = small_phantom
    w, h, s = v.size
    p = raw.MprSagiCoroParams(vol_offset=10, sample_step=w, lines_per_slice=w, sample_count=h,
                              slice_count=s, through_slice=raw.MprMagZParams(
                                  width=h, dst_row_step=h, blends=[(k, 0) for k in range(s - 1)]))
    out = raw.mpr_sagi_coro(v, p)
    np.testing.assert_array_equal(out, v.array[: s - 1, :, 10] + 1)  # the whole-unit rounding


# Run under an address-space limit of the interpreter's size plus 512 MB: a
# call that allocated its 1.5 GB output, or its 4 GB intermediate image,
# before checking would fail with MemoryError instead of the check's refusal.
_UNDER_LIMIT = r"""
import resource
import numpy as np
from tarvelin import raw

rows = 1_500_000  # 512-voxel rows: a 1.5 GB output
tall = raw.MprOblSagiCoroParams(slice_width=4, slice_height=3, dst_width=1,
                                blends=np.tile([[5, 0]], (rows, 1)))
line = raw.MprOblAxialParams(slice_width=7, slice_height=3, sample_count=2_080_185_643,
                             slice_count=1, step_x=1, through_slice=raw.MprMagZParams(width=1))
fits = raw.MprOblSagiCoroParams(slice_width=4, slice_height=3, dst_width=4, step_x=4096,
                                blends=[(0, 0)])
vol = np.zeros(24, np.int16)
size = next(int(l.split()[1]) * 1024 for l in open("/proc/self/status") if l.startswith("VmSize:"))
resource.setrlimit(resource.RLIMIT_AS, (size + (512 << 20),) * 2)
for name, call in [("tall", lambda: raw.mpr_obl_sagi_coro(vol, tall)),
                   ("line", lambda: raw.mpr_obl_axial(vol[:21], line, out=np.zeros(4, np.int16))),
                   ("fits", lambda: raw.mpr_obl_sagi_coro(vol, fits))]:
    try:
        print(name, "accepted", call().shape)
    except (ValueError, MemoryError) as e:
        print(name, type(e).__name__, e)
"""


def test_refused_before_the_output_is_made():
    """out=None and tmp=None: the check runs on the extents the call would
    make, so a refused call allocates nothing, however large its output."""
    import subprocess
    import sys
    r = subprocess.run([sys.executable, "-c", _UNDER_LIMIT], capture_output=True, text=True,
                       timeout=120)
    assert r.returncode == 0, r.stderr
    lines = dict(l.split(" ", 1) for l in r.stdout.splitlines())
    assert lines["tall"].startswith("ValueError MprOblSagiCoro: reads vol voxels [60, 77]"), r.stdout
    last = (2_080_185_643 - 1) // 4096 + 7 + 1
    assert lines["line"].startswith(f"ValueError MprOblAxial: reads vol voxels [0, {last}]"), r.stdout
    assert lines["fits"] == "accepted (1, 512)", r.stdout


def test_wrapping_rows_refused_from_the_parameters():
    """Rows of 2^31 - 1 samples whose positions wrap around 32 bits: refused
    for the wrap (the check walks no more than 2^20 such samples a call); the
    same rows without wrap-around are bounded exactly and refused for the
    output they would write."""
    vol = np.zeros((4, 8, 8), np.int16)
    out = np.full(100, 5, np.int16)
    p = raw.MprOblSagiCoroParams(slice_width=8, slice_height=8, dst_width=2**31 - 1,
                                 start_x=4096, start_y=4096, step_x=1 << 30, step_y=3 << 28,
                                 blends=[(0, 0)] * 8)
    with pytest.raises(ValueError, match=r"^MprOblSagiCoro: sample positions .* wrap around 32 bits"):
        raw.mpr_obl_sagi_coro(vol, p, out=out)
    p.start_x = p.start_y = 0
    p.step_x = p.step_y = 1
    with pytest.raises(ValueError, match=r"^MprOblSagiCoro: writes dst voxels \[0, 2147487230\]"):
        raw.mpr_obl_sagi_coro(vol, p, out=out)
    assert (out == 5).all()
