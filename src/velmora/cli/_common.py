"""Helpers every sub-command shares: one-line errors, the per-file loop, safe output files, JSON."""

from __future__ import annotations

import argparse
import contextlib
import datetime
import json
import math
import os
import secrets
import stat
import sys
from collections.abc import Callable, Iterable, Iterator
from typing import Any

VARIANTS = ("EDF", "EDF+C", "EDF+D", "BDF", "BDF+C", "BDF+D")


class Interrupted(BaseException):
    """SIGTERM or SIGHUP arrived; raised from the signal handler so that cleanups run."""

    def __init__(self, signum: int) -> None:
        super().__init__(signum)
        self.signum = signum


class UsageError(Exception):
    """Arguments that parse but cannot work together; exit status 2, like argparse's."""


# What must never be reported as a failed file: the user or the system stopping us, or the
# reader of our output going away.
STOPS = (KeyboardInterrupt, Interrupted, SystemExit, GeneratorExit, BrokenPipeError)


def one_line(text: str) -> str:
    """`text` on one line: line breaks become the two characters backslash, n."""
    return text.replace("\r", "\\r").replace("\n", "\\n")


def error_line(message: str, path: str | None = None) -> str:
    where = f"{path}: " if path is not None else ""
    return one_line(f"velmora: {where}{message}")


def _os_reason(path: str) -> str | None:
    """Why the operating system would not let us read `path` as a file, if it would not."""
    try:
        mode = os.stat(path).st_mode
        if stat.S_ISDIR(mode):
            return "it is a folder"
        if not stat.S_ISREG(mode):
            return "not a regular file"
        # O_NONBLOCK: asking must never hang, whatever the path turned into meanwhile.
        os.close(os.open(path, os.O_RDONLY | os.O_NONBLOCK))
        return None
    except OSError as e:
        return e.strerror or type(e).__name__
    except ValueError as e:  # an embedded NUL
        return str(e)


def describe(error: BaseException, path: str | None = None) -> str:
    """The message of `error`, made to say what was wrong where the library leaves it out."""
    message = str(error) or type(error).__name__
    if isinstance(error, OSError):
        if error.strerror and error.filename is not None:
            # Raised by Python itself ("[Errno 2] No such file ..."): the path is shown already.
            return error.strerror
        if path is not None and message.startswith("failed to open file"):
            # The library names the path but not the reason; the operating system knows it.
            reason = _os_reason(path)
            if reason:
                return f"{message} ({reason})"
    if not isinstance(error, (OSError, ValueError, IndexError, KeyError, TypeError, MemoryError)):
        message = f"{type(error).__name__}: {message}"
    if isinstance(error, KeyError) and len(error.args) == 1 and isinstance(error.args[0], str):
        message = error.args[0]  # str() of a KeyError adds quotes around its message
    return message


def report(path: str, error: BaseException) -> None:
    print(error_line(describe(error, path), path), file=sys.stderr)


def each_file(paths: Iterable[str], job: Callable[[str], None]) -> int:
    """Runs `job` on every path, one error line per failed path, and returns the exit status:
    0 when every job succeeded, 1 otherwise. An interruption stops the loop and propagates."""
    status = 0
    for path in paths:
        try:
            job(path)
        except STOPS:
            raise
        except BaseException as e:  # BindingInternalError derives from BaseException directly
            report(path, e)
            status = 1
    return status


def _current_umask() -> int:
    mask = os.umask(0)
    os.umask(mask)
    return mask


class OutputError(OSError):
    """A target file could not be written; the message names the target, never its
    temporary stand-in."""


def _remove(path: str) -> None:
    """Removes `path` if it is there, even when a second interruption arrives meanwhile."""
    while True:
        try:
            os.unlink(path)
            return
        except OSError:
            return
        except BaseException:  # Ctrl-C again, while we clean up after the first: finish first
            continue


