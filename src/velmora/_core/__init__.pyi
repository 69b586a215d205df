"""Type stubs of the compiled extension velmora._core."""

import datetime
import os
from types import TracebackType
from typing import (
    Any,
    Mapping,
    Protocol,
    Sequence,
    SupportsFloat,
    SupportsIndex,
    TypedDict,
    TypeVar,
    final,
    overload,
)

from typing_extensions import Buffer

import numpy as np
import numpy.typing as npt

_Float = SupportsFloat | SupportsIndex
_Indices = Sequence[SupportsIndex] | npt.NDArray[np.integer[Any]]
_Bool = bool | np.bool_
# Paths as the calls that write take them; the reading calls take str and os.PathLike paths
# (bytes there are the recording itself).
_Path = str | bytes | os.PathLike[str] | os.PathLike[bytes]

# Typing names only, absent at run time.
class _BinaryReader(Protocol):
    def read(self) -> Buffer: ...

# A recording: a path, a bytes-like object holding it, or a binary file object to read it from.
_Source = str | os.PathLike[str] | os.PathLike[bytes] | Buffer | _BinaryReader

_F64 = npt.NDArray[np.float64]
_I32 = npt.NDArray[np.int32]
# The out= of a page read is returned as passed: a list or a tuple of arrays.
_PageF64 = TypeVar("_PageF64", list[_F64], tuple[_F64, ...])
_PageI32 = TypeVar("_PageI32", list[_I32], tuple[_I32, ...])

from velmora._core import aio as aio

# The dicts of EdfFile.header and inspect(): typing names only, absent at run time.
class _Header(TypedDict):
    version: str
    patient_id: str
    recording_id: str
    num_signals: int
    num_records: int
    record_duration: float
    duration: float
    variant: str

class _Metadata(TypedDict):
    variant: str
    num_signals: int
    num_records: int
    record_duration: float
    duration: float
    patient_id: str
    recording_id: str
    signal_labels: list[str]
    sample_rates: list[float]

class _HeaderFacts(_Metadata):
    start_datetime: datetime.datetime | str
    warnings: list[str]
    size: int

