"""edit_header, anonymize and repair: header bytes rewritten in place, data records untouched,
refusals that leave the file as it was, and the asyncio twins."""

from __future__ import annotations

import asyncio
import datetime
import os
import pathlib
import shutil
import tempfile

import numpy as np
import pytest

import edf_builder as eb
import velmora
import conftest
from conftest import build
from velmora import aio

# Fixed-header fields: (offset, width).
PATIENT_ID = (8, 80)
RECORDING_ID = (88, 80)
START_DATE = (168, 8)
START_TIME = (176, 8)
NUM_RECORDS = (236, 8)


def plus_c_edf(**changes) -> eb.Edf:
    """The shared EDF+C recording cut to the four records NOTES annotates."""
    return conftest.plus_c_edf(num_records="4").replace(**changes)


NOTES = conftest.plus_c_annotations()[:4]


@pytest.fixture
def rec(tmp_path):
    return build(tmp_path / "rec.edf", plus_c_edf(), NOTES)


def signal_field(e: eb.Edf, base: int, width: int, i: int) -> tuple[int, int]:
    return 256 + len(e.signals) * base + i * width, width


def changed_bytes(a: bytes, b: bytes) -> set[int]:
    assert len(a) == len(b)
    x = np.frombuffer(a, np.uint8) != np.frombuffer(b, np.uint8)
    return set(np.flatnonzero(x).tolist())


def inside(fields) -> set[int]:
    return {i for off, width in fields for i in range(off, off + width)}


def header_len(e: eb.Edf) -> int:
    return 256 * (len(e.signals) + 1)


# ---- edit_header -----------------------------------------------------------------------------


def test_edit_rewrites_header_bytes_only(rec):
    before = pathlib.Path(rec.path).read_bytes()
    velmora.edit_header(
        pathlib.Path(rec.path),  # os.PathLike
        patient_id="X M X X",
        start_datetime=datetime.datetime(2011, 12, 13, 14, 15, 16),
        signals={"ECG": {"label": "ECG II", "transducer": "Ag/AgCl"},
                 0: {"physical_dimension": "mV", "prefiltering": "HP:0.3Hz"}},
    )
    after = pathlib.Path(rec.path).read_bytes()
    e = rec.edf
    allowed = inside([PATIENT_ID, RECORDING_ID, START_DATE, START_TIME,
                      signal_field(e, 0, 16, 1), signal_field(e, 16, 80, 1),
                      signal_field(e, 96, 8, 0), signal_field(e, 136, 80, 0)])
    assert changed_bytes(before, after) <= allowed
    assert after[header_len(e):] == before[header_len(e):]
    with velmora.EdfFile(rec.path) as f:
        assert f.patient_id == "X M X X"
        assert f.start_datetime == datetime.datetime(2011, 12, 13, 14, 15, 16)
        # The recording's Startdate follows; its other words stay.
        assert f.recording_id == "Startdate 13-DEC-2011 PSG_1234 Tech_A Amp-12. Left_arm study_2"
        assert f.signal_labels() == ["EEG Fpz-Cz", "ECG II", "EDF Annotations"]
        assert f.signal(1).transducer == "Ag/AgCl"
        assert f.signal(0).physical_dimension == "mV"
        assert f.signal(0).prefiltering == "HP:0.3Hz"
        assert f.warnings == []
        np.testing.assert_array_equal(f.signal(0).to_digital(), rec.digital[0])
        assert [(a.onset, a.text) for a in f.annotations] == [(0.5, "Eyes closed"),
                                                               (2.25, "eyes open")]


