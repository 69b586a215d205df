"""EdfFile: opening, header and identification properties, the closed-object rule, annotation
queries, signal selection and page reads."""

import datetime
import gc
import os

import numpy as np
import pytest

import edf_builder as eb
from conftest import PATIENT, RECORDING
from velmora import Annotation, EdfFile, Signal


def test_header_properties(plus_c):
    with EdfFile(plus_c.path) as f:
        assert (f.num_signals, f.num_records, f.record_duration, f.duration) == (3, 5, 1.0, 5.0)
        assert f.variant == "EDF+C"
        assert f.patient_id == PATIENT and f.recording_id == RECORDING
        assert isinstance(f.num_records, int) and isinstance(f.duration, float)
        assert f.signal_labels() == ["EEG Fpz-Cz", "ECG", "EDF Annotations"]
        assert f.ordinary_signal_indices() == [0, 1]
        assert repr(f) == 'EdfFile(variant="EDF+C", signals=3, records=5, duration=5s)'


def test_header_dict(plus_c):
    with EdfFile(plus_c.path) as f:
        h = f.header
        assert list(h) == [
            "version", "patient_id", "recording_id", "num_signals", "num_records",
            "record_duration", "duration", "variant",
        ]
        assert h == {
            "version": "0", "patient_id": PATIENT, "recording_id": RECORDING, "num_signals": 3,
            "num_records": 5, "record_duration": 1.0, "duration": 5.0, "variant": "EDF+C",
        }
        assert f.header is not h


def test_identification_subfields(plus_c):
    with EdfFile(plus_c.path) as f:
        assert f.patient_code == "MCH-0234567"
        assert f.patient_sex == "F"
        assert f.patient_birthdate == datetime.date(1951, 5, 2)
        assert f.patient_name == "Test Patient"
        assert f.patient_additional is None
        assert f.admin_code == "PSG_1234"
        assert f.technician == "Tech A"
        assert f.equipment == "Amp-12."
        assert f.recording_additional == "Left arm study 2"
        start = f.start_datetime
        assert type(start) is datetime.datetime and start.tzinfo is None
        assert start == datetime.datetime(2002, 3, 2, 10, 20, 30)
        assert f.warnings == []


# (patient, start date, start time) -> (sex, birthdate, start_datetime)
IDENTIFICATIONS = [
    ("X X X X", "01.01.20", "00.00.00", None, None, datetime.datetime(2020, 1, 1)),
    ("X m 1951-05-02 X", "29.02.00", "23.59.59", "M", "1951-05-02",
     datetime.datetime(2000, 2, 29, 23, 59, 59)),
    ("X f 31-APR-2001 X", "31.02.99", "12.00.00", "F", "31-APR-2001", "31.02.99 12.00.00"),
    ("X male X X", "01.01.85", "24.00.00", None, None, "01.01.85 24.00.00"),
    ("X X X X", "xx.yy.zz", "", None, None, "xx.yy.zz "),
    # Years that datetime cannot hold stay text instead of failing on access.
    ("X F 01-JAN-0000 X", "1.1.8100", "00.00.00", "F", "01-JAN-0000", "1.1.8100 00.00.00"),
    ("X F 31-DEC-9999 X", "1.1.8099", "00.00.00", "F", datetime.date(9999, 12, 31),
     datetime.datetime(9999, 1, 1)),
]


@pytest.mark.parametrize("patient,date,time,sex,birthdate,start", IDENTIFICATIONS)
def test_identification_values(write_file, patient, date, time, sex, birthdate, start):
    e = eb.Edf(patient=patient, start_date=date, start_time=time, reserved="EDF+C",
               signals=[eb.Sig(), eb.annotation_sig(10)])
    with EdfFile(write_file(eb.file_bytes(e, [[[0] * 10, eb.tal("+0")]]))) as f:
        assert f.patient_sex == sex
        assert f.patient_birthdate == birthdate
        assert f.start_datetime == start
        assert type(f.start_datetime) is type(start)


def test_identification_warnings_show_in_python(write_file):
    e = eb.Edf(patient="X male X", recording="nonsense", reserved="EDF+C",
               signals=[eb.Sig(), eb.annotation_sig(10)])
    with EdfFile(write_file(eb.file_bytes(e, [[[0] * 10, eb.tal("+0")]]))) as f:
        assert f.warnings == [
            'patient_id has 3 subfields (expected at least 4): "X male X"',
            'recording_id does not match EDF+ format: "nonsense"',
        ]


