"""Writes the seed corpus of the fuzz targets: fuzz/corpus/header/, fuzz/corpus/tal/ and
fuzz/corpus/roundtrip/.

Every input is built here with the tests' byte-level builder, so the corpus can be remade after
a change of the targets' input form: `python3 fuzz/make_corpus.py` (it replaces both folders).
Inputs that libFuzzer found and that are worth keeping go in by hand, named `found-*`; this
script leaves those alone.
"""

from __future__ import annotations

import struct
import sys
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "tests" / "python"))

import edf_builder as eb  # noqa: E402

# ---- header target: whole files ---------------------------------------------------------------


def ramp(n: int, start: int = 0) -> list[int]:
    return [start + k for k in range(n)]


def two_signals(**changes) -> eb.Edf:
    return eb.Edf(
        num_records="2",
        signals=[eb.Sig(label="EEG Fpz-Cz", samples="4"), eb.Sig(label="Resp", samples="2")],
    ).replace(**changes)


def records(e: eb.Edf, n: int, annotations: list[bytes] | None = None) -> bytes:
    out = []
    for r in range(n):
        slots: list[eb.Slot] = []
        for s in e.signals:
            if s.label.endswith("Annotations"):
                slots.append(annotations[r] if annotations else b"")
            else:
                slots.append(ramp(int(s.samples), r * 10))
        out.append(slots)
    return eb.file_bytes(e, out)


def plus(variant: str, n: int = 3, annotation_label: str = "EDF Annotations") -> bytes:
    bdf = variant.startswith("BDF")
    ann = eb.annotation_sig(12, bdf=bdf)
    ann.label = annotation_label
    e = eb.Edf(
        bdf=bdf,
        reserved=variant,
        num_records=str(n),
        patient="MCH-0234567 F 02-MAY-1951 Haagse_Harry",
        recording="Startdate 02-MAR-2002 EMG561 BK/JOP Sony. MNC R Median Nerve.",
        signals=[eb.Sig(label="EEG", samples="4"), ann],
    )
    gap = 2 if variant.endswith("D") else 1
    tals = [eb.tal(f"+{r * gap}") + eb.tal(f"+{r * gap}.5", ["x"]) for r in range(n)]
    return records(e, n, tals)


def header_inputs() -> dict[str, bytes]:
    plain = records(two_signals(), 2)
    edf_plus_c = plus("EDF+C")
    cases = {
        "edf": plain,
        "edf-plus-c": edf_plus_c,
        "edf-plus-d": plus("EDF+D"),
        "bdf": records(two_signals(bdf=True), 2),
        "bdf-plus-c": plus("BDF+C", annotation_label="BDF Annotations"),
        "bdf-plus-d": plus("BDF+D"),
        "edf-header-only": eb.header(two_signals()),
        "records-unknown": records(two_signals(num_records="-1"), 2),
        "records-unknown-trailing": records(two_signals(num_records="-1"), 2) + b"\x01\x02\x03",
        "records-unknown-zero-samples": eb.header(
            two_signals(num_records="-1", signals=[eb.Sig(samples="0"), eb.Sig(samples="0")])
        ),
        "records-truncated": plain[:-5],
        "records-more-than-file": records(two_signals(num_records="7"), 2),
        "empty": b"",
        "fixed-header-cut": plain[:100],
        "fixed-header-only": plain[:256],
        "signal-header-cut": plain[:400],
        "header-bytes-mismatch": records(two_signals(header_bytes="512"), 2),
        "no-signals": eb.header(eb.Edf(signals=[], num_signals="0")),
        "many-signals-declared": eb.header(eb.Edf(num_signals="9999")),
        "num-records-text": eb.header(two_signals(num_records="abc")),
        "duration-text": eb.header(two_signals(record_duration="1,5")),
        "duration-fraction": records(two_signals(record_duration="0.25"), 2),
        "duration-zero": records(two_signals(record_duration="0"), 2),
        "samples-negative": eb.header(two_signals(signals=[eb.Sig(samples="-5")])),
        "samples-huge": eb.header(
            two_signals(signals=[eb.Sig(samples="99999999") for _ in range(3)], num_records="-1")
        ),
        "digital-range-empty": records(
            two_signals(signals=[eb.Sig(samples="2", dig_min="5", dig_max="5")]), 2
        ),
        "physical-range-text": eb.header(
            two_signals(signals=[eb.Sig(samples="2", phys_min="low", phys_max="high")])
        ),
        "anonymised-dates": records(
            two_signals(
                patient="X X X X",
                recording="Startdate X X X X",
                start_date="31.02.99",
                start_time="25.61.61",
                reserved="EDF+C",
            ),
            2,
        ),
        "identification-utf8": records(
            two_signals(
                patient="P-1 M 29-FEB-2000 Zoë_Ångström extra",
                recording="Startdate 29-FEB-2000 A-7 Dr_Ü μ-Amp",
                reserved="EDF+C",
            ),
            2,
        ),
        "version-other": records(two_signals(version="1.0"), 2),
    }
    # Bytes the builder's text fields cannot carry.
    bad_utf8 = bytearray(records(two_signals(reserved="EDF+C"), 2))
    bad_utf8[8:16] = b"\xff\xfe\xc0\xaf\xed\xa0\x80 "
    cases["identification-invalid-utf8"] = bytes(bad_utf8)
    nul_label = bytearray(plain)
    nul_label[256:259] = b"E\x00G"
    cases["label-nul"] = bytes(nul_label)
    return cases


