"""velmora._core.aio: awaitables are asyncio futures, the work runs off the loop, errors come at
the await (or at the call for what the call itself checks), and nothing hangs or dies at exit or
after fork()."""

from __future__ import annotations

import asyncio
import os
import subprocess
import sys
import textwrap
import time

import numpy as np
import pytest

import velmora
from velmora._core import aio
from conftest import TESTDATA

RECORDING = str(TESTDATA / "pyedflib_test_generator.edf")


def run(coro):
    return asyncio.run(coro)


def test_calls_return_futures_and_need_a_running_loop():
    with pytest.raises(RuntimeError):
        aio.open(RECORDING)

    async def main():
        pending = aio.open(RECORDING)
        assert isinstance(pending, asyncio.Future) and not asyncio.iscoroutine(pending)
        f = await pending
        assert type(f) is aio.EdfFile and type(f).__module__ == "velmora._core.aio"
        s = f.signal(0)
        assert type(s) is aio.Signal
        whole = s.to_numpy()
        assert isinstance(whole, asyncio.Future)
        await whole  # an outcome delivered after the loop closed would only be printed
        return f

    f = run(main())
    with pytest.raises(TypeError):
        aio.EdfFile()  # type: ignore[call-arg]
    with pytest.raises(TypeError):
        aio.Signal()  # type: ignore[call-arg]
    f.close()


def test_reads_match_the_synchronous_api():
    async def main():
        async with await aio.open(RECORDING) as f:
            s = f.signal(1, cache_capacity=4)
            whole, digital, part, window, times, page, page_digital = await asyncio.gather(
                s.to_numpy(), s.to_digital(), s.read_physical(100, 300), s.read_at(2.0, 3.5),
                s.times(), f.read_page(1.0, 4.0), f.read_page_digital(1.0, 4.0, [1, 0], True),
            )
            assert np.array_equal(await s.read_digital(0, len(s)), digital)
            return whole, digital, part, window, times, page, page_digital, f.header(), repr(s)

    whole, digital, part, window, times, page, page_digital, header, signal_repr = run(main())
    with velmora.EdfFile(RECORDING) as g:
        t = g.signal(1)
        assert np.array_equal(whole, t.to_numpy()) and np.array_equal(digital, t.to_digital())
        assert np.array_equal(part, t[100:300]) and np.array_equal(window, t.read_at(2.0, 3.5))
        assert np.array_equal(times, t.times())
        for got, want in zip(page, g.read_page(1.0, 4.0), strict=True):
            assert np.array_equal(got, want)
        for got, want in zip(page_digital, g.read_page_digital(1.0, 4.0, [1, 0], True), strict=True):
            assert np.array_equal(got, want)
        assert header == g.header
        assert signal_repr == '<velmora.aio.Signal label="ramp" samples=120000 rate=200Hz>'


def test_immediate_members_and_the_closed_rule():
    async def main():
        f = await aio.open(RECORDING)
        assert repr(f) == (
            '<velmora.aio.EdfFile variant="EDF+C" signals=12 records=600 duration=600s>'
        )
        await f.wait_for_annotations()
        assert [a.text for a in f.annotations] == ["Recording starts", "Recording ends"]
        assert f.find_all_signals("SINE") == [4, 5, 6, 7, 8, 9, 10]
        assert [a.text for a in f.annotations_in_range(0.0, 1.0)] == ["Recording starts"]
        assert f.signal_labels()[0] == "squarewave" and f.num_signals == 12
        pending = f.read_page(0.0, 600.0)
        assert await f.__aexit__(None, None, None) is None
        assert f.closed and repr(f) == "<velmora.aio.EdfFile closed>"
        assert len(await pending) == 11  # closing does not fail a read under way
        with pytest.raises(RuntimeError, match="^operation on closed EdfFile$"):
            f.num_signals
        with pytest.raises(RuntimeError, match="^operation on closed EdfFile$"):
            f.read_page(0.0, 1.0)  # at the call: no future exists
        f.close()

    run(main())


