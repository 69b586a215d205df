"""What a strict reading of the format requires and the reader tolerates.

The reader trims and decodes header texts, takes numbers such as 1e-1, " 256" or nan, keeps
dates such as 1.2.99 or 12:30:00 raw without a word, and recovers a missing record count; what
the header held is no longer visible through the API afterwards. So the header checks here look
at the raw bytes themselves: the 256-byte fixed header and the signal headers, read in Python,
and nothing else. Everything the library does expose (variant, signals, warnings, record onsets)
comes from the library.
"""

from __future__ import annotations

import datetime
import os
import re
from collections.abc import Sequence
from dataclasses import dataclass

FIXED_BYTES = 256

# (name, offset, width) of the fixed header's fields.
FIXED_FIELDS = (
    ("version", 0, 8),
    ("patient_id", 8, 80),
    ("recording_id", 88, 80),
    ("start_date", 168, 8),
    ("start_time", 176, 8),
    ("header_bytes", 184, 8),
    ("reserved", 192, 44),
    ("num_records", 236, 8),
    ("record_duration", 244, 8),
    ("num_signals", 252, 4),
)

# (name, width) of each signal header field; the block stores field by field, each for all
# signals in turn.
SIGNAL_FIELDS = (
    ("label", 16),
    ("transducer", 80),
    ("physical_dimension", 8),
    ("physical_min", 8),
    ("physical_max", 8),
    ("digital_min", 8),
    ("digital_max", 8),
    ("prefiltering", 80),
    ("samples_per_record", 8),
    ("reserved", 32),
)

MONTHS = ("JAN", "FEB", "MAR", "APR", "MAY", "JUN", "JUL", "AUG", "SEP", "OCT", "NOV", "DEC")

_HEADER_FORM = re.compile(rb"\A(\d\d)\.(\d\d)\.(\d\d)\Z")
_EDF_PLUS_DATE = re.compile(r"\A(\d\d)-([A-Z]{3})-(\d{4})\Z")

# A record onset more than this far from where contiguous records would start is a gap. Onsets
# are decimal texts of at most a few decimals; this is far above their rounding and far below
# any sample period.
ONSET_TOLERANCE = 1e-6

# Listing every offending signal of a 200-signal file helps nobody.
INDICES_SHOWN = 8


@dataclass(frozen=True)
class Finding:
    check: str  # a stable name, for scripts reading --json
    message: str


def read_header(path: str, num_signals: int) -> tuple[bytes, int]:
    """The raw fixed header and signal headers of `path`, and the file's size."""
    want = FIXED_BYTES * (num_signals + 1)
    with open(path, "rb") as fh:
        raw = fh.read(want)
        size = os.fstat(fh.fileno()).st_size
    if len(raw) < want:
        raise OSError(f"the header ends early: {len(raw)} of {want} bytes (did the file change?)")
    return raw, size


def _quoted(raw: bytes) -> str:
    return '"' + raw.decode("ascii", "backslashreplace").replace('"', '\\"') + '"'


_NOT_PRINTABLE = re.compile(rb"[^\x20-\x7e]")


def _indices(found: Sequence[int]) -> str:
    shown = ", ".join(str(i) for i in found[:INDICES_SHOWN])
    more = len(found) - INDICES_SHOWN
    return shown + (f" and {more} more" if more > 0 else "")


def non_ascii(raw: bytes, num_signals: int, bdf: bool) -> list[Finding]:
    """Header bytes outside printable ASCII (0x20 to 0x7E), the only characters headers may
    hold. The first byte of a BDF file, 0xFF, is the BDF marker and belongs there."""
    findings = []
    for name, offset, width in FIXED_FIELDS:
        bad = _NOT_PRINTABLE.search(raw, offset + (1 if bdf and offset == 0 else 0), offset + width)
        if bad:
            k = bad.start()
            findings.append(Finding(
                "ascii",
                f"header field {name} holds a byte outside printable ASCII "
                f"(0x{raw[k]:02X} at file offset {k})",
            ))
    base = 0
    for name, width in SIGNAL_FIELDS:
        start = FIXED_BYTES + base * num_signals
        column = _NOT_PRINTABLE.search(raw, start, start + width * num_signals)
        if column:
            offenders = sorted({(m.start() - start) // width
                                for m in _NOT_PRINTABLE.finditer(raw, start, start + width * num_signals)})
            k = column.start()
            which = "signal" if len(offenders) == 1 else "signals"
            findings.append(Finding(
                "ascii",
                f"signal header field {name} holds bytes outside printable ASCII in {which} "
                f"{_indices(offenders)} (first: 0x{raw[k]:02X} at file offset {k})",
            ))
        base += width
    return findings


