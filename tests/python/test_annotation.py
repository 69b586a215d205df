"""Annotation values and inspect()."""

import asyncio
import math
import os

import pytest

import edf_builder as eb
import velmora
from velmora import Annotation, EdfFile, aio, inspect


REPRS = [
    (Annotation(1.5, "x"), 'Annotation(onset=1.5, text="x")'),
    (Annotation(1.5, "x", 2.0), 'Annotation(onset=1.5, duration=2, text="x")'),
    (Annotation(onset=-0.0, text="", duration=None), 'Annotation(onset=-0, text="")'),
    (Annotation(1e-7, "q\"n\n"), 'Annotation(onset=0.0000001, text="q\\"n\\n")'),
    (Annotation(1e22, "t\tr\r0\0"), 'Annotation(onset=10000000000000000000000, text="t\\tr\\r0\\0")'),
    (Annotation(float("nan"), "\\", float("inf")), 'Annotation(onset=NaN, duration=inf, text="\\\\")'),
    (Annotation(0.1, "é 'ü' \u0301x", -float("inf")), "Annotation(onset=0.1, duration=-inf, text=\"é 'ü' \u0301x\")"),
    (Annotation(0, "\u0301a\x7f\u200b\u2028"), 'Annotation(onset=0, text="\u0301a\\u{7f}\\u{200b}\\u{2028}")'),
]


@pytest.mark.parametrize("annotation,text", REPRS, ids=range(len(REPRS)))
def test_repr(annotation, text):
    assert repr(annotation) == text


def test_fields_and_conversion():
    a = Annotation(onset=2, text="x", duration=None)
    assert type(a.onset) is float and a.onset == 2.0
    assert a.duration is None and a.text == "x"
    b = Annotation(-1.0, "", float("nan"))
    assert b.onset == -1.0 and b.text == "" and math.isnan(b.duration)
    for name in ("onset", "duration", "text"):
        with pytest.raises(AttributeError):
            setattr(a, name, 1)


def test_inspect(plus_c):
    meta = inspect(plus_c.path)
    assert list(meta) == [
        "variant", "num_signals", "num_records", "record_duration", "duration", "patient_id",
        "recording_id", "signal_labels", "sample_rates",
    ]
    assert meta["variant"] == "EDF+C"
    assert meta["num_signals"] == 3 and meta["num_records"] == 5
    assert meta["record_duration"] == 1.0 and meta["duration"] == 5.0
    assert meta["signal_labels"] == ["EEG Fpz-Cz", "ECG", "EDF Annotations"]
    assert meta["sample_rates"] == [100.0, 50.0, 30.0]
    assert meta["patient_id"].startswith("MCH-0234567")

    # What a cohort's table adds, from the header alone.
    facts = velmora._core._header_facts(plus_c.path)
    assert facts == {**meta, "start_datetime": facts["start_datetime"], "warnings": [],
                     "size": os.path.getsize(plus_c.path)}
    with EdfFile(plus_c.path) as f:
        assert facts["start_datetime"] == f.start_datetime

    async def twin():
        return await aio.inspect(plus_c.path)

    assert asyncio.run(twin()) == meta  # the asyncio twin gives the same


def test_inspect_recovers_record_count_and_zero_duration(write_file):
    e = eb.Edf(num_records="-1", record_duration="0", signals=[eb.Sig(samples="4")])
    path = write_file(eb.file_bytes(e, [[[0] * 4]] * 3))
    meta = inspect(path)
    assert meta["num_records"] == 3
    assert meta["sample_rates"] == [0.0] and meta["duration"] == 0.0
    assert velmora._core._header_facts(path)["warnings"] == [
        "EDF-L: recovered num_records=3 from file size"]
