// Annotation: the immutable value every annotation query returns; and inspect(), the header
// facts of a file without mapping or scanning it.
#include <string>

#include "classes.hpp"
#include "ops/file.hpp"
#include "support/args.hpp"
#include "support/repr.hpp"
#include "support/types.hpp"
#include "support/values.hpp"
#include "travel.hpp"
#include "velmora/facade/file.hpp"

namespace velmora::py {

namespace {

using PyAnnotation = Annotation;

// Returns a reference into the Python object's own storage, so it stays valid only while self is
// alive; every getter below reads through it.
const Annotation& annotation(PyObject* self) {
    return payload<PyAnnotation>(self);
}

PyObject* construct(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return guard([&] {
        // Two of the three names are required, matching the class signature: onset and text must
        // be given and duration may be left out.
        static constexpr Signature<3> sig{"Annotation", {"onset", "text", "duration"}, 2};
        auto [onset_arg, text_arg, duration_arg] = bind(sig, args, kwargs);
        double onset = arg_float(onset_arg, "onset");
        std::string_view text = arg_str(text_arg, "text");
        // A duration that is omitted or None becomes an empty optional; anything else must convert
        // as a float.
        std::optional<double> duration = arg_optional(duration_arg, "duration", arg_float);
        // The Annotation members run onset, duration, text, which is not the Python argument
        // order, so the braces list them differently from the bind above.
        return make_object<PyAnnotation>(type, Annotation{onset, duration, std::string(text)});
    });
}

PyObject* onset(PyObject* self, void*) {
    return guard([&] { return to_py(annotation(self).onset); });
}
PyObject* duration(PyObject* self, void*) {
    return guard([&] { return to_py(annotation(self).duration); });
}
PyObject* text(PyObject* self, void*) {
    return guard([&] { return to_py(annotation(self).text); });
}

// Writes duration before text and leaves it out entirely when empty, so an annotation without a
// duration shows only onset and text.
PyObject* repr(PyObject* self) {
    return guard([&] {
        const Annotation& a = annotation(self);
        std::string out = "Annotation(onset=" + repr_number(a.onset);
        if (a.duration) out += ", duration=" + repr_number(*a.duration);
        out += ", text=" + repr_quoted(a.text) + ")";
        // repr_result builds the Python string, and check passes a failure from it on through
        // guard.
        return check(repr_result(out));
    });
}

// Delegates to reduce_annotation, so pickling and copying rebuild the value from its three fields.
PyObject* reduce(PyObject* self, PyObject*) {
    return guard([&] { return reduce_annotation(annotation(self)); });
}

// Each property entry is a name, a getter and a doc string; here the doc slots are null, and the
// class docstring carries the description.
ClassSpec annotation_spec() {
    return {
        .name = "builtins.Annotation",
        .basicsize = box_size<PyAnnotation>(),
        .signature = "Annotation(onset, text, duration=None)",
        .doc = "A single annotation from the EDF+ file.",
        .methods = {method_noargs("__reduce__", reduce, "__reduce__($self)",
                                  "For pickle and copy: onset, text and duration.")},
        .properties =
            {
                {"onset", onset, nullptr},
                {"duration", duration, nullptr},
                {"text", text, nullptr},
            },
        .slots =
            {
                {Py_tp_new, reinterpret_cast<void*>(construct)},
                {Py_tp_dealloc, reinterpret_cast<void*>(dealloc<PyAnnotation>)},
                {Py_tp_repr, reinterpret_cast<void*>(repr)},
            },
    };
}

// Parses the arguments, runs the header read, and turns a core error into a Python exception
// through unwrap before convert builds the returned dict.
PyObject* inspect(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guard([&] {
        ops::Inspect op = ops::Inspect::parse(args, nargs, kwnames);
        return ops::Inspect::convert(unwrap(op.run()));
    });
}

}  // namespace

// The atomic static caches the type for the process: cached_class builds it on the first call and
// returns null with an exception set if that fails.
PyTypeObject* annotation_type() {
    static std::atomic<PyTypeObject*> type{nullptr};
    return cached_class(type, annotation_spec);
}

Ref new_annotation(const Annotation& a) {
    PyTypeObject* type = annotation_type();
    // A null type means a Python exception is already set, so throwing PyErrorSet unwinds to the
    // caller's guard without setting another.
    if (!type) throw PyErrorSet{};
    return make_object<PyAnnotation>(type, a);
}

Ref annotation_list(const std::vector<Annotation>& annotations) {
    // The type is looked up once for the whole list, not once for each element.
    PyTypeObject* type = annotation_type();
    if (!type) throw PyErrorSet{};
    return list_of(annotations,
                   [&](const Annotation& a) { return make_object<PyAnnotation>(type, a); });
}

PyMethodDef* inspect_function() {
    // The static makes this PyMethodDef get built once, and each call returns the same pointer.
    static PyMethodDef* def = function_def(
        method("inspect", inspect, "inspect(path)",
               "Lightweight metadata extracted from an EDF/EDF+ file header without\n"
               "scanning data records or building an annotation index.\n"
               "\n"
               "Returns a dict with keys:\n"
               "`variant`, `num_signals`, `num_records`, `record_duration`, `duration`, "
               "`patient_id`, `recording_id`, `signal_labels`, `sample_rates`, `start_datetime`\n"
               "(as `EdfFile.start_datetime`), `warnings` (the header's) and `size` (the "
               "file's length in bytes).\n"
               "\n"
               "`path` is what `EdfFile` takes: a path, a bytes-like object or a binary file "
               "object."));
    return def;
}

}  // namespace velmora::py
