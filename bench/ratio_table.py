#!/usr/bin/env python3
"""Prints the ratio table of one tarvelin_bench run from its JSON output.

    ratio_table.py bench.json [--markdown]

For every export, case, CPU level and alignment variant: time per output
voxel, speedup over the scalar level, time relative to memcpy/memset of the
same output bytes (and to a strided gather of the same voxels for the sagittal
plane; the double-oblique plane's target line adds its time against the voxel
pair loads it makes, done alone), and speedup over each peer (OpenCV, VTK) built for that case. Then
each target is checked at the best level the run has and printed as PASS or
MISS with the measured figure.

Ratios compare times per call from the same run. With repetitions, the
minimum of each benchmark is used (the figure least disturbed by other load
on the machine), else the median. Exit status 1 when any benchmark reported
an error (for instance an output check against the scalar level).
"""
import json
import re
import statistics
import sys
from collections import defaultdict

LEVEL_ORDER = ["scalar", "sse2", "avx2", "neon", "avx512"]
ALIGN_ORDER = ["a0", "a2", "own"]
# Rows follow the program's registration order, whatever order the run took
# (repetitions may be interleaved at random).
CASE_ORDER = [
    "zoom2x", "zoom0.5x", "zoom1.37x", "zoom2x_fill", "zoom0.5x_fill", "zoom1.37x_fill",
    "magz", "magz_t", "sagittal", "coronal", "oblaxial", "obl30", "obl30_turned", "curve513",
    "curvedsag", "curvedcor", "clear512", "copy512", "copyT512", "copyT512_straight",
]


def order_index(table, value):
    return table.index(value) if value in table else len(table)


def case_key(case):
    return (order_index(CASE_ORDER, case), case)

# name -> (time ns per call, ns per voxel)
def load(path):
    with open(path) as f:
        data = json.load(f)
    runs = defaultdict(list)
    aggregates = defaultdict(dict)
    errors = []
    unit_ns = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}
    for b in data.get("benchmarks", []):
        name = re.sub(r"/real_time$", "", b.get("run_name", b["name"]))
        name = re.sub(r"/real_time$", "", name)
        if b.get("error_occurred"):
            errors.append((name, b.get("error_message", "")))
            continue
        t = b["real_time"] * unit_ns[b.get("time_unit", "ns")]
        voxels = b.get("voxels", 0.0)
        if b.get("run_type") == "aggregate":
            aggregates[name][b.get("aggregate_name")] = (t, voxels)
        else:
            runs[name].append((t, voxels))
    result = {}
    for name, lst in runs.items():
        result[name] = (statistics.median(t for t, _ in lst), lst[0][1])
    for name, agg in aggregates.items():
        pick = agg.get("min") or agg.get("median")
        if pick:
            result[name] = pick
    return data.get("context", {}), result, errors


def fmt_ratio(x):
    if x is None:
        return "-"
    if x >= 100:
        return f"{x:.0f}x"
    if x >= 10:
        return f"{x:.1f}x"
    return f"{x:.2f}x"