REFUSALS = [
    (dict(patient_id="P" * 81), ValueError,
     'patient_id: "' + "P" * 81 + '" is 81 bytes long, more than its 80-byte header field'),
    (dict(recording_id="Startdate X X X X\t"), ValueError,
     'recording_id: "Startdate X X X X\\t" holds a control character at byte 17; header fields '
     "hold printable text"),
    (dict(start_datetime=datetime.datetime(2090, 1, 1)), ValueError,
     "start_datetime: 2090-01-01 is outside 1985-01-01 to 2084-12-31, the dates the header's "
     "two-digit year can hold"),
    (dict(start_datetime=datetime.datetime(2001, 1, 1, 0, 0, 0, 250)), ValueError,
     "start_datetime: the header holds whole seconds; a start with a fraction of a second needs "
     "the data records rewritten (write_to can do that)"),
    (dict(recording_id="Startdate 01-JAN-2001 X X X"), ValueError,
     'recording_id: its Startdate "01-JAN-2001" differs from the header\'s start date '
     "2002-03-02; write 02-MAR-2002 or X there, or give start_datetime as well"),
    (dict(signals={1: {"label": "ECG lead II longer"}}), ValueError,
     'label: signal 1: "ECG lead II longer" is 18 bytes long, more than its 16-byte header field'),
    (dict(signals={"EDF Annotations": {"label": "Notes"}}), ValueError,
     "label: signal 2 is an annotation channel; another label would make its annotations read "
     "as samples"),
    (dict(signals={0: {"label": "EDF Annotations"}}), ValueError,
     'label: signal 0: "EDF Annotations" marks an annotation channel; its samples would be read '
     "as annotations"),
    (dict(signals={7: {"label": "x"}}), IndexError,
     "signal index 7 out of range (file has 3 signals)"),
    (dict(signals={"EMG": {"label": "x"}}), KeyError, "no signal with label `EMG`"),
    (dict(signals={0: {"label": "a"}, "EEG Fpz-Cz": {"label": "b"}}), ValueError,
     "signals: signal 0 is given twice"),
    (dict(signals={0: {"unit": "mV"}}), ValueError,
     "signals: unknown field 'unit' for signal 0; the fields are label, transducer, "
     "physical_dimension and prefiltering"),
    (dict(signals={0: {"label": 5}}), TypeError, "argument 'signals'"),
    (dict(signals=[("EEG", {})]), TypeError, "argument 'signals': signals must be a mapping"),
    (dict(start_datetime=datetime.date(2001, 1, 1)), TypeError, "argument 'start_datetime'"),
]


@pytest.mark.parametrize("kwargs,error,message", REFUSALS)
def test_edit_refusals_leave_the_file_unchanged(rec, kwargs, error, message):
    before = pathlib.Path(rec.path).read_bytes()
    with pytest.raises(error) as info:
        # A valid part that must not be written either.
        velmora.edit_header(rec.path, **{"patient_id": "X X X X", **kwargs})
    text = info.value.args[0] if error is KeyError else str(info.value)
    if error is TypeError:
        assert text.startswith(message)
    else:
        assert text == message
    assert pathlib.Path(rec.path).read_bytes() == before


def test_edit_takes_bytes_paths_and_refuses_non_paths(rec):
    velmora.edit_header(os.fsencode(rec.path), patient_id="X X X X")
    with velmora.EdfFile(rec.path) as f:
        assert f.patient_id == "X X X X"
    with pytest.raises(TypeError, match="argument 'path'"):
        velmora.edit_header(3, patient_id="X")
    with pytest.raises(TypeError, match="positional"):
        velmora.edit_header(rec.path, "X")


def as_nobody(calls) -> list[str]:
    """Runs each call in a forked child that cannot write through file modes (root gives up its
    rights first); what each call raised (or returned), one line each."""
    read_end, write_end = os.pipe()
    pid = os.fork()
    if pid == 0:  # the child: report and leave, whatever happens
        status = 1
        try:
            os.close(read_end)
            if os.geteuid() == 0:
                os.setgid(65534)
                os.setuid(65534)
            lines = []
            for call in calls:
                try:
                    lines.append(repr(call()))
                except OSError as e:
                    lines.append(f"{type(e).__name__} {e}")
            os.write(write_end, "\n".join(lines).encode())
            status = 0
        finally:
            os._exit(status)
    os.close(write_end)
    with os.fdopen(read_end, "rb") as f:
        out = f.read().decode()
    _, status = os.waitpid(pid, 0)
    assert os.waitstatus_to_exitcode(status) == 0
    return out.splitlines()


@pytest.fixture
def shared_folder():
    """A folder everyone may enter (pytest's own are private to their owner)."""
    folder = pathlib.Path(tempfile.mkdtemp(prefix="velmora-"))
    os.chmod(folder, 0o755)
    yield folder
    shutil.rmtree(folder)


def test_a_failed_write_raises_oserror(shared_folder):
    folder = shared_folder
    rec = build(folder / "ro.edf", plus_c_edf(), NOTES)
    os.chmod(rec.path, 0o444)
    before = pathlib.Path(rec.path).read_bytes()
    p, copy = rec.path, str(folder / "copy.edf")
    lines = as_nobody([lambda: velmora.edit_header(p, patient_id="X"),
                       lambda: velmora.anonymize(p), lambda: velmora.repair(p),
                       lambda: velmora.anonymize(p, copy),
                       lambda: velmora.repair(p, dry_run=True)])
    assert lines[:3] == [f"OSError failed to open file: {p}"] * 3
    assert lines[3] == f"OSError failed to open file: {copy}"
    assert lines[4] == "[]"  # a dry run only reads
    assert pathlib.Path(rec.path).read_bytes() == before
    assert sorted(x.name for x in folder.iterdir()) == ["ro.edf"]


