"""Cohorts of recordings: header facts, a function over every recording, and lazy arrays, in
this process or on a Dask distributed cluster.

    pip install 'velmora[cohort]'

`scan` and `map` take the paths of many recordings and, given a `distributed.Client`, send
them to its workers in batches of files (a header read takes microseconds and a Dask task
milliseconds, so one task per file would spend its time in the scheduler); without a client they
run in the calling process. `to_dask` and `to_xarray` describe one recording as a lazy array
whose chunks are whole data records, each read by the library when it is computed.

The work of a task is a synchronous velmora call, which holds the interpreter lock while it runs
and decodes in parallel inside; give the cluster process workers (the `LocalCluster` default)
rather than threads.
"""

from __future__ import annotations

import builtins
import datetime
import math
import operator
import os
import uuid
from collections.abc import Callable, Iterable, Sequence
from dataclasses import dataclass
from typing import TYPE_CHECKING, Any, Literal, TypeVar

import numpy as np

import velmora
from velmora import _core
from velmora._select import Signals, signal_indices

if TYPE_CHECKING:
    import dask.array
    import distributed
    import xarray

__all__ = ["Failed", "map", "scan", "to_dask", "to_xarray"]

T = TypeVar("T")

PathLike = str | os.PathLike[str]

# The columns of `scan`, in order, and the pandas dtype each gets whatever the rows hold.
COLUMNS: dict[str, str] = {
    "path": "object",
    "variant": "object",
    "num_signals": "Int64",
    "num_records": "Int64",
    "record_duration": "float64",
    "duration": "float64",
    "start": "datetime64[us]",
    "labels": "object",
    "sample_rates": "object",
    "patient_id": "object",
    "recording_id": "object",
    "warnings": "object",
    "size": "Int64",
    "error": "object",
}

# A batch sent to a worker holds at least this many files in `scan`: a header takes tens of
# microseconds, a task about two milliseconds of scheduling.
SCAN_FILES_PER_TASK = 200
# `map` aims at this many tasks per worker thread, so that uneven files still balance, and at
# no more than this many files per task, so that the progress bar moves.
TASKS_PER_THREAD = 4
MAX_FILES_PER_TASK = 1000


@dataclass(frozen=True)
class Failed:
    """A recording that could not be processed: its path and the error's text
    ("OSError: ..."), in place of its result in the list `map` returns."""

    path: str
    error: str


def _describe(exc: BaseException) -> str:
    """The text of a failure as `Failed.error` and the `error` column give it."""
    return f"{type(exc).__name__}: {exc}"


def _as_paths(paths: Iterable[PathLike]) -> list[str]:
    """Every path as str; the extension takes str paths, and results are keyed by them."""
    if isinstance(paths, (str, bytes, os.PathLike)):
        raise TypeError(
            f"paths must be an iterable of paths, not a single path ({paths!r}): "
            "wrap it in a list"
        )
    return [os.fsdecode(p) for p in paths]


# ---- scan -----------------------------------------------------------------------------------

# The keys of the header facts (inspect's, and the start, the header's warnings and the size)
# that give the columns between `path` and `error`, in column order.
_INSPECT_KEYS = ("variant", "num_signals", "num_records", "record_duration", "duration",
                 "start_datetime", "signal_labels", "sample_rates", "patient_id", "recording_id",
                 "warnings", "size")
_FROM_INSPECT = operator.itemgetter(*_INSPECT_KEYS)
_MISSING = (None,) * (len(_INSPECT_KEYS) - 1)  # every fact but the size


def _header_row(path: str) -> tuple[Any, ...]:
    """One row of `scan`, its values in the order of COLUMNS: the header facts of `path`, or
    its error. Never raises. A tuple, not a dict: a scan builds thousands of them."""
    try:
        # The header alone, and the size the open found: no data record is read.
        facts = _FROM_INSPECT(_core._header_facts(path))
    except Exception as exc:  # noqa: BLE001 - every failure is a row, never a stop
        try:
            size: int | None = os.stat(path).st_size  # a file cut short still has a size
        except (OSError, ValueError):  # ValueError: a NUL in the path
            size = None  # the library's message says what is wrong with the path
        return (path, *_MISSING, size, _describe(exc))
    return (path, *facts, None)


def _header_rows(paths: Sequence[str]) -> list[tuple[Any, ...]]:
    return [_header_row(p) for p in paths]


