"""velmora.to_mne against what MNE's own reader makes of the same file.

MNE is a test extra that the test command installs: a missing one fails here rather than
skipping the comparison."""

from __future__ import annotations

import warnings
from pathlib import Path

import mne
import numpy as np
import pytest

import edf_builder as eb
import velmora
from conftest import TESTDATA, build

mne.set_log_level("ERROR")

RECORDINGS = sorted(p for p in TESTDATA.iterdir() if p.suffix in (".edf", ".bdf"))
HYPNOGRAMS = [p for p in RECORDINGS if "Hypnogram" in p.name]


def mne_raw(path: Path | str):
    """MNE's reader as users call it, its warnings about irregular headers silenced."""
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return mne.io.read_raw(str(path), preload=True)


def assert_same_raw(theirs, ours, exact: bool):
    assert ours.ch_names == theirs.ch_names
    assert ours.get_channel_types() == theirs.get_channel_types()
    assert ours.info["sfreq"] == theirs.info["sfreq"]
    assert ours.n_times == theirs.n_times
    assert ours.info["meas_date"] == theirs.info["meas_date"]
    a, b = theirs.annotations, ours.annotations
    assert list(b.description) == list(a.description)
    np.testing.assert_allclose(b.onset, a.onset, rtol=0, atol=1e-6)  # MNE keeps microseconds
    np.testing.assert_array_equal(b.duration, a.duration)
    assert b.orig_time == a.orig_time
    mine, their = ours.get_data(), theirs.get_data()
    if exact:
        np.testing.assert_array_equal(mine, their)
    else:  # resampled rows: the same resampler over values that may differ in the last bit
        np.testing.assert_allclose(mine, their, rtol=0, atol=1e-9 * np.abs(their).max())


@pytest.mark.parametrize("path", [p for p in RECORDINGS if p not in HYPNOGRAMS],
                         ids=lambda p: p.name)
def test_same_raw_as_mne_reader_on_real_files(path):
    theirs = mne_raw(path)
    ours = velmora.to_mne(path)
    with velmora.EdfFile(str(path)) as f:
        one_rate = len({f.signal(i).sample_rate for i in f.ordinary_signal_indices()}) == 1
    assert_same_raw(theirs, ours, exact=one_rate)


@pytest.mark.parametrize("path", HYPNOGRAMS, ids=lambda p: p.name)
def test_a_hypnogram_points_to_its_annotations(path):
    assert mne_raw(path).ch_names == []  # MNE opens it with no channel at all
    with pytest.raises(ValueError, match="no ordinary signal.*annotations"):
        velmora.to_mne(path)
    with velmora.EdfFile(str(path)) as f:
        assert f.annotations  # where the content is


@pytest.mark.parametrize("bdf", [False, True], ids=["edf", "bdf"])
def test_units_repeated_labels_and_a_slow_status_channel_as_mne_reads_them(tmp_path, bdf):
    wide = ("-8388608", "8388607") if bdf else ("-32768", "32767")
    e = eb.Edf(
        bdf=bdf,
        reserved="BDF+C" if bdf else "EDF+C",
        recording="Startdate 02-MAR-2002 X X X",
        start_date="02.03.02",
        start_time="10.20.30",
        num_records="4",
        record_duration="0.5",
        signals=[
            eb.Sig(label="EEG", samples="50", dig_min=wide[0], dig_max=wide[1]),
            eb.Sig(label="EEG", samples="50", dimension="mV", phys_min="-5", phys_max="5"),
            eb.Sig(label="Temp", samples="5", dimension="degC", phys_min="30", phys_max="40"),
            eb.Sig(label="Status", samples="20", dimension="", phys_min="-1000",
                   phys_max="1000", dig_min="-1000", dig_max="1000"),
            eb.Sig(label="trigger", samples="50", dimension="", phys_min="0", phys_max="65535",
                   dig_min="0", dig_max="65535"),
            eb.annotation_sig(30, bdf),
        ],
    )
    notes = [eb.tal(f"+{r / 2}") + (eb.tal("+0.75", ["Arousal"], "0.5") if r == 1 else b"")
             for r in range(4)]
    rec = build(tmp_path / ("x.bdf" if bdf else "x.edf"), e, notes)
    theirs, ours = mne_raw(rec.path), velmora.to_mne(rec.path)
    assert ours.ch_names == ["EEG-0", "EEG-1", "Temp", "Status", "trigger"]
    assert ours.get_channel_types() == ["eeg", "eeg", "eeg", "stim", "stim"]
    assert_same_raw(theirs, ours, exact=False)
    # The full-rate rows are the library's values in volts, bit for bit.
    data = ours.get_data()
    np.testing.assert_array_equal(data[0], rec.physical(0) * 1e-6)
    np.testing.assert_array_equal(data[1], rec.physical(1) * 1e-3)
    np.testing.assert_array_equal(data[4], rec.physical(4).astype(np.int64) & (2**17 - 1))
    # The slow status channel is held, not smoothed: only its own values occur.
    status = rec.digital[3] if bdf else rec.physical(3)
    assert set(np.unique(data[3])) == set(np.unique(status))


def test_a_discontinuous_file_reads_contiguously_as_in_mne(plus_d):
    assert_same_raw(mne_raw(plus_d.path), velmora.to_mne(plus_d.path), exact=True)


def test_sources_and_signal_choice(plus_c):
    whole = velmora.to_mne(plus_c.path)
    with velmora.EdfFile(plus_c.path) as f:
        from_file = velmora.to_mne(f)
        assert not f.closed  # the caller's file stays open
    from_path = velmora.to_mne(Path(plus_c.path))
    for raw in (from_file, from_path):
        np.testing.assert_array_equal(raw.get_data(), whole.get_data())
        assert raw.ch_names == whole.ch_names
    # The 100 Hz EEG alone: its own rate, no resampling.
    eeg = velmora.to_mne(plus_c.path, signals=["EEG Fpz-Cz"])
    assert eeg.ch_names == ["EEG Fpz-Cz"] and eeg.info["sfreq"] == 100
    np.testing.assert_array_equal(eeg.get_data()[0], whole.get_data()[0])
    ecg = velmora.to_mne(plus_c.path, signals=[1])
    assert ecg.info["sfreq"] == 50
    np.testing.assert_array_equal(ecg.get_data()[0], plus_c.physical(1) * 1e-3)
    assert list(ecg.annotations.description) == list(whole.annotations.description)


@pytest.mark.parametrize(
    "signals, error, match",
    [
        ([2], ValueError, "annotation channel"),
        ([], ValueError, "empty"),
        (["nope"], KeyError, "nope"),
        ([7], IndexError, "out of range"),
    ],
)
def test_bad_signal_choices(plus_c, signals, error, match):
    with pytest.raises(error, match=match):
        velmora.to_mne(plus_c.path, signals=signals)


def test_a_closed_file_and_a_missing_path_fail_as_the_library_does(plus_c, tmp_path):
    f = velmora.EdfFile(plus_c.path)
    f.close()
    with pytest.raises(ValueError, match="closed"):
        velmora.to_mne(f)
    with pytest.raises(OSError):
        velmora.to_mne(tmp_path / "missing.edf")


def test_records_of_no_duration_give_no_sample_rate(tmp_path):
    e = eb.Edf(num_records="2", record_duration="0", signals=[eb.Sig(samples="10")])
    rec = build(tmp_path / "zero.edf", e)
    with pytest.raises(ValueError, match="record duration is 0 s"):
        velmora.to_mne(rec.path)
