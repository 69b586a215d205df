"""The module itself: its contents, the submodule, the class rules and the text signatures."""

import inspect as pyinspect
import subprocess
import sys

import pytest

import velmora
from velmora import _core


def test_contents_in_initialisation_order():
    public = [n for n in vars(_core) if not n.startswith("__")]
    assert public == [
        "EdfFile", "Signal", "Annotation", "Proxy2D", "Proxy3D", "SignalGroup", "EdfWriter",
        "WriterSignal", "inspect", "write_edf", "edit_header", "anonymize", "repair", "_restore",
        "_header_facts",
        "aio",
    ]


def test_package_reexports_public_names():
    assert velmora.EdfFile is _core.EdfFile
    assert velmora.Signal is _core.Signal
    assert velmora.Annotation is _core.Annotation
    assert velmora.inspect is _core.inspect
    assert velmora.aio is _core.aio
    assert velmora.SignalGroup is _core.SignalGroup
    assert velmora.Proxy2D is _core.Proxy2D
    assert velmora.Proxy3D is _core.Proxy3D
    assert velmora.EdfWriter is _core.EdfWriter
    assert velmora.WriterSignal is _core.WriterSignal
    assert velmora.write_edf is _core.write_edf
    assert velmora.edit_header is _core.edit_header
    assert velmora.anonymize is _core.anonymize
    assert velmora.repair is _core.repair


def test_aio_submodule_is_registered():
    import velmora._core.aio as aio

    assert aio is _core.aio is sys.modules["velmora._core.aio"]
    assert aio.__name__ == "aio"


def test_import_starts_no_thread():
    code = "import threading, velmora; print(threading.active_count())"
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert out.stdout.strip() == "1"


CLASSES = [_core.EdfFile, _core.Signal, _core.Annotation, _core.Proxy2D, _core.Proxy3D,
           _core.SignalGroup, _core.EdfWriter, _core.WriterSignal]


@pytest.mark.parametrize("cls", CLASSES)
def test_class_rules(cls):
    assert cls.__module__ == "builtins"
    assert repr(cls) == f"<class 'builtins.{cls.__name__}'>"
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})
    with pytest.raises((TypeError, AttributeError)):
        cls.extra = 1
    assert "__dict__" not in dir(cls)
    assert "__weakref__" not in dir(cls)


def test_instances_have_no_dict_and_no_weakref():
    import weakref

    a = _core.Annotation(1.0, "x")
    with pytest.raises(AttributeError):
        a.extra = 1
    with pytest.raises(TypeError):
        weakref.ref(a)


@pytest.mark.parametrize("cls", [_core.Signal, _core.Proxy2D, _core.Proxy3D, _core.SignalGroup])
def test_class_without_constructor_cannot_be_called(cls):
    with pytest.raises(TypeError, match="cannot create"):
        cls()


def test_no_comparison_or_hash_beyond_identity():
    a, b = _core.Annotation(1.0, "x"), _core.Annotation(1.0, "x")
    assert a != b and a == a
    with pytest.raises(TypeError):
        a < b  # noqa: B015
    assert hash(a) != hash(b) or a is b


def test_binding_internal_error_is_not_exported():
    assert not any("InternalError" in n for n in dir(_core))


