"""Handles that travel (pickle, copy, multiprocessing) and paths of any kind."""

from __future__ import annotations

import asyncio
import copy
import multiprocessing
import os
import pathlib
import pickle

import numpy as np
import pytest

import velmora
from conftest import build, plus_c_annotations, plus_c_edf
from velmora import Annotation, EdfFile, EdfWriter, WriterSignal, aio

# ---- what each kind of handle reads, to compare a traveller with its original ----------------


def file_facts(f) -> tuple:
    return (
        f.variant, f.signal_labels(), f.warnings, f.num_records,
        [(a.onset, a.duration, a.text) for a in f.annotations],
        [f.signal(i).to_numpy().tobytes() for i in f.ordinary_signal_indices()],
    )


def signal_facts(s) -> tuple:
    return s.label, s.sample_rate, s.to_numpy().tobytes(), s.times().tobytes()


def group_facts(g) -> tuple:
    return (g.indices, g.kind, g.sample_rate, g.samples_per_record, g.min_samples,
            g.max_samples, g.covers_all_ordinary, g.is_singleton, g.is_rectangular, repr(g))


def round_trip(x, protocol=pickle.HIGHEST_PROTOCOL):
    return pickle.loads(pickle.dumps(x, protocol=protocol))


# ---- pickle ----------------------------------------------------------------------------------


@pytest.mark.parametrize("protocol", [2, pickle.HIGHEST_PROTOCOL])
@pytest.mark.parametrize("source", ["path", "pathlib", "bytes", "bytearray", "memoryview"])
def test_files_and_signals_pickle(plus_c, source, protocol):
    data = pathlib.Path(plus_c.path).read_bytes()
    given = {"path": plus_c.path, "pathlib": pathlib.Path(plus_c.path), "bytes": data,
             "bytearray": bytearray(data), "memoryview": memoryview(data)}[source]
    with EdfFile(given) as f:
        g = round_trip(f, protocol)
        assert type(g) is EdfFile and g is not f
        assert file_facts(g) == file_facts(f)
        s = f.signal(1, cache_capacity=3)
        t = round_trip(s, protocol)
        assert signal_facts(t) == signal_facts(s)
        assert repr(t) == repr(s)
        g.close()


def test_a_file_and_its_signal_share_one_pickled_copy_of_bytes(plus_c):
    data = pathlib.Path(plus_c.path).read_bytes()
    with EdfFile(data) as f:
        both = pickle.dumps([f, f.signal(0), f.signal(1)])
    assert len(both) < 2 * len(data)  # the bytes object is pickled once
    f2, s0, s1 = pickle.loads(both)
    assert np.array_equal(s1.to_numpy(), plus_c.physical(1))
    f2.close()


def test_variant_override_travels(plus_c):
    with EdfFile(plus_c.path, variant="EDF+D") as f:
        g = round_trip(f)
        assert g.variant == "EDF+D"
        assert g.warnings == f.warnings and "variant overridden" in g.warnings[0]
        assert round_trip(f.signal(0)).to_numpy().tobytes() == f.signal(0).to_numpy().tobytes()
        g.close()


def test_a_relative_path_pickles_as_absolute(plus_c, monkeypatch):
    folder, name = os.path.split(plus_c.path)
    monkeypatch.chdir(folder)
    with EdfFile(name) as f:
        blob = pickle.dumps(f)
    monkeypatch.chdir("/")
    with pickle.loads(blob) as g:
        assert g.signal_labels() == ["EEG Fpz-Cz", "ECG", "EDF Annotations"]