# ---- tal target: two control bytes and the annotation payload (see fuzz/tal.cpp) -------------

VARIANTS = {"EDF+C": 0, "EDF+D": 1, "BDF+C": 2, "BDF+D": 3}
COUNTS = {"exact": 0, "unknown": 1, "truncated": 2, "zero": 3}


def tal_input(
    slots: list[bytes],
    variant: str = "EDF+C",
    channels: int = 1,
    ordinary: bool = False,
    zero_duration: bool = False,
    count: str = "exact",
    bdf_label: bool = False,
) -> bytes:
    """slots: the annotation bytes of each channel of each record, record-major; they are padded
    with zero filler to one common size so that the target cuts them back exactly."""
    assert len(slots) % channels == 0 and 1 <= len(slots) // channels <= 8
    n = len(slots) // channels
    c0 = VARIANTS[variant] | (n - 1) << 2 | (channels - 1) << 5 | ordinary << 6
    c0 |= zero_duration << 7
    c1 = COUNTS[count] | bdf_label << 2
    size = max(1, max(len(s) for s in slots))
    return bytes([c0, c1]) + b"".join(s.ljust(size, b"\0") for s in slots)


def keep(onset: str) -> bytes:
    return eb.tal(onset)


def tal_inputs() -> dict[str, bytes]:
    t = eb.tal
    continuous = [keep("+0") + t("+0.5", ["Eyes closed"], "2"), keep("+1"), keep("+2") + t("+2.25", ["open"])]
    return {
        "continuous": tal_input(continuous),
        "continuous-with-ordinary-signal": tal_input(continuous, ordinary=True),
        "continuous-bdf": tal_input(continuous, "BDF+C", bdf_label=True),
        "continuous-wrong-gap": tal_input([keep("+0"), keep("+1.5"), keep("+2")]),
        "discontinuous-gaps": tal_input([keep("+0"), keep("+1"), keep("+10"), keep("+11")], "EDF+D"),
        "discontinuous-overlap": tal_input([keep("+0"), keep("+0.5")], "BDF+D"),
        "negative-first-onset": tal_input([keep("-0.5") + t("-0.25", ["before"]), keep("+0.5")]),
        "two-channels": tal_input(
            [keep("+0"), t("+0.1", ["a"]), keep("+1"), t("+1.2", ["b", "c"])], channels=2
        ),
        "time-keeping-in-second-channel-only": tal_input(
            [t("+0.3", ["x"]), keep("+0"), t("+1.3", ["y"]), keep("+1")], channels=2
        ),
        "missing-time-keeping": tal_input([keep("+0"), t("+1.5", ["only text"]), keep("+2")]),
        "several-texts": tal_input([keep("+0") + t("+0", ["one", "two", "three"], "0.5")]),
        "empty-text-after-first": tal_input([keep("+0") + keep("+0.5")]),
        "records-unknown": tal_input(continuous, count="unknown"),
        "records-truncated": tal_input(continuous, count="truncated"),
        "records-zero": tal_input(continuous, count="zero"),
        "zero-duration": tal_input(continuous, zero_duration=True),
        "eight-records": tal_input([keep(f"+{r}") for r in range(8)]),
        "onset-without-sign": tal_input([b"0.5\x14x\x14\x00" + keep("+0")]),
        "onset-sign-only": tal_input([keep("+0") + b"+\x14x\x14\x00"]),
        "onset-two-dots": tal_input([keep("+0") + b"+1..2\x14x\x14\x00"]),
        "onset-leading-dot": tal_input([keep("+0") + b"+.5\x14x\x14\x00"]),
        "onset-trailing-dot": tal_input([keep("+0") + b"+5.\x14x\x14\x00"]),
        "onset-exponent": tal_input([keep("+0") + b"+1e3\x14x\x14\x00"]),
        "onset-empty": tal_input([keep("+0") + b"\x14x\x14\x00"]),
        "onset-overflow": tal_input([keep("+0") + b"+1" + b"9" * 400 + b"\x14big\x14\x00"]),
        "onset-underflow": tal_input([keep("+0") + b"+0." + b"0" * 400 + b"1\x14tiny\x14\x00"]),
        "first-onset-infinite": tal_input([b"-" + b"9" * 400 + b"\x14\x14\x00", keep("+1")]),
        "duration-empty": tal_input([keep("+0") + b"+1\x15\x14x\x14\x00"]),
        "duration-text": tal_input([keep("+0") + b"+1\x15abc\x14x\x14\x00"]),
        "duration-without-text-end": tal_input([keep("+0") + b"+1\x152"]),
        "text-invalid-utf8": tal_input([keep("+0") + b"+1\x14\xff\xfe\x14\x00" + t("+2", ["after"])]),
        "text-overlong-and-surrogate": tal_input([keep("+0") + b"+1\x14\xc0\xaf\x14\xed\xa0\x80\x14\x00"]),
        "text-multibyte": tal_input([keep("+0") + t("+1", ["Zoë μV 脑电 🧠"])]),
        "tal-without-end": tal_input([keep("+0") + b"+1\x14open ended"]),
        "filler-only": tal_input([b"\0" * 40, b"\0" * 40]),
        "filler-then-tal-unaligned": tal_input([b"\0" * 13 + keep("+0") + b"\0" * 9 + t("+0.5", ["late"])]),
        "delimiters-only": tal_input([b"\x14\x15\x14\x00\x15\x15\x14"]),
        "payload-empty": bytes([0, 0]),
        "payload-one-byte": bytes([0x1C, 0x01, ord("+")]),
    }