SIGNATURES = [
    (_core.EdfFile, "(path, variant=None)"),
    (_core.Annotation, "(onset, text, duration=None)"),
    (_core.inspect, "(path)"),
    (_core.EdfFile.signal, "($self, idx_or_label, cache_capacity=0)"),
    (_core.EdfFile.signal_labels, "($self)"),
    (_core.EdfFile.ordinary_signal_indices, "($self)"),
    (_core.EdfFile.find_all_signals, "($self, label, exact=False)"),
    (_core.EdfFile.annotations_before, "($self, t)"),
    (_core.EdfFile.annotations_after, "($self, t)"),
    (_core.EdfFile.annotations_in_range, "($self, start, end)"),
    (_core.EdfFile.filter_annotations, "($self, query, regex=False)"),
    (_core.EdfFile.annotations_by_text, "($self, text)"),
    (
        _core.EdfFile.read_page,
        "($self, start_sec, end_sec, signal_indices=None, use_time=False, *, out=None)",
    ),
    (
        _core.EdfFile.read_page_digital,
        "($self, start_sec, end_sec, signal_indices=None, use_time=False, *, out=None)",
    ),
    (_core.EdfFile.signal_group, "($self, indices)"),
    (_core.EdfFile.signal_groups, "($self)"),
    (_core.EdfFile.proxy_2d, "($self, group, pad_mode=None)"),
    (_core.EdfFile.proxy_3d, "($self, group)"),
    (_core.Proxy3D.stride_info, "($self)"),
    (_core.EdfFile.close, "($self)"),
    (_core.EdfFile.__enter__, "($self)"),
    (_core.EdfFile.__exit__, "($self, *_args)"),
    (_core.Signal.to_numpy, "($self, *, out=None)"),
    (_core.Signal.to_digital, "($self, *, out=None)"),
    (_core.Signal.read_physical, "($self, start, stop, *, out=None)"),
    (_core.Signal.read_digital, "($self, start, stop, *, out=None)"),
    (_core.Signal.times, "($self)"),
    (_core.Signal.read_at, "($self, start_sec, end_sec, *, out=None)"),
    (_core.Proxy2D.read, "($self, channels, start, stop, *, out=None)"),
    (_core.Proxy3D.read, "($self, records, channels=None, *, out=None)"),
    (_core.EdfFile.write_to, "($self, path, variant=None, *, patient_id=None, recording_id=None, "
                             "start_datetime=None, signals=None, start=None, end=None, "
                             "annotations=None)"),
    (
        _core.WriterSignal,
        "(label, physical_dimension, physical_min, physical_max, digital_min, digital_max, "
        "samples_per_record, transducer=..., prefiltering=..., reserved=...)",
    ),
    (
        _core.EdfWriter,
        "(path, *, variant, record_duration, signals, start_datetime=None, patient_id=None, "
        "recording_id=None, annotation_bytes_per_record=None)",
    ),
    (_core.EdfWriter.write_record, "($self, physical, annotations=None, onset=None)"),
    (_core.EdfWriter.add_annotation, "($self, annotation)"),
    (_core.EdfWriter.finish, "($self)"),
    (_core.EdfWriter.__exit__, "($self, *_args)"),
    (
        _core.write_edf,
        "(path, *, variant, record_duration, signals, data, annotations=None, "
        "start_datetime=None, patient_id=None, recording_id=None, "
        "annotation_bytes_per_record=None)",
    ),
    (_core.edit_header,
     "(path, *, patient_id=None, recording_id=None, start_datetime=None, signals=None)"),
    (_core.anonymize, "(src, dst=None, *, days_back=None)"),
    (_core.repair, "(path, *, dry_run=False)"),
    (_core.aio.edit_header,
     "(path, *, patient_id=None, recording_id=None, start_datetime=None, signals=None)"),
    (_core.aio.anonymize, "(src, dst=None, *, days_back=None)"),
    (_core.aio.repair, "(path, *, dry_run=False)"),
]


@pytest.mark.parametrize("obj,signature", SIGNATURES, ids=lambda v: getattr(v, "__name__", v))
def test_text_signatures(obj, signature):
    assert obj.__text_signature__ == signature
    pyinspect.signature(obj)  # introspection understands it


