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

An input may be a DICOMweb series address (``tarvelin.list_series(server)``
gives them): each worker retrieves its own series, with the credentials of
its own environment (TARVELIN_DICOMWEB_AUTH or TARVELIN_DICOMWEB_AUTH_FILE),
and its folder is named after the series UID. A ``Query`` (or a server's
root address) stands for every series of the studies a QIDO-RS search
finds, searched once here, before the tasks go out:

    q = batch.Query("https://pacs.example.org/dicom-web", patient_id="ANON-*",
                    study_date="20240101-20240630", modality="CT")
    result = batch.render_studies(q, {"sag": {"view": "sagittal"}}, "out/", scheduler="tcp://sched:8786")
    stored = batch.store_studies(lambda vol: smooth(vol), q)   # derived series back to the archive

``store_studies`` stores what a task makes of each volume as a derived
series with STOW-RS (``tarvelin.write(derived, server, source=volume)``),
into the study it came from.
"""

from __future__ import annotations

import collections.abc as _abc
import dataclasses as _dataclasses
import os as _os
import shutil as _shutil
import sys as _sys
import time as _time
import typing as _typing
import uuid as _uuid

if _typing.TYPE_CHECKING:  # names of annotations only, not of the module
    from os import PathLike
    from typing import Any, Callable, Dict, List, Mapping, Optional, Sequence, Union

__all__ = ["Study", "StudyResult", "BatchResult", "BatchError", "Query", "find_series", "map_studies",
           "render_studies", "store_studies"]


@_dataclasses.dataclass
class Study:
    """One input: a path and the options of tarvelin.open (series, raw_size, ...)."""

    path: str
    name: Optional[str] = None
    options: Dict[str, Any] = _dataclasses.field(default_factory=dict)


@_dataclasses.dataclass
class StudyResult:
    name: str
    path: str
    ok: bool
    message: str = ""           # one line when the study failed
    files: List[str] = _dataclasses.field(default_factory=list)
    seconds: float = 0.0


@_dataclasses.dataclass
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
    base = _os.path.basename(_os.path.normpath(path)) or "study"
    for ext in (".nii.gz", ".nii", ".nrrd", ".nhdr", ".mha", ".mhd", ".dcm", ".raw"):
        if base.lower().endswith(ext):
            return base[: -len(ext)] or "study"
    return base


@_dataclasses.dataclass
class Query:
    """A QIDO-RS search of a DICOMweb server's studies: by Patient ID (``*``
    and ``?`` match any characters, as QIDO-RS takes them), Study Date
    (YYYYMMDD or a range YYYYMMDD-YYYYMMDD) and modality (the studies holding
    one, and of them the series of that modality); ``limit`` bounds the
    studies (0: the server's own bound). As an input of a batch it stands
    for the series it finds (``find_series``)."""

    server: str
    patient_id: str = ""
    study_date: str = ""
    modality: str = ""
    limit: int = 0


def find_series(server: Union[str, Query], *, patient_id: str = "", study_date: str = "", modality: str = "",
                limit: int = 0) -> List[Dict[str, Any]]:
    """The series of the studies that a QIDO-RS search of ``server`` (its root
    address, or a ``Query``) finds, as ``tarvelin.list_series`` gives them
    (dicts with ``address``, uid, modality, description, number, images,
    study_uid), study by study in the server's order, each study's in
    Series Number order. OSError, one line, when the server cannot be searched."""
    from . import _tarvelin

    q = server if isinstance(server, Query) else Query(_os.fspath(server), patient_id, study_date, modality, limit)
    found = _tarvelin._search_series(q.server, q.patient_id, q.study_date, q.modality, int(q.limit))
    return [s for s in found if not q.modality or s["modality"] == q.modality]


def _expand(inputs: Any) -> List[Any]:
    """Queries and server roots become the series addresses they find."""
    from . import _tarvelin

    if isinstance(inputs, (Query, str, _os.PathLike)):
        inputs = [inputs]
    out: List[Any] = []
    for item in inputs:
        if isinstance(item, Query):
            out += [s["address"] for s in find_series(item)]
        elif isinstance(item, str) and _tarvelin._is_address(item) and "/studies/" not in item.rstrip("/") + "/":
            out += [s["address"] for s in find_series(item)]
        else:
            out.append(item)
    return out


def _studies(inputs: Any) -> List[Study]:
    out: List[Study] = []
    seen: Dict[str, int] = {}
    for item in _expand(inputs):
        if isinstance(item, Study):
            s = _dataclasses.replace(item, options=dict(item.options))
        elif isinstance(item, _abc.Mapping):
            opts = dict(item)
            s = Study(_os.fspath(opts.pop("path")), opts.pop("name", None), opts)
        else:
            s = Study(_os.fspath(item))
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

    t0 = _time.perf_counter()
    final = _os.path.join(out_dir, study.name)
    work = None
    try:
        if _os.path.exists(final) and not overwrite:
            raise FileExistsError(f"{final} already exists (overwrite=True replaces it)")
        vol = tarvelin.open(study.path, **study.options)
        # A folder of its own made with mkdir's mode (0o777 less the umask), as
        # every other writer's: the study folder is this one renamed.
        work = _os.path.join(out_dir, f".{study.name}.{_uuid.uuid4().hex}.partial")
        _os.mkdir(work)
        files = task(vol, work) or sorted(_os.listdir(work))
        if _os.path.exists(final):  # overwrite: swap the old folder out, the new one in
            old = _os.path.join(out_dir, f".{study.name}.{_uuid.uuid4().hex}.old")
            _os.rename(final, old)
            _os.rename(work, final)
            _shutil.rmtree(old, ignore_errors=True)
        else:
            _os.rename(work, final)
        work = None
        return StudyResult(study.name, study.path, True, "", [_os.path.join(final, f) for f in files],
                           _time.perf_counter() - t0)
    except Exception as e:  # noqa: BLE001  (every failure is recorded, none stops the batch)
        return StudyResult(study.name, study.path, False, _one_line(e), [],
                           _time.perf_counter() - t0)
    finally:
        if work is not None:
            _shutil.rmtree(work, ignore_errors=True)


class BatchError(RuntimeError):
    """A batch that cannot run at all (its workers cannot start, its task cannot be
    sent to them); one line saying why and what to do."""


def _require_importable_main() -> None:
    """Workers that Python's multiprocessing starts by "spawn" (Dask's way) or
    "forkserver" first run the parent's main script again, from its file: a
    script read from standard input has none, and every worker would fail
    to start and be restarted without end. Refused here, before any starts."""
    import dask

    if dask.config.get("distributed.worker.multiprocessing-method", "spawn") == "fork":
        return
    main = _sys.modules.get("__main__")
    if main is None or getattr(main, "__spec__", None) is not None:
        return  # python -m: the workers import the module by name
    path = getattr(main, "__file__", None)
    if path is not None and not _os.path.isfile(path):
        raise BatchError(
            f"tarvelin.batch: the workers of a local cluster start by running the main script "
            f"again, and {path} is not a file (a script read from standard input): save it to a "
            f"file and run that, or pass client= or scheduler= of a running cluster")


def _require_picklable(task: Any) -> None:
    """The task goes to the workers pickled (cloudpickle, as Dask sends it): one
    that cannot be is refused before anything is sent. Left to the scheduler's
    connection, the failure would only be logged and break the client."""
    import cloudpickle

    try:
        cloudpickle.dumps(task)
    except Exception as e:  # noqa: BLE001  (pickling fails with any type)
        raise BatchError(f"tarvelin.batch: the task cannot be sent to the workers: "
                         f"{_one_line(e)}") from None


def _client(client: Any, scheduler: Optional[str], n_workers: int):
    """(client, what to close afterwards)."""
    if client is not None:
        return client, []
    if scheduler:
        from dask.distributed import Client

        c = Client(scheduler)
        return c, [c]
    _require_importable_main()
    from dask.distributed import Client, LocalCluster

    cluster = LocalCluster(n_workers=n_workers, threads_per_worker=1, processes=True,
                           dashboard_address=None, silence_logs=40)
    c = Client(cluster)
    return c, [c, cluster]


def map_studies(task: Callable[[Any, str], Optional[List[str]]],
                inputs: Union[Query, str, Sequence[Union[str, PathLike, Study, Query, Mapping[str, Any]]]],
                out_dir: Union[str, PathLike], *, client: Any = None,
                scheduler: Optional[str] = None, n_workers: int = 2,
                overwrite: bool = False) -> BatchResult:
    """Run ``task(volume, folder)`` for every input on a Dask distributed cluster.

    ``inputs`` are paths or DICOMweb addresses, ``Study`` records, or dicts
    with "path" and the options of ``tarvelin.open``; a ``Query`` or a
    server's root address stands for the series it finds (``find_series``),
    a study address for the one series ``tarvelin.open`` picks in it. ``task`` writes its files into the folder it
    is given (and may return their names). With ``client`` the batch runs on
    that Client; with ``scheduler`` (an address such as tcp://host:8786) on
    that cluster; otherwise on a LocalCluster of ``n_workers`` processes.
    The output folder must be reachable from every worker under the same path;
    the folders are made with the process's umask, as every other writer's.
    Raises ``BatchError`` at once, with one line, when the batch cannot run:
    a local cluster's workers cannot start (a script read from standard
    input) or the task cannot be sent to the workers.
    """
    out = _os.path.abspath(_os.fspath(out_dir))
    _os.makedirs(out, exist_ok=True)
    studies = _studies(inputs)
    _require_picklable(task)
    return _map(_run_study, studies, client, scheduler, n_workers, task=task, out_dir=out, overwrite=overwrite)


def _map(run: Callable[..., StudyResult], studies: List[Study], client: Any, scheduler: Optional[str],
         n_workers: int, **kwargs: Any) -> BatchResult:
    c, close = _client(client, scheduler, n_workers)
    try:
        workers = len(c.scheduler_info().get("workers", {}))
        t0 = _time.perf_counter()
        futures = c.map(run, studies, **kwargs, pure=False)
        results = []
        for s, f in zip(studies, futures):
            try:
                results.append(f.result())
            except Exception as e:  # noqa: BLE001  (a worker lost with its task, ...)
                results.append(StudyResult(s.name, s.path, False, _one_line(e)))
        return BatchResult(results, _time.perf_counter() - t0, workers)
    finally:
        for obj in close:
            obj.close()


class _RenderTask:
    """Renders named views of a volume to PNG (and optionally int16 .npy) files."""

    def __init__(self, views: Mapping[str, Mapping[str, Any]], window: Any, save_arrays: bool,
                 annotations: bool = True):
        self.views = {str(k): dict(v) for k, v in views.items()}
        self.window = window
        self.save_arrays = save_arrays
        self.annotations = annotations

    def __call__(self, vol: Any, folder: str) -> List[str]:
        import numpy as np

        import tarvelin

        files = []
        for name, opts in self.views.items():
            opts = dict(opts)
            window = opts.pop("window", self.window)
            img = tarvelin.render(vol, **opts)
            tarvelin.save_png(img, _os.path.join(folder, f"{name}.png"), window, volume=vol,
                              annotations=self.annotations)
            files.append(f"{name}.png")
            if self.save_arrays:
                np.save(_os.path.join(folder, f"{name}.npy"), np.asarray(img))
                files.append(f"{name}.npy")
        return files


def render_studies(inputs: Union[Query, str, Sequence[Union[str, PathLike, Study, Query, Mapping[str, Any]]]],
                   views: Mapping[str, Mapping[str, Any]], out_dir: Union[str, PathLike], *,
                   window: Any = None, annotations: bool = True, save_arrays: bool = False,
                   client: Any = None, scheduler: Optional[str] = None, n_workers: int = 2,
                   overwrite: bool = False) -> BatchResult:
    """Render the same views of many studies: ``<out>/<study>/<view>.png``.

    ``views`` maps a file name to the keyword arguments of ``tarvelin.render``
    (plus an optional "window"). Each PNG is written as ``tarvelin.save_png``
    writes it with the study's volume: ``window`` (None: the volume's default
    window, as the command's without --window) and, unless
    ``annotations=False``, the command's orientation letters and scale bar.
    ``save_arrays`` also writes each view's int16 pixels as ``<view>.npy``.
    Scheduling, failures and atomic output as in ``map_studies``.
    """
    return map_studies(_RenderTask(views, window, save_arrays, annotations), inputs, out_dir,
                       client=client, scheduler=scheduler, n_workers=n_workers,
                       overwrite=overwrite)


def _run_store(study: Study, task: Callable[[Any], Any], to: Optional[str], options: Dict[str, Any]) -> StudyResult:
    """Runs on a worker: never raises, the failure is the result."""
    import tarvelin

    t0 = _time.perf_counter()
    try:
        vol = tarvelin.open(study.path, **study.options)
        derived = task(vol)
        if derived is None:  # nothing to store for this one
            return StudyResult(study.name, study.path, True, "", [], _time.perf_counter() - t0)
        target = to
        if target is None:
            if "/studies/" not in study.path:
                raise ValueError(f"{study.path}: not a DICOMweb address; give to= the server to store in")
            target = study.path[: study.path.index("/studies/")]
        address = tarvelin.write(derived, target, source=vol, **options)
        return StudyResult(study.name, study.path, True, "", [address], _time.perf_counter() - t0)
    except Exception as e:  # noqa: BLE001  (every failure is recorded, none stops the batch)
        return StudyResult(study.name, study.path, False, _one_line(e), [], _time.perf_counter() - t0)


def store_studies(task: Callable[[Any], Any], inputs: Any, to: Optional[str] = None, *,
                  description: str = "Tarvelin derived series", derivation: str = "", series_number: int = 1001,
                  client: Any = None, scheduler: Optional[str] = None, n_workers: int = 2) -> BatchResult:
    """Store ``task(volume)`` of every input on a DICOMweb server with STOW-RS.

    ``task`` returns a Volume (None: nothing to store for that input), stored
    as ``tarvelin.write(derived, to, source=volume)`` stores it: a derived
    series in the source's study, with ``description``, ``derivation`` and
    ``series_number``. ``to`` defaults to the server each input address
    comes from (a file input needs it). Each result's ``files`` holds the
    new series' address. A series the server did not keep whole is that
    input's failure, with the server's counts and reason codes; what the
    server kept of it stays there (a STOW-RS store cannot be undone).
    Inputs and scheduling as in ``map_studies``.
    """
    studies = _studies(inputs)
    _require_picklable(task)
    options = {"description": description, "derivation": derivation, "series_number": int(series_number)}
    return _map(_run_store, studies, client, scheduler, n_workers, task=task, to=to, options=options)


del annotations  # the __future__ feature: not a name of this module
