"""Hand a recording to MNE-Python, for users who already work there: an `mne.io.RawArray` as
`mne.io.read_raw_edf(path, preload=True)` would give it (every channel, lower rates resampled to
the highest, values in volts, the annotations and the start time), read by velmora.

    python examples/to_mne.py RECORDING
"""

from __future__ import annotations

import argparse

import velmora


def main() -> None:
    parser = argparse.ArgumentParser(description="Hand a recording to MNE-Python as a RawArray.")
    parser.add_argument("recording")
    args = parser.parse_args()
    raw = velmora.to_mne(args.recording)
    print(raw)
    print(dict(zip(raw.ch_names, raw.get_channel_types())))
    print(raw.annotations)


if __name__ == "__main__":
    main()