def _frame(rows: list[tuple[Any, ...]]) -> Any:
    """The rows as a DataFrame of the dtypes of COLUMNS. Each column is built as its final
    array at once: a Series per column from a list, aligned by the DataFrame, cost about as
    much as reading the headers."""
    import pandas as pd  # type: ignore[import-untyped]

    n = len(rows)
    index = pd.RangeIndex(n)
    columns = zip(*rows) if rows else ((),) * len(COLUMNS)
    arrays: list[Any] = []
    for dtype, values in zip(COLUMNS.values(), columns, strict=True):
        if dtype == "object":
            arrays.append(np.fromiter(values, dtype=object, count=n))  # lists stay lists
        elif dtype == "Int64":
            whole = np.fromiter(values, dtype=object, count=n)
            missing = whole == None  # noqa: E711 - element by element, in numpy
            whole[missing] = 0
            arrays.append(pd.arrays.IntegerArray(whole.astype(np.int64), missing))
        elif dtype == "float64":
            arrays.append(np.array(values, dtype=np.float64))  # None becomes NaN
        else:
            # A header whose date cannot be read gives its raw text: no start then (NaT).
            arrays.append(pd.array([v if isinstance(v, datetime.datetime) else None
                                    for v in values], dtype=dtype))
    from_arrays = getattr(pd.DataFrame, "_from_arrays", None)
    if from_arrays is not None:
        # pandas' internal constructor from finished columns: it converts and checks nothing,
        # which halves the cost of the frame. It is not public API, hence the fallback.
        return from_arrays(arrays, columns=list(COLUMNS), index=index, verify_integrity=False)
    # The same frame from the public constructor, where a pandas lacks that one: an object
    # column goes in as a Series on the frame's own index, so that pandas neither realigns it
    # nor infers a string dtype from it.
    return pd.DataFrame(
        {name: pd.Series(a, index=index, dtype=object, copy=False) if COLUMNS[name] == "object"
         else a for name, a in zip(COLUMNS, arrays)},
        index=index,
    )


def scan(
    paths: Iterable[PathLike],
    client: distributed.Client | None = None,
    *,
    files_per_task: int | None = None,
) -> Any:  # a pandas.DataFrame; pandas has no type information
    """The header facts of every recording, one row each, in input order.

    Columns: `path`, `variant`, `num_signals`, `num_records`, `record_duration`, `duration`
    (seconds), `start` (NaT where the header's date cannot be read), `labels` and
    `sample_rates` (lists, annotation channels included), `patient_id`, `recording_id`,
    `warnings` (a list), `size` (bytes) and `error`. A recording that cannot be read gives a
    row whose `error` holds the message ("OSError: ...") and whose facts are missing; it
    never stops the scan.

    Without a client the headers are read in this process. With one, they are read on the
    workers in batches of `files_per_task` files (by default at least 200: a header takes
    microseconds to read, a task milliseconds to schedule).
    """
    _check_files_per_task(files_per_task)
    todo = _as_paths(paths)
    if client is None:
        rows = _header_rows(todo)
    else:
        if files_per_task is None:
            files_per_task = max(SCAN_FILES_PER_TASK,
                                 math.ceil(len(todo) / (TASKS_PER_THREAD * _threads(client))))
        rows = _gather(client, todo, _header_rows, files_per_task, False, "velmora-scan")
    return _frame(rows)


def _check_files_per_task(files_per_task: int | None) -> None:
    if files_per_task is not None and (
        not isinstance(files_per_task, int) or isinstance(files_per_task, bool)
        or files_per_task < 1
    ):
        raise ValueError(f"files_per_task must be a whole number from 1, not {files_per_task!r}")


# ---- map ------------------------------------------------------------------------------------

@dataclass(frozen=True)
class _Apply:
    """The per-file work of `map`, sent to workers as a whole (fn with the error mode)."""

    fn: Callable[[velmora.EdfFile], Any]
    raise_errors: bool

    def one(self, path: str) -> Any:
        try:
            with velmora.EdfFile(path) as f:
                return self.fn(f)
        except Exception as exc:
            if self.raise_errors:
                exc.add_note(f"while processing {path}")
                raise
            return Failed(path, _describe(exc))

    def __call__(self, batch: Sequence[str]) -> list[Any]:
        return [self.one(p) for p in batch]