DOCSTRINGS = [
    (_core.Annotation, "A single annotation from the EDF+ file."),
    (_core.Signal, "Proxy view of a single signal, supporting numpy-style indexing."),
    (_core.EdfFile.close, "Release the underlying memory-mapped file. Idempotent."),
    (_core.EdfFile.closed, "Whether `close()` has been called."),
    (_core.EdfFile.num_signals, "Total number of signals, including annotation channels."),
    (_core.EdfFile.scan_progress,
     "Progress of the background annotation scan: (records_scanned, total_records)."),
    (_core.EdfFile.annotations_before,
     "Annotations with onset strictly before `t`.\nUses binary search for efficiency."),
    (_core.EdfFile.annotations_by_text,
     "Annotations whose text exactly matches `text` (case-sensitive)."),
    (_core.SignalGroup.indices, "File-level signal indices in this group."),
    (_core.SignalGroup.min_samples, "Minimum total samples across the group's channels."),
    (_core.SignalGroup.max_samples, "Maximum total samples across the group's channels."),
    (_core.SignalGroup.covers_all_ordinary,
     "`True` iff this group spans every ordinary signal in the file."),
    (_core.SignalGroup.is_singleton, "`True` iff the group contains exactly one channel."),
    (_core.SignalGroup.is_rectangular, "`True` iff a 3D proxy can be built from this group."),
    (_core.Proxy2D.shape, "Shape of the proxy: (num_signals, total_samples)."),
    (_core.Proxy2D.sample_rate,
     "Common sample rate (Hz), or `None` if the underlying group has mixed rates."),
    (_core.Proxy2D.valid_lengths, "Per-channel valid sample counts, in proxy-coordinate order."),
    (_core.Proxy3D.shape,
     "Shape of the proxy: `(num_records, num_channels, samples_per_record)`."),
    (_core.Proxy3D.sample_rate, "Common sample rate (Hz) of the group's channels."),
    (_core.Proxy3D.supports_strided_view,
     "`True` if the file/group support a zero-copy stride view via\n[`as_strided`]."),
    (_core.Signal.to_numpy, "Return the entire signal as a float64 numpy array.\n"
     "\n"
     "With `out`, the samples go into that array instead, which is filled and returned; no\n"
     "memory is allocated for them. It must be a writeable, C-contiguous numpy array of dtype\n"
     "float64 and shape `(num_samples,)`: another type or dtype raises TypeError, another shape or\n"
     "order, or a read-only array, raises ValueError, and the array is then left unwritten."),
    (_core.Signal.num_samples, "Total number of samples."),
    (_core.Signal.__getitem__, "Supports `s[i]`, `s[start:stop]`, and `s[start:stop:step]`."),
    (_core.Signal.read_at,
     "Return physical data for samples whose time falls within `[start_sec, end_sec)`.\n\n"
     "For EDF+D files, this accounts for gaps between records using the\n"
     "record onset times from the annotation index (blocks until scan completes).\n"
     "For EDF and EDF+C, this is equivalent to indexing by flat sample number,\n"
     "i.e. `int(time * sample_rate)`.\n"
     "\n"
     "With `out`, the samples go into that array instead, which is filled and returned; no\n"
     "memory is allocated for them. It must be a writeable, C-contiguous numpy array of dtype\n"
     "float64 and shape `(n,)` (n: the samples of the window): another type or dtype raises TypeError, another shape or\n"
     "order, or a read-only array, raises ValueError, and the array is then left unwritten."),
]


@pytest.mark.parametrize("obj,doc", DOCSTRINGS, ids=lambda v: getattr(v, "__name__", "doc"))
def test_docstrings(obj, doc):
    assert obj.__doc__ == doc


@pytest.mark.parametrize("cls,first_line", [
    (_core.EdfFile, "An open EDF/EDF+ file.\n"),
    (_core.SignalGroup, "A set of signal indices grouped for proxy construction, plus the metadata\n"
                        "needed to decide whether a 2D or 3D proxy is supported.\n"),
    (_core.Proxy2D, "2D array proxy for numpy-style multi-channel signal access.\n"),
    (_core.Proxy3D, "3D view over a `Rectangular` signal group, shape\n"),
])
def test_view_class_docstrings(cls, first_line):
    assert cls.__doc__.startswith(first_line)


def test_inspect_docstring():
    doc = _core.inspect.__doc__
    assert doc.startswith(
        "Lightweight metadata extracted from an EDF/EDF+ file header without\n"
        "scanning data records or building an annotation index.\n\nReturns a dict with keys:\n"
    )


def test_annotation_properties_have_no_docstrings():
    for name in ("onset", "duration", "text"):
        assert getattr(_core.Annotation, name).__doc__ is None


def stub_entries():
    """(qualified name, docstring) of every class, function, method and property in the stubs."""
    import ast
    from pathlib import Path

    stub = Path(velmora.__file__).with_name("_core") / "__init__.pyi"
    if not stub.exists():
        stub = Path(__file__).parents[2] / "src" / "velmora" / "_core" / "__init__.pyi"
    tree = ast.parse(stub.read_text())
    entries = {}
    for node in tree.body:
        if isinstance(node, (ast.ClassDef, ast.FunctionDef)):
            entries[node.name] = ast.get_docstring(node)
        if isinstance(node, ast.ClassDef):
            for member in node.body:
                if isinstance(member, ast.FunctionDef) and member.name != "__new__":
                    doc = ast.get_docstring(member)
                    key = f"{node.name}.{member.name}"
                    entries[key] = doc if doc is not None else entries.get(key)
    return entries


