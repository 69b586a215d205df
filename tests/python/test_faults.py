"""Files that misbehave while open: cut short, not regular, or forked over mid-scan. The process
never dies or hangs; Python sees an OSError where bytes have gone."""

from __future__ import annotations

import os
import signal
import subprocess
import sys
import textwrap
import time

import numpy as np
import pytest

import edf_builder as eb
from velmora import EdfFile, inspect

RECORDS = 200_000


def long_scan_bytes(records: int = RECORDS) -> bytes:
    """EDF+D with an annotation scan that takes a while: 0.5-second records at onsets r (a gap
    after each), one sample each, and a "mark" annotation every 1000th record."""
    e = eb.Edf(
        reserved="EDF+D",
        num_records=str(records),
        record_duration="0.5",
        signals=[eb.Sig(label="EEG", samples="1"), eb.annotation_sig(30)],
    )
    body = bytearray()
    for r in range(records):
        channel = eb.tal(f"+{r}") + (eb.tal(f"+{r}", [f"mark {r}"]) if r % 1000 == 0 else b"")
        body += (r % 3000).to_bytes(2, "little") + channel + b"\0" * (60 - len(channel))
    return eb.header(e) + bytes(body)


@pytest.fixture(scope="module")
def long_scan_file(tmp_path_factory) -> bytes:
    return long_scan_bytes()


def wait_for(pid: int, limit: float = 60.0) -> int:
    """The child's exit code; a child that hangs is killed and fails the test."""
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done == pid:
            return os.waitstatus_to_exitcode(status)
        time.sleep(0.005)
    os.kill(pid, signal.SIGKILL)
    os.waitpid(pid, 0)
    pytest.fail("the forked child hung")


def expect_complete_scan(f: EdfFile) -> None:
    marks = f.annotations
    assert len(marks) == RECORDS // 1000 and marks[-1].text == "mark 199000"
    assert marks[-1].onset == 199000.0
    assert f.warnings == []
    eeg = f.signal(0)
    assert np.array_equal(eeg.times()[-2:], [RECORDS - 2, RECORDS - 1])
    assert np.array_equal(eeg.read_at(1000.0, 1002.0), eeg.to_numpy()[1000:1002])


# ---- fork ---------------------------------------------------------------------------------


@pytest.mark.skipif(not hasattr(os, "fork"), reason="needs fork()")
def test_fork_during_the_scan_child_finishes_it(tmp_path, long_scan_file):
    path = eb.write(tmp_path / "long.edf", long_scan_file)
    with EdfFile(path) as f:
        mid_scan = not f.annotations_ready
        pid = os.fork()
        if pid == 0:  # pragma: no cover - runs in the child
            code = 1
            try:
                expect_complete_scan(f)
                code = 0
            finally:
                os._exit(code)
        assert wait_for(pid) == 0
        assert mid_scan, "the scan ended before the fork; the test proves nothing"
        expect_complete_scan(f)


# ---- files cut short while open -----------------------------------------------------------

SPR = 8192  # 16 KiB of samples per record: whole pages vanish when the file is cut


@pytest.fixture
def big_records(tmp_path):
    e = eb.Edf(
        reserved="EDF+C",
        num_records="12",
        signals=[eb.Sig(label="EEG", samples=str(SPR)), eb.annotation_sig(30)],
    )
    rng = np.random.default_rng(3)
    digital = rng.integers(-32768, 32768, size=(12, SPR), dtype=np.int16)
    records = [
        [bytes(digital[r].astype("<i2").tobytes()), eb.tal(f"+{r}") + eb.tal(f"+{r}", [f"r{r}"])]
        for r in range(12)
    ]
    path = eb.write(tmp_path / "big.edf", eb.file_bytes(e, records))
    header_bytes = 256 * 3
    record_bytes = SPR * 2 + 60
    return path, header_bytes, record_bytes, digital


