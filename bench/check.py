"""Checking many recordings: `velmora check` over a folder of 1,000 generated recordings, next
to a Python loop over the same files that only opens each one with edfio and with pyedflib.

    python bench/check.py [--files N] [--repeat N] [--dir DIR]

The recordings are EDF+C, 4 signals (256, 256, 128 and 1 Hz) and an annotation channel with a
few annotations, 60 records of 1 s (about 80 kB each), written once by velmora.write_edf.
`velmora check` runs as a user runs it: the installed command in a child process (start-up
included), as it runs by default (16 files open at once, their annotation scans side by side)
and with one file at a time (-j 1). The
peers run in a child process too, so every contender pays for its own interpreter and imports.
Contenders take turns, round robin, with the files in the page cache; the table gives median
files per second and each contender's speed relative to `velmora check -j 1`.
"""

from __future__ import annotations

import argparse
import datetime
import shutil
import statistics
import subprocess
import sys
import tempfile
import textwrap
import time
from pathlib import Path

import numpy as np

import velmora

RECORDS = 60
RATES = (256, 256, 128, 1)


def generate(folder: Path, count: int) -> None:
    rng = np.random.default_rng(3)
    signals = [velmora.WriterSignal(f"EEG {i}", "uV", -500.0, 500.0, -32768, 32767, rate)
               for i, rate in enumerate(RATES)]
    for n in range(count):
        data = [rng.uniform(-400.0, 400.0, rate * RECORDS) for rate in RATES]
        notes = [velmora.Annotation(t + 0.25, "Arousal", 3.0) for t in range(5, RECORDS, 20)]
        velmora.write_edf(str(folder / f"rec{n:04d}.edf"), variant="EDF+C", record_duration=1.0,
                          signals=signals, data=data, annotations=notes,
                          start_datetime=datetime.datetime(2002, 3, 2, 22, 15, 0),
                          patient_id=f"P{n:04d} F 02-MAY-1951 X",
                          recording_id="Startdate 02-MAR-2002 X X X")


def peer_loop(opener: str) -> str:
    return textwrap.dedent(f"""
        import os, sys
        folder = sys.argv[1]
        for name in sorted(os.listdir(folder)):
            path = os.path.join(folder, name)
            {opener}
        """)


PEERS = {
    "edfio, open each (lazy)": peer_loop("import edfio; edfio.read_edf(path, lazy_load_data=True)"),
    "pyedflib, open each": peer_loop("import pyedflib; pyedflib.EdfReader(path).close()"),
}


def available(module: str) -> bool:
    done = subprocess.run([sys.executable, "-c", f"import {module}"], capture_output=True)
    return done.returncode == 0


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--files", type=int, default=1000)
    parser.add_argument("--repeat", type=int, default=5)
    parser.add_argument("--dir", type=Path, default=None, help="scratch folder (default: a temporary one)")
    options = parser.parse_args()
    scratch = Path(tempfile.mkdtemp(prefix="velmora-check-", dir=options.dir))
    try:
        folder = scratch / "recordings"
        folder.mkdir()
        t0 = time.perf_counter()
        generate(folder, options.files)
        print(f"{options.files} recordings written in {time.perf_counter() - t0:.1f} s, "
              f"{sum(p.stat().st_size for p in folder.iterdir()) / 1e6:.0f} MB")

        contenders = {
            "velmora check": [sys.executable, "-m", "velmora", "check", "-q", str(folder)],
            "velmora check -j 1": [sys.executable, "-m", "velmora", "check", "-q", "-j", "1",
                                   str(folder)],
        }
        for name, code in PEERS.items():
            if available(name.split(",")[0]):
                contenders[name] = [sys.executable, "-c", code, str(folder)]
            else:
                print(f"({name}: not installed, skipped)")

        # Once each first: every file in the page cache, every import warm; and a sanity check
        # that the folder is clean in velmora's eyes.
        for name, command in contenders.items():
            done = subprocess.run(command, capture_output=True, text=True)
            if done.returncode != 0:
                raise SystemExit(f"{name} failed ({done.returncode}): {done.stdout[-500:]}{done.stderr[-500:]}")
        times: dict[str, list[float]] = {name: [] for name in contenders}
        for _ in range(options.repeat):
            for name, command in contenders.items():
                t0 = time.perf_counter()
                subprocess.run(command, check=True, capture_output=True)
                times[name].append(time.perf_counter() - t0)

        base = statistics.median(times["velmora check -j 1"])
        print(f"\n{'contender':34} {'median s':>9} {'files/s':>9} {'vs check -j 1':>14}")
        for name, runs in times.items():
            median = statistics.median(runs)
            print(f"{name:34} {median:9.2f} {options.files / median:9.0f} {base / median:13.2f}x")
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    main()