@final
class EdfFile:
    """An open EDF/EDF+ file.

    `path` names the recording: a path (str or os.PathLike), a bytes-like object holding it
    (bytes, bytearray, memoryview, mmap.mmap, anything with the buffer protocol: read in
    place, without a copy, and kept exported while any handle on the file needs it), or a
    binary file object, read once into memory from its position. Messages name a recording
    from memory as "<memory>".

    A file pickles as its source (its absolute path, or the bytes of a recording from memory)
    and the `variant` it was opened with, and opens again where it is unpickled; a closed file
    cannot be pickled. `copy.copy` and `copy.deepcopy` give a new handle on the same open
    recording.
    """

    def __new__(cls, path: _Source, variant: str | None = None) -> EdfFile: ...
    def signal(self, idx_or_label: SupportsIndex | str, cache_capacity: SupportsIndex = 0) -> Signal:
        """Return one signal as a `Signal`, by index (int) or by exact label (str).

        Annotation channels are selectable like any signal. An index out of range raises
        IndexError, an unknown label KeyError.

        `cache_capacity` is the number of decoded data records the returned signal keeps in a
        cache of its own (each call gives a fresh cache); it costs about
        `cache_capacity * samples_per_record * 8` bytes. Leave it at 0 for one-pass reads; for
        repeated or overlapping windows start at `ceil(window_samples / samples_per_record) + 2`.
        """
    def signal_labels(self) -> list[str]:
        """Labels of all signals in file order, annotation channels included."""
    def ordinary_signal_indices(self) -> list[int]:
        """Indices of the signals that are not annotation channels."""
    def find_all_signals(self, label: str, exact: _Bool = False) -> list[Signal]:
        """All signals whose label matches `label`, as `Signal` objects without cache, in file order.

        With `exact=False` a label matches when it contains `label` once both are lower-cased;
        with `exact=True` it must equal `label` exactly.
        """
    def annotations_before(self, t: _Float) -> list[Annotation]:
        """Annotations with onset strictly before `t`.
        Uses binary search for efficiency."""
    def annotations_after(self, t: _Float) -> list[Annotation]:
        """Annotations with onset >= `t`.
        Uses binary search for efficiency."""
    def annotations_in_range(self, start: _Float, end: _Float) -> list[Annotation]:
        """Annotations with onset in [start, end).
        Uses binary search for efficiency."""
    def filter_annotations(self, query: str, regex: _Bool = False) -> list[Annotation]:
        """Annotations whose text matches `query`.

        With `regex=False`, a case-insensitive substring match (an empty query keeps all);
        with `regex=True`, `query` is a case-insensitive regular expression searched anywhere in
        the text. An invalid pattern raises ValueError.
        """
    def annotations_by_text(self, text: str) -> list[Annotation]:
        """Annotations whose text exactly matches `text` (case-sensitive)."""
    @overload
    def read_page(
        self,
        start_sec: _Float,
        end_sec: _Float,
        signal_indices: _Indices | None = None,
        use_time: _Bool = False,
        *,
        out: None = None,
    ) -> list[_F64]:
        """Read the window `[start_sec, end_sec)` of several signals as float64 arrays.

        Returns a list with one array per index of `signal_indices` (default: every signal that is
        not an annotation channel), in request order; signals of different rates give arrays of
        different lengths. The signals are decoded in parallel.

        With `use_time=False` times map to sample numbers as `int(time * sample_rate)`; with
        `use_time=True` they follow the record onsets, so the gaps of EDF+D files are honoured
        (this waits for the annotation scan).

        With `out`, a list (or tuple) of one array per signal, the samples go into those arrays,
        and `out` itself is returned; no memory is allocated for them. Array i must be a
        writeable, C-contiguous float64 array of shape `(n_i,)`, n_i the samples signal i has in
        the window (the length of the array read_page would return), and no two may share
        memory. Another type or dtype raises TypeError, another count, shape or order, or a
        read-only array, raises ValueError; then no array is written.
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
    ) -> _PageF64: ...
    @overload
    def read_page_digital(
        self,
        start_sec: _Float,
        end_sec: _Float,
        signal_indices: _Indices | None = None,
        use_time: _Bool = False,
        *,
        out: None = None,
    ) -> list[_I32]:
        """Read the window `[start_sec, end_sec)` of several signals as raw int32 arrays.

        Arguments, window rules and `out` as for `read_page`, with int32 arrays.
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
    ) -> _PageI32: ...
    def signal_group(self, indices: _Indices) -> SignalGroup:
        """Classify an arbitrary list of file-level signal indices into a `SignalGroup`.

        For a group that is a subset of (or crosses) the file's natural rate-based groupings.
        The indices keep their order and repeats; annotation channels are accepted. An empty list
        raises ValueError, an index out of range IndexError.
        """
    def signal_groups(self) -> list[SignalGroup]:
        """Partition all ordinary signals into groups by sample rate.

        Each group carries its sample rate, structural kind, sample-count range and whether it
        covers every ordinary signal. Rates are compared exactly, so sub-Hz precision is
        preserved. Groups come in the order of their first signal, members in file order.
        """
    def proxy_2d(self, group: SignalGroup, pad_mode: str | _Float | None = None) -> Proxy2D:
        """Build a `Proxy2D` (channels x samples) over `group`.

        `pad_mode` controls reads past a channel's valid length in an "open" group: "raise"
        (the default), "nan", "zero", "edge" (the channel's last sample), or a number to pad
        with; `None` means "raise".
        """
    def proxy_3d(self, group: SignalGroup) -> Proxy3D:
        """Build a `Proxy3D` (records x channels x samples) over `group`.

        The group must be rectangular (one sample rate); use `signal_groups()` or
        `signal_group(...)` to find one.
        """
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
    ) -> None:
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
    def close(self) -> None:
        """Release the underlying memory-mapped file. Idempotent."""
    def __reduce__(self) -> tuple[Any, ...]:
        """For pickle: the object is rebuilt from its source (the file's absolute path, or the bytes
        of a recording read from memory) and the variant its opener asked for."""
    def __copy__(self) -> EdfFile:
        """A new handle on the same open recording."""
    def __deepcopy__(self, memo: Any, /) -> EdfFile:
        """A new handle on the same open recording (its content is immutable, so nothing more is
        copied)."""
    def __enter__(self) -> EdfFile:
        """Return the file itself."""
    def __exit__(
        self,
        exc_type: type[BaseException] | None = None,
        exc: BaseException | None = None,
        tb: TracebackType | None = None,
        /,
    ) -> None:
        """Close the file; an exception of the `with` body propagates."""
    @property
    def closed(self) -> bool:
        """Whether `close()` has been called."""
    @property
    def num_signals(self) -> int:
        """Total number of signals, including annotation channels."""
    @property
    def num_records(self) -> int:
        """Number of data records."""
    @property
    def record_duration(self) -> float:
        """Duration of each data record in seconds."""
    @property
    def duration(self) -> float:
        """Total recording duration in seconds."""
    @property
    def variant(self) -> str:
        """File variant: "EDF", "EDF+C", or "EDF+D"."""
    @property
    def patient_id(self) -> str:
        """Raw 80-byte patient identification field."""
    @property
    def recording_id(self) -> str:
        """Raw 80-byte recording identification field."""
    @property
    def start_datetime(self) -> datetime.datetime | str:
        """Recording start time as `datetime.datetime`, or raw string if anonymized."""
    @property
    def start_datetime_precise(self) -> datetime.datetime | str:
        """Recording start with its fraction of a second (the first record's onset in
        EDF+/BDF+ files) as `datetime.datetime` to the microsecond, or the raw string
        of `start_datetime`. Waits for the annotation scan."""
    @property
    def patient_name(self) -> str | None:
        """Patient name parsed from the identification field, or None."""
    @property
    def patient_code(self) -> str | None:
        """Hospital patient code, or None."""
    @property
    def patient_sex(self) -> str | None:
        """Patient sex: "M", "F", or None if unknown."""
    @property
    def patient_birthdate(self) -> datetime.date | str | None:
        """Returns `datetime.date` if parseable, a raw string if anonymized, or `None` if absent."""
    @property
    def patient_additional(self) -> str | None:
        """Additional patient information, or None."""
    @property
    def admin_code(self) -> str | None:
        """Hospital administration code, or None."""
    @property
    def technician(self) -> str | None:
        """Technician or investigator code, or None."""
    @property
    def equipment(self) -> str | None:
        """Equipment code, or None."""
    @property
    def recording_additional(self) -> str | None:
        """Additional recording information, or None."""
    @property
    def annotations(self) -> list[Annotation]:
        """All non-timekeeping annotations, sorted by onset."""
    @property
    def warnings(self) -> list[str]:
        """Parse warnings accumulated during file open."""
    @property
    def header(self) -> _Header:
        """Dictionary with basic header fields."""
    @property
    def annotations_ready(self) -> bool:
        """Whether the background annotation scan has completed."""
    @property
    def scan_progress(self) -> tuple[int, int]:
        """Progress of the background annotation scan: (records_scanned, total_records)."""

