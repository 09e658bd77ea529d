"""The Python module, the viewer and the Dask batch against a real PACS.

Orthanc with its DICOMweb plugin, started by scripts/test.d/65-pacs.sh
(scripts/orthanc.sh), which sets TARVELIN_TEST_DICOMWEB_URL and the
credentials (TARVELIN_DICOMWEB_AUTH_FILE). The synthetic series are stored
with a STOW-RS request made here, apart from the module's own client. Without
the server every test fails: there is no skip.
"""

import base64
import json
import os
import pathlib
import subprocess
import time
import urllib.request
import uuid

import numpy as np
import pytest

import synthetic
import tarvelin
from tarvelin import batch


def _server():
    url = os.environ.get("TARVELIN_TEST_DICOMWEB_URL")
    if not url:
        pytest.fail("TARVELIN_TEST_DICOMWEB_URL is not set: start Orthanc with scripts/orthanc.sh "
                    "or run scripts/test.d/65-pacs.sh")
    return url.rstrip("/")


def _credentials():
    return pathlib.Path(os.environ["TARVELIN_DICOMWEB_AUTH_FILE"]).read_text().strip()


def _stow(files):
    """STOW-RS of DICOM files into the server root; the answer's JSON."""
    return synthetic.stow(files)


def _metadata(series_address):
    """WADO-RS metadata of a series: one DICOM JSON object per instance."""
    req = urllib.request.Request(series_address + "/metadata", headers={
        "Accept": "application/dicom+json",
        "Authorization": "Basic " + base64.b64encode(_credentials().encode()).decode()})
    with urllib.request.urlopen(req, timeout=30) as r:
        return json.loads(r.read())


def _store(folder, size=(40, 36, 12), description="python round trip"):
    """A small phantom written as a DICOM series in `folder` and stored; its
    series address and the volume its files give."""
    folder.mkdir()
    v = tarvelin.phantom(size)
    tarvelin.write(v, folder, format="dicom", description=description)
    files = sorted(folder.glob("*.dcm"))
    answer = _stow(files)
    assert len(answer["00081199"]["Value"]) == len(files)  # ReferencedSOPSequence
    disk = tarvelin.open(folder)
    study = answer["00081190"]["Value"][0].rstrip("/").rsplit("/", 1)[1]  # the study's RetrieveURL
    return f"{_server()}/studies/{study}/series/{disk.acquisition['series_uid']}", disk


def _same(a, b):
    assert a.array.shape == b.array.shape
    assert np.array_equal(a.array, b.array)
    assert a.spacing == b.spacing
    assert a.origin == b.origin
    assert a.direction == b.direction
    assert a.slice_positions == b.slice_positions
    assert a.acquisition == b.acquisition


def test_open_address_is_open_folder(tmp_path):
    address, disk = _store(tmp_path / "s")
    study = address[: address.index("/series/")]
    uid = disk.acquisition["series_uid"]
    for v in (tarvelin.open(address), tarvelin.open(study), tarvelin.open(study, series=0),
              tarvelin.open(study, series=uid), tarvelin.open(address, series=uid)):
        _same(v, disk)
        assert v.notes[0].startswith("retrieved 12 instance(s) over DICOMweb in ")
        assert v.notes[0].endswith(" from " + address)
        assert not any("tarvelin-dicomweb." in n for n in v.notes)
    # The views of the retrieved volume are the files' views.
    assert np.array_equal(tarvelin.render(tarvelin.open(address), "sagittal"), tarvelin.render(disk, "sagittal"))


def test_list_series(tmp_path):
    address, disk = _store(tmp_path / "s", description="listed")
    study = address[: address.index("/series/")]
    want = {"uid": disk.acquisition["series_uid"], "modality": "CT", "description": "listed", "number": 1,
            "images": 12, "study_uid": address.split("/studies/")[1].split("/")[0], "address": address}
    assert tarvelin.list_series(study) == [want]
    assert tarvelin.list_series(address) == [want]
    assert want in tarvelin.list_series(_server())
    assert want in tarvelin.list_series(_server() + "/")


