"""Fixtures: small recordings built byte by byte, with the digital values they hold."""

from __future__ import annotations

import sys
from dataclasses import dataclass
from pathlib import Path

import numpy as np
import pytest

sys.path.insert(0, str(Path(__file__).parent))

import edf_builder as eb  # noqa: E402

TESTDATA = Path(__file__).parents[1] / "data"


@dataclass
class Recording:
    path: str
    edf: eb.Edf
    digital: dict[int, np.ndarray]  # signal index -> all digital samples, record-major

    def physical(self, i: int) -> np.ndarray:
        s = self.edf.signals[i]
        return self.digital[i].astype(np.float64) * s.gain + s.offset


def ramp(signal: int, record: int, n: int) -> list[int]:
    """Distinct digital values per signal, record and position."""
    base = (signal + 1) * 1000 - 500
    return [base + record * n + k - (signal * 7) for k in range(n)]


def build(path: Path, e: eb.Edf, annotation_bytes=None) -> Recording:
    """Writes `e` with ramp samples in every ordinary signal; annotation channels get
    annotation_bytes[r] (or nothing) in record r."""
    records = []
    digital: dict[int, list[int]] = {}
    for r in range(int(e.num_records)):
        slots = []
        for i, s in enumerate(e.signals):
            if s.label.endswith("Annotations"):
                slots.append(annotation_bytes[r] if annotation_bytes else b"")
            else:
                values = ramp(i, r, int(s.samples))
                digital.setdefault(i, []).extend(values)
                slots.append(values)
        records.append(slots)
    eb.write(path, eb.file_bytes(e, records))
    return Recording(
        str(path), e, {i: np.array(v, dtype=np.int32) for i, v in digital.items()}
    )


PATIENT = "MCH-0234567 F 02-MAY-1951 Test_Patient"
RECORDING = "Startdate 02-MAR-2002 PSG_1234 Tech_A Amp-12. Left_arm study_2"


@pytest.fixture
def plain(tmp_path) -> Recording:
    """Plain EDF: EEG Fpz-Cz at 100 Hz and Resp at 50 Hz, five 1-second records."""
    e = eb.Edf(
        num_records="5",
        signals=[
            eb.Sig(label="EEG Fpz-Cz", samples="100", dig_min="-2000", dig_max="2000"),
            eb.Sig(label="Resp", samples="50", phys_min="0", phys_max="10", dimension="mV"),
        ],
    )
    return build(tmp_path / "plain.edf", e)


def plus_c_annotations() -> list[bytes]:
    return [
        eb.tal("+0") + eb.tal("+0.5", ["Eyes closed"], duration="2"),
        eb.tal("+1"),
        eb.tal("+2") + eb.tal("+2.25", ["eyes open"]),
        eb.tal("+3"),
        eb.tal("+4") + eb.tal("+4", ['Quote " and\nnewline']),
    ]


def plus_c_edf(**changes) -> eb.Edf:
    """The header of `plus_c`, with `changes` to its fields."""
    e = eb.Edf(
        patient=PATIENT,
        recording=RECORDING,
        start_date="02.03.02",
        start_time="10.20.30",
        reserved="EDF+C",
        num_records="5",
        signals=[
            eb.Sig(label="EEG Fpz-Cz", samples="100", dig_min="-2000", dig_max="2000"),
            eb.Sig(label="ECG", samples="50", phys_min="-5", phys_max="5", dimension="mV"),
            eb.annotation_sig(30),
        ],
    )
    return e.replace(**changes)


@pytest.fixture
def plus_c(tmp_path) -> Recording:
    """EDF+C: EEG at 100 Hz, ECG at 50 Hz and an annotation channel; five 1-second records."""
    return build(tmp_path / "plus_c.edf", plus_c_edf(), plus_c_annotations())


@pytest.fixture
def plus_d(tmp_path) -> Recording:
    """EDF+D: one 100 Hz signal, records of 1 s at onsets 0, 1, 10 and 11."""
    onsets = ["+0", "+1", "+10", "+11"]
    e = eb.Edf(
        reserved="EDF+D",
        num_records="4",
        signals=[eb.Sig(label="EEG", samples="100"), eb.annotation_sig(20)],
    )
    return build(tmp_path / "plus_d.edf", e, [eb.tal(o) for o in onsets])


@pytest.fixture
def write_file(tmp_path):
    """Writes raw bytes to a fresh file and returns its path as str."""
    counter = iter(range(1_000_000))

    def write(data: bytes, name: str | None = None) -> str:
        return eb.write(tmp_path / (name or f"f{next(counter)}.edf"), data)

    return write
