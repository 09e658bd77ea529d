#!/usr/bin/env python3
"""Tarvelin from Python against scipy.ndimage and VTK's vtkImageReslice.

One 512 x 512 x 300 int16 volume (0.7 x 0.7 x 1.0 mm), one thread each, the
same planes and output sizes (the size of Tarvelin's view):
  - sagittal through the centre column;
  - a plane tilted 30 degrees from axial through the centre (rows along x);
  - a 2x zoom of the middle axial slice (1024 x 1024).
scipy.ndimage.map_coordinates(order=1) samples the view's coordinates;
scipy.ndimage.affine_transform(order=1) and vtkImageReslice (linear) take
the plane as an affine map. The figure is the median of the repetitions.
Then the same views with threads: Tarvelin's bands on every core the
process may use against vtkImageReslice with its default threads (scipy has
none). Also: Python call overhead, tarvelin.render from Python against the
same RenderView calls made in a C++ loop, on a 512 x 512 axial view and on a
1 x 1 view.

Run with Debian's interpreter: PYTHONPATH=build/release/python /usr/bin/python3 python/bench/bench_views.py
(--smoke: a small volume and one repetition, to check the script runs).
"""

import argparse
import math
import os
import statistics
import time

import numpy as np

import tarvelin


def timed(fn, reps, warm=1):
    for _ in range(warm):
        fn()
    t = []
    for _ in range(reps):
        t0 = time.perf_counter()
        fn()
        t.append(time.perf_counter() - t0)
    return statistics.median(t)


def make_volume(w, h, s):
    """A CT-like volume: noise around an ellipsoid of soft tissue with a bright shell."""
    rng = np.random.default_rng(7)
    z, y, x = np.ogrid[:s, :h, :w]
    r = ((x - w / 2) / (0.42 * w)) ** 2 + ((y - h / 2) / (0.45 * h)) ** 2 + ((z - s / 2) / (0.48 * s)) ** 2
    a = np.where(r < 1, 40, -1000).astype(np.int16)
    a[(r > 0.85) & (r < 1)] = 1200
    a += rng.integers(-20, 20, size=a.shape, dtype=np.int16)
    return a


