"""velmora.cohort on a real Dask cluster of process workers, against plain loops over the
library: a generated cohort with broken files among the good ones.

dask[distributed], pandas, xarray and tqdm are test extras that the test command installs: a
missing one fails here rather than skipping the checks."""

from __future__ import annotations

import datetime
import os
import sys
from pathlib import Path

import cloudpickle
import dask
import numpy as np
import pandas as pd
import pytest
import xarray as xr
from distributed import Client, LocalCluster

import edf_builder as eb
import velmora
from conftest import PATIENT, RECORDING, build
from velmora import cohort

# The workers cannot import this test module: its functions travel by value.
cloudpickle.register_pickle_by_value(sys.modules[__name__])


@pytest.fixture(scope="module")
def client():
    """Two worker processes of one thread each, as on this two-core machine."""
    with LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                      dashboard_address=":0") as cluster, Client(cluster) as c:
        yield c


def recording(path: Path, variant: str, records: int, rates: list[int],
              start_date: str = "02.03.02") -> str:
    bdf = variant.startswith("BDF")
    wide = ("-8388608", "8388607") if bdf else ("-32768", "32767")
    signals = [eb.Sig(label=f"EEG {k}", samples=str(n), dig_min=wide[0], dig_max=wide[1])
               for k, n in enumerate(rates)]
    notes = None
    if "+" in variant:
        signals.append(eb.annotation_sig(30, bdf))
        notes = [eb.tal(f"+{r}") + (eb.tal(f"+{r}.5", [f"mark {r}"]) if r % 2 else b"")
                 for r in range(records)]
    e = eb.Edf(bdf=bdf, reserved=variant if "+" in variant else "", num_records=str(records),
               patient=PATIENT, recording=RECORDING, start_date=start_date,
               start_time=f"10.{records:02d}.30", signals=signals)
    return build(path, e, notes).path


@pytest.fixture(scope="module")
def paths(tmp_path_factory) -> list[str]:
    """Good recordings of every variant and shape, with broken ones in between."""
    d = tmp_path_factory.mktemp("cohort")
    good = [
        recording(d / "a.edf", "EDF", 3, [20, 10]),
        recording(d / "b.edf", "EDF+C", 4, [20]),
        recording(d / "c.bdf", "BDF+C", 2, [8, 8, 4]),
        recording(d / "d.edf", "EDF+D", 5, [16, 16]),
        recording(d / "e.bdf", "BDF", 6, [10]),
        recording(d / "f.edf", "EDF+C", 1, [5, 5]),
        recording(d / "g.edf", "EDF", 2, [4, 4], start_date="31.02.02"),  # a date that is none
    ]
    whole = Path(good[1]).read_bytes()
    cut_header = eb.write(d / "cut_header.edf", whole[:300])
    cut_data = eb.write(d / "cut_data.edf", whole[:-17])  # opens, with a warning of its scan
    uncounted = eb.write(d / "uncounted.edf", whole[:236] + b"-1      " + whole[244:])
    not_edf = eb.write(d / "notes.edf", b"this is not a recording\n" * 20)
    empty = eb.write(d / "empty.edf", b"")
    missing = str(d / "missing.edf")
    folder = str(d)
    return [good[0], cut_header, good[1], good[2], not_edf, good[3], missing, good[4], cut_data,
            empty, folder, good[5], uncounted, good[6], folder + "/nul\0.edf"]


def expected_row(path: str) -> dict:
    """A scan row as a plain loop over the library makes it: every column, None where a fact
    is missing."""
    row = dict.fromkeys(cohort.COLUMNS)
    row.update(path=path, size=os.stat(path).st_size if os.path.exists(path) else None)
    try:
        meta = velmora._core._header_facts(path)
        with velmora.EdfFile(path) as f:
            assert meta["start_datetime"] == f.start_datetime
    except Exception as e:  # noqa: BLE001
        return {**row, "error": f"{type(e).__name__}: {e}"}
    start = meta["start_datetime"]
    return {**row, "variant": meta["variant"], "num_signals": meta["num_signals"],
            "num_records": meta["num_records"], "record_duration": meta["record_duration"],
            "duration": meta["duration"],
            "start": start if isinstance(start, datetime.datetime) else None,
            "labels": meta["signal_labels"], "sample_rates": meta["sample_rates"],
            "patient_id": meta["patient_id"], "recording_id": meta["recording_id"],
            "warnings": meta["warnings"]}


