"""Core failures as Python sees them: the exception class of each error kind, the exact message
as the only argument, and internal failures as BindingInternalError."""

import pytest

import edf_builder as eb
from velmora import EdfFile, inspect


def raised(call):
    with pytest.raises(BaseException) as excinfo:
        call()
    return excinfo.value


def test_missing_file_is_os_error_with_only_the_message(tmp_path):
    path = str(tmp_path / "missing.edf")
    e = raised(lambda: EdfFile(path))
    assert type(e) is OSError
    assert e.args == (f"failed to open file: {path}",)
    assert e.errno is None and e.strerror is None and e.filename is None


def test_path_with_nul_byte_is_refused(plain):
    # Otherwise the text before the NUL would silently name another file.
    for call in (lambda: EdfFile(plain.path + "\0junk"), lambda: inspect(plain.path + "\0junk")):
        e = raised(call)
        assert type(e) is OSError
        assert e.args[0].startswith("failed to open file: ")


def two_signals(**changes):
    return eb.Edf(signals=[eb.Sig(), eb.Sig(label="B")]).replace(**changes)


# (header, records, exception class, message)
HEADER_FAILURES = [
    (None, None, ValueError, "file too small: expected at least 256 bytes, got 0"),
    (eb.header(eb.Edf())[:255], None, ValueError,
     "file too small: expected at least 256 bytes, got 255"),
    (eb.header(eb.Edf(num_signals="0", header_bytes="256"))[:256], None, ValueError,
     "signal count is zero"),
    (eb.header(two_signals(header_bytes="512")), None, ValueError,
     "header declares 512 header bytes, but file is only 768 bytes"),
    (eb.header(eb.Edf(signals=[eb.Sig(dig_min="0", dig_max="-1")])), None, ValueError,
     "signal 0 has digital_min (0) >= digital_max (-1)"),
    (eb.header(eb.Edf(signals=[eb.Sig()] * 3 + [eb.Sig(phys_min="100", phys_max="100")])),
     None, ValueError, "signal 3 has physical_min (100) == physical_max (100)"),
]


@pytest.mark.parametrize("data,_r,cls,message", HEADER_FAILURES)
def test_header_failures(write_file, data, _r, cls, message):
    path = write_file(data or b"")
    e = raised(lambda: EdfFile(path))
    assert type(e) is cls and e.args == (message,)


def test_invalid_header_field_names_the_field(write_file):
    path = write_file(eb.file_bytes(eb.Edf(record_duration="abc"), [[[0] * 10]]))
    e = raised(lambda: EdfFile(path))
    assert type(e) is ValueError
    assert e.args[0].startswith("invalid header field `record_duration`: ")


@pytest.mark.parametrize("name", ["edf+c", "EDF ", "", "EDF+X", "bdf"])
def test_unknown_variant(plain, name):
    e = raised(lambda: EdfFile(plain.path, variant=name))
    assert type(e) is ValueError
    assert e.args[0].startswith("unknown variant ")
    assert e.args[0].endswith("; expected one of EDF, EDF+C, EDF+D, BDF, BDF+C, BDF+D")
    assert f'"{name.strip()}' in e.args[0]


def test_variant_override(plain):
    e = raised(lambda: EdfFile(plain.path, variant="BDF+C"))
    assert type(e) is ValueError
    assert e.args == (
        "variant: cannot override EDF as BDF+C: EDF/BDF sample size is determined by the "
        "version field and cannot be overridden",
    )
    with EdfFile(plain.path, variant="EDF+D") as f:
        assert f.variant == "EDF+D"
        assert f.warnings[-1] == "variant overridden from detected EDF to EDF+D"
    with EdfFile(plain.path, variant="EDF") as f:
        assert f.warnings == []
    with EdfFile(plain.path, variant=None) as f:
        assert f.variant == "EDF"


def test_lookup_failures(plus_c):
    with EdfFile(plus_c.path) as f:
        e = raised(lambda: f.signal("eeg fpz-cz"))
        assert type(e) is KeyError and e.args == ("no signal with label `eeg fpz-cz`",)
        e = raised(lambda: f.signal(3))
        assert type(e) is IndexError
        assert e.args == ("signal index 3 out of range (file has 3 signals)",)
        e = raised(lambda: f.read_page(0.0, 1.0, [0, 3]))
        assert type(e) is IndexError
        e = raised(lambda: f.filter_annotations("(", regex=True))
        assert type(e) is ValueError
        assert e.args == ("regex pattern: invalid regex pattern: (",)
        # The file stays usable after a core failure.
        assert f.num_signals == 3


def test_truncated_record_is_index_error(write_file):
    e = eb.Edf(num_records="3", signals=[eb.Sig(samples="4")])
    data = eb.file_bytes(e, [[[1] * 4], [[2] * 4], [[3] * 4]])[:-2]
    with EdfFile(write_file(data)) as f:
        s = f.signal(0)
        for read in (s.to_numpy, s.to_digital, lambda: s[4:12], lambda: s[8]):
            err = raised(read)
            assert type(err) is IndexError
            assert err.args == ("record index 2 out of range (file has 3 records)",)
        # Records before the cut still read.
        assert list(s[0:8]) == [1 * eb.Sig().gain + eb.Sig().offset] * 4 + [
            2 * eb.Sig().gain + eb.Sig().offset
        ] * 4


def test_closed_file_raises_binding_internal_error(plain):
    f = EdfFile(plain.path)
    f.close()
    try:
        f.num_signals
    except Exception:  # noqa: BLE001
        pytest.fail("BindingInternalError must not be caught by `except Exception`")
    except BaseException as e:  # noqa: BLE001
        assert type(e).__bases__ == (BaseException,)
        assert type(e).__name__ == "BindingInternalError"
        assert e.args == ("operation on closed EdfFile",)


def test_inspect_failures(tmp_path, write_file):
    missing = str(tmp_path / "missing.edf")
    e = raised(lambda: inspect(missing))
    assert type(e) is OSError and e.args == (f"failed to open file: {missing}",)
    short = write_file(b"0" * 100)
    e = raised(lambda: inspect(short))
    assert type(e) is OSError and e.args == (f"failed to open file: {short}",)
    e = raised(lambda: inspect(write_file(eb.header(eb.Edf(num_signals="0")))))
    assert type(e) is ValueError and e.args == ("signal count is zero",)
