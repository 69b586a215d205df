"""Writing benchmark: velmora's write_edf, its streaming writer (one call per record) and
write_to, next to edfio and pyedflib writing the same data, and next to the floor: writing the
same number of bytes with one write call. The recording is 64 signals x 256 Hz x 1 hour, EDF+C.

    python bench/write.py [--dir DIR] [--repeat N]

Prints median times and ratios against the floor measured in the same run, round robin and
each after the page cache was written back (the machine is shared, so absolute times drift;
ratios do not), and the peak memory of write_edf, measured in a
child process, as a multiple of its input arrays. Bars: write_edf at least 3x faster than edfio
and within 2x of the floor; peak memory at most 1.2x the input arrays.

A second part anonymises a recording of about 1 GB (--anon-gb) every way: velmora.anonymize in
place (a rewrite of header bytes through edit_header's machinery), velmora.anonymize into a copy,
a full copy with write_to, edfio (read, Edf.anonymize, write) and pyedflib
(highlevel.anonymize_edf), which take minutes and run once. Bar: the in-place anonymisation
under 10 ms.
"""

from __future__ import annotations

import argparse
import datetime
import os
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

import velmora

SIGNALS = 64
RATE = 256  # samples per 1-second record
HOUR = 3600
PHYS = (-500.0, 500.0)
DIG = (-32768, 32767)


def make_data(records: int) -> list[np.ndarray]:
    rng = np.random.default_rng(7)
    return [rng.uniform(*PHYS, RATE * records) for _ in range(SIGNALS)]


def writer_signals() -> list[velmora.WriterSignal]:
    return [velmora.WriterSignal(f"EEG {i:02d}", "uV", *PHYS, *DIG, RATE) for i in range(SIGNALS)]


def notes(records: int) -> list[velmora.Annotation]:
    return [velmora.Annotation(r + 0.5, f"Event {r}") for r in range(30, records, 60)]


def timed(fn) -> float:
    # Dirty pages left by the previous writer would throttle this one: every contender starts
    # with the page cache written back.
    os.sync()
    t0 = time.perf_counter()
    fn()
    return time.perf_counter() - t0


def floor(path: Path, size: int):
    payload = bytes(size)

    def run():
        fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
        try:
            if os.write(fd, payload) != size:  # Linux writes up to 2 GiB in one call
                raise OSError("short write")
        finally:
            os.close(fd)

    return run


def velmora_one_shot(path: Path, data, records: int):
    def run():
        velmora.write_edf(str(path), variant="EDF+C", record_duration=1.0, signals=writer_signals(),
                          data=data, annotations=notes(records))
    return run


def velmora_streaming(path: Path, data, records: int):
    pending = {int(a.onset): a for a in notes(records)}

    def run():
        with velmora.EdfWriter(str(path), variant="EDF+C", record_duration=1.0,
                               signals=writer_signals()) as w:
            for r in range(records):
                a = pending.get(r)
                w.write_record([x[r * RATE:(r + 1) * RATE] for x in data], [a] if a else None)
    return run


def velmora_write_to(source: Path, path: Path):
    def run():
        with velmora.EdfFile(str(source)) as f:
            f.write_to(str(path))
    return run


def peer_edfio(path: Path, data, records: int):
    import edfio

    def run():
        signals = [edfio.EdfSignal(x, RATE, label=f"EEG {i:02d}", physical_dimension="uV",
                                   physical_range=PHYS, digital_range=DIG)
                   for i, x in enumerate(data)]
        annotations = [edfio.EdfAnnotation(a.onset, None, a.text) for a in notes(records)]
        edfio.Edf(signals, data_record_duration=1.0, annotations=annotations).write(path)
    return run


