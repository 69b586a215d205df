"""Type stubs of velmora._core.aio: the asyncio twins of the reading and writing API. Every
awaitable member returns an asyncio.Future made by the running loop."""

import asyncio
import datetime
import os
from types import TracebackType
from typing import Any, Mapping, Sequence, SupportsFloat, SupportsIndex, TypeVar, final, overload

import numpy as np
import numpy.typing as npt

from velmora._core import Annotation, SignalGroup, _Header, _Metadata, _Path, _Source

_Float = SupportsFloat | SupportsIndex
_Indices = Sequence[SupportsIndex] | npt.NDArray[np.integer[Any]]
_Bool = bool | np.bool_
_F64 = npt.NDArray[np.float64]
_I32 = npt.NDArray[np.int32]
# The out= of a page read is the future's result as passed: a list or a tuple of arrays.
_PageF64 = TypeVar("_PageF64", list[_F64], tuple[_F64, ...])
_PageI32 = TypeVar("_PageI32", list[_I32], tuple[_I32, ...])

@final
class WriterSignal:
    def __new__(
        cls,
        label: str,
        physical_dimension: str,
        physical_min: _Float,
        physical_max: _Float,
        digital_min: SupportsIndex,
        digital_max: SupportsIndex,
        samples_per_record: SupportsIndex,
        transducer: str = ...,
        prefiltering: str = ...,
        reserved: str = ...,
    ) -> WriterSignal: ...
    def __reduce__(self) -> tuple[Any, ...]: ...

@final
class EdfFile:
    def __aenter__(self) -> asyncio.Future[EdfFile]: ...
    def __aexit__(
        self,
        exc_type: type[BaseException] | None = ...,
        exc: BaseException | None = ...,
        tb: TracebackType | None = ...,
        /,
    ) -> asyncio.Future[None]: ...
    def close(self) -> None: ...
    def __reduce__(self) -> tuple[Any, ...]: ...
    def __copy__(self) -> EdfFile: ...
    def __deepcopy__(self, memo: Any, /) -> EdfFile: ...
    def header(self) -> _Header: ...
    def signal_labels(self) -> list[str]: ...
    def ordinary_signal_indices(self) -> list[int]: ...
    def signal_group(self, indices: _Indices) -> SignalGroup: ...
    def signal_groups(self) -> list[SignalGroup]: ...
    def signal(self, idx_or_label: SupportsIndex | str, cache_capacity: SupportsIndex = 0) -> Signal:
        """Return one signal as a `Signal`, by index (int) or by exact label (str).

        Annotation channels are selectable like any signal. An index out of range raises
        IndexError, an unknown label KeyError.

        `cache_capacity` is the number of decoded data records the returned signal keeps in a
        cache of its own (each call gives a fresh cache); it costs about
        `cache_capacity * samples_per_record * 8` bytes. Leave it at 0 for one-pass reads; for
        repeated or overlapping windows start at `ceil(window_samples / samples_per_record) + 2`.
        The whole signal as raw values comes from `read_digital()`.
        """
    def find_all_signals(self, label: str, exact: _Bool = False) -> list[int]: ...
    def annotations_before(self, t: _Float) -> list[Annotation]: ...
    def annotations_after(self, t: _Float) -> list[Annotation]: ...
    def annotations_in_range(self, start: _Float, end: _Float) -> list[Annotation]: ...
    def filter_annotations(self, query: str, regex: _Bool = False) -> list[Annotation]: ...
    def annotations_by_text(self, text: str) -> list[Annotation]: ...
    def wait_for_annotations(self) -> asyncio.Future[None]: ...
    @overload
    def read_page(
        self,
        start_sec: _Float,
        end_sec: _Float,
        signal_indices: _Indices | None = None,
        use_time: _Bool = False,
        *,
        out: None = None,
    ) -> asyncio.Future[list[_F64]]:
        """Read physical data for multiple signals over a time range. Returns list of numpy arrays.

        With `out`, a list (or tuple) of one float64 array per signal, each of the length that
        signal has in the window, the samples go into those arrays and the future's result is
        `out` itself; the rules are those of the synchronous `EdfFile.read_page`, and an unfit
        array fails the future (TypeError or ValueError) with no array written. The job holds
        the arrays until the future completes: do not read, write or resize them before then.
        """
    @overload
    def read_page(
        self,
        start_sec: _Float,
        end_sec: _Float,
        signal_indices: _Indices | None = None,
        use_time: _Bool = False,
        *,
        out: _PageF64,
    ) -> asyncio.Future[_PageF64]: ...
    @overload
    def read_page_digital(
        self,
        start_sec: _Float,
        end_sec: _Float,
        signal_indices: _Indices | None = None,
        use_time: _Bool = False,
        *,
        out: None = None,
    ) -> asyncio.Future[list[_I32]]:
        """Read digital (int32) data for multiple signals over a time range.

        `out` as for `read_page`, with int32 arrays.
        """
    @overload
    def read_page_digital(
        self,
        start_sec: _Float,
        end_sec: _Float,
        signal_indices: _Indices | None = None,
        use_time: _Bool = False,
        *,
        out: _PageI32,
    ) -> asyncio.Future[_PageI32]: ...
    def write_to(
        self,
        path: _Path,
        variant: str | None = None,
        *,
        patient_id: str | None = None,
        recording_id: str | None = None,
        start_datetime: Any = None,
        signals: Sequence[SupportsIndex | str] | None = None,
        start: SupportsFloat | None = None,
        end: SupportsFloat | None = None,
        annotations: Sequence[Annotation] | None = None,
    ) -> asyncio.Future[None]:
        """Write this recording, whole or in part, to `path`, optionally in another variant.

        `variant` is one of "EDF", "EDF+C", "EDF+D", "BDF", "BDF+C", "BDF+D" and defaults
        to this file's. Stored samples are copied bit for bit unless the target's samples are
        smaller (BDF to EDF requantises to 16 bits); the start keeps its fraction of a second;
        "+D" targets keep every record's onset, so gaps stay gaps; the annotation channel is
        rebuilt from the parsed annotations, with room for the fullest record. Plain EDF/BDF
        targets drop the annotations.

        Keyword options, each optional: `patient_id`, `recording_id` and `start_datetime`
        replace the identity; `signals` (indices or labels, in the target's order) selects
        signals; `start` and `end` (seconds from the start) copy only the whole records that
        overlap [start, end), the target starting with the first of them and keeping the
        annotations of the copied records, re-based; `annotations` (a list of `Annotation`)
        replaces the source's. Writing onto the source itself raises ValueError; a refused
        call creates no file.
        """
    @property
    def closed(self) -> bool: ...
    @property
    def num_signals(self) -> int: ...
    @property
    def num_records(self) -> int: ...
    @property
    def record_duration(self) -> float: ...
    @property
    def duration(self) -> float: ...
    @property
    def variant(self) -> str: ...
    @property
    def patient_id(self) -> str: ...
    @property
    def recording_id(self) -> str: ...
    @property
    def start_datetime(self) -> datetime.datetime | str: ...
    @property
    def start_datetime_precise(self) -> datetime.datetime | str: ...
    @property
    def patient_name(self) -> str | None: ...
    @property
    def patient_code(self) -> str | None: ...
    @property
    def patient_sex(self) -> str | None: ...
    @property
    def patient_birthdate(self) -> datetime.date | str | None: ...
    @property
    def patient_additional(self) -> str | None: ...
    @property
    def admin_code(self) -> str | None: ...
    @property
    def technician(self) -> str | None: ...
    @property
    def equipment(self) -> str | None: ...
    @property
    def recording_additional(self) -> str | None: ...
    @property
    def annotations(self) -> list[Annotation]: ...
    @property
    def warnings(self) -> list[str]: ...
    @property
    def annotations_ready(self) -> bool: ...
    @property
    def scan_progress(self) -> tuple[int, int]: ...