def main(argv):
    if len(argv) < 2:
        print(__doc__)
        return 2
    markdown = "--markdown" in argv[2:]
    context, res, errors = load(argv[1])

    exports = {}   # (export, case, level, align) -> (t, voxels)
    baselines = defaultdict(dict)  # (case, align) -> {what: t}
    peers = defaultdict(dict)      # case -> {(what, align): t}
    for name, (t, vox) in res.items():
        parts = name.split("/")
        if len(parts) != 4:
            continue
        if parts[0] == "Baseline":
            baselines[(parts[2], parts[3])][parts[1]] = t
        elif parts[0] == "Peer":
            peers[parts[2]][(parts[1], parts[3])] = t
        else:
            exports[tuple(parts)] = (t, vox)

    def peer_times(case, align):
        """Peer name -> time, preferring the same alignment, else 'own'."""
        out = {}
        for (what, al), t in peers.get(case, {}).items():
            if al == align or (al == "own" and what not in out):
                out[what] = t
        return out

    rows = []
    ordered = sorted(exports, key=lambda k: (case_key(k[1]), k[0],
                                             order_index(ALIGN_ORDER, k[3]),
                                             order_index(LEVEL_ORDER, k[2])))
    for key in ordered:
        exp, case, level, align = key
        t, vox = exports[key]
        scalar = exports.get((exp, case, "scalar", align))
        base = baselines.get((case, align), {})
        mem = base.get("memcpy", base.get("memset"))
        memname = "memcpy" if "memcpy" in base else "memset"
        gather = base.get("gather")
        # The pair loads read the volume only, so the a0 run serves both placements.
        loads = baselines.get((case, "a0"), {}).get("pairloads")
        lines = baselines.get((case, "a0"), {}).get("lines")
        bare = baselines.get((case, "a0"), {}).get("loads")
        stream = base.get("loadstore")
        windows = baselines.get((case, "a0"), {}).get("windowloads")
        pt = peer_times(case, align)
        rows.append({
            "export": exp, "case": case, "level": level, "align": align,
            "ns_voxel": t / vox if vox else float("nan"), "us_call": t / 1e3,
            "vs_scalar": (scalar[0] / t) if scalar else None,
            "vs_mem": (t / mem) if mem else None, "memname": memname,
            "vs_gather": (t / gather) if gather else None,
            "vs_loads": (t / loads) if loads else None,
            "vs_lines": (t / lines) if lines else None,
            "vs_bare": (t / bare) if bare else None,
            "vs_stream": (t / stream) if stream else None,
            "vs_windows": (t / windows) if windows else None,
            "peers": {p: pt[p] / t for p in sorted(pt)},
        })

    print_machine(context)
    print("alignment: " + context.get("tarvelin_alignment", "?"))
    print("speedup = other time / our time (higher is better); t/memcpy, t/gather = our time / "
          "baseline time of the same output bytes (lower is better)")
    print()
    header = ["export", "case", "level", "align", "ns/voxel", "us/call", "speedup vs scalar",
              "t/memcpy (memset)", "t/gather", "speedup vs peers"]
    table = []
    for r in rows:
        peers_txt = ", ".join(f"{p} {fmt_ratio(v)}" for p, v in r["peers"].items()) or "-"
        mem_txt = "-" if r["vs_mem"] is None else f"{fmt_ratio(r['vs_mem'])} ({r['memname']})"
        table.append([r["export"], r["case"], r["level"], r["align"], f"{r['ns_voxel']:.3f}",
                      f"{r['us_call']:.1f}", fmt_ratio(r["vs_scalar"]), mem_txt,
                      fmt_ratio(r["vs_gather"]), peers_txt])
    print_table(header, table, markdown)

    # One line per case: the scalar level against the best level, placement a0.
    print()
    levels = {r["level"] for r in rows}
    best = max(levels, key=LEVEL_ORDER.index) if levels else "scalar"
    print(f"Summary: scalar against {best}, placement a0")
    header3 = ["export", "case", "scalar ns/voxel", f"{best} ns/voxel", "speedup",
               "t/memcpy (memset)", "speedup vs peers"]
    table3 = []
    for r in rows:
        if r["level"] != best or r["align"] != "a0":
            continue
        sc = next((x for x in rows if x["export"] == r["export"] and x["case"] == r["case"]
                   and x["level"] == "scalar" and x["align"] == "a0"), None)
        peers_txt = ", ".join(f"{p} {fmt_ratio(v)}" for p, v in r["peers"].items()) or "-"
        mem_txt = "-" if r["vs_mem"] is None else fmt_ratio(r["vs_mem"])
        if r["vs_gather"] is not None:
            mem_txt += f" (gather {fmt_ratio(r['vs_gather'])})"
        if r["vs_lines"] is not None:
            mem_txt += f" (line floor {fmt_ratio(r['vs_lines'])})"
        if r["vs_stream"] is not None:
            mem_txt += f" (loads+stores {fmt_ratio(r['vs_stream'])})"
        table3.append([r["export"], r["case"], f"{sc['ns_voxel']:.3f}" if sc else "-",
                       f"{r['ns_voxel']:.3f}", fmt_ratio(r["vs_scalar"]), mem_txt, peers_txt])
    print_table(header3, table3, markdown)

    # Baselines and peers on their own, per voxel.
    print()
    header2 = ["comparison", "case", "align", "ns/voxel", "us/call"]
    others = []
    for name, (t, vox) in res.items():
        parts = name.split("/")
        if len(parts) == 4 and parts[0] in ("Baseline", "Peer"):
            others.append((case_key(parts[2]), parts[0], order_index(ALIGN_ORDER, parts[3]),
                           parts[1], [parts[0] + " " + parts[1], parts[2], parts[3],
                                      f"{t / vox:.3f}" if vox else "-", f"{t / 1e3:.1f}"]))
    table2 = [o[-1] for o in sorted(others, key=lambda o: o[:4])]
    print_table(header2, table2, markdown)

    print()
    check_targets(rows, markdown)

    if errors:
        print()
        for name, msg in errors:
            print(f"ERROR {name}: {msg}")
        return 1
    return 0