@final
class Signal:
    """Proxy view of a single signal, supporting numpy-style indexing."""

    def to_numpy(self, *, out: _F64 | None = None) -> _F64:
        """Return the entire signal as a float64 numpy array.

        With `out`, the samples go into that array instead, which is filled and returned; no
        memory is allocated for them. It must be a writeable, C-contiguous numpy array of dtype
        float64 and shape `(num_samples,)`: another type or dtype raises TypeError, another shape or
        order, or a read-only array, raises ValueError, and the array is then left unwritten.
        """
    def to_digital(self, *, out: _I32 | None = None) -> _I32:
        """Return the entire signal as a raw int32 numpy array.

        With `out`, the samples go into that array instead, which is filled and returned; no
        memory is allocated for them. It must be a writeable, C-contiguous numpy array of dtype
        int32 and shape `(num_samples,)`: another type or dtype raises TypeError, another shape or
        order, or a read-only array, raises ValueError, and the array is then left unwritten.
        """
    def read_physical(
        self, start: SupportsIndex, stop: SupportsIndex, *, out: _F64 | None = None
    ) -> _F64:
        """Return samples `[start, stop)` as physical float64 values.

        `start` and `stop` are sample numbers; a range past the end raises IndexError.

        With `out`, the samples go into that array instead, which is filled and returned; no
        memory is allocated for them. It must be a writeable, C-contiguous numpy array of dtype
        float64 and shape `(stop - start,)`: another type or dtype raises TypeError, another shape or
        order, or a read-only array, raises ValueError, and the array is then left unwritten.
        """
    def read_digital(
        self, start: SupportsIndex, stop: SupportsIndex, *, out: _I32 | None = None
    ) -> _I32:
        """Return samples `[start, stop)` as raw int32 values.

        `start` and `stop` are sample numbers; a range past the end raises IndexError.

        With `out`, the samples go into that array instead, which is filled and returned; no
        memory is allocated for them. It must be a writeable, C-contiguous numpy array of dtype
        int32 and shape `(stop - start,)`: another type or dtype raises TypeError, another shape or
        order, or a read-only array, raises ValueError, and the array is then left unwritten.
        """
    def times(self) -> _F64:
        """Return timestamps (in seconds) for each sample."""
    def read_at(self, start_sec: _Float, end_sec: _Float, *, out: _F64 | None = None) -> _F64:
        """Return physical data for samples whose time falls within `[start_sec, end_sec)`.

        For EDF+D files, this accounts for gaps between records using the
        record onset times from the annotation index (blocks until scan completes).
        For EDF and EDF+C, this is equivalent to indexing by flat sample number,
        i.e. `int(time * sample_rate)`.

        With `out`, the samples go into that array instead, which is filled and returned; no
        memory is allocated for them. It must be a writeable, C-contiguous numpy array of dtype
        float64 and shape `(n,)` (n: the samples of the window): another type or dtype raises TypeError, another shape or
        order, or a read-only array, raises ValueError, and the array is then left unwritten.
        """
    def __reduce__(self) -> tuple[Any, ...]:
        """For pickle: the signal is rebuilt from its file's source (as `EdfFile` pickles), its index
        and its cache capacity (with an empty cache)."""
    def __copy__(self) -> Signal:
        """A new reader of the same signal of the same open recording, with an empty cache of the
        same capacity."""
    def __deepcopy__(self, memo: Any, /) -> Signal:
        """A new reader of the same signal of the same open recording, with an empty cache of the
        same capacity."""
    def __len__(self) -> int: ...
    @overload
    def __getitem__(self, key: SupportsIndex, /) -> float:
        """Supports `s[i]`, `s[start:stop]`, and `s[start:stop:step]`."""
    @overload
    def __getitem__(self, key: slice, /) -> npt.NDArray[np.float64]: ...
    @property
    def label(self) -> str:
        """Signal label."""
    @property
    def transducer(self) -> str:
        """Transducer type."""
    @property
    def physical_dimension(self) -> str:
        """Physical units."""
    @property
    def prefiltering(self) -> str:
        """Prefiltering description."""
    @property
    def sample_rate(self) -> float:
        """Sample frequency in Hz."""
    @property
    def samples_per_record(self) -> int:
        """Number of samples per data record."""
    @property
    def physical_min(self) -> float:
        """Physical minimum value."""
    @property
    def physical_max(self) -> float:
        """Physical maximum value."""
    @property
    def digital_min(self) -> int:
        """Digital minimum value."""
    @property
    def digital_max(self) -> int:
        """Digital maximum value."""
    @property
    def num_samples(self) -> int:
        """Total number of samples."""

