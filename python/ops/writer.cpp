/*
 * Converts Python call arguments for the EDF writer into C++ values: signal descriptions,
 * annotations, sample arrays, a start date and the writer specification. The writer constructor
 * and write_edf both fill a SpecArgs and hand it to build_spec, so they share the same defaults
 * and checks. Sample arrays are first kept as references by arg_arrays and only later turned into
 * spans by contiguous_views, which are valid while those references live. OwnedSamples copies such
 * spans into owned vectors and can give spans back over them. Bad input is reported by raising the
 * matching Python exception as a C++ throw.
 */
#include "ops/writer.hpp"

#include <chrono>
#include <limits>

#include "classes.hpp"
#include "support/numpy.hpp"
#include "support/types.hpp"

namespace velmora::py::ops {

namespace {

// The value is read as 64-bit and then range-checked, so 3000000000 raises OverflowError instead
// of being truncated to a negative int32.
std::int32_t arg_i32(PyObject* value, const char* name) {
    const std::int64_t v = arg_signed(value, name);
    if (v < std::numeric_limits<std::int32_t>::min() ||
        v > std::numeric_limits<std::int32_t>::max())
        raise(PyExc_OverflowError, render("{} out of the 32-bit signed range", name));
    return static_cast<std::int32_t>(v);
}

}  // namespace

WriterSignal writer_signal(PyObject* args, PyObject* kwargs) {
    {
        // The first 7 names, label through samples_per_record, are required. transducer,
        // prefiltering and reserved may be absent, in which case their slots are null.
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
        // Optional fields are assigned only when given, so an absent one keeps the WriterSignal
        // default.
        if (a[7]) s.transducer = arg_str(a[7], "transducer");
        if (a[8]) s.prefiltering = arg_str(a[8], "prefiltering");
        if (a[9]) s.reserved = arg_str(a[9], "reserved");
        return s;
    }
}

namespace {

// A sequence other than str; each item converted by `item`.
template <class F>
void for_each_item(PyObject* value, const char* name, F&& item) {
    // A str is rejected even though Python counts it as a sequence, so a lone string is not taken
    // item by item as characters.
    if (PyUnicode_Check(value) || !PySequence_Check(value))
        arg_type_error(name, render("expected a sequence, got '{}'", Py_TYPE(value)->tp_name));
    const Py_ssize_t size = PySequence_Size(value);
    // PySequence_Size returns -1 with a Python error already set.
    if (size < 0) throw PyErrorSet{};
    for (Py_ssize_t i = 0; i < size; ++i) item(check(PySequence_GetItem(value, i)));
}

}  // namespace

std::vector<WriterSignal> arg_signals(PyObject* value, const char* name, PyTypeObject* type) {
    // A null type is thrown as an error that is already set, before the sequence is looked at.
    if (!type) throw PyErrorSet{};
    std::vector<WriterSignal> out;
    for_each_item(value, name, [&](const Ref& item) {
        // The type must match exactly, so subclasses of the writer signal class are refused.
        if (Py_TYPE(item.get()) != type)
            arg_type_error(name, render("expected WriterSignal items, got '{}'",
                                        Py_TYPE(item.get())->tp_name));
        // push_back builds a vector element of its own, so the result does not depend on the
        // Python items after the call.
        out.push_back(payload<WriterSignal>(item.get()));
    });
    return out;
}

std::vector<Annotation> arg_annotations(PyObject* value, const char* name) {
    PyTypeObject* type = annotation_type();
    if (!type) throw PyErrorSet{};
    std::vector<Annotation> out;
    for_each_item(value, name, [&](const Ref& item) {
        if (Py_TYPE(item.get()) != type)
            arg_type_error(
                name, render("expected Annotation items, got '{}'", Py_TYPE(item.get())->tp_name));
        out.push_back(payload<Annotation>(item.get()));
    });
    return out;
}

// One-dimensional float64 arrays, kept referenced while the call reads them.
std::vector<Ref> arg_arrays(PyObject* value, const char* name) {
    // Dimension, dtype and native byte order are checked here. Contiguity and alignment are left
    // to contiguous_views, which reports them with a message of their own.
    std::vector<Ref> out;
    for_each_item(value, name, [&](Ref item) {
        auto* array = reinterpret_cast<PyArrayObject*>(item.get());
        // The cast pointer is used only after PyArray_Check succeeds, because `||` stops at the
        // first failing test.
        if (!PyArray_Check(item.get()) || PyArray_NDIM(array) != 1 ||
            !PyArray_EquivTypenums(PyArray_TYPE(array), NPY_FLOAT64) ||
            !PyArray_ISNOTSWAPPED(array))
            arg_type_error(name, render("expected 1-D float64 numpy arrays, got '{}'",
                                        Py_TYPE(item.get())->tp_name));
        // Keeping the Ref keeps each array's buffer alive for as long as the returned vector
        // exists.
        out.push_back(std::move(item));
    });
    return out;
}

// The arrays' contents in place; a non-contiguous array raises TypeError "{what} arrays must be
// contiguous: ...".
std::vector<std::span<const double>> contiguous_views(const std::vector<Ref>& arrays,
                                                      const char* what) {
    // Each span points straight into a numpy buffer and is valid only while the matching Ref is
    // held and the array is not resized.
    std::vector<std::span<const double>> views;
    views.reserve(arrays.size());
    for (const Ref& a : arrays) {
        auto* array = reinterpret_cast<PyArrayObject*>(a.get());
        // The doubles are read directly through the span, so an array with gaps or misaligned data
        // is refused.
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

namespace {

// An integer attribute of the start object; nothing when it is missing or does not convert.
template <class T>
std::optional<T> int_attribute(PyObject* obj, const char* attr, bool required) {
    // A missing required attribute keeps its AttributeError, while a missing optional one is
    // cleared and yields nothing.
    Ref value = Ref::steal(PyObject_GetAttrString(obj, attr));
    if (!value) {
        if (required) throw PyErrorSet{};
        PyErr_Clear();
        return std::nullopt;
    }
    // PyNumber_Index accepts only integer-like values, so a month of 1.5 fails and is not rounded.
    Ref index = Ref::steal(PyNumber_Index(value.get()));
    // -1 is a real value unless a Python error is set, so both are checked. An unsigned T also
    // rejects negatives here, for example an hour of -1.
    long long v = index ? PyLong_AsLongLong(index.get()) : -1;
    const bool bad = !index || (v == -1 && PyErr_Occurred()) ||
                     v < static_cast<long long>(std::numeric_limits<T>::min()) ||
                     v > static_cast<long long>(std::numeric_limits<T>::max());
    if (bad) {
        if (required) {
            // A value that converted but is out of range has no error set yet, so it gets
            // OverflowError; conversion errors keep their own exception.
            if (!PyErr_Occurred()) raise(PyExc_OverflowError, render("{} out of range", attr));
            throw PyErrorSet{};
        }
        PyErr_Clear();
        return std::nullopt;
    }
    return static_cast<T>(v);
}

}  // namespace

WriterStart start_of(PyObject* value) {
    WriterStart start;
    // A null or None start gives the default WriterStart.
    if (!value || value == Py_None) return start;
    // Dereferencing is safe because a required attribute throws instead of returning nullopt.
    const auto year = *int_attribute<std::int32_t>(value, "year", true);
    const auto month = *int_attribute<std::uint32_t>(value, "month", true);
    const auto day = *int_attribute<std::uint32_t>(value, "day", true);
    const auto hour = int_attribute<std::uint32_t>(value, "hour", false).value_or(0);
    const auto minute = int_attribute<std::uint32_t>(value, "minute", false).value_or(0);
    const auto second = int_attribute<std::uint32_t>(value, "second", false).value_or(0);
    const auto microsecond = int_attribute<std::uint32_t>(value, "microsecond", false).value_or(0);
    // std::chrono::day and month hold values above 255 unspecified, so day 257 could pass
    // date.ok(). The explicit month and day bounds below catch such values first, and ok() then
    // rejects dates such as February 30.
    const std::chrono::year_month_day date{std::chrono::year(year), std::chrono::month(month),
                                           std::chrono::day(day)};
    // The year is checked too: the calendar's years end at +-32767.
    if (year < -32767 || year > 32767 || month > 12 || day > 31 || !date.ok())
        raise(PyExc_ValueError, "invalid start_datetime: bad date");
    // An optional field that was out of range has already become 0, so only values that are too
    // large are left to reject here.
    if (hour > 23 || minute > 59 || second > 59 || microsecond > 999999)
        raise(PyExc_ValueError, "invalid start_datetime: bad time");
    start.date = date;
    // For 13:05:09 this is 13*3600 + 5*60 + 9 = 47109 seconds, and 250 microseconds become 250000
    // nanoseconds.
    start.time_of_day = std::chrono::seconds(hour * 3600 + minute * 60 + second);
    start.nanoseconds = microsecond * 1000;
    return start;
}

namespace {

// The converted arguments every writer entry shares.
struct SpecArgs {
    std::string_view variant;
    double record_duration = 1;
    std::vector<WriterSignal> signals;
    // The start object is borrowed from the call's arguments and converted only in build_spec, by
    // start_of.
    PyObject* start_datetime = nullptr;
    std::optional<std::string_view> patient_id;
    std::optional<std::string_view> recording_id;
    std::optional<std::uint64_t> annotation_bytes_per_record;
};

// parse_variant runs before start_of, so a bad variant is reported ahead of a bad start date.
WriterSpec build_spec(SpecArgs a) {
    WriterSpec spec;
    spec.variant = parse_variant(a.variant);
    // When patient_id is not given it becomes "X X X X", and a missing recording_id becomes
    // "Startdate X X X X".
    spec.patient_id = a.patient_id ? std::string(*a.patient_id) : std::string("X X X X");
    spec.recording_id =
        a.recording_id ? std::string(*a.recording_id) : std::string("Startdate X X X X");
    spec.start_datetime = start_of(a.start_datetime);
    spec.record_duration_secs = a.record_duration;
    spec.signals = std::move(a.signals);
    spec.annotation_bytes_per_record = a.annotation_bytes_per_record;
    return spec;
}

}  // namespace

// Keyword-only parameters follow `positional` leading ones.
void limit_positional(const char* function, Py_ssize_t nargs, Py_ssize_t positional) {
    // For example, write_edf(p, v) has nargs 2 against a positional limit of 1 and raises
    // "write_edf() takes at most 1 positional argument (2 given)".
    if (nargs > positional)
        raise(PyExc_TypeError, render("{}() takes at most {} positional argument ({} given)",
                                      function, positional, nargs));
}

// The eight slots arrive already bound by the caller, in the order path, variant, record_duration,
// signals, start_datetime, patient_id, recording_id and annotation_bytes_per_record.
WriterArgs WriterArgs::parse(const std::array<PyObject*, 8>& a, PyTypeObject* signal_type) {
    std::string path(arg_path(a[0], "path"));
    SpecArgs s;
    s.variant = arg_str(a[1], "variant");
    s.record_duration = arg_float(a[2], "record_duration");
    s.signals = arg_signals(a[3], "signals", signal_type);
    s.start_datetime = a[4];
    s.patient_id = arg_optional(a[5], "patient_id", arg_str);
    s.recording_id = arg_optional(a[6], "recording_id", arg_str);
    s.annotation_bytes_per_record = arg_optional(a[7], "annotation_bytes_per_record", arg_unsigned);
    return {std::move(path), build_spec(std::move(s))};
}

WriteEdfArgs WriteEdfArgs::parse(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                                 PyTypeObject* signal_type) {
    // The first five names, path through data, are required. Everything after path must be passed
    // by keyword because of limit_positional below.
    static constexpr Signature<10> sig{
        "write_edf",
        {"path", "variant", "record_duration", "signals", "data", "annotations", "start_datetime",
         "patient_id", "recording_id", "annotation_bytes_per_record"},
        5};
    // PyVectorcall_NARGS strips the vectorcall offset flag for this count, while bind receives the
    // raw nargs.
    limit_positional("write_edf", PyVectorcall_NARGS(nargs), 1);
    auto a = bind(sig, args, nargs, kwnames);
    WriteEdfArgs out;
    std::string path(arg_path(a[0], "path"));
    SpecArgs s;
    s.variant = arg_str(a[1], "variant");
    s.record_duration = arg_float(a[2], "record_duration");
    s.signals = arg_signals(a[3], "signals", signal_type);
    // The data arrays are converted before the spec is built, so a bad array is reported ahead of
    // a bad variant or start date.
    out.arrays = arg_arrays(a[4], "data");
    out.annotations = arg_optional(a[5], "annotations", arg_annotations);
    s.start_datetime = a[6];
    s.patient_id = arg_optional(a[7], "patient_id", arg_str);
    s.recording_id = arg_optional(a[8], "recording_id", arg_str);
    s.annotation_bytes_per_record = arg_optional(a[9], "annotation_bytes_per_record", arg_unsigned);
    out.writer = {std::move(path), build_spec(std::move(s))};
    return out;
}

RecordArgs RecordArgs::parse(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    // Only `physical` is required; annotations and onset stay empty when they are absent.
    static constexpr Signature<3> sig{"write_record", {"physical", "annotations", "onset"}, 1};
    auto [physical_arg, annotations_arg, onset_arg] = bind(sig, args, nargs, kwnames);
    RecordArgs out;
    out.arrays = arg_arrays(physical_arg, "physical");
    out.annotations = arg_optional(annotations_arg, "annotations", arg_annotations);
    out.onset = arg_optional(onset_arg, "onset", arg_float);
    return out;
}

OwnedSamples OwnedSamples::copy(std::span<const std::span<const double>> views) {
    OwnedSamples out;
    out.values.reserve(views.size());
    // Each span's doubles are copied into a vector of their own, so the copy no longer depends on
    // the arrays the spans came from.
    for (std::span<const double> v : views) out.values.emplace_back(v.begin(), v.end());
    return out;
}

std::vector<std::span<const double>> OwnedSamples::views() const {
    // The returned spans point into `values` and become invalid if `values` is changed or
    // destroyed.
    return {values.begin(), values.end()};
}

Annotation annotation_argument(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static constexpr Signature<1> sig{"add_annotation", {"annotation"}, 1};
    auto [annotation_arg] = bind(sig, args, nargs, kwnames);
    PyTypeObject* type = annotation_type();
    if (!type) throw PyErrorSet{};
    // As with the sequence items, the type must match exactly, so a subclass of Annotation is
    // refused.
    if (Py_TYPE(annotation_arg) != type)
        arg_type_error("annotation", render("expected an Annotation, got '{}'",
                                            Py_TYPE(annotation_arg)->tp_name));
    return payload<Annotation>(annotation_arg);
}

}  // namespace velmora::py::ops
