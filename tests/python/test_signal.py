"""Signal: properties, whole-signal reads, indexing and slicing, time windows, the record
cache, and the ownership of the arrays it returns."""

import mmap

import numpy as np
import pytest

import edf_builder as eb
from velmora import EdfFile


@pytest.fixture
def eeg(plain):
    with EdfFile(plain.path) as f:
        yield f.signal("EEG Fpz-Cz")


def test_properties(plain):
    with EdfFile(plain.path) as f:
        s, resp = f.signal(0), f.signal(1)
    assert (s.label, s.transducer, s.physical_dimension, s.prefiltering) == (
        "EEG Fpz-Cz", "", "uV", "")
    assert (s.sample_rate, s.samples_per_record, s.num_samples, len(s)) == (100.0, 100, 500, 500)
    assert (s.physical_min, s.physical_max, s.digital_min, s.digital_max) == (-100.0, 100.0, -2000, 2000)
    assert type(s.physical_min) is float and type(s.digital_min) is int
    assert (resp.physical_dimension, resp.sample_rate, resp.num_samples) == ("mV", 50.0, 250)
    assert repr(s) == 'Signal(label="EEG Fpz-Cz", samples=500, rate=100Hz)'


def test_repr_rate_and_quoting(write_file):
    e = eb.Edf(record_duration="2", signals=[eb.Sig(label='a"b\\c', samples="1")])
    with EdfFile(write_file(eb.file_bytes(e, [[[0]]]))) as f:
        assert repr(f.signal(0)) == 'Signal(label="a\\"b\\\\c", samples=1, rate=0.5Hz)'