def test_values_pickle(plus_c):
    a = Annotation(1.5, "Eyes closed", 2.0)
    b = round_trip(a)
    assert (b.onset, b.duration, b.text) == (1.5, 2.0, "Eyes closed")
    assert round_trip(Annotation(0.0, "x")).duration is None
    for module in (velmora, aio):
        w = module.WriterSignal("Resp", "mV", 250, -250, -2048, 2047, 20, transducer="belt",
                                prefiltering="HP:0.1Hz", reserved="r")
        v = round_trip(w)
        assert type(v) is module.WriterSignal and repr(v) == repr(w)
    with EdfFile(plus_c.path) as f:
        for g in f.signal_groups() + [f.signal_group([1, 0, 0]), f.signal_group([2])]:
            h = round_trip(g)
            assert group_facts(h) == group_facts(g)
            # A travelled group builds the same views on the file.
            assert np.array_equal(f.proxy_2d(h, "nan")[:, :], f.proxy_2d(g, "nan")[:, :], equal_nan=True)


def view_facts(v) -> tuple:
    if isinstance(v, velmora.Proxy2D):
        return (repr(v), v.valid_lengths, v.pad_mode, v[:, :].tobytes(),
                v[list(range(v.shape[0]))[::-1], 3:7].tobytes())
    return repr(v), v.stride_info(), v[:, :, :].tobytes(), v[1:3, 0, ::2].tobytes()


@pytest.mark.parametrize("source", ["path", "bytes"])
def test_views_pickle(plus_c, source):
    given = plus_c.path if source == "path" else pathlib.Path(plus_c.path).read_bytes()
    with EdfFile(given) as f:
        mixed = f.signal_group([0, 1])  # 100 and 50 Hz: the ECG row is padded
        views = [f.proxy_2d(mixed, pad) for pad in ("nan", "edge", 2.5)]
        views += [f.proxy_2d(f.signal_group([1])), f.proxy_3d(f.signal_groups()[0])]
        strict = f.proxy_2d(mixed)
    for v in views:
        assert view_facts(round_trip(v)) == view_facts(v)
        assert copy.copy(v) is v and copy.deepcopy(v) is v  # a view never changes
    # Without a pad mode, reads past the ECG's samples still fail on the other side.
    w = round_trip(strict)
    assert repr(w) == repr(strict) and w[0, :].tobytes() == strict[0, :].tobytes()
    with pytest.raises(IndexError):
        w[1, :]


def test_a_view_of_a_file_that_changed_fails_to_unpickle(plus_c):
    with EdfFile(plus_c.path) as f:
        both = pickle.dumps(f.proxy_2d(f.signal_group([0, 1]), "nan"))
    # The file now holds the EEG alone: the view's second signal is gone.
    build(pathlib.Path(plus_c.path), plus_c_edf(reserved="", signals=plus_c_edf().signals[:1]))
    with pytest.raises(IndexError, match="signal index 1 out of range"):
        pickle.loads(both)


def test_written_file_round_trip(tmp_path):
    """What pickles a WriterSignal on one side writes the same file on the other."""
    sig = round_trip(WriterSignal("EEG", "uV", -100.0, 100.0, -32768, 32767, 10))
    path = tmp_path / "w.edf"
    velmora.write_edf(path, variant="EDF", record_duration=1.0, signals=[sig],
                      data=[np.linspace(-100, 100, 30)])
    with EdfFile(path) as f:
        assert f.num_records == 3


def test_aio_handles_pickle(plus_c):
    async def main():
        f = await aio.open(pathlib.Path(plus_c.path).read_bytes())
        g = round_trip(f)
        s = round_trip(f.signal(0, cache_capacity=2))
        assert type(g) is aio.EdfFile and type(s) is aio.Signal
        x = await g.signal(1).to_numpy()
        y = await s.to_numpy()
        f.close()
        g.close()
        return x, y

    x, y = asyncio.run(main())
    assert np.array_equal(x, plus_c.physical(1)) and np.array_equal(y, plus_c.physical(0))


# ---- copy -------------------------------------------------------------------------------------


@pytest.mark.parametrize("how", [copy.copy, copy.deepcopy])
def test_copies_share_the_open_file(plus_c, how):
    f = EdfFile(bytearray(pathlib.Path(plus_c.path).read_bytes()))
    g = how(f)
    s = how(f.signal(0, cache_capacity=2))
    f.close()
    assert not g.closed and type(g) is EdfFile
    assert file_facts(g) == file_facts(EdfFile(plus_c.path))
    assert np.array_equal(s.to_numpy(), plus_c.physical(0))
    a = how(Annotation(1.0, "x"))
    assert (a.onset, a.text) == (1.0, "x")
    g.close()