def test_errors_surface_at_the_await_or_at_the_call():
    async def main():
        with pytest.raises(ValueError, match="unknown variant"):
            aio.open(RECORDING, "EDF++")  # at the call
        missing = aio.open("/nonexistent/file.edf")  # a future first ...
        with pytest.raises(OSError, match="^failed to open file: /nonexistent/file.edf$"):
            await missing  # ... that fails when awaited
        async with await aio.open(RECORDING) as f:
            s = f.signal(0)
            reversed_range = s.read_physical(10, 5)
            with pytest.raises(IndexError):
                await reversed_range
            with pytest.raises(TypeError, match=r"signal\(\) argument must be int or str"):
                f.signal(1.5)
            with pytest.raises(TypeError):
                s.read_physical("a", 1)

    run(main())


def test_many_reads_of_one_file_gathered():
    async def main():
        async with await aio.open(RECORDING) as f:
            signals = [f.signal(i % 11) for i in range(40)]
            arrays = await asyncio.gather(*(s.read_at(i, i + 30.0) for i, s in enumerate(signals)))
            return arrays

    arrays = run(main())
    with velmora.EdfFile(RECORDING) as g:
        for i, got in enumerate(arrays):
            assert np.array_equal(got, g.signal(i % 11).read_at(i, i + 30.0))


def test_a_large_read_never_blocks_the_loop(tmp_path):
    # 64 signals x 2000 samples x 400 records: ~100 MB of samples to decode.
    import edf_builder as eb

    e = eb.Edf(num_records="400", signals=[eb.Sig(label=f"S{i}", samples="2000") for i in range(64)])
    header = eb.header(e)
    path = tmp_path / "large.edf"
    with open(path, "wb") as out:
        out.write(header)
        out.truncate(len(header) + 400 * 64 * 2000 * 2)

    async def main():
        ticks = []

        async def heartbeat():
            while True:
                ticks.append(time.perf_counter())
                await asyncio.sleep(0.005)

        beat = asyncio.create_task(heartbeat())
        async with await aio.open(str(path)) as f:
            for _ in range(3):
                page = await f.read_page(0.0, 400.0)
                assert len(page) == 64 and page[0].size == 800_000
        beat.cancel()
        gaps = np.diff(ticks)
        return len(ticks), float(gaps.max()) if len(gaps) else 0.0

    count, worst = run(main())
    assert count > 3
    assert worst < 0.25, f"the loop stalled for {worst:.3f} s"


def test_cancelling_drops_the_result_but_the_work_finishes():
    async def main():
        async with await aio.open(RECORDING) as f:
            pending = f.read_page(0.0, 600.0)
            pending.cancel()
            with pytest.raises(asyncio.CancelledError):
                await pending
            # The read still runs to its end; later reads are unaffected.
            assert len(await f.read_page(0.0, 1.0)) == 11

    run(main())


def test_context_variables_reach_the_completion():
    import contextvars

    seen = contextvars.ContextVar("seen", default="unset")

    async def main():
        seen.set("caller")
        f = await aio.open(RECORDING)
        done = asyncio.get_running_loop().create_future()
        pending = f.signal(0).read_physical(0, 5)
        pending.add_done_callback(lambda _: done.set_result(seen.get()))
        await pending
        f.close()
        return await done

    assert run(main()) == "caller"


@pytest.mark.skipif(not hasattr(os, "fork"), reason="needs fork()")
def test_a_forked_child_can_await_again():
    script = textwrap.dedent(
        f"""
        import asyncio, os
        from velmora._core import aio

        async def read():
            async with await aio.open({RECORDING!r}) as f:
                return (await f.signal(0).to_numpy()).size

        assert asyncio.run(read()) == 120000
        pid = os.fork()
        if pid == 0:
            os._exit(0 if asyncio.run(read()) == 120000 else 1)
        _, status = os.waitpid(pid, 0)
        print("child", os.waitstatus_to_exitcode(status))
        """
    )
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60,
                          env={**os.environ, "PYTHONWARNINGS": "ignore"})
    assert done.stdout == "child 0\n", done.stderr