# ---- anonymize -------------------------------------------------------------------------------


@pytest.mark.parametrize("variant,days_back,patient,recording,date", [
    ("EDF+C", None, "X X X X", "Startdate 01-JAN-1985 X X X", datetime.date(1985, 1, 1)),
    ("EDF+C", 365, "X X X X", "Startdate 02-MAR-2001 X X X", datetime.date(2001, 3, 2)),
    ("EDF", None, "X", "X", datetime.date(1985, 1, 1)),
    ("BDF", 1, "X", "X", datetime.date(2002, 3, 1)),
])
@pytest.mark.parametrize("copy", [False, True], ids=["in_place", "copy"])
def test_anonymize(tmp_path, variant, days_back, patient, recording, date, copy):
    bdf = variant.startswith("BDF")
    e = plus_c_edf(bdf=bdf, reserved="EDF+C" if variant == "EDF+C" else "")
    notes = NOTES
    if variant in ("EDF", "BDF"):
        e = e.replace(signals=e.signals[:2])
        notes = None
    rec = build(tmp_path / ("src.bdf" if bdf else "src.edf"), e, notes)
    source = pathlib.Path(rec.path).read_bytes()
    target = tmp_path / "out" / "anon.edf" if copy else pathlib.Path(rec.path)
    target.parent.mkdir(exist_ok=True)
    velmora.anonymize(rec.path, target if copy else None, days_back=days_back)
    out = target.read_bytes()
    assert changed_bytes(source, out) <= inside([PATIENT_ID, RECORDING_ID, START_DATE])
    assert out[header_len(e):] == source[header_len(e):]
    if copy:
        assert pathlib.Path(rec.path).read_bytes() == source
        assert sorted(p.name for p in target.parent.iterdir()) == ["anon.edf"]
    with velmora.EdfFile(str(target)) as f:
        assert (f.patient_id, f.recording_id) == (patient, recording)
        assert f.start_datetime == datetime.datetime.combine(date, datetime.time(10, 20, 30))
        assert f.patient_name is None and f.patient_code is None and f.patient_birthdate is None
        assert f.warnings == []
        for i in rec.digital:
            np.testing.assert_array_equal(f.signal(i).to_digital(), rec.digital[i])


def test_anonymize_keeps_cohort_intervals(tmp_path):
    a = build(tmp_path / "a.edf", plus_c_edf(start_date="02.03.02"), NOTES)
    b = build(tmp_path / "b.edf", plus_c_edf(start_date="17.11.04", start_time="23.59.59"), NOTES)
    with velmora.EdfFile(a.path) as fa, velmora.EdfFile(b.path) as fb:
        interval = fb.start_datetime - fa.start_datetime
    for r in (a, b):
        velmora.anonymize(r.path, days_back=5000)
    with velmora.EdfFile(a.path) as fa, velmora.EdfFile(b.path) as fb:
        assert fb.start_datetime - fa.start_datetime == interval
        assert fa.start_datetime == datetime.datetime(2002, 3, 2, 10, 20, 30) - datetime.timedelta(5000)


def test_anonymize_refusals(rec, tmp_path):
    before = pathlib.Path(rec.path).read_bytes()
    with pytest.raises(ValueError, match="^dst: cannot write a file onto its own source$"):
        velmora.anonymize(rec.path, pathlib.Path(rec.path))
    os.link(rec.path, tmp_path / "hard.edf")
    with pytest.raises(ValueError, match="^dst: cannot write a file onto its own source$"):
        velmora.anonymize(rec.path, tmp_path / "hard.edf")
    with pytest.raises(ValueError, match="^days_back: moving 2002-03-02 back by 6270 days leaves "
                                         "1985-01-01 to 2084-12-31, the dates the header can hold$"):
        velmora.anonymize(rec.path, days_back=6270)
    with pytest.raises(OverflowError):
        velmora.anonymize(rec.path, days_back=2**70)
    with pytest.raises(TypeError, match="positional"):
        velmora.anonymize(rec.path, None, 5)
    assert pathlib.Path(rec.path).read_bytes() == before
    with pytest.raises(OSError, match="failed to open file"):
        velmora.anonymize(tmp_path / "missing.edf", tmp_path / "x.edf")
    assert not (tmp_path / "x.edf").exists()


