"""`velmora check PATH...`: a validation report for recordings and folders of recordings."""

from __future__ import annotations

import argparse
import os
import sys
from collections import deque
from collections.abc import Iterable, Iterator
from dataclasses import dataclass
from typing import Any

import velmora
from velmora.cli import strict
from velmora.cli._common import STOPS, describe, json_line, onset_view, record_onsets

NAME = "check"
HELP = "validate recordings and folders of recordings"
DESCRIPTION = """\
Check every file given and every EDF, BDF or REC file in the folders given (recursively). Each
file gets every warning and error of the reader, and what a strict reading of the format
requires and the reader tolerates: header text outside printable ASCII, numbers and dates and
times out of form, a record duration of 0 or less, a record count that does not match the file
size, record onsets that go backwards, and a "+C" file whose records are not contiguous.

With --json, each file's report is one line: an object with the keys path, status ("clean",
"findings" or "unreadable"), variant, error (the reason a file cannot be read, else null),
warnings (the reader's, as it words them) and findings (objects with a stable "check" name and
a "message").

Exit status: 0 when every file is clean, 1 when any has findings, 2 when any cannot be read.
Many files are checked at once; a progress bar shows on a terminal."""

EXTENSIONS = (".edf", ".bdf", ".rec")

CLEAN, FINDINGS, UNREADABLE = "clean", "findings", "unreadable"
EXIT_STATUS = {CLEAN: 0, FINDINGS: 1, UNREADABLE: 2}

# Files open at once (see `reports`): enough to keep every core scanning, few enough maps.
AHEAD = 16