def expected_frame(paths: list[str]) -> pd.DataFrame:
    """The loop's rows as a frame, each column built from its values with its declared dtype."""
    rows = [expected_row(p) for p in paths]
    return pd.DataFrame({name: pd.Series([r[name] for r in rows], dtype=dtype)
                         for name, dtype in cohort.COLUMNS.items()})


@pytest.mark.parametrize("where", ["local", "cluster", "cluster, 3 files a task"])
def test_scan_equals_a_plain_loop(paths, client, where):
    found = cohort.scan(paths, **({} if where == "local" else {"client": client}),
                        **({"files_per_task": 3} if "3" in where else {}))
    assert list(found.columns) == list(cohort.COLUMNS)
    assert found["path"].tolist() == paths
    # Every value and every dtype: NaN, NaT and <NA> where facts are missing, lists as lists.
    pd.testing.assert_frame_equal(found, expected_frame(paths), check_exact=True)
    assert found.dtypes.astype(str).tolist() == list(cohort.COLUMNS.values())
    assert found["error"].notna().sum() == 6  # the broken files, and only they
    assert found["error"].isna().tolist() == found["variant"].notna().tolist()
    assert isinstance(found.loc[0, "labels"], list)
    assert pd.isna(found.loc[13, "start"]) and found.loc[13, "num_records"] == 2
    # The header's warnings only: no data record is read, so the cut file's scan warning is not
    # there, and the record count of -1 is recovered from the file size.
    assert list(found.loc[8, "warnings"]) == []
    assert list(found.loc[12, "warnings"]) == ["EDF-L: recovered num_records=4 from file size"]
    assert found.loc[paths.index(paths[6]), "error"].startswith("OSError")


def test_scan_frames_agree_in_every_value_and_type(paths, client):
    pd.testing.assert_frame_equal(cohort.scan(paths), cohort.scan(paths, client, files_per_task=2))
    empty = cohort.scan([], client)
    assert empty.empty and list(empty.columns) == list(cohort.COLUMNS)
    pd.testing.assert_series_equal(empty.dtypes, cohort.scan(paths).dtypes)


def test_scan_frames_agree_without_the_internal_constructor(paths, monkeypatch):
    """A pandas without DataFrame._from_arrays gets the same frame from the public one."""
    want, want_empty = cohort.scan(paths), cohort.scan([])
    monkeypatch.delattr(pd.DataFrame, "_from_arrays")
    pd.testing.assert_frame_equal(cohort.scan(paths), want, check_exact=True)
    pd.testing.assert_frame_equal(cohort.scan([]), want_empty, check_exact=True)


def summary(f: velmora.EdfFile):
    """What a user's function might compute; it fails inside on a file without "EEG 1"."""
    return (f.variant, f.signal("EEG 1").to_numpy().sum(),
            [a.text for a in f.annotations], f.signal(0)[:3].tolist())


def plain_loop(paths: list[str]) -> list:
    out = []
    for p in paths:
        try:
            with velmora.EdfFile(p) as f:
                out.append(summary(f))
        except Exception as e:  # noqa: BLE001
            out.append(cohort.Failed(p, f"{type(e).__name__}: {e}"))
    return out


@pytest.mark.parametrize("where", ["local", "cluster", "cluster, 1 file a task"])
def test_map_equals_a_plain_loop(paths, client, where):
    kwargs = {} if where == "local" else {"client": client}
    if "1 file" in where:
        kwargs["files_per_task"] = 1
    results = cohort.map(summary, [Path(p) for p in paths], **kwargs)
    assert results == plain_loop(paths)
    failed = [r for r in results if isinstance(r, cohort.Failed)]
    # The six broken files, and the good ones that lack "EEG 1": a failure inside fn.
    assert len(failed) == 10
    assert any(r.error.startswith("KeyError") for r in failed)


