"""Reading benchmark: velmora against the plain numpy approach and, when installed, pyedflib,
edfio and MNE, on a one-hour 64-signal 256 Hz EDF+C recording with a warm page cache, and on its
BDF+C twin (the same shape with 24-bit samples) against numpy and edfio.

    python bench/read.py [--keep DIR] [--out-only]

It also times `velmora.to_mne` against `mne.io.read_raw_edf(preload=True)` on the one-hour
recording (when MNE is installed): the same Raw, read two ways.

Prints medians and ratios against the numpy baseline measured in the same run (the machine is
shared, so absolute times drift; ratios do not). Bars: the whole-file page read takes at most
1.0x the numpy time, one whole signal at most 1.2x, opening does not grow with file size, and
one whole BDF signal takes at most half of edfio's time (when edfio is installed).

Reads into reused arrays (out=) are held against memory floors of the same run, timed in turn
with them: a loop over the 64 signals into one array at most 1.3x copying the same bytes into
warm memory and at least 2x faster than the same loop with edfio and with numpy; 2-s windows
of all 64 signals into reused arrays at most 40 us each; the whole file into read_page(out=) at
most 1.5x a warm copy of its bytes; and one signal on a fresh Signal, allocating, at most 1.2x
the fresh-memory floor (a fresh anonymous mapping faulted in by a copy of the result's bytes).
"""

from __future__ import annotations

import argparse
import mmap
import shutil
import statistics
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

import velmora

SIGNALS = 64
RATE = 256  # samples per 1-second record
ANNOTATION_SLOTS = 30  # 60 bytes of TALs per record
HOUR = 3600
PHYS_MIN, PHYS_MAX = -500.0, 500.0
DIG_RANGE = {False: (-32768, 32767), True: (-8388608, 8388607)}  # by bdf
WINDOW = 10.0
WINDOWS = 100


# ---- the recording, written byte by byte ----------------------------------------------------

def field(text: str, width: int) -> bytes:
    return text.encode().ljust(width)[:width]


def header(records: int, bdf: bool = False) -> bytes:
    kind = "BDF" if bdf else "EDF"
    dig_min, dig_max = DIG_RANGE[bdf]
    labels = [f"EEG {i:02d}" for i in range(SIGNALS)] + [f"{kind} Annotations"]
    ns = len(labels)
    out = b"".join([
        b"\xffBIOSEMI" if bdf else field("0", 8), field("X X X X", 80),
        field("Startdate X X X X", 80), field("01.01.24", 8), field("00.00.00", 8),
        field(str(256 * (ns + 1)), 8), field(f"{kind}+C", 44), field(str(records), 8),
        field("1", 8), field(str(ns), 4),
    ])
    ordinary = ns - 1
    columns = [
        (labels, 16), ([""] * ns, 80), (["uV"] * ordinary + [""], 8),
        ([str(PHYS_MIN)] * ordinary + ["-1"], 8), ([str(PHYS_MAX)] * ordinary + ["1"], 8),
        ([str(dig_min)] * ns, 8), ([str(dig_max)] * ns, 8), ([""] * ns, 80),
        ([str(RATE)] * ordinary + [str(ANNOTATION_SLOTS)], 8), ([""] * ns, 32),
    ]
    return out + b"".join(field(v, w) for values, w in columns for v in values)


def write_recording(path: Path, records: int, bdf: bool = False, chunk: int = 200) -> None:
    rng = np.random.default_rng(7)
    width = 3 if bdf else 2
    dig_min, dig_max = DIG_RANGE[bdf]
    data_bytes = SIGNALS * RATE * width
    record_len = data_bytes + ANNOTATION_SLOTS * width
    with open(path, "wb") as out:
        out.write(header(records, bdf))
        for first in range(0, records, chunk):
            n = min(chunk, records - first)
            values = rng.integers(dig_min, dig_max, (n, SIGNALS * RATE), dtype=np.int32,
                                  endpoint=True)
            raw = np.zeros((n, record_len), dtype=np.uint8)
            # Little-endian two's complement, cut to the sample width.
            raw[:, :data_bytes] = values.astype("<i4").view(np.uint8).reshape(
                n, SIGNALS * RATE, 4)[:, :, :width].reshape(n, data_bytes)
            for r in range(n):
                tal = f"+{first + r}\x14\x14\0".encode()
                if (first + r) % 60 == 30:
                    tal += f"+{first + r}.5\x14Event {first + r}\x14\0".encode()
                raw[r, data_bytes: data_bytes + len(tal)] = np.frombuffer(tal, np.uint8)
            out.write(raw.tobytes())


