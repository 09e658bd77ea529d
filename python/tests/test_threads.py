"""Renders from several Python threads at once, band parallelism, and leaks."""

import concurrent.futures
import os
import threading
import tracemalloc

import numpy as np
import pytest

import tarvelin

VIEWS = [
    dict(view="axial", zoom=2, size=(300, 300)),
    dict(view="sagittal", position=70),
    dict(view="coronal"),
    dict(view="oblique", angle=20),
    dict(view="tilted", tilt=45, angle=30),
    dict(view="curved"),
    dict(view="curved-sagittal"),
    dict(view="curved-coronal"),
]


def test_eight_threads_give_the_single_thread_arrays(phantom):
    expected = [tarvelin.render(phantom, **v) for v in VIEWS]
    barrier = threading.Barrier(8)

    def work(i):
        barrier.wait()
        return [tarvelin.render(phantom, **VIEWS[(i + r) % 8]) for r in range(8)]

    with concurrent.futures.ThreadPoolExecutor(max_workers=8) as pool:
        results = list(pool.map(work, range(8)))
    for i, res in enumerate(results):
        for r, img in enumerate(res):
            np.testing.assert_array_equal(img, expected[(i + r) % 8])


@pytest.mark.parametrize("view", VIEWS, ids=[v["view"] for v in VIEWS])
def test_bands_equal_one_call(phantom, view):
    one = tarvelin.render(phantom, **view)
    for threads in (2, 5):
        np.testing.assert_array_equal(tarvelin.render(phantom, threads=threads, **view), one)


def test_render_releases_the_gil(phantom):
    """While one thread renders, another runs Python code."""
    done = threading.Event()
    ticks = 0

    def spin():
        nonlocal ticks
        while not done.is_set():
            ticks += 1

    t = threading.Thread(target=spin)
    t.start()
    for _ in range(20):
        tarvelin.render(phantom, "tilted", tilt=60)
    done.set()
    t.join()
    assert ticks > 1000


def _rss_kib():
    with open(f"/proc/{os.getpid()}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def test_no_leak_over_10000_calls():
    vol = tarvelin.phantom((48, 48, 24))
    src = np.zeros((50, 48), np.int16)
    p = tarvelin.raw.MprMagAParams(src_width=48, src_height=48, dst_width=64, dst_height=64,
                                   step_x=3000, step_y=3000, fill_value=-5)
    kinds = ["axial", "sagittal", "coronal", "oblique", "tilted", "curved"]

    def burst(n):
        for i in range(n):
            img = tarvelin.render(vol, kinds[i % len(kinds)])
            tarvelin.window(img, "bone")
            tarvelin.raw.mpr_mag_a(src, p)
            try:
                tarvelin.render(vol, "sagittal", position=-5.0)
            except ValueError:
                pass

    burst(500)  # warm up allocator pools and caches
    tracemalloc.start()
    rss0 = _rss_kib()
    snap0 = tracemalloc.take_snapshot()
    burst(10000)
    snap1 = tracemalloc.take_snapshot()
    rss1 = _rss_kib()
    tracemalloc.stop()
    grown = sum(s.size_diff for s in snap1.compare_to(snap0, "filename"))
    assert grown < 256 * 1024, f"Python allocations grew by {grown} bytes over 10,000 calls"
    assert rss1 - rss0 < 8 * 1024, f"RSS grew by {rss1 - rss0} KiB over 10,000 calls"