def test_stubs_match_the_module():
    entries = stub_entries()
    runtime = {}
    for name in ("EdfFile", "Signal", "Annotation", "Proxy2D", "Proxy3D", "SignalGroup",
                 "inspect", "EdfWriter", "WriterSignal", "write_edf", "edit_header", "anonymize",
                 "repair"):
        obj = getattr(_core, name)
        runtime[name] = obj.__doc__
        if isinstance(obj, type):
            for member, value in vars(obj).items():
                if member.startswith("__") and member not in ("__enter__", "__exit__", "__getitem__"):
                    continue
                runtime[f"{name}.{member}"] = value.__doc__
    assert set(runtime) <= set(entries) | {"Signal.__len__"}
    for key, doc in runtime.items():
        if entries.get(key) is not None or doc is not None:
            assert entries.get(key) == pyinspect.cleandoc(doc), key


# The asyncio twins carry the synchronous signatures and, mostly, no prose of their own.
AIO_TEXTS = [
    ("Signal.read_physical", "($self, start, stop, *, out=None)",
     "Read samples `[start, stop)` as physical values on a worker thread; the future's result "
     "is a numpy array of dtype float64.\n"),
    ("Signal.times", "($self)", None),
    ("Signal.__deepcopy__", "($self, memo, /)", None),
    ("Signal.label", None, None),
    ("EdfFile.signal", "($self, idx_or_label, cache_capacity=0)",
     "Return one signal as a `Signal`, by index (int) or by exact label (str).\n"),
    ("EdfFile.header", "($self)", None),
    ("EdfFile.closed", None, None),
    ("EdfFile.annotations_in_range", "($self, start, end)", None),
    ("EdfFile.__aexit__", "($self, *_args)", None),
    ("EdfFile.write_to", _core.EdfFile.write_to.__text_signature__,
     "Write to `path`, optionally transcoding to a different variant.\n"),
    ("EdfWriter.create", "($cls, path, *, variant, record_duration, signals, start_datetime=None, "
     "patient_id=None, recording_id=None, annotation_bytes_per_record=None)", None),
    ("EdfWriter.write_record", "($self, physical, annotations=None, onset=None)", None),
    ("WriterSignal", _core.WriterSignal.__text_signature__, ""),
    ("Signal", None, ""),
    ("inspect", "(path)", None),
    ("open", "(path, variant=None)", "Open an EDF/EDF+/BDF file.\n"),
    ("edit_header", _core.edit_header.__text_signature__, _core.edit_header.__doc__),
    ("write_edf", _core.write_edf.__text_signature__, None),
]


@pytest.mark.parametrize("name,signature,doc", AIO_TEXTS, ids=[row[0] for row in AIO_TEXTS])
def test_aio_texts(name, signature, doc):
    obj = _core.aio
    for part in name.split("."):
        obj = getattr(obj, part)
    assert getattr(obj, "__text_signature__", None) == signature
    # A prose docstring is checked by its opening, a missing one exactly.
    if doc and obj.__doc__:
        assert obj.__doc__.startswith(doc.split("\n")[0])
    else:
        assert obj.__doc__ == doc


# Members only one face has; everything else both classes of a pair share.
ONE_FACE = [
    ("Signal", {"__getitem__"}, set()),
    ("EdfFile", {"proxy_2d", "proxy_3d", "__enter__", "__exit__"},
     {"wait_for_annotations", "__aenter__", "__aexit__"}),
    ("EdfWriter", {"__enter__", "__exit__"}, {"create", "__aenter__", "__aexit__"}),
    ("WriterSignal", set(), set()),
]


@pytest.mark.parametrize("name,sync_only,aio_only", ONE_FACE, ids=[row[0] for row in ONE_FACE])
def test_aio_twins_share_their_members(name, sync_only, aio_only):
    def members(cls):
        return {m for m in vars(cls) if not m.startswith("__") or m in ("__getitem__", "__enter__",
                "__exit__", "__aenter__", "__aexit__", "__reduce__", "__copy__", "__deepcopy__")}

    sync, aio = members(getattr(_core, name)), members(getattr(_core.aio, name))
    assert sync - aio - {"header"} == sync_only  # header is a property on one, a method on the other
    assert aio - sync == aio_only