@final
class Annotation:
    """A single annotation from the EDF+ file."""

    def __new__(cls, onset: _Float, text: str, duration: _Float | None = None) -> Annotation: ...
    def __reduce__(self) -> tuple[Any, ...]:
        """For pickle and copy: onset, text and duration."""
    @property
    def onset(self) -> float: ...
    @property
    def duration(self) -> float | None: ...
    @property
    def text(self) -> str: ...

@final
class Proxy2D:
    """2D array proxy for numpy-style multi-channel signal access.

    `proxy[signal, sample]`: each axis takes an int or a slice, and the signal axis also a
    list of ints (in any order, repeats allowed). Two ints give a float; one int gives a 1-D
    float64 array; two non-ints a 2-D array (selected channels, selected samples). Signal
    slices take step 1 only; sample slices any step. Channels of an open group hold fewer
    samples than the sample axis; reads past a channel's valid length follow `pad_mode`.
    """

    @overload
    def __getitem__(self, key: tuple[SupportsIndex, SupportsIndex], /) -> float:
        """Supports `p[signal, sample]` with ints, slices and (signal axis) lists."""
    @overload
    def __getitem__(self, key: tuple[SupportsIndex, slice], /) -> npt.NDArray[np.float64]: ...
    @overload
    def __getitem__(
        self, key: tuple[slice | list[SupportsIndex], SupportsIndex | slice], /
    ) -> npt.NDArray[np.float64]: ...
    def read(
        self,
        channels: SupportsIndex | slice | list[SupportsIndex],
        start: SupportsIndex,
        stop: SupportsIndex,
        *,
        out: _F64 | None = None,
    ) -> _F64:
        """Samples `[start, stop)` of the given channels as float64 values, as
        `proxy[channels, start:stop]` gives them: `channels` is an int (a 1-D result of shape
        `(stop - start,)`), a slice of step 1 or a list of ints (a 2-D result of shape
        `(len(channels), stop - start)`); `0 <= start <= stop <= shape[1]`, else IndexError.
        Reads past a channel's valid length follow `pad_mode`. The channels are decoded in
        parallel.

        With `out`, the samples go into that array instead, which is filled and returned; no
        memory is allocated for them. It must be a writeable, C-contiguous float64 array of the
        result's shape: another type or dtype raises TypeError, another shape or order, or a
        read-only array, raises ValueError, and the array is then left unwritten.
        """
    def __reduce__(self) -> tuple[Any, ...]:
        """For pickle: the view is rebuilt over its file, opened again from its source (the file's
        absolute path, or the bytes of a recording read from memory), with the same group and pad mode."""
    def __copy__(self) -> Proxy2D:
        """The view itself: a view never changes, so there is nothing to copy."""
    def __deepcopy__(self, memo: Any, /) -> Proxy2D:
        """The view itself: a view never changes, so there is nothing to copy."""
    @property
    def shape(self) -> tuple[int, int]:
        """Shape of the proxy: (num_signals, total_samples)."""
    @property
    def sample_rate(self) -> float | None:
        """Common sample rate (Hz), or `None` if the underlying group has mixed rates."""
    @property
    def valid_lengths(self) -> list[int]:
        """Per-channel valid sample counts, in proxy-coordinate order."""
    @property
    def pad_mode(self) -> str:
        """Policy for reads past a channel's valid length: "raise", "nan", "zero", "value" or "edge"."""