def test_jobs_finishing_while_the_interpreter_exits_neither_crash_nor_hang(tmp_path):
    script = textwrap.dedent(
        f"""
        import asyncio
        from velmora._core import aio

        async def main():
            f = await aio.open({RECORDING!r})
            for _ in range(50):
                f.read_page(0.0, 600.0)  # never awaited: still running at exit
            print("leaving", flush=True)

        asyncio.run(main())
        """
    )
    for _ in range(3):
        done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                              timeout=60)
        assert done.returncode == 0, done.stderr
        assert done.stdout == "leaving\n"


# ---- writing --------------------------------------------------------------------------------

def writer_signals(module):
    return [module.WriterSignal("EEG", "uV", -100.0, 100.0, -32768, 32767, 10),
            module.WriterSignal("ECG", "mV", -5.0, 5.0, -2000, 2000, 5)]


def records():
    rng = np.random.default_rng(5)
    return [[rng.uniform(-100, 100, 10), rng.uniform(-5, 5, 5)] for _ in range(4)]


def test_the_async_writer_writes_what_the_synchronous_one_does(tmp_path):
    notes = [velmora.Annotation(0.5, "start", 1.0), velmora.Annotation(2.25, "mid")]
    with velmora.EdfWriter(str(tmp_path / "sync.edf"), variant="EDF+C", record_duration=1.0,
                           signals=writer_signals(velmora)) as w:
        for r, rec in enumerate(records()):
            w.write_record(rec, [n for n in notes if int(n.onset) == r])

    async def main():
        w = await aio.EdfWriter.create(str(tmp_path / "async.edf"), variant="EDF+C",
                                       record_duration=1.0, signals=writer_signals(aio))
        assert repr(w) == "<velmora.aio.EdfWriter open>"
        async with w:
            for r, rec in enumerate(records()):
                pending = w.write_record(rec, [n for n in notes if int(n.onset) == r])
                rec[0][:] = 0.0  # copied at the call: the record keeps its values
                await pending
            await w.finish()  # leaving the block afterwards raises nothing
        assert repr(w) == "<velmora.aio.EdfWriter finished>"
        with pytest.raises(ValueError, match="^EdfWriter has been finished$"):
            await w.finish()
        late = w.write_record(records()[0])  # a future ...
        with pytest.raises(ValueError, match="^EdfWriter has been finished$"):
            await late  # ... failing at the await
        with pytest.raises(ValueError, match="^EdfWriter has been finished$"):
            w.add_annotation(velmora.Annotation(1.0, "x"))  # at the call

    run(main())
    assert (tmp_path / "async.edf").read_bytes() == (tmp_path / "sync.edf").read_bytes()


def test_async_and_sync_write_edf_produce_identical_bytes(tmp_path):
    data = [np.concatenate([r[0] for r in records()]), np.concatenate([r[1] for r in records()])]
    notes = [velmora.Annotation(1.5, "event")]
    for variant in ("EDF+C", "BDF+D"):
        sync_path, async_path = tmp_path / f"s{variant}", tmp_path / f"a{variant}"
        velmora.write_edf(str(sync_path), variant=variant, record_duration=1.0,
                          signals=writer_signals(velmora), data=data, annotations=notes)

        async def write(path=async_path, variant=variant):
            await aio.write_edf(str(path), variant=variant, record_duration=1.0,
                                signals=writer_signals(aio), data=data, annotations=notes)

        run(write())
        assert async_path.read_bytes() == sync_path.read_bytes()


