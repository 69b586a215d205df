/*
 * Builds pickle and copy support for the reader, view and writer-description classes, and the
 * _restore function that undoes a pickle. Each reduce function returns the pair
 * (velmora._core._restore, (kind, state)), and unpickling calls _restore, which picks a branch by
 * the kind string. File-backed states always put the source at item 0 and the requested variant at
 * item 1, so reopen() can serve every kind. Signals and views then keep their own items from index
 * 2. The kind strings the reduce functions write must match the branches of restore() exactly, and
 * each state's item order must match the reads that rebuild it.
 */
#include "travel.hpp"

#include <string_view>

#include "aio/objects.hpp"
#include "classes.hpp"
#include "ops/open_file.hpp"
#include "support/args.hpp"
#include "support/holds.hpp"
#include "support/source.hpp"
#include "support/types.hpp"
#include "support/values.hpp"

namespace velmora::py {

namespace {

// A tuple of the given references (each already a new object).
template <class... R>
Ref pack(const R&... items) {
    // PyTuple_Pack takes its own reference to each item, so the Refs passed in keep theirs and
    // drop them as usual.
    return check(PyTuple_Pack(sizeof...(R), items.get()...));
}

Ref restorer() {
    // The function is looked up through the module at each reduce, so pickle records it by module
    // and attribute name.
    Ref module = check(PyImport_ImportModule("velmora._core"));
    return check(PyObject_GetAttrString(module.get(), "_restore"));
}

// The result is the (callable, args) pair pickle expects: restoring calls _restore(kind, state).
Ref reduce_to(const char* kind, const Ref& state) {
    return pack(restorer(), pack(to_py(kind), state));
}

// None when requested_variant() is empty; otherwise the variant's name, which reopen() turns back
// with parse_variant.
Ref variant_or_none(const MappedFile& file) {
    std::optional<EdfVariant> v = file.requested_variant();
    return v ? to_py(variant_name(*v)) : none();
}

// A state that starts with what reopen() takes back: the file's source and the variant its
// opener asked for; then the object's own items.
template <class... R>
Ref state_with_file(const MappedFile& file, const R&... items) {
    // The items passed here come after these two, from index 2 on, which is where restore_proxy
    // and the view restorers read them.
    return pack(source_object(file), variant_or_none(file), items...);
}

// ---- restoring ------------------------------------------------------------------------------

// The state tuple's item i.
PyObject* item(PyObject* state, Py_ssize_t i) {
    // The state comes from a pickle and may be any object, and PyTuple_GET_ITEM checks nothing, so
    // this check runs before each read; asking for item 3 of a 3-tuple raises TypeError.
    if (!PyTuple_Check(state) || PyTuple_GET_SIZE(state) <= i)
        raise(PyExc_TypeError, "_restore: malformed state");
    return PyTuple_GET_ITEM(state, i);
}

EdfFile reopen(PyObject* state) {
    SourceArg source = arg_source(item(state, 0), "source");
    std::optional<EdfVariant> variant;
    // A None variant leaves the option empty, so the source is opened with no variant asked for,
    // as it was first.
    if (auto text = arg_optional(item(state, 1), "variant", arg_str))
        variant = parse_variant(*text);
    // This is a fresh open of the source, not the handle that was pickled.
    return EdfFile(unwrap(source.open(variant)));
}

SignalProxy restore_proxy(PyObject* state) {
    EdfFile file = reopen(state);
    SignalProxy proxy = unwrap(file.signal(arg_unsigned(item(state, 2), "index")));
    // The capacity is applied after the proxy is made, from item 3, which reduce_signal wrote next
    // to the index.
    proxy.with_cache(arg_unsigned(item(state, 3), "cache_capacity"));
    return proxy;
}

SignalGroup group_from_state(PyObject* state) {
    SignalGroup g;
    g.indices = arg_unsigned_list(item(state, 0), "indices");
    g.sample_rate = arg_optional(item(state, 1), "sample_rate", arg_float);
    g.samples_per_record = arg_optional(item(state, 2), "samples_per_record", arg_unsigned);
    g.min_samples = arg_unsigned(item(state, 3), "min_samples");
    g.max_samples = arg_unsigned(item(state, 4), "max_samples");
    g.covers_all_ordinary = arg_bool(item(state, 5), "covers_all_ordinary");
    // is_singleton is not stored in the state; it is derived here from the number of indices.
    g.is_singleton = g.indices.size() == 1;
    // The views rely on a rectangular group having both; anything else is an open group.
    g.kind = g.sample_rate && g.samples_per_record ? SignalGroupKind::Rectangular
                                                   : SignalGroupKind::Open;
    // A state with only one of the two values gives an open group, and the leftover value is
    // dropped, so an open group never carries either.
    if (!g.is_rectangular()) {
        g.sample_rate.reset();
        g.samples_per_record.reset();
    }
    // The fields are filled first and the empty check runs last; an empty indices list raises
    // ValueError.
    if (g.indices.empty()) raise(PyExc_ValueError, "_restore: a signal group has indices");
    return g;
}

Ref group_state(const SignalGroup& g) {
    // The order must match group_from_state: indices, rate, samples per record, min, max,
    // covers-all flag. An absent rate or samples per record becomes None.
    return pack(list_of_values(g.indices), to_py(g.sample_rate), to_py(g.samples_per_record),
                to_py(g.min_samples), to_py(g.max_samples), to_py(g.covers_all_ordinary));
}

// A view's file is opened again, and the view built over it as EdfFile.proxy_2d and proxy_3d
// build one, with the same checks.
Ref restore_proxy_2d(PyObject* state) {
    EdfFile file = reopen(state);
    SignalGroup g = group_from_state(item(state, 2));
    // Item 2 holds the nested group tuple, and item 3 holds the pad mode in the argument form that
    // pad_mode_argument wrote.
    return new_proxy_2d(unwrap(file.proxy_2d(std::move(g), parse_pad_mode(item(state, 3)))));
}

Ref restore_proxy_3d(PyObject* state) {
    EdfFile file = reopen(state);
    return new_proxy_3d(unwrap(file.proxy_3d(group_from_state(item(state, 2)))));
}

// A pad mode as the pad_mode argument that gives it.
Ref pad_mode_argument(const PadMode& pad) {
    // A Value pad travels as its number, and any other kind travels as its name text.
    if (pad.kind == PadMode::Kind::Value) return to_py(pad.value);
    return to_py(pad.name());
}

// An instance of `type` called with the state's items.
Ref construct(PyTypeObject* type, PyObject* state) {
    // A null class pointer is passed on as an error already set instead of getting a new message.
    if (!type) throw PyErrorSet{};
    // Annotation and WriterSignal states are their constructor's positional arguments, so the
    // tuple is passed straight to the class as args.
    if (!PyTuple_Check(state)) raise(PyExc_TypeError, "_restore: malformed state");
    return check(PyObject_Call(reinterpret_cast<PyObject*>(type), state, nullptr));
}

Ref restore(std::string_view kind, PyObject* state) {
    if (kind == "EdfFile") {
        PyTypeObject* type = edf_file_type();
        if (!type) throw PyErrorSet{};
        // The sync file is built directly around the reopened EdfFile instead of through the
        // class's constructor.
        return make_object<ops::FileObject>(type, reopen(state));
    }
    if (kind == "aio.EdfFile") return aio::new_async_file(reopen(state));
    if (kind == "Signal") return new_signal(restore_proxy(state));
    if (kind == "aio.Signal") return aio::new_async_signal(restore_proxy(state));
    if (kind == "SignalGroup") return new_signal_group(group_from_state(state));
    if (kind == "Proxy2D") return restore_proxy_2d(state);
    if (kind == "Proxy3D") return restore_proxy_3d(state);
    if (kind == "Annotation") return construct(annotation_type(), state);
    if (kind == "WriterSignal") return construct(writer_signal_type(), state);
    if (kind == "aio.WriterSignal") return construct(aio::async_writer_signal_type(), state);
    // Any kind not matched above raises ValueError naming it.
    raise(PyExc_ValueError, render("_restore: unknown kind {}", quoted(kind)));
}

PyObject* restore_function(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    return guard([&] {
        // Both arguments are positional only; any count but two raises TypeError before the kind
        // is read.
        if (nargs != 2) raise(PyExc_TypeError, "_restore expects 2 arguments");
        return restore(arg_str(args[0], "kind"), args[1]);
    });
}

}  // namespace

Ref reduce_file(const EdfFile& file, Face face) {
    // Face picks the kind, so a pickled aio file comes back as the asyncio class and a sync file
    // as the sync class.
    return reduce_to(face == Face::Sync ? "EdfFile" : "aio.EdfFile",
                     state_with_file(*file.mapped()));
}

Ref reduce_signal(const SignalProxy& proxy, Face face) {
    return reduce_to(
        face == Face::Sync ? "Signal" : "aio.Signal",
        state_with_file(*proxy.file(), to_py(proxy.signal_index()), to_py(proxy.cache_capacity())));
}

Ref reduce_signal_group(const SignalGroup& g) {
    return reduce_to("SignalGroup", group_state(g));
}

Ref reduce_proxy_2d(const Proxy2D& proxy) {
    // The group travels as a nested tuple at item 2, and the pad mode at item 3.
    return reduce_to("Proxy2D", state_with_file(*proxy.file(), group_state(proxy.group()),
                                                pad_mode_argument(proxy.pad_mode())));
}

Ref reduce_proxy_3d(const Proxy3D& proxy) {
    return reduce_to("Proxy3D", state_with_file(*proxy.file(), group_state(proxy.group())));
}

Ref reduce_annotation(const Annotation& a) {
    // Annotation is (onset, text, duration), the order construct() passes back positionally.
    return reduce_to("Annotation", pack(to_py(a.onset), to_py(a.text), to_py(a.duration)));
}

Ref reduce_writer_signal(const WriterSignal& s, Face face) {
    // These ten items are handed back positionally to the class by construct(), so this order must
    // be the order its constructor takes them.
    return reduce_to(face == Face::Sync ? "WriterSignal" : "aio.WriterSignal",
                     pack(to_py(s.label), to_py(s.physical_dimension), to_py(s.physical_min),
                          to_py(s.physical_max), to_py(s.digital_min), to_py(s.digital_max),
                          to_py(s.samples_per_record), to_py(s.transducer), to_py(s.prefiltering),
                          to_py(s.reserved)));
}

SignalProxy copy_proxy(const SignalProxy& proxy) {
    // The copy reads the same file and signal index, but its cache is its own, set to the same
    // capacity.
    SignalProxy copy = unwrap(SignalProxy::make(proxy.file(), proxy.signal_index()));
    copy.with_cache(proxy.cache_capacity());
    return copy;
}

void cannot_travel(PyObject* self, const char* why) {
    // Heap types keep their module in tp_name; the message names the class alone.
    std::string_view name = Py_TYPE(self)->tp_name;
    // When there is no dot, rfind gives npos and npos + 1 wraps to 0, so the name is kept whole;
    // "builtins.EdfWriter" becomes "EdfWriter".
    name = name.substr(name.rfind('.') + 1);
    raise(PyExc_TypeError, render("cannot pickle or copy '{}' object: {}", name, why));
}

PyObject* file_reduce(PyObject* self, Face face) {
    return guard([&] {
        ops::FileObject& o = payload<ops::FileObject>(self);
        // The hold is kept for the whole call, so o.file is read under the same hold it was
        // checked under.
        SharedHold hold(o.holds);
        if (!o.file) cannot_travel(self, "the file is closed; pickle or copy it while it is open");
        return reduce_file(*o.file, face);
    });
}

PyObject* file_copy(PyObject* self) {
    return guard([&] {
        ops::FileObject& o = payload<ops::FileObject>(self);
        SharedHold hold(o.holds);
        if (!o.file) cannot_travel(self, "the file is closed; pickle or copy it while it is open");
        // Built with Py_TYPE(self), so copying an aio file gives an aio file.
        return make_object<ops::FileObject>(Py_TYPE(self), *o.file);
    });
}

PyObject* view_copy(PyObject* self, PyObject*) {
    // The result is a new reference to self; the memo argument of __deepcopy__ is ignored.
    return Py_NewRef(self);
}

const char* const kReduceDoc =
    "For pickle: the object is rebuilt from its source (the file's absolute path, or the bytes\n"
    "of a recording read from memory) and the variant its opener asked for.";
const char* const kCopyDoc = "A new handle on the same open recording.";
const char* const kDeepCopyDoc =
    "A new handle on the same open recording (its content is immutable, so nothing more is\n"
    "copied).";

const char* const kViewCopyDoc =
    "The view itself: a view never changes, so there is nothing to copy.";

PyMethodDef* restore_def() {
    // The definition is built on the first call and kept in the static for every later call.
    static PyMethodDef* def = function_def(
        method_positional("_restore", restore_function, "_restore(kind, state, /)",
                          "Rebuild an object from what its __reduce__ gave (for pickle)."));
    return def;
}

}  // namespace velmora::py
