"""Signal groups and the two- and three-dimensional views: the EdfFile members that make them,
numpy-style indexing with its errors, pad modes, and the stride view over the file's bytes."""

import os

import numpy as np
import pytest
from numpy.lib.stride_tricks import as_strided

import edf_builder as eb
from conftest import build
from velmora import EdfFile, Proxy2D, Proxy3D, SignalGroup


def sig(label: str, samples: int) -> eb.Sig:
    return eb.Sig(label=label, samples=str(samples), dig_min="-2000", dig_max="2000")


@pytest.fixture
def mixed(tmp_path):
    """256 Hz and 100 Hz over ten 1-second records, and an annotation channel."""
    e = eb.Edf(reserved="EDF+C", num_records="10",
               signals=[sig("Fast", 256), sig("Slow", 100), eb.annotation_sig(20)])
    return build(tmp_path / "mixed.edf", e, [eb.tal(f"+{r}") for r in range(10)])


@pytest.fixture
def rates(tmp_path):
    """Signals at 256, 100, 256 and 1 Hz, two records."""
    e = eb.Edf(num_records="2", signals=[sig("A", 256), sig("B", 100), sig("C", 256), sig("D", 1)])
    return build(tmp_path / "rates.edf", e)


@pytest.fixture
def long3(tmp_path):
    """EDF+C: an annotation channel, then three channels with different scalings, all 256
    samples per record; 300 records."""
    signals = [eb.annotation_sig(256), sig("X", 256), sig("Y", 256),
               eb.Sig(label="Z", samples="256", phys_min="-3", phys_max="7")]
    e = eb.Edf(reserved="EDF+C", num_records="300", signals=signals)
    return build(tmp_path / "long3.edf", e, [eb.tal(f"+{r}") for r in range(300)])


@pytest.fixture
def p2(mixed):
    with EdfFile(mixed.path) as f:
        yield f.proxy_2d(f.signal_group([0, 1]))


# ---- groups --------------------------------------------------------------------------------

def test_signal_groups_by_rate(rates):
    with EdfFile(rates.path) as f:
        groups = f.signal_groups()
    assert all(isinstance(g, SignalGroup) for g in groups)
    assert [g.indices for g in groups] == [[0, 2], [1], [3]]
    assert [g.sample_rate for g in groups] == [256.0, 100.0, 1.0]
    assert [g.samples_per_record for g in groups] == [256, 100, 1]
    assert [g.is_singleton for g in groups] == [False, True, True]
    assert [len(g) for g in groups] == [2, 1, 1]
    assert all(g.kind == "rectangular" and g.is_rectangular for g in groups)
    assert not any(g.covers_all_ordinary for g in groups)
    assert repr(groups[0]) == (
        'SignalGroup(kind="rectangular", n=2, rate=256Hz, samples=512, covers_all=false)')


def test_one_group_covers_all(long3):
    with EdfFile(long3.path) as f:
        (g,) = f.signal_groups()
    assert g.indices == [1, 2, 3] and g.covers_all_ordinary
    assert (g.min_samples, g.max_samples) == (76800, 76800)
    assert repr(g) == (
        'SignalGroup(kind="rectangular", n=3, rate=256Hz, samples=76800, covers_all=true)')


def test_signal_group_classifies_any_list(mixed):
    with EdfFile(mixed.path) as f:
        open_group = f.signal_group([1, 0, 1])
        twice = f.signal_group([0, 0])
        from_numpy = f.signal_group(np.array([2]))
    assert open_group.indices == [1, 0, 1] and open_group.kind == "open"
    assert not open_group.is_rectangular and not open_group.is_singleton
    assert (open_group.sample_rate, open_group.samples_per_record) == (None, None)
    assert (open_group.min_samples, open_group.max_samples) == (1000, 2560)
    assert repr(open_group) == (
        'SignalGroup(kind="open", n=3, rate=mixed, samples=1000..2560, covers_all=false)')
    assert twice.indices == [0, 0] and len(twice) == 2 and not twice.is_singleton
    assert from_numpy.is_singleton and from_numpy.samples_per_record == 20


@pytest.mark.parametrize("indices,error,message", [
    ([], ValueError, "^indices: signal group must contain at least one index$"),
    ([0, 3], IndexError, r"^signal index 3 out of range \(file has 3 signals\)$"),
    ("01", TypeError, "^argument 'indices'"),
    ([0, -1], OverflowError, None),
])
def test_signal_group_errors(mixed, indices, error, message):
    with EdfFile(mixed.path) as f, pytest.raises(error, match=message):
        f.signal_group(indices)


# ---- Proxy2D -------------------------------------------------------------------------------