# ---- roundtrip target: descriptions of recordings (the form is in roundtrip.cpp) --------------


def i16(v: int) -> bytes:
    return (v & 0xFFFF).to_bytes(2, "little")


def signal_description(spr: int, dmin: int, dmax: int, pmin: tuple[int, int], pmax: tuple[int, int]) -> bytes:
    """spr 1-8; physical bounds as (16-bit mantissa, exponent byte: the power of ten + 6)."""
    return bytes([spr - 1]) + i16(dmin) + i16(dmax) + i16(pmin[0]) + bytes([pmin[1]]) + i16(pmax[0]) + bytes([pmax[1]])


def recording(variant: int, signals: list[bytes], records: int, *, raw: bool = False, budget: int = 0,
              duration: int = 0, late_start: bool = False, samples: bytes | None = None,
              notes: list[tuple[int, int | None, bytes]] = ()) -> bytes:
    total = records * sum(desc[0] + 1 for desc in signals)
    if samples is None:
        samples = (b"".join(struct.pack("<d", v) for v in RAW_VALUES) * total)[: 8 * total] if raw else steps(total)
    assert len(samples) == total * (8 if raw else 2), "one value per sample"
    c0 = variant | (len(signals) - 1) << 3 | (0x20 if raw else 0) | budget << 6
    c1 = records | duration << 4 | (0x80 if late_start else 0)
    out = bytes([c0, c1]) + b"".join(signals) + samples + bytes([len(notes)])
    for onset, duration_steps, text in notes:
        assert len(text) <= 15, "the text's length has four bits"
        shape = (1 if duration_steps is not None else 0) | len(text) << 1
        out += i16(onset) + bytes([shape]) + (i16(duration_steps) if duration_steps is not None else b"") + text
    return out