# ---- what cannot travel ----------------------------------------------------------------------


def test_closed_files_and_writers_refuse_to_travel(plus_c, tmp_path):
    f = EdfFile(plus_c.path)
    f.close()
    for action in (pickle.dumps, copy.copy, copy.deepcopy):
        with pytest.raises(TypeError, match=r"^cannot pickle or copy 'EdfFile' object: the file "
                                            r"is closed; pickle or copy it while it is open$"):
            action(f)
    with EdfWriter(tmp_path / "w.edf", variant="EDF", record_duration=1,
                   signals=[WriterSignal("EEG", "uV", -1, 1, -10, 10, 2)]) as w:
        for action in (pickle.dumps, copy.copy):
            with pytest.raises(TypeError, match=r"^cannot pickle or copy 'EdfWriter' object: a "
                                                r"writer belongs to the file it writes"):
                action(w)

    async def main():
        g = await aio.open(plus_c.path)
        g.close()
        with pytest.raises(TypeError, match="the file is closed"):
            pickle.dumps(g)
        w = await aio.EdfWriter.create(tmp_path / "a.edf", variant="EDF", record_duration=1,
                                       signals=[aio.WriterSignal("E", "uV", -1, 1, -10, 10, 2)])
        with pytest.raises(TypeError, match="cannot pickle or copy 'EdfWriter' object"):
            pickle.dumps(w)
        await w.finish()

    asyncio.run(main())


@pytest.mark.parametrize("kind,state,error", [
    ("Nothing", (), ValueError),
    ("EdfFile", (), TypeError),
    ("EdfFile", (1, None), TypeError),
    ("Signal", (b"0" * 10, None, 0, 0), ValueError),
    ("SignalGroup", ([], None, None, 0, 0, False), ValueError),
])
def test_restoring_malformed_state_raises(kind, state, error):
    with pytest.raises(error):
        velmora._core._restore(kind, state)


# ---- multiprocessing ---------------------------------------------------------------------------


def read_anything(x) -> bytes:
    """What a worker reads from a handle it received."""
    if isinstance(x, EdfFile):
        return b"".join(x.signal(i).to_numpy().tobytes() for i in x.ordinary_signal_indices())
    if isinstance(x, velmora.Proxy2D):
        return x[:, :].tobytes()
    if isinstance(x, velmora.Proxy3D):
        return x[:, :, :].tobytes()
    return x.to_numpy().tobytes()


@pytest.mark.parametrize("method", ["spawn", "fork"])
def test_handles_travel_to_pool_workers(plus_c, method):
    data = pathlib.Path(plus_c.path).read_bytes()
    files = [EdfFile(plus_c.path), EdfFile(data), EdfFile(bytearray(data), variant="EDF+C")]
    items = files + [f.signal(i, cache_capacity=1) for f in files for i in (0, 1)]
    items += [files[1].proxy_2d(files[1].signal_group([0, 1]), "nan"),
              files[2].proxy_3d(files[2].signal_groups()[0])]
    expected = [read_anything(x) for x in items]
    with multiprocessing.get_context(method).Pool(2) as pool:
        assert pool.map(read_anything, items) == expected
    for f in files:
        f.close()


# ---- paths of any kind ---------------------------------------------------------------------------


class BytesPath:
    """An os.PathLike whose path is bytes."""

    def __init__(self, path: str):
        self.path = os.fsencode(path)

    def __fspath__(self) -> bytes:
        return self.path


PATH_KINDS = {
    "str": str,
    "pathlib": pathlib.Path,
    "PurePosixPath": pathlib.PurePosixPath,
    "bytes PathLike": BytesPath,
}
WRITE_PATH_KINDS = dict(PATH_KINDS, bytes=os.fsencode)