def test_proxy_2d_shape_and_repr(p2):
    assert isinstance(p2, Proxy2D)
    assert p2.shape == (2, 2560) and p2.valid_lengths == [2560, 1000]
    assert p2.sample_rate is None and p2.pad_mode == "raise"
    assert repr(p2) == "Proxy2D(shape=(2, 2560), rate=mixed, pad=raise)"


def test_proxy_2d_indexing(mixed, p2):
    fast, slow = mixed.physical(0), mixed.physical(1)
    assert type(p2[1, 999]) is float and p2[1, 999] == slow[999]
    assert p2[0, -1] == fast[2559] and p2[-1, 0] == slow[0]
    cases = [
        ((0, slice(10, 20)), fast[10:20]),
        ((0, slice(None, None, -1)), fast[::-1]),
        ((0, slice(10, 0, -3)), fast[[10, 7, 4, 1]]),
        ((slice(None), 5), np.array([fast[5], slow[5]])),
        (([1, 0, 1], 5), np.array([slow[5], fast[5], slow[5]])),
        ((slice(0, 2), slice(100, 300)), np.stack([fast[100:300], slow[100:300]])),
        (([1, 0], slice(990, 900, -7)), np.stack([slow[990:900:-7], fast[990:900:-7]])),
        (([], slice(0, 10)), np.zeros((0, 10))),
        ((slice(1, 0), slice(0, 10)), np.zeros((0, 10))),
        ((0, slice(5, 5)), np.zeros(0)),
    ]
    for key, want in cases:
        got = p2[key]
        assert got.dtype == np.float64 and got.shape == want.shape, key
        assert np.array_equal(got, want), key
        assert got.flags.writeable and got.flags.c_contiguous


@pytest.mark.parametrize("pad_mode,fill,name", [
    ("nan", np.nan, "nan"), ("NaN", np.nan, "nan"), ("zero", 0.0, "zero"),
    (7.5, 7.5, "value"), (0, 0.0, "value"), (np.float32(2.5), 2.5, "value"),
    (True, 1.0, "value"), ("EDGE", None, "edge"),
])
def test_pad_modes(mixed, pad_mode, fill, name):
    slow = mixed.physical(1)
    fill = slow[999] if fill is None else fill
    with EdfFile(mixed.path) as f:
        p = f.proxy_2d(f.signal_group([0, 1]), pad_mode)
    assert p.pad_mode == name
    window = p[:, 990:1010]
    assert window.shape == (2, 20)
    assert np.array_equal(window[0], mixed.physical(0)[990:1010])
    assert np.array_equal(window[1, :10], slow[990:])
    assert np.array_equal(window[1, 10:], np.full(10, fill), equal_nan=True)
    assert np.array_equal(p[1, 2000:2560:100], np.full(6, fill), equal_nan=True)
    assert np.array_equal(p[[1], 1000], [fill], equal_nan=True)
    got = p[1, 2559]
    assert got == fill or (np.isnan(fill) and np.isnan(got))


@pytest.mark.parametrize("key,error,message", [
    ((1, 1000), IndexError, r"^sample index 1000 out of range \(signal has 1000 samples\)$"),
    ((1, slice(990, 1010)), IndexError, r"^sample index 1009 out of range \(signal has 1000"),
    ((slice(None), 1500), IndexError, r"^sample index 1500 out of range \(signal has 1000"),
    ((1, 2560), IndexError, "^index 2560 out of range for axis with size 2560$"),
    ((-3, 0), IndexError, "^index -3 out of range for axis with size 2$"),
    (([0, 2], 0), IndexError, "^index 2 out of range for axis with size 2$"),
    ((slice(0, 2, 2), 0), ValueError, "^step != 1 not supported for signal axis$"),
    (((0, 1), 0), TypeError, "^signal index must be int, slice, or list$"),
    ((np.array([0]), 0), TypeError, "^signal index must be int, slice, or list$"),
    ((0.0, 0), TypeError, "^signal index must be int, slice, or list$"),
    ((0, 1.5), TypeError, "^sample index must be int or slice$"),
    ((0, [1, 2]), TypeError, "^sample index must be int or slice$"),
    (([0.5], 0), TypeError, "integer"),
    ((0, slice(0, 10, 0)), ValueError, "zero"),
    (0, IndexError, r"^Proxy2D requires exactly 2 indices: \[signal, sample\]$"),
    ((0,), IndexError, r"^Proxy2D requires exactly 2 indices"),
    ((0, 0, 0), IndexError, r"^Proxy2D requires exactly 2 indices"),
    ([0, 0], IndexError, r"^Proxy2D requires exactly 2 indices"),
])
def test_proxy_2d_index_errors(p2, key, error, message):
    with pytest.raises(error, match=message):
        p2[key]