def map(  # noqa: A001 - the name users expect, as Client.map and Bag.map have it
    fn: Callable[[velmora.EdfFile], T],
    paths: Iterable[PathLike],
    client: distributed.Client | None = None,
    on_error: Literal["record", "raise"] = "record",
    *,
    files_per_task: int | None = None,
    progress: bool | None = None,
) -> list[T | Failed]:
    """Call `fn` on each recording, opened as a `velmora.EdfFile`, and return the results in
    input order.

    A recording that fails, to open or inside `fn`, gives a `Failed` (its path and the
    error's text) in its place with `on_error="record"`; with `on_error="raise"` the first
    failure met is raised, noting its path, and the rest of the work is cancelled.

    Without a client the files are processed in this process, one after another. With one,
    `fn` runs on the workers on batches of `files_per_task` files (by default about four
    tasks per worker thread and at most 1000 files a task, so that 100,000 files make a small
    graph); it and its results must pickle. `progress` shows a bar of the files done (tqdm;
    by default when standard error is a terminal).
    """
    if on_error not in ("record", "raise"):
        raise ValueError(f'on_error must be "record" or "raise", not {on_error!r}')
    _check_files_per_task(files_per_task)
    todo = _as_paths(paths)
    work = _Apply(fn, raise_errors=on_error == "raise")
    if client is None:
        from tqdm.auto import tqdm

        return [work.one(p) for p in tqdm(todo, unit="file", disable=_bar_hidden(progress))]
    if files_per_task is None:
        tasks = max(TASKS_PER_THREAD * _threads(client), math.ceil(len(todo) / MAX_FILES_PER_TASK))
        files_per_task = max(1, math.ceil(len(todo) / tasks))
    return _gather(client, todo, work, files_per_task, progress, "velmora-map")


# ---- batches on a cluster -------------------------------------------------------------------

def _threads(client: distributed.Client) -> int:
    """Worker threads the cluster has now, at least one (a cluster may still be scaling up)."""
    return max(1, builtins.sum(client.nthreads().values()))


def _bar_hidden(progress: bool | None) -> bool | None:
    # tqdm's disable=None hides the bar when standard error is not a terminal.
    return None if progress is None else not progress


def _gather(
    client: distributed.Client,
    paths: list[str],
    work: Callable[[Sequence[str]], list[Any]],
    files_per_task: int,
    progress: bool | None,
    name: str,
) -> list[Any]:
    """`work` over consecutive batches of `paths` on the cluster, the results in input order.
    The first failing task raises its exception; the other tasks are then cancelled."""
    if not paths:
        return []
    import dask.bag as db
    from distributed import as_completed
    from tqdm.auto import tqdm

    # Keys of its own for every call: Dask would share the tasks of equal calls, and the cancel
    # that ends one call (a scheduler retries it for a while) would then cancel the next one's.
    # Files change between calls, so equal calls need not give equal results anyway.
    token = f"{name}-{uuid.uuid4().hex}"
    batches = db.from_sequence(paths, partition_size=files_per_task).map_partitions(work, token=token)
    futures = client.compute(batches.to_delayed())
    position = {f.key: k for k, f in enumerate(futures)}
    done: list[list[Any] | None] = [None] * len(futures)
    try:
        with tqdm(total=len(paths), unit="file", disable=_bar_hidden(progress)) as bar:
            for future in as_completed(futures):
                part = future.result()  # raises the task's exception
                done[position[future.key]] = part
                bar.update(len(part))
    finally:
        # Only those still pending: after a failure or an interrupt.
        if pending := [f for f in futures if not f.done()]:
            client.cancel(pending)
    return [item for part in done for item in (part or [])]


# ---- one recording as a lazy array ----------------------------------------------------------

@dataclass(frozen=True, eq=False)
class _Block:
    """The channels x samples array of some signals of one rate, as `dask.array.from_array`
    reads it: each read takes its window through a `Proxy2D` of the open file. The file stays
    open while the array lives, so that a chunk costs its read alone; an open starts a scan of
    every record's annotations, which per chunk would cost more than small chunks' reads. The
    block pickles with the file, which reopens on the other side: a worker opens it once."""

    file: velmora.EdfFile
    path: str
    indices: tuple[int, ...]
    shape: tuple[int, int]
    # Identifies the file's content for Dask's names: a rewritten file gets new keys.
    stamp: tuple[int, int]

    dtype = np.dtype(np.float64)
    ndim = 2

    def __getitem__(self, key: tuple[slice, slice]) -> np.ndarray[Any, np.dtype[np.float64]]:
        channels, samples = key
        picked = list(self.indices[channels])
        return self.file.proxy_2d(self.file.signal_group(picked))[:, samples]

    def __dask_tokenize__(self) -> tuple[Any, ...]:
        return (self.path, self.indices, self.shape, self.stamp)


