"""`velmora convert SRC DST [--variant V]`: a copy of a recording, in another variant if asked."""

from __future__ import annotations

import argparse
import os

import velmora
from velmora.cli._common import UsageError, atomic_output, each_file, same_file, variant_argument

NAME = "convert"
HELP = "copy a recording into another variant (EDF, EDF+C, EDF+D, BDF, BDF+C, BDF+D)"
DESCRIPTION = """\
Write a copy of SRC to DST. Without --variant the copy keeps the variant of SRC, except that a
DST named .edf or .bdf picks that family (EDF: 2-byte samples, BDF: 3-byte samples) with the
"+C" or "+D" form of SRC. DST appears only once it is complete: an error or an interruption
leaves no partial file behind.

The copy keeps the stored samples bit for bit (BDF to EDF requantises them to 16 bits), the
start to the microsecond, and in "+D" targets every record's onset; plain EDF/BDF targets drop
the annotations.

Exit status: 0 when DST was written, 1 otherwise."""


def add_arguments(parser: argparse.ArgumentParser) -> None:
    parser.add_argument("src", metavar="SRC", help="the recording to copy")
    parser.add_argument("dst", metavar="DST", help="the file to write (replaced if it exists)")
    variant_argument(parser, "variant of the copy: EDF, EDF+C, EDF+D, BDF, BDF+C or BDF+D")


def target_variant(source: str, dst: str, asked: str | None) -> str:
    """The variant to write: the one asked for, else the source's in the family DST names."""
    if asked:
        return asked
    family = {".edf": "EDF", ".bdf": "BDF"}.get(os.path.splitext(dst)[1].lower())
    if family is None:
        return source
    return family + source[3:]


def run(args: argparse.Namespace) -> int:
    if same_file(args.src, args.dst):
        raise UsageError(f"{args.dst}: is the source itself; write the copy to another path")

    def convert(src: str) -> None:
        with velmora.EdfFile(src) as f:
            variant = target_variant(f.variant, args.dst, args.variant)
            with atomic_output(args.dst) as temporary:
                f.write_to(temporary, variant)

    return each_file([args.src], convert)
