"""Views and exports of many studies on Dask's distributed scheduler.

    from tarvelin import batch
    result = batch.render_studies(
        ["ct/0001/", "ct/0002/", "mr/0003.nii.gz"],
        {"sagittal": {"view": "sagittal"}, "mip": {"view": "coronal", "slab": 10}},
        "out/", n_workers=4)                       # a LocalCluster on this machine
    # or scheduler="tcp://scheduler:8786" for a multi-node cluster, or client=
    print(result.summary())

Each study is one task: open, render every view, write its files. A study
that fails (unreadable input, a view it cannot have) is recorded with its
one-line message and never stops the others. Outputs are written
atomically: a study's files go to a hidden temporary folder beside the
output folder, renamed to ``<out>/<study>`` once all of them are complete,
so a study folder that exists is whole. ``map_studies`` runs any function of
(volume, folder) the same way, for other exports.
"""

from __future__ import annotations

import dataclasses
import os
import shutil
import tempfile
import time
import uuid
from typing import Any, Callable, Dict, List, Mapping, Optional, Sequence, Union

__all__ = ["Study", "StudyResult", "BatchResult", "map_studies", "render_studies"]


@dataclasses.dataclass
class Study:
    """One input: a path and the options of tarvelin.open (series, raw_size, ...)."""

    path: str
    name: Optional[str] = None
    options: Dict[str, Any] = dataclasses.field(default_factory=dict)


@dataclasses.dataclass
class StudyResult:
    name: str
    path: str
    ok: bool
    message: str = ""           # one line when the study failed
    files: List[str] = dataclasses.field(default_factory=list)
    seconds: float = 0.0


@dataclasses.dataclass
class BatchResult:
    studies: List[StudyResult]
    seconds: float
    workers: int

    @property
    def done(self) -> List[StudyResult]:
        return [s for s in self.studies if s.ok]

    @property
    def failed(self) -> Dict[str, str]:
        return {s.name: s.message for s in self.studies if not s.ok}

    @property
    def studies_per_second(self) -> float:
        return len(self.studies) / self.seconds if self.seconds > 0 else float("inf")

    def summary(self) -> str:
        lines = [f"{len(self.done)} of {len(self.studies)} studies done in {self.seconds:.2f} s "
                 f"on {self.workers} workers ({self.studies_per_second:.2f} studies/s)"]
        lines += [f"failed: {name}: {msg}" for name, msg in self.failed.items()]
        return "\n".join(lines)


def _one_line(e: BaseException) -> str:
    text = str(e) or type(e).__name__
    if not isinstance(e, (OSError, ValueError)):
        text = f"{type(e).__name__}: {text}"
    return " ".join(text.split())


def _study_name(path: str) -> str:
    base = os.path.basename(os.path.normpath(path)) or "study"
    for ext in (".nii.gz", ".nii", ".nrrd", ".nhdr", ".mha", ".mhd", ".dcm", ".raw"):
        if base.lower().endswith(ext):
            return base[: -len(ext)] or "study"
    return base


def _studies(inputs: Sequence[Union[str, os.PathLike, Study, Mapping[str, Any]]]) -> List[Study]:
    out: List[Study] = []
    seen: Dict[str, int] = {}
    for item in inputs:
        if isinstance(item, Study):
            s = dataclasses.replace(item, options=dict(item.options))
        elif isinstance(item, Mapping):
            opts = dict(item)
            s = Study(os.fspath(opts.pop("path")), opts.pop("name", None), opts)
        else:
            s = Study(os.fspath(item))
        name = s.name or _study_name(s.path)
        if name in seen:  # two inputs with the same base name: number the later ones
            seen[name] += 1
            name = f"{name}-{seen[name]}"
        else:
            seen[name] = 0
        s.name = name
        out.append(s)
    return out


def _run_study(study: Study, task: Callable[[Any, str], Optional[List[str]]], out_dir: str,
               overwrite: bool) -> StudyResult:
    """Runs on a worker: never raises, the failure is the result."""
    import tarvelin

    t0 = time.perf_counter()
    final = os.path.join(out_dir, study.name)
    work = None
    try:
        if os.path.exists(final) and not overwrite:
            raise FileExistsError(f"{final} already exists (overwrite=True replaces it)")
        vol = tarvelin.open(study.path, **study.options)
        work = tempfile.mkdtemp(prefix=f".{study.name}.", suffix=".partial", dir=out_dir)
        files = task(vol, work) or sorted(os.listdir(work))
        if os.path.exists(final):  # overwrite: swap the old folder out, the new one in
            old = os.path.join(out_dir, f".{study.name}.{uuid.uuid4().hex}.old")
            os.rename(final, old)
            os.rename(work, final)
            shutil.rmtree(old, ignore_errors=True)
        else:
            os.rename(work, final)
        work = None
        return StudyResult(study.name, study.path, True, "", [os.path.join(final, f) for f in files],
                           time.perf_counter() - t0)
    except Exception as e:  # noqa: BLE001  (every failure is recorded, none stops the batch)
        return StudyResult(study.name, study.path, False, _one_line(e), [],
                           time.perf_counter() - t0)
    finally:
        if work is not None:
            shutil.rmtree(work, ignore_errors=True)