def warm(path: Path) -> None:
    with open(path, "rb") as f:
        while f.read(1 << 24):
            pass


# ---- timing ---------------------------------------------------------------------------------

def median_time(fn, repeat: int) -> float:
    fn()  # one untimed run: first-use costs (pool start, imports) are not the subject
    times = []
    for _ in range(repeat):
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    return statistics.median(times)


def median_times(fns, repeat: int) -> list[float]:
    """Median time of each function, the functions taken in turn so that drift hits all alike."""
    for fn in fns:
        fn()
    times: list[list[float]] = [[] for _ in fns]
    for _ in range(repeat):
        for k, fn in enumerate(fns):
            t0 = time.perf_counter()
            fn()
            times[k].append(time.perf_counter() - t0)
    return [statistics.median(t) for t in times]


def time_open(paths: list[Path], repeat: int = 100) -> list[float]:
    """Median open time of each file, the files taken in turn so that drift hits all alike."""
    times: list[list[float]] = [[] for _ in paths]
    for _ in range(repeat):
        for k, path in enumerate(paths):
            t0 = time.perf_counter()
            f = velmora.EdfFile(str(path))
            times[k].append(time.perf_counter() - t0)
            f.warnings  # wait for this file's background scan
            f.close()
            # The scan thread drops the last share, and so unmaps, just after it publishes; let
            # that finish so that it does not weigh on the next open.
            time.sleep(0.002)
    return [statistics.median(t) for t in times]


# ---- the plain numpy approach --------------------------------------------------------------

class NumpyReader:
    """What a user writes by hand: memmap the records, slice a signal's columns, scale to
    float64. EDF samples are viewed as int16; BDF sample bytes are assembled into int32."""

    def __init__(self, path: Path, records: int, bdf: bool = False):
        self.bdf = bdf
        self.header_bytes = 256 * (SIGNALS + 2)
        width = 3 if bdf else 2
        self.record_len = SIGNALS * RATE + ANNOTATION_SLOTS
        self.mm = np.memmap(path, dtype=np.uint8 if bdf else "<i2", mode="r",
                            offset=self.header_bytes,
                            shape=(records, self.record_len * (width if bdf else 1)))
        dig_min, dig_max = DIG_RANGE[bdf]
        self.gain = (PHYS_MAX - PHYS_MIN) / (dig_max - dig_min)
        self.offset = PHYS_MIN - dig_min * self.gain

    def signal(self, i: int, r0: int = 0, r1: int | None = None) -> np.ndarray:
        if self.bdf:
            b = self.mm[r0:r1, i * RATE * 3:(i + 1) * RATE * 3].reshape(-1, 3).astype(np.int32)
            digital = (b[:, 0] | b[:, 1] << 8 | b[:, 2] << 16) << 8 >> 8
            return digital.astype(np.float64) * self.gain + self.offset
        cols = self.mm[r0:r1, i * RATE:(i + 1) * RATE]
        return (cols.astype(np.float64) * self.gain + self.offset).reshape(-1)

    def whole_file(self) -> list[np.ndarray]:
        return [self.signal(i) for i in range(SIGNALS)]

    def window(self, i: int, start: float, end: float) -> np.ndarray:
        s0, s1 = int(start * RATE), int(end * RATE)
        r0, r1 = s0 // RATE, -(-s1 // RATE)
        return self.signal(i, r0, r1)[s0 - r0 * RATE: s1 - r0 * RATE]

# ---- peers, when installed -----------------------------------------------------------------

def peer_pyedflib(path, starts, sig):
    import pyedflib

    def open_close():
        pyedflib.EdfReader(str(path)).close()

    opening = median_time(open_close, 5)  # pyedflib refuses a second reader of one file
    reader = pyedflib.EdfReader(str(path))
    n = int(WINDOW * RATE)
    out = {
        "open": opening,
        "whole": median_time(lambda: [reader.readSignal(i) for i in range(SIGNALS)], 3),
        "signal": median_time(lambda: reader.readSignal(sig), 5),
        "windows": median_time(
            lambda: [reader.readSignal(sig, int(t * RATE), n) for t in starts], 3),
    }
    reader.close()
    return out


