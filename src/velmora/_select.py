"""Which signals a Python-level helper (`to_mne`, `velmora.cohort`) reads: indices or labels
as the caller gives them, or every ordinary signal."""

from __future__ import annotations

from collections.abc import Sequence

import velmora

Signals = Sequence[int | str] | int | str | None


def signal_indices(f: velmora.EdfFile, signals: Signals) -> list[int]:
    """File indices of `signals` (an index, a label or a list of them; None for every ordinary
    signal), in the order given. Raises the library's IndexError or KeyError for a signal the
    file lacks, and ValueError for an annotation channel or when nothing is left to read."""
    ordinary = f.ordinary_signal_indices()
    if signals is None:
        if not ordinary:
            raise ValueError(
                "the recording holds no ordinary signal, only annotations (a hypnogram?): "
                "read them with velmora.EdfFile(...).annotations"
            )
        return ordinary
    if isinstance(signals, (str, int)):
        signals = [signals]
    labels = f.signal_labels()
    out = []
    for s in signals:
        f.signal(s)  # the library's error for a signal it does not have
        i = labels.index(s) if isinstance(s, str) else int(s)
        if i not in ordinary:
            raise ValueError(f"signal {s!r} is an annotation channel, which holds no samples")
        out.append(i)
    if not out:
        raise ValueError("signals is empty: name at least one signal")
    return out
