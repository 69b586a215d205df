/*
 * Turns the Python arguments of edit_header, anonymize and repair into the plain C++ values their
 * core calls take, and turns the results back into Python objects. Each parse binds the call's
 * arguments by a fixed signature, caps how many may come by position, then converts each given
 * argument with a helper; an absent optional argument leaves its field empty. The helpers in the
 * anonymous namespace check and convert the nested inputs (a datetime, and a mapping of signals to
 * mappings of texts), raising a Python error that names the argument. edit_header and anonymize
 * convert to None; repair converts its fixes to a list of strings.
 */
#include "ops/header_edit.hpp"

#include <limits>

#include "ops/writer.hpp"
#include "support/values.hpp"
#include "velmora/base/text.hpp"

namespace velmora::py::ops {

namespace {

// PyLong_AsLongLong returns -1 both as a real value and as its error mark, so -1 is only treated
// as failure when a Python error is also set.
std::int64_t int_attribute(PyObject* obj, const char* attr) {
    Ref value = check(PyObject_GetAttrString(obj, attr));
    const long long v = PyLong_AsLongLong(value.get());
    if (v == -1 && PyErr_Occurred()) throw PyErrorSet{};
    return v;
}

// A datetime.datetime, taken as the wall-clock time it names; the core checks its range and
// refuses a fraction of a second, which the header cannot hold.
WriterStart arg_start(PyObject* value, const char* name) {
    // The value must be a datetime.datetime instance, checked by arg_instance, before any of its
    // attributes are read.
    Ref module = check(PyImport_ImportModule("datetime"));
    Ref type = check(PyObject_GetAttrString(module.get(), "datetime"));
    arg_instance(value, reinterpret_cast<PyTypeObject*>(type.get()), name);
    const auto year = int_attribute(value, "year");
    const auto month = static_cast<unsigned>(int_attribute(value, "month"));
    const auto day = static_cast<unsigned>(int_attribute(value, "day"));
    WriterStart start;
    start.date = std::chrono::year_month_day{std::chrono::year(static_cast<int>(year)),
                                             std::chrono::month(month), std::chrono::day(day)};
    // The time of day as seconds since midnight: 12:30:05 gives 12*3600 + 30*60 + 5 = 45005 s.
    start.time_of_day =
        std::chrono::seconds(int_attribute(value, "hour") * 3600 +
                             int_attribute(value, "minute") * 60 + int_attribute(value, "second"));
    // Microseconds become nanoseconds, so 250 µs is stored as 250000 ns rather than being dropped
    // here.
    start.nanoseconds = static_cast<std::uint32_t>(int_attribute(value, "microsecond") * 1000);
    return start;
}

// collections.abc.Mapping instances; their items as a list of pairs.
Ref mapping_items(PyObject* value, const char* name, std::string_view what) {
    Ref module = check(PyImport_ImportModule("collections.abc"));
    Ref mapping = check(PyObject_GetAttrString(module.get(), "Mapping"));
    // PyObject_IsInstance gives -1 on error, 0 for not a Mapping and 1 for a Mapping.
    const int is = PyObject_IsInstance(value, mapping.get());
    if (is < 0) throw PyErrorSet{};
    if (is == 0)
        arg_type_error(name,
                       render("{} must be a mapping, got '{}'", what, Py_TYPE(value)->tp_name));
    // Every item is checked to be a 2-tuple here, because the callers index items with the
    // unchecked PyTuple_GET_ITEM.
    Ref items = check(PyMapping_Items(value));
    for (Py_ssize_t k = 0; k < PyList_GET_SIZE(items.get()); ++k) {
        PyObject* item = PyList_GET_ITEM(items.get(), k);
        if (!PyTuple_Check(item) || PyTuple_GET_SIZE(item) != 2)
            arg_type_error(name, render("{} must give (key, value) pairs", what));
    }
    return items;
}

// One signal's new texts: {field: text}.
SignalTextEdit arg_signal_texts(PyObject* texts, const std::string& who) {
    Ref items = mapping_items(texts, "signals", "the texts for " + who);
    SignalTextEdit out;
    for (Py_ssize_t k = 0; k < PyList_GET_SIZE(items.get()); ++k) {
        PyObject* item = PyList_GET_ITEM(items.get(), k);
        PyObject* key = PyTuple_GET_ITEM(item, 0);
        // try_str gives no value for a non-str key, so such a key matches no field and reaches the
        // unknown-field error, shown by its repr.
        const std::optional<std::string_view> field = try_str(key);
        std::optional<std::string>* slot = nullptr;
        if (field == "label") slot = &out.label;
        if (field == "transducer") slot = &out.transducer;
        if (field == "physical_dimension") slot = &out.physical_dimension;
        if (field == "prefiltering") slot = &out.prefiltering;
        if (!slot) {
            Ref shown = check(PyObject_Repr(key));
            const char* text = PyUnicode_AsUTF8(shown.get());
            if (!text) throw PyErrorSet{};
            raise(PyExc_ValueError,
                  render("signals: unknown field {} for {}; the fields are label, transducer, "
                         "physical_dimension and prefiltering",
                         std::string_view(text), who));
        }
        *slot = std::string(arg_str(PyTuple_GET_ITEM(item, 1), "signals"));
    }
    return out;
}

// {index or label: {field: text}}.
std::vector<std::pair<SignalKey, SignalTextEdit>> arg_signal_edits(PyObject* value,
                                                                   const char* name) {
    Ref items = mapping_items(value, name, "signals");
    std::vector<std::pair<SignalKey, SignalTextEdit>> out;
    for (Py_ssize_t k = 0; k < PyList_GET_SIZE(items.get()); ++k) {
        PyObject* item = PyList_GET_ITEM(items.get(), k);
        PyObject* key = PyTuple_GET_ITEM(item, 0);
        SignalKey signal;
        std::string who;
        // A str key names a signal by its label; any other key must be an unsigned integer index,
        // or arg_unsigned raises. `who` names the signal in errors raised while reading its texts.
        if (auto label = try_str(key)) {
            signal = std::string(*label);
            who = "signal " + quoted(*label);
        } else {
            const std::uint64_t index = arg_unsigned(key, name);
            signal = index;
            who = "signal " + std::to_string(index);
        }
        // Entries keep the mapping's order.
        out.emplace_back(std::move(signal), arg_signal_texts(PyTuple_GET_ITEM(item, 1), who));
    }
    return out;
}

// An owning copy of the str, in the converter form that arg_optional takes.
std::string owned_str(PyObject* value, const char* name) {
    return std::string(arg_str(value, name));
}

}  // namespace

EditHeader EditHeader::parse(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    // Only `path` may be passed by position (limit_positional with 1); every other argument is
    // keyword-only, as in the text signature.
    static constexpr Signature<5> sig{
        "edit_header", {"path", "patient_id", "recording_id", "start_datetime", "signals"}, 1};
    limit_positional("edit_header", PyVectorcall_NARGS(nargs), 1);
    auto a = bind(sig, args, nargs, kwnames);
    EditHeader out;
    out.path = arg_path(a[0], "path");
    out.edit.patient_id = arg_optional(a[1], "patient_id", owned_str);
    out.edit.recording_id = arg_optional(a[2], "recording_id", owned_str);
    out.edit.start_datetime = arg_optional(a[3], "start_datetime", arg_start);
    // `signals` replaces edit.signals only when it is given; otherwise the default is kept.
    if (auto signals = arg_optional(a[4], "signals", arg_signal_edits))
        out.edit.signals = std::move(*signals);
    return out;
}

// Success gives None; any failure comes through run's Result instead.
Ref EditHeader::convert() {
    return none();
}

Anonymize Anonymize::parse(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static constexpr Signature<3> sig{"anonymize", {"src", "dst", "days_back"}, 1};
    // Both `src` and `dst` may be positional; `days_back` is keyword-only.
    limit_positional("anonymize", PyVectorcall_NARGS(nargs), 2);
    auto a = bind(sig, args, nargs, kwnames);
    Anonymize out;
    out.src = arg_path(a[0], "src");
    out.dst = arg_optional(a[1], "dst", arg_path);
    // arg_signed accepts negative counts here; no range is checked at this point.
    out.days_back = arg_optional(a[2], "days_back", arg_signed);
    return out;
}

Ref Anonymize::convert() {
    return none();
}

Repair Repair::parse(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static constexpr Signature<2> sig{"repair", {"path", "dry_run"}, 1};
    limit_positional("repair", PyVectorcall_NARGS(nargs), 1);
    auto a = bind(sig, args, nargs, kwnames);
    Repair out;
    out.path = arg_path(a[0], "path");
    // When `dry_run` is absent the default false stays.
    if (a[1]) out.dry_run = arg_bool(a[1], "dry_run");
    return out;
}

// Each fix becomes the str that describe gives it, in the order run returned them.
Ref Repair::convert(std::vector<HeaderFix>&& fixes) {
    return list_of(fixes, [](const HeaderFix& fix) { return to_py(describe(fix)); });
}

}  // namespace velmora::py::ops