def plane_coords(origin, u, v, rows, cols):
    """(k, j, i) voxel coordinates of a plane: origin + c*u + r*v (voxel units, i j k order)."""
    r = np.arange(rows, dtype=np.float64)[:, None]
    c = np.arange(cols, dtype=np.float64)[None, :]
    p = [origin[a] + c * u[a] + r * v[a] for a in range(3)]  # i, j, k
    return np.stack([p[2], p[1], p[0]])  # k, j, i for numpy's (z, y, x) array


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--smoke", action="store_true")
    ap.add_argument("--reps", type=int, default=5)
    args = ap.parse_args()
    size = (64, 64, 40) if args.smoke else (512, 512, 300)
    reps = 1 if args.smoke else args.reps
    sp = (0.7, 0.7, 1.0)
    W, H, S = size
    arr = make_volume(W, H, S)
    vol = tarvelin.Volume.from_array(arr, sp)
    af = arr.astype(np.float32)  # scipy and VTK work on their own copies; not timed

    try:
        import scipy.ndimage as ndi
    except ImportError:
        ndi = None
    try:
        import vtk
        from vtk.util import numpy_support
    except ImportError:
        vtk = None

    cx, cy, cz = (W - 1) * sp[0] / 2, (H - 1) * sp[1] / 2, (S - 1) * sp[2] / 2
    cases = []
    # sagittal: output columns run along y (rows of the slice), rows from superior down
    sag = tarvelin.render(vol, "sagittal")
    rows, cols = sag.shape
    pitch = sag.pixel_spacing[0]
    cases.append(("sagittal", dict(view="sagittal"), sag.shape,
                  ((W - 1) / 2, 0.0, (S - 1)),                 # origin (i, j, k)
                  (0.0, pitch / sp[1], 0.0), (0.0, 0.0, -pitch / sp[2])))
    # 30 degrees tilted: rows along x, columns tilted about x
    til = tarvelin.render(vol, "tilted", tilt=30)
    rows, cols = til.shape
    pitch = til.pixel_spacing[0]
    t = math.radians(30)
    u = (pitch / sp[0], 0.0, 0.0)
    v = (0.0, -pitch * math.sin(t) / sp[1], -pitch * math.cos(t) / sp[2])
    o = tuple(c / s - (cols - 1) / 2 * uu - (rows - 1) / 2 * vv
              for c, s, uu, vv in zip((cx, cy, cz), sp, u, v))
    cases.append(("tilted 30", dict(view="tilted", tilt=30), til.shape, o, u, v))
    # 2x axial zoom of the middle slice
    zoom = tarvelin.render(vol, "axial", zoom=2)
    rows, cols = zoom.shape
    cases.append(("axial 2x zoom", dict(view="axial", zoom=2), zoom.shape,
                  (-0.25, -0.25, (S - 1) // 2), (0.5, 0.0, 0.0), (0.0, 0.5, 0.0)))

    table = []
    for name, opts, shape, origin, u, v in cases:
        rows, cols = shape
        t_tv = timed(lambda: tarvelin.render(vol, **opts), reps)
        row = {"view": f"{name} ({cols}x{rows})", "tarvelin": t_tv}
        if ndi is not None:
            if name.startswith("axial"):
                sl = af[(S - 1) // 2]
                coords = plane_coords(origin, u, v, rows, cols)[1:]
                row["map_coordinates"] = timed(lambda: ndi.map_coordinates(sl, coords, order=1), reps)
                m2 = np.array([[v[1], u[1]], [v[0], u[0]]])
                row["affine_transform"] = timed(lambda: ndi.affine_transform(
                    sl, m2, offset=(origin[1], origin[0]), output_shape=(rows, cols), order=1), reps)
            else:
                coords = plane_coords(origin, u, v, rows, cols)
                row["map_coordinates"] = timed(lambda: ndi.map_coordinates(af, coords, order=1), reps)
                # output (r, c, 0) -> input (k, j, i)
                m3 = np.array([[v[2], u[2], 0], [v[1], u[1], 0], [v[0], u[0], 1]])
                off = (origin[2], origin[1], origin[0])
                row["affine_transform"] = timed(lambda: ndi.affine_transform(
                    af, m3, offset=off, output_shape=(rows, cols, 1), order=1), reps)
        if vtk is not None:
            row["vtkImageReslice"] = timed(vtk_reslice(vtk, numpy_support, arr, sp, origin, u, v,
                                                       rows, cols), reps)
        table.append(row)

    # The same views with every side's threads: Tarvelin's bands on as many
    # threads as this process may run on, VTK's reslice with its own default
    # (its thread count is printed; scipy.ndimage has no threads).
    cores = len(os.sched_getaffinity(0))
    threaded = []
    for (name, opts, shape, origin, u, v), row in zip(cases, table):
        rows, cols = shape
        t_mt = timed(lambda: tarvelin.render(vol, **opts, threads=cores), reps)
        tr = {"view": row["view"], "tarvelin 1": row["tarvelin"], "tarvelin N": t_mt}
        if vtk is not None:
            run, n_vtk = vtk_reslice(vtk, numpy_support, arr, sp, origin, u, v, rows, cols,
                                     threads=None, with_count=True)
            tr["vtk 1"] = row["vtkImageReslice"]
            tr["vtk N"] = timed(run, reps)
            tr["vtk threads"] = n_vtk
        threaded.append(tr)

    # Call overhead on a 512 x 512 view (the middle axial slice at zoom 1):
    # blocks of Python calls and of the same RenderView calls looped in C++,
    # alternated; the median of the paired differences (the render time
    # itself moves with the machine's load, the pairs see the same load).
    def paired(view, n, rounds):
        pairs = []
        for _ in range(rounds):
            t0 = time.perf_counter()
            for _ in range(n):
                tarvelin.render(vol, **view)
            t_py = (time.perf_counter() - t0) / n
            pairs.append((t_py, tarvelin._tarvelin._render_loop(n, vol, **view)))
        return (statistics.median(p[0] for p in pairs), statistics.median(p[1] for p in pairs),
                statistics.median(p[0] - p[1] for p in pairs))

    t_py, t_cc, overhead = paired(dict(view="axial", size=(512, 512)),
                                  20 if args.smoke else 200, 3 if args.smoke else 25)
    # The same on a 1 x 1 view: the call alone, next to nothing rendered.
    _, _, overhead1 = paired(dict(view="tilted", size=(1, 1)),
                             200 if args.smoke else 20000, 3 if args.smoke else 15)

    peers = ["map_coordinates", "affine_transform", "vtkImageReslice"]
    print("Tarvelin from Python, one thread, %dx%dx%d int16 volume; median of %d; ratio = peer time / tarvelin time"
          % (W, H, S, reps))
    print()
    print("| view | tarvelin ms | " + " | ".join(f"{p} ms (ratio)" for p in peers) + " |")
    print("|---|---:|" + "---:|" * len(peers))
    for row in table:
        cells = []
        for p in peers:
            if p in row:
                cells.append(f"{row[p] * 1e3:.2f} ({row[p] / row['tarvelin']:.1f}x)")
            else:
                cells.append("n/a")
        print(f"| {row['view']} | {row['tarvelin'] * 1e3:.3f} | " + " | ".join(cells) + " |")
    print()
    print(f"Threads: Tarvelin threads=1 and threads={cores} (the cores this process may use); "
          "vtkImageReslice with 1 thread and with its default")
    print()
    print(f"| view | tarvelin 1 ms | tarvelin {cores} ms | vtk 1 ms (ratio) | vtk default ms (ratio to tarvelin {cores}) |")
    print("|---|---:|---:|---:|---:|")
    for tr in threaded:
        if "vtk 1" in tr:
            v1 = f"{tr['vtk 1'] * 1e3:.2f} ({tr['vtk 1'] / tr['tarvelin 1']:.1f}x)"
            vn = (f"{tr['vtk N'] * 1e3:.2f} on {tr['vtk threads']} threads "
                  f"({tr['vtk N'] / tr['tarvelin N']:.1f}x)")
        else:
            v1 = vn = "n/a"
        print(f"| {tr['view']} | {tr['tarvelin 1'] * 1e3:.3f} | {tr['tarvelin N'] * 1e3:.3f} | {v1} | {vn} |")
    print()
    print(f"call overhead, 512x512 axial view: Python {t_py * 1e6:.1f} us per call, "
          f"C++ loop {t_cc * 1e6:.1f} us per call, overhead {overhead * 1e6:.1f} us "
          f"(median of paired blocks); 1x1 tilted view: overhead {overhead1 * 1e6:.1f} us")


def vtk_reslice(vtk, numpy_support, arr, sp, origin, u, v, rows, cols, threads=1, with_count=False):
    """A timed reslice of the plane; threads=None keeps VTK's default threads."""
    S, H, W = arr.shape
    img = vtk.vtkImageData()
    img.SetDimensions(W, H, S)
    img.SetSpacing(1, 1, 1)  # the plane is given in voxel units
    flat = numpy_support.numpy_to_vtk(arr.ravel(), deep=True, array_type=vtk.VTK_SHORT)
    img.GetPointData().SetScalars(flat)
    n = np.cross(u, v)
    axes = vtk.vtkMatrix4x4()
    cu, cv = np.asarray(u), np.asarray(v)
    for a in range(3):
        axes.SetElement(a, 0, cu[a])
        axes.SetElement(a, 1, cv[a])
        axes.SetElement(a, 2, n[a])
        axes.SetElement(a, 3, origin[a])
    r = vtk.vtkImageReslice()
    r.SetInputData(img)
    r.SetResliceAxes(axes)
    r.SetOutputDimensionality(2)
    r.SetOutputSpacing(1, 1, 1)
    r.SetOutputOrigin(0, 0, 0)
    r.SetOutputExtent(0, cols - 1, 0, rows - 1, 0, 0)
    r.SetInterpolationModeToLinear()
    if threads is not None:
        r.SetNumberOfThreads(threads)
        if hasattr(r, "SetEnableSMP"):
            r.SetEnableSMP(False)

    def run():
        r.Modified()
        r.Update()

    if with_count:
        smp = " (SMP)" if hasattr(r, "GetEnableSMP") and r.GetEnableSMP() else ""
        return run, f"{r.GetNumberOfThreads()}{smp}"
    return run


if __name__ == "__main__":
    main()
