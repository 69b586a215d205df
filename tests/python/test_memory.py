"""Recordings from memory: bytes-like objects and binary file objects read as a path reads."""

from __future__ import annotations

import asyncio
import gc
import io
import mmap
import os
import pathlib
import time

import numpy as np
import pytest

import velmora
from velmora import EdfFile, aio
from conftest import TESTDATA

import edf_builder as eb

FILES = sorted(p for p in TESTDATA.glob("*") if p.suffix.lower() in (".edf", ".bdf"))


def eventually(action):
    """Runs action until the buffer it needs is no longer exported. The background scan drops
    its share a moment after it has published the annotations, on its own thread."""
    deadline = time.monotonic() + 30
    while True:
        gc.collect()
        try:
            return action()
        except BufferError:
            if time.monotonic() > deadline:
                raise
            time.sleep(0.001)


def snapshot(f: EdfFile) -> dict:
    """Everything a reader can ask of a file, as plain values (arrays compared bit for bit)."""
    f_ordinary = f.ordinary_signal_indices()
    out: dict = {
        "repr": repr(f),
        "header": f.header,
        "start": f.start_datetime,
        "labels": f.signal_labels(),
        "warnings": f.warnings,
        "annotations": [(a.onset, a.duration, a.text) for a in f.annotations],
        "in_range": [(a.onset, a.text) for a in f.annotations_in_range(0.0, f.duration / 2)],
        "filtered": [a.text for a in f.filter_annotations("e")],
        "progress": f.scan_progress,
        "groups": [(g.indices, g.kind, g.sample_rate, g.min_samples) for g in f.signal_groups()],
    }
    end = min(f.duration, 30.0)
    for use_time in (False, True):
        out[f"page{use_time}"] = f.read_page(0.0, end, use_time=use_time)
        out[f"digital{use_time}"] = f.read_page_digital(end / 3, end, use_time=use_time)
    for i in range(f.num_signals):
        s = f.signal(i, cache_capacity=2)
        x = s.to_numpy()
        out[f"signal{i}"] = (x, s.to_digital(), s.times(), s[::3], s[len(x) // 3 : len(x) // 2])
        # read_at follows record onsets, the way "+D" files' gaps are honoured.
        out[f"at{i}"] = s.read_at(0.0, end)
    for g in f.signal_groups():
        p2 = f.proxy_2d(g)
        out[f"p2 {g.indices}"] = p2[:, : min(g.min_samples, 5000)]
        if g.is_rectangular and f.num_records:
            p3 = f.proxy_3d(g)
            out[f"p3 {g.indices}"] = p3[: min(f.num_records, 10), :, :]
    if f_ordinary:
        mixed = f.signal_group(f_ordinary)
        out["p2 mixed"] = f.proxy_2d(mixed, "nan")[:, :1000]
    return out


def assert_same(a: dict, b: dict) -> None:
    assert a.keys() == b.keys()
    for key in a:
        x, y = a[key], b[key]
        if isinstance(x, (list, tuple)) and x and isinstance(x[0], np.ndarray):
            assert len(x) == len(y), key
            for u, v in zip(x, y):
                np.testing.assert_array_equal(u, v, err_msg=key)
        elif isinstance(x, np.ndarray):
            np.testing.assert_array_equal(x, y, err_msg=key)
        else:
            assert x == y, key


@pytest.mark.parametrize("path", FILES, ids=lambda p: p.name)
def test_buffer_reads_as_the_path_does(path):
    data = path.read_bytes()
    with EdfFile(str(path)) as f:
        expected = snapshot(f)
    with EdfFile(data) as f:
        assert_same(snapshot(f), expected)
    assert velmora.inspect(data) == velmora.inspect(str(path))


def sources(path: pathlib.Path, stack):
    """Every kind of in-memory source over the file's content (closed by the caller)."""
    data = path.read_bytes()
    raw = open(path, "rb")
    stack.append(raw)
    mapped = mmap.mmap(raw.fileno(), 0, access=mmap.ACCESS_READ)
    stack.append(mapped)
    handle = open(path, "rb")
    stack.append(handle)
    return {
        "bytes": data,
        "bytearray": bytearray(data),
        "memoryview": memoryview(data),
        "memoryview slice": memoryview(b"xx" + data + b"yy")[2:-2],
        "numpy": np.frombuffer(data, dtype=np.uint8),
        "mmap": mapped,
        "BytesIO": io.BytesIO(data),
        "open rb": handle,
    }


KINDS = ["bytes", "bytearray", "memoryview", "memoryview slice", "numpy", "mmap", "BytesIO",
         "open rb"]


@pytest.mark.parametrize("kind", KINDS)
def test_every_kind_of_source(plus_c, kind):
    path = pathlib.Path(plus_c.path)
    opened = []
    try:
        src = sources(path, opened)[kind]
        with EdfFile(src) as f:
            assert f.signal_labels() == ["EEG Fpz-Cz", "ECG", "EDF Annotations"]
            assert np.array_equal(f.signal(0).to_numpy(), plus_c.physical(0))
            assert [a.text for a in f.annotations][0] == "Eyes closed"
        if kind not in ("BytesIO", "open rb"):  # a file object is read once, to its end
            assert velmora.inspect(src)["signal_labels"] == ["EEG Fpz-Cz", "ECG", "EDF Annotations"]
    finally:
        for o in reversed(opened):
            eventually(o.close)


def test_file_object_is_read_from_its_position(plus_c):
    data = pathlib.Path(plus_c.path).read_bytes()
    stream = io.BytesIO(b"junk" + data)
    stream.seek(4)
    with EdfFile(stream) as f:
        assert f.num_records == 5
    assert stream.tell() == len(data) + 4


def test_buffer_stays_alive_while_a_handle_needs_it(plus_c):
    """Only the file's share keeps the content: every other reference is gone."""
    expected = plus_c.physical(0)
    f = EdfFile(bytearray(pathlib.Path(plus_c.path).read_bytes()))
    s = f.signal(0)
    p2 = f.proxy_2d(f.signal_group([0]))
    p3 = f.proxy_3d(f.signal_group([0]))
    f.close()
    del f
    gc.collect()
    # Garbage the allocator might hand out where the buffer was, had it been freed.
    junk = [bytearray(b"\xff" * len(expected) * 2) for _ in range(50)]
    assert np.array_equal(s.to_numpy(), expected)
    assert np.array_equal(p2[0, :], expected)
    assert np.array_equal(p3[:, 0, :].ravel(), expected)
    del junk


def test_buffer_outlives_every_handle_and_is_released_after(plus_c):
    data = bytearray(pathlib.Path(plus_c.path).read_bytes())
    f = EdfFile(data)
    s = f.signal(1)
    f.close()
    # While exported, Python refuses to resize the bytearray, so the file's bytes stay put.
    with pytest.raises(BufferError):
        data.extend(b"x")
    with pytest.raises(BufferError):
        del data[:10]
    assert np.array_equal(s.to_numpy(), plus_c.physical(1))
    del s
    eventually(lambda: data.extend(b"x"))  # the last handle is gone: the export is released
    assert len(data) == os.path.getsize(plus_c.path) + 1


def test_changes_to_a_mutable_buffer_show_through(plus_c):
    """The content is read in place, not copied: a change shows in later reads."""
    data = bytearray(pathlib.Path(plus_c.path).read_bytes())
    with EdfFile(data) as f:
        s = f.signal(0)
        header_bytes = 256 * 4
        before = s[0]
        data[header_bytes : header_bytes + 2] = (0).to_bytes(2, "little", signed=True)
        assert s[0] != before


def test_the_background_scan_keeps_the_buffer(tmp_path):
    """The scan holds its own share: closing and dropping everything at once is safe."""
    records = [[list(range(100)), eb.tal(f"+{r}") + eb.tal(f"+{r}.5", [f"n{r}"])]
               for r in range(2000)]
    e = eb.Edf(reserved="EDF+C", num_records="2000",
               signals=[eb.Sig(label="EEG", samples="100"), eb.annotation_sig(40)])
    data = eb.file_bytes(e, records)
    for _ in range(20):
        f = EdfFile(bytearray(data))
        f.close()
        del f
    gc.collect()
    with EdfFile(memoryview(data)) as f:
        assert len(f.annotations) == 2000


def test_pending_async_jobs_keep_the_buffer(plus_c):
    expected = plus_c.physical(0)

    async def main():
        f = await aio.open(bytearray(pathlib.Path(plus_c.path).read_bytes()))
        s = f.signal(0)
        pending = [s.to_numpy() for _ in range(8)]
        page = f.read_page(0.0, 5.0)
        f.close()
        del f, s
        gc.collect()
        return await asyncio.gather(*pending), await page

    arrays, page = asyncio.run(main())
    for a in arrays:
        assert np.array_equal(a, expected)
    assert np.array_equal(page[0], expected)


def test_aio_open_and_inspect_take_buffers_and_paths(plus_c):
    data = pathlib.Path(plus_c.path).read_bytes()

    async def main():
        f = await aio.open(io.BytesIO(data), variant="EDF+C")
        g = await aio.open(pathlib.Path(plus_c.path))
        x, y = await f.signal(1).to_numpy(), await g.signal(1).to_numpy()
        meta = await aio.inspect(memoryview(data)), await aio.inspect(pathlib.Path(plus_c.path))
        f.close()
        g.close()
        return x, y, meta

    x, y, (m1, m2) = asyncio.run(main())
    assert np.array_equal(x, y) and m1 == m2


def test_write_to_from_a_buffer(plus_c, tmp_path):
    target = tmp_path / "copy.edf"
    with EdfFile(pathlib.Path(plus_c.path).read_bytes()) as f:
        f.write_to(target)
    with EdfFile(target) as g, EdfFile(plus_c.path) as f:
        assert np.array_equal(g.signal(0).to_numpy(), f.signal(0).to_numpy())
        assert [a.text for a in g.annotations] == [a.text for a in f.annotations]


BAD = [
    (1, "not 'int'"),
    (None, "not 'NoneType'"),
    ([b"0"], "not 'list'"),
    (io.StringIO("0       "), "read() of '_io.StringIO' returned 'str', not bytes: open the file in binary mode"),
    (np.zeros((4, 4), dtype=np.uint8)[:, ::2], "cannot read the recording from 'numpy.ndarray'"),
]


@pytest.mark.parametrize("value,message", BAD, ids=lambda v: type(v).__name__)
def test_wrong_types_raise_type_error(value, message):
    for call in (EdfFile, velmora.inspect, aio.open, aio.inspect):
        with pytest.raises(TypeError) as excinfo:
            call(value)
        text = str(excinfo.value)
        assert text.startswith("argument 'path': "), text
        assert message in text, text


@pytest.mark.parametrize("content", [b"", b"0" * 300, b"0" * 256 + b"\xff" * 3000])
def test_bad_content_names_no_path(content):
    for call in (EdfFile, velmora.inspect):
        with pytest.raises(ValueError) as excinfo:
            call(content)
        assert "/" not in str(excinfo.value)


@pytest.mark.parametrize("call", [EdfFile, velmora.inspect])
def test_a_path_given_as_bytes_is_explained(plus_c, call):
    with pytest.raises(ValueError) as excinfo:
        call(os.fsencode(plus_c.path))
    n = len(os.fsencode(plus_c.path))
    assert str(excinfo.value) == (
        f"path: a bytes-like object of {n} bytes cannot hold a recording (its header alone takes "
        "at least 256); bytes are read as the recording itself, so give a path as str or "
        "os.PathLike")
    with pytest.raises(ValueError, match="^file too small: expected at least 1024 bytes, got 300$"):
        call(pathlib.Path(plus_c.path).read_bytes()[:300])


def test_truncated_mmap_fails_a_read_not_the_process(plus_c, tmp_path):
    """A map of a file cut short while open: the read fails with OSError naming no path."""
    path = tmp_path / "cut.edf"
    path.write_bytes(pathlib.Path(plus_c.path).read_bytes())
    with open(path, "r+b") as handle:
        m = mmap.mmap(handle.fileno(), 0, access=mmap.ACCESS_READ)
        f = EdfFile(m)
        assert f.annotations  # the scan has read the whole map
        s = f.signal(0)
        os.truncate(path, 0)
        with pytest.raises(OSError, match="<memory>"):
            s.to_numpy()
        f.close()
        del s, f
        eventually(m.close)
