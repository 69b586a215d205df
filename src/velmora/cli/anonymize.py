"""`velmora anonymize SRC... (--in-place | --out DIR) [--days-back N]`: recordings without
the identity of their patient."""

from __future__ import annotations

import argparse
import os

import velmora
from velmora.cli._common import UsageError, each_file, same_file

NAME = "anonymize"
HELP = "replace the patient's identity and the start date of recordings"
DESCRIPTION = """\
Replace the identity in each SRC by the marks of unknown values: EDF+ and BDF+ files get the
patient "X X X X" and the recording "Startdate dd-MMM-yyyy X X X", plain EDF and BDF files "X"
in both fields. The start date moves to 1 January 1985, or --days-back N days earlier than it
was, so that the intervals between the recordings of a cohort stay as they were. The time of
day, the annotations and every data record stay byte for byte.

--in-place rewrites the header of each SRC; --out DIR writes each SRC to DIR/<its name> and
leaves SRC as it was. A copy appears only once it is complete: an error or an interruption
leaves no partial file behind. Texts inside annotations are not touched: check them apart.

Exit status: 0 when every file was anonymized, 1 when any failed (one error line per file),
2 on wrong usage (nothing is written then)."""


def add_arguments(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("sources", nargs="+", metavar="SRC", help="recordings to anonymize")
    where = parser.add_mutually_exclusive_group(required=True)
    where.add_argument("--in-place", action="store_true", help="rewrite the header of each SRC")
    where.add_argument("--out", metavar="DIR",
                       help="write each SRC to DIR under its own name (replacing a file there)")
    parser.add_argument("--days-back", type=_days, metavar="N",
                        help="move the start date N days back instead of to 1 January 1985")


def _days(text: str) -> int:
    try:
        n = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a whole number: {text!r}") from None
    if n < 0:
        raise argparse.ArgumentTypeError(f"must be 0 or more (days earlier), not {n}")
    return n


def targets(sources: list[str], folder: str) -> dict[str, str]:
    """Source -> copy in `folder`; refuses, before anything is written, copies onto their own
    source and two sources with one name, whose copies would overwrite each other."""
    if not os.path.isdir(folder):
        raise UsageError(f"--out {folder}: is not a folder; create it first")
    plan: dict[str, str] = {}
    by_name: dict[str, str] = {}
    for src in sources:
        name = os.path.basename(os.path.normpath(src))
        dst = os.path.join(folder, name)
        if same_file(src, dst):
            raise UsageError(f"{src}: --out would write the copy onto the source itself; "
                             "choose another folder or use --in-place")
        if name in by_name and not same_file(by_name[name], src):
            raise UsageError(f"{by_name[name]} and {src} would both be written to {dst}; "
                             "anonymize them into different folders")
        by_name[name] = src
        plan[src] = dst
    return plan


def run(args: argparse.Namespace) -> int:
    if args.in_place:
        def in_place(src: str) -> None:
            velmora.anonymize(src, days_back=args.days_back)

        return each_file(args.sources, in_place)

    plan = targets(args.sources, args.out)

    # The library writes the copy to a temporary name beside the target and renames it when
    # complete, and removes it on failure; a signal is handled once the call returns.
    def copy(src: str) -> None:
        velmora.anonymize(src, plan[src], days_back=args.days_back)

    return each_file(args.sources, copy)