# ---- repair ----------------------------------------------------------------------------------


def broken(tmp_path, name, records_on_disk=4, tail=b"", **changes) -> tuple[str, bytes, eb.Edf]:
    e = plus_c_edf(**changes)
    rec = build(tmp_path / name, e.replace(num_records=str(records_on_disk)), NOTES)
    data = pathlib.Path(rec.path).read_bytes()
    # The header says what `changes` say; the file holds records_on_disk records and `tail`.
    data = eb.header(e) + data[header_len(e):] + tail
    pathlib.Path(rec.path).write_bytes(data)
    return rec.path, data, e


REPAIRS = [
    ("count_unknown", dict(num_records="-1"), b"", ["num_records: -1 -> 4"],
     "EDF-L: recovered num_records=4 from file size"),
    ("count_unknown_part_record", dict(num_records="-1"), b"\x01" * 100,
     ["num_records: -1 -> 4"], "EDF-L: recovered num_records=4 from file size; 100 trailing"),
    ("count_too_large", dict(num_records="9"), b"", ["num_records: 9 -> 4"],
     "data truncated at record 4"),
    ("time_with_colons", dict(start_time="12:30:00"), b"",
     ["start_time: 12:30:00 -> 12.30.00"], None),
    ("date_with_dashes", dict(start_date="02-03-02", num_records="-1"), b"",
     ["num_records: -1 -> 4", "start_date: 02-03-02 -> 02.03.02"], "EDF-L"),
]


@pytest.mark.parametrize("name,changes,tail,fixes,warning", REPAIRS, ids=[r[0] for r in REPAIRS])
def test_repair(tmp_path, name, changes, tail, fixes, warning):
    path, data, e = broken(tmp_path, name + ".edf", tail=tail, **changes)
    with velmora.EdfFile(path) as f:
        f.annotations  # the scan's warnings are in once the annotations are
        if warning:
            assert any(w.startswith(warning) for w in f.warnings), f.warnings
        else:
            assert isinstance(f.start_datetime, str)
    assert velmora.repair(path, dry_run=True) == fixes
    assert pathlib.Path(path).read_bytes() == data
    assert velmora.repair(path) == fixes
    after = pathlib.Path(path).read_bytes()
    assert len(after) == len(data)
    assert changed_bytes(data, after) <= inside([NUM_RECORDS, START_DATE, START_TIME])
    with velmora.EdfFile(path) as f:
        assert [a.text for a in f.annotations] == ["Eyes closed", "eyes open"]
        assert f.warnings == []
        assert f.num_records == 4
        assert isinstance(f.start_datetime, datetime.datetime)
        assert f.signal(0).to_numpy().shape == (400,)
    assert velmora.repair(path) == []


def test_repair_leaves_what_it_cannot_know(tmp_path):
    path, data, _ = broken(tmp_path, "guess.edf", start_time="25:61:00", start_date="31/02/99")
    assert velmora.repair(path) == []
    assert pathlib.Path(path).read_bytes() == data
    bad = tmp_path / "bad.edf"
    bad.write_bytes(eb.header(plus_c_edf(header_bytes="1 2 3")))
    with pytest.raises(ValueError, match="header_bytes"):
        velmora.repair(bad)


# ---- asyncio twins ---------------------------------------------------------------------------


def test_aio_twins(tmp_path):
    path, data, _ = broken(tmp_path, "a.edf", num_records="-1")

    async def main():
        fixes = await aio.repair(pathlib.Path(path), dry_run=True)
        assert fixes == ["num_records: -1 -> 4"]
        assert await aio.repair(path) == fixes
        await aio.edit_header(path, signals={0: {"label": "EEG"}})
        await aio.anonymize(path, tmp_path / "b.edf", days_back=10)
        with pytest.raises(ValueError, match="start_datetime"):
            await aio.edit_header(path, start_datetime=datetime.datetime(1900, 1, 1))
        with pytest.raises(TypeError):
            aio.edit_header(path, signals=3)  # refused before a future exists

    asyncio.run(main())
    with velmora.EdfFile(str(tmp_path / "b.edf")) as f:
        assert f.signal_labels()[0] == "EEG"
        assert f.start_datetime == datetime.datetime(2002, 2, 20, 10, 20, 30)
        assert f.patient_id == "X X X X"
