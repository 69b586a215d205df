"""Faithful copies: write_to keeps values, annotations, start and gaps; its options select signals,
time windows, identity and annotations; the writers refuse what a header cannot hold."""

from __future__ import annotations

import asyncio
import datetime
import os
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

import edf_builder as eb
from velmora import Annotation, EdfFile, EdfWriter, WriterSignal, aio, write_edf

DATA = Path(__file__).resolve().parents[1] / "data"
RECORDINGS = sorted(p for p in DATA.iterdir() if p.suffix in (".edf", ".bdf"))
VARIANTS = ["EDF", "EDF+C", "EDF+D", "BDF", "BDF+C", "BDF+D"]


def ordinary(f):
    return f.ordinary_signal_indices()


def record_onsets(f):
    idx = ordinary(f)
    if not idx or f.num_records == 0:
        return None
    s = f.signal(idx[0])
    return s.times()[:: s.samples_per_record]


def contiguous(f):
    onsets = record_onsets(f)
    if onsets is None:
        return True
    return np.allclose(onsets, np.arange(len(onsets)) * f.record_duration, rtol=0, atol=1e-6)


def holds(f, variant):
    """Whether `variant` can hold recording `f`: annotations need "+", gaps need "+D", a file
    without signals needs "+"."""
    plus = variant != "EDF" and variant != "BDF"
    if (f.annotations or not ordinary(f)) and not plus:
        return False
    return variant.endswith("+D") or contiguous(f)


@pytest.mark.parametrize("variant", VARIANTS)
@pytest.mark.parametrize("source", RECORDINGS, ids=lambda p: p.name)
def test_every_recording_copies_faithfully(source, variant, tmp_path):
    with EdfFile(str(source)) as f:
        if not holds(f, variant):
            pytest.skip(f"{variant} cannot hold {source.name}")
        target = str(tmp_path / "copy")
        f.write_to(target, variant)
        with EdfFile(target) as g:
            assert g.variant == variant
            assert not [w for w in g.warnings if "EDF-L" in w or "time-keeping" in w]
            if isinstance(f.start_datetime, datetime.datetime):
                assert g.start_datetime_precise == f.start_datetime_precise
            else:  # a start the header could not parse is written as 2000-01-01
                assert g.start_datetime == datetime.datetime(2000, 1, 1)
            src_idx = ordinary(f)
            assert ordinary(g) == list(range(len(src_idx)))
            requantised = source.suffix == ".bdf" and variant.startswith("EDF")
            for j, i in enumerate(src_idx):
                a, b = f.signal(i), g.signal(j)
                assert b.label == a.label
                if requantised:
                    step = (b.physical_max - b.physical_min) / (b.digital_max - b.digital_min)
                    lo, hi = sorted((b.physical_min, b.physical_max))
                    want = np.clip(a.to_numpy(), lo, hi)
                    np.testing.assert_allclose(b.to_numpy(), want, rtol=0,
                                               atol=abs(step) / 2 * 1.000001)
                else:
                    np.testing.assert_array_equal(b.to_digital(), a.to_digital())
                    np.testing.assert_array_equal(b.to_numpy(), a.to_numpy())
            if variant.endswith(("+C", "+D")):
                # TALs carry onsets and durations to the microsecond.
                theirs, ours = f.annotations, g.annotations
                assert [x.text for x in ours] == [x.text for x in theirs]
                np.testing.assert_allclose([x.onset for x in ours], [x.onset for x in theirs],
                                           rtol=0, atol=1.01e-6)
                assert [x.duration is None for x in ours] == [x.duration is None for x in theirs]
                np.testing.assert_allclose([x.duration or 0 for x in ours],
                                           [x.duration or 0 for x in theirs], rtol=0, atol=1.01e-6)
            if variant.endswith("+D") and record_onsets(f) is not None:
                np.testing.assert_allclose(record_onsets(g), record_onsets(f), rtol=0, atol=1e-6)


def write_gapped(path, variant="EDF+D", start=None):
    sig = [WriterSignal("EEG", "uV", -100, 100, -32768, 32767, 10)]
    with EdfWriter(path, variant=variant, record_duration=1.0, signals=sig,
                   start_datetime=start) as w:
        for k, onset in enumerate([0.0, 1.0, 10.0, 11.5]):
            w.write_record([np.full(10, float(k))], [Annotation(onset + 0.25, f"r{k}")],
                           onset=onset)
    return path