def print_machine(context):
    """The machine the figures belong to: ratios compare across machines,
    nanoseconds do not."""
    print(f"tarvelin_bench run {context.get('date', '')}")
    cpu = context.get("tarvelin_cpu") or "?"
    mhz = context.get("mhz_per_cpu")
    print(f"CPU: {cpu}" + (f", {mhz} MHz" if mhz else "") +
          f", {context.get('num_cpus', '?')} cores")
    print(f"caches: {context.get('tarvelin_caches') or '?'}")
    print(f"SIMD present: {context.get('tarvelin_simd_present') or '?'}; kernel levels measured: "
          f"{context.get('tarvelin_levels', '?')} (dispatch picks "
          f"{context.get('tarvelin_best_level', '?')})")
    print(f"pinned to cores: {context.get('tarvelin_pinned_cores') or '?'}; load average at start: "
          f"{context.get('tarvelin_load_average') or '?'}")


def print_table(header, table, markdown):
    if markdown:
        print("| " + " | ".join(header) + " |")
        print("|" + "|".join("---" for _ in header) + "|")
        for row in table:
            print("| " + " | ".join(row) + " |")
        return
    widths = [max(len(h), *(len(r[i]) for r in table)) if table else len(h)
              for i, h in enumerate(header)]
    print("  ".join(h.ljust(w) for h, w in zip(header, widths)))
    print("  ".join("-" * w for w in widths))
    for row in table:
        print("  ".join(c.ljust(w) for c, w in zip(row, widths)))


