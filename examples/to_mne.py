"""Hand a recording to MNE-Python, for users who already work there: the signals of one sample
rate as an `mne.io.RawArray` in volts, with the recording's annotations and start time.

    python examples/to_mne.py RECORDING

MNE holds one sample rate per Raw object: this takes the rate most signals share (say so if you
want another) and leaves the others out. An EDF+D recording becomes one contiguous Raw, its gaps
closed, as MNE reads such files itself.
"""

from __future__ import annotations

import argparse
import datetime
from collections import Counter
from typing import Any

import mne  # type: ignore[import-untyped]
import numpy as np

import velmora

# Physical units as EDF headers spell them, and what one of each is in volts.
VOLTS_PER_UNIT = {"V": 1.0, "mV": 1e-3, "uV": 1e-6, "µV": 1e-6, "μV": 1e-6, "nV": 1e-9}

# Channel types MNE knows, guessed from the customary label prefixes.
TYPE_BY_PREFIX = {"EEG": "eeg", "EOG": "eog", "EMG": "emg", "ECG": "ecg", "EKG": "ecg"}


def channel_type(label: str, unit: str) -> str:
    prefix = label.strip().split(" ")[0].upper()
    if prefix in TYPE_BY_PREFIX and unit in VOLTS_PER_UNIT:
        return TYPE_BY_PREFIX[prefix]
    return "misc"


def unique_names(labels: list[str]) -> list[str]:
    """MNE needs distinct channel names; EDF labels need not be."""
    seen: Counter[str] = Counter()
    names = []
    for label in labels:
        seen[label] += 1
        names.append(label if seen[label] == 1 else f"{label}-{seen[label]}")
    return names


def to_raw(path: str, rate: float | None = None) -> mne.io.RawArray:
    with velmora.EdfFile(path) as f:
        signals = [f.signal(i) for i in f.ordinary_signal_indices()]
        if not signals:
            raise ValueError(f"{path} has no signals to hand over")
        if rate is None:
            rate = Counter(s.sample_rate for s in signals).most_common(1)[0][0]
        chosen = [s for s in signals if s.sample_rate == rate]
        data = np.vstack([s.to_numpy() * VOLTS_PER_UNIT.get(s.physical_dimension, 1.0)
                          for s in chosen])
        # MNE takes one type per channel, though its annotation names a single str.
        types: Any = [channel_type(s.label, s.physical_dimension) for s in chosen]
        info = mne.create_info(unique_names([s.label for s in chosen]), sfreq=rate, ch_types=types)
        raw = mne.io.RawArray(data, info, verbose=False)
        notes = f.annotations
        start = f.start_datetime  # a str when the header's date cannot be read
        if isinstance(start, datetime.datetime):
            raw.set_meas_date(start.replace(tzinfo=datetime.timezone.utc))
        raw.set_annotations(
            mne.Annotations(
                onset=[a.onset for a in notes],
                duration=[a.duration or 0.0 for a in notes],
                description=[a.text for a in notes],
                orig_time=raw.info["meas_date"],
            )
        )
    return raw


def main() -> None:
    parser = argparse.ArgumentParser(description="Hand a recording to MNE-Python as a RawArray.")
    parser.add_argument("recording")
    parser.add_argument("--rate", type=float, default=None, help="sample rate of the signals to take")
    args = parser.parse_args()
    raw = to_raw(args.recording, args.rate)
    print(raw)
    print(raw.annotations)


if __name__ == "__main__":
    main()
