// EdfFile: the synchronous face of an open recording. Each member converts its arguments, takes
// its access hold, checks that the file is still open, calls the core facade once and converts
// the result.
#define PY_SSIZE_T_CLEAN
#include <Python.h>
// After Python.h, which it needs.
#include <datetime.h>

#include <chrono>
#include <optional>
#include <string>

#include "classes.hpp"
#include "support/args.hpp"
#include "support/arrays.hpp"
#include "support/holds.hpp"
#include "support/repr.hpp"
#include "support/types.hpp"
#include "support/values.hpp"
#include "velmora/file.hpp"

namespace velmora::py {

namespace {

struct PyEdfFile {
    explicit PyEdfFile(EdfFile f) : file(std::move(f)) {}
    Holds holds;
    std::optional<EdfFile> file;  // empty once closed
};

PyEdfFile& object(PyObject* self) {
    return payload<PyEdfFile>(self);
}

// Runs body(file) under a shared hold; a closed file is an internal failure of the caller's.
template <class F>
Ref with_open(PyObject* self, F&& body) {
    PyEdfFile& o = object(self);
    SharedHold hold(o.holds);
    if (!o.file) raise_internal("operation on closed EdfFile");
    return body(*o.file);
}

template <class F>
PyObject* property(PyObject* self, F&& body) {
    return guard([&] { return with_open(self, body); });
}

// ---- dates ------------------------------------------------------------------------------

void import_datetime() {
    if (!PyDateTimeAPI) PyDateTime_IMPORT;
    if (!PyDateTimeAPI) throw PyErrorSet{};
}

Ref to_date(const std::chrono::year_month_day& d) {
    import_datetime();
    return check(PyDate_FromDate(static_cast<int>(d.year()), static_cast<int>(unsigned(d.month())),
                                 static_cast<int>(unsigned(d.day()))));
}

Ref to_datetime(const StartDateTime& start) {
    import_datetime();
    std::chrono::hh_mm_ss<std::chrono::seconds> t(start.time_of_day);
    const auto& d = start.date;
    return check(PyDateTime_FromDateAndTime(
        static_cast<int>(d.year()), static_cast<int>(unsigned(d.month())),
        static_cast<int>(unsigned(d.day())), static_cast<int>(t.hours().count()),
        static_cast<int>(t.minutes().count()), static_cast<int>(t.seconds().count()), 0));
}

Ref start_datetime_value(const MaybeDateTime& start) {
    if (const auto* parsed = std::get_if<StartDateTime>(&start)) return to_datetime(*parsed);
    const auto& raw = std::get<RawDateTime>(start);
    return to_py(raw.date + " " + raw.time);
}

Ref maybe_date_value(const std::optional<MaybeDate>& date) {
    if (!date) return none();
    if (const auto* parsed = std::get_if<std::chrono::year_month_day>(&*date))
        return to_date(*parsed);
    return to_py(std::get<std::string>(*date));
}

// ---- lifecycle --------------------------------------------------------------------------

PyObject* construct(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return guard([&] {
        static constexpr Signature<2> sig{"EdfFile", {"path", "variant"}, 1};
        auto [path_arg, variant_arg] = bind(sig, args, kwargs);
        std::string path(arg_str(path_arg, "path"));
        std::optional<std::string_view> variant_text =
            arg_optional(variant_arg, "variant", arg_str);
        FileRef file =
            variant_text ? unwrap(MappedFile::open_with_variant(path, parse_variant(*variant_text)))
                         : unwrap(MappedFile::open(path));
        return make_object<PyEdfFile>(type, EdfFile(std::move(file)));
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

// ---- header properties ------------------------------------------------------------------

#define VELMORA_FILE_PROPERTY(name, expr)                                     \
    PyObject* name(PyObject* self, void*) {                                   \
        return property(self, [&](const EdfFile& f) { return to_py(expr); }); \
    }

VELMORA_FILE_PROPERTY(num_signals, f.header().num_signals)
VELMORA_FILE_PROPERTY(num_records, f.num_records())
VELMORA_FILE_PROPERTY(record_duration, f.header().record_duration)
VELMORA_FILE_PROPERTY(duration, f.duration())
VELMORA_FILE_PROPERTY(variant, variant_name(f.header().variant))
VELMORA_FILE_PROPERTY(patient_id, f.header().patient_id)
VELMORA_FILE_PROPERTY(recording_id, f.header().recording_id)
VELMORA_FILE_PROPERTY(patient_name, f.header().patient.name)
VELMORA_FILE_PROPERTY(patient_code, f.header().patient.code)
VELMORA_FILE_PROPERTY(patient_additional, f.header().patient.additional)
VELMORA_FILE_PROPERTY(admin_code, f.header().recording.admin_code)
VELMORA_FILE_PROPERTY(technician, f.header().recording.technician)
VELMORA_FILE_PROPERTY(equipment, f.header().recording.equipment)
VELMORA_FILE_PROPERTY(recording_additional, f.header().recording.additional)
VELMORA_FILE_PROPERTY(annotations_ready, f.annotations_ready())

#undef VELMORA_FILE_PROPERTY

PyObject* start_datetime(PyObject* self, void*) {
    return property(
        self, [](const EdfFile& f) { return start_datetime_value(f.header().start_datetime); });
}

PyObject* patient_sex(PyObject* self, void*) {
    return property(self, [](const EdfFile& f) {
        const std::optional<Sex>& sex = f.header().patient.sex;
        if (!sex) return none();
        return to_py(*sex == Sex::Male ? "M" : "F");
    });
}

PyObject* patient_birthdate(PyObject* self, void*) {
    return property(
        self, [](const EdfFile& f) { return maybe_date_value(f.header().patient.birthdate); });
}

PyObject* annotations(PyObject* self, void*) {
    return property(self, [](const EdfFile& f) { return annotation_list(f.annotations()); });
}

PyObject* warnings(PyObject* self, void*) {
    return property(self, [](const EdfFile& f) { return list_of_values(f.warnings()); });
}

PyObject* header(PyObject* self, void*) {
    return property(self, [](const EdfFile& f) {
        const EdfHeader& h = f.header();
        Ref dict = check(PyDict_New());
        dict_set(dict.get(), "version", to_py(h.version));
        dict_set(dict.get(), "patient_id", to_py(h.patient_id));
        dict_set(dict.get(), "recording_id", to_py(h.recording_id));
        dict_set(dict.get(), "num_signals", to_py(h.num_signals));
        dict_set(dict.get(), "num_records", to_py(f.num_records()));
        dict_set(dict.get(), "record_duration", to_py(h.record_duration));
        dict_set(dict.get(), "duration", to_py(f.duration()));
        dict_set(dict.get(), "variant", to_py(variant_name(h.variant)));
        return dict;
    });
}

PyObject* scan_progress(PyObject* self, void*) {
    return property(self, [](const EdfFile& f) {
        auto [scanned, total] = f.scan_progress();
        return tuple_of(scanned, total);
    });
}

// ---- signals ----------------------------------------------------------------------------

PyObject* signal(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guard([&] {
        static constexpr Signature<2> sig{"signal", {"idx_or_label", "cache_capacity"}, 1};
        auto [key_arg, capacity_arg] = bind(sig, args, nargs, kwnames);
        std::size_t capacity = capacity_arg ? arg_unsigned(capacity_arg, "cache_capacity") : 0;
        std::optional<std::uint64_t> index = try_unsigned(key_arg);
        std::optional<std::string_view> label;
        if (!index) {
            label = try_str(key_arg);
            if (!label) raise(PyExc_TypeError, "signal() argument must be int or str");
        }
        return with_open(self, [&](const EdfFile& f) {
            SignalProxy proxy =
                index ? unwrap(f.signal(*index)) : unwrap(f.signal_by_label(*label));
            proxy.with_cache(capacity);
            return new_signal(std::move(proxy));
        });
    });
}

PyObject* signal_labels(PyObject* self, PyObject*) {
    return property(self, [](const EdfFile& f) { return list_of_values(f.signal_labels()); });
}

PyObject* ordinary_signal_indices(PyObject* self, PyObject*) {
    return property(self,
                    [](const EdfFile& f) { return list_of_values(f.ordinary_signal_indices()); });
}

PyObject* find_all_signals(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                           PyObject* kwnames) {
    return guard([&] {
        static constexpr Signature<2> sig{"find_all_signals", {"label", "exact"}, 1};
        auto [label_arg, exact_arg] = bind(sig, args, nargs, kwnames);
        std::string_view label = arg_str(label_arg, "label");
        bool exact = exact_arg ? arg_bool(exact_arg, "exact") : false;
        return with_open(self, [&](const EdfFile& f) {
            return list_of(f.find_all_signals(label, exact),
                           [&](std::size_t i) { return new_signal(unwrap(f.signal(i))); });
        });
    });
}

// ---- annotation queries -----------------------------------------------------------------

PyObject* annotations_before(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                             PyObject* kwnames) {
    return guard([&] {
        static constexpr Signature<1> sig{"annotations_before", {"t"}, 1};
        auto [t_arg] = bind(sig, args, nargs, kwnames);
        double t = arg_float(t_arg, "t");
        return with_open(
            self, [&](const EdfFile& f) { return annotation_list(f.annotations_before(t)); });
    });
}

PyObject* annotations_after(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                            PyObject* kwnames) {
    return guard([&] {
        static constexpr Signature<1> sig{"annotations_after", {"t"}, 1};
        auto [t_arg] = bind(sig, args, nargs, kwnames);
        double t = arg_float(t_arg, "t");
        return with_open(self,
                         [&](const EdfFile& f) { return annotation_list(f.annotations_after(t)); });
    });
}

PyObject* annotations_in_range(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                               PyObject* kwnames) {
    return guard([&] {
        static constexpr Signature<2> sig{"annotations_in_range", {"start", "end"}, 2};
        auto [start_arg, end_arg] = bind(sig, args, nargs, kwnames);
        double start = arg_float(start_arg, "start");
        double end = arg_float(end_arg, "end");
        return with_open(self, [&](const EdfFile& f) {
            return annotation_list(f.annotations_in_range(start, end));
        });
    });
}

PyObject* filter_annotations(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                             PyObject* kwnames) {
    return guard([&] {
        static constexpr Signature<2> sig{"filter_annotations", {"query", "regex"}, 1};
        auto [query_arg, regex_arg] = bind(sig, args, nargs, kwnames);
        std::string_view query = arg_str(query_arg, "query");
        bool regex = regex_arg ? arg_bool(regex_arg, "regex") : false;
        return with_open(self, [&](const EdfFile& f) {
            return annotation_list(unwrap(f.filter_annotations(query, regex)));
        });
    });
}

PyObject* annotations_by_text(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                              PyObject* kwnames) {
    return guard([&] {
        static constexpr Signature<1> sig{"annotations_by_text", {"text"}, 1};
        auto [text_arg] = bind(sig, args, nargs, kwnames);
        std::string_view text = arg_str(text_arg, "text");
        return with_open(
            self, [&](const EdfFile& f) { return annotation_list(f.annotations_by_text(text)); });
    });
}

// ---- page reads -------------------------------------------------------------------------

struct PageArgs {
    double start_sec;
    double end_sec;
    std::optional<std::vector<std::size_t>> signal_indices;
    bool use_time;
};

PageArgs page_args(const char* function, PyObject* const* args, Py_ssize_t nargs,
                   PyObject* kwnames) {
    const Signature<4> sig{function, {"start_sec", "end_sec", "signal_indices", "use_time"}, 2};
    auto [start_arg, end_arg, indices_arg, use_time_arg] = bind(sig, args, nargs, kwnames);
    PageArgs out;
    out.start_sec = arg_float(start_arg, "start_sec");
    out.end_sec = arg_float(end_arg, "end_sec");
    out.signal_indices = arg_optional(indices_arg, "signal_indices", arg_unsigned_list);
    out.use_time = use_time_arg ? arg_bool(use_time_arg, "use_time") : false;
    return out;
}

// Reads one page with `read` (read_page or read_page_digital) and hands every vector over.
template <class Read>
PyObject* page(PyObject* self, const char* function, PyObject* const* args, Py_ssize_t nargs,
               PyObject* kwnames, Read read) {
    return guard([&] {
        PageArgs a = page_args(function, args, nargs, kwnames);
        return with_open(self, [&](const EdfFile& f) {
            std::vector<std::size_t> indices =
                a.signal_indices ? std::move(*a.signal_indices) : f.ordinary_signal_indices();
            auto vectors = unwrap(read(f, a.start_sec, a.end_sec, indices, a.use_time));
            return list_of(vectors, [](auto& v) { return hand_over(std::move(v)); });
        });
    });
}

PyObject* read_page(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return page(self, "read_page", args, nargs, kwnames,
                [](const EdfFile& f, double s, double e, std::span<const std::size_t> i, bool t) {
                    return f.read_page(s, e, i, t);
                });
}

PyObject* read_page_digital(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                            PyObject* kwnames) {
    return page(self, "read_page_digital", args, nargs, kwnames,
                [](const EdfFile& f, double s, double e, std::span<const std::size_t> i, bool t) {
                    return f.read_page_digital(s, e, i, t);
                });
}

// ---- transcoding copy -------------------------------------------------------------------

PyObject* write_to(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guard([&] {
        static constexpr Signature<2> sig{"write_to", {"path", "variant"}, 1};
        auto [path_arg, variant_arg] = bind(sig, args, nargs, kwnames);
        std::string path(arg_str(path_arg, "path"));
        std::optional<std::string_view> variant_text =
            arg_optional(variant_arg, "variant", arg_str);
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
        unwrap(o.file->write_to(path, variant));
        return none();
    });
}

constexpr const char* kWriteToDoc =
    "Write this file to `path`, optionally transcoding to a different variant.\n"
    "\n"
    "Ordinary signals and annotations are copied; the annotation channel is rebuilt from the\n"
    "parsed annotations. `variant` is one of \"EDF\", \"EDF+C\", \"EDF+D\", \"BDF\", \"BDF+C\",\n"
    "\"BDF+D\" and defaults to this file's variant.\n"
    "\n"
    "Caveats: records are written with uniform timing, so the gaps of an EDF+D/BDF+D source\n"
    "are not kept; plain EDF/BDF targets drop all annotations; writing BDF as EDF clamps the\n"
    "digital range to 16 bits and re-encodes the samples from their physical values.";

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
    "(this waits for the annotation scan).";

constexpr const char* kReadPageDigitalDoc =
    "Read the window `[start_sec, end_sec)` of several signals as raw int32 arrays.\n"
    "\n"
    "Arguments and window rules as for `read_page`.";

ClassSpec edf_file_spec() {
    return {
        .name = "builtins.EdfFile",
        .basicsize = box_size<PyEdfFile>(),
        .signature = "EdfFile(path, variant=None)",
        .doc = "An open EDF/EDF+ file.",
        .methods =
            {
                method("signal", signal, "signal($self, idx_or_label, cache_capacity=0)",
                       kSignalDoc),
                method_noargs("signal_labels", signal_labels, "signal_labels($self)",
                              "Labels of all signals in file order, annotation channels "
                              "included."),
                method_noargs("ordinary_signal_indices", ordinary_signal_indices,
                              "ordinary_signal_indices($self)",
                              "Indices of the signals that are not annotation channels."),
                method("find_all_signals", find_all_signals,
                       "find_all_signals($self, label, exact=False)", kFindAllDoc),
                method("annotations_before", annotations_before, "annotations_before($self, t)",
                       "Annotations with onset strictly before `t`.\n"
                       "Uses binary search for efficiency."),
                method("annotations_after", annotations_after, "annotations_after($self, t)",
                       "Annotations with onset >= `t`.\n"
                       "Uses binary search for efficiency."),
                method("annotations_in_range", annotations_in_range,
                       "annotations_in_range($self, start, end)",
                       "Annotations with onset in [start, end).\n"
                       "Uses binary search for efficiency."),
                method("filter_annotations", filter_annotations,
                       "filter_annotations($self, query, regex=False)", kFilterDoc),
                method("annotations_by_text", annotations_by_text,
                       "annotations_by_text($self, text)",
                       "Annotations whose text exactly matches `text` (case-sensitive)."),
                method("read_page", read_page,
                       "read_page($self, start_sec, end_sec, signal_indices=None, "
                       "use_time=False)",
                       kReadPageDoc),
                method("read_page_digital", read_page_digital,
                       "read_page_digital($self, start_sec, end_sec, signal_indices=None, "
                       "use_time=False)",
                       kReadPageDigitalDoc),
                // Group and proxy members (signal_groups, proxy_2d, proxy_3d, ...) are added
                // here when they exist.
                method("write_to", write_to, "write_to($self, path, variant=None)", kWriteToDoc),
                method_noargs("close", close_file, "close($self)",
                              "Release the underlying memory-mapped file. Idempotent."),
                method_noargs("__enter__", enter_context, "__enter__($self)",
                              "Return the file itself."),
                method_positional("__exit__", exit_context, "__exit__($self, *_args)",
                                  "Close the file; an exception of the `with` body propagates."),
            },
        .properties =
            {
                {"closed", closed, "Whether `close()` has been called."},
                {"num_signals", num_signals,
                 "Total number of signals, including annotation channels."},
                {"num_records", num_records, "Number of data records."},
                {"record_duration", record_duration, "Duration of each data record in seconds."},
                {"duration", duration, "Total recording duration in seconds."},
                {"variant", variant, "File variant: \"EDF\", \"EDF+C\", or \"EDF+D\"."},
                {"patient_id", patient_id, "Raw 80-byte patient identification field."},
                {"recording_id", recording_id, "Raw 80-byte recording identification field."},
                {"start_datetime", start_datetime,
                 "Recording start time as `datetime.datetime`, or raw string if anonymized."},
                {"patient_name", patient_name,
                 "Patient name parsed from the identification field, or None."},
                {"patient_code", patient_code, "Hospital patient code, or None."},
                {"patient_sex", patient_sex, "Patient sex: \"M\", \"F\", or None if unknown."},
                {"patient_birthdate", patient_birthdate,
                 "Returns `datetime.date` if parseable, a raw string if anonymized, or `None` if "
                 "absent."},
                {"patient_additional", patient_additional,
                 "Additional patient information, or None."},
                {"admin_code", admin_code, "Hospital administration code, or None."},
                {"technician", technician, "Technician or investigator code, or None."},
                {"equipment", equipment, "Equipment code, or None."},
                {"recording_additional", recording_additional,
                 "Additional recording information, or None."},
                {"annotations", annotations, "All non-timekeeping annotations, sorted by onset."},
                {"warnings", warnings, "Parse warnings accumulated during file open."},
                {"header", header, "Dictionary with basic header fields."},
                {"annotations_ready", annotations_ready,
                 "Whether the background annotation scan has completed."},
                {"scan_progress", scan_progress,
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
