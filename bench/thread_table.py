#!/usr/bin/env python3
"""Speed-up and parallel efficiency of the toolkit's band rendering from one
tarvelin_threads_bench run (JSON output): for every view, the time per call
on 1, 2, 4, 8 and all threads (minimum of the repetitions, else the median),
the speed-up over one thread and the efficiency (speed-up / threads); then
the yardsticks of the same run (bare loops over the oblique view's cache
lines, a 256 MB stream, compute alone) with the bandwidth they reach, and the
compute loop's speed-up beside each view's (what the cores gave at that
moment) and the view's speed-up as a share of it; where the run has them,
the same view's bands on bare threads (Bare/<view>/n: the work without the
pool) with their speed-up and the view's time as a share of theirs.

    thread_table.py threads.json
"""
import json
import re
import sys
from collections import defaultdict

ORDER = ["sagittal", "tilted", "oblique", "zoom2x", "tilted30"]


def load(path):
    with open(path) as f:
        data = json.load(f)
    runs = defaultdict(list)
    medians = defaultdict(list)
    bytes_per_call = {}
    for b in data.get("benchmarks", []):
        name = b.get("run_name", b["name"])
        m = re.match(r"(Threads|Into|Bare|Lines|Stream|Compute)/(?:([^/]+)/)?(\d+)", name)
        if not m:
            continue
        kind, what, n = m.group(1), m.group(2), int(m.group(3))
        key = (kind if kind != "Threads" else what, n)
        if kind in ("Lines", "Bare", "Into"):
            key = (kind.lower() + "/" + what, n)
        if "bytes" in b:
            bytes_per_call[key[0]] = b["bytes"]
        if b.get("run_type") != "aggregate" or b.get("aggregate_name") == "min":
            runs[key].append(b["real_time"])
        elif b.get("aggregate_name") == "median":
            medians[key].append(b["real_time"])
    for key, v in medians.items():
        runs.setdefault(key, v)
    return {k: min(v) for k, v in runs.items()}, bytes_per_call


def main():
    times, bytes_per_call = load(sys.argv[1])
    names = sorted({v for v, _ in times})
    views = sorted((v for v in names if v in ORDER), key=ORDER.index)
    sticks = [v for v in ["lines/oblique", "Stream", "Compute"] if v in names]
    compute = {n: times[("Compute", 1)] / t for (v, n), t in times.items()
               if v == "Compute" and ("Compute", 1) in times}
    bare = any(v.startswith("bare/") for v in names)
    into = any(v.startswith("into/") for v in names)
    print("view      threads  us/call   speed-up  efficiency  compute loop  view / compute" +
          ("   into us  into / compute" if into else "") +
          ("   bare us  bare speed-up  bare / view" if bare else ""))
    for view in views:
        base = times.get((view, 1))
        for n in sorted(n for v, n in times if v == view):
            t = times[(view, n)]
            if base:
                c = ("%11.2fx  %13.0f%%" % (compute[n], 100 * base / t / compute[n])
                     if n in compute else "")
                i, i1 = times.get(("into/" + view, n)), times.get(("into/" + view, 1))
                if i and i1 and n in compute:
                    c += "  %8.1f  %13.0f%%" % (i, 100 * i1 / i / compute[n])
                elif into:
                    c += " " * 25
                b = times.get(("bare/" + view, n))
                b1 = times.get(("bare/" + view, 1))
                if b and b1:
                    c += "  %8.1f  %12.2fx  %10.0f%%" % (b, b1 / b, 100 * b / t)
                print("%-9s %7d %9.1f %9.2fx %10.0f%% %s" % (view, n, t, base / t, 100 * base / t / n, c))
            else:
                print("%-9s %7d %9.1f" % (view, n, t))
    if sticks:
        print()
        print("yardstick      threads   us/round   speed-up    GB/s")
        for stick in sticks:
            base = times.get((stick, 1))
            for n in sorted(n for v, n in times if v == stick):
                t = times[(stick, n)]
                gbs = bytes_per_call.get(stick, 0) / t / 1e3
                print("%-14s %7d %10.1f %9.2fx %7s" % (stick, n, t, base / t if base else 0,
                                                       "%.1f" % gbs if gbs else "-"))


if __name__ == "__main__":
    main()
