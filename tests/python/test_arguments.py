"""Argument conversion: keyword names, the "argument '{}': {}" TypeError with its cause, and
the kinds float, unsigned, str, bool, list of unsigned and optional."""


import numpy as np
import pytest

from velmora import Annotation, EdfFile


@pytest.fixture
def f(plus_c):
    with EdfFile(plus_c.path) as f:
        yield f


def assert_wrapped(excinfo, name):
    e = excinfo.value
    assert type(e) is TypeError
    assert str(e).startswith(f"argument '{name}': ")
    assert type(e.__cause__) is TypeError
    assert str(e) == f"argument '{name}': {e.__cause__}"


# (call, parameter whose conversion fails)
WRAPPED = [
    (lambda f: f.annotations_before("1.0"), "t"),
    (lambda f: f.annotations_in_range(0.0, "x"), "end"),
    (lambda f: f.read_page("0", 1.0), "start_sec"),
    (lambda f: f.read_page(0.0, 1.0, "01"), "signal_indices"),
    (lambda f: f.read_page(0.0, 1.0, 5), "signal_indices"),
    (lambda f: f.read_page(0.0, 1.0, [0, 1.5]), "signal_indices"),
    (lambda f: f.read_page(0.0, 1.0, None, 1), "use_time"),
    (lambda f: f.read_page_digital(0.0, 1.0, use_time="yes"), "use_time"),
    (lambda f: f.find_all_signals(b"EEG"), "label"),
    (lambda f: f.find_all_signals("EEG", exact=0), "exact"),
    (lambda f: f.filter_annotations("x", regex=None), "regex"),
    (lambda f: f.annotations_by_text(1), "text"),
    (lambda f: f.signal(0, cache_capacity=2.0), "cache_capacity"),
    (lambda f: f.signal(0).read_at(None, 1.0), "start_sec"),
    (lambda f: Annotation("a", "x"), "onset"),
    (lambda f: Annotation(1.0, 2.0), "text"),
    (lambda f: Annotation(1.0, "x", "2"), "duration"),
    (lambda f: EdfFile(1), "path"),
    (lambda f: EdfFile("x.edf", variant=1), "variant"),
]


@pytest.mark.parametrize("call,name", WRAPPED)
def test_conversion_type_error_is_wrapped_with_cause(f, call, name):
    with pytest.raises(TypeError) as excinfo:
        call(f)
    assert_wrapped(excinfo, name)


OVERFLOWS = [
    lambda f: f.signal(0, cache_capacity=-1),
    lambda f: f.read_page(0.0, 1.0, [0, -1]),
    lambda f: f.read_page(0.0, 1.0, [2**64]),
    lambda f: f.annotations_before(10**400),
]


@pytest.mark.parametrize("call", OVERFLOWS)
def test_overflow_propagates_unwrapped(f, call):
    with pytest.raises(OverflowError) as excinfo:
        call(f)
    assert excinfo.value.__cause__ is None


def test_arguments_convert_in_signature_order(f):
    # Both arguments are bad: the first parameter is reported.
    with pytest.raises(TypeError, match="^argument 'start_sec'"):
        f.read_page("a", "b")
    with pytest.raises(OverflowError):
        f.signal(-1, cache_capacity=-1)


ACCEPTED_INDEX_LISTS = [
    [0, 1],
    (0, 1),
    np.array([0, 1]),
    np.array([0, 1], dtype=np.uint8),
    [np.int64(0), True],
    range(2),
]


@pytest.mark.parametrize("indices", ACCEPTED_INDEX_LISTS, ids=repr)
def test_index_list_accepts_sequences(f, plus_c, indices):
    page = f.read_page(0.0, 1.0, indices)
    assert [len(a) for a in page] == [100, 50]


@pytest.mark.parametrize("flag", [True, False, np.bool_(True), np.bool_(False)], ids=repr)
def test_bool_accepts_bool_and_numpy_bool(f, flag):
    assert len(f.read_page(0.0, 1.0, [0], flag)[0]) == 100


@pytest.mark.parametrize("value", [1, np.int64(2), np.float32(0.5), True], ids=repr)
def test_float_accepts_numbers(f, value):
    assert isinstance(f.annotations_after(value), list)


def test_keywords_and_defaults(f):
    a = f.read_page(start_sec=0.0, end_sec=1.0, signal_indices=[1], use_time=False)
    b = f.read_page(0.0, 1.0, [1])
    assert np.array_equal(a[0], b[0])
    assert f.read_page(0.0, 1.0, signal_indices=None)[0].size == 100
    assert f.signal(idx_or_label="ECG", cache_capacity=0).label == "ECG"


@pytest.mark.parametrize(
    "call",
    [
        lambda f: f.annotations_before(),
        lambda f: f.annotations_before(1.0, 2.0),
        lambda f: f.annotations_before(x=1.0),
        lambda f: f.annotations_before(1.0, t=1.0),
        lambda f: f.signal_labels(1),
        lambda f: f.read_page(0.0),
        lambda f: f.__exit__(exc=None),
        lambda f: Annotation(1.0),
        lambda f: Annotation(1.0, "x", None, None),
    ],
)
def test_missing_surplus_and_unknown_arguments(f, call):
    with pytest.raises(TypeError) as excinfo:
        call(f)
    assert not str(excinfo.value).startswith("argument '")


def test_wrong_receiver_raises_type_error(plus_c):
    with pytest.raises(TypeError):
        EdfFile.signal_labels(Annotation(1.0, "x"))
    with pytest.raises(TypeError):
        EdfFile.num_signals.__get__(Annotation(1.0, "x"))