@pytest.mark.parametrize("where", ["local", "cluster"])
@pytest.mark.parametrize(
    "culprit, fn, error",
    [(1, summary, ValueError), (6, summary, OSError),
     (3, lambda f: 1 / (f.num_records - 2), ZeroDivisionError)],
    ids=["header", "missing", "inside fn"],
)
def test_on_error_raise_raises_the_failure(paths, client, where, culprit, fn, error):
    # Only the culprit fails: every other path is a copy of the first good recording.
    chosen = [paths[0]] * 4 + [paths[culprit]] + [paths[0]] * 4
    kwargs = {} if where == "local" else {"client": client, "files_per_task": 2}
    with pytest.raises(error) as info:
        cohort.map(fn, chosen, on_error="raise", **kwargs)
    assert f"while processing {paths[culprit]}" in info.value.__notes__


@pytest.mark.parametrize(
    "kwargs, error, match",
    [({"on_error": "skip"}, ValueError, "on_error"),
     ({"files_per_task": 0}, ValueError, "files_per_task"),
     ({"files_per_task": 1.5}, ValueError, "files_per_task")],
)
def test_map_refuses_bad_options(paths, kwargs, error, match):
    with pytest.raises(error, match=match):
        cohort.map(summary, paths, **kwargs)


@pytest.mark.parametrize("call", [cohort.scan, lambda p: cohort.map(summary, p)])
def test_a_single_path_is_refused(paths, call):
    with pytest.raises(TypeError, match="wrap it in a list"):
        call(paths[0])


@pytest.mark.parametrize("where", ["local", "cluster"])
def test_progress_bar_counts_files(paths, client, where, capsys):
    cohort.map(summary, paths, client if where == "cluster" else None, progress=True,
               files_per_task=4)
    assert f"{len(paths)}/{len(paths)}" in capsys.readouterr().err


def nothing(f: velmora.EdfFile) -> None:
    return None


def test_calls_in_a_row_do_not_cancel_each_other(paths, client):
    # The same work again and again: each call, done, lets go of its tasks while the next one
    # starts, and the next must not lose its own to that.
    many = [paths[0]] * 200
    for _ in range(30):
        assert cohort.map(nothing, many, client) == [None] * len(many)


def test_an_empty_cohort(client):
    assert cohort.map(summary, []) == []
    assert cohort.map(summary, [], client) == []


# ---- one recording as a lazy array ----------------------------------------------------------

@pytest.fixture(scope="module")
def long_recording(tmp_path_factory) -> str:
    """EDF+C, 40 records of 0.5 s: two 32-sample signals, one of 8, and annotations."""
    e = eb.Edf(
        reserved="EDF+C", num_records="40", record_duration="0.5",
        signals=[eb.Sig(label="EEG Fpz-Cz", samples="32"), eb.Sig(label="Resp", samples="8"),
                 eb.Sig(label="EEG Pz-Oz", samples="32", dimension="mV"), eb.annotation_sig(20)],
    )
    notes = [eb.tal(f"+{r / 2}") for r in range(40)]
    return build(tmp_path_factory.mktemp("long") / "long.edf", e, notes).path


def library_rows(path: str, indices: list[int]) -> np.ndarray:
    with velmora.EdfFile(path) as f:
        return np.vstack([f.signal(i).to_numpy() for i in indices])