@pytest.mark.parametrize("pad_mode,error,message", [
    ("value", ValueError,
     r"^unknown pad_mode 'value' \(use 'raise', 'nan', 'zero', 'edge', a number, or None\)$"),
    ("Wrap", ValueError, "^unknown pad_mode 'wrap'"),
    ([1], TypeError,
     r"^pad_mode must be a string \('raise'/'nan'/'zero'/'edge'\), a number, or None$"),
    (b"nan", TypeError, "^pad_mode must be a string"),
])
def test_pad_mode_errors(mixed, pad_mode, error, message):
    with EdfFile(mixed.path) as f, pytest.raises(error, match=message):
        f.proxy_2d(f.signal_group([0, 1]), pad_mode)


def test_proxy_2d_construction(mixed, rates, p2):
    with EdfFile(rates.path) as other:
        foreign = other.signal_group([0, 3])
    with EdfFile(mixed.path) as f:
        with pytest.raises(IndexError, match=r"^signal index 3 out of range \(file has 3"):
            f.proxy_2d(foreign)
        with pytest.raises(TypeError, match="^argument 'group'") as excinfo:
            f.proxy_2d(5)
        assert isinstance(excinfo.value.__cause__, TypeError)
        with pytest.raises(TypeError, match="^argument 'group'"):
            f.proxy_2d(p2)
        # One group serves any number of proxies, and is not changed by them.
        g = f.signal_group([1])
        assert f.proxy_2d(g, "zero").shape == f.proxy_2d(group=g, pad_mode=None).shape == (1, 1000)
        assert g.indices == [1]


def test_views_outlive_their_file(mixed):
    f = EdfFile(mixed.path)
    g = f.signal_group([0])
    p2, p3 = f.proxy_2d(g), f.proxy_3d(g)
    f.close()
    assert np.array_equal(p2[0, :10], mixed.physical(0)[:10])
    assert np.array_equal(p3[1, 0, :], mixed.physical(0)[256:512])
    # Arguments are converted before the closed-object rule.
    with pytest.raises(ValueError, match="^unknown pad_mode"):
        f.proxy_2d(g, "bogus")
    with pytest.raises(TypeError, match="^argument 'group'"):
        f.proxy_3d(None)
    for member in [lambda: f.proxy_2d(g), lambda: f.proxy_3d(g), lambda: f.signal_groups(),
                   lambda: f.signal_group([0])]:
        with pytest.raises(BaseException) as excinfo:
            member()
        assert not isinstance(excinfo.value, Exception)
        assert excinfo.value.args == ("operation on closed EdfFile",)


# ---- Proxy3D -------------------------------------------------------------------------------

@pytest.fixture
def p3(long3):
    with EdfFile(long3.path) as f:
        yield f.proxy_3d(f.signal_groups()[0])


def test_proxy_3d_shape_and_repr(p3):
    assert isinstance(p3, Proxy3D)
    assert p3.shape == (300, 3, 256) and p3.sample_rate == 256.0
    assert repr(p3) == "Proxy3D(shape=(300, 3, 256), rate=256Hz)"


def stored_physical(rec, i: int) -> np.ndarray:
    """Signal i as the file holds it: ramp values beyond 16 bits wrap when written."""
    s = rec.edf.signals[i]
    return rec.digital[i].astype(np.int16).astype(np.float64) * s.gain + s.offset


def test_proxy_3d_indexing(long3, p3):
    # cube[r, c, s]: sample r * 256 + s of channel c.
    cube = np.stack([stored_physical(long3, i).reshape(300, 256) for i in (1, 2, 3)], axis=1)
    assert type(p3[0, 0, 0]) is float and p3[0, 0, 0] == cube[0, 0, 0]
    assert p3[-1, -1, -1] == cube[299, 2, 255]
    keys = [
        (0, 0, slice(None)), (0, slice(None), slice(None)), (slice(None), 1, 5),
        (slice(None), slice(None), slice(None, None, 4)), (0, 0, slice(None, None, -1)),
        (slice(10, 20), slice(1, 3), slice(3, 200, 7)), (slice(-2, None), -1, slice(None)),
        (0, 0, slice(10, 5)), (slice(5, 2), slice(None), slice(None)),
        (7, slice(None), 100), (slice(None), slice(None), slice(None)),
    ]
    for key in keys:
        got = p3[key]
        want = cube[key]
        assert got.dtype == np.float64 and got.shape == want.shape, key
        assert np.array_equal(got, want), key
        assert got.flags.writeable and got.flags.c_contiguous