def test_record_count_recovery_warning(write_file):
    e = eb.Edf(num_records="-1", signals=[eb.Sig(samples="100"), eb.Sig(samples="100")])
    data = eb.file_bytes(e, [[[0] * 100, [0] * 100]] * 10)
    with EdfFile(write_file(data + b"\0" * 10)) as f:
        assert f.num_records == 10
        assert f.warnings == [
            "EDF-L: recovered num_records=10 from file size; 10 trailing bytes ignored"
        ]


def test_scan_warnings_follow_header_warnings(write_file):
    e = eb.Edf(patient="X", reserved="EDF+C", num_records="3",
               signals=[eb.Sig(), eb.annotation_sig(10)])
    records = [[[0] * 10, eb.tal("+0")], [[0] * 10, eb.tal("+1")], [[0] * 10, eb.tal("+2.002")]]
    with EdfFile(write_file(eb.file_bytes(e, records))) as f:
        assert f.warnings == [
            'patient_id has 1 subfields (expected at least 4): "X"',
            "EDF+C record 2: expected onset gap 1s, got 1.002000s",
        ]


def test_closed_object_rule(plain):
    f = EdfFile(plain.path)
    s = f.signal(0)
    assert f.closed is False
    assert f.close() is None
    assert f.closed is True
    assert repr(f) == "EdfFile(closed)"
    assert f.close() is None
    with f as entered:
        assert entered is f
    for member in [
        lambda: f.num_signals, lambda: f.header, lambda: f.annotations, lambda: f.warnings,
        lambda: f.scan_progress, lambda: f.signal(0), lambda: f.signal_labels(),
        lambda: f.read_page(0.0, 1.0), lambda: f.annotations_before(1.0),
    ]:
        with pytest.raises(BaseException) as excinfo:
            member()
        assert not isinstance(excinfo.value, Exception)
        assert excinfo.value.args == ("operation on closed EdfFile",)
    # Arguments are still converted first.
    with pytest.raises(TypeError, match="^argument 't'"):
        f.annotations_before("x")
    with pytest.raises(TypeError, match="must be int or str"):
        f.signal(1.5)
    # A signal taken before closing keeps its own share of the file.
    assert np.array_equal(s.to_numpy(), plain.physical(0))


def test_with_block_closes_and_propagates(plain):
    with pytest.raises(ZeroDivisionError):
        with EdfFile(plain.path) as f:
            1 / 0
    assert f.closed
    assert f.__exit__(None, None, None) is None
    assert f.__exit__() is None


def test_arrays_and_signals_outlive_the_file(plus_c):
    f = EdfFile(plus_c.path)
    page = f.read_page(0.0, 5.0)
    s = f.signal("ECG")
    del f
    gc.collect()
    assert np.array_equal(page[0], plus_c.physical(0))
    assert np.array_equal(s.to_numpy(), plus_c.physical(1))


# ---- signal selection --------------------------------------------------------------------

def test_signal_selection(plus_c):
    with EdfFile(plus_c.path) as f:
        assert f.signal(0).label == "EEG Fpz-Cz"
        assert f.signal(True).label == "ECG"
        assert f.signal(np.uint8(1)).label == "ECG"
        assert f.signal("ECG").label == "ECG"
        assert f.signal(2).label == "EDF Annotations"
        assert isinstance(f.signal(0), Signal) and f.signal(0) is not f.signal(0)
        for bad in (-1, 1.0, None, b"ECG", 2**64):
            with pytest.raises(TypeError) as excinfo:
                f.signal(bad)
            assert excinfo.value.args == ("signal() argument must be int or str",)
        with pytest.raises(IndexError):
            f.signal(3)
        with pytest.raises(KeyError):
            f.signal("EEG")


def test_find_all_signals(write_file):
    labels = ["EEG Fpz-Cz", "eeg Pz-Oz", "EMG", "EEG Fpz-Cz"]
    e = eb.Edf(signals=[eb.Sig(label=l) for l in labels])
    with EdfFile(write_file(eb.file_bytes(e, [[[0] * 10] * 4]))) as f:
        assert [s.label for s in f.find_all_signals("eeg")] == [labels[0], labels[1], labels[3]]
        assert len(f.find_all_signals("EEG Fpz-Cz", exact=True)) == 2
        assert f.find_all_signals("eeg fpz-cz", True) == []
        assert len(f.find_all_signals("")) == 4


# ---- annotations ---------------------------------------------------------------------------

def texts(annotations):
    return [a.text for a in annotations]


