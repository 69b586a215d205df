"""Files written by velmora open in other EDF tools with the same values and annotations.

pyedflib reads EDF, EDF+C, BDF and BDF+C (it refuses every +D file by design); edfio and MNE read
all six variants (a +D file written by velmora is contiguous)."""

from __future__ import annotations

import warnings

import edfio
import mne
import numpy as np
import pyedflib
import pytest

from velmora import Annotation, EdfFile, WriterSignal, write_edf

# The peers are test extras that the test command installs: a missing one fails here rather
# than skipping the check.

VARIANTS = ["EDF", "EDF+C", "EDF+D", "BDF", "BDF+C", "BDF+D"]
PLUS = {"EDF+C", "EDF+D", "BDF+C", "BDF+D"}
NOTES = [(0.5, 2.0, "Eyes closed"), (7.25, None, "Arousal")]


@pytest.fixture(scope="module", params=VARIANTS)
def written(request, tmp_path_factory):
    variant = request.param
    bdf = variant.startswith("BDF")
    wide = 8388607 if bdf else 32767
    signals = [
        WriterSignal("EEG Fpz-Cz", "uV", -3276.8, 3276.7, -wide - 1, wide, 128),
        WriterSignal("EOG", "uV", -500, 500, -2048, 2047, 128),
    ]
    rng = np.random.default_rng(7)
    data = [rng.uniform(-3000, 3000, 128 * 10), rng.uniform(-450, 450, 128 * 10)]
    path = str(tmp_path_factory.mktemp("peers") / ("x.bdf" if bdf else "x.edf"))
    notes = [Annotation(o, t, d) for o, d, t in NOTES] if variant in PLUS else None
    write_edf(path, variant=variant, record_duration=1, signals=signals, data=data,
              annotations=notes)
    with EdfFile(path) as f:
        ours = [f.signal(i).to_numpy() for i in range(2)]
        gains = [(s.physical_max - s.physical_min) / (s.digital_max - s.digital_min)
                 for s in (f.signal(0), f.signal(1))]
        assert [(a.onset, a.duration, a.text) for a in f.annotations] == (
            NOTES if variant in PLUS else [])
    return variant, path, ours, gains


def same_values(theirs, ours, gains):
    assert len(theirs) == len(ours)
    for t, o, g in zip(theirs, ours, gains):
        np.testing.assert_allclose(t, o, rtol=0, atol=abs(g) * 1e-6)


def test_pyedflib_reads_it(written):
    variant, path, ours, gains = written
    if variant.endswith("+D"):
        pytest.skip("pyedflib refuses every discontinuous file by design")
    reader = pyedflib.EdfReader(path)
    try:
        same_values([reader.readSignal(i) for i in range(2)], ours, gains)
        onsets, durations, texts = reader.readAnnotations()
        got = [(o, None if d < 0 else d, t) for o, d, t in zip(onsets, durations, texts)]
        assert got == (NOTES if variant in PLUS else [])
    finally:
        reader.close()


def test_edfio_reads_it(written):
    variant, path, ours, gains = written
    edf = (edfio.read_bdf if variant.startswith("BDF") else edfio.read_edf)(path)
    same_values([s.data for s in edf.signals], ours, gains)
    got = [(a.onset, a.duration, a.text) for a in edf.annotations]
    assert got == (NOTES if variant in PLUS else [])


def test_mne_reads_it(written):
    variant, path, ours, gains = written
    read = mne.io.read_raw_bdf if variant.startswith("BDF") else mne.io.read_raw_edf
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        raw = read(path, preload=True, verbose="error")
    assert raw.ch_names == ["EEG Fpz-Cz", "EOG"]
    same_values(list(raw.get_data() * 1e6), ours, [g * 1.0001 for g in gains])
    got = [(o, d, t) for o, d, t in zip(raw.annotations.onset, raw.annotations.duration,
                                         raw.annotations.description)]
    assert got == [(o, d or 0.0, t) for o, d, t in NOTES] if variant in PLUS else got == []


def test_peers_open_an_anonymised_copy(written, tmp_path):
    """An anonymised copy keeps every sample and annotation for the other tools too."""
    import datetime

    import velmora

    variant, path, ours, gains = written
    dst = str(tmp_path / ("anon.bdf" if variant.startswith("BDF") else "anon.edf"))
    velmora.anonymize(path, dst, days_back=3)
    edf = (edfio.read_bdf if variant.startswith("BDF") else edfio.read_edf)(dst)
    same_values([s.data for s in edf.signals], ours, gains)
    assert [(a.onset, a.duration, a.text) for a in edf.annotations] == (
        NOTES if variant in PLUS else [])
    read = mne.io.read_raw_bdf if variant.startswith("BDF") else mne.io.read_raw_edf
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        raw = read(dst, preload=True, verbose="error")
    same_values(list(raw.get_data() * 1e6), ours, [g * 1.0001 for g in gains])
    if variant.endswith("+D"):
        return  # pyedflib refuses every discontinuous file by design
    reader = pyedflib.EdfReader(dst)
    try:
        same_values([reader.readSignal(i) for i in range(2)], ours, gains)
        assert reader.getStartdatetime() == datetime.datetime(1999, 12, 29)
    finally:
        reader.close()


# Cropped and subset copies made by write_to open in every peer with their values.
COPIES = {
    "cropped": dict(start=3.5, end=7.0),  # records 3 to 6
    "subset": dict(signals=["EOG"]),
}


@pytest.fixture(scope="module", params=sorted(COPIES))
def copied(request, tmp_path_factory):
    variant = "EDF+C"
    signals = [
        WriterSignal("EEG Fpz-Cz", "uV", -3276.8, 3276.7, -32768, 32767, 128),
        WriterSignal("EOG", "uV", -500, 500, -2048, 2047, 128),
    ]
    rng = np.random.default_rng(9)
    data = [rng.uniform(-3000, 3000, 128 * 10), rng.uniform(-450, 450, 128 * 10)]
    folder = tmp_path_factory.mktemp("copies")
    source, path = str(folder / "src.edf"), str(folder / "copy.edf")
    write_edf(source, variant=variant, record_duration=1, signals=signals, data=data,
              annotations=[Annotation(o, t, d) for o, d, t in NOTES])
    with EdfFile(source) as f:
        f.write_to(path, **COPIES[request.param])
    with EdfFile(path) as f:
        labels = f.signal_labels()[:-1]
        ours = [f.signal(i).to_numpy() for i in range(len(labels))]
        gains = [(f.signal(i).physical_max - f.signal(i).physical_min)
                 / (f.signal(i).digital_max - f.signal(i).digital_min) for i in range(len(labels))]
        notes = [(a.onset, a.duration, a.text) for a in f.annotations]
    assert ours and all(len(x) for x in ours)
    return path, labels, ours, gains, notes


def test_peers_read_copies(copied):
    path, labels, ours, gains, notes = copied
    reader = pyedflib.EdfReader(path)
    try:
        same_values([reader.readSignal(i) for i in range(len(labels))], ours, gains)
    finally:
        reader.close()
    edf = edfio.read_edf(path)
    same_values([s.data for s in edf.signals], ours, gains)
    assert [(a.onset, a.duration, a.text) for a in edf.annotations] == notes
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        raw = mne.io.read_raw_edf(path, preload=True, verbose="error")
    assert raw.ch_names == labels
    same_values(list(raw.get_data() * 1e6), ours, [g * 1.0001 for g in gains])
