"""Cohort benchmark: `velmora.cohort.scan` and `velmora.cohort.map` over a generated cohort of
recordings (at least 200 files and 1 GB, written with velmora.write_edf into a scratch folder and
deleted afterwards), page cache warm.

    python bench/cohort.py [--files 208] [--minutes 20] [--rounds 5] [--keep DIR]

(a) Header facts: files per second of `scan` without a client, against a plain loop of
    `velmora.inspect` (bar: at least 0.8x of it, taken over the cohort ten times), and against
    opening every file with edfio, pyedflib and MNE (when installed), in the same run.
(b) Band power per channel (the function of examples/cohort.py): `map` on a local cluster of two
    worker processes against a plain loop in one process (bar: at least 1.7x faster), and against
    the same cluster reading with MNE (bar: velmora at least 3x faster). Beside them, the floor
    of any engine: the plain loop over half the files in each of two forked processes, no Dask.

Every measure is taken in turn with the others, round after round; medians are reported, as
ratios against a baseline of the same run (the machine is shared, absolute times drift).

The workers run with Dask's defaults, as users get them: the nanny starts each one with
MALLOC_TRIM_THRESHOLD_=65536, which fixes glibc's thresholds, so that every large temporary is a
fresh mapping faulted in page by page. The example's band power makes none (it works in blocks
through small arrays it reuses); `read only` reads whole signals into new arrays, and shows what
that costs a worker where page faults are dear (a nested VM).
"""

from __future__ import annotations

import argparse
import os
import datetime
import importlib.util
import multiprocessing
import shutil
import statistics
import sys
import tempfile
import time
import warnings
from collections.abc import Callable
from pathlib import Path
from typing import Any

import numpy as np

import velmora
from velmora import cohort

def load_example() -> Any:
    """examples/cohort.py as a module whose functions travel to the workers by value."""
    import cloudpickle

    path = Path(__file__).parents[1] / "examples" / "cohort.py"
    spec = importlib.util.spec_from_file_location("velmora_cohort_example", path)
    assert spec is not None and spec.loader is not None
    module = importlib.util.module_from_spec(spec)
    sys.modules[spec.name] = module
    spec.loader.exec_module(module)
    cloudpickle.register_pickle_by_value(module)
    return module


example = load_example()
band_power, band_powers = example.band_power, example.band_powers  # the example's own functions

RATE = 256
SIGNALS = 10
EPOCH = 30  # seconds between the sleep-stage annotations of the EDF+C half


# ---- the cohort -------------------------------------------------------------------------------

def write_cohort(folder: Path, files: int, minutes: int) -> list[Path]:
    """Half plain EDF, half EDF+C with an annotation per 30-s epoch; every signal 256 Hz, each
    file its own mix of noise and a 10 Hz rhythm, so that band powers differ."""
    seconds = minutes * 60
    rng = np.random.default_rng(7)
    t = np.arange(seconds * RATE) / RATE
    noise = [rng.normal(0.0, 20.0, seconds * RATE) for _ in range(SIGNALS)]
    alpha = np.sin(2 * np.pi * 10.0 * t)
    signals = [velmora.WriterSignal(f"EEG {k:02d}", "uV", -500.0, 500.0, -32768, 32767, RATE)
               for k in range(SIGNALS)]
    paths = []
    for n in range(files):
        plus = n % 2 == 1
        data = [np.roll(noise[(k + n) % SIGNALS], n * 97) + (5 + n % 17) * alpha
                for k in range(SIGNALS)]
        notes = ([velmora.Annotation(float(e), f"Sleep stage {'W123R'[(e // EPOCH) % 5]}",
                                     float(EPOCH)) for e in range(0, seconds, EPOCH)]
                 if plus else None)
        path = folder / f"night{n:04d}.edf"
        velmora.write_edf(str(path), variant="EDF+C" if plus else "EDF", record_duration=1.0,
                          signals=signals, data=data, annotations=notes,
                          start_datetime=datetime.datetime(2024, 1, 1, 22, 0, 0))
        paths.append(path)
    return paths


def warm(paths: list[Path]) -> None:
    for p in paths:
        with open(p, "rb") as f:
            while f.read(1 << 24):
                pass


# ---- timing -----------------------------------------------------------------------------------

def machine() -> str:
    """The load this run shared the machine with: on a busy machine, processes of one session
    share one slice of the CPU, so that parallel speedups cannot show."""
    load = Path("/proc/loadavg").read_text().split()[:3]
    try:
        pressure = Path("/proc/pressure/cpu").read_text().split()[2]  # some avg10= avg60=
    except (OSError, IndexError):
        pressure = "avg60=?"
    return f"load average {' '.join(load)} on {os.cpu_count()} cores, CPU pressure {pressure}%"


