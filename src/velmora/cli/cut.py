"""`velmora cut SRC DST --start S --end E [--signals ...]`: a window of a recording, whole records."""

from __future__ import annotations

import argparse

import velmora
from velmora.cli._common import UsageError, atomic_output, each_file, same_file

NAME = "cut"
HELP = "copy the records of a time window, optionally only some signals"
DESCRIPTION = """\
Write to DST the records of SRC that overlap [START, END) seconds from its start: whole records,
no resampling. DST starts with the first of them, keeps their annotations with onsets counted
from its own start, and has the variant of SRC. --signals keeps only the signals named (labels
or indices, in the order given). DST appears only once it is complete.

Exit status: 0 when DST was written, 1 when the copy failed, 2 for wrong usage."""


def add_arguments(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("src", metavar="SRC", help="the recording to cut")
    parser.add_argument("dst", metavar="DST", help="the file to write (replaced if it exists)")
    parser.add_argument("--start", type=float, default=None, metavar="S",
                        help="seconds from the start (default: the start)")
    parser.add_argument("--end", type=float, default=None, metavar="E",
                        help="seconds from the start (default: the end)")
    parser.add_argument("--signals", nargs="+", default=None, metavar="SIGNAL",
                        help="labels or indices of the signals to keep (default: all)")


def signal_key(text: str) -> int | str:
    """An index when the text is a number, else a label."""
    return int(text) if text.isdigit() else text


def run(args: argparse.Namespace) -> int:
    if args.start is None and args.end is None and args.signals is None:
        raise UsageError("give --start, --end or --signals; 'velmora convert' copies whole files")
    if same_file(args.src, args.dst):
        raise UsageError(f"{args.dst}: is the source itself; write the copy to another path")
    signals = None if args.signals is None else [signal_key(s) for s in args.signals]

    def cut(src: str) -> None:
        with velmora.EdfFile(src) as f:
            with atomic_output(args.dst) as temporary:
                f.write_to(temporary, start=args.start, end=args.end, signals=signals)

    return each_file([args.src], cut)
