"""Byte-level EDF/BDF construction for the tests, independent of any writer.

Every header field is written exactly as given (left-aligned, space-padded, cut to its width),
so malformed headers are as easy to build as valid ones. Data records are given per record and
per signal: a list of digital sample values, or raw bytes (annotation channels, or anything
deliberately odd), padded with zero bytes to the signal's slot.
"""

from __future__ import annotations

import dataclasses
from dataclasses import dataclass, field
from pathlib import Path
from typing import Sequence, Union


@dataclass
class Sig:
    label: str = "EEG"
    transducer: str = ""
    dimension: str = "uV"
    phys_min: str = "-100"
    phys_max: str = "100"
    dig_min: str = "-32768"
    dig_max: str = "32767"
    prefilter: str = ""
    samples: str = "10"
    reserved: str = ""

    @property
    def gain(self) -> float:
        return (float(self.phys_max) - float(self.phys_min)) / (
            float(self.dig_max) - float(self.dig_min)
        )

    @property
    def offset(self) -> float:
        return float(self.phys_min) - float(self.dig_min) * self.gain


def annotation_sig(samples: int = 30, bdf: bool = False) -> Sig:
    """An annotation channel of `samples` sample slots (2 or 3 bytes each)."""
    return Sig(
        label="BDF Annotations" if bdf else "EDF Annotations",
        dimension="",
        phys_min="-1",
        phys_max="1",
        dig_min="-8388608" if bdf else "-32768",
        dig_max="8388607" if bdf else "32767",
        samples=str(samples),
    )


@dataclass
class Edf:
    bdf: bool = False  # version bytes 0xFF "BIOSEMI"
    version: str | None = None  # overrides the version text when set
    patient: str = "X X X X"
    recording: str = "Startdate X X X X"
    start_date: str = "01.01.20"
    start_time: str = "00.00.00"
    header_bytes: str | None = None  # computed when absent
    reserved: str = ""
    num_records: str = "1"
    record_duration: str = "1"
    num_signals: str | None = None  # computed when absent
    signals: list[Sig] = field(default_factory=lambda: [Sig()])

    def replace(self, **changes) -> "Edf":
        return dataclasses.replace(self, **changes)


def put_field(text: str, width: int) -> bytes:
    raw = text.encode("utf-8")[:width]
    return raw + b" " * (width - len(raw))


def header(e: Edf) -> bytes:
    ns = len(e.signals)
    out = bytearray()
    if e.version is not None:
        out += put_field(e.version, 8)
    elif e.bdf:
        out += b"\xffBIOSEMI"
    else:
        out += put_field("0", 8)
    out += put_field(e.patient, 80)
    out += put_field(e.recording, 80)
    out += put_field(e.start_date, 8)
    out += put_field(e.start_time, 8)
    out += put_field(e.header_bytes if e.header_bytes is not None else str(256 * (ns + 1)), 8)
    out += put_field(e.reserved, 44)
    out += put_field(e.num_records, 8)
    out += put_field(e.record_duration, 8)
    out += put_field(e.num_signals if e.num_signals is not None else str(ns), 4)
    for attr, width in [
        ("label", 16),
        ("transducer", 80),
        ("dimension", 8),
        ("phys_min", 8),
        ("phys_max", 8),
        ("dig_min", 8),
        ("dig_max", 8),
        ("prefilter", 80),
        ("samples", 8),
        ("reserved", 32),
    ]:
        for s in e.signals:
            out += put_field(getattr(s, attr), width)
    return bytes(out)


def samples_bytes(values: Sequence[int], bdf: bool) -> bytes:
    width = 3 if bdf else 2
    out = bytearray()
    for v in values:
        out += int(v).to_bytes(4, "little", signed=True)[:width]
    return bytes(out)


Slot = Union[Sequence[int], bytes]


def record(e: Edf, slots: Sequence[Slot]) -> bytes:
    """One data record: slots[i] fills signal i's share (zero-padded to samples * width)."""
    width = 3 if e.bdf else 2
    out = bytearray()
    for sig, slot in zip(e.signals, slots, strict=True):
        size = int(sig.samples) * width
        raw = slot if isinstance(slot, (bytes, bytearray)) else samples_bytes(slot, e.bdf)
        assert len(raw) <= size, "slot larger than the signal's share of the record"
        out += raw + b"\0" * (size - len(raw))
    return bytes(out)


def tal(onset: str, texts: Sequence[str] = (), duration: str | None = None) -> bytes:
    """One TAL: "+onset[\\x15duration]\\x14text\\x14...\\x14\\0"; no texts gives a time-keeping TAL."""
    s = onset.encode()
    if duration is not None:
        s += b"\x15" + duration.encode()
    s += b"\x14"
    if not texts:
        s += b"\x14"
    for t in texts:
        s += t.encode("utf-8") + b"\x14"
    return s + b"\0"


def file_bytes(e: Edf, records: Sequence[Sequence[Slot]] = ()) -> bytes:
    return header(e) + b"".join(record(e, r) for r in records)


def write(path: Path, data: bytes) -> str:
    path.write_bytes(data)
    return str(path)