def test_annotations(plus_c):
    with EdfFile(plus_c.path) as f:
        all_ = f.annotations
        assert [(a.onset, a.duration, a.text) for a in all_] == [
            (0.5, 2.0, "Eyes closed"),
            (2.25, None, "eyes open"),
            (4.0, None, 'Quote " and\nnewline'),
        ]
        assert all(type(a) is Annotation for a in all_)
        assert f.annotations is not all_
        assert f.annotations_ready is True
        assert f.scan_progress == (5, 5)


ANNOTATION_QUERIES = [
    (lambda f: f.annotations_before(2.25), ["Eyes closed"]),
    (lambda f: f.annotations_after(2.25), ["eyes open", 'Quote " and\nnewline']),
    (lambda f: f.annotations_before(float("nan")), []),
    (lambda f: f.annotations_after(float("nan")), ["Eyes closed", "eyes open", 'Quote " and\nnewline']),
    (lambda f: f.annotations_in_range(0.5, 4.0), ["Eyes closed", "eyes open"]),
    (lambda f: f.annotations_in_range(5, 5), []),
    (lambda f: f.filter_annotations("EYES"), ["Eyes closed", "eyes open"]),
    (lambda f: f.filter_annotations("^eyes", regex=True), ["Eyes closed", "eyes open"]),
    (lambda f: f.filter_annotations(""), ["Eyes closed", "eyes open", 'Quote " and\nnewline']),
    (lambda f: f.annotations_by_text("eyes closed"), []),
    (lambda f: f.annotations_by_text("Eyes closed"), ["Eyes closed"]),
]


@pytest.mark.parametrize("query,expected", ANNOTATION_QUERIES)
def test_annotation_queries(plus_c, query, expected):
    with EdfFile(plus_c.path) as f:
        assert texts(query(f)) == expected


def test_plain_file_has_no_annotations_and_is_ready(plain):
    with EdfFile(plain.path) as f:
        assert f.annotations == [] and f.warnings == []
        assert f.annotations_ready is True
        assert f.scan_progress[0] == f.scan_progress[1]


# ---- page reads ----------------------------------------------------------------------------

def test_read_page_default_signals(plus_c):
    with EdfFile(plus_c.path) as f:
        page = f.read_page(1.0, 3.0)
        assert type(page) is list and len(page) == 2
        assert [a.dtype for a in page] == [np.float64, np.float64]
        assert np.array_equal(page[0], plus_c.physical(0)[100:300])
        assert np.array_equal(page[1], plus_c.physical(1)[50:150])
        digital = f.read_page_digital(1.0, 3.0)
        assert [a.dtype for a in digital] == [np.int32, np.int32]
        assert np.array_equal(digital[1], plus_c.digital[1][50:150])


PAGE_WINDOWS = [
    # (start, end, indices) -> lengths
    (0.0, 5.0, [1, 0], [250, 500]),
    (0.0, 1.0, [0, 0], [100, 100]),
    (6.0, 9.0, [0, 1], [0, 0]),
    (3.0, 1.0, [0, 1], [0, 0]),
    (-1.0, 0.5, [0], [50]),
    (0.0, 1.0, [], []),
    (0.0, 1.0, [2], [30]),
]


@pytest.mark.parametrize("start,end,indices,lengths", PAGE_WINDOWS)
def test_read_page_windows(plus_c, start, end, indices, lengths):
    with EdfFile(plus_c.path) as f:
        page = f.read_page(start, end, indices)
        assert [len(a) for a in page] == lengths
        digital = f.read_page_digital(start, end, indices)
        assert [len(a) for a in digital] == lengths


def test_read_page_use_time_follows_record_onsets(plus_d):
    with EdfFile(plus_d.path) as f:
        # Without use_time, 10 s is flat sample 1000: past the 400 samples of the signal.
        assert f.read_page(10.0, 10.5, [0])[0].size == 0
        timed = f.read_page(10.0, 10.5, [0], use_time=True)[0]
        assert np.array_equal(timed, plus_d.physical(0)[200:250])
        assert np.array_equal(f.read_page(1.5, 10.5, [0], True)[0], plus_d.physical(0)[150:250])
        assert f.read_page(2.5, 9.0, [0], True)[0].size == 0


def test_page_arrays_are_fresh_and_owned(plus_c):
    with EdfFile(plus_c.path) as f:
        a, b = f.read_page(0.0, 1.0, [0, 0])
        assert a.flags.writeable and a.flags.c_contiguous
        assert not np.shares_memory(a, b)
        a[:] = 0
        assert np.array_equal(b, plus_c.physical(0)[:100])
        assert np.array_equal(f.read_page(0.0, 1.0, [0])[0], plus_c.physical(0)[:100])


