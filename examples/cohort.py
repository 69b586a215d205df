"""Band power per channel over a folder of recordings, computed on a local Dask cluster and
written to a Parquet table: one row per recording and channel, one column per band.

    pip install 'velmora[cohort]'
    python examples/cohort.py FOLDER [--out band_power.parquet] [--workers 2]

Recordings that cannot be read are listed and left out of the table. On a cluster of many
machines, only the `Client` changes (see the README's "Cohorts" section).
"""

from __future__ import annotations

import argparse
import inspect
import sys
from pathlib import Path
from typing import Any

import numpy as np
import numpy.typing as npt
import pandas as pd  # type: ignore[import-untyped]
from distributed import Client, LocalCluster

import velmora
from velmora import cohort

# The classic EEG bands, in Hz: [low, high).
BANDS = {"delta": (0.5, 4.0), "theta": (4.0, 8.0), "alpha": (8.0, 12.0), "sigma": (12.0, 16.0),
         "beta": (16.0, 30.0)}
EPOCH = 4.0  # seconds per spectrum averaged (Welch's method without overlap)
# The epochs go through the FFT a block at a time, through two scratch arrays of under 128 KiB
# shared by the signals of a recording; a velmora signal reads each block straight into the
# first. Whole-signal arrays would be fresh memory, faulted in page by page, on every signal;
# on Dask workers so would any temporary made per block (the nanny sets MALLOC_TRIM_THRESHOLD_,
# so glibc hands freed memory at the top of its heap back at once).
BLOCK_BYTES = 120 * 1024
RFFT_TAKES_OUT = "out" in inspect.signature(np.fft.rfft).parameters  # numpy 2.0 and later


Scratch = dict[int, tuple[npt.NDArray[np.float64], npt.NDArray[np.complex128]]]


def band_powers(x: npt.NDArray[np.float64] | velmora.Signal, rate: float,
                scratch: Scratch | None = None) -> dict[str, float]:
    """Absolute power per band (unit squared) of one signal, an array or a velmora signal: the
    mean periodogram of its Hann-windowed epochs, summed over each band. Bands above the
    Nyquist frequency get 0. `scratch` keeps the work arrays for the next signal."""
    n = int(round(EPOCH * rate))
    epochs = len(x) // n if n >= 2 else 0
    if epochs == 0:
        return {band: float("nan") for band in BANDS}
    # The periodic Hann window leaks a constant offset into the first frequency bin only, and
    # every band starts above it (4-s epochs: bins of 0.25 Hz): no need to remove the mean.
    window = np.hanning(n + 1)[:-1]
    per_block = max(1, min(epochs, BLOCK_BYTES // (8 * (n + 2))))  # n/2 + 1 complex bins
    scratch = {} if scratch is None else scratch
    if n not in scratch or len(scratch[n][0]) < per_block:
        scratch[n] = (np.empty((per_block, n)), np.empty((per_block, n // 2 + 1), np.complex128))
    windowed, spectra = scratch[n]
    sums = np.zeros(n + 2)  # re^2 and im^2 of every bin, interleaved
    for first in range(0, epochs, per_block):
        k = min(per_block, epochs - first)
        block = windowed[:k]
        if isinstance(x, np.ndarray):
            np.multiply(x[first * n : (first + k) * n].reshape(k, n), window, out=block)
        else:
            x.read_physical(first * n, (first + k) * n, out=block.reshape(-1))
            block *= window
        if RFFT_TAKES_OUT:
            spec = np.fft.rfft(block, axis=1, out=spectra[:k])
        else:
            spec = np.fft.rfft(block, axis=1)
        parts = spec.view(np.float64)
        sums += np.einsum("ij,ij->j", parts, parts)  # summed over the epochs, no temporary
    psd = sums[0::2] + sums[1::2]
    psd /= epochs * rate * float(window @ window)
    psd[1 : n // 2 + (n % 2)] *= 2  # one-sided: every bin but DC (and Nyquist) counts twice
    freqs = np.fft.rfftfreq(n, 1.0 / rate)
    return {band: float(psd[(freqs >= lo) & (freqs < hi)].sum() * rate / n)
            for band, (lo, hi) in BANDS.items()}


def band_power(f: velmora.EdfFile) -> list[dict[str, Any]]:
    """One row per ordinary signal of an open recording; runs on the workers."""
    rows = []
    scratch: Scratch = {}
    for i in f.ordinary_signal_indices():
        s = f.signal(i)
        rows.append({"channel": s.label, "unit": s.physical_dimension,
                     "sample_rate": s.sample_rate, **band_powers(s, s.sample_rate, scratch)})
    return rows


def main() -> int:
    parser = argparse.ArgumentParser(description="Band power per channel over a folder, into Parquet.")
    parser.add_argument("folder", type=Path)
    parser.add_argument("--out", type=Path, default=Path("band_power.parquet"))
    parser.add_argument("--workers", type=int, default=2, help="worker processes")
    args = parser.parse_args()
    paths = sorted(p for p in args.folder.rglob("*") if p.suffix.lower() in (".edf", ".bdf"))

    # Process workers with one thread each: a velmora call keeps the interpreter lock, and
    # decodes in parallel inside.
    cluster = LocalCluster(n_workers=args.workers, threads_per_worker=1)  # type: ignore[no-untyped-call]
    with cluster, Client(cluster) as client:  # type: ignore[no-untyped-call]
        print(f"dashboard: {client.dashboard_link}")
        results = cohort.map(band_power, paths, client)

    table = []
    for path, result in zip(paths, results):
        if isinstance(result, cohort.Failed):
            print(f"skipped {result.path}: {result.error}", file=sys.stderr)
            continue
        table += [{"path": str(path), **row} for row in result]
    pd.DataFrame(table).to_parquet(args.out, index=False)
    print(f"wrote {args.out}: {len(table)} channels of "
          f"{len(paths) - sum(isinstance(r, cohort.Failed) for r in results)} recordings")
    return 0


if __name__ == "__main__":
    sys.exit(main())
