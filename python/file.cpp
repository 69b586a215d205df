// EdfFile: the synchronous face of an open recording. Each member converts its arguments, takes
// its access hold, checks that the file is still open, calls the core facade once and converts
// the result.
#include <chrono>
#include <optional>
#include <string>

#include <variant>

#include "classes.hpp"
#include "ops/file.hpp"
#include "ops/open_file.hpp"
#include "support/args.hpp"
#include "support/arrays.hpp"
#include "support/holds.hpp"
#include "support/repr.hpp"
#include "support/types.hpp"
#include "support/values.hpp"
#include "travel.hpp"
#include "velmora/facade/file.hpp"

namespace velmora::py {

namespace {

using PyEdfFile = ops::FileObject;

PyEdfFile& object(PyObject* self) {
    return payload<PyEdfFile>(self);
}

// A closed file is an internal failure of the caller's.
[[noreturn]] void closed_file() {
    raise_internal("operation on closed EdfFile");
}

using Members = ops::OpenFileMembers<closed_file>;

template <class F>
Ref with_open(PyObject* self, F&& body) {
    return Members::with_open(self, std::forward<F>(body));
}

template <class F>
PyObject* property(PyObject* self, F&& body) {
    return guard([&] { return with_open(self, body); });
}

// ---- lifecycle --------------------------------------------------------------------------

PyObject* construct(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return guard([&] {
        static constexpr Signature<2> sig{"EdfFile", {"path", "variant"}, 1};
        auto [path_arg, variant_arg] = bind(sig, args, kwargs);
        ops::OpenFile open = ops::OpenFile::parse("EdfFile", path_arg, variant_arg);
        return make_object<PyEdfFile>(type, EdfFile(unwrap(open.run())));
    });
}

PyObject* close_file(PyObject* self, PyObject*) {
    return guard([&] {
        PyEdfFile& o = object(self);
        ExclusiveHold hold(o.holds);
        o.file.reset();
        return none();
    });
}

PyObject* enter_context(PyObject* self, PyObject*) {
    return Py_NewRef(self);
}

PyObject* exit_context(PyObject* self, PyObject* const*, Py_ssize_t) {
    return close_file(self, nullptr);
}

PyObject* closed(PyObject* self, void*) {
    return guard([&] {
        PyEdfFile& o = object(self);
        SharedHold hold(o.holds);
        return to_py(!o.file.has_value());
    });
}

PyObject* repr(PyObject* self) {
    return guard([&] {
        PyEdfFile& o = object(self);
        SharedHold hold(o.holds);
        if (!o.file) return check(repr_result("EdfFile(closed)"));
        const EdfFile& f = *o.file;
        std::string out = "EdfFile(variant=" + repr_quoted(variant_name(f.header().variant)) +
                          ", signals=" + std::to_string(f.header().num_signals) +
                          ", records=" + std::to_string(f.num_records()) +
                          ", duration=" + repr_number(f.duration()) + "s)";
        return check(repr_result(out));
    });
}

// ---- members: the shared operations on the open file --------------------------------------

PyObject* signal(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guard([&] {
        ops::SelectSignal select = ops::SelectSignal::parse(args, nargs, kwnames);
        return with_open(self, [&](const EdfFile& f) { return new_signal(select.proxy(f)); });
    });
}

PyObject* find_all_signals(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                           PyObject* kwnames) {
    return guard([&] {
        ops::FindAllSignals find = ops::FindAllSignals::parse(args, nargs, kwnames);
        return with_open(self, [&](const EdfFile& f) {
            return list_of(find.indices(f),
                           [&](std::size_t i) { return new_signal(unwrap(f.signal(i))); });
        });
    });
}

// A page read, into out= or fresh arrays, run at once on this thread.
template <class Fresh, class Into>
Ref page_now(const std::variant<Fresh, Into>& read) {
    if (const auto* into = std::get_if<Into>(&read)) {
        unwrap(into->run());
        return into->convert();
    }
    return Fresh::convert(unwrap(std::get<Fresh>(read).run()));
}

template <auto Make>
PyObject* page(PyObject* self, const char* function, PyObject* const* args, Py_ssize_t nargs,
               PyObject* kwnames) {
    return guard([&] {
        ops::PageArgs a = ops::PageArgs::parse(function, args, nargs, kwnames);
        return with_open(self, [&](const EdfFile& f) { return page_now(Make(f, std::move(a))); });
    });
}

PyObject* read_page(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return page<ops::make_read_page>(self, "read_page", args, nargs, kwnames);
}

PyObject* read_page_digital(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                            PyObject* kwnames) {
    return page<ops::make_read_page_digital>(self, "read_page_digital", args, nargs, kwnames);
}

// ---- groups and multi-signal views ------------------------------------------------------

PyObject* proxy_2d(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guard([&] {
        static constexpr Signature<2> sig{"proxy_2d", {"group", "pad_mode"}, 1};
        auto [group_arg, pad_arg] = bind(sig, args, nargs, kwnames);
        SignalGroup group = arg_signal_group(group_arg, "group");
        PadMode pad = parse_pad_mode(pad_arg);
        return with_open(self, [&](const EdfFile& f) {
            return new_proxy_2d(unwrap(f.proxy_2d(std::move(group), pad)));
        });
    });
}

PyObject* proxy_3d(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guard([&] {
        static constexpr Signature<1> sig{"proxy_3d", {"group"}, 1};
        auto [group_arg] = bind(sig, args, nargs, kwnames);
        SignalGroup group = arg_signal_group(group_arg, "group");
        return with_open(self, [&](const EdfFile& f) {
            return new_proxy_3d(unwrap(f.proxy_3d(std::move(group))));
        });
    });
}

constexpr const char* kSignalGroupDoc =
    "Classify an arbitrary list of file-level signal indices into a `SignalGroup`.\n"
    "\n"
    "For a group that is a subset of (or crosses) the file's natural rate-based groupings.\n"
    "The indices keep their order and repeats; annotation channels are accepted. An empty list\n"
    "raises ValueError, an index out of range IndexError.";

constexpr const char* kSignalGroupsDoc =
    "Partition all ordinary signals into groups by sample rate.\n"
    "\n"
    "Each group carries its sample rate, structural kind, sample-count range and whether it\n"
    "covers every ordinary signal. Rates are compared exactly, so sub-Hz precision is\n"
    "preserved. Groups come in the order of their first signal, members in file order.";

constexpr const char* kProxy2DDoc =
    "Build a `Proxy2D` (channels x samples) over `group`.\n"
    "\n"
    "`pad_mode` controls reads past a channel's valid length in an \"open\" group: \"raise\"\n"
    "(the default), \"nan\", \"zero\", \"edge\" (the channel's last sample), or a number to pad\n"
    "with; `None` means \"raise\".";

constexpr const char* kProxy3DDoc =
    "Build a `Proxy3D` (records x channels x samples) over `group`.\n"
    "\n"
    "The group must be rectangular (one sample rate); use `signal_groups()` or\n"
    "`signal_group(...)` to find one.";

// ---- transcoding copy -------------------------------------------------------------------

PyObject* write_to(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guard([&] {
        ops::WriteToArgs w = ops::WriteToArgs::parse(args, nargs, kwnames);
        const std::optional<std::string_view>& variant_text = w.variant;
        PyEdfFile& o = object(self);
        SharedHold hold(o.holds);
        // The name is checked before the closed-file rule, so a closed file reports it too.
        std::optional<EdfVariant> variant;
        if (variant_text) {
            variant = variant_from_name(*variant_text);
            if (!variant)
                raise(PyExc_ValueError, render("unknown variant {}", quoted(*variant_text)));
        }
        if (!o.file) raise_internal("operation on closed EdfFile");
        unwrap(o.file->write_to(w.path, variant, w.resolve(*o.file)));
        return none();
    });
}

constexpr const char* kWriteToDoc =
    "Write this recording, whole or in part, to `path`, optionally in another variant.\n"
    "\n"
    "`variant` is one of \"EDF\", \"EDF+C\", \"EDF+D\", \"BDF\", \"BDF+C\", \"BDF+D\" and "
    "defaults\n"
    "to this file's. Stored samples are copied bit for bit unless the target's samples are\n"
    "smaller (BDF to EDF requantises to 16 bits); the start keeps its fraction of a second;\n"
    "\"+D\" targets keep every record's onset, so gaps stay gaps; the annotation channel is\n"
    "rebuilt from the parsed annotations, with room for the fullest record. Plain EDF/BDF\n"
    "targets drop the annotations.\n"
    "\n"
    "Keyword options, each optional: `patient_id`, `recording_id` and `start_datetime`\n"
    "replace the identity; `signals` (indices or labels, in the target's order) selects\n"
    "signals; `start` and `end` (seconds from the start) copy only the whole records that\n"
    "overlap [start, end), the target starting with the first of them and keeping the\n"
    "annotations of the copied records, re-based; `annotations` (a list of `Annotation`)\n"
    "replaces the source's. Writing onto the source itself raises ValueError; a refused\n"
    "call creates no file.";

// ---- travel: pickle and copy -------------------------------------------------------------

PyObject* reduce(PyObject* self, PyObject*) {
    return file_reduce(self, Face::Sync);
}

PyObject* copy(PyObject* self, PyObject*) {
    return file_copy(self);
}

// ---- the class --------------------------------------------------------------------------

constexpr const char* kSignalDoc =
    "Return one signal as a `Signal`, by index (int) or by exact label (str).\n"
    "\n"
    "Annotation channels are selectable like any signal. An index out of range raises\n"
    "IndexError, an unknown label KeyError.\n"
    "\n"
    "`cache_capacity` is the number of decoded data records the returned signal keeps in a\n"
    "cache of its own (each call gives a fresh cache); it costs about\n"
    "`cache_capacity * samples_per_record * 8` bytes. Leave it at 0 for one-pass reads; for\n"
    "repeated or overlapping windows start at `ceil(window_samples / samples_per_record) + 2`.";

constexpr const char* kFindAllDoc =
    "All signals whose label matches `label`, as `Signal` objects without cache, in file order.\n"
    "\n"
    "With `exact=False` a label matches when it contains `label` once both are lower-cased;\n"
    "with `exact=True` it must equal `label` exactly.";

constexpr const char* kFilterDoc =
    "Annotations whose text matches `query`.\n"
    "\n"
    "With `regex=False`, a case-insensitive substring match (an empty query keeps all);\n"
    "with `regex=True`, `query` is a case-insensitive regular expression searched anywhere in\n"
    "the text. An invalid pattern raises ValueError.";

constexpr const char* kReadPageDoc =
    "Read the window `[start_sec, end_sec)` of several signals as float64 arrays.\n"
    "\n"
    "Returns a list with one array per index of `signal_indices` (default: every signal that is\n"
    "not an annotation channel), in request order; signals of different rates give arrays of\n"
    "different lengths. The signals are decoded in parallel.\n"
    "\n"
    "With `use_time=False` times map to sample numbers as `int(time * sample_rate)`; with\n"
    "`use_time=True` they follow the record onsets, so the gaps of EDF+D files are honoured\n"
    "(this waits for the annotation scan).\n"
    "\n"
    "With `out`, a list (or tuple) of one array per signal, the samples go into those arrays,\n"
    "and `out` itself is returned; no memory is allocated for them. Array i must be a\n"
    "writeable, C-contiguous float64 array of shape `(n_i,)`, n_i the samples signal i has in\n"
    "the window (the length of the array read_page would return), and no two may share\n"
    "memory. Another type or dtype raises TypeError, another count, shape or order, or a\n"
    "read-only array, raises ValueError; then no array is written.";

constexpr const char* kReadPageDigitalDoc =
    "Read the window `[start_sec, end_sec)` of several signals as raw int32 arrays.\n"
    "\n"
    "Arguments, window rules and `out` as for `read_page`, with int32 arrays.";

constexpr const char* kFileDoc =
    "An open EDF/EDF+ file.\n"
    "\n"
    "`path` names the recording: a path (str or os.PathLike), a bytes-like object holding it\n"
    "(bytes, bytearray, memoryview, mmap.mmap, anything with the buffer protocol: read in\n"
    "place, without a copy, and kept exported while any handle on the file needs it), or a\n"
    "binary file object, read once into memory from its position. Messages name a recording\n"
    "from memory as \"<memory>\".\n"
    "\n"
    "A file pickles as its source (its absolute path, or the bytes of a recording from memory)\n"
    "and the `variant` it was opened with, and opens again where it is unpickled; a closed file\n"
    "cannot be pickled. `copy.copy` and `copy.deepcopy` give a new handle on the same open\n"
    "recording.";

ClassSpec edf_file_spec() {
    return {
        .name = "builtins.EdfFile",
        .basicsize = box_size<PyEdfFile>(),
        .signature = "EdfFile(path, variant=None)",
        .doc = kFileDoc,
        .methods =
            {
                method("signal", signal, "signal($self, idx_or_label, cache_capacity=0)",
                       kSignalDoc),
                method_noargs("signal_labels", Members::value_method<ops::signal_labels>,
                              "signal_labels($self)",
                              "Labels of all signals in file order, annotation channels "
                              "included."),
                method_noargs("ordinary_signal_indices",
                              Members::value_method<ops::ordinary_signal_indices>,
                              "ordinary_signal_indices($self)",
                              "Indices of the signals that are not annotation channels."),
                method("find_all_signals", find_all_signals,
                       "find_all_signals($self, label, exact=False)", kFindAllDoc),
                method("annotations_before", Members::query<ops::AnnotationsBefore>,
                       "annotations_before($self, t)",
                       "Annotations with onset strictly before `t`.\n"
                       "Uses binary search for efficiency."),
                method("annotations_after", Members::query<ops::AnnotationsAfter>,
                       "annotations_after($self, t)",
                       "Annotations with onset >= `t`.\n"
                       "Uses binary search for efficiency."),
                method("annotations_in_range", Members::query<ops::AnnotationsInRange>,
                       "annotations_in_range($self, start, end)",
                       "Annotations with onset in [start, end).\n"
                       "Uses binary search for efficiency."),
                method("filter_annotations", Members::query<ops::FilterAnnotations>,
                       "filter_annotations($self, query, regex=False)", kFilterDoc),
                method("annotations_by_text", Members::query<ops::AnnotationsByText>,
                       "annotations_by_text($self, text)",
                       "Annotations whose text exactly matches `text` (case-sensitive)."),
                method("read_page", read_page,
                       "read_page($self, start_sec, end_sec, signal_indices=None, "
                       "use_time=False, *, out=None)",
                       kReadPageDoc),
                method("read_page_digital", read_page_digital,
                       "read_page_digital($self, start_sec, end_sec, signal_indices=None, "
                       "use_time=False, *, out=None)",
                       kReadPageDigitalDoc),
                method("signal_group", Members::query<ops::SignalGroupOf>,
                       "signal_group($self, indices)", kSignalGroupDoc),
                method_noargs("signal_groups", Members::value_method<ops::signal_groups>,
                              "signal_groups($self)", kSignalGroupsDoc),
                method("proxy_2d", proxy_2d, "proxy_2d($self, group, pad_mode=None)", kProxy2DDoc),
                method("proxy_3d", proxy_3d, "proxy_3d($self, group)", kProxy3DDoc),
                method("write_to", write_to,
                       "write_to($self, path, variant=None, *, patient_id=None, recording_id=None, "
                       "start_datetime=None, signals=None, start=None, end=None, annotations=None)",
                       kWriteToDoc),
                method_noargs("close", close_file, "close($self)",
                              "Release the underlying memory-mapped file. Idempotent."),
                method_noargs("__reduce__", reduce, "__reduce__($self)", kReduceDoc),
                method_noargs("__copy__", copy, "__copy__($self)", kCopyDoc),
                method_one("__deepcopy__", copy, "__deepcopy__($self, memo, /)", kDeepCopyDoc),
                method_noargs("__enter__", enter_context, "__enter__($self)",
                              "Return the file itself."),
                method_positional("__exit__", exit_context, "__exit__($self, *_args)",
                                  "Close the file; an exception of the `with` body propagates."),
            },
        .properties =
            {
                {"closed", closed, "Whether `close()` has been called."},
                {"num_signals", Members::value<ops::num_signals>,
                 "Total number of signals, including annotation channels."},
                {"num_records", Members::value<ops::num_records>, "Number of data records."},
                {"record_duration", Members::value<ops::record_duration>,
                 "Duration of each data record in seconds."},
                {"duration", Members::value<ops::duration>, "Total recording duration in seconds."},
                {"variant", Members::value<ops::variant>,
                 "File variant: \"EDF\", \"EDF+C\", or \"EDF+D\"."},
                {"patient_id", Members::value<ops::patient_id>,
                 "Raw 80-byte patient identification field."},
                {"recording_id", Members::value<ops::recording_id>,
                 "Raw 80-byte recording identification field."},
                {"start_datetime", Members::value<ops::start_datetime>,
                 "Recording start time as `datetime.datetime`, or raw string if anonymized."},
                {"start_datetime_precise", Members::value<ops::start_datetime_precise>,
                 "Recording start with its fraction of a second (the first record's onset in\n"
                 "EDF+/BDF+ files) as `datetime.datetime` to the microsecond, or the raw string\n"
                 "of `start_datetime`. Waits for the annotation scan."},
                {"patient_name", Members::value<ops::patient_name>,
                 "Patient name parsed from the identification field, or None."},
                {"patient_code", Members::value<ops::patient_code>,
                 "Hospital patient code, or None."},
                {"patient_sex", Members::value<ops::patient_sex>,
                 "Patient sex: \"M\", \"F\", or None if unknown."},
                {"patient_birthdate", Members::value<ops::patient_birthdate>,
                 "Returns `datetime.date` if parseable, a raw string if anonymized, or `None` if "
                 "absent."},
                {"patient_additional", Members::value<ops::patient_additional>,
                 "Additional patient information, or None."},
                {"admin_code", Members::value<ops::admin_code>,
                 "Hospital administration code, or None."},
                {"technician", Members::value<ops::technician>,
                 "Technician or investigator code, or None."},
                {"equipment", Members::value<ops::equipment>, "Equipment code, or None."},
                {"recording_additional", Members::value<ops::recording_additional>,
                 "Additional recording information, or None."},
                {"annotations", Members::value<ops::annotations>,
                 "All non-timekeeping annotations, sorted by onset."},
                {"warnings", Members::value<ops::warnings>,
                 "Parse warnings accumulated during file open."},
                {"header", Members::value<ops::header>, "Dictionary with basic header fields."},
                {"annotations_ready", Members::value<ops::annotations_ready>,
                 "Whether the background annotation scan has completed."},
                {"scan_progress", Members::value<ops::scan_progress>,
                 "Progress of the background annotation scan: (records_scanned, total_records)."},
            },
        .slots =
            {
                {Py_tp_new, reinterpret_cast<void*>(construct)},
                {Py_tp_dealloc, reinterpret_cast<void*>(dealloc<PyEdfFile>)},
                {Py_tp_repr, reinterpret_cast<void*>(repr)},
            },
    };
}

}  // namespace

EdfVariant parse_variant(std::string_view name) {
    std::optional<EdfVariant> v = variant_from_name(name);
    if (!v)
        raise(PyExc_ValueError,
              render("unknown variant {}; expected one of EDF, EDF+C, EDF+D, BDF, BDF+C, BDF+D",
                     quoted(name)));
    return *v;
}

PyTypeObject* edf_file_type() {
    static std::atomic<PyTypeObject*> type{nullptr};
    return cached_class(type, edf_file_spec);
}

}  // namespace velmora::py