def test_whole_signal_reads(plain, eeg):
    x = eeg.to_numpy()
    assert x.dtype == np.float64 and x.shape == (500,)
    assert np.array_equal(x, plain.physical(0))
    d = eeg.to_digital()
    assert d.dtype == np.int32 and np.array_equal(d, plain.digital[0])
    t = eeg.times()
    k = np.arange(500)
    assert t.dtype == np.float64 and np.array_equal(t, (k // 100) * 1.0 + (k % 100) / 100.0)


def test_times_jump_over_gaps(plus_d):
    with EdfFile(plus_d.path) as f:
        t = f.signal(0).times()
    assert t[99] == pytest.approx(0.99) and t[100] == 1.0 and t[200] == 10.0 and t[300] == 11.0


def test_empty_signal(write_file):
    e = eb.Edf(num_records="0")
    with EdfFile(write_file(eb.header(e))) as f:
        s = f.signal(0)
        assert len(s) == 0
        for read in (s.to_numpy, s.to_digital, s.times):
            assert read().size == 0
        assert s[:].size == 0
        with pytest.raises(IndexError):
            s[0]


# key -> the same key applied to the reference array
GETITEM_KEYS = [
    0, 1, 499, -1, -500, True, np.int64(7),
    slice(0, 100), slice(0, 100, 1), slice(0, 100, 2), slice(10, 5), slice(500, None),
    slice(-5, None), slice(None, None, -1), slice(None, None, 7), slice(450, 40, -3),
    slice(-1000, 1000), slice(95, 205), slice(None, None, -101),
]


@pytest.mark.parametrize("key", GETITEM_KEYS, ids=repr)
def test_getitem_matches_numpy(plain, eeg, key):
    expected = plain.physical(0)[int(key) if isinstance(key, bool) else key]
    got = eeg[key]
    if isinstance(key, slice):
        assert type(got) is np.ndarray and got.dtype == np.float64
        assert np.array_equal(got, expected)
    else:
        assert type(got) is float and got == expected


@pytest.mark.parametrize("key", [500, -501, 10**6, -(2**63)])
def test_getitem_out_of_range(eeg, key):
    with pytest.raises(IndexError) as excinfo:
        eeg[key]
    assert excinfo.value.args == (f"index {key} out of range for signal with 500 samples",)


@pytest.mark.parametrize("key", [2**70, -(2**70), 1.5, "1", None, (1, 2), [1]], ids=repr)
def test_getitem_bad_key(eeg, key):
    with pytest.raises(IndexError) as excinfo:
        eeg[key]
    assert excinfo.value.args == ("index must be int or slice",)


def test_zero_step_and_iteration(eeg):
    with pytest.raises(ValueError):
        eeg[::0]
    with pytest.raises(TypeError):
        iter(eeg)
    with pytest.raises(TypeError):
        list(eeg)


READ_AT = [
    # (start, end) -> flat sample range of the 100 Hz signal
    (1.0, 2.0, 100, 200),
    (1.0, 1.0, 0, 0),
    (7.0, 3.0, 0, 0),
    (-5.0, 0.5, 0, 50),
    (4.5, 99.0, 450, 500),
    (6.0, 7.0, 0, 0),
    (float("nan"), 1.0, 0, 100),
    (1.0001, 2.0, 100, 200),
]


@pytest.mark.parametrize("start,end,first,last", READ_AT)
def test_read_at(plain, eeg, start, end, first, last):
    got = eeg.read_at(start, end)
    assert got.dtype == np.float64
    assert np.array_equal(got, plain.physical(0)[first:last])


def test_read_at_follows_gaps_in_plus_d(plus_d):
    with EdfFile(plus_d.path) as f:
        s = f.signal(0)
        assert np.array_equal(s.read_at(1.5, 10.5), plus_d.physical(0)[150:250])
        assert s.read_at(2.5, 9.0).size == 0
        assert np.array_equal(s.read_at(2.5, 10.25), plus_d.physical(0)[200:225])


def test_cache_gives_the_same_values(plain):
    with EdfFile(plain.path) as f:
        cached = f.signal(0, cache_capacity=2)
        plain_signal = f.signal(0)
    for _ in range(2):
        assert np.array_equal(cached.to_numpy(), plain_signal.to_numpy())
        assert np.array_equal(cached[150:350], plain.physical(0)[150:350])
        assert np.array_equal(cached.read_at(0.5, 2.5), plain.physical(0)[50:250])
        assert cached[499] == plain.physical(0)[499]


def test_bdf_values(write_file):
    e = eb.Edf(bdf=True, signals=[eb.Sig(samples="4", dig_min="-8388608", dig_max="8388607")])
    values = [-8388608, -1, 0, 8388607]
    with EdfFile(write_file(eb.file_bytes(e, [[values]]))) as f:
        assert f.variant == "BDF"
        s = f.signal(0)
        assert list(s.to_digital()) == values
        assert np.array_equal(s.to_numpy(), np.array(values) * e.signals[0].gain + e.signals[0].offset)


def test_arrays_own_their_memory(plain, eeg):
    arrays = [eeg.to_numpy(), eeg.to_digital(), eeg.times(), eeg[0:10], eeg[::2], eeg.read_at(0.0, 1.0)]
    for a in arrays:
        assert a.flags.writeable and a.flags.c_contiguous and a.ndim == 1
        base = a.base
        assert not isinstance(base, (np.ndarray, mmap.mmap, memoryview, bytes))
    first = eeg.to_numpy()
    first[:] = -1
    assert np.array_equal(eeg.to_numpy(), plain.physical(0))
    assert not np.shares_memory(first, eeg.to_numpy())


def test_annotation_channel_reads_as_samples(plus_c):
    with EdfFile(plus_c.path) as f:
        s = f.signal("EDF Annotations")
        raw = s.to_digital()
    first = eb.tal("+0") + eb.tal("+0.5", ["Eyes closed"], duration="2")
    expected = np.frombuffer(first + b"\0" * (60 - len(first)), dtype="<i2")
    assert np.array_equal(raw[:30], expected)


def test_allocation_failure_is_memory_error(write_file):
    # A header that claims far more data than the file holds: reading it all would need
    # terabytes, so the allocation fails before any record is touched.
    e = eb.Edf(num_records="99999999", signals=[eb.Sig(samples="99999")])
    with EdfFile(write_file(eb.file_bytes(e, [[[0] * 99999]]))) as f:
        s = f.signal(0)
        assert s[0] == eb.Sig().offset
        with pytest.raises(MemoryError):
            s.read_at(0.0, 1e12)
        with pytest.raises(MemoryError):
            f.read_page(0.0, 1e12)
        with pytest.raises(MemoryError):
            s.to_numpy()
        assert s[1] == eb.Sig().offset  # still usable
