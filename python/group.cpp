// SignalGroup: the immutable Python face of a core SignalGroup. Groups come only from
// EdfFile.signal_groups() and EdfFile.signal_group(); the proxies copy what they need.
#include <string>

#include "classes.hpp"
#include "support/args.hpp"
#include "support/repr.hpp"
#include "support/types.hpp"
#include "support/values.hpp"
#include "travel.hpp"

namespace velmora::py {

namespace {

using PySignalGroup = SignalGroup;

// Returns a reference into the object's storage; it is valid while self lives.
const SignalGroup& group(PyObject* self) {
    return payload<PySignalGroup>(self);
}

// Each use of the macro defines a getter that evaluates expr against the group g under guard and
// converts the result with to_py.
#define VELMORA_GROUP_PROPERTY(name, expr)                       \
    PyObject* name(PyObject* self, void*) {                      \
        return guard([&] {                                       \
            [[maybe_unused]] const SignalGroup& g = group(self); \
            return to_py(expr);                                  \
        });                                                      \
    }

// kind follows is_rectangular(): a rectangular group reports "rectangular" and any other group
// reports "open".
VELMORA_GROUP_PROPERTY(kind, g.is_rectangular() ? "rectangular" : "open")
VELMORA_GROUP_PROPERTY(sample_rate, g.sample_rate)
VELMORA_GROUP_PROPERTY(samples_per_record, g.samples_per_record)
VELMORA_GROUP_PROPERTY(min_samples, g.min_samples)
VELMORA_GROUP_PROPERTY(max_samples, g.max_samples)
VELMORA_GROUP_PROPERTY(covers_all_ordinary, g.covers_all_ordinary)
VELMORA_GROUP_PROPERTY(is_singleton, g.is_singleton)
VELMORA_GROUP_PROPERTY(is_rectangular, g.is_rectangular())

#undef VELMORA_GROUP_PROPERTY

PyObject* indices(PyObject* self, void*) {
    // Returns a new list of the file-level indices, in the group's stored order.
    return guard([&] { return list_of_values(group(self).indices); });
}

// len(group) is the number of indices. It just reads a size, so it needs no guard.
Py_ssize_t length(PyObject* self) {
    return static_cast<Py_ssize_t>(group(self).indices.size());
}

PyObject* repr(PyObject* self) {
    return guard([&] {
        const SignalGroup& g = group(self);
        // An empty sample_rate means mixed rates, and the repr then prints "mixed" instead of a
        // rate in Hz.
        std::string rate = g.sample_rate ? repr_number(*g.sample_rate) + "Hz" : "mixed";
        std::string samples = "samples=" + std::to_string(g.min_samples);
        // Prints a range only when counts differ: min 100 and max 120 print "samples=100..120",
        // while 100 and 100 print "samples=100".
        if (g.min_samples != g.max_samples) samples += ".." + std::to_string(g.max_samples);
        std::string out =
            "SignalGroup(kind=" + repr_quoted(g.is_rectangular() ? "rectangular" : "open") +
            ", n=" + std::to_string(g.indices.size()) + ", rate=" + rate + ", " + samples +
            ", covers_all=" + (g.covers_all_ordinary ? "true" : "false") + ")";
        return check(repr_result(out));
    });
}

PyObject* reduce(PyObject* self, PyObject*) {
    // reduce_signal_group carries the indices and facts but no file; the proxies check a group
    // against their own file when they use it.
    return guard([&] { return reduce_signal_group(group(self)); });
}

constexpr const char* kGroupDoc =
    "A set of signal indices grouped for proxy construction, plus the metadata\n"
    "needed to decide whether a 2D or 3D proxy is supported.\n"
    "\n"
    "Groups are created by `EdfFile.signal_groups()` (and `EdfFile.signal_group(indices)`).\n"
    "Within one file every group that `signal_groups()` returns is rectangular: all its\n"
    "channels share one sample rate and one total sample count.";

// There is no Py_tp_new slot and no signature here; Python objects of this type are made through
// new_signal_group.
ClassSpec signal_group_spec() {
    return {
        .name = "builtins.SignalGroup",
        .basicsize = box_size<PySignalGroup>(),
        .signature = nullptr,
        .doc = kGroupDoc,
        .methods = {method_noargs("__reduce__", reduce, "__reduce__($self)",
                                  "For pickle and copy: the group's indices and facts. A group\n"
                                  "holds no file: the proxies check it against theirs.")},
        .properties =
            {
                {"indices", indices, "File-level signal indices in this group."},
                {"kind", kind,
                 "Structural kind: \"rectangular\" (one sample rate) or \"open\" (mixed rates, "
                 "2D-only)."},
                {"sample_rate", sample_rate,
                 "Common sample rate in Hz, or `None` for an open group."},
                {"samples_per_record", samples_per_record,
                 "Common samples per data record, or `None` for an open group."},
                {"min_samples", min_samples, "Minimum total samples across the group's channels."},
                {"max_samples", max_samples, "Maximum total samples across the group's channels."},
                {"covers_all_ordinary", covers_all_ordinary,
                 "`True` iff this group spans every ordinary signal in the file."},
                {"is_singleton", is_singleton,
                 "`True` iff the group contains exactly one channel."},
                {"is_rectangular", is_rectangular,
                 "`True` iff a 3D proxy can be built from this group."},
            },
        .slots =
            {
                {Py_tp_dealloc, reinterpret_cast<void*>(dealloc<PySignalGroup>)},
                {Py_tp_repr, reinterpret_cast<void*>(repr)},
                {Py_sq_length, reinterpret_cast<void*>(length)},
            },
    };
}

}  // namespace

PyTypeObject* signal_group_type() {
    static std::atomic<PyTypeObject*> type{nullptr};
    return cached_class(type, signal_group_spec);
}

Ref new_signal_group(SignalGroup g) {
    PyTypeObject* type = signal_group_type();
    // A null type means an exception is already set; PyErrorSet unwinds to the caller's guard.
    if (!type) throw PyErrorSet{};
    return make_object<PySignalGroup>(type, std::move(g));
}

const SignalGroup& arg_signal_group(PyObject* value, const char* name) {
    PyTypeObject* type = signal_group_type();
    if (!type) throw PyErrorSet{};
    // arg_instance raises the conversion TypeError naming `name` for any other type. The returned
    // reference is valid while the argument object lives.
    return group(arg_instance(value, type, name));
}

}  // namespace velmora::py