def peer_pyedflib(path: Path, data, records: int):
    import pyedflib

    def run():
        w = pyedflib.EdfWriter(str(path), SIGNALS, file_type=pyedflib.FILETYPE_EDFPLUS)
        try:
            w.setSignalHeaders([
                {"label": f"EEG {i:02d}", "dimension": "uV", "sample_frequency": RATE,
                 "physical_min": PHYS[0], "physical_max": PHYS[1], "digital_min": DIG[0],
                 "digital_max": DIG[1], "transducer": "", "prefilter": ""}
                for i in range(SIGNALS)])
            for a in notes(records):
                w.writeAnnotation(a.onset, -1, a.text)
            w.writeSamples(data)
        finally:
            w.close()
    return run


# The child measures its own high-water mark (VmHWM, which a fresh program starts anew; the
# rusage maximum would carry the parent's over from the fork).
PEAK_CHILD = """
import sys
sys.path.insert(0, sys.argv[3])
import write as bench
def status(key):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(key):
                return int(line.split()[1]) * 1024
records = int(sys.argv[2])
before = status("VmRSS")
data = bench.make_data(records)
inputs = sum(x.nbytes for x in data)
bench.velmora_one_shot(sys.argv[1], data, records)()
print((status("VmHWM") - before) / inputs)
"""


def peak_ratio(path: Path, records: int) -> float:
    out = subprocess.run([sys.executable, "-c", PEAK_CHILD, str(path), str(records),
                          str(Path(__file__).parent)], capture_output=True, text=True, check=True)
    return float(out.stdout.strip())


IDENTITY = dict(patient_id="MCH-0234567 F 02-MAY-1951 Haagse_Harry",
                recording_id="Startdate 02-MAR-2002 PSG_1234 Tech_A Amp-12",
                start_datetime=datetime.datetime(2002, 3, 2, 10, 20, 30))


def large_recording(path: Path, gigabytes: float) -> int:
    """An EDF+C file of about `gigabytes` GB, written record by record (a few records of data
    repeated), with an identity to remove. Returns its record count."""
    records = max(1, round(gigabytes * 1e9 / (SIGNALS * RATE * 2)))
    rng = np.random.default_rng(3)
    block = [[rng.uniform(*PHYS, RATE) for _ in range(SIGNALS)] for _ in range(4)]
    with velmora.EdfWriter(str(path), variant="EDF+C", record_duration=1.0,
                           signals=writer_signals(), **IDENTITY) as w:
        for r in range(records):
            w.write_record(block[r % 4])
    return records


def anonymise_in_place(source: Path):
    def run():
        velmora.anonymize(source)
    # Each run starts from the identified file: the restoring edit is not timed.
    return run, lambda: velmora.edit_header(source, **IDENTITY)


def anonymise_copy(source: Path, path: Path):
    return lambda: velmora.anonymize(source, path)


def peer_edfio_anonymise(source: Path, path: Path):
    import edfio

    def run():
        edf = edfio.read_edf(source)
        edf.anonymize()
        edf.write(path)
    return run


def peer_pyedflib_anonymise(source: Path, path: Path):
    from pyedflib import highlevel

    def run():
        highlevel.anonymize_edf(str(source), new_file=str(path),
                                to_remove=["patientname", "patientcode", "birthdate", "gender"],
                                new_values=["X", "X", "", ""])
    return run