def one_signal(module=velmora):
    return [module.WriterSignal("EEG", "uV", -100.0, 100.0, -32768, 32767, 10)]


def write_calls():
    """Every call that writes to a path, each given the path to write."""
    data = [np.linspace(-100, 100, 20)]

    def writer(path):
        with EdfWriter(path, variant="EDF", record_duration=1, signals=one_signal()) as w:
            w.write_record([data[0][:10]])
            w.write_record([data[0][10:]])

    def write_to(path, source):
        with EdfFile(source) as f:
            f.write_to(path)

    return {
        "write_edf": lambda p, src: velmora.write_edf(
            p, variant="EDF", record_duration=1, signals=one_signal(), data=data),
        "EdfWriter": lambda p, src: writer(p),
        "write_to": lambda p, src: write_to(p, src),
    }


@pytest.mark.parametrize("kind", PATH_KINDS)
def test_reading_calls_take_any_path(plus_c, kind):
    p = PATH_KINDS[kind](plus_c.path)
    with EdfFile(p) as f:
        assert f.num_records == 5
    assert velmora.inspect(p)["num_records"] == 5

    async def main():
        f = await aio.open(p)
        n = f.num_records
        f.close()
        return n, (await aio.inspect(p))["num_records"]

    assert asyncio.run(main()) == (5, 5)


@pytest.mark.parametrize("kind", WRITE_PATH_KINDS)
@pytest.mark.parametrize("call", ["write_edf", "EdfWriter", "write_to"])
def test_writing_calls_take_any_path(plus_c, tmp_path, kind, call):
    target = str(tmp_path / "out.edf")
    write_calls()[call](WRITE_PATH_KINDS[kind](target), plus_c.path)
    with EdfFile(target) as f:
        assert f.num_records == {"write_edf": 2, "EdfWriter": 2, "write_to": 5}[call]


@pytest.mark.parametrize("kind", WRITE_PATH_KINDS)
def test_aio_writing_calls_take_any_path(plus_c, tmp_path, kind):
    make = WRITE_PATH_KINDS[kind]

    async def main():
        await aio.write_edf(make(str(tmp_path / "a.edf")), variant="EDF", record_duration=1,
                            signals=one_signal(aio), data=[np.zeros(10)])
        w = await aio.EdfWriter.create(make(str(tmp_path / "b.edf")), variant="EDF",
                                       record_duration=1, signals=one_signal(aio))
        await w.write_record([np.zeros(10)])
        await w.finish()
        f = await aio.open(plus_c.path)
        await f.write_to(make(str(tmp_path / "c.edf")))
        f.close()

    asyncio.run(main())
    assert [EdfFile(str(tmp_path / n)).num_records for n in ("a.edf", "b.edf", "c.edf")] == [1, 1, 5]


def test_a_name_that_is_not_utf8_round_trips(plus_c, tmp_path):
    raw = os.fsencode(str(tmp_path)) + b"/caf\xe9.edf"
    velmora.write_edf(raw, variant="EDF", record_duration=1, signals=one_signal(),
                      data=[np.zeros(10)])
    name = os.fsdecode(raw)  # with a lone surrogate
    assert os.path.exists(raw)
    with EdfFile(name) as f, EdfFile(pathlib.Path(name)) as g:
        assert f.num_records == g.num_records == 1
        assert round_trip(f).num_records == 1


@pytest.mark.parametrize("call", [
    lambda p: velmora.write_edf(p, variant="EDF", record_duration=1, signals=one_signal(),
                                data=[np.zeros(10)]),
    lambda p: EdfWriter(p, variant="EDF", record_duration=1, signals=one_signal()),
])
@pytest.mark.parametrize("bad", [1, None, bytearray(b"x.edf"), ["x.edf"]])
def test_writing_paths_of_wrong_types(call, bad):
    with pytest.raises(TypeError, match="^argument 'path': expected str, bytes or os.PathLike"):
        call(bad)
