"""Type stubs of the compiled extension velmora._core."""

import datetime
from types import TracebackType
from typing import Any, Sequence, SupportsFloat, SupportsIndex, TypedDict, TypeVar, final, overload

import numpy as np
import numpy.typing as npt

_Float = SupportsFloat | SupportsIndex
_Indices = Sequence[SupportsIndex] | npt.NDArray[np.integer[Any]]
_Bool = bool | np.bool_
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

@final
class EdfFile:
    """An open EDF/EDF+ file."""

    def __new__(cls, path: str, variant: str | None = None) -> EdfFile: ...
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
    def write_to(self, path: str, variant: str | None = None) -> None:
        """Write this file to `path`, optionally transcoding to a different variant.

        Ordinary signals and annotations are copied; the annotation channel is rebuilt from the
        parsed annotations. `variant` is one of "EDF", "EDF+C", "EDF+D", "BDF", "BDF+C",
        "BDF+D" and defaults to this file's variant.

        Caveats: records are written with uniform timing, so the gaps of an EDF+D/BDF+D source
        are not kept; plain EDF/BDF targets drop all annotations; writing BDF as EDF clamps the
        digital range to 16 bits and re-encodes the samples from their physical values.
        """
    def close(self) -> None:
        """Release the underlying memory-mapped file. Idempotent."""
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
        path: str,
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
    ) -> None:
        """Write one data record from physical (float) values.

        `physical` is a list of 1D float64 numpy arrays (one per user signal),
        each of length `samples_per_record`. `annotations` is an optional list
        of annotations to embed in this record's annotation channel (only valid
        for `+C`/`+D` variants).
        """
    def add_annotation(self, annotation: Annotation) -> None:
        """Queue an annotation to be embedded in the next written record."""
    def finish(self) -> None:
        """Finalize the file: flush buffers and patch `num_records` in the header.
        After calling, the writer is no longer usable."""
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

def inspect(path: str) -> _Metadata:
    """Lightweight metadata extracted from an EDF/EDF+ file header without
    scanning data records or building an annotation index.

    Returns a dict with keys:
    `variant`, `num_signals`, `num_records`, `record_duration`, `duration`, `patient_id`, `recording_id`, `signal_labels`, `sample_rates`.
    """

def write_edf(
    path: str,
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