@pytest.mark.parametrize("case", ["missing series", "missing study", "series index", "series uid",
                                  "wrong password", "no credentials", "unreachable", "password in address"])
def test_errors_are_one_line(tmp_path, monkeypatch, case):
    address, _ = _store(tmp_path / "s")
    study = address[: address.index("/series/")]
    password = _credentials().split(":", 1)[1]
    kind, call, says = {
        "missing series": (OSError, lambda: tarvelin.open(study + "/series/1.2.3.4.5"), "404"),
        "missing study": (OSError, lambda: tarvelin.list_series(_server() + "/studies/1.2.3.4.5"),
                          "/studies/1.2.3.4.5: no such study on the server"),
        "series index": (IndexError, lambda: tarvelin.open(study, series=4),
                         "no series '4' (1 series: give an index 0..0 or a series UID)"),
        "series uid": (ValueError, lambda: tarvelin.open(study, series="1.2.3.9"), "no series '1.2.3.9'"),
        "wrong password": (OSError, lambda: tarvelin.open(address), "401 Unauthorized (the server refused"),
        "no credentials": (OSError, lambda: tarvelin.list_series(study), "401 Unauthorized (no credentials"),
        "unreachable": (OSError, lambda: tarvelin.open("http://127.0.0.1:1/dicom-web/studies/1.2/series/1.3"),
                        "http://127.0.0.1:1/dicom-web/studies/1.2/series/1.3: cannot connect"),
        "password in address": (OSError, lambda: tarvelin.open(f"http://someone:{password}@127.0.0.1:1/x"),
                                "user or password in the address are not accepted"),
    }[case]
    if case == "wrong password":
        monkeypatch.setenv("TARVELIN_DICOMWEB_AUTH", "someone:not-the-password")
    if case == "no credentials":
        monkeypatch.delenv("TARVELIN_DICOMWEB_AUTH", raising=False)
        monkeypatch.delenv("TARVELIN_DICOMWEB_AUTH_FILE")
    with pytest.raises(kind) as e:
        call()
    text = str(e.value)
    assert says in text
    assert "\n" not in text
    assert password not in text and "not-the-password" not in text


def test_batch_renders_addresses_as_folders(tmp_path):
    a, _ = _store(tmp_path / "a", size=(40, 36, 12))
    b, _ = _store(tmp_path / "b", size=(32, 40, 10))
    study = a[: a.index("/series/")]
    missing = study + "/series/1.2.3.4.5.6"
    views = {"axial": {"view": "axial"}, "sag": {"view": "sagittal", "window": "bone"}}
    from dask.distributed import Client, LocalCluster

    with LocalCluster(n_workers=2, threads_per_worker=1, processes=True, dashboard_address=None,
                      silence_logs=40) as cluster, Client(cluster) as client:
        pacs = batch.render_studies([a, b, missing], views, tmp_path / "pacs", client=client)
        disk = batch.render_studies([str(tmp_path / "a"), str(tmp_path / "b")], views, tmp_path / "disk",
                                    client=client)
    assert len(pacs.done) == 2 and len(disk.done) == 2
    assert list(pacs.failed) == ["1.2.3.4.5.6"]
    assert "404" in pacs.failed["1.2.3.4.5.6"] and missing in pacs.failed["1.2.3.4.5.6"]
    for address, folder in ((a, "a"), (b, "b")):
        name = address.rsplit("/", 1)[1]  # a series is named after its UID
        for view in views:
            got = (tmp_path / "pacs" / name / f"{view}.png").read_bytes()
            assert got == (tmp_path / "disk" / folder / f"{view}.png").read_bytes(), (name, view)
    assert not (tmp_path / "pacs" / "1.2.3.4.5.6").exists()
    assert not [p for p in (tmp_path / "pacs").iterdir() if p.name.startswith(".")]


