"""tarvelin.batch on a LocalCluster of 2 workers: real volumes from Debian
packages and the phantom in several formats, one corrupt input among them."""

import os
import pathlib

import numpy as np
import pytest

import tarvelin
from tarvelin import batch

DIST = pathlib.Path("/usr/lib/python3/dist-packages")
REAL = [
    DIST / "nibabel/tests/data/example4d.nii.gz",       # 4-D MR NIfTI-1
    DIST / "nibabel/tests/data/example_nifti2.nii.gz",  # NIfTI-2
    DIST / "nibabel/tests/data/anatomical.nii",
    DIST / "nibabel/nicom/tests/data/0.dcm",            # Siemens mosaic MR
    DIST / "pydicom/data/test_files/CT_small.dcm",
    DIST / "pydicom/data/test_files/MR_small_RLE.dcm",
]
VIEWS = {"axial": {"view": "axial"}, "zoom": {"view": "axial", "zoom": 2, "window": "soft"}}


@pytest.fixture(scope="module")
def cluster():
    from dask.distributed import Client, LocalCluster

    c = LocalCluster(n_workers=2, threads_per_worker=1, processes=True, dashboard_address=None,
                     silence_logs=40)
    client = Client(c)
    yield client
    client.close()
    c.close()


@pytest.fixture(scope="module")
def inputs(tmp_path_factory):
    d = tmp_path_factory.mktemp("inputs")
    for f in REAL:
        assert f.is_file(), f"missing packaged volume {f}"
    v = tarvelin.phantom((64, 64, 40))
    tarvelin.write(v, d / "phantom.nii.gz")
    tarvelin.write(v, d / "phantom-plain.nii")
    (d / "phantom-dicom").mkdir()
    tarvelin.write(v, d / "phantom-dicom", transfer_syntax="rle")
    (d / "phantom.raw").write_bytes(v.array.tobytes())
    sx, sy, sz = v.spacing
    (d / "phantom.mha").write_bytes(
        f"ObjectType = Image\nNDims = 3\nDimSize = 64 64 40\nElementType = MET_SHORT\n"
        f"ElementSpacing = {sx!r} {sy!r} {sz!r}\nElementByteOrderMSB = False\n"
        f"ElementDataFile = LOCAL\n".encode() + v.array.tobytes())
    (d / "phantom.nrrd").write_bytes(
        f"NRRD0004\ntype: short\ndimension: 3\nsizes: 64 64 40\nspacings: {sx!r} {sy!r} {sz!r}\n"
        f"encoding: raw\nendian: little\n\n".encode() + v.array.tobytes())
    corrupt = d / "corrupt.nii.gz"
    corrupt.write_bytes((d / "phantom.nii.gz").read_bytes()[:300])  # truncated
    return [*map(str, REAL), str(d / "phantom.nii.gz"), str(d / "phantom-plain.nii"),
            str(d / "phantom-dicom"),
            {"path": str(d / "phantom.raw"), "raw_size": (64, 64, 40),
             "raw_spacing": v.spacing}, str(d / "phantom.mha"), str(d / "phantom.nrrd"), str(corrupt)]


def test_batch_on_local_cluster(cluster, inputs, tmp_path):
    res = batch.render_studies(inputs, VIEWS, tmp_path / "out", client=cluster, save_arrays=True)
    assert res.workers == 2
    assert list(res.failed) == ["corrupt"], res.summary()
    assert "\n" not in res.failed["corrupt"] and "corrupt.nii.gz" in res.failed["corrupt"]
    assert len(res.done) == len(inputs) - 1
    out = tmp_path / "out"
    assert sorted(p.name for p in out.iterdir()) == sorted(s.name for s in res.done)
    for s in res.done:
        assert sorted(os.listdir(out / s.name)) == ["axial.npy", "axial.png", "zoom.npy", "zoom.png"]
    # a worker's output is the local render, to the pixel
    local = tarvelin.render(tarvelin.open(inputs[6]), zoom=2)
    np.testing.assert_array_equal(np.load(out / "phantom" / "zoom.npy"), local)
    vol = tarvelin.open(inputs[6])
    tarvelin.save_png(local, tmp_path / "local.png", "soft", volume=vol)  # annotated, as the worker's
    np.testing.assert_array_equal(tarvelin._tarvelin._read_png(str(out / "phantom" / "zoom.png")),
                                  tarvelin._tarvelin._read_png(str(tmp_path / "local.png")))
    # without a window: the volume's default window, as the command's
    tarvelin.save_png(tarvelin.render(vol), tmp_path / "axial.png", volume=vol)
    np.testing.assert_array_equal(tarvelin._tarvelin._read_png(str(out / "phantom" / "axial.png")),
                                  tarvelin._tarvelin._read_png(str(tmp_path / "axial.png")))
    assert res.studies_per_second > 0
    # the phantom in every format gave the same pixels
    for name in ("phantom-plain", "phantom-dicom", "phantom-1", "phantom-2", "phantom-3"):
        np.testing.assert_array_equal(np.load(out / name / "zoom.npy"), local, err_msg=name)