@final
class Signal:
    def __len__(self) -> int: ...
    def read_physical(
        self, start: SupportsIndex, stop: SupportsIndex, *, out: _F64 | None = None
    ) -> asyncio.Future[_F64]:
        """Read samples `[start, stop)` as physical values on a worker thread; the future's result is a numpy array of dtype float64.

        With `out`, the samples go into that array instead, and the future's result is `out`
        itself. It must be a writeable, C-contiguous numpy array of dtype float64 and shape
        `(stop - start,)`: another type or dtype fails the future with TypeError, another shape or order,
        or a read-only array, with ValueError, and the array is then left unwritten. The job
        holds the array until the future completes: do not read, write or resize it before
        then, and do not pass it to another read still running.
        """
    def read_digital(
        self, start: SupportsIndex, stop: SupportsIndex, *, out: _I32 | None = None
    ) -> asyncio.Future[_I32]:
        """Read samples `[start, stop)` as raw values on a worker thread; the future's result is a numpy array of dtype int32.

        With `out`, the samples go into that array instead, and the future's result is `out`
        itself. It must be a writeable, C-contiguous numpy array of dtype int32 and shape
        `(stop - start,)`: another type or dtype fails the future with TypeError, another shape or order,
        or a read-only array, with ValueError, and the array is then left unwritten. The job
        holds the array until the future completes: do not read, write or resize it before
        then, and do not pass it to another read still running.
        """
    def read_at(
        self, start_sec: _Float, end_sec: _Float, *, out: _F64 | None = None
    ) -> asyncio.Future[_F64]:
        """Read the samples whose time falls within `[start_sec, end_sec)` (following record onsets in
        EDF+D files) as physical values on a worker thread; the future's result is a numpy array of dtype float64.

        With `out`, the samples go into that array instead, and the future's result is `out`
        itself. It must be a writeable, C-contiguous numpy array of dtype float64 and shape
        `(n,)` (n: the samples of the window): another type or dtype fails the future with TypeError, another shape or order,
        or a read-only array, with ValueError, and the array is then left unwritten. The job
        holds the array until the future completes: do not read, write or resize it before
        then, and do not pass it to another read still running.
        """
    def to_numpy(self, *, out: _F64 | None = None) -> asyncio.Future[_F64]:
        """Read the whole signal as physical values on a worker thread; the future's result is a numpy array of dtype float64.

        With `out`, the samples go into that array instead, and the future's result is `out`
        itself. It must be a writeable, C-contiguous numpy array of dtype float64 and shape
        `(num_samples,)`: another type or dtype fails the future with TypeError, another shape or order,
        or a read-only array, with ValueError, and the array is then left unwritten. The job
        holds the array until the future completes: do not read, write or resize it before
        then, and do not pass it to another read still running.
        """
    def to_digital(self, *, out: _I32 | None = None) -> asyncio.Future[_I32]:
        """Read the whole signal as raw values on a worker thread; the future's result is a numpy array of dtype int32.

        With `out`, the samples go into that array instead, and the future's result is `out`
        itself. It must be a writeable, C-contiguous numpy array of dtype int32 and shape
        `(num_samples,)`: another type or dtype fails the future with TypeError, another shape or order,
        or a read-only array, with ValueError, and the array is then left unwritten. The job
        holds the array until the future completes: do not read, write or resize it before
        then, and do not pass it to another read still running.
        """
    def times(self) -> asyncio.Future[npt.NDArray[np.float64]]: ...
    def __reduce__(self) -> tuple[Any, ...]: ...
    def __copy__(self) -> Signal: ...
    def __deepcopy__(self, memo: Any, /) -> Signal: ...
    @property
    def label(self) -> str: ...
    @property
    def transducer(self) -> str: ...
    @property
    def physical_dimension(self) -> str: ...
    @property
    def prefiltering(self) -> str: ...
    @property
    def sample_rate(self) -> float: ...
    @property
    def samples_per_record(self) -> int: ...
    @property
    def physical_min(self) -> float: ...
    @property
    def physical_max(self) -> float: ...
    @property
    def digital_min(self) -> int: ...
    @property
    def digital_max(self) -> int: ...
    @property
    def num_samples(self) -> int: ...

