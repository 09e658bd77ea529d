#!/usr/bin/env python3
"""tarvelin.render with and without out=, on 1 and several threads.

One 512 x 512 x 300 int16 volume (0.7 x 0.7 x 1.0 mm); the thread table's
views (sagittal, tilted 30, oblique 30, the 2x axial zoom, the tilted plane
turned 30 degrees). For each view and thread count, three ways, timed in
turns (round-robin, so that a slow second of the machine falls on all of
them): a fresh View per call (no out), out= a preallocated C-contiguous
array, out= the rows of a part of a larger image (rows spaced; a module
that refuses such an out shows "-"), and the way to that part without it (a
fresh View, then copied into the part). The figures are the median and the
minimum of the calls, in ms.

    PYTHONPATH=build/release/python flock /tmp/bench.lock taskset -c 9-14 \\
        /usr/bin/python3 python/bench/bench_out.py [--threads 1,6] [--reps 200]
"""

import argparse
import statistics
import time

import numpy as np

import tarvelin

VIEWS = [
    ("sagittal", dict(view="sagittal")),
    ("tilted", dict(view="tilted", tilt=30)),
    ("oblique", dict(view="oblique", angle=30)),
    ("zoom2x", dict(view="axial", zoom=2)),
    ("tilted30", dict(view="tilted", tilt=30, angle=30)),
]


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--threads", default="1,6")
    ap.add_argument("--reps", type=int, default=200)
    ap.add_argument("--smoke", action="store_true", help="a small volume, a few calls")
    args = ap.parse_args()
    shape = (16, 64, 64) if args.smoke else (300, 512, 512)
    reps = 3 if args.smoke else args.reps
    rng = np.random.default_rng(5)
    a = rng.integers(-1000, 2000, size=shape, dtype=np.int16)
    vol = tarvelin.Volume.from_array(a, spacing=(0.7, 0.7, 1.0))
    print(f"volume {shape[2]} x {shape[1]} x {shape[0]}, {reps} calls per way; ms per call, "
          "median (min)")
    print(f"{'view':9} {'threads':>7}  {'no out':>15}  {'out=':>15}  {'out= spaced':>15}  "
          f"{'no out, copied':>15}  {'out= / no out':>13}")
    for name, kw in VIEWS:
        for threads in [int(t) for t in args.threads.split(",")]:
            want = tarvelin.render(vol, **kw, threads=threads)
            packed = np.empty_like(want)
            big = np.empty((want.shape[0] + 8, want.shape[1] + 40), np.int16)
            spaced = big[4:4 + want.shape[0], 16:16 + want.shape[1]]
            def copied():
                spaced[...] = tarvelin.render(vol, **kw, threads=threads)

            ways = [
                lambda: tarvelin.render(vol, **kw, threads=threads),
                lambda: tarvelin.render(vol, **kw, threads=threads, out=packed),
                lambda: tarvelin.render(vol, **kw, threads=threads, out=spaced),
                copied,
            ]
            try:
                ways[2]()
            except ValueError:  # rows spaced refused
                ways[2] = None
            times = [[] for _ in ways]
            for f in ways:  # warm: the pool, the kept scratch rows
                for _ in range(3 if f else 0):
                    f()
            for _ in range(reps):
                for i, f in enumerate(ways):
                    if f:
                        t0 = time.perf_counter()
                        f()
                        times[i].append(time.perf_counter() - t0)
            assert (packed == want).all() and (spaced == want).all()
            med = [statistics.median(t) * 1e3 if t else 0 for t in times]
            low = [min(t) * 1e3 if t else 0 for t in times]
            cells = "  ".join(f"{m:7.3f} ({l:5.3f})" if m else f"{'-':>15}" for m, l in zip(med, low))
            print(f"{name:9} {threads:7d}  {cells}  {med[1] / med[0]:12.2f}x")


if __name__ == "__main__":
    main()
