#!/usr/bin/env python3
"""Compares two tarvelin_bench runs (JSON output) case by case: time per
output voxel of each export, case and level in the first run (before) and the
second (after), after / before, and each run's speed-up over its own scalar
level. The minimum of the repetitions is used, else the median.

    compare_runs.py before.json after.json [--markdown]
"""
import json
import os
import re
import sys
from collections import OrderedDict

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from ratio_table import CASE_ORDER  # noqa: E402  (the program's registration order)

LEVELS = ["scalar", "sse2", "avx2", "neon", "avx512"]


def load(path):
    with open(path) as f:
        data = json.load(f)
    best = OrderedDict()
    for b in data.get("benchmarks", []):
        name = re.sub(r"/real_time(_\w+)?$", "", b.get("run_name", b["name"]))
        parts = name.split("/")
        if len(parts) < 4 or parts[2] not in LEVELS:
            continue
        agg = b.get("aggregate_name")
        if b.get("run_type") == "aggregate" and agg not in ("min", "median"):
            continue
        voxels = b.get("voxels", 0.0) or 1.0
        ns = b["real_time"] * {"ns": 1, "us": 1e3, "ms": 1e6, "s": 1e9}[b.get("time_unit", "ns")]
        key = (parts[0], parts[1], parts[2], parts[3])
        rank = 0 if agg == "min" else 1
        if key not in best or rank < best[key][0]:
            best[key] = (rank, ns / voxels)
    return {k: v[1] for k, v in best.items()}


def main():
    before, after = load(sys.argv[1]), load(sys.argv[2])
    md = "--markdown" in sys.argv
    rows = []
    for key in after:
        if key not in before:
            continue
        exp, case, level, align = key
        sb = before.get((exp, case, "scalar", align))
        sa = after.get((exp, case, "scalar", align))
        rows.append((exp, case, level, before[key], after[key], after[key] / before[key],
                     sb / before[key] if sb else None, sa / after[key] if sa else None))
    rows.sort(key=lambda r: (CASE_ORDER.index(r[1]) if r[1] in CASE_ORDER else len(CASE_ORDER),
                             LEVELS.index(r[2])))
    head = ["export", "case", "level", "before ns/voxel", "after ns/voxel", "after/before",
            "before vs scalar", "after vs scalar"]
    fmt = lambda r: [r[0], r[1], r[2], "%.3f" % r[3], "%.3f" % r[4], "%.2f" % r[5],
                     "%.1fx" % r[6] if r[6] else "-", "%.1fx" % r[7] if r[7] else "-"]
    if md:
        print("| " + " | ".join(head) + " |")
        print("|" + "---|" * len(head))
        for r in rows:
            print("| " + " | ".join(fmt(r)) + " |")
    else:
        print("%-15s %-18s %-6s %15s %14s %12s %16s %15s" % tuple(head))
        for r in rows:
            print("%-15s %-18s %-6s %15s %14s %12s %16s %15s" % tuple(fmt(r)))


if __name__ == "__main__":
    main()
