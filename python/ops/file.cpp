/*
 * Turns an open EDF file and its operations into Python values. Property functions read the file
 * and build a Ref directly. Query structs first parse vectorcall arguments into plain C++ fields
 * through bind, then apply them to the file. Read structs split into run(), which returns a Result
 * and touches no Python object, and convert(), which builds lists, dicts or arrays from the
 * result. Dates go through the datetime C API, loaded on first use. write_to arguments are kept as
 * Python keys until resolve() maps signal labels to indices of a given file.
 */
#define PY_SSIZE_T_CLEAN
#include <Python.h>
// After Python.h, which it needs.
#include <datetime.h>

#include "ops/file.hpp"

#include <chrono>
#include <type_traits>

#include "classes.hpp"
#include "ops/writer.hpp"
#include "support/arrays.hpp"
#include "support/values.hpp"
#include "velmora/base/result.hpp"

namespace velmora::py::ops {

namespace {

// PyDateTimeAPI stays null until PyDateTime_IMPORT succeeds, so the second test catches a failed
// import. That failure is rethrown as PyErrorSet with the Python error already set.
void import_datetime() {
    if (!PyDateTimeAPI) PyDateTime_IMPORT;
    if (!PyDateTimeAPI) throw PyErrorSet{};
}

// Each chrono field goes through its unsigned conversion first, because month and day convert only
// to unsigned.
Ref to_date(const std::chrono::year_month_day& d) {
    import_datetime();
    return check(PyDate_FromDate(static_cast<int>(d.year()), static_cast<int>(unsigned(d.month())),
                                 static_cast<int>(unsigned(d.day()))));
}

// hh_mm_ss splits the seconds since midnight; for example, 45296 s gives 12, 34 and 56.
// Microseconds stay 0 because this value has whole seconds only.
Ref to_datetime(const StartDateTime& start) {
    import_datetime();
    std::chrono::hh_mm_ss<std::chrono::seconds> t(start.time_of_day);
    const auto& d = start.date;
    return check(PyDateTime_FromDateAndTime(
        static_cast<int>(d.year()), static_cast<int>(unsigned(d.month())),
        static_cast<int>(unsigned(d.day())), static_cast<int>(t.hours().count()),
        static_cast<int>(t.minutes().count()), static_cast<int>(t.seconds().count()), 0));
}

// Three outcomes: an absent field gives None, a parsed one gives a datetime.date, and an unparsed
// one gives its raw string unchanged.
Ref maybe_date_value(const std::optional<MaybeDate>& date) {
    if (!date) return none();
    if (const auto* parsed = std::get_if<std::chrono::year_month_day>(&*date))
        return to_date(*parsed);
    return to_py(std::get<std::string>(*date));
}

}  // namespace

// ---- values of the open file ---------------------------------------------------------------

Ref num_signals(const EdfFile& f) {
    return to_py(f.header().num_signals);
}
Ref num_records(const EdfFile& f) {
    return to_py(f.num_records());
}
Ref record_duration(const EdfFile& f) {
    return to_py(f.header().record_duration);
}
Ref duration(const EdfFile& f) {
    return to_py(f.duration());
}
Ref variant(const EdfFile& f) {
    return to_py(variant_name(f.header().variant));
}
Ref patient_id(const EdfFile& f) {
    return to_py(f.header().patient_id);
}
Ref recording_id(const EdfFile& f) {
    return to_py(f.header().recording_id);
}
namespace {
// A datetime, or the header's raw "date time" text when it cannot be read as one.
Ref start_value(const MaybeDateTime& start) {
    // When the header could not be parsed, the raw date and time texts are joined with one space
    // and returned as a str.
    if (const auto* parsed = std::get_if<StartDateTime>(&start)) return to_datetime(*parsed);
    const auto& raw = std::get<RawDateTime>(start);
    return to_py(raw.date + " " + raw.time);
}
}  // namespace
Ref start_datetime(const EdfFile& f) {
    return start_value(f.header().start_datetime);
}
// For a start that could not be parsed, this returns the same raw string as start_datetime.
Ref start_datetime_precise(const EdfFile& f) {
    const MaybeDateTime& start = f.header().start_datetime;
    const auto* parsed = std::get_if<StartDateTime>(&start);
    if (!parsed) return start_datetime(f);
    using namespace std::chrono;
    // To the microsecond, which is what datetime holds.
    const auto offset = microseconds(std::llround(f.start_offset() * 1e6));
    // Adding microseconds promotes the whole sum to microsecond precision, so the sub-second
    // offset survives. For example, 23:59:59 plus an offset of 1.5 s becomes the next day at
    // 00:00:00.500000.
    const auto t = sys_days(parsed->date) + parsed->time_of_day + offset;
    // floor, not truncation, keeps the remainder non-negative for instants before 1970. With
    // truncation, 1969-12-31 12:00 would land on 1970-01-01 with a negative time of day.
    const sys_days day = floor<days>(t);
    const hh_mm_ss<microseconds> time(duration_cast<microseconds>(t - day));
    const year_month_day d(day);
    // Needed here as well, because this path builds its datetime without going through
    // to_datetime.
    import_datetime();
    return check(PyDateTime_FromDateAndTime(
        static_cast<int>(d.year()), static_cast<int>(unsigned(d.month())),
        static_cast<int>(unsigned(d.day())), static_cast<int>(time.hours().count()),
        static_cast<int>(time.minutes().count()), static_cast<int>(time.seconds().count()),
        static_cast<int>(time.subseconds().count())));
}
Ref patient_name(const EdfFile& f) {
    return to_py(f.header().patient.name);
}
Ref patient_code(const EdfFile& f) {
    return to_py(f.header().patient.code);
}
Ref patient_sex(const EdfFile& f) {
    // An absent value gives None; any value other than Male gives "F".
    const std::optional<Sex>& sex = f.header().patient.sex;
    if (!sex) return none();
    return to_py(*sex == Sex::Male ? "M" : "F");
}
Ref patient_birthdate(const EdfFile& f) {
    return maybe_date_value(f.header().patient.birthdate);
}
Ref patient_additional(const EdfFile& f) {
    return to_py(f.header().patient.additional);
}
Ref admin_code(const EdfFile& f) {
    return to_py(f.header().recording.admin_code);
}
Ref technician(const EdfFile& f) {
    return to_py(f.header().recording.technician);
}
Ref equipment(const EdfFile& f) {
    return to_py(f.header().recording.equipment);
}
Ref recording_additional(const EdfFile& f) {
    return to_py(f.header().recording.additional);
}
Ref annotations(const EdfFile& f) {
    return annotation_list(f.annotations());
}
Ref warnings(const EdfFile& f) {
    return list_of_values(f.warnings());
}
// num_records and duration come from the file object, not from the header struct. The other six
// keys come from the header.
Ref header(const EdfFile& f) {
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
}
Ref annotations_ready(const EdfFile& f) {
    return to_py(f.annotations_ready());
}
Ref scan_progress(const EdfFile& f) {
    // Returned as a 2-tuple (scanned, total).
    auto [scanned, total] = f.scan_progress();
    return tuple_of(scanned, total);
}
Ref signal_labels(const EdfFile& f) {
    return list_of_values(f.signal_labels());
}
Ref ordinary_signal_indices(const EdfFile& f) {
    return list_of_values(f.ordinary_signal_indices());
}

// Each SignalGroup in the returned vector is moved into its own Python object.
Ref signal_groups(const EdfFile& f) {
    return list_of(f.signal_groups(),
                   [](SignalGroup& g) { return new_signal_group(std::move(g)); });
}

// ---- queries with arguments ----------------------------------------------------------------

AnnotationsBefore AnnotationsBefore::parse(Args args, Py_ssize_t nargs, PyObject* kwnames) {
    // bind returns one PyObject* per name. An optional name left unsupplied comes back null, which
    // is why parsers below test it before converting.
    static constexpr Signature<1> sig{"annotations_before", {"t"}, 1};
    auto [t] = bind(sig, args, nargs, kwnames);
    return {arg_float(t, "t")};
}
Ref AnnotationsBefore::apply(const EdfFile& f) const {
    return annotation_list(f.annotations_before(t));
}

AnnotationsAfter AnnotationsAfter::parse(Args args, Py_ssize_t nargs, PyObject* kwnames) {
    static constexpr Signature<1> sig{"annotations_after", {"t"}, 1};
    auto [t] = bind(sig, args, nargs, kwnames);
    return {arg_float(t, "t")};
}
Ref AnnotationsAfter::apply(const EdfFile& f) const {
    return annotation_list(f.annotations_after(t));
}

AnnotationsInRange AnnotationsInRange::parse(Args args, Py_ssize_t nargs, PyObject* kwnames) {
    static constexpr Signature<2> sig{"annotations_in_range", {"start", "end"}, 2};
    auto [start, end] = bind(sig, args, nargs, kwnames);
    double s = arg_float(start, "start");
    return {s, arg_float(end, "end")};
}
Ref AnnotationsInRange::apply(const EdfFile& f) const {
    return annotation_list(f.annotations_in_range(start, end));
}

FilterAnnotations FilterAnnotations::parse(Args args, Py_ssize_t nargs, PyObject* kwnames) {
    static constexpr Signature<2> sig{"filter_annotations", {"query", "regex"}, 1};
    auto [query, regex] = bind(sig, args, nargs, kwnames);
    // Copied into an owned string, because arg_str returns a view into the Python object's buffer.
    std::string q(arg_str(query, "query"));
    // regex defaults to false when absent.
    return {std::move(q), regex ? arg_bool(regex, "regex") : false};
}
Ref FilterAnnotations::apply(const EdfFile& f) const {
    // filter_annotations can fail, for example on a pattern that does not compile. unwrap turns
    // that failure into a raised exception.
    return annotation_list(unwrap(f.filter_annotations(query, regex)));
}

AnnotationsByText AnnotationsByText::parse(Args args, Py_ssize_t nargs, PyObject* kwnames) {
    static constexpr Signature<1> sig{"annotations_by_text", {"text"}, 1};
    auto [text] = bind(sig, args, nargs, kwnames);
    return {std::string(arg_str(text, "text"))};
}
Ref AnnotationsByText::apply(const EdfFile& f) const {
    return annotation_list(f.annotations_by_text(text));
}

// cache_capacity defaults to 0. The key is tried as an unsigned integer first and then as a str;
// anything else raises TypeError, so exactly one of index or label ends up set.
SelectSignal SelectSignal::parse(Args args, Py_ssize_t nargs, PyObject* kwnames) {
    static constexpr Signature<2> sig{"signal", {"idx_or_label", "cache_capacity"}, 1};
    auto [key, capacity_arg] = bind(sig, args, nargs, kwnames);
    SelectSignal out;
    out.capacity = capacity_arg ? arg_unsigned(capacity_arg, "cache_capacity") : 0;
    out.index = try_unsigned(key);
    if (!out.index) {
        std::optional<std::string_view> label = try_str(key);
        if (!label) raise(PyExc_TypeError, "signal() argument must be int or str");
        out.label = std::string(*label);
    }
    return out;
}
// Errors from the index or label lookup are raised through unwrap. with_cache is applied to every
// proxy, so a capacity of 0 is passed through as well.
SignalProxy SelectSignal::proxy(const EdfFile& f) const {
    SignalProxy p = index ? unwrap(f.signal(*index)) : unwrap(f.signal_by_label(label));
    p.with_cache(capacity);
    return p;
}

SignalGroupOf SignalGroupOf::parse(Args args, Py_ssize_t nargs, PyObject* kwnames) {
    static constexpr Signature<1> sig{"signal_group", {"indices"}, 1};
    auto [indices] = bind(sig, args, nargs, kwnames);
    return {arg_unsigned_list(indices, "indices")};
}
Ref SignalGroupOf::apply(const EdfFile& f) const {
    return new_signal_group(unwrap(f.signal_group(indices)));
}

FindAllSignals FindAllSignals::parse(Args args, Py_ssize_t nargs, PyObject* kwnames) {
    static constexpr Signature<2> sig{"find_all_signals", {"label", "exact"}, 1};
    auto [label, exact] = bind(sig, args, nargs, kwnames);
    // exact defaults to false when absent.
    std::string l(arg_str(label, "label"));
    return {std::move(l), exact ? arg_bool(exact, "exact") : false};
}
std::vector<std::size_t> FindAllSignals::indices(const EdfFile& f) const {
    return f.find_all_signals(label, exact);
}

// ---- reads -----------------------------------------------------------------------------

OpenFile OpenFile::parse(const char* function, PyObject* path_arg, PyObject* variant_arg) {
    (void)function;
    // variant stays empty when the argument is absent, and parse_variant converts it only when a
    // text is given.
    OpenFile out;
    out.source = arg_source(path_arg, "path");
    if (auto text = arg_optional(variant_arg, "variant", arg_str))
        out.variant = parse_variant(*text);
    return out;
}
// Calls no Python API and uses only the parsed source and variant.
Result<FileRef> OpenFile::run() const {
    return source.open(variant);
}

Inspect Inspect::parse(Args args, Py_ssize_t nargs, PyObject* kwnames) {
    static constexpr Signature<1> sig{"inspect", {"path"}, 1};
    auto [path] = bind(sig, args, nargs, kwnames);
    return {arg_source(path, "path")};
}
Result<EdfMetadata> Inspect::run() const {
    return source.inspect();
}
// Builds a dict with nine keys. HeaderFacts reuses this function as the base of its own dict.
Ref Inspect::convert(EdfMetadata&& meta) {
    Ref dict = check(PyDict_New());
    dict_set(dict.get(), "variant", to_py(variant_name(meta.variant)));
    dict_set(dict.get(), "num_signals", to_py(meta.num_signals));
    dict_set(dict.get(), "num_records", to_py(meta.num_records));
    dict_set(dict.get(), "record_duration", to_py(meta.record_duration));
    dict_set(dict.get(), "duration", to_py(meta.duration));
    dict_set(dict.get(), "patient_id", to_py(meta.patient_id));
    dict_set(dict.get(), "recording_id", to_py(meta.recording_id));
    dict_set(dict.get(), "signal_labels", list_of_values(meta.signal_labels));
    dict_set(dict.get(), "sample_rates", list_of_values(meta.sample_rates));
    return dict;
}

HeaderFacts HeaderFacts::parse(Args args, Py_ssize_t nargs, PyObject* kwnames) {
    static constexpr Signature<1> sig{"_header_facts", {"path"}, 1};
    auto [path] = bind(sig, args, nargs, kwnames);
    return {arg_source(path, "path")};
}
Result<EdfMetadata> HeaderFacts::run() const {
    return source.inspect();
}
Ref HeaderFacts::convert(EdfMetadata&& meta) {
    // start, warnings and size are read before `meta` is moved into Inspect::convert; after the
    // move they would be read from a moved-from object. The three keys added here bring the dict
    // to twelve.
    const Ref start = start_value(meta.start_datetime);
    Ref warnings = list_of_values(meta.warnings);
    const std::uint64_t size = meta.size;
    Ref dict = Inspect::convert(std::move(meta));
    dict_set(dict.get(), "start_datetime", start);
    dict_set(dict.get(), "warnings", warnings);
    dict_set(dict.get(), "size", to_py(size));
    return dict;
}

// The signature is a runtime value, not static constexpr, because `function` varies: read_page and
// read_page_digital share this parser, and argument errors name the right one.
PageArgs PageArgs::parse(const char* function, Args args, Py_ssize_t nargs, PyObject* kwnames) {
    const Signature<5> sig{
        function, {"start_sec", "end_sec", "signal_indices", "use_time", "out"}, 2, 4};
    auto [start_arg, end_arg, indices_arg, use_time_arg, out_arg] = bind(sig, args, nargs, kwnames);
    PageArgs out;
    out.start_sec = arg_float(start_arg, "start_sec");
    out.end_sec = arg_float(end_arg, "end_sec");
    out.signal_indices = arg_optional(indices_arg, "signal_indices", arg_unsigned_list);
    out.use_time = use_time_arg ? arg_bool(use_time_arg, "use_time") : false;
    // out=None counts as absent, the same as omitting it.
    if (out_arg && out_arg != Py_None) out.out = OutArrays::take(out_arg);
    return out;
}

namespace {
// Takes `a` by non-const reference because it moves the explicit list out of it. Without
// signal_indices, every ordinary signal is read.
std::vector<std::size_t> page_indices(const EdfFile& f, PageArgs& a) {
    return a.signal_indices ? std::move(*a.signal_indices) : f.ordinary_signal_indices();
}
template <class T>
Ref page_list(std::vector<Samples<T>>&& page) {
    return list_of(page, [](Samples<T>& v) { return hand_over(std::move(v)); });
}
}  // namespace

// `a` is taken by value, so page_indices can move its indices.
ReadPage ReadPage::make(const EdfFile& f, PageArgs a) {
    return {f, a.start_sec, a.end_sec, page_indices(f, a), a.use_time};
}
Result<std::vector<Samples<double>>> ReadPage::run() const {
    return file.read_page(start_sec, end_sec, indices, use_time);
}
Ref ReadPage::convert(std::vector<Samples<double>>&& page) {
    return page_list(std::move(page));
}

ReadPageDigital ReadPageDigital::make(const EdfFile& f, PageArgs a) {
    return {f, a.start_sec, a.end_sec, page_indices(f, a), a.use_time};
}
Result<std::vector<Samples<std::int32_t>>> ReadPageDigital::run() const {
    return file.read_page_digital(start_sec, end_sec, indices, use_time);
}
Ref ReadPageDigital::convert(std::vector<Samples<std::int32_t>>&& page) {
    return page_list(std::move(page));
}

// ---- copies ---------------------------------------------------------------------------------

WriteToArgs WriteToArgs::parse(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static constexpr Signature<9> sig{"write_to",
                                      {"path", "variant", "patient_id", "recording_id",
                                       "start_datetime", "signals", "start", "end", "annotations"},
                                      1};
    // Checked before bind, which is given no positional limit here. For example, write_to("a.edf",
    // "EDF", "x") fails with "takes at most 2 positional arguments (3 given)", so everything after
    // variant must be passed by keyword.
    if (nargs > 2)
        raise(PyExc_TypeError,
              render("write_to() takes at most 2 positional arguments ({} given)", nargs));
    auto [path, variant, patient, recording, start_datetime, signals, start, end, annotations] =
        bind(sig, args, nargs, kwnames);
    WriteToArgs out;
    out.path = arg_path(path, "path");
    out.variant = arg_optional(variant, "variant", arg_str);
    if (auto t = arg_optional(patient, "patient_id", arg_str)) out.options.patient_id.emplace(*t);
    if (auto t = arg_optional(recording, "recording_id", arg_str))
        out.options.recording_id.emplace(*t);
    // start_datetime=None leaves the source's start in place.
    if (start_datetime && start_datetime != Py_None)
        out.options.start_datetime = start_of(start_datetime);
    // A non-None `signals` sets select_signals even when the sequence is empty. An empty list
    // therefore yields an engaged but empty options.signals, whereas None leaves it unset.
    if (signals && signals != Py_None) {
        out.select_signals = true;
        // str and bytes are sequences, but a label given alone would be read as its characters, so
        // both are rejected before PySequence_Fast.
        if (PyUnicode_Check(signals) || PyBytes_Check(signals))
            arg_type_error("signals", "expected a sequence of signal indices or labels");
        Ref seq = Ref::steal(PySequence_Fast(signals, "expected a sequence"));
        if (!seq) arg_type_error("signals", "expected a sequence of signal indices or labels");
        const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.get());
        for (Py_ssize_t k = 0; k < n; ++k) {
            PyObject* item = PySequence_Fast_GET_ITEM(seq.get(), k);
            // Only the item types are checked here. Labels can be resolved only against an open
            // file, and indices are converted later, in resolve().
            if (!PyUnicode_Check(item) && !PyIndex_Check(item))
                arg_type_error("signals", render("expected a signal index or label, got '{}'",
                                                 Py_TYPE(item)->tp_name));
            // The items are kept as Python objects so they remain valid after `seq` is released.
            out.signal_keys.push_back(Ref::borrow(item));
        }
    }
    out.options.start = arg_optional(start, "start", arg_float);
    out.options.end = arg_optional(end, "end", arg_float);
    out.options.annotations = arg_optional(annotations, "annotations", arg_annotations);
    return out;
}

