"""The Python writer: WriterSignal, EdfWriter, write_edf and EdfFile.write_to, read back with our
reader and checked against the bytes the header must hold."""

from __future__ import annotations

import datetime
import itertools
import os
import signal
import subprocess
import sys
import textwrap
import time

import numpy as np
import pytest

import velmora
from velmora import Annotation, EdfFile, EdfWriter, WriterSignal, write_edf

VARIANTS = ["EDF", "EDF+C", "EDF+D", "BDF", "BDF+C", "BDF+D"]
PLUS = {"EDF+C", "EDF+D", "BDF+C", "BDF+D"}
PATIENT = "MCH-0234567 F 02-MAY-1951 Test_Patient"
RECORDING = "Startdate 02-MAR-2002 PSG_1234 Tech_A Amp-12."


def sigs(bdf: bool = False) -> list[WriterSignal]:
    wide = 8388607 if bdf else 32767
    return [
        WriterSignal("EEG Fpz-Cz", "uV", -3276.8, 3276.7, -wide - 1, wide, 100),
        WriterSignal("Resp", "mV", 250, -250, -2048, 2047, 20, transducer="belt", prefiltering="HP:0.1Hz"),
    ]


def header_text(path, offset: int, width: int) -> str:
    with open(path, "rb") as f:
        f.seek(offset)
        return f.read(width).decode("latin-1")


def digital_data(signals: list[WriterSignal], records: int, seed: int = 1):
    """Digital values first, then the physical values that stand for them."""
    rng = np.random.default_rng(seed)
    digital, physical = [], []
    for s in signals:
        r = repr(s)
        pmin, pmax = (float(v) for v in r.split("range_phys=[")[1].split("]")[0].split(", "))
        dmin, dmax = (int(v) for v in r.split("range_dig=[")[1].split("]")[0].split(", "))
        n = int(r.split("samples_per_record=")[1].split(",")[0]) * records
        d = rng.integers(dmin, dmax + 1, n, dtype=np.int64)
        gain = (pmax - pmin) / (float(dmax) - float(dmin))
        offset = pmin - float(dmin) * gain
        digital.append(d.astype(np.int32))
        physical.append(d.astype(np.float64) * gain + offset)
    return digital, physical


# ---- WriterSignal -------------------------------------------------------------------------


def test_writer_signal_defaults_and_repr():
    s = WriterSignal("EEG", "uV", -100, 100, -32768, 32767, 256)
    assert repr(s) == (
        'WriterSignal(label="EEG", samples_per_record=256, range_phys=[-100, 100], '
        "range_dig=[-32768, 32767])"
    )
    with pytest.raises(TypeError, match="argument 'transducer'"):
        WriterSignal("EEG", "uV", -100, 100, -32768, 32767, 256, transducer=None)
    with pytest.raises(OverflowError):
        WriterSignal("EEG", "uV", -100, 100, -(2**31) - 1, 32767, 256)


# ---- EdfWriter ----------------------------------------------------------------------------


def test_writer_context_manager_finishes_on_exception(tmp_path):
    path = str(tmp_path / "w.edf")
    with pytest.raises(RuntimeError, match="boom"):
        with EdfWriter(path, variant="EDF+C", record_duration=1, signals=sigs()) as w:
            for r in range(3):
                w.write_record([np.zeros(100), np.zeros(20)], [Annotation(r + 0.5, f"r{r}")])
            raise RuntimeError("boom")
    assert repr(w) == "EdfWriter(finished)"
    assert header_text(path, 236, 8) == "3       "
    with EdfFile(path) as f:
        assert [a.text for a in f.annotations] == ["r0", "r1", "r2"]
        assert f.signal_labels()[-1] == "EDF Annotations"


def test_writer_finish_twice_and_use_after(tmp_path):
    w = EdfWriter(str(tmp_path / "f.edf"), variant="EDF", record_duration=1, signals=sigs())
    assert repr(w) == "EdfWriter(open)"
    assert w.finish() is None and w.finish() is None
    assert repr(w) == "EdfWriter(finished)"
    for call in (lambda: w.write_record([np.zeros(100), np.zeros(20)]),
                 lambda: w.add_annotation(Annotation(0, "x"))):
        with pytest.raises(ValueError, match="^EdfWriter has been finished$"):
            call()