def peer_edfio(path, starts, sig):
    import edfio

    def whole():
        edf = edfio.read_edf(str(path), lazy_load_data=False)
        return [s.data for s in edf.signals]

    # A loaded signal keeps its data, so each timed read starts from a fresh lazy open
    # (opening costs about as much as the "open" row).
    def one_signal():
        return edfio.read_edf(str(path), lazy_load_data=True).signals[sig].data

    lazy = edfio.read_edf(str(path), lazy_load_data=True)
    return {
        "open": median_time(lambda: edfio.read_edf(str(path), lazy_load_data=True), 3),
        "whole": median_time(whole, 2),
        "signal": median_time(one_signal, 3),
        "windows": median_time(
            lambda: [lazy.signals[sig].get_data_slice(t, t + WINDOW) for t in starts], 3),
    }


def peer_mne(path, starts, sig):
    import mne

    mne.set_log_level("ERROR")
    raw = mne.io.read_raw_edf(str(path), preload=False)
    n = int(WINDOW * RATE)
    return {
        "open": median_time(lambda: mne.io.read_raw_edf(str(path), preload=False), 3),
        "whole": median_time(lambda: mne.io.read_raw_edf(str(path), preload=True).get_data(), 2),
        "signal": median_time(lambda: raw.get_data(picks=[sig]), 3),
        "windows": median_time(
            lambda: [raw.get_data(picks=[sig], start=int(t * RATE), stop=int(t * RATE) + n)
                     for t in starts], 3),
    }


PEERS = {"pyedflib": peer_pyedflib, "edfio": peer_edfio, "mne": peer_mne}


def edfio_bdf(path, sig, velmora_signal):
    """edfio on the BDF twin: the whole file, and one whole signal timed in turn with velmora's
    (both a few tenths of a millisecond, where drift on a shared machine weighs most)."""
    import edfio

    # read_bdf reads every sample when it opens a file; a signal's data is then converted from
    # memory at each access. Its one-signal figure is that conversion on an open file (the open
    # is not counted, as velmora's open is not); its whole-file figure includes the open.
    loaded = edfio.read_bdf(str(path))
    mine, theirs = median_times([velmora_signal, lambda: loaded.signals[sig].data], 51)
    return {
        "whole": median_time(lambda: [s.data for s in edfio.read_bdf(str(path)).signals], 2),
        "signal": theirs,
        "velmora signal": mine,
    }


# ---- reads into reused arrays, against memory floors ---------------------------------------

TWO_SECONDS = 2.0
WINDOW_COUNT = 200