// Works on a copy, so the parsed arguments can be resolved again against another file. A label
// that is not found raises through unwrap, and integers go through arg_unsigned.
CopyOptions WriteToArgs::resolve(const EdfFile& f) const {
    CopyOptions options = this->options;
    if (!select_signals) return options;
    options.signals.emplace();
    for (const Ref& key : signal_keys) {
        if (PyUnicode_Check(key.get())) {
            const std::string_view label = arg_str(key.get(), "signals");
            options.signals->push_back(unwrap(f.signal_by_label(label)).signal_index());
        } else {
            options.signals->push_back(arg_unsigned(key.get(), "signals"));
        }
    }
    return options;
}

template <class T>
Result<void> ReadPageInto<T>::run() const {
    // The windows are worked out once: to check the arrays, then to read into them.
    VELMORA_TRY_ASSIGN(auto page, file.page_windows(start_sec, end_sec, indices, use_time));
    // The arrays' dtype and lengths are checked against the windows before any read starts. On a
    // mismatch this throws, and no array has been written.
    out.require(dtype_of<T>(), page.lengths());
    const std::vector<std::span<T>> spans = out.spans<T>();
    // T chooses between the physical and the digital read at compile time.
    if constexpr (std::is_same_v<T, double>)
        return file.read_page_into(page, spans);
    else
        return file.read_page_digital_into(page, spans);
}
// Explicit instantiations, because run() is defined only in this file while the template is
// declared in the header.
template struct ReadPageInto<double>;
template struct ReadPageInto<std::int32_t>;

// With out=, the arrays are moved out of PageArgs before page_indices moves the indices out.
// Either variant alternative can be run by Now::run, which visits it.
std::variant<ReadPage, ReadPageInto<double>> make_read_page(const EdfFile& f, PageArgs a) {
    if (a.out) {
        OutArrays out = std::move(*a.out);
        auto indices = page_indices(f, a);
        return ReadPageInto<double>{f,          a.start_sec,   a.end_sec, std::move(indices),
                                    a.use_time, std::move(out)};
    }
    return ReadPage::make(f, std::move(a));
}

// Same choice as make_read_page, with int32 samples and the digital read.
std::variant<ReadPageDigital, ReadPageInto<std::int32_t>> make_read_page_digital(const EdfFile& f,
                                                                                 PageArgs a) {
    if (a.out) {
        OutArrays out = std::move(*a.out);
        auto indices = page_indices(f, a);
        return ReadPageInto<std::int32_t>{f,          a.start_sec,   a.end_sec, std::move(indices),
                                          a.use_time, std::move(out)};
    }
    return ReadPageDigital::make(f, std::move(a));
}

}  // namespace velmora::py::ops