@pytest.mark.parametrize("key,error,message", [
    ((0, slice(0, 3, 2), 0), ValueError, "^step != 1 not supported on the channel axis$"),
    ((slice(None, None, 2), 0, 0), ValueError, "^step != 1 not supported on the record axis$"),
    ((1.5, 0, 0), TypeError, "^record index must be int or slice$"),
    ((0, [0], 0), TypeError, "^channel index must be int or slice$"),
    ((0, 0, None), TypeError, "^sample index must be int or slice$"),
    ((300, 0, 0), IndexError, "^record index 300 out of range for size 300$"),
    ((0, -4, 0), IndexError, "^channel index -4 out of range for size 3$"),
    ((0, 0, 256), IndexError, "^sample index 256 out of range for size 256$"),
    ((0, 0, slice(0, 10, 0)), ValueError, "zero"),
    ((0, 0), IndexError, r"^Proxy3D requires exactly 3 indices: \[record, channel, sample\]$"),
    ((0, 0, 0, 0), IndexError, r"^Proxy3D requires exactly 3 indices"),
    (0, IndexError, r"^Proxy3D requires exactly 3 indices"),
])
def test_proxy_3d_index_errors(p3, key, error, message):
    with pytest.raises(error, match=message):
        p3[key]


def test_proxy_3d_needs_a_rectangular_group(mixed):
    with EdfFile(mixed.path) as f:
        for g in f.signal_groups():
            assert f.proxy_3d(g).shape[1] == 1
        with pytest.raises(ValueError, match=(
                r"^group: Proxy3D requires a Rectangular signal group; use signal_groups\(\) to "
                r"pick a same-rate group, or build Proxy2D instead$")):
            f.proxy_3d(f.signal_group([0, 1]))


def stride_view(path: str, info: dict) -> np.ndarray:
    start = info["base_offset"]
    raw = np.memmap(path, dtype="<i2", mode="r", offset=start,
                    shape=((os.path.getsize(path) - start) // 2,))
    strides = (info["record_stride_bytes"], info["channel_stride_bytes"],
               info["sample_stride_bytes"])
    return as_strided(raw, shape=info["shape"], strides=strides, writeable=False)


def test_stride_view_equals_the_block_after_scaling(long3, p3):
    info = p3.stride_info()
    assert list(info) == ["base_offset", "record_stride_bytes", "channel_stride_bytes",
                          "sample_stride_bytes", "shape"]
    assert info == {"base_offset": 256 * 5 + 512, "record_stride_bytes": 4 * 512,
                    "channel_stride_bytes": 512, "sample_stride_bytes": 2,
                    "shape": (300, 3, 256)}
    assert info["shape"] == p3.shape and p3.supports_strided_view
    digital = stride_view(long3.path, info)
    sigs = [long3.edf.signals[i] for i in (1, 2, 3)]
    gain = np.array([s.gain for s in sigs])[:, None]
    offset = np.array([s.offset for s in sigs])[:, None]
    assert np.array_equal(digital * gain + offset, p3[:, :, :])


def test_groups_without_a_stride_view(tmp_path, long3):
    e = long3.edf.replace(bdf=True, reserved="BDF+C",
                          signals=[eb.annotation_sig(256, bdf=True)] + [
                              eb.Sig(label=l, samples="256", dig_min="-8388608",
                                     dig_max="8388607") for l in "XYZ"])
    bdf = build(tmp_path / "b.bdf", e, [eb.tal(f"+{r}") for r in range(300)])
    with EdfFile(bdf.path) as f:
        p = f.proxy_3d(f.signal_groups()[0])
        assert p.stride_info() is None and not p.supports_strided_view
        assert np.array_equal(p[3, 2, :], bdf.physical(3)[768:1024])
    with EdfFile(long3.path) as f:
        for indices in ([1, 3], [3, 2], [0, 1], [2, 2]):
            p = f.proxy_3d(f.signal_group(indices))
            assert p.stride_info() is None and not p.supports_strided_view, indices
        assert f.proxy_3d(f.signal_group([2, 3])).stride_info()["base_offset"] == 256 * 5 + 2 * 512


def test_truncated_file(tmp_path, long3):
    data = open(long3.path, "rb").read()
    path = eb.write(tmp_path / "cut.edf", data[:-1])
    with EdfFile(path) as f:
        p = f.proxy_3d(f.signal_groups()[0])
        # The view would reach past the end of the file.
        assert p.stride_info() is None
        assert p[:299, 0, 0].shape == (299,)
        with pytest.raises(IndexError, match=r"^record index 299 out of range \(file has 300"):
            p[:, :, :]
        p2 = f.proxy_2d(f.signal_groups()[0])
        with pytest.raises(IndexError, match="^record index 299"):
            p2[:, 76000:]