def test_streaming_writer_keeps_onsets_and_copies_keep_gaps(tmp_path):
    src = write_gapped(str(tmp_path / "gaps.edf"))
    with EdfFile(src) as f:
        np.testing.assert_allclose(record_onsets(f), [0, 1, 10, 11.5])
        f.write_to(str(tmp_path / "copy.edf"))
        f.write_to(str(tmp_path / "copy.bdf"), "BDF+D")
    for name in ("copy.edf", "copy.bdf"):
        with EdfFile(str(tmp_path / name)) as g:
            np.testing.assert_allclose(record_onsets(g), [0, 1, 10, 11.5])
            assert [a.text for a in g.annotations_in_range(10, 11)] == ["r2"]
            np.testing.assert_allclose(g.signal(0).read_at(11.5, 12.5), np.full(10, 3.0),
                                       atol=0.01)


@pytest.mark.parametrize("variant,onsets,message", [
    ("EDF+D", [0.0, 0.5], "onset: record 1: onset 0.5 s is earlier than the end of the record "
                          "before (1 s)"),
    ("EDF+C", [0.0], "onset: record 0: record onsets can be given only in +D variants"),
    ("BDF+D", [-1.0], "onset: record 0: onset must be finite and >= 0"),
])
def test_streaming_writer_refuses_bad_onsets(tmp_path, variant, onsets, message):
    sig = [WriterSignal("EEG", "uV", -100, 100, -32768, 32767, 10)]
    path = str(tmp_path / "x")
    with EdfWriter(path, variant=variant, record_duration=1.0, signals=sig) as w:
        with pytest.raises(ValueError, match="^" + message.replace("+", r"\+").replace("(", r"\(")
                           .replace(")", r"\)")):
            for t in onsets:
                w.write_record([np.zeros(10)], onset=t)


def test_aio_writer_takes_onsets(tmp_path):
    path = str(tmp_path / "a.edf")

    async def main():
        sig = [aio.WriterSignal("EEG", "uV", -100, 100, -32768, 32767, 10)]
        w = await aio.EdfWriter.create(path, variant="EDF+D", record_duration=1.0, signals=sig)
        await w.write_record([np.zeros(10)], onset=0.0)
        await w.write_record([np.zeros(10)], onset=5.0)
        with pytest.raises(ValueError, match="record 2"):
            await w.write_record([np.zeros(10)], onset=5.5)
        await w.finish()

    asyncio.run(main())
    with EdfFile(path) as f:
        np.testing.assert_allclose(record_onsets(f), [0, 5])


def test_subsecond_start_is_written_read_and_copied(tmp_path):
    start = datetime.datetime(2021, 5, 6, 7, 8, 9, 250000)
    src = write_gapped(str(tmp_path / "s.edf"), start=start)
    with EdfFile(src) as f:
        assert f.start_datetime == start.replace(microsecond=0)
        assert f.start_datetime_precise == start
        assert f.annotations[0].onset == 0.25
        f.write_to(str(tmp_path / "c.edf"), "EDF+C")
        f.write_to(str(tmp_path / "w.edf"), "EDF+D", start=10.0)
    with EdfFile(str(tmp_path / "c.edf")) as g:
        assert g.start_datetime_precise == start
    with EdfFile(str(tmp_path / "w.edf")) as g:
        assert g.start_datetime_precise == start + datetime.timedelta(seconds=10)
        assert [(a.onset, a.text) for a in g.annotations] == [(0.25, "r2"), (1.75, "r3")]


def test_overlapping_source_records_are_refused_before_the_copy(tmp_path, write_file):
    e = eb.Edf(reserved="EDF+D", num_records="3",
               signals=[eb.Sig(label="EEG", samples="10"), eb.annotation_sig(20)])
    tals = [eb.tal(o) for o in ("+0", "+5", "+5.5")]
    data = eb.file_bytes(e, [[list(range(10)), t] for t in tals])
    src = write_file(data, "overlap.edf")
    with EdfFile(src) as f:
        with pytest.raises(ValueError, match="^variant: record 2 of the source begins before"):
            f.write_to(str(tmp_path / "o.edf"))
        assert not (tmp_path / "o.edf").exists()
        f.write_to(str(tmp_path / "c.edf"), "EDF+C")
    with EdfFile(str(tmp_path / "c.edf")) as g:
        np.testing.assert_allclose(record_onsets(g), [0, 1, 2])


def dense_notes(n):
    return [Annotation(0.5, f"note number {k} with some words") for k in range(n)]


