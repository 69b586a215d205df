"""`velmora plot FILE --start S --end E -o page.png`: one page of a recording as a picture."""

from __future__ import annotations

import argparse
import os
import sys

import numpy as np

import velmora
from velmora.cli._common import UsageError, atomic_output, each_file, error_line, record_onsets

NAME = "plot"
HELP = "draw a page of a recording into an image file (needs matplotlib)"
DESCRIPTION = """\
Draw the signals of FILE from --start to --end seconds, one trace each, stacked, with the
annotations of the window as marks, into the image OUT (PNG, SVG, PDF: matplotlib picks the
format from the name). In EDF+D and BDF+D files traces follow the records' true onsets, so gaps
show as gaps.

Needs matplotlib: pip install 'velmora[plot]'.

Exit status: 0 when OUT was written, 1 otherwise."""

MISSING = "plot needs matplotlib, which is not installed; install it with: pip install 'velmora[plot]'"


def add_arguments(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("file", metavar="FILE", help="the recording")
    parser.add_argument("--start", type=float, default=0.0, metavar="S",
                        help="start of the page in seconds (default 0)")
    parser.add_argument("--end", type=float, default=None, metavar="E",
                        help="end of the page in seconds (default: start + 30)")
    parser.add_argument("-o", "--output", required=True, metavar="OUT", help="image file to write")
    parser.add_argument("--signals", nargs="+", metavar="SIGNAL",
                        help="labels or indices of the signals to draw (default: all)")


def _select(f: velmora.EdfFile, wanted: list[str] | None) -> list[int]:
    if not wanted:
        return f.ordinary_signal_indices()
    labels = f.signal_labels()
    chosen = []
    for w in wanted:
        if w in labels:
            chosen.append(labels.index(w))
        elif w.isdigit() and int(w) < f.num_signals:
            chosen.append(int(w))
        else:
            raise KeyError(f"no signal with label or index {w!r}")
    return chosen


def _traces(f: velmora.EdfFile, indices: list[int], start: float, end: float
            ) -> list[tuple[np.ndarray, np.ndarray]]:
    """(times, values) of each signal over [start, end). In "+D" files each record is placed at
    its own onset, with a NaN between records that do not touch so that the line breaks."""
    if not f.variant.endswith("+D"):
        pages = f.read_page(start, end, indices)
        out = []
        for i, page in zip(indices, pages):
            rate = f.signal(i).sample_rate
            first = int(start * rate)
            out.append((np.arange(first, first + len(page)) / rate if rate else
                        np.zeros(len(page)), page))
        return out
    onsets = record_onsets(f) or []  # a "+D" file follows its onsets itself
    d = f.record_duration
    records = [r for r, t in enumerate(onsets) if t < end and t + d > start]
    out = []
    for i in indices:
        s = f.signal(i)
        spr, rate = s.samples_per_record, s.sample_rate
        times: list[np.ndarray] = []
        values: list[np.ndarray] = []
        previous = None
        for r in records:
            if previous is not None and onsets[r] > onsets[previous] + d + 1e-9:
                times.append(np.array([np.nan]))
                values.append(np.array([np.nan]))
            previous = r
            times.append(onsets[r] + np.arange(spr) / rate)
            values.append(s[r * spr:(r + 1) * spr])
        t = np.concatenate(times) if times else np.zeros(0)
        v = np.concatenate(values) if values else np.zeros(0)
        keep = np.isnan(t) | ((t >= start) & (t < end))
        out.append((t[keep], v[keep]))
    return out


def draw(path: str, output: str, start: float, end: float, wanted: list[str] | None) -> None:
    import matplotlib

    matplotlib.use("Agg")  # files only: no display needed, none opened
    import matplotlib.pyplot as plt

    with velmora.EdfFile(path) as f:
        indices = _select(f, wanted)
        if not indices:
            raise ValueError("the recording has no signal to draw")
        traces = _traces(f, indices, start, end)
        notes = f.annotations_in_range(start, end)
        labels = [f.signal(i).label for i in indices]
        units = [f.signal(i).physical_dimension for i in indices]
        variant = f.variant
    figure, axes = plt.subplots(figsize=(14, 1.5 + 0.45 * len(indices)), layout="constrained")
    try:
        for row, ((t, v), label, unit) in enumerate(zip(traces, labels, units)):
            # Each trace scaled to its own spread, so quiet and loud channels both show.
            finite = v[np.isfinite(v)]
            centre = float(np.median(finite)) if finite.size else 0.0
            spread = float(np.percentile(np.abs(finite - centre), 99)) if finite.size else 0.0
            scale = 0.45 / spread if spread > 0 else 0.0
            axes.plot(t, -row + (v - centre) * scale, linewidth=0.6, color="black")
        for a in notes:
            axes.axvline(a.onset, color="tab:red", linewidth=0.8, alpha=0.7)
            axes.text(a.onset, 0.75, a.text, color="tab:red", fontsize=7, rotation=0, va="bottom")
        axes.set_yticks([-row for row in range(len(indices))],
                        [f"{label} ({unit})" if unit else label
                         for label, unit in zip(labels, units)])
        axes.set_ylim(-len(indices) + 0.3, 1.3)
        axes.set_xlim(start, end)
        axes.set_xlabel("time (s)")
        axes.set_title(f"{os.path.basename(path)} ({variant}), {start:g} s to {end:g} s")
        kind = os.path.splitext(output)[1][1:].lower() or "png"
        with atomic_output(output) as temporary:
            figure.savefig(temporary, format=kind, dpi=110)
    finally:
        plt.close(figure)


def run(args: argparse.Namespace) -> int:
    end = args.start + 30.0 if args.end is None else args.end
    if not args.start >= 0:
        raise UsageError(f"--start ({args.start:g}) must be 0 or more")
    if not end > args.start:
        raise UsageError(f"--end ({end:g}) must be after --start ({args.start:g})")
    try:
        import matplotlib  # noqa: F401
    except ImportError:
        print(error_line(MISSING), file=sys.stderr)
        return 1
    return each_file([args.file], lambda path: draw(path, args.output, args.start, end, args.signals))