@contextlib.contextmanager
def atomic_output(target: str) -> Iterator[str]:
    """Yields a fresh temporary path beside `target` to write to. When the body ends normally
    the temporary file replaces `target` in one rename; when it raises (an error, Ctrl-C,
    SIGTERM) the temporary file is removed, so a target is either complete or untouched.

    Every command that writes a file goes through here."""
    directory = os.path.dirname(os.path.abspath(target))
    if not os.path.isdir(directory):
        raise OutputError(f"cannot write {target}: the folder {directory} does not exist")
    if os.path.isdir(target):
        raise OutputError(f"cannot write {target}: it is a folder")
    name = os.path.basename(target)
    temporary = ""
    try:
        # The name is known to the cleanup below before the file exists, so that an
        # interruption at any point of its creation still removes it. Beside the target, so that
        # the final rename stays on one file system; exclusive and with 64 random bits, so that
        # concurrent runs never share (nor remove) each other's temporary files.
        while True:
            temporary = os.path.join(directory, f".{name}.{secrets.token_hex(8)}.part")
            try:
                os.close(os.open(temporary, os.O_WRONLY | os.O_CREAT | os.O_EXCL,
                                 0o666 & ~_current_umask()))
                break
            except FileExistsError:
                continue
            except OSError as e:
                temporary = ""
                raise OutputError(f"cannot write {target}: {e.strerror or e}") from None
        yield temporary
        os.replace(temporary, target)
    except BaseException as e:
        if temporary:
            _remove(temporary)
        if isinstance(e, Exception) and temporary and temporary in str(e):
            raise OutputError(f"cannot write {target}: " + str(e).replace(temporary, target)) from None
        raise


def same_file(a: str, b: str) -> bool:
    try:
        return os.path.samefile(a, b)
    except OSError:
        return False


def plain(value: Any) -> Any:
    """`value` as strict JSON data: dates in ISO form, floats that JSON cannot hold
    (NaN, infinities) as the strings "NaN", "Infinity" and "-Infinity"."""
    if isinstance(value, float) and not math.isfinite(value):
        return "NaN" if math.isnan(value) else ("Infinity" if value > 0 else "-Infinity")
    if isinstance(value, (datetime.date, datetime.datetime)):
        return value.isoformat()
    if isinstance(value, dict):
        return {k: plain(v) for k, v in value.items()}
    if isinstance(value, (list, tuple)):
        return [plain(v) for v in value]
    return value


def json_line(value: Any) -> str:
    return json.dumps(plain(value), ensure_ascii=False, allow_nan=False)


def number(x: float | int) -> str:
    """A number as people write it: 100 rather than 100.0, 0.1 rather than 0.1000000000000000055."""
    if isinstance(x, float) and x.is_integer() and abs(x) < 1e16:
        return str(int(x))
    return str(x)


def variant_argument(parser: argparse.ArgumentParser, help: str) -> None:
    parser.add_argument("--variant", choices=VARIANTS, metavar="V", help=help)


def onset_view(path: str, f: Any) -> Any:
    """An open file through which the true record onsets of the EDF+/BDF+ file `f` (at `path`)
    can be read, or None for files without time-keeping annotations.

    The library follows the onsets in "+D" files only, so a "+C" file is opened once more, as
    "+D". Opening starts the annotation scan at once; the caller may do other work meanwhile.
    """
    import velmora

    if not f.variant.endswith(("+C", "+D")) or len(f.ordinary_signal_indices()) == f.num_signals:
        return None
    if f.variant.endswith("+D"):
        return f
    return velmora.EdfFile(path, variant=f.variant[:3] + "+D")


def record_onsets(view: Any) -> list[float] | None:
    """The onset of every data record, in seconds from the first, of a file opened by
    `onset_view`: the time of a signal's first sample in each record."""
    spr = {i: view.signal(i).samples_per_record for i in range(view.num_signals)}
    sampled = [i for i, n in spr.items() if n > 0]
    if not sampled or view.num_records == 0:
        return None
    pick = min(sampled, key=spr.__getitem__)  # the fewest samples: the cheapest times() call
    times = view.signal(pick).times()
    return list(times[:: spr[pick]][: view.num_records].tolist())