def test_annotation_room_fits_the_fullest_record(tmp_path):
    sig = [WriterSignal("EEG", "uV", -100, 100, -32768, 32767, 10)]
    path = str(tmp_path / "dense.edf")
    write_edf(path, variant="EDF+C", record_duration=1.0, signals=sig, data=[np.zeros(30)],
              annotations=dense_notes(40))
    with EdfFile(path) as f:
        assert len(f.annotations) == 40
        assert f.signal(1).samples_per_record * 2 >= 40 * 30
        f.write_to(str(tmp_path / "dense.bdf"), "BDF+C")
    with EdfFile(str(tmp_path / "dense.bdf")) as g:
        assert [a.text for a in g.annotations] == [a.text for a in dense_notes(40)]
    # A budget given too small is refused before the file exists.
    small = tmp_path / "small.edf"
    with pytest.raises(ValueError, match=r"^annotation_bytes_per_record: annotation channel "
                                         r"overflow at record 0: it needs \d+ bytes, budget 120"):
        write_edf(str(small), variant="EDF+C", record_duration=1.0, signals=sig,
                  data=[np.zeros(30)], annotations=dense_notes(40), annotation_bytes_per_record=120)
    assert not small.exists()
    # The streaming writer keeps its default, which it cannot know better.
    with pytest.raises(ValueError, match="annotation channel overflow at record 0"):
        with EdfWriter(str(tmp_path / "s.edf"), variant="EDF+C", record_duration=1.0,
                       signals=sig) as w:
            w.write_record([np.zeros(10)], dense_notes(40))


GOOD = dict(label="EEG", dimension="uV", pmin=-100.0, pmax=100.0, duration=1.0,
            patient=None, start=None, note="n")


@pytest.mark.parametrize("change,message", [
    (dict(duration=1e-9), "record_duration_secs: 0.000000001 does not fit the 8-character header "
                          "field: it would read back as 0"),
    (dict(pmin=-1.633e11, pmax=1.633e11), "signal 0 has invalid `physical_min`: -163300000000 "
                                          "does not fit"),
    (dict(label=" EDF Annotations"), "signal 0 has invalid `label`: user signals must not be "
                                     "labelled 'EDF Annotations'"),
    (dict(note=""), "annotations: annotation text must not be empty"),
    (dict(label="L" * 17), "signal 0 has invalid `label`: at most 16 bytes fit the header "
                           "field, got 17"),
    (dict(dimension="microvolt"), "signal 0 has invalid `physical_dimension`: at most 8 bytes"),
    (dict(patient="p" * 81), "patient_id: at most 80 bytes fit the header field, got 81"),
    (dict(start=datetime.datetime(2090, 1, 1)), "start_datetime: year 2090 outside 1985-2084"),
    (dict(start=datetime.datetime(1984, 12, 31)), "start_datetime: year 1984 outside"),
])
def test_writers_refuse_what_the_header_cannot_hold(tmp_path, change, message):
    a = {**GOOD, **change}
    sig = [WriterSignal(a["label"], a["dimension"], a["pmin"], a["pmax"], -32768, 32767, 10)]
    common = dict(variant="EDF+C", record_duration=a["duration"], signals=sig,
                  patient_id=a["patient"], start_datetime=a["start"])
    path = tmp_path / "x.edf"
    with pytest.raises(ValueError) as info:
        write_edf(str(path), data=[np.zeros(20)], annotations=[Annotation(0.0, a["note"])],
                  **common)
    assert str(info.value).startswith(message), str(info.value)
    assert not path.exists()
    if a["note"]:
        with pytest.raises(ValueError, match=message.split(":")[0]):
            EdfWriter(str(path), **common)
        assert not path.exists()


def test_refused_copies_leave_nothing(tmp_path, plus_c):
    with EdfFile(plus_c.path) as f:
        for kwargs in (dict(start=100.0), dict(signals=[2]), dict(annotations=[Annotation(0, "")]),
                       dict(patient_id="p" * 81), dict(start=3.0, end=1.0)):
            with pytest.raises(ValueError):
                f.write_to(str(tmp_path / "t.edf"), **kwargs)
            assert not (tmp_path / "t.edf").exists(), kwargs
        with pytest.raises(KeyError):
            f.write_to(str(tmp_path / "t.edf"), signals=["nope"])
        with pytest.raises(ValueError, match="own source"):
            f.write_to(plus_c.path, start=1.0)


def test_stored_values_survive_a_copy(tmp_path):
    src = DATA / "edfio_mne_test.bdf"
    with EdfFile(str(src)) as f:
        f.write_to(str(tmp_path / "c.bdf"), "BDF+C")
        with EdfFile(str(tmp_path / "c.bdf")) as g:
            changed = 0
            for i in ordinary(f):
                a, b = f.signal(i).to_digital(), g.signal(i).to_digital()
                changed += not np.array_equal(a, b)
            assert changed == 0
    # Bit for bit: the data records of a copy in the same variant are the source's, apart from
    # the annotation channel.
    with EdfFile(str(DATA / "edfio_short_psg.edf")) as f:
        f.write_to(str(tmp_path / "p.edf"))
        with EdfFile(str(tmp_path / "p.edf")) as g:
            for i in ordinary(f):
                assert g.signal(i).to_digital().tobytes() == f.signal(i).to_digital().tobytes()