RAW_VALUES = [0.0, -0.0, 1e300, -1e300, float("nan"), float("inf"), 5e-324, 0.5, -327.65, 99999.5]


def steps(n: int, start: int = -32768, stride: int = 4099) -> bytes:
    return b"".join(i16(start + k * stride) for k in range(n))


def roundtrip_inputs() -> dict[str, bytes]:
    eeg = signal_description(4, -32768, 32767, (-3277, 5), (3277, 5))  # -327.7 to 327.7
    inverted = signal_description(3, -100, 100, (100, 6), (-100, 6))
    narrow = signal_description(1, 0, 1, (0, 6), (1, 6))
    bdf = signal_description(8, -32768, 32767, (-1, 11), (1, 11))  # x256 digital, +-100000
    nearly_equal = signal_description(1, -10, 10, (10000, 2), (10001, 2))  # 0.01 apart
    return {
        "edf-one-signal": recording(0, [eeg], 3),
        "edf-plus-c-notes": recording(1, [eeg, narrow], 4,
                                      notes=[(16, None, b"start"), (40, 8, b"eyes closed"), (-8, None, b"early")]),
        "edf-plus-d-late-start": recording(2, [inverted], 5, late_start=True,
                                           notes=[(12, 2, b"x"), (12, None, b"x")]),
        "bdf": recording(3, [bdf], 2),
        "bdf-plus-c-raw-doubles": recording(4, [bdf, narrow], 2, raw=True),
        "bdf-plus-d-tiny-budget": recording(5, [narrow], 3, budget=1,
                                            notes=[(0, None, b"longer than 6")]),
        "edf-plus-c-wide-budget": recording(6, [eeg], 2, budget=3, duration=3,
                                            notes=[(k * 3, None, "μV é 脑".encode()) for k in range(4)]),
        "zero-records": recording(1, [eeg], 0),
        "zero-records-with-a-note": recording(1, [eeg], 0, notes=[(0, None, b"alone")]),
        "equal-bounds": recording(0, [signal_description(1, -10, 10, (5, 6), (5, 6))], 1),
        "bounds-within-a-hair": recording(0, [nearly_equal], 2),
        "digital-range-reversed": recording(0, [signal_description(1, 10, -10, (0, 6), (1, 6))], 1),
        "invalid-utf8-text": recording(1, [narrow], 1, notes=[(0, None, b"\xff\xfe")]),
        "forbidden-text-byte": recording(1, [narrow], 1, notes=[(0, None, b"a\x14b")]),
        "long-records": recording(7, [eeg, bdf, narrow, inverted], 15, duration=7),
        "empty": b"",
    }


def write(folder: Path, inputs: dict[str, bytes]) -> None:
    folder.mkdir(parents=True, exist_ok=True)
    for old in folder.iterdir():
        if not old.name.startswith("found-"):
            old.unlink()
    for name, data in inputs.items():
        (folder / name).write_bytes(data)


if __name__ == "__main__":
    write(HERE / "corpus" / "header", header_inputs())
    write(HERE / "corpus" / "tal", tal_inputs())
    write(HERE / "corpus" / "roundtrip", roundtrip_inputs())
