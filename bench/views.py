"""Multi-signal views benchmark: Proxy2D windows and whole-file Proxy3D blocks against the page
reads they stand in for, on a 64-signal 256 Hz EDF+C recording with a warm page cache.

    python bench/views.py [--records N] [--keep DIR]

Prints medians and ratios against baselines measured in the same run (the machine is shared, so
absolute times drift; ratios do not). Bars: a 2 s window of all 64 channels through
`Proxy2D[:, a:b]` takes at most 1.2x `read_page` of the same window; a whole-file
`Proxy3D[:, :, :]` at most 1.5x a whole-file `read_page` plus interleaving its arrays into
records x channels x samples. The stride view (no decoding at all) is shown for reference.
"""

from __future__ import annotations

import argparse
import shutil
import sys
import tempfile
from pathlib import Path

import numpy as np
from numpy.lib.stride_tricks import as_strided

import velmora
from read import RATE, SIGNALS, median_time, warm, write_recording

WINDOW = 2.0  # seconds
WINDOWS = 200


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--records", type=int, default=1200,
                        help="one-second records in the recording (default 1200: 20 minutes)")
    parser.add_argument("--keep", type=Path, help="write the recording here and keep it")
    args = parser.parse_args()
    workdir = args.keep or Path(tempfile.mkdtemp(prefix="velmora-bench-"))
    workdir.mkdir(parents=True, exist_ok=True)
    try:
        return run(workdir, args.records)
    finally:
        if not args.keep:
            shutil.rmtree(workdir, ignore_errors=True)


def interleave(page: list[np.ndarray], records: int) -> np.ndarray:
    """read_page's per-signal arrays as one records x channels x samples array, one copy."""
    out = np.empty((records, len(page), RATE))
    for c, samples in enumerate(page):
        out[:, c, :] = samples.reshape(records, RATE)
    return out


def stride_physical(path: Path, info: dict, gain: np.ndarray, offset: np.ndarray) -> np.ndarray:
    start = info["base_offset"]
    raw = np.memmap(path, dtype="<i2", mode="r", offset=start,
                    shape=((path.stat().st_size - start) // 2,))
    digital = as_strided(raw, shape=info["shape"], writeable=False,
                         strides=(info["record_stride_bytes"], info["channel_stride_bytes"],
                                  info["sample_stride_bytes"]))
    return digital * gain[:, None] + offset[:, None]


def run(workdir: Path, records: int) -> int:
    path = workdir / f"views_{records}.edf"
    if not path.exists():
        print(f"writing {path.name} ({records} records)...", flush=True)
        write_recording(path, records)
    warm(path)
    print(f"recording: {SIGNALS} signals x {RATE} Hz, {records} one-second records, EDF+C, "
          f"{path.stat().st_size / 1e6:.0f} MB; page cache warm\n")

    f = velmora.EdfFile(str(path))
    f.warnings  # the annotation scan is not the subject
    (group,) = f.signal_groups()
    p2 = f.proxy_2d(group)
    p3 = f.proxy_3d(group)
    duration = float(records)
    rng = np.random.default_rng(3)
    starts = [int(t) for t in rng.integers(0, int((duration - WINDOW) * RATE), WINDOWS)]
    n = int(WINDOW * RATE)

    # Correctness first: the views give the page reads' numbers.
    t0 = starts[0] / RATE
    assert np.array_equal(p2[:, starts[0]:starts[0] + n], np.stack(f.read_page(t0, t0 + WINDOW)))
    block = p3[:, :, :]
    assert np.array_equal(block, interleave(f.read_page(0.0, duration), records))
    signals = [f.signal(i) for i in group.indices]
    gain = np.array([(s.physical_max - s.physical_min) / (s.digital_max - s.digital_min)
                     for s in signals])
    offset = np.array([s.physical_min - s.digital_min * g for s, g in zip(signals, gain)])
    info = p3.stride_info()
    assert np.array_equal(stride_physical(path, info, gain, offset), block)
    del block

    rows: list[tuple[str, str, float, float]] = []  # (measure, reader, seconds, baseline)
    window_measure = f"{WINDOWS} random {WINDOW:g} s windows, {SIGNALS} channels"
    page_windows = median_time(
        lambda: [f.read_page(s / RATE, s / RATE + WINDOW) for s in starts], 15)
    proxy_windows = median_time(lambda: [p2[:, s:s + n] for s in starts], 15)
    rows.append((window_measure, "read_page", page_windows, page_windows))
    rows.append((window_measure, "Proxy2D[:, a:b]", proxy_windows, page_windows))

    whole_measure = f"whole file, {SIGNALS} channels as records x channels x samples"
    page_whole = median_time(lambda: interleave(f.read_page(0.0, duration), records), 7)
    page_only = median_time(lambda: f.read_page(0.0, duration), 7)
    proxy_whole = median_time(lambda: p3[:, :, :], 7)
    stride_whole = median_time(lambda: stride_physical(path, info, gain, offset), 7)
    rows.append((whole_measure, "read_page + interleave", page_whole, page_whole))
    rows.append((whole_measure, "read_page alone", page_only, page_whole))
    rows.append((whole_measure, "Proxy3D[:, :, :]", proxy_whole, page_whole))
    rows.append((whole_measure, "stride view, scaled", stride_whole, page_whole))
    f.close()

    print(f"{'measure':<58} {'reader':<24} {'median':>11} {'ratio':>7}")
    for measure, reader, seconds, base in rows:
        print(f"{measure:<58} {reader:<24} {seconds * 1e3:>8.2f} ms {seconds / base:>6.2f}x")
    print()

    window_ratio = proxy_windows / page_windows
    whole_ratio = proxy_whole / page_whole
    checks = [
        (f"Proxy2D window {window_ratio:.2f}x read_page (bar 1.2x)", window_ratio <= 1.2),
        (f"whole-file Proxy3D {whole_ratio:.2f}x read_page + interleave (bar 1.5x)",
         whole_ratio <= 1.5),
    ]
    for text, ok in checks:
        print(("PASS " if ok else "FAIL ") + text)
    return 0 if all(ok for _, ok in checks) else 1


if __name__ == "__main__":
    sys.exit(main())
