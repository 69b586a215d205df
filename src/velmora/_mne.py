"""Hand-over to MNE-Python: a recording as the `mne.io.RawArray` that `mne.io.read_raw_edf(path,
preload=True)` would give, read by velmora."""

from __future__ import annotations

import datetime
import os
from typing import Any

import numpy as np

import velmora
from velmora._select import Signals, signal_indices

# MNE's reader scales these physical dimensions to volts and takes every other one as it is.
VOLTS = {"uV": 1e-6, "\u00b5V": 1e-6, "\u03bcV": 1e-6, "mV": 1e-3}

# Labels MNE's reader types as a stimulus channel (case-insensitive), and the bits it keeps of
# such a channel's values.
STIM_LABELS = ("status", "trigger")
STIM_MASK = 2**17 - 1


# MNE has no type information: the result is typed Any, an mne.io.RawArray.
def to_mne(src: Any, *, signals: Signals = None) -> Any:
    """The recording as an `mne.io.RawArray`, to use where `mne.io.read_raw_edf(path,
    preload=True)` stood.

    `src` is an open `velmora.EdfFile` (left open) or anything `velmora.EdfFile` opens, such as
    a path. `signals` picks signals by index or label (default: every ordinary signal).

    As MNE's reader gives it: channels named by their labels in file order, repeated labels
    numbered ("EEG-0", "EEG-1"), all typed "eeg" except a "Status" or "Trigger" channel, typed
    "stim"; values in volts where the unit is uV or mV, as stored otherwise; signals of lower
    rates resampled to the highest rate with MNE's own FFT resampler (a stimulus channel held
    sample by sample instead); `meas_date` the start in UTC; the annotations as
    `mne.Annotations`. The records of an EDF+D file follow each other without their gaps, as in
    MNE. A recording without an ordinary signal, such as a hypnogram, raises ValueError: its
    content is its annotations.
    """
    try:
        import mne  # type: ignore[import-untyped]
    except ImportError as exc:
        raise ImportError(
            "velmora.to_mne needs MNE-Python: pip install 'velmora[mne]'"
        ) from exc
    if isinstance(src, velmora.EdfFile):
        if src.closed:
            raise ValueError("the EdfFile is closed: pass an open one, or its path")
        return _raw(mne, src, signals)
    with velmora.EdfFile(os.fspath(src) if isinstance(src, os.PathLike) else src) as f:
        return _raw(mne, f, signals)


def _unique(names: list[str]) -> list[str]:
    """Distinct channel names as MNE's reader makes them: every holder of a repeated name gets
    "-0", "-1", ... (or a letter where that name is taken)."""
    out = list(names)
    for stem in sorted({n for n in names if names.count(n) > 1}):
        for k, i in enumerate(j for j, n in enumerate(names) if n == stem):
            for suffix in (str(k), *"abcdefghijklmnopqrstuvwxyz"):
                if f"{stem}-{suffix}" not in out:
                    out[i] = f"{stem}-{suffix}"
                    break
    return out


def _hold(x: np.ndarray[Any, Any], per_record: int, target: int) -> np.ndarray[Any, Any]:
    """Each record's samples held until the next, `target` samples a record: the zero-order
    interpolation MNE applies to a stimulus channel. The sample each output takes is found by
    the same interpolation over sample numbers, so that the times that fall on a boundary (in
    floating point) pick the sample MNE picks."""
    from scipy.interpolate import interp1d  # type: ignore[import-untyped]

    old = np.linspace(0, 1, per_record + 1, True)
    new = np.linspace(0, 1, target, False)
    pick = interp1d(old, np.arange(per_record + 1.0), kind="zero")(new).astype(np.intp)
    return x.reshape(-1, per_record)[:, pick].reshape(-1)


def _raw(mne: Any, f: velmora.EdfFile, signals: Signals) -> Any:
    indices = signal_indices(f, signals)
    if f.record_duration <= 0:
        raise ValueError(
            f"the record duration is {f.record_duration:g} s, so the signals have no sample rate"
        )
    sigs = [f.signal(i) for i in indices]
    names = _unique([s.label for s in sigs])
    lowered = [n.lower() for n in names]
    stim = {lowered.index(name) for name in STIM_LABELS if name in lowered}
    timed = [k for k in range(len(sigs)) if k not in stim] or list(range(len(sigs)))
    per_record = max(sigs[k].samples_per_record for k in timed)
    n_times = f.num_records * per_record

    # One parallel read of every signal; slower ones come padded to the longest.
    block = f.proxy_2d(f.signal_group(indices), pad_mode="zero")[:, :]
    data = block if block.shape[1] == n_times else np.zeros((len(sigs), n_times))
    bdf = f.variant.startswith("BDF")
    for k, s in enumerate(sigs):
        x = block[k, : s.num_samples]
        if k in stim:
            # MNE keeps the digital values of a BDF status channel, the physical ones of EDF.
            values = s.to_digital().astype(np.float64) if bdf else x
            if s.samples_per_record == per_record:
                data[k] = values.astype(np.int64) & STIM_MASK
            else:
                data[k] = _hold(values, s.samples_per_record, per_record)
            continue
        scale = VOLTS.get(s.physical_dimension)
        if scale is not None:
            x *= scale
        if s.samples_per_record != per_record:
            data[k] = mne.filter.resample(x, n_times, s.num_samples, npad=0, verbose=False)
        elif data is not block:
            data[k] = x

    types = ["stim" if k in stim else "eeg" for k in range(len(sigs))]
    info = mne.create_info(names, per_record / f.record_duration, types, verbose=False)
    raw = mne.io.RawArray(data, info, verbose=False)
    start = f.start_datetime  # the header's text when its date cannot be read
    if isinstance(start, datetime.datetime):
        raw.set_meas_date(start.replace(tzinfo=datetime.timezone.utc))
    notes = f.annotations
    raw.set_annotations(
        mne.Annotations(
            onset=[a.onset for a in notes],
            duration=[a.duration or 0.0 for a in notes],
            description=[a.text for a in notes],
            orig_time=raw.info["meas_date"],
        )
    )
    return raw
