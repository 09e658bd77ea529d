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
    np.testing.assert_array_equal(tarvelin._tarvelin._read_png(str(out / "phantom" / "zoom.png")),
                                  tarvelin.window(local, "soft"))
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
    res = batch.render_studies(inputs[6:8], VIEWS, tmp_path, scheduler=cluster.scheduler.address)
    assert res.failed == {} and len(res.done) == 2
