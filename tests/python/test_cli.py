"""The command line as users run it: `python -m velmora` in a child process, on real recordings
and on broken ones. Every run is checked for a traceback; JSON answers are compared with what
the library itself says about the same files."""

from __future__ import annotations

import csv
import datetime
import fcntl
import importlib
import importlib.metadata
import io
import json
import os
import pty
import re
import signal
import struct
import subprocess
import sys
import termios
import time
import tomllib
from pathlib import Path

import numpy as np
import pytest

import edf_builder as eb
import velmora
import velmora.cli
from conftest import PATIENT, RECORDING, TESTDATA

ROOT = Path(__file__).parents[2]
DATA_FILES = sorted(str(p) for p in TESTDATA.iterdir() if p.suffix in (".edf", ".bdf"))


def cli(*args: str, cwd: str | Path | None = None, env: dict | None = None,
        code: str | None = None) -> subprocess.CompletedProcess:
    """Runs `python -m velmora ARGS` (or `python -c CODE ARGS`) and checks that no traceback,
    ours or Python's, reached the user."""
    command = [sys.executable, "-c", code, *args] if code else [sys.executable, "-m", "velmora", *args]
    done = subprocess.run(command, capture_output=True, text=True, cwd=cwd, env=env, timeout=300)
    assert "Traceback" not in done.stderr, done.stderr
    assert "Traceback" not in done.stdout, done.stdout
    return done


def json_lines(text: str) -> list[dict]:
    return [json.loads(line) for line in text.splitlines()]


def library_error(path: str) -> str:
    try:
        velmora.EdfFile(path)
    except (OSError, ValueError) as e:
        return str(e)
    raise AssertionError(f"{path} opens")


# ---- broken files, each built byte by byte ---------------------------------------------------

def _plain(**changes) -> eb.Edf:
    return eb.Edf(num_records="3", signals=[eb.Sig(label="EEG", samples="10")]).replace(**changes)


def _records(e: eb.Edf, n: int) -> list:
    return [[[r * 10 + k for k in range(int(s.samples))] for s in e.signals] for r in range(n)]


def broken_files(folder: Path) -> dict[str, str]:
    """name -> path of files the library cannot open at all."""
    folder.mkdir(exist_ok=True)
    files = {
        "not EDF": eb.write(folder / "notes.edf", b"Sleep lab notes, not a recording.\n" * 20),
        "empty": eb.write(folder / "empty.edf", b""),
        "header cut short": eb.write(folder / "short.edf", eb.header(_plain())[:300]),
        "lying header size": eb.write(
            folder / "lying.edf", eb.file_bytes(_plain(header_bytes="1024"), _records(_plain(), 3))
        ),
        "digital range reversed": eb.write(
            folder / "range.edf",
            eb.file_bytes(_plain(signals=[eb.Sig(dig_min="10", dig_max="-10")]), []),
        ),
    }
    os.mkfifo(folder / "fifo.edf")
    files["a FIFO"] = str(folder / "fifo.edf")
    return files


# ---- the command itself ------------------------------------------------------------------------

def test_console_script_is_declared_and_resolves():
    scripts = tomllib.loads((ROOT / "pyproject.toml").read_text())["project"]["scripts"]
    module, _, attribute = scripts["velmora"].partition(":")
    assert getattr(importlib.import_module(module), attribute) is velmora.cli.main
    try:  # when the package is installed, its metadata says the same
        (point,) = importlib.metadata.entry_points(group="console_scripts", name="velmora")
    except (ValueError, importlib.metadata.PackageNotFoundError):
        return
    assert point.value == scripts["velmora"]


def test_version_and_help():
    assert cli("--version").stdout.strip() == f"velmora {velmora.__version__}"
    done = cli("--help")
    assert done.returncode == 0
    for module in velmora.cli.COMMANDS:
        assert module.NAME in done.stdout


@pytest.mark.parametrize("command", [m.NAME for m in velmora.cli.COMMANDS])
def test_every_subcommand_has_help(command):
    done = cli(command, "--help")
    assert done.returncode == 0
    assert done.stdout.startswith(f"usage: velmora {command}")
    assert "Exit status" in done.stdout


@pytest.mark.parametrize("args", [[], ["frobnicate"], ["info"], ["check", "--jobs", "0", "."],
                                  ["convert", "a.edf"], ["convert", "a", "b", "--variant", "edf"],
                                  ["annotations", "a.edf", "--csv", "--json"],
                                  ["plot", "a.edf"], ["plot", "a.edf", "-o", "x.png", "--start", "x"],
                                  ["repair"], ["anonymize", "a.edf"], ["anonymize", "--in-place"]])
def test_usage_errors_exit_2(args):
    done = cli(*args)
    assert done.returncode == 2
    assert "usage: velmora" in done.stderr


# ---- info ----------------------------------------------------------------------------------------

def _expected_info(path: str) -> dict:
    """What info must say about `path`, asked of the library directly."""
    with velmora.EdfFile(path) as f:
        ordinary = f.ordinary_signal_indices()
        start = f.start_datetime
        birth = f.patient_birthdate
        return {
            "path": path,
            "variant": f.variant,
            "version": f.header["version"],
            "start_datetime": start.isoformat() if isinstance(start, datetime.datetime) else start,
            "num_records": f.num_records,
            "record_duration": f.record_duration,
            "duration": f.duration,
            "patient_id": f.patient_id,
            "recording_id": f.recording_id,
            "patient": {"code": f.patient_code, "name": f.patient_name, "sex": f.patient_sex,
                        "birthdate": birth.isoformat() if isinstance(birth, datetime.date) else birth,
                        "additional": f.patient_additional},
            "recording": {"admin_code": f.admin_code, "technician": f.technician,
                          "equipment": f.equipment, "additional": f.recording_additional},
            "num_signals": f.num_signals,
            "signals": [
                {"index": i, "label": s.label, "annotation": i not in ordinary,
                 "transducer": s.transducer, "physical_dimension": s.physical_dimension,
                 "prefiltering": s.prefiltering, "sample_rate": s.sample_rate,
                 "samples_per_record": s.samples_per_record, "num_samples": s.num_samples,
                 "physical_min": s.physical_min, "physical_max": s.physical_max,
                 "digital_min": s.digital_min, "digital_max": s.digital_max}
                for i, s in ((i, f.signal(i)) for i in range(f.num_signals))
            ],
            "annotation_count": len(f.annotations),
            "warnings": f.warnings,
        }