def check_targets(rows, markdown):
    by = {(r["export"], r["case"], r["level"], r["align"]): r for r in rows}
    levels = {r["level"] for r in rows}
    best = max(levels, key=LEVEL_ORDER.index) if levels else "scalar"
    aligns = sorted({r["align"] for r in rows})
    lines = []

    def get(exp, case, align):
        return by.get((exp, case, best, align))

    def stream_note(r):
        # The export's time against its loads and stores alone (Baseline/loadstore).
        v = r["vs_stream"]
        return f" ({fmt_ratio(v)} its loads and stores alone)" if v else ""

    def check(label, value, ok, target):
        if value is None:
            lines.append(("n/a ", label, "not measured", target))
        else:
            lines.append(("PASS" if ok(value) else "MISS", label, value, target))

    for align in aligns:
        sfx = f"[{best}, {align}]"
        for exp, case in (("MprMag", "zoom2x"), ("MprMagA", "zoom2x_fill")):
            r = get(exp, case, align)
            if r is None:
                continue
            v = r["vs_scalar"]
            check(f"{exp} {case} vs scalar {sfx}", v and f"{fmt_ratio(v)}", lambda _: v >= 10,
                  ">= 10x faster")
            v2 = r["peers"].get("cv_resize")
            check(f"{exp} {case} vs cv::resize {sfx}", v2 and f"{fmt_ratio(v2)}",
                  lambda _: v2 >= 3, ">= 3x faster")
            v3 = r["vs_mem"]
            check(f"{exp} {case} vs memcpy {sfx}", v3 and f"{fmt_ratio(v3)} memcpy time"
                  + stream_note(r), lambda _: v3 <= 4, "<= 4x memcpy")
            for other in ("zoom0.5x", "zoom1.37x"):
                oc = other + ("_fill" if exp == "MprMagA" else "")
                o = get(exp, oc, align)
                if o is None:
                    continue
                q = o["ns_voxel"] / r["ns_voxel"]
                check(f"{exp} {oc} per voxel vs {case} {sfx}",
                      f"{o['ns_voxel']:.3f} vs {r['ns_voxel']:.3f} ns/voxel = {q:.3f}x",
                      lambda _: q <= 1.5, "<= 1.5x")
        r = get("MprOblSagiCoro", "obl30", align)
        if r is not None:
            v = r["vs_scalar"]
            check(f"MprOblSagiCoro obl30 vs scalar {sfx}", v and fmt_ratio(v), lambda _: v >= 5,
                  ">= 5x faster")
            v2 = r["peers"].get("vtk_linear")
            check(f"MprOblSagiCoro obl30 vs vtkImageReslice linear {sfx}", v2 and fmt_ratio(v2),
                  lambda _: v2 >= 15, ">= 15x faster")
        r = get("MprOblSagiCoro", "obl30_turned", align)
        if r is not None:
            v3 = r["vs_scalar"]
            loads = r["vs_loads"]
            figure = v3 and fmt_ratio(v3)
            if figure and loads:
                figure += f" ({fmt_ratio(loads)} the time of its voxel pair loads alone"
                if r["vs_windows"]:
                    figure += f", {fmt_ratio(r['vs_windows'])} its row windows alone"
                if r["vs_lines"]:
                    figure += f", {fmt_ratio(r['vs_lines'])} its distinct lines loaded once"
                figure += ")"
            check(f"MprOblSagiCoro obl30_turned vs scalar {sfx}", figure,
                  lambda _: v3 >= 8, ">= 8x faster")
        for exp, case in (("MprOblAxial", "oblaxial"), ("CurveMprAxial", "curve513"),
                          ("CurveMprSaCo", "curvedsag")):
            r = get(exp, case, align)
            if r is not None:
                v = r["vs_scalar"]
                figure = v and fmt_ratio(v)
                floors = []
                if r["vs_lines"]:
                    floors.append(f"{fmt_ratio(r['vs_lines'])} its distinct lines loaded once")
                if r["vs_bare"]:
                    floors.append(f"{fmt_ratio(r['vs_bare'])} its pair loads alone")
                if figure and floors:
                    figure += " (" + ", ".join(floors) + ")"
                if case == "curvedsag":
                    # Its distinct lines alone take more than a quarter of the
                    # scalar time on some machines: 4x, or within 1.3x of them.
                    near = r["vs_lines"]
                    check(f"{exp} {case} vs scalar or its line floor {sfx}", figure,
                          lambda _: v >= 4 or (near is not None and near <= 1.3),
                          ">= 4x faster, or <= 1.3x its distinct lines loaded once")
                else:
                    check(f"{exp} {case} vs scalar {sfx}", figure, lambda _: v >= 4,
                          ">= 4x faster")
        r = get("MprSagiCoro", "sagittal", align)
        if r is not None:
            v = r["vs_gather"]
            check(f"MprSagiCoro sagittal vs strided gather {sfx}",
                  v and f"{fmt_ratio(v)} gather time", lambda _: v <= 1.2, "<= 1.2x gather")
        r = get("MprSagiCoro", "coronal", align)
        if r is not None:
            v = r["vs_mem"]
            check(f"MprSagiCoro coronal vs memcpy {sfx}", v and f"{fmt_ratio(v)} memcpy time"
                  + stream_note(r), lambda _: v <= 1.5, "<= 1.5x memcpy")
        for exp, case in (("MprMagZ", "magz"), ("MemToMem", "copy512"), ("MemClear", "clear512")):
            r = get(exp, case, align)
            if r is not None:
                v = r["vs_mem"]
                check(f"{exp} {case} vs {r['memname']} {sfx}",
                      v and f"{fmt_ratio(v)} {r['memname']} time" + stream_note(r),
                      lambda _: v <= 1.5,
                      f"<= 1.5x {r['memname']}")

    print(f"Targets (best level in this run: {best})")
    if markdown:
        print()
        print("| result | target | measured | wanted |")
        print("|---|---|---|---|")
        for res, label, value, target in lines:
            print(f"| {res.strip()} | {label} | {value} | {target} |")
    else:
        w = max((len(l[1]) for l in lines), default=10)
        for res, label, value, target in lines:
            print(f"{res}  {label.ljust(w)}  {value}  (target {target})")
    passed = sum(1 for l in lines if l[0] == "PASS")
    print(f"{passed} of {len(lines)} targets met")


if __name__ == "__main__":
    sys.exit(main(sys.argv))