def test_writer_argument_errors(tmp_path):
    path = str(tmp_path / "a.edf")
    with pytest.raises(ValueError, match='^unknown variant "edf"; expected one of EDF'):
        EdfWriter(path, variant="edf", record_duration=1, signals=sigs())
    with pytest.raises(TypeError, match="argument 'path'"):
        EdfWriter(1.5, variant="EDF", record_duration=1, signals=sigs())
    with pytest.raises(TypeError):
        EdfWriter(path, "EDF", 1, sigs())  # keyword-only
    with pytest.raises(TypeError, match="argument 'signals'"):
        EdfWriter(path, variant="EDF", record_duration=1, signals=["EEG"])
    with pytest.raises(ValueError, match="^record_duration_secs: must be > 0, got 0$"):
        EdfWriter(path, variant="EDF", record_duration=0, signals=sigs())
    assert not os.path.exists(path)

    w = EdfWriter(path, variant="EDF+C", record_duration=1, signals=sigs())
    with pytest.raises(TypeError, match="^physical arrays must be contiguous: "):
        w.write_record([np.zeros(200)[::2], np.zeros(20)])
    with pytest.raises(TypeError, match="argument 'physical'"):
        w.write_record([np.zeros(100, dtype=np.int32), np.zeros(20)])
    with pytest.raises(TypeError, match="argument 'physical'"):
        w.write_record([np.zeros((10, 10)), np.zeros(20)])
    with pytest.raises(ValueError, match="^physical: expected 2 signals, got 1$"):
        w.write_record([np.zeros(100)])
    with pytest.raises(TypeError, match="argument 'annotation'"):
        w.add_annotation("not an annotation")
    with pytest.raises(ValueError, match="^annotations: annotation text must not contain the bytes"):
        w.write_record([np.zeros(100), np.zeros(20)], [Annotation(0, "a\x14b")])
    w.finish()
    with EdfFile(path) as f:
        assert f.num_records == 0


@pytest.mark.parametrize(
    "start,date,time",
    [
        (None, "01.01.00", "00.00.00"),
        (datetime.date(2024, 2, 29), "29.02.24", "00.00.00"),
        (datetime.datetime(1987, 6, 5, 4, 3, 2, 999999), "05.06.87", "04.03.02"),
    ],
)
def test_start_datetime_and_default_identification(tmp_path, start, date, time):
    path = str(tmp_path / "s.edf")
    EdfWriter(path, variant="EDF", record_duration=1, signals=sigs(), start_datetime=start).finish()
    assert header_text(path, 168, 16) == date + time
    assert header_text(path, 8, 80) == "X X X X".ljust(80)
    assert header_text(path, 88, 80) == "Startdate X X X X".ljust(80)


class FakeStart:
    def __init__(self, **kw):
        self.__dict__.update(kw)


@pytest.mark.parametrize(
    "start,message",
    [
        (FakeStart(year=2023, month=2, day=29), "invalid start_datetime: bad date"),
        (FakeStart(year=2023, month=2, day=28, hour=24), "invalid start_datetime: bad time"),
    ],
)
def test_bad_start_datetime(tmp_path, start, message):
    path = str(tmp_path / "b.edf")
    with pytest.raises(ValueError, match=f"^{message}$"):
        EdfWriter(path, variant="EDF", record_duration=1, signals=sigs(), start_datetime=start)
    assert not os.path.exists(path)


# ---- write_edf ----------------------------------------------------------------------------


