"""`velmora repair FILE... [--dry-run]`: header fields mended where no guess is needed."""

from __future__ import annotations

import argparse

import velmora
from velmora.cli._common import each_file, one_line

NAME = "repair"
HELP = "mend header fields that can be mended without guessing"
DESCRIPTION = """\
Rewrite the header bytes of each FILE that `velmora check` finds wrong and that can be set right
without guessing: a record count of -1, or one larger than the file holds, becomes the number
of complete records on disk (a trailing part of a record stays on disk, unread); a start date
or time whose separators are not dots (12:30:00) gets dots (12.30.00). Only those header bytes
change: the data records, the file's size and every other byte stay as they were.

Each fix is listed as "FILE: fixed FIELD: BEFORE -> AFTER" ("would fix" with --dry-run, which
writes nothing), a file without anything to mend as "FILE: nothing to repair", then a summary.

Exit status: 0 when every file was repaired or had nothing to repair (with --dry-run: when
nothing needs repairing), 1 with --dry-run when any file has fixes pending (as `check` exits 1
on findings), 2 when any file cannot be read or repaired (one error line per file)."""

OK, PENDING, FAILED = 0, 1, 2


def add_arguments(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("files", nargs="+", metavar="FILE", help="recordings to repair in place")
    parser.add_argument("--dry-run", action="store_true",
                        help="list the fixes that would be made; write nothing")


def run(args: argparse.Namespace) -> int:
    verb = "would fix" if args.dry_run else "fixed"
    mended = untouched = 0

    def repair(path: str) -> None:
        nonlocal mended, untouched
        fixes = velmora.repair(path, dry_run=args.dry_run)
        for fix in fixes:
            print(one_line(f"{path}: {verb} {fix}"))
        if not fixes:
            print(one_line(f"{path}: nothing to repair"))
        mended += bool(fixes)
        untouched += not fixes

    failed = each_file(args.files, repair)
    failures = len(args.files) - mended - untouched
    count = len(args.files)
    print(f"{count} file{'' if count == 1 else 's'}: {mended} {'to repair' if args.dry_run else 'repaired'}, "
          f"{untouched} with nothing to repair, {failures} failed")
    if failed:
        return FAILED
    return PENDING if args.dry_run and mended else OK