def add_arguments(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("paths", nargs="+", metavar="PATH", help="files and folders to check")
    parser.add_argument("--json", action="store_true", help="one JSON object per file, per line")
    parser.add_argument("-q", "--quiet", action="store_true",
                        help="leave out the clean files (in --json too)")
    parser.add_argument("-j", "--jobs", type=_positive, default=AHEAD, metavar="N",
                        help=f"files open at once, their annotation scans running side by side "
                             f"(default {AHEAD})")


def _positive(text: str) -> int:
    try:
        n = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a whole number: {text!r}") from None
    if n < 1:
        raise argparse.ArgumentTypeError(f"must be 1 or more, not {n}")
    return n


def result(path: str, status: str, *, variant: str | None = None, error: str | None = None,
           warnings: list[str] | None = None, findings: list[dict[str, str]] | None = None
           ) -> dict[str, Any]:
    return {"path": path, "status": status, "variant": variant, "error": error,
            "warnings": warnings or [], "findings": findings or []}


@dataclass
class Opened:
    """A file on its way through the check: open, its annotation scan running."""

    path: str
    file: Any = None
    onsets: Any = None  # the file opened again where onsets need it (see onset_view)
    error: str | None = None

    def close(self) -> None:
        for f in (self.onsets, self.file):
            if f is not None:
                f.close()


def open_file(path: str) -> Opened:
    opened = Opened(path)
    try:
        opened.file = velmora.EdfFile(path)
        opened.onsets = onset_view(path, opened.file)
    except STOPS:
        opened.close()
        raise
    except BaseException as e:
        opened.error = describe(e, path)
    return opened


def finish(opened: Opened) -> dict[str, Any]:
    """The report on one opened file; closes it. Never raises but for an interruption."""
    path, f = opened.path, opened.file
    if f is None:
        return result(path, UNREADABLE, error=opened.error)
    try:
        warnings = f.warnings
        raw, size = strict.read_header(path, f.num_signals)
        bdf = f.variant.startswith("BDF")
        found = strict.non_ascii(raw, f.num_signals, bdf)
        found += strict.numbers(raw, f.num_signals, f.record_duration,
                                bool(f.ordinary_signal_indices()))
        found += strict.start_fields(raw)
        if f.variant.endswith(("+C", "+D")):
            found += strict.identification_dates(raw)
        spr = [f.signal(i).samples_per_record for i in range(f.num_signals)]
        found += strict.record_count(raw, size, spr, 3 if bdf else 2)
        if opened.error is None and opened.onsets is not None:
            onsets = record_onsets(opened.onsets)
            if onsets is not None:
                found += strict.record_onsets(onsets, f.record_duration, f.variant)
        findings = [{"check": x.check, "message": x.message} for x in found]
        if opened.error is not None:  # the second opening failed: a file that changed under us
            return result(path, UNREADABLE, variant=f.variant, error=opened.error,
                          warnings=warnings, findings=findings)
        status = FINDINGS if warnings or findings else CLEAN
        return result(path, status, variant=f.variant, warnings=warnings, findings=findings)
    except STOPS:
        raise
    except BaseException as e:
        return result(path, UNREADABLE, variant=f.variant, error=describe(e, path))
    finally:
        opened.close()


def check_file(path: str) -> dict[str, Any]:
    """The report on one file."""
    return finish(open_file(path))


def expand(paths: Iterable[str]) -> Iterator[str | dict[str, Any]]:
    """Every file to check, in order: files as given, folders walked in sorted order. A folder
    that cannot be walked, or holds no recording, comes as a finished report instead."""
    for path in paths:
        if not os.path.isdir(path):
            yield path
            continue
        found = False
        problems: list[OSError] = []
        for folder, subfolders, files in os.walk(path, onerror=problems.append):
            subfolders.sort()
            for name in sorted(files):
                if name.lower().endswith(EXTENSIONS):
                    found = True
                    yield os.path.join(folder, name)
        for problem in problems:
            where = problem.filename or path
            yield result(where, UNREADABLE, error=problem.strerror or str(problem))
        if not found and not problems:
            yield result(path, FINDINGS, findings=[{
                "check": "files", "message": "the folder holds no .edf, .bdf or .rec file",
            }])


def reports(items: Iterable[str | dict[str, Any]], ahead: int) -> Iterator[dict[str, Any]]:
    """The reports of `items`, in their order.

    The work that takes time is the library's annotation scan, which runs on a thread of its
    own from the moment a file is opened. So files are opened `ahead` at a time: while this
    thread reads the results of one file, the scans of the next ones run on the other cores.
    (Threads of our own would gain nothing: the synchronous API holds the interpreter lock, and
    the bookkeeping here is Python. Worker processes cost more to feed than they save.)
    """
    pending: deque[Opened | dict[str, Any]] = deque()
    try:
        for item in items:
            pending.append(open_file(item) if isinstance(item, str) else item)
            if len(pending) >= ahead:
                head = pending.popleft()
                yield finish(head) if isinstance(head, Opened) else head
        while pending:
            head = pending.popleft()
            yield finish(head) if isinstance(head, Opened) else head
    finally:
        for left in pending:
            if isinstance(left, Opened):
                left.close()


def render(report: dict[str, Any]) -> str:
    status = report["status"]
    if status == UNREADABLE:
        return f"{report['path']}: unreadable: {report['error']}"
    if status == CLEAN:
        return f"{report['path']}: clean"
    n = len(report["warnings"]) + len(report["findings"])
    lines = [f"{report['path']}: {n} finding{'' if n == 1 else 's'}"]
    lines += [f"  warning: {w}" for w in report["warnings"]]
    lines += [f"  {x['check']}: {x['message']}" for x in report["findings"]]
    return "\n".join(lines)


def run(args: argparse.Namespace) -> int:
    from tqdm import tqdm  # imported when used: every command starts faster

    items = list(expand(args.paths))
    counts = {CLEAN: 0, FINDINGS: 0, UNREADABLE: 0}
    # disable=None: drawn only when standard error is a terminal; leave=False: gone at the end.
    bar = tqdm(total=len(items), unit="file", file=sys.stderr, disable=None, leave=False)
    try:
        for report in reports(items, args.jobs):
            counts[report["status"]] += 1
            bar.update()
            if args.quiet and report["status"] == CLEAN:
                continue
            line = json_line(report) if args.json else render(report)
            # Through tqdm, so that the bar is cleared and redrawn around the line.
            tqdm.write(line, file=sys.stdout)
    finally:
        bar.close()
    if not args.json:
        print(f"{len(items)} checked: {counts[CLEAN]} clean, {counts[FINDINGS]} with findings, "
              f"{counts[UNREADABLE]} unreadable")
    return max((EXIT_STATUS[s] for s, n in counts.items() if n), default=0)