@final
class Proxy3D:
    """3D view over a `Rectangular` signal group, shape
    `(num_records, num_channels, samples_per_record)`.

    `proxy[record, channel, sample]`: each axis takes an int or a slice (step 1 on the record
    and channel axes, any step on the sample axis). All-integer indexing returns a scalar;
    otherwise a float64 array with one dimension per non-integer axis.
    """

    def stride_info(self) -> dict[str, Any] | None:
        """Zero-copy stride-view metadata as a dict, or `None` when not eligible.

        Keys: `base_offset`, `record_stride_bytes`, `channel_stride_bytes`,
        `sample_stride_bytes` (byte counts) and `shape`
        `(num_records, num_channels, samples_per_record)`. Raw sample `(r, c, s)` is the
        little-endian int16 at `base_offset + r * record_stride_bytes + c * channel_stride_bytes
        + s * sample_stride_bytes` of the file; scale it by each signal's gain and offset for
        physical values.

        Eligible when the file stores 2-byte samples (EDF family, never BDF), the group's indices
        are consecutive and ascending with no annotation channel among them, and every record
        lies inside the file.
        """
    # Any slice among the keys gives an array; mypy cannot express "none of them is a slice".
    @overload
    def __getitem__(  # type: ignore[overload-overlap]
        self, key: tuple[SupportsIndex, SupportsIndex, SupportsIndex], /
    ) -> float:
        """Supports `p[record, channel, sample]` with ints and slices."""
    @overload
    def __getitem__(
        self, key: tuple[SupportsIndex | slice, SupportsIndex | slice, SupportsIndex | slice], /
    ) -> npt.NDArray[np.float64]: ...
    def read(
        self,
        records: SupportsIndex | slice,
        channels: SupportsIndex | slice | None = None,
        *,
        out: _F64 | None = None,
    ) -> _F64:
        """Whole records of the given channels as float64 values, as `proxy[records, channels, :]`
        gives them: `records` and `channels` are each an int or a slice of step 1 (`channels`
        defaults to all); an int axis is dropped from the result, whose last axis is
        `samples_per_record`. The channels are decoded in parallel.

        With `out`, the samples go into that array instead, which is filled and returned; no
        memory is allocated for them. It must be a writeable, C-contiguous float64 array of the
        result's shape: another type or dtype raises TypeError, another shape or order, or a
        read-only array, raises ValueError, and the array is then left unwritten.
        """
    def __reduce__(self) -> tuple[Any, ...]:
        """For pickle: the view is rebuilt over its file, opened again from its source (the file's
        absolute path, or the bytes of a recording read from memory), with the same group."""
    def __copy__(self) -> Proxy3D:
        """The view itself: a view never changes, so there is nothing to copy."""
    def __deepcopy__(self, memo: Any, /) -> Proxy3D:
        """The view itself: a view never changes, so there is nothing to copy."""
    @property
    def shape(self) -> tuple[int, int, int]:
        """Shape of the proxy: `(num_records, num_channels, samples_per_record)`."""
    @property
    def sample_rate(self) -> float:
        """Common sample rate (Hz) of the group's channels."""
    @property
    def supports_strided_view(self) -> bool:
        """`True` if the file/group support a zero-copy stride view via
        [`as_strided`]."""

