"""The `velmora` command line: everyday jobs on recordings from a shell or a batch job.

Built on the public `velmora` API only. Plumbing comes from well-kept libraries:

- argparse (standard library) parses arguments: sub-commands with their own `--help`, no
  dependency, and a sub-command is one module with `add_arguments` and `run` (see COMMANDS);
- tqdm draws the progress bar of `check`, and only when standard error is a terminal;
- tabulate lays out the tables of `info` and `annotations`.

tqdm and tabulate are small, pure-Python and dependency-free, so they are plain requirements of
the package rather than an extra: pip always installs the `velmora` script, and it must work
after a plain `pip install velmora`. matplotlib, needed by `plot` alone, stays optional.
"""

# No `from __future__ import annotations` here: it would bind the name of the `annotations`
# sub-command module below. Python 3.11 evaluates these annotations as written.
import argparse
import contextlib
import os
import signal
import sys
from collections.abc import Sequence
from types import ModuleType
from typing import Any

import velmora
from velmora.cli import annotations, anonymize, check, convert, cut, info, plot, repair
from velmora.cli._common import Interrupted, UsageError, error_line

# Each module names its sub-command (NAME, HELP, DESCRIPTION for --help), declares its arguments
# (add_arguments) and does the job (run(args) -> exit status). A new sub-command is one module
# and one entry here; a job on files goes through _common.each_file (one error line per failed
# file) and writes through _common.atomic_output (nothing partial left behind).
COMMANDS: tuple[ModuleType, ...] = (info, check, repair, convert, cut, anonymize, annotations, plot)

# The signals that stop a run. Its exit status is then 128 + the signal's number, as a shell
# reports a process the signal killed: 130 for Ctrl-C, 143 for SIGTERM.
_STOP_SIGNALS = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)


def build_parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog="velmora",
        description="Look at, check, repair, convert and anonymize EDF, EDF+ and BDF recordings.",
        epilog="Run 'velmora COMMAND --help' for the options of one command.",
    )
    parser.add_argument("--version", action="version", version=f"velmora {velmora.__version__}")
    commands = parser.add_subparsers(dest="command", metavar="COMMAND", required=True)
    for module in COMMANDS:
        sub = commands.add_parser(
            module.NAME,
            help=module.HELP,
            description=module.DESCRIPTION,
            formatter_class=argparse.RawDescriptionHelpFormatter,
        )
        module.add_arguments(sub)
        sub.set_defaults(run=module.run)
    return parser


def _raise_interrupted(signum: int, _frame: object) -> None:
    # An exception rather than the default death, so that every `finally` and the temporary
    # output files of atomic_output are cleaned up on the way out.
    raise Interrupted(signum)


def _robust_streams() -> None:
    # Labels and paths may hold text the terminal's encoding cannot show; escape it rather
    # than fail half-way through a report.
    for stream in (sys.stdout, sys.stderr):
        reconfigure = getattr(stream, "reconfigure", None)
        if reconfigure is not None:
            reconfigure(errors="backslashreplace")


def _stop_status(stop: BaseException) -> int:
    # Further signals are moot now; they must not break the report of the first.
    for signum in _STOP_SIGNALS:
        with contextlib.suppress(ValueError):  # only the main thread may; others need not
            signal.signal(signum, signal.SIG_IGN)
    if isinstance(stop, Interrupted):
        print(f"velmora: stopped by {signal.Signals(stop.signum).name}", file=sys.stderr)
        return 128 + stop.signum
    print("velmora: interrupted", file=sys.stderr)
    return 128 + signal.SIGINT


def _run(argv: Sequence[str] | None) -> int:
    try:
        args = build_parser().parse_args(argv)
        return int(args.run(args))
    except UsageError as e:
        print(error_line(str(e)), file=sys.stderr)
        return 2
    except BrokenPipeError:
        # The reader of our output went away (`velmora info *.edf | head`): stop quietly, and
        # keep Python from complaining again when it flushes stdout at exit.
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
        return 141
    except Exception as e:  # a fault of ours: still one line, never a traceback
        print(error_line(f"internal error, please report it: {type(e).__name__}: {e}"),
              file=sys.stderr)
        return 1


def main(argv: Sequence[str] | None = None) -> int:
    """Runs the command line with `argv` (default: sys.argv[1:]) and returns its exit status."""
    _robust_streams()
    previous: dict[int, Any] = {signal.SIGINT: signal.getsignal(signal.SIGINT)}  # see _stop_status
    for signum in (signal.SIGTERM, signal.SIGHUP):
        try:
            previous[signum] = signal.signal(signum, _raise_interrupted)
        except ValueError:  # not the main thread: leave the process's handlers alone
            pass
    try:
        try:
            return _run(argv)
        except (KeyboardInterrupt, Interrupted) as stop:
            return _stop_status(stop)
    except (KeyboardInterrupt, Interrupted) as stop:  # a second one, while reporting the first
        return _stop_status(stop)
    finally:
        for number, handler in previous.items():
            if handler is not None:
                with contextlib.suppress(ValueError):
                    signal.signal(number, handler)