@pytest.mark.parametrize("variant", VARIANTS)
def test_write_edf_round_trips_bit_for_bit(tmp_path, variant):
    bdf = variant.startswith("BDF")
    signals = sigs(bdf)
    digital, physical = digital_data(signals, 7)
    notes = [Annotation(6.5, "late", 0.25), Annotation(0, "Start"), Annotation(3.125, "ü ok")]
    path = str(tmp_path / "rt.edf")
    write_edf(path, variant=variant, record_duration=0.5, signals=signals, data=physical,
              annotations=notes if variant in PLUS else None, patient_id=PATIENT, recording_id=RECORDING)
    with EdfFile(path) as f:
        assert f.variant == variant and f.warnings == [] and f.num_records == 7
        assert f.patient_id == PATIENT and f.recording_id == RECORDING
        assert f.patient_name == "Test Patient"
        assert f.signal(1).transducer == "belt" and f.signal(1).prefiltering == "HP:0.1Hz"
        for i in range(2):
            np.testing.assert_array_equal(f.signal(i).to_digital(), digital[i])
            assert f.signal(i).to_numpy().tobytes() == physical[i].tobytes()
        if variant in PLUS:
            assert [(a.onset, a.duration, a.text) for a in f.annotations] == [
                (0, None, "Start"), (3.125, None, "ü ok"), (6.5, 0.25, "late")]


@pytest.mark.skipif(not hasattr(os, "fork"), reason="needs fork()")
def test_write_edf_in_batches_and_in_a_forked_child(tmp_path):
    # Records of 20 KB go out about fifty to a batch, the batches shared between the caller and
    # a pooled helper; a child forked after that writes the same way.
    signals = [WriterSignal(f"EEG {i}", "uV", -3276.8, 3276.7, -32768, 32767, 500) for i in range(20)]
    digital, physical = digital_data(signals, 200)
    notes = [Annotation(r + 0.5, f"r{r}") for r in range(0, 200, 7)]

    def written_as_given(path: str) -> bool:
        write_edf(path, variant="EDF+C", record_duration=1.0, signals=signals, data=physical,
                  annotations=notes)
        with EdfFile(path) as f:
            return (f.num_records == 200 and f.warnings == []
                    and all(np.array_equal(f.signal(i).to_digital(), digital[i]) for i in range(20))
                    and [(a.onset, a.text) for a in f.annotations] == [(a.onset, a.text) for a in notes])

    assert written_as_given(str(tmp_path / "parent.edf"))
    pid = os.fork()
    if pid == 0:
        try:
            os._exit(0 if written_as_given(str(tmp_path / "child.edf")) else 1)
        finally:
            os._exit(2)
    deadline = time.monotonic() + 60
    while (done := os.waitpid(pid, os.WNOHANG))[0] == 0 and time.monotonic() < deadline:
        time.sleep(0.01)
    if done[0] == 0:
        os.kill(pid, signal.SIGKILL)
        os.waitpid(pid, 0)
    assert done[0] == pid and os.waitstatus_to_exitcode(done[1]) == 0


def test_write_edf_annotations_for_plain_leave_nothing(tmp_path):
    path = tmp_path / "p.edf"
    _, physical = digital_data(sigs(), 5)
    with pytest.raises(ValueError, match="^annotations: annotations not supported for plain"):
        write_edf(str(path), variant="EDF", record_duration=1, signals=sigs(), data=physical,
                  annotations=[Annotation(2.5, "x")])
    assert not path.exists()


def test_write_edf_refuses_bad_arrays(tmp_path):
    path = str(tmp_path / "x.edf")
    with pytest.raises(TypeError, match="^data arrays must be contiguous: "):
        write_edf(path, variant="EDF", record_duration=1, signals=sigs(),
                  data=[np.zeros(200)[::2], np.zeros(20)])
    with pytest.raises(ValueError, match="^data: signal 1: implies 2 records, but earlier"):
        write_edf(path, variant="EDF", record_duration=1, signals=sigs(),
                  data=[np.zeros(100), np.zeros(40)])
    assert not os.path.exists(path)


# ---- write_to -----------------------------------------------------------------------------