@final
class SignalGroup:
    """A set of signal indices grouped for proxy construction, plus the metadata
    needed to decide whether a 2D or 3D proxy is supported.

    Groups are created by `EdfFile.signal_groups()` (and `EdfFile.signal_group(indices)`).
    Within one file every group that `signal_groups()` returns is rectangular: all its
    channels share one sample rate and one total sample count.
    """

    def __reduce__(self) -> tuple[Any, ...]:
        """For pickle and copy: the group's indices and facts. A group
        holds no file: the proxies check it against theirs."""
    def __len__(self) -> int: ...
    @property
    def indices(self) -> list[int]:
        """File-level signal indices in this group."""
    @property
    def kind(self) -> str:
        """Structural kind: "rectangular" (one sample rate) or "open" (mixed rates, 2D-only)."""
    @property
    def sample_rate(self) -> float | None:
        """Common sample rate in Hz, or `None` for an open group."""
    @property
    def samples_per_record(self) -> int | None:
        """Common samples per data record, or `None` for an open group."""
    @property
    def min_samples(self) -> int:
        """Minimum total samples across the group's channels."""
    @property
    def max_samples(self) -> int:
        """Maximum total samples across the group's channels."""
    @property
    def covers_all_ordinary(self) -> bool:
        """`True` iff this group spans every ordinary signal in the file."""
    @property
    def is_singleton(self) -> bool:
        """`True` iff the group contains exactly one channel."""
    @property
    def is_rectangular(self) -> bool:
        """`True` iff a 3D proxy can be built from this group."""

@final
class EdfWriter:
    """Streaming EDF/BDF writer.

    Use as a context manager (`with velmora.EdfWriter(...) as w:`) or call
    `.finish()` explicitly. `__exit__` calls `finish()` automatically.
    """

    def __new__(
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
    ) -> EdfWriter: ...
    def write_record(
        self,
        physical: Sequence[npt.NDArray[np.float64]],
        annotations: Sequence[Annotation] | None = None,
        onset: SupportsFloat | None = None,
    ) -> None:
        """Write one data record from physical (float) values.

        `physical` is a list of 1D float64 numpy arrays (one per user signal),
        each of length `samples_per_record`. `annotations` is an optional list
        of annotations to embed in this record's annotation channel (only valid
        for `+C`/`+D` variants). `onset` (seconds from the start, `+D` variants
        only) places the record after a gap; it must not be earlier than the
        previous record's onset plus one record duration. Without it the record
        follows the one before.
        """
    def add_annotation(self, annotation: Annotation) -> None:
        """Queue an annotation to be embedded in the next written record."""
    def finish(self) -> None:
        """Finalize the file: flush buffers and patch `num_records` in the header.
        After calling, the writer is no longer usable."""
    def __reduce__(self) -> tuple[Any, ...]:
        """A writer cannot be pickled or copied: raises TypeError."""
    def __enter__(self) -> EdfWriter: ...
    def __exit__(self, *_args: object) -> None: ...

