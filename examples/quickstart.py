"""A short end-to-end run: build a small EDF+C recording byte by byte, open it, read it.

No writer is needed: the file is laid out by hand (a 256-byte fixed header, one 256-byte header
per signal, then the data records), so this also shows what the library parses.
"""

import struct
import tempfile
from pathlib import Path

import numpy as np

import velmora


def field(text: str, width: int) -> bytes:
    return text.encode().ljust(width)[:width]


def build_recording(path: Path) -> None:
    """Two EEG channels at 100 Hz and an annotation channel, ten 1-second records."""
    labels = ["EEG Fpz-Cz", "EEG Pz-Oz", "EDF Annotations"]
    samples = [100, 100, 30]
    records = 10
    ns = len(labels)
    head = b"".join([
        field("0", 8),
        field("MCH-0234567 F 02-MAY-1951 Jane_Doe", 80),
        field("Startdate 02-MAR-2024 X Tech_A Amp-1", 80),
        field("02.03.24", 8), field("10.30.00", 8),
        field(str(256 * (ns + 1)), 8), field("EDF+C", 44),
        field(str(records), 8), field("1", 8), field(str(ns), 4),
    ])
    columns = [
        (labels, 16), ([""] * ns, 80), (["uV", "uV", ""], 8),
        (["-500", "-500", "-1"], 8), (["500", "500", "1"], 8),
        (["-32768"] * ns, 8), (["32767"] * ns, 8), ([""] * ns, 80),
        ([str(n) for n in samples], 8), ([""] * ns, 32),
    ]
    head += b"".join(field(v, w) for values, w in columns for v in values)

    t = np.arange(records * 100) / 100.0
    eeg = [np.round(3000 * np.sin(2 * np.pi * f * t)).astype("<i2") for f in (1.0, 4.0)]
    events = {2: "Eyes closed", 6: "Eyes open"}
    data = b""
    for r in range(records):
        tal = f"+{r}\x14\x14\0".encode()  # the record's time-keeping entry
        if r in events:
            tal += f"+{r}.5\x151\x14{events[r]}\x14\0".encode()  # onset, duration 1 s, text
        data += eeg[0][r * 100:(r + 1) * 100].tobytes() + eeg[1][r * 100:(r + 1) * 100].tobytes()
        data += tal.ljust(2 * samples[2], b"\0")
    path.write_bytes(head + data)


def main() -> None:
    with tempfile.TemporaryDirectory() as tmp:
        path = Path(tmp) / "quickstart.edf"
        build_recording(path)

        print(velmora.inspect(str(path)))  # header facts only: no map, no scan

        with velmora.EdfFile(str(path)) as f:
            print(f)
            print("labels:", f.signal_labels(), "start:", f.start_datetime)
            print("patient:", f.patient_name, f.patient_sex, f.patient_birthdate)

            eeg = f.signal("EEG Fpz-Cz")
            x = eeg.to_numpy()
            print(eeg, "peak:", round(float(x.max()), 2), eeg.physical_dimension)
            print("seconds 2 to 3:", eeg.read_at(2.0, 3.0).shape)
            print("every 25th of the first second:", eeg[0:100:25].round(2))

            page = f.read_page(0.0, 5.0)
            print("page:", [a.shape for a in page])
            for a in f.annotations:
                print(a)
            print("warnings:", f.warnings)


if __name__ == "__main__":
    main()