def test_info_json_is_the_library_answer_for_every_test_recording(plus_c, plus_d):
    paths = DATA_FILES + [plus_c.path, plus_d.path]
    done = cli("info", "--json", *paths)
    assert done.returncode == 0, done.stderr
    assert done.stderr == ""
    assert json_lines(done.stdout) == [_expected_info(p) for p in paths]


def test_info_text_shows_the_facts_and_the_signal_table(plus_c):
    done = cli("info", plus_c.path)
    assert done.returncode == 0
    lines = done.stdout.splitlines()
    assert lines[0] == plus_c.path
    text = done.stdout
    assert "EDF+C" in text and "2002-03-02 10:20:30" in text and PATIENT in text
    assert "2 signals and 1 annotation channel" in text
    # The table row of each ordinary signal: index, label, rate, unit, both ranges.
    rows = [line.split() for line in lines if line.strip().startswith(("0 ", "1 "))]
    assert rows[0] == ["0", "EEG", "Fpz-Cz", "100", "uV", "-100", "100", "-2000", "2000"]
    assert rows[1] == ["1", "ECG", "50", "mV", "-5", "5", "-32768", "32767"]
    assert [line.split()[-1] for line in lines if line.strip().startswith("annotations")] == ["3"]


def test_info_json_stays_strict_json_for_numbers_json_cannot_hold(write_file):
    e = eb.Edf(num_records="2", record_duration="inf",
               signals=[eb.Sig(label="odd", phys_min="nan", samples="4")])
    path = write_file(eb.file_bytes(e, _records(e, 2)))

    def refuse(constant: str) -> None:
        raise AssertionError(f"{constant} is not JSON")

    (d,) = [json.loads(line, parse_constant=refuse) for line in cli("info", "--json", path).stdout.splitlines()]
    assert d["record_duration"] == d["duration"] == "Infinity"
    assert d["signals"][0]["physical_min"] == "NaN" and d["signals"][0]["physical_max"] == 100


def test_info_lists_warnings(write_file):
    e = eb.Edf(reserved="EDF+C", patient="only two", num_records="2",
               signals=[eb.Sig(samples="4"), eb.annotation_sig(10)])
    path = write_file(eb.file_bytes(e, [[[0] * 4, eb.tal("+0")], [[0] * 4, b""]]))
    with velmora.EdfFile(path) as f:
        expected = f.warnings
    assert len(expected) >= 2
    done = cli("info", path)
    for warning in expected:
        assert f"    {warning}" in done.stdout.splitlines()


def test_info_reports_each_failed_file_on_one_line_and_goes_on(tmp_path, plus_c):
    broken = broken_files(tmp_path / "broken")
    folder = tmp_path / "a folder"
    folder.mkdir()
    missing = str(tmp_path / "missing.edf")
    paths = [plus_c.path, *broken.values(), str(folder), missing, DATA_FILES[0]]
    done = cli("info", "--json", *paths)
    assert done.returncode == 1
    assert [d["path"] for d in json_lines(done.stdout)] == [plus_c.path, DATA_FILES[0]]
    errors = done.stderr.splitlines()
    failed = [*broken.values(), str(folder), missing]
    assert len(errors) == len(failed)
    for line, path in zip(errors, failed):
        assert line.startswith(f"velmora: {path}: {library_error(path)}")
    assert errors[-2].endswith("(it is a folder)")
    assert errors[-1].endswith("(No such file or directory)")


# ---- check ---------------------------------------------------------------------------------------

def _check_json(*paths: str) -> tuple[int, list[dict]]:
    done = cli("check", "--json", *paths)
    return done.returncode, json_lines(done.stdout)


def test_check_test_recordings_reports_every_reader_warning():
    status, reports = _check_json(str(TESTDATA))
    assert [r["path"] for r in reports] == DATA_FILES  # the folder's recordings, sorted
    for r in reports:
        with velmora.EdfFile(r["path"]) as f:
            assert r["warnings"] == f.warnings
            assert r["variant"] == f.variant
        assert r["error"] is None
        assert r["status"] == ("findings" if r["warnings"] or r["findings"] else "clean")
    # The one file in tests/data with a start of 42.00.00 26.00.99 and a spare byte.
    odd = {r["path"]: r for r in reports}[str(TESTDATA / "edfjl_test_uneven_samp.edf")]
    assert [x["check"] for x in odd["findings"]] == ["start_date", "start_time", "record_count"]
    assert status == 1


def _tals(onsets: list[str], extra: dict[int, bytes] | None = None) -> list[bytes]:
    return [eb.tal(o) + (extra or {}).get(r, b"") for r, o in enumerate(onsets)]


def _plus(reserved: str, onsets: list[str], **changes) -> tuple[eb.Edf, list]:
    e = eb.Edf(patient=PATIENT, recording=RECORDING, start_date="02.03.02", start_time="10.20.30",
               reserved=reserved, num_records=str(len(onsets)),
               signals=[eb.Sig(label="EEG", samples="8"), eb.annotation_sig(16)]).replace(**changes)
    records = [[[r] * 8, t] for r, t in enumerate(_tals(onsets))]
    return e, records


