"""`velmora info FILE...`: what a recording's header says, its signals, annotations and warnings."""

from __future__ import annotations

import argparse
import datetime
from typing import Any

import velmora
from velmora.cli._common import each_file, json_line, number

NAME = "info"
HELP = "header facts, signals, annotation count and warnings of recordings"
DESCRIPTION = """\
Show what the header of each recording says: variant, start, duration, identification, a table
of signals (label, sample rate, unit, physical and digital range), the number of annotations and
every warning the reader raised. With --json, one JSON object per file, one per line.

Exit status: 0 when every file could be read, 1 otherwise (one error line per file)."""


# A damaged file can warn once per record; the text report shows the start of the list.
WARNINGS_SHOWN = 20


def add_arguments(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("files", nargs="+", metavar="FILE", help="EDF, EDF+, BDF or BDF+ files")
    parser.add_argument("--json", action="store_true", help="one JSON object per file, per line")


def describe_file(path: str) -> dict[str, Any]:
    """Everything `info` shows about `path`, as JSON-ready data."""
    with velmora.EdfFile(path) as f:
        ordinary = set(f.ordinary_signal_indices())
        signals = []
        for i in range(f.num_signals):
            s = f.signal(i)
            signals.append({
                "index": i,
                "label": s.label,
                "annotation": i not in ordinary,
                "transducer": s.transducer,
                "physical_dimension": s.physical_dimension,
                "prefiltering": s.prefiltering,
                "sample_rate": s.sample_rate,
                "samples_per_record": s.samples_per_record,
                "num_samples": s.num_samples,
                "physical_min": s.physical_min,
                "physical_max": s.physical_max,
                "digital_min": s.digital_min,
                "digital_max": s.digital_max,
            })
        return {
            "path": path,
            "variant": f.variant,
            "version": f.header["version"],
            "start_datetime": f.start_datetime,
            "num_records": f.num_records,
            "record_duration": f.record_duration,
            "duration": f.duration,
            "patient_id": f.patient_id,
            "recording_id": f.recording_id,
            "patient": {
                "code": f.patient_code,
                "name": f.patient_name,
                "sex": f.patient_sex,
                "birthdate": f.patient_birthdate,
                "additional": f.patient_additional,
            },
            "recording": {
                "admin_code": f.admin_code,
                "technician": f.technician,
                "equipment": f.equipment,
                "additional": f.recording_additional,
            },
            "num_signals": f.num_signals,
            "signals": signals,
            "annotation_count": len(f.annotations),
            "warnings": f.warnings,
        }


def _start(value: datetime.datetime | str) -> str:
    if isinstance(value, datetime.datetime):
        return value.strftime("%Y-%m-%d %H:%M:%S")
    return f"{value!r} (not a date and time)"


def _plural(n: int, word: str) -> str:
    return f"{n} {word}" if n == 1 else f"{n} {word}s"


def render(d: dict[str, Any]) -> str:
    from tabulate import tabulate  # imported when used: every command starts faster

    ordinary = [s for s in d["signals"] if not s["annotation"]]
    channels = len(d["signals"]) - len(ordinary)
    signals = _plural(len(ordinary), "signal")
    if channels:
        signals += f" and {_plural(channels, 'annotation channel')}"
    facts = [
        ("variant", d["variant"]),
        ("start", _start(d["start_datetime"])),
        ("duration", f"{number(d['duration'])} s: {_plural(d['num_records'], 'record')} "
                     f"of {number(d['record_duration'])} s"),
        ("patient", d["patient_id"] or "(empty)"),
        ("recording", d["recording_id"] or "(empty)"),
        ("signals", signals),
        ("annotations", str(d["annotation_count"])),
        ("warnings", str(len(d["warnings"])) if d["warnings"] else "none"),
    ]
    rows = [
        [s["index"], s["label"], number(s["sample_rate"]), s["physical_dimension"],
         number(s["physical_min"]), number(s["physical_max"]), s["digital_min"], s["digital_max"]]
        for s in ordinary
    ]
    lines = [d["path"]]
    lines += ["  " + line for line in tabulate(facts, tablefmt="plain").splitlines()]
    if rows:
        table = tabulate(
            rows,
            headers=["#", "label", "rate (Hz)", "unit", "physical min", "physical max",
                     "digital min", "digital max"],
            disable_numparse=True,
            colalign=("right", "left", "right", "left", "right", "right", "right", "right"),
        )
        lines += [""] + ["  " + line for line in table.splitlines()]
    warnings = d["warnings"]
    if warnings:
        lines += ["", "  warnings:"]
    lines += [f"    {w}" for w in warnings[:WARNINGS_SHOWN]]
    if len(warnings) > WARNINGS_SHOWN:
        lines.append(f"    ... and {len(warnings) - WARNINGS_SHOWN} more (--json lists them all)")
    return "\n".join(lines)


def run(args: argparse.Namespace) -> int:
    first = True

    def show(path: str) -> None:
        nonlocal first
        d = describe_file(path)
        if args.json:
            print(json_line(d), flush=True)
        else:
            print(("" if first else "\n") + render(d), flush=True)
            first = False

    return each_file(args.files, show)