def out_loops(path: Path, rows_out: list[str], checks: list[tuple[str, bool]]) -> None:
    """The out= measures, each timed in turn with its floor and peers (medians)."""
    f = velmora.EdfFile(str(path))
    f.warnings
    n = HOUR * RATE
    signals = [f.signal(i) for i in range(SIGNALS)]
    whole = [s.to_numpy() for s in signals]  # the result bytes, as sources of the floors
    buf = np.zeros(n)
    warm = np.zeros(n)
    npr = NumpyReader(path, HOUR)
    buf2d = buf.reshape(HOUR, RATE)

    def velmora_loop():
        for s in signals:
            s.to_numpy(out=buf)

    def floor_loop():
        for src in whole:
            np.copyto(warm, src)

    def numpy_loop():  # the best the plain approach does with a reused array
        for i in range(SIGNALS):
            np.multiply(npr.mm[:, i * RATE:(i + 1) * RATE], npr.gain, out=buf2d)
            np.add(buf2d, npr.offset, out=buf2d)

    for s, src in zip(signals[:3], whole):
        assert np.array_equal(s.to_numpy(out=buf), src)
    numpy_loop()
    assert np.array_equal(buf, whole[SIGNALS - 1])
    fns = [velmora_loop, floor_loop, numpy_loop]
    names = ["velmora to_numpy(out=)", "floor: copy into warm memory", "numpy (out=)"]
    try:
        import edfio

        def edfio_loop():  # a fresh lazy open: a loaded edfio signal keeps its data
            edf = edfio.read_edf(str(path), lazy_load_data=True)
            for sig in edf.signals:
                sig.data

        fns.append(edfio_loop)
        names.append("edfio")
    except ImportError:
        rows_out.append("(edfio not installed: its loop skipped)")
    times = median_times(fns, 7)
    loop = dict(zip(names, times))
    rows_out.append(f"loop over {SIGNALS} signals into one reused array ({n} samples each):")
    for name, t in loop.items():
        rows_out.append(f"  {name:<32} {t * 1e3:9.2f} ms")
    v, floor = loop["velmora to_numpy(out=)"], loop["floor: copy into warm memory"]
    checks.append((f"out= loop {v / floor:.2f}x the warm copy (bar 1.3x)", v / floor <= 1.3))
    checks.append((f"out= loop {loop['numpy (out=)'] / v:.2f}x faster than numpy (bar 2.0x)",
                   loop["numpy (out=)"] / v >= 2.0))
    if "edfio" in loop:
        checks.append((f"out= loop {loop['edfio'] / v:.2f}x faster than edfio (bar 2.0x)",
                       loop["edfio"] / v >= 2.0))

    # 2-s windows of all signals into reused arrays, at random starts.
    rng = np.random.default_rng(3)
    starts = [float(t) for t in rng.integers(0, HOUR - 2, WINDOW_COUNT)]
    page_bufs = [np.zeros(int(TWO_SECONDS * RATE)) for _ in range(SIGNALS)]
    rows2d = np.zeros((SIGNALS, int(TWO_SECONDS * RATE)))
    p2 = f.proxy_2d(f.signal_groups()[0])
    assert all(np.array_equal(a, b) for a, b in
               zip(f.read_page(starts[0], starts[0] + TWO_SECONDS, out=page_bufs),
                   f.read_page(starts[0], starts[0] + TWO_SECONDS)))

    def pages():
        for t in starts:
            f.read_page(t, t + TWO_SECONDS, out=page_bufs)

    def proxy_rows():
        for t in starts:
            a = int(t) * RATE
            p2.read(slice(None), a, a + 512, out=rows2d)

    def pages_fresh():
        for t in starts:
            f.read_page(t, t + TWO_SECONDS)

    tp, t2, tf = (t / WINDOW_COUNT for t in median_times([pages, proxy_rows, pages_fresh], 15))
    rows_out.append(f"2-s windows of all {SIGNALS} signals, per window:")
    rows_out.append(f"  {'read_page(out=)':<32} {tp * 1e6:9.1f} us")
    rows_out.append(f"  {'Proxy2D.read(out=)':<32} {t2 * 1e6:9.1f} us")
    rows_out.append(f"  {'read_page (allocating)':<32} {tf * 1e6:9.1f} us")
    checks.append((f"2-s page into reused arrays {tp * 1e6:.1f} us (bar 40 us)", tp <= 40e-6))

    # The whole file into read_page(out=) against a warm copy of its bytes.
    page_out = [np.zeros(n) for _ in range(SIGNALS)]
    warm_page = [np.zeros(n) for _ in range(SIGNALS)]

    def page_into():
        f.read_page(0.0, float(HOUR), out=page_out)

    def page_floor():
        for dst, src in zip(warm_page, whole):
            np.copyto(dst, src)

    page_into()
    assert all(np.array_equal(a, b) for a, b in zip(page_out, whole))
    t_page, t_copy = median_times([page_into, page_floor], 7)
    rows_out.append("whole file into read_page(out=):")
    rows_out.append(f"  {'read_page(out=)':<32} {t_page * 1e3:9.2f} ms")
    rows_out.append(f"  {'floor: copy into warm memory':<32} {t_copy * 1e3:9.2f} ms")
    checks.append((f"read_page(out=) {t_page / t_copy:.2f}x the warm copy (bar 1.5x)",
                   t_page / t_copy <= 1.5))

    # One signal on a fresh Signal, allocating, against fresh memory faulted in by the copy. The
    # floor maps its memory itself: np.zeros would not give fresh memory after the first round,
    # since glibc serves a freed block of this size again from its heap (already faulted in, so
    # calloc only clears it). Results are never kept for reuse, so that is no floor for them; it
    # is shown beside it.
    src = whole[17]

    def one_fresh():
        f.signal(17).to_numpy()

    def fresh_floor():
        m = mmap.mmap(-1, src.nbytes)  # zero pages, faulted in by the copy
        view = np.frombuffer(m, dtype=np.float64)
        np.copyto(view, src)
        del view
        m.close()

    def reused_heap():
        np.copyto(np.zeros(n), src)

    t_one, t_fresh, t_heap = median_times([one_fresh, fresh_floor, reused_heap], 31)
    rows_out.append("one signal on a fresh Signal, allocating:")
    rows_out.append(f"  {'velmora to_numpy()':<32} {t_one * 1e3:9.2f} ms")
    rows_out.append(f"  {'floor: fresh mapping + copy':<32} {t_fresh * 1e3:9.2f} ms")
    rows_out.append(f"  {'np.zeros + copy (reused heap)':<32} {t_heap * 1e3:9.2f} ms")
    checks.append((f"fresh to_numpy {t_one / t_fresh:.2f}x the fresh-memory floor (bar 1.2x)",
                   t_one / t_fresh <= 1.2))
    f.close()