CONTIGUOUS = ["+0", "+1", "+2", "+3", "+4"]


def _strict_case(name: str) -> bytes:
    """One file per strict finding: a good EDF+C file with exactly one thing wrong."""
    if name == "not_contiguous":
        return eb.file_bytes(*_plus("EDF+C", ["+0", "+1", "+5", "+6", "+7"]))
    if name == "onsets_backwards":
        return eb.file_bytes(*_plus("EDF+D", ["+0", "+5", "+2", "+10"]))
    if name == "record_count (missing)":
        return eb.file_bytes(*_plus("EDF+C", CONTIGUOUS, num_records="-1"))
    if name == "record_count (truncated)":
        e, records = _plus("EDF+C", CONTIGUOUS)
        return eb.file_bytes(e.replace(num_records="7"), records)
    if name == "record_count (trailing bytes)":
        return eb.file_bytes(*_plus("EDF+C", CONTIGUOUS)) + b"\0" * 5
    changes = {
        "ascii (patient)": {"patient": "MCH-0234567 F 02-MAY-1951 J\u00fcrgen_M\u00fcller"},
        "ascii (label)": {"signals": [eb.Sig(label="EEG\0", samples="8"), eb.annotation_sig(16)]},
        "number (duration)": {"record_duration": " 1"},
        "number (physical)": {"signals": [eb.Sig(label="EEG", samples="8", phys_min="-1e2"),
                                          eb.annotation_sig(16)]},
        "start_time": {"start_time": "10:20:30"},
        "start_date": {"start_date": "2.3.02"},
        "start_date (no such day)": {"start_date": "31.02.02"},
        "identification_date (birth)": {"patient": "MCH-0234567 F 1951-05-02 Test_Patient"},
        "identification_date (start)": {"recording": RECORDING.replace("02-MAR-2002", "03-MAR-2002")},
    }[name]
    return eb.file_bytes(*_plus("EDF+C", CONTIGUOUS, **changes))


# case -> (the finding's check, its message; None where the case is about the check alone).
STRICT = {
    "not_contiguous": ("not_contiguous",
                       "EDF+C records are not contiguous: 3 of 5 do not start at record number "
                       "x 1 s (first: record 2 starts at 5 s, not 2 s)"),
    "onsets_backwards": ("onsets_backwards",
                         "record onsets go backwards at 1 record (first: record 2 starts at 2 s, "
                         "record 1 at 5 s)"),
    "record_count (missing)": ("record_count",
                               "the header gives no record count (-1); the file holds 5 complete "
                               "records"),
    "record_count (truncated)": ("record_count",
                                 "the header declares 7 records but the file holds 5 complete "
                                 "records"),
    "record_count (trailing bytes)": ("record_count",
                                      "the file has 5 bytes after its 5 declared records"),
    "ascii (patient)": ("ascii",
                        "header field patient_id holds a byte outside printable ASCII (0xC3 at "
                        "file offset 35)"),
    "ascii (label)": ("ascii",
                      "signal header field label holds bytes outside printable ASCII in signal 0 "
                      "(first: 0x00 at file offset 259)"),
    "number (duration)": ("number",
                          'header field record_duration " 1      " is not a plain decimal number'),
    "number (physical)": ("number",
                          "signal header field physical_min is not a plain decimal number in "
                          'signal 0 ("-1e2    ")'),
    "start_time": ("start_time", 'start time "10:20:30" is not in the form hh.mm.ss'),
    "start_date": ("start_date", 'start date "2.3.02  " is not in the form dd.mm.yy'),
    "start_date (no such day)": ("start_date", 'start date "31.02.02" is not a calendar date'),
    "identification_date (birth)": ("identification_date",
                                    "patient birth date '1951-05-02' is not a date in the form "
                                    "dd-MMM-yyyy"),
    "identification_date (start)": ("identification_date",
                                    "recording start date 03-MAR-2002 is not the header's start "
                                    "date 02.03.02"),
}


def test_check_finds_what_the_reader_tolerates(tmp_path):
    paths = {case: eb.write(tmp_path / f"case{n}.edf", _strict_case(case))
             for n, case in enumerate(STRICT)}
    status, reports = _check_json(*paths.values())
    assert status == 1
    for (case, path), report in zip(paths.items(), reports):
        check, message = STRICT[case]
        assert report["path"] == path
        assert report["status"] == "findings"
        assert report["findings"] == [{"check": check, "message": message}], case
        with velmora.EdfFile(path) as f:
            assert report["warnings"] == f.warnings  # the reader's own, next to the strict ones


def test_check_clean_files_pass(plus_c, plus_d, write_file):
    bdf = eb.Edf(bdf=True, num_records="2", signals=[eb.Sig(dig_min="-8388608", dig_max="8388607")])
    plain_bdf = write_file(eb.file_bytes(bdf, _records(bdf, 2)), "plain.bdf")
    done = cli("check", plus_c.path, plus_d.path, plain_bdf)
    assert done.returncode == 0, done.stdout
    assert done.stdout.splitlines() == [
        f"{plus_c.path}: clean", f"{plus_d.path}: clean", f"{plain_bdf}: clean",
        "3 checked: 3 clean, 0 with findings, 0 unreadable",
    ]


def test_check_unreadable_files_exit_2_with_the_library_message(tmp_path, plus_c):
    broken = broken_files(tmp_path / "broken")
    missing = str(tmp_path / "missing.edf")
    status, reports = _check_json(plus_c.path, *broken.values(), missing)
    assert status == 2
    assert reports[0]["status"] == "clean"
    for r, path in zip(reports[1:], [*broken.values(), missing]):
        assert r["path"] == path
        assert r["status"] == "unreadable"
        assert r["error"].startswith(library_error(path))
    assert reports[-1]["error"].endswith("(No such file or directory)")