@final
class WriterSignal:
    """Per-signal description used by [`EdfWriter`] and [`write_edf`].

    `physical_min`/`physical_max` define the unit range. `digital_min`/`digital_max`
    define the integer range used in the binary file (16-bit for EDF, 24-bit for BDF).
    """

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
    def __reduce__(self) -> tuple[Any, ...]:
        """For pickle and copy: the description's values."""

def inspect(path: _Source) -> _Metadata:
    """Lightweight metadata extracted from an EDF/EDF+ file header without
    scanning data records or building an annotation index.

    Returns a dict with keys:
    `variant`, `num_signals`, `num_records`, `record_duration`, `duration`, `patient_id`, `recording_id`, `signal_labels`, `sample_rates`

    `path` is what `EdfFile` takes: a path, a bytes-like object or a binary file object.
    """

def _header_facts(path: _Source) -> _HeaderFacts:
    """inspect(path) with three more keys: `start_datetime` (as `EdfFile.start_datetime`),
    `warnings` (the header's) and `size` (the recording's length in bytes). The header alone
    is read, as by inspect: the rows of `velmora.cohort.scan`."""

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
) -> None:
    """Write a complete EDF/BDF file in one call.

    `data` is a list of 1D float64 numpy arrays, one per user signal. Each
    array's length must be `num_records * samples_per_record` and consistent
    across signals.
    """

def edit_header(
    path: _Path,
    *,
    patient_id: str | None = None,
    recording_id: str | None = None,
    start_datetime: datetime.datetime | None = None,
    signals: Mapping[SupportsIndex | str, Mapping[str, str]] | None = None,
) -> None:
    """Change header texts of a recording in place, rewriting header bytes only.

    `signals` maps a signal index or exact label to a dict of new texts, with the keys
    `label`, `transducer`, `physical_dimension` and `prefiltering`. `start_datetime` is a
    `datetime.datetime` in 1985-2084 in whole seconds. Everything is checked before anything
    is written, in one write: a text longer than its field, a control character, a start the
    header cannot hold, or a label that would turn a signal into an annotation channel (or
    back) raises ValueError naming the field, and the file stays as it was. In EDF+ files a
    new start date is also written into the recording identification's Startdate, and a
    `recording_id` whose Startdate disagrees with the header's date is refused. The cost does
    not grow with the file: data records are never read or written.
    """

def anonymize(src: _Path, dst: _Path | None = None, *, days_back: SupportsIndex | None = None) -> None:
    """Replace the identity of a recording by the marks of unknown values.

    EDF+/BDF+ files get the patient `X X X X` and the recording
    `Startdate dd-MMM-yyyy X X X`; plain EDF/BDF files, whose two fields are free text, get
    `X` in each. The start date moves to 1 January 1985 (the earliest the header holds), or
    `days_back` days earlier so that intervals within a cohort stay comparable; the time of
    day, the annotations and the samples stay. With `dst=None` the header is edited in place;
    otherwise the file is copied to a temporary name beside `dst`, its header edited and the
    copy renamed to `dst`: its data records are byte-identical to the source's. `dst` naming
    the source itself raises ValueError.
    """

def repair(path: _Path, *, dry_run: _Bool = False) -> list[str]:
    """Mend header fields that can be mended without guessing; return the fixes.

    A record count of -1, or one larger than the file holds, becomes the number of complete
    records on disk (a trailing part of a record stays, unread); a start date or time whose
    separators are not dots (`12:30:00`) gets dots. Only those header bytes are rewritten.
    Each fix is a str `field: before -> after`, for example `num_records: -1 -> 120`. With
    `dry_run=True` the file is opened read-only and the fixes that would be made are returned.
    """