def anonymisation(tmp: Path, gigabytes: float, repeat: int) -> bool:
    source = tmp / "large.edf"
    records = large_recording(source, gigabytes)
    size = source.stat().st_size
    print(f"\nanonymising {SIGNALS} signals x {RATE} Hz x {records} s, EDF+C, "
          f"{size / 1e9:.2f} GB; median of {repeat}")
    in_place, restore = anonymise_in_place(source)
    rows = [("velmora anonymize, in place", in_place, restore),
            ("velmora anonymize, to a copy", anonymise_copy(source, tmp / "anon.edf"), None),
            # write_to has no identity options yet: a plain copy stands for its cost.
            ("velmora write_to (full copy)", velmora_write_to(source, tmp / "copy.edf"), None)]
    for name, make in (("edfio", peer_edfio_anonymise), ("pyedflib", peer_pyedflib_anonymise)):
        try:
            __import__(name)
        except ImportError:
            print(f"{name}: not installed, skipped")
            continue
        rows.append((f"{name} anonymise + write", make(source, tmp / f"{name}-anon.edf"), None))
    # Round robin; the peers take minutes each, so they run in the first round only.
    samples: dict[str, list[float]] = {name: [] for name, _, _ in rows}
    for round_ in range(repeat):
        for name, fn, before in rows:
            if round_ > 0 and not name.startswith("velmora"):
                continue
            if before:
                before()
            samples[name].append(timed(fn))
    times = {name: statistics.median(ts) for name, ts in samples.items()}
    base = times["velmora anonymize, in place"]
    for name, t in times.items():
        print(f"  {name:32s} {t * 1000:11.2f} ms  {t / base:10.0f}x in place")
    print(f"  in place: {base * 1000:.2f} ms (bar: < 10 ms)")
    return base < 0.010


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--dir", type=Path, help="where to write (default: a temporary folder)")
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--records", type=int, default=HOUR)
    parser.add_argument("--anon-gb", type=float, default=1.0,
                        help="size of the recording to anonymise, in GB (0 skips that part)")
    parser.add_argument("--skip-write", action="store_true", help="only the anonymisation part")
    args = parser.parse_args()
    with tempfile.TemporaryDirectory(dir=args.dir) as tmp:
        status = 0 if args.skip_write else run(Path(tmp), args.records, args.repeat)
    if args.anon_gb > 0:
        with tempfile.TemporaryDirectory(dir=args.dir) as tmp:
            ok = anonymisation(Path(tmp), args.anon_gb, args.repeat)
            print("anonymisation bar met" if ok else "anonymisation bar NOT met")
            status |= 0 if ok else 1
    return status


def run(tmp: Path, records: int, repeat: int) -> int:
    data = make_data(records)
    one_shot = tmp / "velmora.edf"
    velmora_one_shot(one_shot, data, records)()
    size = one_shot.stat().st_size
    print(f"{SIGNALS} signals x {RATE} Hz x {records} s, EDF+C, {size / 1e6:.1f} MB; "
          f"median of {repeat}")

    rows = [("floor (one write call)", floor(tmp / "floor.bin", size)),
            ("velmora write_edf", velmora_one_shot(one_shot, data, records)),
            ("velmora EdfWriter, per record", velmora_streaming(tmp / "stream.edf", data, records)),
            ("velmora write_to", velmora_write_to(one_shot, tmp / "copy.edf"))]
    for name, make in (("edfio", peer_edfio), ("pyedflib", peer_pyedflib)):
        try:
            __import__(name)
        except ImportError:
            print(f"{name}: not installed, skipped")
            continue
        rows.append((name, make(tmp / f"{name}.edf", data, records)))

    # Round robin, so that every contender sees the same drift of the shared machine.
    samples: dict[str, list[float]] = {name: [] for name, _ in rows}
    for _ in range(repeat):
        for name, fn in rows:
            samples[name].append(timed(fn))
    times = {name: statistics.median(ts) for name, ts in samples.items()}
    base = times["floor (one write call)"]
    for name, t in times.items():
        print(f"  {name:32s} {t * 1000:9.1f} ms  {t / base:6.2f}x floor")

    ok = True
    ours = times["velmora write_edf"]
    print(f"  write_edf / floor: {ours / base:.2f} (bar: <= 2)")
    ok &= ours <= 2 * base
    if "edfio" in times:
        print(f"  edfio / write_edf: {times['edfio'] / ours:.2f} (bar: >= 3)")
        ok &= times["edfio"] >= 3 * ours
    if "pyedflib" in times:
        print(f"  pyedflib / write_edf: {times['pyedflib'] / ours:.2f}")
    ratio = peak_ratio(tmp / "peak.edf", records)
    print(f"  write_edf peak memory: {ratio:.3f}x its input arrays (bar: <= 1.2)")
    ok &= ratio <= 1.2
    print("bars met" if ok else "bars NOT met")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