def check_reads_fail(f: EdfFile, path: str) -> None:
    eeg = f.signal(0)
    message = f"failed to create memory map: {path}"
    for read in (
        eeg.to_numpy,
        eeg.to_digital,
        lambda: eeg[:],
        lambda: eeg[-1],
        lambda: eeg.read_at(0.0, 12.0),
        lambda: f.read_page(0.0, 12.0),
        lambda: f.signal(0, cache_capacity=3).to_numpy(),
    ):
        with pytest.raises(OSError) as caught:
            read()
        assert caught.value.args == (message,)


@pytest.mark.parametrize("cut", ["empty", "mid_record"])
def test_reads_after_the_file_was_cut_raise_oserror(big_records, cut):
    path, header_bytes, record_bytes, digital = big_records
    size = 0 if cut == "empty" else header_bytes + 2 * record_bytes + record_bytes // 2
    with EdfFile(path) as f:
        f.annotations  # waits for the scan
        os.truncate(path, size)
        check_reads_fail(f, path)
        assert [a.text for a in f.annotations] == [f"r{r}" for r in range(12)]
        if size:
            gain = 200 / 65535
            assert np.allclose(f.signal(0)[: 2 * SPR], digital[:2].ravel() * gain, atol=1e-2)


def test_cut_by_another_process_during_the_scan(tmp_path, long_scan_file):
    path = eb.write(tmp_path / "long.edf", long_scan_file)
    cut = 768 + 62 * 150_000 + 31  # inside record 150000
    # The other process is up and waiting before the file opens, so the cut comes at once.
    script = f"import os, sys; print(flush=True); sys.stdin.readline(); os.truncate({path!r}, {cut})"
    cutter = subprocess.Popen(
        [sys.executable, "-c", script], stdin=subprocess.PIPE, stdout=subprocess.PIPE
    )
    cutter.stdout.readline()
    with EdfFile(path) as f:
        cutter.stdin.write(b"go\n")
        cutter.stdin.flush()
        cutter.wait(timeout=30)
        assert cutter.returncode == 0
        warnings = f.warnings
        done = f.scan_progress[0]
        if done < RECORDS:  # the scan met the cut: it ends at the record the cut falls in
            assert done == 150_000
            assert warnings == [
                f"data truncated at record {done}: expected {768 + 62 * (done + 1)} bytes, "
                f"file has {cut}"
            ]
        assert len(f.annotations) <= 200
        with pytest.raises(OSError):
            f.signal(0).to_numpy()
        assert len(f.signal(0)[:900]) == 900  # bytes that are left still read


# ---- what is not a regular file -----------------------------------------------------------


def test_fifo_and_directory_are_refused_without_blocking(tmp_path):
    fifo = tmp_path / "pipe.edf"
    os.mkfifo(fifo)
    # In a child, so that a regression hangs only the child, and the timeout ends it.
    script = textwrap.dedent(
        f"""
        from velmora import EdfFile, inspect
        for path in ({str(fifo)!r}, {str(tmp_path)!r}):
            for call in (EdfFile, inspect):
                try:
                    call(path)
                except OSError as e:
                    assert e.args == ("failed to open file: " + path,), e.args
                else:
                    raise SystemExit("opened " + path)
        """
    )
    done = subprocess.run([sys.executable, "-c", script], timeout=30, capture_output=True, text=True)
    assert done.returncode == 0, done.stderr


# ---- sizes a header only claims -----------------------------------------------------------


def resident_bytes() -> int:
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def test_a_hundred_million_declared_records_cost_nothing_to_open(write_file):
    e = eb.Edf(num_records="99999999", signals=[eb.Sig(samples="1")])
    path = write_file(eb.file_bytes(e, [[[0]], [[1]]]))
    before = resident_bytes()
    files = [EdfFile(path) for _ in range(3)]
    assert resident_bytes() - before < 64 << 20
    assert files[0].scan_progress == (99999999, 99999999)
    sig = e.signals[0]
    assert np.allclose(files[0].signal(0)[:2], [sig.offset, sig.gain + sig.offset])


def test_a_huge_cache_capacity_reserves_only_what_the_signal_has(plain):
    before = resident_bytes()
    with EdfFile(plain.path) as f:
        signals = [f.signal(0, cache_capacity=10**8) for _ in range(4)]
        assert resident_bytes() - before < 64 << 20
        assert np.array_equal(signals[0].to_numpy(), plain.physical(0))
        assert np.array_equal(signals[0][::-1], plain.physical(0)[::-1])


