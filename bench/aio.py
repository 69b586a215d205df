"""asyncio benchmark: 32 read_page awaitables gathered on one file against the same reads done
one after another by the synchronous API, on the one-hour 64-signal 256 Hz EDF+C recording of
bench/read.py, with a heartbeat task measuring how long the event loop ever stalls.

    python bench/aio.py [--keep DIR] [--repeat N]

Bars: the gathered reads take at most 1.3x the sequential ones, and the heartbeat (a 5 ms sleep
in a loop) never waits more than 50 ms between ticks.
"""

from __future__ import annotations

import argparse
import asyncio
import shutil
import statistics
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).parent))

import read as recording  # noqa: E402  the recording and its writer

import velmora  # noqa: E402
from velmora._core import aio  # noqa: E402

READS = 32
WINDOW = 60.0  # seconds per page: 64 x 15360 samples


def windows() -> list[tuple[float, float]]:
    return [(i * 100.0, i * 100.0 + WINDOW) for i in range(READS)]


def sequential(path: str) -> float:
    with velmora.EdfFile(path) as f:
        t0 = time.perf_counter()
        for start, end in windows():
            f.read_page(start, end)
        return time.perf_counter() - t0


async def gathered(path: str) -> tuple[float, float]:
    ticks: list[float] = []

    async def heartbeat() -> None:
        while True:
            ticks.append(time.perf_counter())
            await asyncio.sleep(0.005)

    async with await aio.open(path) as f:
        beat = asyncio.create_task(heartbeat())
        await asyncio.sleep(0.02)
        t0 = time.perf_counter()
        pages = await asyncio.gather(*(f.read_page(s, e) for s, e in windows()))
        elapsed = time.perf_counter() - t0
        await asyncio.sleep(0.02)
        beat.cancel()
    assert len(pages) == READS and all(len(p) == recording.SIGNALS for p in pages)
    return elapsed, float(np.diff(ticks).max())


def run(workdir: Path, repeat: int) -> int:
    path = workdir / "hour.edf"
    if not path.exists():
        recording.write_recording(path, recording.HOUR)
    recording.warm(path)
    sequential(str(path))  # first-use costs: pool start, page cache
    asyncio.run(gathered(str(path)))
    seq, par, stalls = [], [], []
    for _ in range(repeat):  # interleaved, so that drift hits both alike
        seq.append(sequential(str(path)))
        elapsed, stall = asyncio.run(gathered(str(path)))
        par.append(elapsed)
        stalls.append(stall)
    s, p = statistics.median(seq), statistics.median(par)
    print(f"{READS} pages of {WINDOW:g} s x {recording.SIGNALS} signals, median of {repeat}")
    print(f"  sequential, synchronous API : {s * 1e3:8.1f} ms")
    print(f"  gathered awaitables         : {p * 1e3:8.1f} ms  ({p / s:.2f}x, bar 1.30x)")
    print(f"  longest loop stall          : {max(stalls) * 1e3:8.1f} ms  (bar 50 ms)")
    return 0 if p / s <= 1.3 and max(stalls) <= 0.05 else 1


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--keep", type=Path, help="directory for the recording (kept)")
    parser.add_argument("--repeat", type=int, default=7)
    args = parser.parse_args()
    if args.keep:
        args.keep.mkdir(parents=True, exist_ok=True)
        return run(args.keep, args.repeat)
    workdir = Path(tempfile.mkdtemp(prefix="velmora-aio-bench-"))
    try:
        return run(workdir, args.repeat)
    finally:
        shutil.rmtree(workdir, ignore_errors=True)


if __name__ == "__main__":
    raise SystemExit(main())
