#!/usr/bin/env python3
"""Studies per second of tarvelin.batch on a LocalCluster of 1, 2 and 4 workers.

Each study is the phantom (256 x 256 x 160) stored as a .nii.gz file; each
task opens it and writes four PNG views (axial, sagittal, coronal, tilted).
Cluster start-up is not timed.
Run: PYTHONPATH=build/release/python /usr/bin/python3 python/bench/bench_batch.py [--studies N]
"""

import argparse
import os
import shutil
import tempfile

import tarvelin
from tarvelin import batch

VIEWS = {"axial": {"view": "axial"}, "sagittal": {"view": "sagittal"},
         "coronal": {"view": "coronal"}, "tilted": {"view": "tilted", "tilt": 30}}


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--studies", type=int, default=32)
    ap.add_argument("--workers", default="1,2,4")
    args = ap.parse_args()
    from dask.distributed import Client, LocalCluster

    work = tempfile.mkdtemp(prefix="tarvelin-batch-bench.")
    try:
        src = os.path.join(work, "phantom.nii.gz")
        tarvelin.write(tarvelin.phantom(), src)
        inputs = [{"path": src, "name": f"study{i:03d}"} for i in range(args.studies)]
        print(f"| workers | studies | seconds | studies/s |\n|---:|---:|---:|---:|")
        for n in (int(x) for x in args.workers.split(",")):
            out = os.path.join(work, f"out{n}")
            with LocalCluster(n_workers=n, threads_per_worker=1, processes=True,
                              dashboard_address=None, silence_logs=40) as cluster, \
                    Client(cluster) as client:
                batch.render_studies(inputs[:n], VIEWS, out + "-warm", client=client)
                res = batch.render_studies(inputs, VIEWS, out, client=client)
            assert not res.failed, res.summary()
            print(f"| {n} | {len(res.studies)} | {res.seconds:.2f} | {res.studies_per_second:.1f} |")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