def interleaved(fns: dict[str, Callable[[], Any]], rounds: int) -> dict[str, float]:
    """Median seconds of each function, all taken in turn in every round."""
    times: dict[str, list[float]] = {name: [] for name in fns}
    for _ in range(rounds):
        for name, fn in fns.items():
            t0 = time.perf_counter()
            fn()
            times[name].append(time.perf_counter() - t0)
    return {name: statistics.median(t) for name, t in times.items()}


# ---- (a) header facts -------------------------------------------------------------------------

def header_readers(paths: list[str]) -> dict[str, Callable[[], Any]]:
    fns: dict[str, Callable[[], Any]] = {
        "velmora.inspect loop": lambda: [velmora.inspect(p) for p in paths],
        "cohort.scan": lambda: cohort.scan(paths),
    }
    try:
        import edfio

        fns["edfio read_edf (lazy)"] = lambda: [edfio.read_edf(p, lazy_load_data=True)
                                                for p in paths]
    except ImportError:
        print("(edfio not installed: skipped)")
    try:
        import pyedflib

        fns["pyedflib EdfReader"] = lambda: [pyedflib.EdfReader(p).close() for p in paths]
    except ImportError:
        print("(pyedflib not installed: skipped)")
    try:
        import mne

        fns["mne read_raw_edf (no preload)"] = lambda: [
            mne.io.read_raw_edf(p, preload=False, verbose="error") for p in paths]
    except ImportError:
        print("(mne not installed: skipped)")
    return fns


# ---- (b) band power ---------------------------------------------------------------------------

def mne_band_power(path: str) -> list[dict[str, Any]]:
    """band_power of examples/cohort.py with MNE as the reader: the powers of the values in
    volts, given in uV^2 as velmora's are."""
    import mne

    raw = mne.io.read_raw_edf(path, preload=True, verbose="error")
    rate = raw.info["sfreq"]
    rows = []
    for name, x in zip(raw.ch_names, raw.get_data()):
        powers = {band: p * 1e12 for band, p in band_powers(x, rate).items()}
        rows.append({"channel": name, "unit": "uV", "sample_rate": rate, **powers})
    return rows


def read_only(f: velmora.EdfFile) -> list[float]:
    """Every sample of every signal read, the first of each returned."""
    return [float(x[0]) for x in f.read_page(0.0, f.duration)]


def mne_read_only(path: str) -> list[float]:
    import mne

    raw = mne.io.read_raw_edf(path, preload=True, verbose="error")
    return [float(x[0]) * 1e6 for x in raw.get_data()]


def plain_loop(paths: list[str]) -> list[Any]:
    out = []
    for p in paths:
        with velmora.EdfFile(p) as f:
            out.append(band_power(f))
    return out


def two_plain_processes(pool: Any, paths: list[str]) -> list[Any]:
    """The plain loop split over two forked processes, every other file each: what two processes
    gain on this machine with no engine at all, and the same allocator settings as the loop."""
    halves = pool.map(plain_loop, [paths[0::2], paths[1::2]], chunksize=1)
    out: list[Any] = [None] * len(paths)
    out[0::2], out[1::2] = halves
    return out


def same_powers(a: list[list[dict[str, Any]]], b: list[list[dict[str, Any]]]) -> bool:
    bands = ["delta", "theta", "alpha", "sigma", "beta"]
    x = np.array([[row[k] for k in bands] for rows in a for row in rows])
    y = np.array([[row[k] for k in bands] for rows in b for row in rows])
    return x.shape == y.shape and bool(np.allclose(x, y, rtol=1e-9, atol=0))


# ---- main -------------------------------------------------------------------------------------

def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--files", type=int, default=208)
    parser.add_argument("--minutes", type=int, default=20, help="length of each recording")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--keep", type=Path, help="write the cohort here and keep it")
    args = parser.parse_args()
    folder = args.keep or Path(tempfile.mkdtemp(prefix="velmora-cohort-"))
    folder.mkdir(parents=True, exist_ok=True)
    try:
        return run(folder, args.files, args.minutes, args.rounds)
    finally:
        if not args.keep:
            shutil.rmtree(folder, ignore_errors=True)