def test_a_fault_outside_our_reads_still_reaches_the_previous_handler(big_records):
    """faulthandler's handler was there first: a bus error in other code still ends the process
    through it, with its report, after our guarded reads have run."""
    path = big_records[0]
    script = textwrap.dedent(
        f"""
        import faulthandler, mmap, os
        faulthandler.enable()
        from velmora import EdfFile
        f = EdfFile({path!r})
        f.signal(0).to_numpy()
        os.truncate({path!r}, 0)
        try:
            f.signal(0).to_numpy()
        except OSError:
            print("guarded read raised", flush=True)
        with open({path!r}, "r+b") as raw:
            os.truncate({path!r}, 65536)
            m = mmap.mmap(raw.fileno(), 65536, access=mmap.ACCESS_READ)
            os.truncate({path!r}, 0)
            m[40000]
        print("survived", flush=True)
        """
    )
    done = subprocess.run([sys.executable, "-c", script], timeout=60, capture_output=True, text=True)
    assert done.stdout == "guarded read raised\n"
    assert done.returncode == -signal.SIGBUS
    assert "Bus error" in done.stderr


def test_faulthandler_enabled_after_the_first_read_leaves_reads_of_a_cut_file_raising(
    big_records,
):
    """faulthandler installs its handler over ours after the first read: reads of the cut file
    still raise OSError and the process lives on; a bus error elsewhere still gets faulthandler's
    report and ends the process, once."""
    path = big_records[0]
    script = textwrap.dedent(
        f"""
        import faulthandler, mmap, os
        from velmora import EdfFile
        f = EdfFile({path!r})
        eeg = f.signal(0)
        eeg.to_numpy()
        faulthandler.enable()
        os.truncate({path!r}, 0)
        for read in (eeg.to_numpy, eeg.to_digital, lambda: eeg[-1], lambda: eeg[:],
                     lambda: f.read_page(0.0, 12.0),
                     lambda: f.signal(0, cache_capacity=3).to_numpy()):
            try:
                read()
                print("read succeeded", flush=True)
            except OSError:
                print("raised", flush=True)
        with open({path!r}, "r+b") as raw:
            os.truncate({path!r}, 65536)
            m = mmap.mmap(raw.fileno(), 65536, access=mmap.ACCESS_READ)
            os.truncate({path!r}, 0)
            m[40000]
        print("survived", flush=True)
        """
    )
    done = subprocess.run([sys.executable, "-c", script], timeout=60, capture_output=True, text=True)
    assert done.stdout == "raised\n" * 6
    assert done.returncode == -signal.SIGBUS
    assert done.stderr.count("Bus error") == 1


def test_faulthandler_enabled_after_open_leaves_a_small_read_of_a_cut_file_raising(big_records):
    """A small read does not look for a handler installed over ours since the file was opened:
    faulthandler takes the fault first, reports it and sends it on to ours, and the read still
    raises OSError."""
    path = big_records[0]
    script = textwrap.dedent(
        f"""
        import faulthandler, os
        from velmora import EdfFile
        f = EdfFile({path!r})
        faulthandler.enable()
        os.truncate({path!r}, 0)
        try:
            f.signal(0)[-1]
        except OSError:
            print("raised", flush=True)
        """
    )
    done = subprocess.run([sys.executable, "-c", script], timeout=60, capture_output=True, text=True)
    assert (done.returncode, done.stdout) == (0, "raised\n"), done.stderr


def test_a_result_too_large_to_allocate_says_so(write_file):
    e = eb.Edf(num_records="99999999", signals=[eb.Sig(samples="10000")])
    path = write_file(eb.file_bytes(e, [[[0] * 10000]]))
    with EdfFile(path) as f:
        with pytest.raises(MemoryError) as caught:
            f.signal(0).to_numpy()
    assert caught.value.args == (
        "cannot allocate 7999999920000 bytes for a result of 999999990000 samples",
    )