def test_existing_study_kept_unless_overwrite(cluster, inputs, tmp_path):
    out = tmp_path / "out"
    first = batch.render_studies(inputs[6:7], VIEWS, out, client=cluster)
    assert first.failed == {}
    again = batch.render_studies(inputs[6:7], {"other": {"view": "coronal"}}, out, client=cluster)
    assert "already exists" in again.failed["phantom"]
    assert sorted(os.listdir(out / "phantom")) == ["axial.png", "zoom.png"]
    third = batch.render_studies(inputs[6:7], {"other": {"view": "coronal"}}, out, client=cluster,
                                 overwrite=True)
    assert third.failed == {}
    assert os.listdir(out / "phantom") == ["other.png"]
    assert [p for p in os.listdir(out) if p.startswith(".")] == []


def test_failing_view_leaves_no_partial_study(cluster, inputs, tmp_path):
    views = {"a": {"view": "axial"}, "b": {"view": "sagittal", "position": 1e6}}
    res = batch.map_studies(batch._RenderTask(views, "brain", False), inputs[6:7], tmp_path,
                            client=cluster)
    assert "outside" in res.failed["phantom"]
    assert os.listdir(tmp_path) == []


def test_scheduler_address(cluster, inputs, tmp_path):
    """The same call against a scheduler address (what a multi-node cluster gives)."""
    res = batch.render_studies(inputs[6:8], VIEWS, tmp_path, scheduler=cluster.scheduler.address,
                               annotations=False)
    assert res.failed == {} and len(res.done) == 2
    local = tarvelin.render(tarvelin.open(inputs[6]), zoom=2)
    np.testing.assert_array_equal(tarvelin._tarvelin._read_png(str(tmp_path / "phantom" / "zoom.png")),
                                  tarvelin.window(local, "soft"))


def _umask():
    mask = os.umask(0o022)
    os.umask(mask)
    return mask


def test_output_folders_honour_the_umask(cluster, inputs, tmp_path):
    """Study folders and files as every other writer makes them (the workers share
    this process's umask), not the private mode of a temporary folder."""
    res = batch.render_studies(inputs[6:7], VIEWS, tmp_path / "out", client=cluster, save_arrays=True)
    assert res.failed == {}
    mask = _umask()
    folder = tmp_path / "out" / "phantom"
    assert oct(folder.stat().st_mode & 0o777) == oct(0o777 & ~mask)
    for f in folder.iterdir():
        assert oct(f.stat().st_mode & 0o777) == oct(0o666 & ~mask), f.name


STDIN_SCRIPT = """
import tarvelin
from tarvelin import batch
res = batch.render_studies([{path!r}], {{"a": {{"view": "axial"}}}}, {out!r}, n_workers=1)
print(res.summary())
"""


# (how the script is given to the interpreter, whether the batch can run)
SCRIPTS = [
    ("stdin", ["-"], False),
    ("stdin-implicit", [], False),
    ("command-line", ["-c"], True),
]


@pytest.mark.parametrize("name,args,runs", SCRIPTS, ids=[s[0] for s in SCRIPTS])
def test_script_from_stdin_fails_at_once(inputs, tmp_path, name, args, runs):
    import subprocess
    import sys
    import time

    script = STDIN_SCRIPT.format(path=inputs[6], out=str(tmp_path / "out"))
    env = dict(os.environ, PYTHONPATH=str(pathlib.Path(tarvelin.__file__).parents[1]))
    argv = [sys.executable, *args] + ([script] if args == ["-c"] else [])
    t0 = time.monotonic()
    p = subprocess.run(argv, input=None if runs else script, capture_output=True, text=True,
                       env=env, cwd=tmp_path, timeout=120)
    if runs:
        assert p.returncode == 0, p.stderr[-2000:]
        assert "1 of 1 studies done" in p.stdout
        return
    assert time.monotonic() - t0 < 60
    assert p.returncode != 0
    last = p.stderr.strip().splitlines()[-1]
    assert last.startswith("tarvelin.batch.BatchError: tarvelin.batch: the workers of a local cluster")
    assert "<stdin> is not a file" in last and "FileNotFoundError" not in p.stderr
    assert not (tmp_path / "out").exists() or os.listdir(tmp_path / "out") == []


def test_task_that_cannot_be_sent_fails_with_one_line(cluster, inputs, tmp_path):
    import threading

    lock = threading.Lock()  # cannot be pickled

    def task(vol, folder):
        with lock:
            return []

    with pytest.raises(batch.BatchError, match="^tarvelin.batch: the task cannot be sent to the workers: ") as e:
        batch.map_studies(task, inputs[6:7], tmp_path, client=cluster)
    assert "\n" not in str(e.value)