# ---- main -----------------------------------------------------------------------------------

def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--keep", type=Path, help="write the recordings here and keep them")
    parser.add_argument("--out-only", action="store_true",
                        help="only the reads into reused arrays (out=) and their floors")
    args = parser.parse_args()
    workdir = args.keep or Path(tempfile.mkdtemp(prefix="velmora-bench-"))
    workdir.mkdir(parents=True, exist_ok=True)
    try:
        return run_out_only(workdir) if args.out_only else run(workdir)
    finally:
        if not args.keep:
            shutil.rmtree(workdir, ignore_errors=True)


def run_out_only(workdir: Path) -> int:
    hour = workdir / "hour.edf"
    if not hour.exists():
        print(f"writing {hour.name} ({HOUR} records)...", flush=True)
        write_recording(hour, HOUR)
    warm(hour)
    rows: list[str] = []
    checks: list[tuple[str, bool]] = []
    out_loops(hour, rows, checks)
    print("\n".join(rows) + "\n")
    for text, ok in checks:
        print(("PASS " if ok else "FAIL ") + text)
    return 0 if all(ok for _, ok in checks) else 1


def run(workdir: Path) -> int:
    hour, four = workdir / "hour.edf", workdir / "four_hours.edf"
    for path, records in ((hour, HOUR), (four, 4 * HOUR)):
        if not path.exists():
            print(f"writing {path.name} ({records} records)...", flush=True)
            write_recording(path, records)
        warm(path)
    size_mb = hour.stat().st_size / 1e6
    print(f"recording: {SIGNALS} signals x {RATE} Hz, {HOUR} one-second records, EDF+C, "
          f"{size_mb:.0f} MB; page cache warm\n")

    rng = np.random.default_rng(1)
    starts = [float(t) for t in rng.uniform(0, HOUR - WINDOW, WINDOWS)]
    sig = 17
    rows: list[tuple[str, str, float, float]] = []  # (measure, reader, seconds, baseline)

    # Opening.
    open_hour, open_four = time_open([hour, four])
    mm_open = median_time(lambda: NumpyReader(hour, HOUR), 30)
    rows.append(("open", "velmora", open_hour, mm_open))
    rows.append(("open", "velmora (4x file)", open_four, mm_open))

    f = velmora.EdfFile(str(hour))
    f.warnings
    s = f.signal(sig)
    npr = NumpyReader(hour, HOUR)

    # Correctness first: the same numbers as the numpy approach.
    assert np.array_equal(s.to_numpy(), npr.signal(sig))
    assert np.array_equal(s.read_at(starts[0], starts[0] + WINDOW),
                          npr.window(sig, starts[0], starts[0] + WINDOW))

    np_whole = median_time(npr.whole_file, 5)
    rows.append(("whole file, 64 signals", "numpy", np_whole, np_whole))
    rows.append(("whole file, 64 signals", "velmora read_page",
                 median_time(lambda: f.read_page(0.0, float(HOUR)), 5), np_whole))

    np_signal = median_time(lambda: npr.signal(sig), 15)
    rows.append(("one whole signal", "numpy", np_signal, np_signal))
    rows.append(("one whole signal", "velmora to_numpy", median_time(s.to_numpy, 15), np_signal))

    np_windows = median_time(lambda: [npr.window(sig, t, t + WINDOW) for t in starts], 5)
    rows.append((f"{WINDOWS} random 10 s windows, 1 signal", "numpy", np_windows, np_windows))
    rows.append((f"{WINDOWS} random 10 s windows, 1 signal", "velmora read_at",
                 median_time(lambda: [s.read_at(t, t + WINDOW) for t in starts], 5), np_windows))
    np_pages = median_time(
        lambda: [[npr.window(i, t, t + WINDOW) for i in range(SIGNALS)] for t in starts], 3)
    rows.append((f"{WINDOWS} random 10 s windows, 64 signals", "numpy", np_pages, np_pages))
    rows.append((f"{WINDOWS} random 10 s windows, 64 signals", "velmora read_page",
                 median_time(lambda: [f.read_page(t, t + WINDOW) for t in starts], 3), np_pages))

    # Every way of reading one whole signal, against read_at over the same samples; and a
    # loop over all signals against one page read of them.
    paths = {
        "read_at": lambda: s.read_at(0.0, float(HOUR)),
        "to_numpy": s.to_numpy,
        "s[:]": lambda: s[:],
        "to_digital": s.to_digital,
        "times": s.times,
        "s[::2]": lambda: s[::2],
        "to_numpy()[::2]": lambda: s.to_numpy()[::2],
    }
    for name, read in paths.items():  # the same samples, bit for bit
        if name not in ("to_digital", "times", "s[::2]", "to_numpy()[::2]"):
            assert np.array_equal(read(), npr.signal(sig))
    assert np.array_equal(s[::2], s.to_numpy()[::2])
    path_times = {name: median_time(read, 15) for name, read in paths.items()}
    loop_all = median_time(lambda: [f.signal(i).to_numpy() for i in range(SIGNALS)], 5)
    page_all = median_time(lambda: f.read_page(0.0, float(HOUR)), 5)
    f.close()

    baselines = {"open": mm_open, "whole": np_whole, "signal": np_signal, "windows": np_windows}
    measures = {"open": "open", "whole": "whole file, 64 signals", "signal": "one whole signal",
                "windows": f"{WINDOWS} random 10 s windows, 1 signal"}
    for name, peer in PEERS.items():
        try:
            results = peer(hour, starts, sig)
        except ImportError:
            print(f"({name} not installed: skipped)")
            continue
        except Exception as e:  # noqa: BLE001 - a peer's failure must not hide the others
            print(f"({name} failed: {type(e).__name__}: {e})")
            continue
        for key, seconds in results.items():
            rows.append((measures[key], name, seconds, baselines[key]))

    # The whole recording as an MNE Raw: velmora.to_mne against MNE's own reader.
    try:
        import mne
    except ImportError:
        print("(mne not installed: to_mne skipped)")
    else:
        mne.set_log_level("ERROR")
        assert np.array_equal(velmora.to_mne(str(hour)).get_data(),
                              mne.io.read_raw_edf(str(hour), preload=True).get_data())
        to_mne, read_raw = median_times(
            [lambda: velmora.to_mne(str(hour)),
             lambda: mne.io.read_raw_edf(str(hour), preload=True)], 3)
        rows.append(("whole file as an MNE Raw", "velmora to_mne", to_mne, np_whole))
        rows.append(("whole file as an MNE Raw", "mne read_raw_edf", read_raw, np_whole))

    # The BDF twin: the whole-file page read and one whole signal.
    bdf = workdir / "hour.bdf"
    if not bdf.exists():
        print(f"writing {bdf.name} ({HOUR} records)...", flush=True)
        write_recording(bdf, HOUR, bdf=True)
    warm(bdf)
    fb = velmora.EdfFile(str(bdf))
    fb.warnings
    sb = fb.signal(sig)
    nb = NumpyReader(bdf, HOUR, bdf=True)
    assert np.array_equal(sb.to_numpy(), nb.signal(sig))
    bdf_whole = median_time(nb.whole_file, 5)
    bdf_signal = median_time(lambda: nb.signal(sig), 15)
    rows.append(("BDF whole file, 64 signals", "numpy", bdf_whole, bdf_whole))
    rows.append(("BDF whole file, 64 signals", "velmora read_page",
                 median_time(lambda: fb.read_page(0.0, float(HOUR)), 5), bdf_whole))
    rows.append(("BDF one whole signal", "numpy", bdf_signal, bdf_signal))
    try:
        peer = edfio_bdf(bdf, sig, sb.to_numpy)
    except ImportError:
        peer = {"velmora signal": median_time(sb.to_numpy, 15)}  # edfio reported above
    except Exception as e:  # noqa: BLE001
        print(f"(edfio failed on BDF: {type(e).__name__}: {e})")
        peer = {"velmora signal": median_time(sb.to_numpy, 15)}
    fb.close()
    rows.append(("BDF one whole signal", "velmora to_numpy", peer["velmora signal"], bdf_signal))
    if "whole" in peer:
        rows.append(("BDF whole file, 64 signals", "edfio", peer["whole"], bdf_whole))
        rows.append(("BDF one whole signal", "edfio", peer["signal"], bdf_signal))

    order = list(dict.fromkeys(r[0] for r in rows))
    print(f"{'measure':<38} {'reader':<22} {'median':>11} {'vs numpy':>9}")
    for measure in order:
        for m, reader, seconds, base in rows:
            if m == measure:
                print(f"{m:<38} {reader:<22} {seconds * 1e3:>8.2f} ms {seconds / base:>8.2f}x")
    print("(open: the numpy baseline is creating the np.memmap)\n")

    page_ratio = next(r[2] / r[3] for r in rows if r[1] == "velmora read_page"
                      and r[0].startswith("whole"))
    signal_ratio = next(r[2] / r[3] for r in rows if r[1] == "velmora to_numpy")
    growth = open_four / open_hour
    seconds = {(m, reader): t for m, reader, t, _ in rows}
    edf_one = seconds["one whole signal", "velmora to_numpy"]
    bdf_one = seconds["BDF one whole signal", "velmora to_numpy"]
    # Both write the same doubles; a BDF signal has 1.5x the sample bytes to read.
    print(f"one whole signal, velmora: BDF {bdf_one * 1e3:.2f} ms / EDF {edf_one * 1e3:.2f} ms"
          f" = {bdf_one / edf_one:.2f}")
    checks = [
        (f"whole-file read_page {page_ratio:.2f}x numpy (bar 1.0x)", page_ratio <= 1.0),
        (f"one whole signal {signal_ratio:.2f}x numpy (bar 1.2x)", signal_ratio <= 1.2),
        (f"open time 4x file / 1x file = {growth:.2f} (bar: does not grow, < 1.5)", growth < 1.5),
    ]
    if ("BDF one whole signal", "edfio") in seconds:
        ahead = seconds["BDF one whole signal", "edfio"] / bdf_one
        checks.append((f"one whole BDF signal {ahead:.2f}x faster than edfio (bar 2.0x)",
                       ahead >= 2.0))
    if ("whole file as an MNE Raw", "velmora to_mne") in seconds:
        mine = seconds["whole file as an MNE Raw", "velmora to_mne"]
        theirs = seconds["whole file as an MNE Raw", "mne read_raw_edf"]
        print(f"whole file as an MNE Raw: velmora.to_mne {mine * 1e3:.0f} ms, "
              f"mne.io.read_raw_edf(preload=True) {theirs * 1e3:.0f} ms: {theirs / mine:.2f}x faster")
    print(f"\none whole signal ({HOUR * RATE} samples), every way of reading it:")
    for name, t in path_times.items():
        print(f"  {name:<18} {t * 1e3:8.2f} ms {t / path_times['read_at']:6.2f}x read_at")
    print(f"  to_numpy loop over {SIGNALS} signals {loop_all * 1e3:.1f} ms, read_page "
          f"{page_all * 1e3:.1f} ms: {loop_all / page_all:.2f}x")
    for name in ("to_numpy", "s[:]", "to_digital", "times"):
        ratio = path_times[name] / path_times["read_at"]
        checks.append((f"{name} {ratio:.2f}x read_at (bar 1.3x)", ratio <= 1.3))
    checks.append((f"to_numpy loop {loop_all / page_all:.2f}x read_page (bar 2.0x)",
                   loop_all / page_all <= 2.0))
    stepped = path_times["s[::2]"] / path_times["to_numpy()[::2]"]
    checks.append((f"s[::2] {stepped:.2f}x to_numpy()[::2] (bar 1.0x)", stepped <= 1.0))
    out_rows: list[str] = []
    out_loops(hour, out_rows, checks)
    print("\nreads into reused arrays (out=), each against its floor and peers of this run:")
    for line in out_rows:
        print(line)
    print()
    for text, ok in checks:
        print(("PASS " if ok else "FAIL ") + text)
    return 0 if all(ok for _, ok in checks) else 1


if __name__ == "__main__":
    sys.exit(main())
