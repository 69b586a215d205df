"""Draw one page of a recording as a sleep or EEG viewer shows it: a trace per signal, stacked,
with its label and unit, and the page's annotations marked where they fall.

    python examples/plot_page.py RECORDING [--start SECONDS] [--length SECONDS] [--out PAGE.png]
"""

from __future__ import annotations

import argparse

import matplotlib

matplotlib.use("Agg")  # draws to a file; no display needed

import matplotlib.pyplot as plt
import numpy as np

import velmora


def plot_page(path: str, start: float, length: float, out: str, max_signals: int = 16) -> int:
    """Writes the page to `out` and returns how many signals it shows."""
    with velmora.EdfFile(path) as f:
        indices = f.ordinary_signal_indices()[:max_signals]
        # use_time follows the record onsets, so an EDF+D page shows what was recorded then.
        page = f.read_page(start, start + length, indices, use_time=True)
        signals = [f.signal(i) for i in indices]
        notes = f.annotations_in_range(start, start + length)
        title = f"{path.rsplit('/', 1)[-1]}: {f.variant}, seconds {start:g} to {start + length:g}"

    fig, axes = plt.subplots(
        max(len(signals), 1), 1, sharex=True, figsize=(14, 1.1 * max(len(signals), 1) + 1.2),
        squeeze=False,
    )
    for ax, signal, samples in zip(axes[:, 0], signals, page):
        if signal.sample_rate > 0:  # records of duration 0 carry no time axis
            ax.plot(start + np.arange(samples.size) / signal.sample_rate, samples,
                    linewidth=0.6, color="black")
        unit = signal.physical_dimension or "-"
        ax.set_ylabel(f"{signal.label}\n[{unit}]", rotation=0, ha="right", va="center", fontsize=8)
        ax.tick_params(labelsize=7)
        for note in notes:
            if note.duration:
                ax.axvspan(note.onset, note.onset + note.duration, color="tab:orange", alpha=0.15)
            ax.axvline(note.onset, color="tab:red", linewidth=0.8, alpha=0.7)
    top = axes[0, 0]
    for note in notes:
        top.annotate(note.text, (note.onset, 1.0), xycoords=("data", "axes fraction"),
                     rotation=30, fontsize=7, color="tab:red", va="bottom")
    axes[-1, 0].set_xlim(start, start + length)
    axes[-1, 0].set_xlabel("time [s]")
    fig.suptitle(title, fontsize=10)
    fig.tight_layout()
    fig.savefig(out, dpi=100)
    plt.close(fig)
    return len(signals)


def main() -> None:
    parser = argparse.ArgumentParser(description="Draw one page of a recording to a PNG file.")
    parser.add_argument("recording")
    parser.add_argument("--start", type=float, default=0.0, help="first second of the page")
    parser.add_argument("--length", type=float, default=30.0, help="page length in seconds")
    parser.add_argument("--out", default="page.png", help="PNG file to write")
    args = parser.parse_args()
    shown = plot_page(args.recording, args.start, args.length, args.out)
    print(f"wrote {args.out} with {shown} signals")


if __name__ == "__main__":
    main()
