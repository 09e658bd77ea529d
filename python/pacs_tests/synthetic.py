"""Synthetic studies on the test PACS: phantom series rewritten (pydicom) as
studies of given patients, dates and modalities, stored with a STOW-RS
request made here, apart from the module's own client.

    python3 synthetic.py FOLDER   # stores the viewer's browsing set, prints it as JSON

The server and credentials come from TARVELIN_TEST_DICOMWEB_URL and
TARVELIN_DICOMWEB_AUTH_FILE (scripts/orthanc.sh).
"""

import base64
import json
import os
import pathlib
import sys
import urllib.request
import uuid

import tarvelin


def server():
    return os.environ["TARVELIN_TEST_DICOMWEB_URL"].rstrip("/")


def credentials():
    return pathlib.Path(os.environ["TARVELIN_DICOMWEB_AUTH_FILE"]).read_text().strip()


def stow(files):
    """STOW-RS of DICOM files into the server root; the answer's JSON."""
    boundary = "tarvelin-" + uuid.uuid4().hex
    body = b"".join(b"--" + boundary.encode() + b"\r\nContent-Type: application/dicom\r\n\r\n" +
                    pathlib.Path(f).read_bytes() + b"\r\n" for f in files)
    body += b"--" + boundary.encode() + b"--\r\n"
    req = urllib.request.Request(
        server() + "/studies", data=body, method="POST",
        headers={"Content-Type": f'multipart/related; type="application/dicom"; boundary={boundary}',
                 "Accept": "application/dicom+json",
                 "Authorization": "Basic " + base64.b64encode(credentials().encode()).decode()})
    with urllib.request.urlopen(req, timeout=30) as r:
        return json.loads(r.read())


def synthetic(folder, patient, date, modality, size, study_uid, series_number=1):
    """A phantom series of `size` rewritten as a series of `patient`'s study on
    `date`, stored; its series address and the volume its files give."""
    import pydicom

    folder = pathlib.Path(folder)
    folder.mkdir()
    tarvelin.write(tarvelin.phantom(size), folder, format="dicom", description=f"{patient} {modality}",
                   series_number=series_number)
    files = sorted(folder.glob("*.dcm"))
    for f in files:
        ds = pydicom.dcmread(f)
        ds.PatientID, ds.PatientName, ds.StudyDate = patient, f"Synthetic^{patient}", date
        ds.StudyInstanceUID, ds.Modality = study_uid, modality
        ds.save_as(f)
    stow(files)
    disk = tarvelin.open(folder)
    return f"{server()}/studies/{study_uid}/series/{disk.acquisition['series_uid']}", disk


def browsing_set(folder):
    """Three studies of three patients: A (1999, a CT and an MR series), B
    (1999, CT), C (2001, MR); what was stored, as a dict."""
    import pydicom.uid

    folder = pathlib.Path(folder)
    folder.mkdir(parents=True, exist_ok=True)
    run = "TVV" + uuid.uuid4().hex[:8]
    plan = [("A", "19990105", [("CT", (40, 36, 12)), ("MR", (24, 24, 6))]),
            ("B", "19990620", [("CT", (32, 40, 10))]),
            ("C", "20010101", [("MR", (36, 36, 8))])]
    studies = []
    for name, date, series in plan:
        uid = pydicom.uid.generate_uid()
        stored = []
        for number, (modality, size) in enumerate(series, 1):
            address, disk = synthetic(folder / f"{name}{number}", f"{run}-{name}", date, modality, size, uid, number)
            stored.append({"address": address, "uid": disk.acquisition["series_uid"], "modality": modality,
                           "size": list(size)})
        studies.append({"name": name, "patient": f"{run}-{name}", "date": date, "uid": uid, "series": stored})
    return {"run": run, "server": server(), "studies": studies}


if __name__ == "__main__":
    print(json.dumps(browsing_set(sys.argv[1])))