# Numbers as the format writes them: left-aligned, space-padded, plain digits. The reader also
# takes exponents, "inf", "nan" and leading blanks.
_WHOLE = re.compile(rb"\A[+-]?\d+ *\Z")
_DECIMAL = re.compile(rb"\A[+-]?(?:\d+(?:\.\d*)?|\.\d+) *\Z")
_FIXED_NUMBERS = {"header_bytes": _WHOLE, "num_records": _WHOLE, "record_duration": _DECIMAL,
                  "num_signals": _WHOLE}
_SIGNAL_NUMBERS = {"physical_min": _DECIMAL, "physical_max": _DECIMAL, "digital_min": _WHOLE,
                   "digital_max": _WHOLE, "samples_per_record": _WHOLE}


def numbers(raw: bytes, num_signals: int, record_duration: float, has_signals: bool
            ) -> list[Finding]:
    """Numeric fields in plain decimal form, and a record duration above 0 (0 only in a file
    that holds nothing but annotations)."""
    findings = []
    for name, offset, width in FIXED_FIELDS:
        form = _FIXED_NUMBERS.get(name)
        if form is not None and not form.match(raw[offset:offset + width]):
            findings.append(Finding(
                "number",
                f"header field {name} {_quoted(raw[offset:offset + width])} is not a plain "
                f"{'whole' if form is _WHOLE else 'decimal'} number",
            ))
    base = 0
    for name, width in SIGNAL_FIELDS:
        form = _SIGNAL_NUMBERS.get(name)
        start = FIXED_BYTES + base * num_signals
        offenders = [i for i in range(num_signals)
                     if form is not None and not form.match(raw[start + i * width:start + (i + 1) * width])]
        if offenders:
            i = offenders[0]
            text = _quoted(raw[start + i * width:start + (i + 1) * width])
            where = (f"signal {i} ({text})" if len(offenders) == 1
                     else f"signals {_indices(offenders)} (signal {i}: {text})")
            findings.append(Finding(
                "number",
                f"signal header field {name} is not a plain "
                f"{'whole' if form is _WHOLE else 'decimal'} number in {where}",
            ))
        base += width
    if not (record_duration > 0 or (record_duration == 0 and not has_signals)):
        findings.append(Finding(
            "number",
            f"the record duration is {record_duration:g} s; it must be above 0"
            + (" in a file with signals" if record_duration == 0 else ""),
        ))
    return findings


def _header_date(raw: bytes) -> datetime.date | None:
    m = _HEADER_FORM.match(raw[168:176])
    if not m:
        return None
    day, month, yy = (int(g) for g in m.groups())
    try:
        return datetime.date(1900 + yy if yy >= 85 else 2000 + yy, month, day)
    except ValueError:
        return None


def start_fields(raw: bytes) -> list[Finding]:
    """The start date must read dd.mm.yy and the start time hh.mm.ss, two digits each, and name
    a real date and time of day."""
    findings = []
    date, time = raw[168:176], raw[176:184]
    if not _HEADER_FORM.match(date):
        findings.append(Finding("start_date", f"start date {_quoted(date)} is not in the form dd.mm.yy"))
    elif _header_date(raw) is None:
        findings.append(Finding("start_date", f"start date {_quoted(date)} is not a calendar date"))
    m = _HEADER_FORM.match(time)
    if not m:
        findings.append(Finding("start_time", f"start time {_quoted(time)} is not in the form hh.mm.ss"))
    else:
        hh, mm, ss = (int(g) for g in m.groups())
        if hh > 23 or mm > 59 or ss > 59:
            findings.append(Finding("start_time", f"start time {_quoted(time)} is not a time of day"))
    return findings


