"""Every real recording written by other software opens and reads in full."""

import numpy as np
import pytest

from conftest import TESTDATA
from velmora import EdfFile, inspect

FILES = sorted(p for p in TESTDATA.glob("*") if p.suffix.lower() in (".edf", ".bdf"))



def test_recordings_are_present():
    assert FILES, "tests/data holds no recordings"


@pytest.mark.parametrize("path", FILES, ids=lambda p: p.name)
def test_opens_and_reads_everything(path):
    meta = inspect(str(path))
    with EdfFile(str(path)) as f:
        assert f.variant == meta["variant"]
        assert f.num_signals == meta["num_signals"] == len(f.signal_labels())
        assert f.signal_labels() == meta["signal_labels"]
        assert f.num_records == meta["num_records"]
        assert isinstance(f.warnings, list)
        for a in f.annotations:
            assert isinstance(a.text, str) and a.text
        assert f.annotations_ready and f.scan_progress[0] == f.scan_progress[1]
        for i in range(f.num_signals):
            s = f.signal(i)
            x, d = s.to_numpy(), s.to_digital()
            assert len(x) == len(d) == len(s) == s.samples_per_record * f.num_records
            if len(s):
                assert x[-1] == s[-1] and np.isfinite(x).all()
        page = f.read_page(0.0, f.duration)
        assert len(page) == len(f.ordinary_signal_indices())
        for i, arr in zip(f.ordinary_signal_indices(), page):
            if f.record_duration > 0:
                assert np.array_equal(arr, f.signal(i).to_numpy())


def test_known_facts():
    with EdfFile(str(TESTDATA / "edfio_SC4001EC-Hypnogram.edf")) as f:
        assert f.variant == "EDF+C" and f.record_duration == 0.0
        assert f.ordinary_signal_indices() == [] and f.read_page(0.0, 10.0) == []
        assert any("Sleep stage" in a.text for a in f.annotations)
    with EdfFile(str(TESTDATA / "pyedflib_test_legacy.edf")) as f:
        assert f.variant == "EDF"
        assert "EDF Annotations" in f.signal_labels()
    with EdfFile(str(TESTDATA / "edfjl_test_uneven_samp.edf")) as f:
        assert len({f.signal(i).samples_per_record for i in f.ordinary_signal_indices()}) > 1
    with EdfFile(str(TESTDATA / "pyedflib_test_utf8.edf")) as f:
        assert any(ord(ch) > 127 for a in f.annotations for ch in a.text) or any(
            ord(ch) > 127 for ch in f.patient_id + f.recording_id
        )


@pytest.mark.parametrize("path", FILES, ids=lambda p: p.name)
def test_every_way_of_reading_a_signal_agrees(path):
    """Whole reads, slices of every step, time windows and digital values give the same
    samples, bit for bit, whichever path produced them."""
    with EdfFile(str(path)) as f:
        for i in range(f.num_signals):
            s = f.signal(i)
            x = s.to_numpy()
            cached = f.signal(i, cache_capacity=3)
            assert np.array_equal(s[:], x) and np.array_equal(cached.to_numpy(), x)
            gain = (s.physical_max - s.physical_min) / (s.digital_max - s.digital_min)
            offset = s.physical_min - s.digital_min * gain
            assert np.array_equal(s.to_digital() * gain + offset, x)
            for k in (2, 3, 7, 1000, -1, -5):
                assert np.array_equal(s[::k], x[::k]), k
            n = len(x)
            for sl in (slice(n // 3, n // 2, 4), slice(n - 1, n // 4, -3), slice(5, 5, 2)):
                assert np.array_equal(s[sl], x[sl]), sl
            if f.variant.endswith("+D") or f.record_duration == 0:
                continue
            assert np.array_equal(s.read_at(0.0, f.duration), x)
            t = s.times()
            assert t.shape == x.shape
            if n:
                assert t[0] == 0.0 and np.all(np.diff(t) > 0)