@dataclass(frozen=True)
class _Layout:
    """What `to_dask` and `to_xarray` need to know of the signals they read."""

    block: _Block
    samples_per_record: int
    sample_rate: float
    labels: list[str]
    units: list[str]


def _layout(f: velmora.EdfFile, path: str, signals: Signals) -> _Layout:
    indices = signal_indices(f, signals)
    group = f.signal_group(indices)
    if not group.is_rectangular:
        rates = {f.signal(i).label: f.signal(i).sample_rate for i in indices}
        raise ValueError(
            f"the signals must share one sample rate, these have several: {rates}; "
            "pick signals of one rate (EdfFile.signal_groups() lists them)"
        )
    assert group.samples_per_record is not None and group.sample_rate is not None
    st = os.stat(path)
    block = _Block(f, path, tuple(indices), (len(indices), group.max_samples),
                   (st.st_mtime_ns, st.st_size))
    sigs = [f.signal(i) for i in indices]
    return _Layout(block, group.samples_per_record, group.sample_rate,
                   [s.label for s in sigs], [s.physical_dimension for s in sigs])


def _lazy(lay: _Layout, chunk: int | Literal["auto"]) -> dask.array.Array:
    import dask.array as da
    from dask.array.core import normalize_chunks
    from dask.base import tokenize

    spr = lay.samples_per_record
    if chunk == "auto":
        # Dask's own choice of size, in multiples of a record.
        chunks = normalize_chunks((-1, "auto"), lay.block.shape, dtype=np.float64,
                                  previous_chunks=(lay.block.shape[0], spr))
    elif isinstance(chunk, int) and not isinstance(chunk, bool) and chunk > 0:
        chunks = normalize_chunks((-1, math.ceil(chunk / spr) * spr), lay.block.shape)
    else:
        raise ValueError(f'chunk must be a positive number of samples or "auto", not {chunk!r}')
    return da.from_array(lay.block, chunks=chunks, asarray=False, fancy=False,
                         meta=np.empty((0, 0)), name=f"velmora-{tokenize(lay.block)}")


def to_dask(
    path: PathLike, signals: Signals = None, chunk: int | Literal["auto"] = "auto"
) -> dask.array.Array:
    """Signals of one sample rate as a lazy `dask.array` of float64 physical values, channels x
    samples, read chunk by chunk when computed.

    `signals` takes an index or label or a list of them (default: every ordinary signal, which
    then must share one rate). Chunks span every channel and whole data records: `chunk`
    samples rounded up to whole records, or with "auto" the size Dask's `array.chunk-size`
    setting gives, in whole records. Samples follow each other as stored, across the gaps of
    EDF+D files (`to_xarray` keeps their times). The file stays open while the array lives;
    each worker process that reads it opens it once.
    """
    text = os.fsdecode(path)
    f = velmora.EdfFile(text)  # stays open with the array
    try:
        return _lazy(_layout(f, text, signals), chunk)
    except BaseException:
        f.close()
        raise


def to_xarray(
    path: PathLike, signals: Signals = None, chunk: int | Literal["auto"] = "auto"
) -> xarray.DataArray:
    """`to_dask` as an `xarray.DataArray` with dimensions ("channel", "time").

    The "channel" coordinate holds the labels (and "unit" their physical dimensions); "time"
    holds each sample's time in seconds from the start, following the record onsets, so the
    gaps of EDF+D files show as jumps. The attributes give the path, the variant, the sample
    rate and the start.
    """
    import xarray as xr

    text = os.fsdecode(path)
    f = velmora.EdfFile(text)  # stays open with the array
    try:
        lay = _layout(f, text, signals)
        data = _lazy(lay, chunk)
        times = f.signal(lay.block.indices[0]).times()  # waits for the onsets of EDF+D files
    except BaseException:
        f.close()
        raise
    start = f.start_datetime
    variant = f.variant
    return xr.DataArray(
        data,
        dims=("channel", "time"),
        coords={"channel": lay.labels, "time": times, "unit": ("channel", lay.units)},
        name=os.path.basename(text),
        attrs={
            "path": text,
            "variant": variant,
            "sample_rate": lay.sample_rate,
            "start": start.isoformat() if isinstance(start, datetime.datetime) else start,
        },
    )
