"""4-D DICOM series through the module: ``open(..., volume=)`` and the
acquisition's volume count and labels, on a series written by the module and
given Temporal Position Identifiers and Trigger Times with pydicom."""

import numpy as np
import pydicom
import pytest

import tarvelin


def _four_d_series(folder, volumes=3):
    """`volumes` volumes at the same five positions, volume t holding
    100 * t + the slice index; volumes written last-first, so that only the
    Temporal Position Identifier puts them in order."""
    for t in reversed(range(volumes)):
        a = np.zeros((5, 6, 7), np.int16)
        for k in range(5):
            a[k] = 100 * t + k
        sub = folder / f"t{t}"
        sub.mkdir()
        tarvelin.write(tarvelin.Volume.from_array(a, (0.8, 0.8, 2.0), origin=(-3, 4, 10)), sub,
                       format="dicom", series_uid="1.2.826.0.1.3680043.2.1125.4400", modality="MR")
        for k, path in enumerate(sorted(sub.iterdir())):
            ds = pydicom.dcmread(path)
            ds.TemporalPositionIdentifier = t + 1
            ds.TriggerTime = 250.0 * t
            ds.InstanceNumber = t * 5 + k + 1
            ds.save_as(path)


def test_each_volume_of_a_4d_dicom_series(tmp_path):
    _four_d_series(tmp_path)
    first = tarvelin.open(tmp_path)
    assert first.acquisition["volume_count"] == 3
    assert first.acquisition["volume_index"] == 0
    assert first.acquisition["volume_labels"] == ["0.000 s", "0.250 s", "0.500 s"]
    for t in range(3):
        v = tarvelin.open(tmp_path, volume=t)
        assert v.acquisition["volume_index"] == t
        assert v.shape == (5, 6, 7)
        np.testing.assert_array_equal(v.array[:, 0, 0], 100 * t + np.arange(5))
        assert any("4-D series with 3 volumes (told apart by Temporal Position Identifier)" in n
                   for n in v.notes)
    with pytest.raises(IndexError, match=r"volume 3 asked for, the series holds 3 volumes \(0 to 2\)"):
        tarvelin.open(tmp_path, volume=3)


def test_labels_survive_a_pickle(tmp_path):
    import pickle

    _four_d_series(tmp_path, volumes=2)
    v = tarvelin.open(tmp_path, volume=1)
    back = pickle.loads(pickle.dumps(v))
    assert back.acquisition["volume_labels"] == ["0.000 s", "0.250 s"]
    assert back.acquisition["volume_count"] == 2 and back.acquisition["volume_index"] == 1