def test_viewer_opens_a_series_address(tmp_path, cli):
    address, disk = _store(tmp_path / "s")
    study = address[: address.index("/series/")]
    # A second series in the study, to switch to: the command's derived one.
    stored = subprocess.run([cli, "export", address, "-a", "coronal", "--step", "4", "-o", study],
                            capture_output=True, text=True, check=True).stdout
    derived = tarvelin.open(stored.split(": ", 1)[0])
    url_file = tmp_path / "url"
    proc = subprocess.Popen([cli, "view", address, "--no-wasm", "--url-file", str(url_file)],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        end = time.monotonic() + 60
        while not url_file.exists() or not url_file.read_text().strip():
            assert proc.poll() is None, proc.communicate()[1].decode()
            assert time.monotonic() < end, "the viewer wrote no URL"
            time.sleep(0.05)
        url = url_file.read_text().strip()
        base, token = url.split("/?token=")

        def get(path):
            req = urllib.request.Request(base + path, headers={"X-Tarvelin-Token": token})
            with urllib.request.urlopen(req, timeout=10) as r:
                return r.status, r.read()

        def ready():
            info = {"state": "loading"}
            while info["state"] == "loading":
                assert time.monotonic() < end, "the viewer is still loading"
                info = json.loads(get("/api/info")[1])
                time.sleep(0.05)
            assert info["state"] == "ready", info
            return info

        info = ready()
        assert info["size"] == list(disk.array.shape[::-1])
        assert info["slicePositions"] == pytest.approx(list(disk.slice_positions), abs=1e-9)
        assert info["description"].startswith(address + " — retrieved 12 instance(s) over DICOMweb")
        assert get("/api/frame?kind=axial&fmt=i16")[0] == 200
        # The study's series, as QIDO-RS lists them, to switch between.
        assert [(x["uid"], x["number"], x["images"]) for x in info["series"]] == [
            (disk.acquisition["series_uid"], 1, 12), (derived.acquisition["series_uid"], 1001, int(stored.split(": ")[1].split()[0]))]
        assert info["seriesIndex"] == 0
        assert get("/api/series?index=1")[0] == 202
        info = ready()
        assert info["seriesIndex"] == 1 and info["seriesError"] == ""
        assert info["size"] == list(derived.array.shape[::-1])
    finally:
        proc.terminate()
        out, err = proc.communicate(timeout=30)
    assert _credentials().split(":", 1)[1].encode() not in out + err


def test_write_stores_a_derived_series(tmp_path):
    address, disk = _store(tmp_path / "s", size=(40, 36, 12), description="the source")
    study = address[: address.index("/series/")]
    source = tarvelin.open(address)
    # A volume made in Python from the source's voxels, stored in its study.
    derived = tarvelin.Volume.from_array(np.ascontiguousarray(source.array[:, :, ::-1]) // 2, source.spacing,
                                         source.origin, source.direction)
    for to in (_server(), _server() + "/", study):
        stored = tarvelin.write(derived, to, source=source, description="halved", derivation="flipped and halved")
        assert stored.startswith(study + "/series/"), stored
        uid = stored.rsplit("/", 1)[1]
        assert uid != disk.acquisition["series_uid"]
        back = tarvelin.open(stored)
        assert np.array_equal(back.array, derived.array)
        assert back.spacing == derived.spacing and back.origin == derived.origin
        assert back.direction == derived.direction
        a = back.acquisition
        assert (a["series_uid"], a["series_description"], a["modality"]) == (uid, "halved", "CT")
        for key in ("study_uid", "frame_of_reference_uid", "patient_id", "patient_name"):
            assert a[key] == source.acquisition[key], key
        # The derived series says what it came from and how (WADO-RS metadata).
        meta = _metadata(stored)
        assert {m["0020000D"]["Value"][0] for m in meta} == {source.acquisition["study_uid"]}
        assert {m["00082111"]["Value"][0] for m in meta} == {"flipped and halved"}
        assert {m["00081115"]["Value"][0]["0020000E"]["Value"][0] for m in meta} == {disk.acquisition["series_uid"]}
        assert {m["00080008"]["Value"][0] for m in meta} == {"DERIVED"}
        listed = {s["uid"]: s for s in tarvelin.list_series(study)}
        assert listed[uid]["images"] == 12 and listed[uid]["number"] == 1001
        assert listed[uid]["address"] == stored
    # A volume of a series keeps its own study; one that is not DICOM gets a new one.
    again = tarvelin.write(source, _server())
    assert again.startswith(study + "/series/")
    fresh = tarvelin.write(tarvelin.phantom((20, 18, 3)), _server(), series_number=7)
    assert not fresh.startswith(study + "/")
    assert tarvelin.open(fresh).array.shape == (3, 18, 20)
    # The pickled volume keeps its study (a Dask worker stores it where it came from).
    import pickle
    assert pickle.loads(pickle.dumps(source)).acquisition == source.acquisition


@pytest.mark.parametrize("case", ["series address", "another study", "file option", "format"])
def test_write_refuses_what_an_address_cannot_take(tmp_path, case):
    address, _ = _store(tmp_path / "s")
    source = tarvelin.open(address)
    kind, call, says = {
        "series address": (OSError, lambda: tarvelin.write(source, address), "the derived series is a new series"),
        "another study": (OSError, lambda: tarvelin.write(source, _server() + "/studies/1.2.3.4"),
                          "the derived series belongs to the source's study " + source.acquisition["study_uid"]),
        "file option": (TypeError, lambda: tarvelin.write(source, _server(), transfer_syntax="rle"),
                        "option 'transfer_syntax' does not apply to a DICOMweb address"),
        "format": (ValueError, lambda: tarvelin.write(source, _server(), format="nifti"), "takes a DICOM series"),
    }[case]
    before = len(tarvelin.list_series(address[: address.index("/series/")]))
    with pytest.raises(kind) as e:
        call()
    assert says in str(e.value) and "\n" not in str(e.value)
    assert len(tarvelin.list_series(address[: address.index("/series/")])) == before


def test_write_says_what_the_server_refused(tmp_path):
    password = _credentials().split(":", 1)[1]
    # The test PACS drops what its filter refuses ("tarvelin refused") and still
    # acknowledges it: the listing after the store says so.
    v = tarvelin.phantom((20, 18, 4))
    with pytest.raises(OSError) as e:
        tarvelin.write(v, _server(), description="tarvelin refused")
    text = str(e.value)
    assert text.startswith(f"DICOMweb {_server()}: the server accepted 4 of 4 instances but lists 0 in series ")
    assert text.endswith(" (refused without a reason code)") and "\n" not in text and password not in text
    # An archive that says which instances it refused, with reason codes: a
    # small STOW-RS server answering as the standard says.
    import http.server
    import threading

    class Stow(http.server.BaseHTTPRequestHandler):
        def do_POST(self):
            self.rfile.read(int(self.headers["Content-Length"]))
            body = json.dumps({
                "00081198": {"vr": "SQ", "Value": [
                    {"00081155": {"vr": "UI", "Value": ["1.2.3.1"]}, "00081197": {"vr": "US", "Value": [0xA700]}},
                    {"00081155": {"vr": "UI", "Value": ["1.2.3.2"]}, "00081197": {"vr": "US", "Value": [0xC000]}}]},
                "00081199": {"vr": "SQ", "Value": [{"00081155": {"vr": "UI", "Value": ["1.2.3.3"]}}] * 2}}).encode()
            self.send_response(409)
            self.send_header("Content-Type", "application/dicom+json")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def log_message(self, *args):
            pass

    httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Stow)
    threading.Thread(target=httpd.serve_forever, daemon=True).start()
    try:
        root = f"http://127.0.0.1:{httpd.server_address[1]}/rs"
        with pytest.raises(OSError) as e:
            tarvelin.write(v, root)
    finally:
        httpd.shutdown()
    assert str(e.value) == (f"DICOMweb {root}: the server accepted 2 of 4 instances and refused 2 "
                            "(1.2.3.1: reason 0xA700; 1.2.3.2: reason 0xC000)")