@final
class EdfWriter:
    @classmethod
    def create(
        cls,
        path: _Path,
        *,
        variant: str,
        record_duration: _Float,
        signals: Sequence[WriterSignal],
        start_datetime: Any = None,
        patient_id: str | None = None,
        recording_id: str | None = None,
        annotation_bytes_per_record: SupportsIndex | None = None,
    ) -> asyncio.Future[EdfWriter]: ...
    def write_record(
        self,
        physical: Sequence[npt.NDArray[np.float64]],
        annotations: Sequence[Annotation] | None = None,
        onset: SupportsFloat | None = None,
    ) -> asyncio.Future[None]: ...
    def add_annotation(self, annotation: Annotation) -> None: ...
    def finish(self) -> asyncio.Future[None]: ...
    def __reduce__(self) -> tuple[Any, ...]: ...
    def __aenter__(self) -> asyncio.Future[EdfWriter]: ...
    def __aexit__(self, *_args: object) -> asyncio.Future[None]: ...

def open(path: _Source, variant: str | None = None) -> asyncio.Future[EdfFile]:
    """Open an EDF/EDF+/BDF file.

    `path` is a path (str or os.PathLike), a bytes-like object holding the recording, or a
    binary file object, read at the call; a file opened so pickles and copies as
    `velmora.EdfFile` does.

    `variant` forces the variant for files that omit or misreport the EDF+ "+C"/"+D"
    marker. It only controls the plain/"+C"/"+D" distinction: an override that would
    change the EDF-vs-BDF sample size (set by the version field) raises ValueError.
    """

def inspect(path: _Source) -> asyncio.Future[_Metadata]: ...
def write_edf(
    path: _Path,
    *,
    variant: str,
    record_duration: _Float,
    signals: Sequence[WriterSignal],
    data: Sequence[npt.NDArray[np.float64]],
    annotations: Sequence[Annotation] | None = None,
    start_datetime: Any = None,
    patient_id: str | None = None,
    recording_id: str | None = None,
    annotation_bytes_per_record: SupportsIndex | None = None,
) -> asyncio.Future[None]: ...
def edit_header(
    path: _Path,
    *,
    patient_id: str | None = None,
    recording_id: str | None = None,
    start_datetime: datetime.datetime | None = None,
    signals: Mapping[SupportsIndex | str, Mapping[str, str]] | None = None,
) -> asyncio.Future[None]:
    """`velmora.edit_header` on the blocking pool."""

def anonymize(
    src: _Path, dst: _Path | None = None, *, days_back: SupportsIndex | None = None
) -> asyncio.Future[None]:
    """`velmora.anonymize` on the blocking pool."""

def repair(path: _Path, *, dry_run: _Bool = False) -> asyncio.Future[list[str]]:
    """`velmora.repair` on the blocking pool: the fixes as strs `field: before -> after`."""