@pytest.mark.parametrize(
    "signals, chunk, indices",
    [(["EEG Fpz-Cz", "EEG Pz-Oz"], 100, [0, 2]), ([2, 0], 32, [2, 0]), ("Resp", 9, [1]),
     ([0, 2], "auto", [0, 2])],
)
def test_to_dask_reads_what_the_library_reads(long_recording, client, signals, chunk, indices):
    with dask.config.set({"array.chunk-size": "2KiB"}):  # several chunks even for "auto"
        arr = cohort.to_dask(long_recording, signals=signals, chunk=chunk)
    spr = 8 if indices == [1] else 32
    assert arr.shape == (len(indices), 40 * spr) and arr.dtype == np.float64
    assert arr.chunks[0] == (len(indices),)
    assert len(arr.chunks[1]) > 1
    assert all(c % spr == 0 for c in arr.chunks[1])  # whole records
    want = library_rows(long_recording, indices)
    np.testing.assert_array_equal(arr.compute(), want)  # the threaded scheduler, here
    np.testing.assert_array_equal(client.compute(arr).result(), want)  # worker processes
    np.testing.assert_array_equal(arr[:, 50:70].compute(), want[:, 50:70])


def test_to_dask_names_follow_the_content(long_recording, tmp_path):
    a, b = cohort.to_dask(long_recording, [0]), cohort.to_dask(long_recording, [0])
    assert a.name == b.name  # the same file and signals: Dask reuses results
    copy = tmp_path / "copy.edf"
    copy.write_bytes(Path(long_recording).read_bytes())
    assert cohort.to_dask(copy, [0]).name != a.name


def test_to_dask_reads_every_chunk_from_the_file_it_opened(long_recording, tmp_path):
    # The array keeps its file open: chunks are not each a new open (and its annotation scan),
    # so in this process they read even after the name is gone. (Worker processes open the
    # path once each.)
    copy = tmp_path / "copy.edf"
    copy.write_bytes(Path(long_recording).read_bytes())
    arr = cohort.to_dask(copy, [0, 2], chunk=32)
    copy.unlink()
    np.testing.assert_array_equal(arr.compute(scheduler="threads"),
                                  library_rows(long_recording, [0, 2]))


@pytest.mark.parametrize(
    "signals, chunk, error, match",
    [(None, "auto", ValueError, "one sample rate"), ([3], "auto", ValueError, "annotation"),
     ([], "auto", ValueError, "empty"), (["nope"], "auto", KeyError, "nope"),
     ([0], 0, ValueError, "chunk"), ([0], "big", ValueError, "chunk")],
)
def test_to_dask_refusals(long_recording, signals, chunk, error, match):
    with pytest.raises(error, match=match):
        cohort.to_dask(long_recording, signals=signals, chunk=chunk)


def test_to_xarray_keeps_the_gaps_of_plus_d(plus_d, client):
    arr = cohort.to_xarray(Path(plus_d.path), chunk=100)
    assert arr.dims == ("channel", "time") and arr.shape == (1, 400)
    with velmora.EdfFile(plus_d.path) as f:
        s = f.signal(0)
        np.testing.assert_array_equal(arr["time"].values, s.times())
        np.testing.assert_array_equal(client.compute(arr.data).result()[0], s.to_numpy())
        # Records at onsets 0, 1, 10, 11: one jump of 9 s after the second.
        steps = np.diff(arr["time"].values)
        assert np.isclose(steps[199], 8.01) and np.allclose(np.delete(steps, 199), 0.01)
        window = arr.sel(time=slice(10.0, 10.995)).compute()
        np.testing.assert_array_equal(window.values[0], s.read_at(10.0, 11.0))
    assert arr["channel"].values.tolist() == ["EEG"]
    assert arr.attrs["variant"] == "EDF+D" and arr.attrs["sample_rate"] == 100


def test_to_xarray_coordinates(long_recording):
    arr = cohort.to_xarray(long_recording, signals=["EEG Pz-Oz", "EEG Fpz-Cz"])
    assert arr["channel"].values.tolist() == ["EEG Pz-Oz", "EEG Fpz-Cz"]
    assert arr["unit"].values.tolist() == ["mV", "uV"]
    assert arr["time"].values[-1] == pytest.approx(19.984375)
    np.testing.assert_array_equal(arr.sel(channel="EEG Fpz-Cz").values,
                                  library_rows(long_recording, [0])[0])
    assert arr.attrs["start"] == "2020-01-01T00:00:00"
    assert isinstance(arr, xr.DataArray)