def test_check_walks_folders(tmp_path):
    top = tmp_path / "study"
    (top / "night 2" / "deeper").mkdir(parents=True)
    (top / "empty").mkdir()
    good = eb.file_bytes(*_plus("EDF+C", CONTIGUOUS))
    bdf = eb.Edf(bdf=True, signals=[eb.Sig(dig_min="-8388608", dig_max="8388607")])
    paths = [
        eb.write(top / "A.EDF", good),  # extensions in any case
        eb.write(top / "b.edf", good),
        eb.write(top / "night 2" / "d.rec", _strict_case("start_time")),
        eb.write(top / "night 2" / "deeper" / "c.bdf", eb.file_bytes(bdf, _records(bdf, 1))),
    ]
    eb.write(top / "notes.txt", b"not a recording")
    eb.write(top / "night 2" / "notes.edf.txt", b"not a recording either")
    status, reports = _check_json(str(top), str(top / "empty"))
    assert status == 1
    # Sorted, a folder's files before its subfolders; then the empty folder, itself a finding.
    assert [r["path"] for r in reports] == paths + [str(top / "empty")]
    assert [r["status"] for r in reports] == ["clean", "clean", "findings", "clean", "findings"]
    assert reports[-1]["findings"] == [
        {"check": "files", "message": "the folder holds no .edf, .bdf or .rec file"}]


def test_check_text_report_and_quiet(tmp_path, plus_c, write_file):
    odd = write_file(_strict_case("start_time"))
    missing = str(tmp_path / "missing.edf")
    done = cli("check", plus_c.path, odd, missing)
    assert done.returncode == 2
    assert done.stdout.splitlines() == [
        f"{plus_c.path}: clean",
        f"{odd}: 1 finding",
        '  start_time: start time "10:20:30" is not in the form hh.mm.ss',
        f"{missing}: unreadable: failed to open file: {missing} (No such file or directory)",
        "3 checked: 1 clean, 1 with findings, 1 unreadable",
    ]
    for form in ([], ["--json"]):
        quiet = cli("check", "-q", *form, plus_c.path, odd)
        assert quiet.returncode == 1
        assert plus_c.path not in quiet.stdout and odd in quiet.stdout


def test_check_many_files_matches_one_by_one(tmp_path):
    """Files open ahead of the one reported; each report must still be its own file's."""
    folder = tmp_path / "many"
    folder.mkdir()
    expected = {}
    for n in range(40):
        case = ["start_time", "not_contiguous", "record_count (truncated)", None][n % 4]
        data = _strict_case(case) if case else eb.file_bytes(*_plus("EDF+C", CONTIGUOUS))
        expected[eb.write(folder / f"r{n:02d}.edf", data)] = case.split(" ")[0] if case else None
    for jobs in ("1", "3", "64"):
        done = cli("check", "--json", "-j", jobs, str(folder))
        reports = json_lines(done.stdout)
        assert [r["path"] for r in reports] == sorted(expected)
        for r in reports:
            want = expected[r["path"]]
            assert [x["check"] for x in r["findings"]] == ([want] if want else [])


def test_check_shows_a_progress_bar_on_a_terminal_only(tmp_path):
    folder = tmp_path / "night"
    folder.mkdir()
    for n in range(30):
        eb.write(folder / f"r{n:02d}.edf", eb.file_bytes(*_plus("EDF+C", CONTIGUOUS)))
    piped = cli("check", "-q", str(folder))
    assert piped.returncode == 0 and piped.stderr == ""
    main, child_end = pty.openpty()
    fcntl.ioctl(child_end, termios.TIOCSWINSZ, struct.pack("HHHH", 24, 100, 0, 0))
    child = subprocess.Popen([sys.executable, "-m", "velmora", "check", "-q", str(folder)],
                             stdout=subprocess.PIPE, stderr=child_end)
    os.close(child_end)
    screen = b""
    while chunk := _read_pty(main):
        screen += chunk
    os.close(main)
    report = child.communicate(timeout=120)[0].decode()
    assert child.returncode == 0
    assert report == "30 checked: 30 clean, 0 with findings, 0 unreadable\n"
    text = screen.decode()
    assert "Traceback" not in text
    assert re.search(r"\| +\d+/30 \[", text)  # the bar
    assert text.endswith("\r")  # and then cleared away


def _read_pty(fd: int) -> bytes:
    try:
        return os.read(fd, 65536)
    except OSError:  # EIO: the child closed its end
        return b""


# ---- convert -------------------------------------------------------------------------------------

def _no_leftovers(folder: Path) -> None:
    assert [p.name for p in folder.iterdir() if p.name.endswith(".part")] == []


@pytest.mark.parametrize("dst, variant, expected", [
    ("copy.bdf", None, "BDF+C"),  # the target's name picks the family
    ("copy.edf", None, "EDF+C"),
    ("copy.dat", None, "EDF+C"),  # no family in the name: the source's variant
    ("copy.bdf", "EDF+D", "EDF+D"),  # --variant wins
])
def test_convert_writes_what_write_to_writes(tmp_path, plus_c, dst, variant, expected):
    target = tmp_path / dst
    done = cli("convert", plus_c.path, str(target), *(["--variant", variant] if variant else []))
    assert done.returncode == 0, done.stderr
    assert done.stdout == done.stderr == ""
    reference = tmp_path / "reference"
    with velmora.EdfFile(plus_c.path) as f:
        f.write_to(str(reference), expected)
    assert target.read_bytes() == reference.read_bytes()
    with velmora.EdfFile(str(target)) as copy:
        assert copy.variant == expected
    _no_leftovers(tmp_path)
    mask = os.umask(0)
    os.umask(mask)
    assert target.stat().st_mode & 0o777 == 0o666 & ~mask


