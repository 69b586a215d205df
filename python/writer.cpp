// Writing from Python: WriterSignal (one signal's description), EdfWriter (the streaming writer
// as a context manager) and write_edf (a whole file in one call). Sample arrays are read in
// place for the duration of a call, never copied.
#include <chrono>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "classes.hpp"
#include "support/args.hpp"
#include "support/holds.hpp"
#include "support/numpy.hpp"
#include "support/repr.hpp"
#include "support/types.hpp"
#include "support/values.hpp"
#include "velmora/writer.hpp"

namespace velmora::py {

namespace {

using PyWriterSignal = WriterSignal;

struct PyEdfWriter {
    explicit PyEdfWriter(EdfWriter w) : writer(std::move(w)) {}
    Holds holds;
    std::optional<EdfWriter> writer;  // empty once finished
};

std::int32_t arg_i32(PyObject* value, const char* name) {
    const std::int64_t v = arg_signed(value, name);
    if (v < std::numeric_limits<std::int32_t>::min() ||
        v > std::numeric_limits<std::int32_t>::max())
        raise(PyExc_OverflowError, render("{} out of the 32-bit signed range", name));
    return static_cast<std::int32_t>(v);
}

// ---- WriterSignal ---------------------------------------------------------------------------

PyObject* construct_signal(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return guard([&] {
        static constexpr Signature<10> sig{
            "WriterSignal",
            {"label", "physical_dimension", "physical_min", "physical_max", "digital_min",
             "digital_max", "samples_per_record", "transducer", "prefiltering", "reserved"},
            7};
        auto a = bind(sig, args, kwargs);
        WriterSignal s;
        s.label = arg_str(a[0], "label");
        s.physical_dimension = arg_str(a[1], "physical_dimension");
        s.physical_min = arg_float(a[2], "physical_min");
        s.physical_max = arg_float(a[3], "physical_max");
        s.digital_min = arg_i32(a[4], "digital_min");
        s.digital_max = arg_i32(a[5], "digital_max");
        s.samples_per_record = arg_unsigned(a[6], "samples_per_record");
        if (a[7]) s.transducer = arg_str(a[7], "transducer");
        if (a[8]) s.prefiltering = arg_str(a[8], "prefiltering");
        if (a[9]) s.reserved = arg_str(a[9], "reserved");
        return make_object<PyWriterSignal>(type, std::move(s));
    });
}

PyObject* signal_repr(PyObject* self) {
    return guard([&] {
        const WriterSignal& s = payload<PyWriterSignal>(self);
        std::string out =
            "WriterSignal(label=" + repr_quoted(s.label) +
            ", samples_per_record=" + std::to_string(s.samples_per_record) + ", range_phys=[" +
            repr_number(s.physical_min) + ", " + repr_number(s.physical_max) + "], range_dig=[" +
            std::to_string(s.digital_min) + ", " + std::to_string(s.digital_max) + "])";
        return check(repr_result(out));
    });
}

ClassSpec writer_signal_spec() {
    return {
        .name = "builtins.WriterSignal",
        .basicsize = box_size<PyWriterSignal>(),
        .signature =
            "WriterSignal(label, physical_dimension, physical_min, physical_max, digital_min, "
            "digital_max, samples_per_record, transducer=..., prefiltering=..., reserved=...)",
        .doc =
            "Per-signal description used by [`EdfWriter`] and [`write_edf`].\n"
            "\n"
            "`physical_min`/`physical_max` define the unit range. `digital_min`/`digital_max`\n"
            "define the integer range used in the binary file (16-bit for EDF, 24-bit for "
            "BDF).",
        .methods = {},
        .properties = {},
        .slots =
            {
                {Py_tp_new, reinterpret_cast<void*>(construct_signal)},
                {Py_tp_dealloc, reinterpret_cast<void*>(dealloc<PyWriterSignal>)},
                {Py_tp_repr, reinterpret_cast<void*>(signal_repr)},
            },
    };
}

// ---- conversions shared by EdfWriter and write_edf ------------------------------------------

// A sequence other than str; each item converted by `item`.
template <class F>
void for_each_item(PyObject* value, const char* name, F&& item) {
    if (PyUnicode_Check(value) || !PySequence_Check(value))
        arg_type_error(name, render("expected a sequence, got '{}'", Py_TYPE(value)->tp_name));
    const Py_ssize_t size = PySequence_Size(value);
    if (size < 0) throw PyErrorSet{};
    for (Py_ssize_t i = 0; i < size; ++i) item(check(PySequence_GetItem(value, i)));
}

std::vector<WriterSignal> arg_signals(PyObject* value, const char* name) {
    PyTypeObject* type = writer_signal_type();
    if (!type) throw PyErrorSet{};
    std::vector<WriterSignal> out;
    for_each_item(value, name, [&](Ref item) {
        if (Py_TYPE(item.get()) != type)
            arg_type_error(name, render("expected WriterSignal items, got '{}'",
                                        Py_TYPE(item.get())->tp_name));
        out.push_back(payload<PyWriterSignal>(item.get()));
    });
    return out;
}

std::vector<Annotation> arg_annotations(PyObject* value, const char* name) {
    PyTypeObject* type = annotation_type();
    if (!type) throw PyErrorSet{};
    std::vector<Annotation> out;
    for_each_item(value, name, [&](Ref item) {
        if (Py_TYPE(item.get()) != type)
            arg_type_error(
                name, render("expected Annotation items, got '{}'", Py_TYPE(item.get())->tp_name));
        out.push_back(payload<Annotation>(item.get()));
    });
    return out;
}

// One-dimensional float64 arrays, kept referenced while the call reads them.
std::vector<Ref> arg_arrays(PyObject* value, const char* name) {
    std::vector<Ref> out;
    for_each_item(value, name, [&](Ref item) {
        auto* array = reinterpret_cast<PyArrayObject*>(item.get());
        if (!PyArray_Check(item.get()) || PyArray_NDIM(array) != 1 ||
            !PyArray_EquivTypenums(PyArray_TYPE(array), NPY_FLOAT64) ||
            !PyArray_ISNOTSWAPPED(array))
            arg_type_error(name, render("expected 1-D float64 numpy arrays, got '{}'",
                                        Py_TYPE(item.get())->tp_name));
        out.push_back(std::move(item));
    });
    return out;
}

// The arrays' contents in place; a non-contiguous array raises TypeError "{what} arrays must be
// contiguous: ...".
std::vector<std::span<const double>> contiguous_views(const std::vector<Ref>& arrays,
                                                      const char* what) {
    std::vector<std::span<const double>> views;
    views.reserve(arrays.size());
    for (const Ref& a : arrays) {
        auto* array = reinterpret_cast<PyArrayObject*>(a.get());
        if (!PyArray_IS_C_CONTIGUOUS(array) || !PyArray_ISALIGNED(array))
            raise(PyExc_TypeError,
                  render("{} arrays must be contiguous: The given array is not contiguous or is "
                         "misaligned.",
                         what));
        views.emplace_back(static_cast<const double*>(PyArray_DATA(array)),
                           static_cast<std::size_t>(PyArray_SIZE(array)));
    }
    return views;
}

// An integer attribute of the start object; nothing when it is missing or does not convert.
template <class T>
std::optional<T> int_attribute(PyObject* obj, const char* attr, bool required) {
    Ref value = Ref::steal(PyObject_GetAttrString(obj, attr));
    if (!value) {
        if (required) throw PyErrorSet{};
        PyErr_Clear();
        return std::nullopt;
    }
    Ref index = Ref::steal(PyNumber_Index(value.get()));
    long long v = index ? PyLong_AsLongLong(index.get()) : -1;
    const bool bad = !index || (v == -1 && PyErr_Occurred()) ||
                     v < static_cast<long long>(std::numeric_limits<T>::min()) ||
                     v > static_cast<long long>(std::numeric_limits<T>::max());
    if (bad) {
        if (required) {
            if (!PyErr_Occurred()) raise(PyExc_OverflowError, render("{} out of range", attr));
            throw PyErrorSet{};
        }
        PyErr_Clear();
        return std::nullopt;
    }
    return static_cast<T>(v);
}

WriterStart start_of(PyObject* value) {
    WriterStart start;
    if (!value || value == Py_None) return start;
    const auto year = *int_attribute<std::int32_t>(value, "year", true);
    const auto month = *int_attribute<std::uint32_t>(value, "month", true);
    const auto day = *int_attribute<std::uint32_t>(value, "day", true);
    const auto hour = int_attribute<std::uint32_t>(value, "hour", false).value_or(0);
    const auto minute = int_attribute<std::uint32_t>(value, "minute", false).value_or(0);
    const auto second = int_attribute<std::uint32_t>(value, "second", false).value_or(0);
    const std::chrono::year_month_day date{std::chrono::year(year), std::chrono::month(month),
                                           std::chrono::day(day)};
    // The year is checked too: the calendar's years end at +-32767.
    if (year < -32767 || year > 32767 || month > 12 || day > 31 || !date.ok())
        raise(PyExc_ValueError, "invalid start_datetime: bad date");
    if (hour > 23 || minute > 59 || second > 59)
        raise(PyExc_ValueError, "invalid start_datetime: bad time");
    start.date = date;
    start.time_of_day = std::chrono::seconds(hour * 3600 + minute * 60 + second);
    return start;
}

// The converted arguments every writer entry shares.
struct SpecArgs {
    std::string_view variant;
    double record_duration = 1;
    std::vector<WriterSignal> signals;
    PyObject* start_datetime = nullptr;
    std::optional<std::string_view> patient_id;
    std::optional<std::string_view> recording_id;
    std::optional<std::uint64_t> annotation_bytes_per_record;
};

WriterSpec build_spec(SpecArgs a) {
    WriterSpec spec;
    spec.variant = parse_variant(a.variant);
    spec.patient_id = a.patient_id ? std::string(*a.patient_id) : std::string("X X X X");
    spec.recording_id =
        a.recording_id ? std::string(*a.recording_id) : std::string("Startdate X X X X");
    spec.start_datetime = start_of(a.start_datetime);
    spec.record_duration_secs = a.record_duration;
    spec.signals = std::move(a.signals);
    spec.annotation_bytes_per_record = a.annotation_bytes_per_record;
    return spec;
}

// Keyword-only parameters follow `positional` leading ones.
void limit_positional(const char* function, Py_ssize_t nargs, Py_ssize_t positional) {
    if (nargs > positional)
        raise(PyExc_TypeError, render("{}() takes at most {} positional argument ({} given)",
                                      function, positional, nargs));
}

// ---- EdfWriter ------------------------------------------------------------------------------

PyEdfWriter& writer_object(PyObject* self) {
    return payload<PyEdfWriter>(self);
}

PyObject* construct_writer(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return guard([&] {
        static constexpr Signature<8> sig{
            "EdfWriter",
            {"path", "variant", "record_duration", "signals", "start_datetime", "patient_id",
             "recording_id", "annotation_bytes_per_record"},
            4};
        limit_positional("EdfWriter", PyTuple_GET_SIZE(args), 1);
        auto a = bind(sig, args, kwargs);
        std::string path(arg_str(a[0], "path"));
        SpecArgs s;
        s.variant = arg_str(a[1], "variant");
        s.record_duration = arg_float(a[2], "record_duration");
        s.signals = arg_signals(a[3], "signals");
        s.start_datetime = a[4];
        s.patient_id = arg_optional(a[5], "patient_id", arg_str);
        s.recording_id = arg_optional(a[6], "recording_id", arg_str);
        s.annotation_bytes_per_record =
            arg_optional(a[7], "annotation_bytes_per_record", arg_unsigned);
        WriterSpec spec = build_spec(std::move(s));
        return make_object<PyEdfWriter>(type, unwrap(EdfWriter::create(path, std::move(spec))));
    });
}

PyObject* write_record(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guard([&] {
        static constexpr Signature<2> sig{"write_record", {"physical", "annotations"}, 1};
        auto [physical_arg, annotations_arg] = bind(sig, args, nargs, kwnames);
        std::vector<Ref> arrays = arg_arrays(physical_arg, "physical");
        std::optional<std::vector<Annotation>> annotations =
            arg_optional(annotations_arg, "annotations", arg_annotations);
        PyEdfWriter& o = writer_object(self);
        ExclusiveHold hold(o.holds);
        if (!o.writer) raise(PyExc_ValueError, "EdfWriter has been finished");
        std::vector<std::span<const double>> views = contiguous_views(arrays, "physical");
        std::span<const Annotation> list;
        if (annotations) list = *annotations;
        unwrap(o.writer->write_record_with_annotations(views, list));
        return none();
    });
}

PyObject* add_annotation(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                         PyObject* kwnames) {
    return guard([&] {
        static constexpr Signature<1> sig{"add_annotation", {"annotation"}, 1};
        auto [annotation_arg] = bind(sig, args, nargs, kwnames);
        PyTypeObject* type = annotation_type();
        if (!type) throw PyErrorSet{};
        if (Py_TYPE(annotation_arg) != type)
            arg_type_error("annotation", render("expected an Annotation, got '{}'",
                                                Py_TYPE(annotation_arg)->tp_name));
        Annotation annotation = payload<Annotation>(annotation_arg);
        PyEdfWriter& o = writer_object(self);
        ExclusiveHold hold(o.holds);
        if (!o.writer) raise(PyExc_ValueError, "EdfWriter has been finished");
        o.writer->add_annotation(std::move(annotation));
        return none();
    });
}

PyObject* finish(PyObject* self, PyObject*) {
    return guard([&] {
        PyEdfWriter& o = writer_object(self);
        ExclusiveHold hold(o.holds);
        if (!o.writer) return none();
        // Emptied first: the writer is finished even when finishing fails.
        EdfWriter writer = std::move(*o.writer);
        o.writer.reset();
        unwrap(EdfWriter::finish(std::move(writer)));
        return none();
    });
}

PyObject* enter_writer(PyObject* self, PyObject*) {
    return guard([&] {
        SharedHold hold(writer_object(self).holds);
        return Ref::borrow(self);
    });
}

PyObject* exit_writer(PyObject* self, PyObject* const*, Py_ssize_t) {
    return finish(self, nullptr);
}

PyObject* writer_repr(PyObject* self) {
    return guard([&] {
        PyEdfWriter& o = writer_object(self);
        SharedHold hold(o.holds);
        return check(repr_result(o.writer ? "EdfWriter(open)" : "EdfWriter(finished)"));
    });
}

ClassSpec edf_writer_spec() {
    return {
        .name = "builtins.EdfWriter",
        .basicsize = box_size<PyEdfWriter>(),
        .signature =
            "EdfWriter(path, *, variant, record_duration, signals, start_datetime=None, "
            "patient_id=None, recording_id=None, annotation_bytes_per_record=None)",
        .doc =
            "Streaming EDF/BDF writer.\n"
            "\n"
            "Use as a context manager (`with velmora.EdfWriter(...) as w:`) or call\n"
            "`.finish()` explicitly. `__exit__` calls `finish()` automatically.",
        .methods =
            {
                method("write_record", write_record,
                       "write_record($self, physical, annotations=None)",
                       "Write one data record from physical (float) values.\n"
                       "\n"
                       "`physical` is a list of 1D float64 numpy arrays (one per user signal),\n"
                       "each of length `samples_per_record`. `annotations` is an optional list\n"
                       "of annotations to embed in this record's annotation channel (only valid\n"
                       "for `+C`/`+D` variants)."),
                method("add_annotation", add_annotation, "add_annotation($self, annotation)",
                       "Queue an annotation to be embedded in the next written record."),
                method_noargs("finish", finish, "finish($self)",
                              "Finalize the file: flush buffers and patch `num_records` in the "
                              "header.\n"
                              "After calling, the writer is no longer usable."),
                method_noargs("__enter__", enter_writer, "__enter__($self)", nullptr),
                method_positional("__exit__", exit_writer, "__exit__($self, *_args)", nullptr),
            },
        .properties = {},
        .slots =
            {
                {Py_tp_new, reinterpret_cast<void*>(construct_writer)},
                {Py_tp_dealloc, reinterpret_cast<void*>(dealloc<PyEdfWriter>)},
                {Py_tp_repr, reinterpret_cast<void*>(writer_repr)},
            },
    };
}

// ---- write_edf ------------------------------------------------------------------------------

PyObject* write_edf_function(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                             PyObject* kwnames) {
    return guard([&] {
        static constexpr Signature<10> sig{
            "write_edf",
            {"path", "variant", "record_duration", "signals", "data", "annotations",
             "start_datetime", "patient_id", "recording_id", "annotation_bytes_per_record"},
            5};
        limit_positional("write_edf", PyVectorcall_NARGS(nargs), 1);
        auto a = bind(sig, args, nargs, kwnames);
        std::string path(arg_str(a[0], "path"));
        SpecArgs s;
        s.variant = arg_str(a[1], "variant");
        s.record_duration = arg_float(a[2], "record_duration");
        s.signals = arg_signals(a[3], "signals");
        std::vector<Ref> arrays = arg_arrays(a[4], "data");
        std::optional<std::vector<Annotation>> annotations =
            arg_optional(a[5], "annotations", arg_annotations);
        s.start_datetime = a[6];
        s.patient_id = arg_optional(a[7], "patient_id", arg_str);
        s.recording_id = arg_optional(a[8], "recording_id", arg_str);
        s.annotation_bytes_per_record =
            arg_optional(a[9], "annotation_bytes_per_record", arg_unsigned);
        WriterSpec spec = build_spec(std::move(s));
        std::vector<std::span<const double>> views = contiguous_views(arrays, "data");
        std::span<const Annotation> list;
        if (annotations) list = *annotations;
        unwrap(write_edf(path, std::move(spec), views, list));
        return none();
    });
}

}  // namespace

PyTypeObject* writer_signal_type() {
    static std::atomic<PyTypeObject*> type{nullptr};
    return cached_class(type, writer_signal_spec);
}

PyTypeObject* edf_writer_type() {
    static std::atomic<PyTypeObject*> type{nullptr};
    return cached_class(type, edf_writer_spec);
}

PyMethodDef* write_edf_def() {
    static PyMethodDef* def = function_def(
        method("write_edf", write_edf_function,
               "write_edf(path, *, variant, record_duration, signals, data, annotations=None, "
               "start_datetime=None, patient_id=None, recording_id=None, "
               "annotation_bytes_per_record=None)",
               "Write a complete EDF/BDF file in one call.\n"
               "\n"
               "`data` is a list of 1D float64 numpy arrays, one per user signal. Each\n"
               "array's length must be `num_records * samples_per_record` and consistent\n"
               "across signals."));
    return def;
}

}  // namespace velmora::py