def test_write_to_between_every_pair_keeps_the_values(tmp_path):
    # Digital ranges every variant holds, so every value survives every copy.
    signals = [WriterSignal("A", "uV", -3276.8, 3276.7, -32768, 32767, 10),
               WriterSignal("B", "uV", 0, 1, 0, 1000, 4)]
    digital, physical = digital_data(signals, 3)
    notes = [Annotation(1.5, "mid", 1.0)]
    for source, target in itertools.product(VARIANTS, VARIANTS):
        src = str(tmp_path / f"{source}.src")
        write_edf(src, variant=source, record_duration=1, signals=signals, data=physical,
                  annotations=notes if source in PLUS else None)
        dst = str(tmp_path / f"{source}-{target}.dst")
        with EdfFile(src) as f:
            f.write_to(dst, target)
        with EdfFile(dst) as g:
            assert g.variant == target and g.warnings == []
            for i in range(2):
                np.testing.assert_array_equal(g.signal(i).to_digital(), digital[i])
                assert g.signal(i).to_numpy().tobytes() == physical[i].tobytes()
            want = [(1.5, 1.0, "mid")] if source in PLUS and target in PLUS else []
            assert [(a.onset, a.duration, a.text) for a in g.annotations] == want


def test_write_to_argument_errors(tmp_path):
    path = str(tmp_path / "s.edf")
    write_edf(path, variant="EDF", record_duration=1, signals=sigs(),
              data=[np.zeros(100), np.zeros(20)])
    f = EdfFile(path)
    with pytest.raises(ValueError, match='^unknown variant "EDF\\+X"$'):
        f.write_to(str(tmp_path / "o.edf"), "EDF+X")
    with pytest.raises(TypeError, match="argument 'path'"):
        f.write_to(3)
    with pytest.raises(ValueError, match="^path: cannot write a file onto its own source$"):
        f.write_to(path, "EDF+C")
    with pytest.raises(ValueError, match="^path: cannot write a file onto its own source$"):
        f.write_to(tmp_path / "s.edf")
    np.testing.assert_array_equal(f.signal(0).to_numpy(), np.zeros(100))
    f.close()
    with pytest.raises(ValueError, match='^unknown variant "EDF\\+X"$'):
        f.write_to(str(tmp_path / "o.edf"), "EDF+X")
    with pytest.raises(BaseException, match="operation on closed EdfFile"):
        f.write_to(str(tmp_path / "o.edf"))


# ---- a writer killed while streaming --------------------------------------------------------

CHILD = textwrap.dedent(
    """
    import sys, time
    import numpy as np
    from velmora import Annotation, EdfWriter, WriterSignal
    w = EdfWriter(sys.argv[1], variant="BDF+C", record_duration=0.5,
                  signals=[WriterSignal("EEG", "uV", -100, 100, -8388608, 8388607, 64)])
    for r in range(5):
        w.write_record([np.full(64, r * 10.0)], [Annotation(r * 0.5 + 0.1, f"n{r}")])
    print("ready", flush=True)
    time.sleep(60)
    """
)


def test_a_killed_writer_leaves_every_complete_record(tmp_path):
    path = str(tmp_path / "killed.bdf")
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    child = subprocess.Popen([sys.executable, "-c", CHILD, path], stdout=subprocess.PIPE,
                             text=True, env=env)
    try:
        assert child.stdout.readline().strip() == "ready"
    finally:
        child.send_signal(signal.SIGKILL)
        child.wait()
    assert header_text(path, 236, 8) == "-1      "
    with EdfFile(path) as f:
        assert f.num_records == 5
        assert f.warnings == ["EDF-L: recovered num_records=5 from file size"]
        np.testing.assert_allclose(f.signal(0).to_numpy(), np.repeat(np.arange(5) * 10.0, 64),
                                   atol=1e-4)
        assert [a.text for a in f.annotations] == [f"n{r}" for r in range(5)]


def test_package_exports_the_writer():
    assert velmora.write_edf is write_edf and velmora.EdfWriter is EdfWriter


def test_a_collected_writer_finishes_its_file(tmp_path):
    path = str(tmp_path / "gc.edf")
    w = EdfWriter(path, variant="EDF", record_duration=1, signals=sigs())
    for _ in range(2):
        w.write_record([np.zeros(100), np.zeros(20)])
    assert header_text(path, 236, 8) == "-1      "
    del w
    assert header_text(path, 236, 8) == "2       "