def test_convert_failures_leave_nothing(tmp_path, plus_c):
    broken = broken_files(tmp_path / "broken")
    out = tmp_path / "out"
    out.mkdir()
    for path in (broken["not EDF"], broken["a FIFO"]):
        done = cli("convert", path, str(out / "x.edf"))
        assert done.returncode == 1
        (line,) = done.stderr.splitlines()
        assert line.startswith(f"velmora: {path}: {library_error(path)}")
    done = cli("convert", plus_c.path, str(tmp_path / "no such folder" / "x.edf"))
    assert done.returncode == 1
    assert "does not exist" in done.stderr
    assert list(out.iterdir()) == []
    # Onto its own source: refused, the source untouched.
    before = Path(plus_c.path).read_bytes()
    done = cli("convert", plus_c.path, plus_c.path)
    assert done.returncode == 2 and "is the source itself" in done.stderr
    assert Path(plus_c.path).read_bytes() == before
    _no_leftovers(Path(plus_c.path).parent)


@pytest.mark.parametrize("options, keywords", [
    (["--start", "1.5", "--end", "3.2"], dict(start=1.5, end=3.2)),
    (["--signals", "ECG", "0"], dict(signals=["ECG", 0])),
    (["--start", "2", "--signals", "EEG Fpz-Cz"], dict(start=2.0, signals=["EEG Fpz-Cz"])),
])
def test_cut_writes_what_write_to_writes(tmp_path, plus_c, options, keywords):
    target = tmp_path / "cut.edf"
    done = cli("cut", plus_c.path, str(target), *options)
    assert done.returncode == 0, done.stderr
    reference = tmp_path / "reference.edf"
    with velmora.EdfFile(plus_c.path) as f:
        f.write_to(str(reference), **keywords)
    assert target.read_bytes() == reference.read_bytes()
    _no_leftovers(tmp_path)


@pytest.mark.parametrize("args, status, text", [
    ([], 2, "give --start, --end or --signals"),
    (["--signals", "Nope"], 1, "Nope"),
    (["--start", "2", "--end", "1"], 1, "end"),
])
def test_cut_failures_leave_nothing(tmp_path, plus_c, args, status, text):
    target = tmp_path / "out" / "cut.edf"
    target.parent.mkdir()
    done = cli("cut", plus_c.path, str(target), *args)
    assert done.returncode == status
    (line,) = done.stderr.splitlines()
    assert text in line
    assert list(target.parent.iterdir()) == []


def _big_recording(path: Path, records: int) -> None:
    """An EDF+C file of `records` records of 64 signals x 2048 samples (256 kB each)."""
    e = eb.Edf(reserved="EDF+C", num_records=str(records),
               signals=[eb.Sig(label=f"S{i}", samples="2048") for i in range(64)] + [eb.annotation_sig(30)])
    samples = np.arange(64 * 2048, dtype="<i2").tobytes()
    with open(path, "wb") as fh:
        fh.write(eb.header(e))
        for r in range(records):
            fh.write(samples + eb.record(e.replace(signals=e.signals[-1:]), [eb.tal(f"+{r}")]))


@pytest.fixture
def interruptible():
    """Commands started by the test take Ctrl-C even when the tests run in the background: a
    shell starts a background job with SIGINT ignored, and an ignored signal stays ignored in
    every program started from it (Python then installs no KeyboardInterrupt). A handler in
    this process is reset to the default in a child instead."""
    before = signal.getsignal(signal.SIGINT)
    if before == signal.SIG_IGN:
        signal.signal(signal.SIGINT, signal.default_int_handler)
    yield
    signal.signal(signal.SIGINT, before)