def test_annotation_only_files(tmp_path):
    path = str(tmp_path / "hyp.edf")
    notes = [Annotation(0.0, "Sleep stage W", 30.0), Annotation(95.0, "Sleep stage 1", 30.0)]
    write_edf(path, variant="EDF+C", record_duration=30.0, signals=[], data=[],
              annotations=notes)
    with EdfFile(path) as f:
        assert f.num_signals == 1 and f.num_records == 4
        assert [(a.onset, a.text) for a in f.annotations] == [(0.0, "Sleep stage W"),
                                                              (95.0, "Sleep stage 1")]
        f.write_to(str(tmp_path / "hyp.bdf"), "BDF+D")
    with EdfFile(str(tmp_path / "hyp.bdf")) as g:
        assert len(g.annotations) == 2
    with pytest.raises(ValueError, match="signal count is zero"):
        write_edf(str(tmp_path / "p.edf"), variant="EDF", record_duration=1.0, signals=[],
                  data=[])
    assert not (tmp_path / "p.edf").exists()


CHILD = r"""
import resource, signal, sys
import numpy as np
import velmora
signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
header, record = 256 * 4, 2 * 2 * 4096 + 120
resource.setrlimit(resource.RLIMIT_FSIZE, (header + 480 * record + 1000,) * 2)
sig = [velmora.WriterSignal(f"S{k}", "uV", -500, 500, -32768, 32767, 4096) for k in range(2)]
data = [np.zeros(4096 * 1000) for _ in range(2)]
try:
    velmora.write_edf(sys.argv[1], variant="EDF+C", record_duration=1.0, signals=sig, data=data)
except OSError:
    print("refused")
"""


def test_failed_one_shot_write_keeps_its_records(tmp_path):
    path = tmp_path / "cut.edf"
    out = subprocess.run([sys.executable, "-c", CHILD, str(path)], capture_output=True,
                         text=True, env={**os.environ}, timeout=300)
    assert out.stdout.strip() == "refused", out.stderr
    size = path.stat().st_size
    with EdfFile(str(path)) as f:
        record = 2 * 2 * 4096 + 120
        header = 256 * 4
        assert f.num_records > 0
        assert f.num_records == (size - header) // record
        assert (size - header) % record == 0
        assert not f.warnings
        assert path.read_bytes()[236:244].decode().strip() == str(f.num_records)


def test_write_to_selects_signals_window_identity_and_annotations(tmp_path, plus_c):
    start = datetime.datetime(2010, 1, 2, 3, 4, 5)
    with EdfFile(plus_c.path) as f:
        f.write_to(str(tmp_path / "sub.edf"), signals=["ECG", 0], patient_id="X X X X",
                   recording_id="Startdate X X X X", start_datetime=start)
        f.write_to(str(tmp_path / "win.edf"), start=1.5, end=3.0)
        f.write_to(str(tmp_path / "new.edf"), annotations=[Annotation(1.0, "mine")])
        eeg, ecg = f.signal(0).to_numpy(), f.signal(1).to_numpy()
        source_start = f.start_datetime
    with EdfFile(str(tmp_path / "sub.edf")) as g:
        assert [g.signal(i).label for i in ordinary(g)] == ["ECG", "EEG Fpz-Cz"]
        np.testing.assert_array_equal(g.signal(0).to_numpy(), ecg)
        np.testing.assert_array_equal(g.signal(1).to_numpy(), eeg)
        assert g.patient_id == "X X X X" and g.recording_id == "Startdate X X X X"
        assert g.start_datetime == start
    with EdfFile(str(tmp_path / "win.edf")) as g:
        assert g.num_records == 2  # records 1 and 2 overlap [1.5, 3)
        assert g.start_datetime == source_start + datetime.timedelta(seconds=1)
        np.testing.assert_array_equal(g.signal(0).to_numpy(), eeg[100:300])
        assert [(a.onset, a.text) for a in g.annotations] == [(1.25, "eyes open")]
    with EdfFile(str(tmp_path / "new.edf")) as g:
        assert [(a.onset, a.text) for a in g.annotations] == [(1.0, "mine")]

    async def main():
        async with await aio.open(plus_c.path) as f:
            await f.write_to(str(tmp_path / "aio.bdf"), "BDF+C", signals=[1], start=2.0)

    asyncio.run(main())
    with EdfFile(str(tmp_path / "aio.bdf")) as g:
        assert g.num_records == 3 and [g.signal(i).label for i in ordinary(g)] == ["ECG"]
        np.testing.assert_allclose(g.signal(0).to_numpy(), ecg[100:], atol=1e-3)
