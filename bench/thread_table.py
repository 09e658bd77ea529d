#!/usr/bin/env python3
"""Speed-up and parallel efficiency of the toolkit's band rendering from one
tarvelin_threads_bench run (JSON output): for every view, the time per call
on 1, 2, 4, 8 and all threads (minimum of the repetitions, else the median),
the speed-up over one thread and the efficiency (speed-up / threads).

    thread_table.py threads.json
"""
import json
import re
import sys
from collections import defaultdict


def main():
    with open(sys.argv[1]) as f:
        data = json.load(f)
    runs = defaultdict(list)
    medians = defaultdict(list)
    for b in data.get("benchmarks", []):
        m = re.match(r"Threads/([^/]+)/(\d+)", b.get("run_name", b["name"]))
        if not m:
            continue
        key = (m.group(1), int(m.group(2)))
        if b.get("run_type") != "aggregate" or b.get("aggregate_name") == "min":
            runs[key].append(b["real_time"])
        elif b.get("aggregate_name") == "median":
            medians[key].append(b["real_time"])
    for key, v in medians.items():
        runs.setdefault(key, v)
    views = sorted({v for v, _ in runs}, key=lambda v: ["sagittal", "tilted", "oblique", "zoom2x"].index(v)
                   if v in ["sagittal", "tilted", "oblique", "zoom2x"] else 9)
    print("view      threads  us/call   speed-up  efficiency")
    for view in views:
        counts = sorted(n for v, n in runs if v == view)
        base = min(runs[(view, 1)]) if (view, 1) in runs else None
        for n in counts:
            t = min(runs[(view, n)])
            if base:
                print("%-9s %7d %9.1f %9.2fx %10.0f%%" % (view, n, t, base / t, 100 * base / t / n))
            else:
                print("%-9s %7d %9.1f" % (view, n, t))


if __name__ == "__main__":
    main()