def _client(client: Any, scheduler: Optional[str], n_workers: int):
    """(client, what to close afterwards)."""
    if client is not None:
        return client, []
    from dask.distributed import Client, LocalCluster

    if scheduler:
        c = Client(scheduler)
        return c, [c]
    cluster = LocalCluster(n_workers=n_workers, threads_per_worker=1, processes=True,
                           dashboard_address=None, silence_logs=40)
    c = Client(cluster)
    return c, [c, cluster]


def map_studies(task: Callable[[Any, str], Optional[List[str]]],
                inputs: Sequence[Union[str, os.PathLike, Study, Mapping[str, Any]]],
                out_dir: Union[str, os.PathLike], *, client: Any = None,
                scheduler: Optional[str] = None, n_workers: int = 2,
                overwrite: bool = False) -> BatchResult:
    """Run ``task(volume, folder)`` for every input on a Dask distributed cluster.

    ``inputs`` are paths, ``Study`` records, or dicts with "path" and the
    options of ``tarvelin.open``. ``task`` writes its files into the folder it
    is given (and may return their names). With ``client`` the batch runs on
    that Client; with ``scheduler`` (an address such as tcp://host:8786) on
    that cluster; otherwise on a LocalCluster of ``n_workers`` processes.
    The output folder must be reachable from every worker under the same path.
    """
    out = os.path.abspath(os.fspath(out_dir))
    os.makedirs(out, exist_ok=True)
    studies = _studies(inputs)
    c, close = _client(client, scheduler, n_workers)
    try:
        workers = len(c.scheduler_info().get("workers", {}))
        t0 = time.perf_counter()
        futures = c.map(_run_study, studies, task=task, out_dir=out, overwrite=overwrite,
                        pure=False)
        results = []
        for s, f in zip(studies, futures):
            try:
                results.append(f.result())
            except Exception as e:  # noqa: BLE001  (a worker lost with its task, ...)
                results.append(StudyResult(s.name, s.path, False, _one_line(e)))
        return BatchResult(results, time.perf_counter() - t0, workers)
    finally:
        for obj in close:
            obj.close()


class _RenderTask:
    """Renders named views of a volume to PNG (and optionally int16 .npy) files."""

    def __init__(self, views: Mapping[str, Mapping[str, Any]], window: Any, save_arrays: bool):
        self.views = {str(k): dict(v) for k, v in views.items()}
        self.window = window
        self.save_arrays = save_arrays

    def __call__(self, vol: Any, folder: str) -> List[str]:
        import numpy as np

        import tarvelin

        files = []
        for name, opts in self.views.items():
            opts = dict(opts)
            window = opts.pop("window", self.window)
            img = tarvelin.render(vol, **opts)
            tarvelin.save_png(tarvelin.window(img, window), os.path.join(folder, f"{name}.png"))
            files.append(f"{name}.png")
            if self.save_arrays:
                np.save(os.path.join(folder, f"{name}.npy"), np.asarray(img))
                files.append(f"{name}.npy")
        return files


def render_studies(inputs: Sequence[Union[str, os.PathLike, Study, Mapping[str, Any]]],
                   views: Mapping[str, Mapping[str, Any]], out_dir: Union[str, os.PathLike], *,
                   window: Any = "brain", save_arrays: bool = False, client: Any = None,
                   scheduler: Optional[str] = None, n_workers: int = 2,
                   overwrite: bool = False) -> BatchResult:
    """Render the same views of many studies: ``<out>/<study>/<view>.png``.

    ``views`` maps a file name to the keyword arguments of ``tarvelin.render``
    (plus an optional "window"); ``save_arrays`` also writes each view's
    int16 pixels as ``<view>.npy``. Scheduling, failures and atomic output as
    in ``map_studies``.
    """
    return map_studies(_RenderTask(views, window, save_arrays), inputs, out_dir, client=client,
                       scheduler=scheduler, n_workers=n_workers, overwrite=overwrite)
