"""Reads into the caller's arrays (out=): the same bits as the allocating reads on every real
recording, the array itself as the result, and numpy's refusals for arrays that cannot take the
result, with the array left as it was."""

import asyncio
import sys

import numpy as np
import pytest

from conftest import TESTDATA
from velmora import EdfFile, aio

FILES = sorted(p for p in TESTDATA.glob("*") if p.suffix.lower() in (".edf", ".bdf"))


def sentinel_like(a: np.ndarray) -> np.ndarray:
    """An array of a's dtype and shape holding values no read gives."""
    out = np.empty_like(a, order="C")
    out.fill(-123456 if a.dtype == np.int32 else np.pi * 1e300)
    return out


def same_bits(a: np.ndarray, b: np.ndarray) -> bool:
    return a.dtype == b.dtype and a.shape == b.shape and a.tobytes() == b.tobytes()


def check_into(read):
    """read(out=None) allocates; read(out=arr) must fill arr with the same bits and return it."""
    fresh = read()
    out = sentinel_like(fresh)
    got = read(out=out)
    assert got is out
    assert same_bits(out, fresh)


def windows(f, s):
    """Sample and time windows of a signal: whole, head, across a record boundary, empty."""
    n, spr = len(s), s.samples_per_record
    ranges = [(0, n), (0, min(n, 3)), (max(0, spr - 2), min(n, spr + 5)), (n // 2, n // 2)]
    times = [(0.0, f.duration), (0.25 * f.duration, 0.75 * f.duration), (-5.0, 0.1)]
    return ranges, times


def read_signal_kind(f, kind):
    for i in range(f.num_signals):
        s = f.signal(i)
        ranges, times = windows(f, s)
        if kind == "to_numpy":
            check_into(s.to_numpy)
        elif kind == "to_digital":
            check_into(s.to_digital)
        elif kind == "read_physical":
            for a, b in ranges:
                check_into(lambda out=None: s.read_physical(a, b, out=out))
        elif kind == "read_digital":
            for a, b in ranges:
                check_into(lambda out=None: s.read_digital(a, b, out=out))
        elif kind == "read_at":
            for a, b in times:
                check_into(lambda out=None: s.read_at(a, b, out=out))


def read_page_kind(f, kind):
    read = f.read_page if kind == "read_page" else f.read_page_digital
    ordinary = f.ordinary_signal_indices()
    for a, b, use_time in [(0.0, f.duration, False), (0.3, 0.3 + f.duration / 3, True),
                           (f.duration, f.duration + 1, False)]:
        for indices in (None, ordinary[::-1] + ordinary[:1]):
            fresh = read(a, b, indices, use_time)
            out = [sentinel_like(x) for x in fresh]
            got = read(a, b, indices, use_time, out=out)
            assert got is out
            assert all(same_bits(x, y) for x, y in zip(out, fresh))
            as_tuple = tuple(sentinel_like(x) for x in fresh)
            assert read(a, b, indices, use_time, out=as_tuple) is as_tuple
            assert all(same_bits(x, y) for x, y in zip(as_tuple, fresh))


def read_proxy_kind(f, kind):
    for group in f.signal_groups():
        if kind == "proxy_2d":
            for pad in (None, "nan"):
                p = f.proxy_2d(group, pad_mode=pad)
                n = p.shape[1]
                for channels in (0, slice(None), list(range(p.shape[0]))[::-1]):
                    for a, b in ((0, n), (n // 3, n // 2), (0, 0)):
                        check_into(lambda out=None: p.read(channels, a, b, out=out))
                        assert same_bits(p.read(channels, a, b), p[channels, a:b])
        elif group.kind == "rectangular":
            p = f.proxy_3d(group)
            r = p.shape[0]
            for records in (slice(None), 0 if r else slice(0, 0), slice(r // 2, r)):
                for channels in (None, 0, slice(0, 1)):
                    check_into(lambda out=None: p.read(records, channels, out=out))
                    key = (records, slice(None) if channels is None else channels, slice(None))
                    assert same_bits(p.read(records, channels), p[key])


KINDS = ["to_numpy", "to_digital", "read_physical", "read_digital", "read_at", "read_page",
         "read_page_digital", "proxy_2d", "proxy_3d"]


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("path", FILES, ids=lambda p: p.name)
def test_out_equals_the_allocating_read(path, kind):
    with EdfFile(str(path)) as f:
        if kind.startswith("read_page"):
            read_page_kind(f, kind)
        elif kind.startswith("proxy"):
            read_proxy_kind(f, kind)
        else:
            read_signal_kind(f, kind)


# ---- refusals -------------------------------------------------------------------------------

def reads_of(f):
    """name -> (read(out), the expected dtype, the expected shape)."""
    s = f.signal(0)
    n = len(s)
    p2 = f.proxy_2d(f.signal_group([0, 1]), pad_mode="nan")
    p3 = f.proxy_3d(f.signal_group([0]))
    return {
        "to_numpy": (lambda out: s.to_numpy(out=out), np.float64, (n,)),
        "to_digital": (lambda out: s.to_digital(out=out), np.int32, (n,)),
        "read_physical": (lambda out: s.read_physical(10, 250, out=out), np.float64, (240,)),
        "read_digital": (lambda out: s.read_digital(10, 250, out=out), np.int32, (240,)),
        "read_at": (lambda out: s.read_at(0.5, 2.0, out=out), np.float64, (150,)),
        "proxy_2d": (lambda out: p2.read([1, 0], 20, 420, out=out), np.float64, (2, 400)),
        "proxy_2d one": (lambda out: p2.read(1, 20, 420, out=out), np.float64, (400,)),
        "proxy_3d": (lambda out: p3.read(slice(1, 4), out=out), np.float64, (3, 1, 100)),
        "page": (lambda out: f.read_page(1.0, 3.0, [1, 0], out=[np.zeros(100), out])[1],
                 np.float64, (200,)),
        "page digital": (
            lambda out: f.read_page_digital(1.0, 3.0, [1, 0], out=[np.zeros(100, np.int32), out])[1],
            np.int32, (200,)),
    }


def other_dtype(dtype):
    return np.float32 if dtype == np.float64 else np.int64


def bad_outs(dtype, shape):
    """(case, array or object, exception): every way an out= can be unfit."""
    n = int(np.prod(shape))
    big_endian = np.dtype(dtype).newbyteorder(">")
    read_only = np.zeros(shape, dtype)
    read_only.flags.writeable = False
    cases = [
        ("list", [0.0] * n, TypeError),
        ("dtype", np.zeros(shape, other_dtype(dtype)), TypeError),
        ("byte order", np.zeros(shape, big_endian), TypeError),
        ("too small", np.zeros(shape[:-1] + (shape[-1] - 1,), dtype), ValueError),
        ("too large", np.zeros(shape[:-1] + (shape[-1] + 1,), dtype), ValueError),
        ("flat", np.zeros(n, dtype), ValueError) if len(shape) > 1 else
        ("2-D", np.zeros((1, n), dtype), ValueError),
        ("strided", np.zeros(shape[:-1] + (2 * shape[-1],), dtype)[..., ::2], ValueError),
        ("read-only", read_only, ValueError),
        ("unaligned", np.frombuffer(bytearray(n * np.dtype(dtype).itemsize + 1), dtype, n, 1)
         .reshape(shape), ValueError),
    ]
    if len(shape) > 1:
        cases.append(("fortran", np.zeros(shape, dtype, order="F"), ValueError))
    return cases


READS = ["to_numpy", "to_digital", "read_physical", "read_digital", "read_at", "proxy_2d",
         "proxy_2d one", "proxy_3d", "page", "page digital"]


@pytest.mark.parametrize("read_name", READS)
def test_unfit_arrays_are_refused_and_left_unwritten(plus_c, read_name):
    with EdfFile(plus_c.path) as f:
        read, dtype, shape = reads_of(f)[read_name]
        good = np.zeros(shape, dtype)
        assert read(good) is not None and good.any()
        for case, bad, error in bad_outs(dtype, shape):
            before = np.array(bad, copy=True)
            with pytest.raises(error) as raised:
                read(bad)
            text = str(raised.value)
            assert np.dtype(dtype).name in text, (case, text)
            assert str(tuple(shape)) in text, (case, text)
            assert np.array_equal(np.asarray(bad), before), case


def test_out_is_keyword_only_and_none_allocates(plus_c):
    with EdfFile(plus_c.path) as f:
        s = f.signal(0)
        with pytest.raises(TypeError, match="positional"):
            s.to_numpy(np.zeros(len(s)))  # type: ignore[misc]
        with pytest.raises(TypeError, match="positional"):
            s.read_physical(0, 10, np.zeros(10))  # type: ignore[misc]
        with pytest.raises(TypeError, match="positional"):
            f.read_page(0.0, 1.0, None, False, [])  # type: ignore[misc]
        assert same_bits(s.to_numpy(out=None), s.to_numpy())
        assert same_bits(s.read_physical(3, 9), s[3:9])


def test_page_out_count_and_shared_memory_are_refused(plus_c):
    with EdfFile(plus_c.path) as f:
        lengths = [len(x) for x in f.read_page(0.0, 2.0)]
        assert lengths == [200, 100]
        with pytest.raises(ValueError, match="must hold 2 arrays"):
            f.read_page(0.0, 2.0, out=[np.zeros(200)])
        with pytest.raises(TypeError, match="list of 2 numpy arrays"):
            f.read_page(0.0, 2.0, out=np.zeros(300))
        with pytest.raises(ValueError, match=r"out\[1\] .*shape \(100,\)"):
            f.read_page(0.0, 2.0, out=[np.zeros(200), np.zeros(200)])
        base = np.full(250, 9.0)
        with pytest.raises(ValueError, match="share memory"):
            f.read_page(0.0, 2.0, out=[base[:200], base[150:]])
        assert (base == 9.0).all()
        # A refused second array leaves the first unwritten too.
        first = np.full(200, 9.0)
        with pytest.raises(TypeError):
            f.read_page(0.0, 2.0, out=[first, np.zeros(100, np.float32)])
        assert (first == 9.0).all()
        # Arrays of one buffer that do not overlap are fine.
        whole = np.empty(300)
        got = f.read_page(0.0, 2.0, out=(whole[:200], whole[200:]))
        assert same_bits(whole[:200], f.signal(0).read_physical(0, 200))
        assert got[1].base is whole


def test_errors_of_the_read_itself_leave_the_array_unwritten(plus_c):
    with EdfFile(plus_c.path) as f:
        s = f.signal(0)
        out = np.full(10, 5.0)
        with pytest.raises(IndexError):
            s.read_physical(len(s) - 5, len(s) + 5, out=out)
        assert (out == 5.0).all()
        p2 = f.proxy_2d(f.signal_group([0, 1]))  # pad_mode "raise": channel 1 is shorter
        rows = np.full((2, 10), 5.0)
        with pytest.raises(IndexError):
            p2.read([0, 1], 495, 505, out=rows)
        with pytest.raises(IndexError, match="out of range"):
            p2.read(0, 10, 5, out=np.zeros(0))


# ---- asyncio --------------------------------------------------------------------------------

def test_asyncio_reads_into_out_equal_the_synchronous_ones(plus_d):
    with EdfFile(plus_d.path) as f:
        s = f.signal(0)
        want = {
            "to_numpy": s.to_numpy(), "to_digital": s.to_digital(),
            "read_physical": s.read_physical(50, 320), "read_digital": s.read_digital(50, 320),
            "read_at": s.read_at(0.5, 10.5), "page": f.read_page(0.5, 10.5, use_time=True),
            "page digital": f.read_page_digital(0.0, 2.0),
        }

    async def main():
        async with await aio.open(plus_d.path) as af:
            a = af.signal(0)
            outs = {k: ([sentinel_like(x) for x in v] if k.startswith("page")
                        else sentinel_like(v)) for k, v in want.items()}
            futures = {
                "to_numpy": a.to_numpy(out=outs["to_numpy"]),
                "to_digital": a.to_digital(out=outs["to_digital"]),
                "read_physical": a.read_physical(50, 320, out=outs["read_physical"]),
                "read_digital": a.read_digital(50, 320, out=outs["read_digital"]),
                "read_at": a.read_at(0.5, 10.5, out=outs["read_at"]),
                "page": af.read_page(0.5, 10.5, use_time=True, out=outs["page"]),
                "page digital": af.read_page_digital(0.0, 2.0, out=outs["page digital"]),
            }
            results = dict(zip(futures, await asyncio.gather(*futures.values())))
            for k, got in results.items():
                assert got is outs[k], k
                if k.startswith("page"):
                    assert all(same_bits(x, y) for x, y in zip(got, want[k])), k
                else:
                    assert same_bits(got, want[k]), k
            # An unfit array fails the future and stays unwritten.
            for bad, error in [(np.zeros(len(a), np.float32), TypeError),
                               (np.zeros(len(a) - 1), ValueError), ([1.0], TypeError)]:
                before = np.array(bad, copy=True)
                with pytest.raises(error, match=r"float64 and shape \(400,\)"):
                    await a.to_numpy(out=bad)
                assert np.array_equal(np.asarray(bad), before)
            with pytest.raises(ValueError, match="must hold 1 arrays"):
                await af.read_page(0.0, 1.0, out=[])

    asyncio.run(main())


def test_asyncio_holds_the_array_for_the_job_and_then_lets_it_go(plus_c):
    # Reference counts are taken outside assert statements: pytest's rewritten asserts keep
    # their operands (pages[0]) alive in the frame.
    async def main():
        async with await aio.open(plus_c.path) as af:
            a = af.signal(0)
            out = np.zeros(len(a))
            first, second = np.zeros(200), np.zeros(100)
            pages = [first, second]
            before = sys.getrefcount(out), sys.getrefcount(first)
            future = a.to_numpy(out=out)
            page = af.read_page(0.0, 2.0, out=pages)
            during = sys.getrefcount(out), sys.getrefcount(first)
            assert during[0] > before[0] and during[1] > before[1]
            got, got_page = await future, await page
            assert got is out and got_page is pages
            del future, got, page, got_page
            # The job lets go right after it hands its result over, on its own thread.
            after = during
            for _ in range(1000):
                after = sys.getrefcount(out), sys.getrefcount(first)
                if after == before:
                    break
                await asyncio.sleep(0.005)
            assert after == before

    asyncio.run(main())