def run(folder: Path, files: int, minutes: int, rounds: int) -> int:
    paths = sorted(folder.glob("night*.edf"))
    if len(paths) != files:
        print(f"writing {files} recordings of {minutes} minutes...", flush=True)
        t0 = time.perf_counter()
        paths = write_cohort(folder, files, minutes)
        print(f"  written in {time.perf_counter() - t0:.1f} s")
    warm(paths)
    size = sum(p.stat().st_size for p in paths)
    names = [str(p) for p in paths]
    print(f"cohort: {len(paths)} recordings ({SIGNALS} signals x {RATE} Hz, {minutes} min; half "
          f"EDF, half EDF+C with annotations), {size / 1e9:.2f} GB; page cache warm")
    print(f"machine at the start: {machine()}\n")
    checks = []

    # (a) Header facts.
    table = cohort.scan(names)
    assert table["error"].isna().all() and (table["num_records"] == minutes * 60).all()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")  # peers' remarks on the headers
        heads = interleaved(header_readers(names), rounds)
    base = heads["velmora.inspect loop"]
    print(f"(a) header facts of {len(names)} files, median of {rounds} rounds")
    print(f"    {'reader':<32} {'files/s':>10} {'vs inspect loop':>16}")
    for name, seconds in heads.items():
        print(f"    {name:<32} {len(names) / seconds:>10.0f} {base / seconds:>15.2f}x")
    # The bar on a steadier measure: a scan of the cohort takes a few milliseconds, in which the
    # frame's fixed cost (about 0.25 ms) and the timer's noise weigh; cohorts hold thousands.
    many, steady_rounds = names * 10, max(rounds, 15)
    steady = interleaved({"velmora.inspect loop": lambda: [velmora.inspect(p) for p in many],
                          "cohort.scan": lambda: cohort.scan(many)}, steady_rounds)
    ratio = steady["velmora.inspect loop"] / steady["cohort.scan"]
    print(f"    over the cohort ten times ({len(many)} headers), median of {steady_rounds} "
          f"rounds: inspect loop {len(many) / steady['velmora.inspect loop']:.0f} files/s, "
          f"scan {len(many) / steady['cohort.scan']:.0f} files/s")
    checks.append((f"scan without a client {ratio:.2f}x the files/s of an inspect loop, "
                   f"{len(many)} headers (bar 0.8x)", ratio >= 0.8))

    # (b) Band power on a local cluster of two worker processes; and reading alone, which is
    # what the two readers differ in.
    import dask.bag as db
    from distributed import Client, LocalCluster

    # Forked before the cluster starts its threads.
    with multiprocessing.get_context("fork").Pool(2) as pool, \
            LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                         dashboard_address=":0") as cluster, Client(cluster) as client:
        def velmora_cluster(fn: Callable[[velmora.EdfFile], Any]) -> list[Any]:
            return cohort.map(fn, names, client, on_error="raise", progress=False)

        def mne_cluster(fn: Callable[[str], Any]) -> list[Any]:
            # The same batching as map's default: four tasks per worker thread.
            bag = db.from_sequence(names, npartitions=8).map(fn)
            return list(client.compute(bag).result())

        # Untimed: imports and first use on the workers; and the same numbers every way.
        reference = plain_loop(names)
        assert velmora_cluster(band_power) == reference
        assert two_plain_processes(pool, names) == reference
        have_mne = True
        try:
            assert np.allclose(velmora_cluster(read_only), mne_cluster(mne_read_only),
                               rtol=1e-12, atol=0)
            assert same_powers(mne_cluster(mne_band_power), reference), "MNE's powers differ"
        except ImportError:
            have_mne = False
            print("(mne not installed: its cluster runs skipped)")
        fns: dict[str, Callable[[], Any]] = {
            "plain loop, 1 process": lambda: plain_loop(names),
            "cohort.map, 2 processes": lambda: velmora_cluster(band_power),
            "floor: 2 forked plain loops": lambda: two_plain_processes(pool, names),
        }
        if have_mne:
            fns["MNE reader, 2 processes"] = lambda: mne_cluster(mne_band_power)
            fns["read only: cohort.map"] = lambda: velmora_cluster(read_only)
            fns["read only: MNE reader"] = lambda: mne_cluster(mne_read_only)
        maps = interleaved(fns, rounds)
    base = maps["plain loop, 1 process"]
    print(f"\n(b) band power of every channel, {len(names)} files, median of {rounds} rounds")
    print(f"    {'run':<32} {'seconds':>10} {'files/s':>10} {'vs plain loop':>14}")
    for name, seconds in maps.items():
        print(f"    {name:<32} {seconds:>10.2f} {len(names) / seconds:>10.1f} "
              f"{base / seconds:>13.2f}x")
    speedup = base / maps["cohort.map, 2 processes"]
    floor = base / maps["floor: 2 forked plain loops"]
    checks.append((f"cohort.map on 2 processes {speedup:.2f}x faster than the plain loop "
                   f"(bar 1.7x; two plain processes without an engine: {floor:.2f}x)",
                   speedup >= 1.7))
    if have_mne:
        ahead = maps["MNE reader, 2 processes"] / maps["cohort.map, 2 processes"]
        checks.append((f"velmora {ahead:.2f}x faster than MNE on the same cluster (bar 3.0x)",
                       ahead >= 3.0))
        reading = maps["read only: MNE reader"] / maps["read only: cohort.map"]
        print(f"    reading alone, velmora {reading:.2f}x faster than MNE on the same cluster")

    print(f"\nmachine at the end: {machine()}")
    for text, ok in checks:
        print(("PASS " if ok else "FAIL ") + text)
    return 0 if all(ok for _, ok in checks) else 1


if __name__ == "__main__":
    sys.exit(main())