def _synthetic(folder, patient, date, modality, size, study_uid):
    return synthetic.synthetic(folder, patient, date, modality, size, study_uid)


def test_batch_over_a_query(tmp_path):
    import pydicom.uid

    run = "TVB" + uuid.uuid4().hex[:8]
    studies = [pydicom.uid.generate_uid() for _ in range(3)]
    ct1, _ = _synthetic(tmp_path / "ct1", f"{run}-1", "19990105", "CT", (40, 36, 12), studies[0])
    mr1, _ = _synthetic(tmp_path / "mr1", f"{run}-1", "19990105", "MR", (24, 24, 6), studies[0])
    ct2, _ = _synthetic(tmp_path / "ct2", f"{run}-2", "19990620", "CT", (32, 40, 10), studies[1])
    mr3, _ = _synthetic(tmp_path / "mr3", f"{run}-3", "20010101", "MR", (36, 36, 8), studies[2])
    everything = batch.Query(_server(), patient_id=f"{run}-*")
    assert sorted(s["address"] for s in batch.find_series(everything)) == sorted([ct1, mr1, ct2, mr3])
    ct_1999 = batch.Query(_server(), patient_id=f"{run}-*", study_date="19990101-19991231", modality="CT")
    assert sorted(s["address"] for s in batch.find_series(ct_1999)) == sorted([ct1, ct2])
    assert [s["address"] for s in batch.find_series(_server(), patient_id=f"{run}-3")] == [mr3]
    assert batch.find_series(_server(), patient_id=f"{run}-*", study_date="20200101-") == []
    with pytest.raises(ValueError):
        batch.find_series(_server() + "/studies/" + studies[0])

    views = {"axial": {"view": "axial"}, "sag": {"view": "sagittal", "window": "bone"}}
    missing = f"{_server()}/studies/{studies[0]}/series/1.2.3.4.5.6"
    from dask.distributed import Client, LocalCluster

    with LocalCluster(n_workers=2, threads_per_worker=1, processes=True, dashboard_address=None,
                      silence_logs=40) as cluster, Client(cluster) as client:
        pacs = batch.render_studies([ct_1999, missing], views, tmp_path / "pacs", client=client)
        disk = batch.render_studies([str(tmp_path / "ct1"), str(tmp_path / "ct2")], views, tmp_path / "disk",
                                    client=client)

        def halve(vol):
            return tarvelin.Volume.from_array(vol.array // 2, vol.spacing, vol.origin, vol.direction)

        stored = batch.store_studies(halve, [batch.Query(_server(), patient_id=f"{run}-*", modality="MR"), missing],
                                     description="halved", derivation="voxels halved", client=client)
    assert len(pacs.done) == 2 and list(pacs.failed) == ["1.2.3.4.5.6"], pacs.summary()
    assert "404" in pacs.failed["1.2.3.4.5.6"] and missing in pacs.failed["1.2.3.4.5.6"]
    for address, folder in ((ct1, "ct1"), (ct2, "ct2")):
        for view in views:
            got = (tmp_path / "pacs" / address.rsplit("/", 1)[1] / f"{view}.png").read_bytes()
            assert got == (tmp_path / "disk" / folder / f"{view}.png").read_bytes(), (address, view)
    assert sorted(p.name for p in (tmp_path / "pacs").iterdir()) == sorted(a.rsplit("/", 1)[1] for a in (ct1, ct2))

    assert len(stored.done) == 2 and list(stored.failed) == ["1.2.3.4.5.6"], stored.summary()
    assert sorted(r.path for r in stored.done) == sorted([mr1, mr3])
    for r in stored.done:
        source = r.path
        assert len(r.files) == 1
        study = source[: source.index("/series/")]
        assert r.files[0].startswith(study + "/series/")
        back, orig = tarvelin.open(r.files[0]), tarvelin.open(source)
        assert np.array_equal(back.array, orig.array // 2)
        assert back.acquisition["series_description"] == "halved"
        assert back.acquisition["patient_id"] == orig.acquisition["patient_id"]
    # The derived series are in the archive: the query finds them too now.
    assert len(batch.find_series(everything)) == 6