def _edf_plus_date(text: str) -> datetime.date | None:
    m = _EDF_PLUS_DATE.match(text)
    if not m or m.group(2) not in MONTHS:
        return None
    try:
        return datetime.date(int(m.group(3)), MONTHS.index(m.group(2)) + 1, int(m.group(1)))
    except ValueError:
        return None


def identification_dates(raw: bytes) -> list[Finding]:
    """EDF+ only: the birth date in the patient field and the start date in the recording field
    read dd-MMM-yyyy (or X when unknown), and the latter is the header's start date."""
    findings = []
    patient = raw[8:88].decode("ascii", "replace").split()
    if len(patient) >= 4 and patient[2] != "X" and _edf_plus_date(patient[2]) is None:
        findings.append(Finding(
            "identification_date",
            f"patient birth date {patient[2]!r} is not a date in the form dd-MMM-yyyy",
        ))
    recording = raw[88:168].decode("ascii", "replace").split()
    if len(recording) >= 2 and recording[0] == "Startdate" and recording[1] != "X":
        startdate = _edf_plus_date(recording[1])
        header = _header_date(raw)
        if startdate is None:
            findings.append(Finding(
                "identification_date",
                f"recording start date {recording[1]!r} is not a date in the form dd-MMM-yyyy",
            ))
        elif header is not None and (startdate.day, startdate.month, startdate.year % 100) != (
            header.day, header.month, header.year % 100
        ):
            findings.append(Finding(
                "identification_date",
                f"recording start date {recording[1]} is not the header's start date "
                f"{raw[168:176].decode('ascii')}",
            ))
    return findings


def record_count(raw: bytes, file_size: int, samples_per_record: Sequence[int],
                 bytes_per_sample: int) -> list[Finding]:
    """The declared record count must be given and the file must hold exactly that many whole
    records after its header."""
    try:
        declared = int(raw[236:244].decode("ascii").strip())
    except ValueError:
        return []  # the reader refuses such a header; nothing strict left to say
    header_bytes = FIXED_BYTES * (len(samples_per_record) + 1)
    record_bytes = sum(samples_per_record) * bytes_per_sample
    data = max(file_size - header_bytes, 0)
    if record_bytes == 0:
        return []
    complete, rest = divmod(data, record_bytes)
    holds = f"the file holds {complete} complete record{'' if complete == 1 else 's'}" + (
        f" and {rest} bytes of a part-record" if rest else ""
    )
    if declared < 0:
        return [Finding("record_count", f"the header gives no record count ({declared}); {holds}")]
    expected = header_bytes + declared * record_bytes
    if file_size < expected:
        return [Finding("record_count", f"the header declares {declared} records but {holds}")]
    if file_size > expected:
        return [Finding(
            "record_count",
            f"the file has {file_size - expected} bytes after its {declared} declared records",
        )]
    return []


def _num(x: float) -> str:
    return str(int(x)) if float(x).is_integer() else f"{x:.6f}".rstrip("0")


def record_onsets(onsets: Sequence[float], record_duration: float, variant: str) -> list[Finding]:
    """Records must follow each other in time; in a "+C" file each record starts where the one
    before it ends."""
    findings = []
    backwards = [i for i in range(1, len(onsets)) if onsets[i] < onsets[i - 1]]
    if backwards:
        i = backwards[0]
        findings.append(Finding(
            "onsets_backwards",
            f"record onsets go backwards at {len(backwards)} "
            f"record{'s' if len(backwards) > 1 else ''} (first: record {i} starts at "
            f"{_num(onsets[i])} s, record {i - 1} at {_num(onsets[i - 1])} s)",
        ))
    if variant.endswith("+C") and record_duration > 0:
        off = [i for i, t in enumerate(onsets) if abs(t - i * record_duration) > ONSET_TOLERANCE]
        if off:
            i = off[0]
            findings.append(Finding(
                "not_contiguous",
                f"{variant} records are not contiguous: {len(off)} of {len(onsets)} do not start "
                f"at record number x {_num(record_duration)} s (first: record {i} starts at "
                f"{_num(onsets[i])} s, not {_num(i * record_duration)} s)",
            ))
    return findings