# Annotation channel bytes per record -> (scan warnings, annotations as (onset, duration, text))
SCAN_CASES = [
    (
        [eb.tal("+0"), eb.tal("+1.5", ["late"]), eb.tal("+2")],
        ["missing time-keeping annotation in record 1, using calculated onset"],
        [(1.5, None, "late")],
    ),
    (
        [eb.tal("+0") + b"+0.7\x15\x14X\x14\0", eb.tal("+1"), eb.tal("+2")],
        ["invalid TAL duration at record 0, byte offset 5: empty duration"],
        [(0.7, None, "X")],
    ),
    (
        [eb.tal("+10") + eb.tal("+10.25", ["a"], "0.5"), eb.tal("+11"), eb.tal("+12")],
        [],
        [(0.25, 0.5, "a")],
    ),
]


@pytest.mark.parametrize("channel,warnings,annotations", SCAN_CASES)
def test_scan_results_in_python(write_file, channel, warnings, annotations):
    e = eb.Edf(reserved="EDF+C", num_records="3", signals=[eb.Sig(), eb.annotation_sig(15)])
    data = eb.file_bytes(e, [[[0] * 10, c] for c in channel])
    with EdfFile(write_file(data)) as f:
        assert f.warnings == warnings
        assert [(a.onset, a.duration, a.text) for a in f.annotations] == annotations


def test_truncated_data_warns_and_scans_what_is_there(write_file):
    e = eb.Edf(reserved="EDF+C", num_records="3", signals=[eb.Sig(), eb.annotation_sig(15)])
    data = eb.file_bytes(e, [[[0] * 10, eb.tal(f"+{r}")] for r in range(3)])[:-20]
    with EdfFile(write_file(data)) as f:
        # Offsets count from the start of the file: header 768 bytes, records of 50 bytes.
        assert f.warnings == ["data truncated at record 2: expected 918 bytes, file has 898"]
        assert f.scan_progress == (2, 2)


def test_large_results_are_never_shared_while_alive(tmp_path):
    """Results of several MB come from mappings of their own; an array that is still alive must
    keep its samples through later reads, whatever happened to arrays freed before them."""
    n, records = 65536, 9  # 4.5 MiB of doubles per whole-signal read
    e = eb.Edf(num_records=str(records), signals=[eb.Sig(samples=str(n))])
    digital = (np.arange(n * records, dtype=np.int64) * 7919 % 65536 - 32768).astype(np.int16)
    slots = [[digital[r * n:(r + 1) * n].tolist()] for r in range(records)]
    path = eb.write(tmp_path / "large.edf", eb.file_bytes(e, slots))
    s = e.signals[0]
    expected = digital.astype(np.float64) * s.gain + s.offset
    with EdfFile(path) as f:
        first = f.read_page(0.0, float(records))[0]
        second = f.read_page(0.0, float(records))[0]
        assert not np.shares_memory(first, second)
        second[:] = 0
        del second
        third = f.read_page(0.0, float(records))[0]  # may reuse the memory of `second`
        whole = f.signal(0).to_numpy()
        assert np.array_equal(first, expected)
        assert np.array_equal(third, expected)
        assert np.array_equal(whole, expected)


def anonymous_resident_bytes() -> int:
    """Resident memory not backed by a file (resident minus shared pages of /proc/self/statm):
    the mapped recording's pages stay out of it."""
    with open("/proc/self/statm") as statm:
        _, resident, shared = statm.read().split()[:3]
    return (int(resident) - int(shared)) * os.sysconf("SC_PAGE_SIZE")


@pytest.mark.skipif(not os.path.exists("/proc/self/statm"), reason="needs /proc/self/statm")
def test_freed_page_memory_goes_back_to_the_system(tmp_path):
    signals, n, records = 4, 25600, 576  # 4 x 25600 x 576 doubles: 450 MiB of results
    e = eb.Edf(num_records=str(records),
               signals=[eb.Sig(label=f"S{i}", samples=str(n)) for i in range(signals)])
    path = tmp_path / "large.edf"
    head = eb.header(e)
    with open(path, "wb") as out:
        out.write(head)
        out.truncate(len(head) + records * signals * n * 2)  # all samples 0, written sparsely
    result_bytes = signals * n * records * 8
    with EdfFile(str(path)) as f:
        before = anonymous_resident_bytes()
        page = f.read_page(0.0, float(records))
        assert [a.size for a in page] == [n * records] * signals
        assert page[-1][-1] == e.signals[-1].offset
        alive = anonymous_resident_bytes()
        del page
        after = anonymous_resident_bytes()
    assert alive - before > 0.9 * result_bytes  # the measure sees the results
    assert alive - after > 0.9 * result_bytes
