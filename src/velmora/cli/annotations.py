"""`velmora annotations FILE [--csv | --json]`: the annotations of a recording."""

from __future__ import annotations

import argparse
import csv
import json
import sys
from typing import Any

import velmora
from velmora.cli._common import each_file, number, plain

NAME = "annotations"
HELP = "list the annotations of a recording"
DESCRIPTION = """\
List every annotation of FILE (time-keeping entries aside), by onset: onset and duration in
seconds from the start of the recording, and text. As a table, as CSV (columns onset, duration,
text; an empty duration when there is none) or as one JSON array of objects with the keys
onset, duration (null when there is none) and text.

Exit status: 0 when the file could be read, 1 otherwise."""


def add_arguments(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("file", metavar="FILE", help="an EDF+ or BDF+ file")
    form = parser.add_mutually_exclusive_group()
    form.add_argument("--csv", action="store_true", help="comma-separated values with a header row")
    form.add_argument("--json", action="store_true", help="a JSON array of objects")


def _table_text(text: str) -> str:
    # A line break or tab inside a text would break the table's rows.
    return text.replace("\\", "\\\\").replace("\n", "\\n").replace("\r", "\\r").replace("\t", "\\t")


def read(path: str) -> list[dict[str, Any]]:
    with velmora.EdfFile(path) as f:
        return [{"onset": a.onset, "duration": a.duration, "text": a.text} for a in f.annotations]


def run(args: argparse.Namespace) -> int:
    def show(path: str) -> None:
        rows = read(path)
        if args.json:
            print(json.dumps(plain(rows), ensure_ascii=False, allow_nan=False))
        elif args.csv:
            out = csv.writer(sys.stdout, lineterminator="\n")
            out.writerow(["onset", "duration", "text"])
            for r in rows:
                out.writerow([repr(r["onset"]), "" if r["duration"] is None else repr(r["duration"]),
                              r["text"]])
        elif rows:
            from tabulate import tabulate  # imported when used: every command starts faster

            print(tabulate(
                [[number(r["onset"]), "" if r["duration"] is None else number(r["duration"]),
                  _table_text(r["text"])] for r in rows],
                headers=["onset (s)", "duration (s)", "text"],
                disable_numparse=True,
                colalign=("right", "right", "left"),
            ))
        else:
            print(f"{path}: no annotations")

    return each_file([args.file], show)