@pytest.mark.parametrize("signum, status", [(signal.SIGINT, 130), (signal.SIGTERM, 143)])
def test_an_interrupted_convert_leaves_no_partial_file(tmp_path, signum, status, interruptible):
    src, dst = tmp_path / "big.edf", tmp_path / "big.bdf"
    records = 200
    for _attempt in range(4):
        _big_recording(src, records)
        child = subprocess.Popen([sys.executable, "-m", "velmora", "convert", str(src), str(dst)],
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        while not list(tmp_path.glob(".big.bdf.*.part")) and child.poll() is None:
            time.sleep(0.0005)
        # Frozen while we look: the write has begun and has not finished.
        child.send_signal(signal.SIGSTOP)
        caught = bool(list(tmp_path.glob(".big.bdf.*.part"))) and not dst.exists()
        child.send_signal(signum)
        child.send_signal(signal.SIGCONT)
        out, err = child.communicate(timeout=120)
        assert "Traceback" not in err
        if caught:
            break
        dst.unlink()  # it finished before we looked: try again with a longer write
        records *= 2
    else:
        pytest.fail("the conversion always finished before it could be interrupted")
    assert child.returncode == status, err
    assert err.splitlines() == [f"velmora: {'interrupted' if signum == signal.SIGINT else 'stopped by SIGTERM'}"]
    _no_leftovers(tmp_path)
    if dst.exists():
        # The signal met a write that had just ended, and the renaming came first: the copy
        # is there, and whole.
        reference = tmp_path / "reference.bdf"
        with velmora.EdfFile(str(src)) as f:
            f.write_to(str(reference), "BDF+C")
        assert dst.read_bytes() == reference.read_bytes()


# ---- anonymize -----------------------------------------------------------------------------------

# Recordings from other software: EDF+ with annotations, plain EDF, BDF+ and plain BDF.
ANONYMIZE_SOURCES = ["pyedflib_test_generator.edf", "pyedflib_test_legacy.edf",
                     "edfio_test_subsecond.bdf", "edfjl_bdf_test.bdf"]


def _header_bytes(data: bytes) -> int:
    return int(data[184:192])


def _library_anonymized(src: Path, folder: Path, days_back: int | None) -> bytes:
    """What the library itself makes of `src`: the bytes the command must write."""
    folder.mkdir(exist_ok=True)
    reference = folder / src.name
    velmora.anonymize(src, reference, days_back=days_back)
    return reference.read_bytes()


@pytest.mark.parametrize("days_back", [None, 30])
@pytest.mark.parametrize("mode", ["--out", "--in-place"])
def test_anonymize_writes_what_the_library_writes(tmp_path, mode, days_back):
    sources = tmp_path / "sources"
    sources.mkdir()
    originals = {}
    for name in ANONYMIZE_SOURCES:
        originals[name] = (TESTDATA / name).read_bytes()
        (sources / name).write_bytes(originals[name])
    expected = {name: _library_anonymized(TESTDATA / name, tmp_path / "reference", days_back)
                for name in ANONYMIZE_SOURCES}
    out = tmp_path / "out"
    out.mkdir()
    where = ["--out", str(out)] if mode == "--out" else ["--in-place"]
    more = ["--days-back", str(days_back)] if days_back is not None else []
    done = cli("anonymize", *(str(sources / n) for n in ANONYMIZE_SOURCES), *where, *more)
    assert done.returncode == 0, done.stderr
    assert done.stdout == done.stderr == ""
    written = out if mode == "--out" else sources
    for name, source in originals.items():
        result = (written / name).read_bytes()
        assert result == expected[name], name
        # The data records byte for byte; the identity gone, as the library marks it.
        assert _header_bytes(result) == _header_bytes(source)
        assert result[_header_bytes(source):] == source[_header_bytes(source):]
        with velmora.EdfFile(str(written / name)) as anon, velmora.EdfFile(str(TESTDATA / name)) as f:
            plus = f.variant.endswith(("+C", "+D"))
            assert anon.patient_id == ("X X X X" if plus else "X")
            assert anon.recording_id.endswith(" X X X") if plus else anon.recording_id == "X"
            if days_back is None:
                moved = f.start_datetime.date() - datetime.date(1985, 1, 1)
            else:
                moved = datetime.timedelta(days_back)
            assert anon.start_datetime == f.start_datetime - moved
    if mode == "--out":
        assert sorted(p.name for p in out.iterdir()) == sorted(ANONYMIZE_SOURCES)
        for name, source in originals.items():
            assert (sources / name).read_bytes() == source
    else:
        assert list(out.iterdir()) == []
    _no_leftovers(written)


def test_anonymize_usage_errors_write_nothing(tmp_path, plus_c, plain):
    twin = tmp_path / "twin"
    twin.mkdir()
    (twin / "plus_c.edf").write_bytes(Path(plus_c.path).read_bytes())
    out = tmp_path / "out"
    out.mkdir()
    before = {p: Path(p).read_bytes() for p in (plus_c.path, plain.path)}
    # arguments -> the line that says what was wrong (None: argparse's usage message)
    cases = [
        ([plus_c.path], None),  # neither --in-place nor --out
        ([plus_c.path, "--in-place", "--out", str(out)], None),  # both
        ([plus_c.path, "--out", str(out), "--days-back", "ten"], None),
        ([plus_c.path, "--in-place", "--days-back", "-5"], None),  # later is not back
        ([plus_c.path, "--out", str(tmp_path / "no such folder")],
         f"velmora: --out {tmp_path / 'no such folder'}: is not a folder; create it first"),
        ([plain.path, plus_c.path, "--out", str(tmp_path)],  # the sources' own folder
         f"velmora: {plain.path}: --out would write the copy onto the source itself; "
         "choose another folder or use --in-place"),
        ([plus_c.path, str(twin / "plus_c.edf"), "--out", str(out)],
         f"velmora: {plus_c.path} and {twin / 'plus_c.edf'} would both be written to "
         f"{out / 'plus_c.edf'}; anonymize them into different folders"),
    ]
    for args, message in cases:
        done = cli("anonymize", *args)
        assert done.returncode == 2, args
        if message is None:
            assert done.stderr.startswith("usage: velmora anonymize"), done.stderr
        else:
            assert done.stderr.splitlines() == [message]
    assert list(out.iterdir()) == []
    assert {p: Path(p).read_bytes() for p in before} == before
    _no_leftovers(tmp_path)


@pytest.mark.parametrize("mode", ["--out", "--in-place"])
def test_anonymize_reports_each_failed_file_and_goes_on(tmp_path, plus_c, mode):
    broken = broken_files(tmp_path / "broken")
    missing = str(tmp_path / "missing.edf")
    out = tmp_path / "out"
    out.mkdir()
    where = ["--out", str(out)] if mode == "--out" else ["--in-place"]
    done = cli("anonymize", missing, broken["not EDF"], broken["a FIFO"], plus_c.path, *where)
    assert done.returncode == 1
    lines = done.stderr.splitlines()
    assert len(lines) == 3, lines
    assert lines[0].startswith(f"velmora: {missing}: {library_error(missing)}")
    assert lines[1] == f"velmora: {broken['not EDF']}: {library_error(broken['not EDF'])}"
    assert lines[2].startswith(f"velmora: {broken['a FIFO']}: {library_error(broken['a FIFO'])}")
    written = out / "plus_c.edf" if mode == "--out" else Path(plus_c.path)
    with velmora.EdfFile(str(written)) as f:
        assert f.patient_id == "X X X X"
    assert sorted(p.name for p in out.iterdir()) == (["plus_c.edf"] if mode == "--out" else [])
    _no_leftovers(out)
    # A start the header cannot move that far back: refused, the file as it was.
    before = written.read_bytes()
    done = cli("anonymize", str(written), "--in-place", "--days-back", "100000")
    assert done.returncode == 1
    (line,) = done.stderr.splitlines()
    assert line.startswith(f"velmora: {written}: days_back: ")
    assert written.read_bytes() == before


# ---- repair --------------------------------------------------------------------------------------

NUM_RECORDS_FIELD, START_TIME_FIELD = range(236, 244), range(176, 184)

# case -> (header changes, the fix, the header bytes it may change, check's finding)
REPAIRS = {
    "record count -1": ({"num_records": "-1"}, "num_records: -1 -> 5", NUM_RECORDS_FIELD,
                        "record_count"),
    "record count too large": ({"num_records": "7"}, "num_records: 7 -> 5", NUM_RECORDS_FIELD,
                               "record_count"),
    "start time 12:30:00": ({"start_time": "12:30:00"}, "start_time: 12:30:00 -> 12.30.00",
                            START_TIME_FIELD, "start_time"),
}


def _opened(path: str) -> tuple[list[str], object]:
    """The reader's warnings about `path` once the whole file was read, and its start."""
    with velmora.EdfFile(path) as f:
        assert [a.text for a in f.annotations] == []  # scanned: its warnings are in
        assert f.num_records == 5
        np.testing.assert_array_equal(f.signal(0).to_digital(), np.repeat(np.arange(5), 8))
        return f.warnings, f.start_datetime


@pytest.mark.parametrize("case", REPAIRS)
def test_repair_mends_the_header_and_nothing_else(tmp_path, case):
    changes, fix, field, finding = REPAIRS[case]
    path = eb.write(tmp_path / "broken.edf", eb.file_bytes(*_plus("EDF+C", CONTIGUOUS, **changes)))
    original = Path(path).read_bytes()
    with velmora.EdfFile(path) as f:
        f.annotations
        broken_warnings, broken_start = f.warnings, f.start_datetime
    assert broken_warnings or isinstance(broken_start, str)  # the reader noticed
    status, (report,) = _check_json(path)
    assert status == 1 and [x["check"] for x in report["findings"]] == [finding]

    # A dry run lists the fix, writes nothing and says there is work to do.
    done = cli("repair", "--dry-run", path)
    assert done.returncode == 1, done.stderr
    assert done.stdout.splitlines() == [f"{path}: would fix {fix}",
                                        "1 file: 1 to repair, 0 with nothing to repair, 0 failed"]
    assert Path(path).read_bytes() == original

    done = cli("repair", path)
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines() == [f"{path}: fixed {fix}",
                                        "1 file: 1 repaired, 0 with nothing to repair, 0 failed"]
    repaired = Path(path).read_bytes()
    assert len(repaired) == len(original)
    changed = {i for i, (a, b) in enumerate(zip(original, repaired)) if a != b}
    assert changed and changed <= set(field)
    warnings, start = _opened(path)
    assert warnings == []
    assert start == datetime.datetime(2002, 3, 2, *((12, 30, 0) if "time" in case else (10, 20, 30)))
    status, (report,) = _check_json(path)
    assert (status, report["status"]) == (0, "clean"), report

    # Nothing left to do: said so, exit 0, with or without --dry-run.
    for dry in ([], ["--dry-run"]):
        done = cli("repair", *dry, path)
        assert done.returncode == 0
        assert done.stdout.splitlines()[0] == f"{path}: nothing to repair"
    assert Path(path).read_bytes() == repaired


def test_repair_of_many_files_reports_each_and_exits_2_on_any_failure(tmp_path):
    broken = broken_files(tmp_path / "broken")
    a = eb.write(tmp_path / "a.edf", eb.file_bytes(*_plus(
        "EDF+C", CONTIGUOUS, num_records="-1", start_time="12:30:00")))
    clean = eb.write(tmp_path / "clean.edf", eb.file_bytes(*_plus("EDF+C", CONTIGUOUS)))
    missing = str(tmp_path / "missing.edf")
    folder = str(tmp_path / "broken")
    for dry in (["--dry-run"], []):
        before = Path(a).read_bytes()
        done = cli("repair", *dry, missing, a, broken["not EDF"], clean, broken["a FIFO"], folder)
        assert done.returncode == 2
        verb = "would fix" if dry else "fixed"
        assert done.stdout.splitlines() == [
            f"{a}: {verb} num_records: -1 -> 5", f"{a}: {verb} start_time: 12:30:00 -> 12.30.00",
            f"{clean}: nothing to repair",
            f"6 files: 1 {'to repair' if dry else 'repaired'}, 1 with nothing to repair, 4 failed",
        ]
        lines = done.stderr.splitlines()
        assert [line.split(": ")[1] for line in lines] == [missing, broken["not EDF"],
                                                          broken["a FIFO"], folder]
        assert lines[1] == f"velmora: {broken['not EDF']}: {library_error(broken['not EDF'])}"
        if dry:
            assert Path(a).read_bytes() == before
    warnings, _ = _opened(a)
    assert warnings == []
    assert sorted(p.name for p in tmp_path.iterdir()) == ["a.edf", "broken", "clean.edf"]


# ---- annotations ---------------------------------------------------------------------------------

def _library_annotations(path: str) -> list[dict]:
    with velmora.EdfFile(path) as f:
        return [{"onset": a.onset, "duration": a.duration, "text": a.text} for a in f.annotations]


# Texts beyond ASCII, onsets with fractions of a second, durations, many annotations, BDF+.
@pytest.mark.parametrize("name", ["pyedflib_test_utf8.edf", "edfio_test_subsecond.edf",
                                  "edfio_SC4001EC-Hypnogram.edf", "edfio_mne_test.bdf"])
def test_annotations_json_and_csv_are_the_library_answer(name):
    path = str(TESTDATA / name)
    expected = _library_annotations(path)
    assert expected
    assert json.loads(cli("annotations", "--json", path).stdout) == expected
    rows = list(csv.DictReader(io.StringIO(cli("annotations", "--csv", path).stdout)))
    assert [{"onset": float(r["onset"]), "duration": float(r["duration"]) if r["duration"] else None,
             "text": r["text"]} for r in rows] == expected


def test_annotations_texts_survive_every_format(plus_c):
    expected = _library_annotations(plus_c.path)
    assert [a["text"] for a in expected] == ["Eyes closed", "eyes open", 'Quote " and\nnewline']
    assert json.loads(cli("annotations", "--json", plus_c.path).stdout) == expected
    rows = list(csv.reader(io.StringIO(cli("annotations", "--csv", plus_c.path).stdout)))
    assert rows[0] == ["onset", "duration", "text"] and rows[3][2] == 'Quote " and\nnewline'
    table = cli("annotations", plus_c.path).stdout.splitlines()
    assert len(table) == 2 + len(expected)  # a line break inside a text stays inside its row
    assert table[-1].split(None, 1) == ["4", 'Quote " and\\nnewline']
    assert table[2].split() == ["0.5", "2", "Eyes", "closed"]


def test_annotations_of_a_file_without_any_and_of_a_missing_file(tmp_path, plain):
    done = cli("annotations", plain.path)
    assert done.returncode == 0 and done.stdout == f"{plain.path}: no annotations\n"
    assert json.loads(cli("annotations", "--json", plain.path).stdout) == []
    missing = str(tmp_path / "missing.edf")
    done = cli("annotations", missing)
    assert done.returncode == 1 and done.stdout == ""
    assert done.stderr.splitlines() == [
        f"velmora: {missing}: failed to open file: {missing} (No such file or directory)"]


# ---- plot ----------------------------------------------------------------------------------------

def test_plot_draws_a_page(tmp_path, plus_c, plus_d):
    pytest.importorskip("matplotlib")
    png = tmp_path / "page.png"
    done = cli("plot", plus_c.path, "--start", "1", "--end", "4", "--signals", "ECG", "0",
               "-o", str(png))
    assert done.returncode == 0, done.stderr
    assert png.read_bytes().startswith(b"\x89PNG\r\n\x1a\n")
    svg = tmp_path / "gaps.svg"  # an EDF+D page across its gap; the format follows the name
    done = cli("plot", plus_d.path, "--end", "12", "-o", str(svg))
    assert done.returncode == 0, done.stderr
    assert svg.read_text().lstrip().startswith("<?xml")
    _no_leftovers(tmp_path)


def test_plot_refusals(tmp_path, plus_c):
    pytest.importorskip("matplotlib")
    out = tmp_path / "page.png"
    done = cli("plot", plus_c.path, "--signals", "nope", "-o", str(out))
    assert done.returncode == 1 and "no signal with label or index 'nope'" in done.stderr
    done = cli("plot", plus_c.path, "--start", "5", "--end", "2", "-o", str(out))
    assert done.returncode == 2 and "--end (2) must be after --start (5)" in done.stderr
    assert not out.exists()
    _no_leftovers(tmp_path)


def test_plot_without_matplotlib_says_what_to_install(tmp_path, plus_c):
    # The import system's own way to make a package absent.
    code = ("import sys; sys.modules['matplotlib'] = None; from velmora.cli import main; "
            "raise SystemExit(main(sys.argv[1:]))")
    out = tmp_path / "page.png"
    done = cli("plot", plus_c.path, "-o", str(out), code=code)
    assert done.returncode == 1
    assert done.stderr.splitlines() == [
        "velmora: plot needs matplotlib, which is not installed; "
        "install it with: pip install 'velmora[plot]'"]
    assert not out.exists()


# ---- the process around the commands --------------------------------------------------------------

def test_a_reader_that_goes_away_gets_no_traceback():
    child = subprocess.Popen([sys.executable, "-m", "velmora", "info", *DATA_FILES],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    child.stdout.close()  # as `velmora info ... | head -0` does
    err = child.stderr.read()
    child.wait(timeout=120)
    assert "Traceback" not in err and "Exception ignored" not in err, err
    assert child.returncode == 141


def test_ctrl_c_during_a_check_stops_it_cleanly(tmp_path, interruptible):
    folder = tmp_path / "many"
    folder.mkdir()
    data = eb.file_bytes(*_plus("EDF+C", CONTIGUOUS))
    for n in range(2000):
        eb.write(folder / f"r{n:04d}.edf", data)
    child = subprocess.Popen([sys.executable, "-m", "velmora", "check", str(folder)],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    first = child.stdout.readline()  # under way
    child.send_signal(signal.SIGSTOP)
    assert child.poll() is None, "the check ended before it could be interrupted"
    child.send_signal(signal.SIGINT)
    child.send_signal(signal.SIGCONT)
    rest, err = child.communicate(timeout=120)
    assert first.endswith(": clean\n")
    assert child.returncode == 130
    assert err.splitlines() == ["velmora: interrupted"]
    assert "2000 checked" not in rest


def test_paths_that_are_not_utf8_are_read(tmp_path, plus_c):
    odd = tmp_path / os.fsdecode(b"\xff.edf")  # not UTF-8: Python holds it as a lone surrogate
    odd.write_bytes(Path(plus_c.path).read_bytes())
    done = cli("info", "--json", str(odd))
    assert done.returncode == 0, done.stderr
    assert done.stderr == ""
    with velmora.EdfFile(odd) as f:
        assert json.loads(done.stdout)["num_signals"] == f.num_signals