def test_writer_errors_at_the_call(tmp_path):
    async def main():
        with pytest.raises(ValueError, match="unknown variant"):
            aio.EdfWriter.create(str(tmp_path / "x.edf"), variant="EDF++", record_duration=1.0,
                                 signals=writer_signals(aio))
        with pytest.raises(TypeError):
            aio.EdfWriter.create(str(tmp_path / "x.edf"), variant="EDF", record_duration=1.0,
                                 signals=writer_signals(velmora))  # the other module's class
        with pytest.raises(TypeError, match="data arrays must be contiguous"):
            aio.write_edf(str(tmp_path / "y.edf"), variant="EDF", record_duration=1.0,
                          signals=writer_signals(aio)[:1], data=[np.zeros(40)[::2]])
        with pytest.raises(TypeError):
            aio.EdfWriter()  # type: ignore[call-arg]
        assert repr(writer_signals(aio)[0]) == (
            '<velmora.aio.WriterSignal label="EEG" samples_per_record=10>'
        )

    run(main())


def test_a_dropped_writer_finishes_its_file(tmp_path):
    path = tmp_path / "dropped.edf"

    async def main():
        w = await aio.EdfWriter.create(str(path), variant="EDF", record_duration=1.0,
                                       signals=writer_signals(aio))
        for rec in records():
            await w.write_record(rec)

    run(main())
    import gc

    gc.collect()
    with velmora.EdfFile(str(path)) as f:
        assert f.num_records == 4 and f.warnings == []  # the count was patched, not recovered


def test_a_cancelled_write_to_still_writes_the_whole_file(tmp_path):
    target = tmp_path / "copy.bdf"

    async def main():
        async with await aio.open(RECORDING) as f:
            with pytest.raises(ValueError, match="unknown variant"):
                f.write_to(str(target), "XYZ")  # at the call
            pending = f.write_to(str(target), "BDF+C")
            pending.cancel()
            with pytest.raises(asyncio.CancelledError):
                await pending
        for _ in range(500):
            await asyncio.sleep(0.01)
            try:
                with velmora.EdfFile(str(target)) as copy:
                    if copy.num_records == 600 and not copy.warnings:
                        return True
            except (OSError, ValueError):
                pass
        return False

    assert run(main())
    with velmora.EdfFile(str(target)) as copy, velmora.EdfFile(RECORDING) as source:
        assert copy.variant == "BDF+C"
        assert np.allclose(copy.signal(1).to_numpy(), source.signal(1).to_numpy(), atol=1e-3)


@pytest.mark.skipif(not hasattr(os, "fork"), reason="needs fork()")
def test_a_child_forked_while_a_job_writes_can_use_the_writer(tmp_path):
    # The writer writes into a FIFO nobody drains: its job stops inside a record (larger than the
    # pipe) while holding the writer. The fork lets the job go by closing the FIFO's reading end
    # just before it forks; the child then uses the writer.
    fifo = tmp_path / "out.fifo"
    os.mkfifo(fifo)
    script = textwrap.dedent(
        f"""
        import asyncio, os, time
        import numpy as np
        import velmora
        from velmora._core import aio

        reader = os.open({str(fifo)!r}, os.O_RDONLY | os.O_NONBLOCK)
        os.set_blocking(reader, True)

        async def main():
            signal = aio.WriterSignal("EEG", "uV", -1.0, 1.0, -32768, 32767, 500_000)
            w = await aio.EdfWriter.create({str(fifo)!r}, variant="EDF", record_duration=1.0,
                                           signals=[signal])
            assert len(os.read(reader, 512)) == 512  # the header
            pending = w.write_record([np.zeros(500_000)])
            os.read(reader, 1)  # the job is inside the record, and stays there
            os.register_at_fork(before=lambda: os.close(reader))
            pid = os.fork()
            if pid == 0:
                w.add_annotation(velmora.Annotation(0.0, "child"))
                os._exit(0 if repr(w) == "<velmora.aio.EdfWriter open>" else 1)
            try:
                await pending
            except OSError:
                pass
            deadline = time.monotonic() + 30
            while time.monotonic() < deadline:
                done, status = os.waitpid(pid, os.WNOHANG)
                if done == pid:
                    return f"child {{os.waitstatus_to_exitcode(status)}}"
                time.sleep(0.005)
            os.kill(pid, 9)
            return "the child hung"

        print(asyncio.run(main()))
        """
    )
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120)
    assert done.stdout == "child 0\n", done.stderr
