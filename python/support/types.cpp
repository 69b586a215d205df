/*
 * Builds heap type objects from ClassSpec tables and method definitions for module functions. Each
 * array handed to PyType_FromSpec, the docstrings and the spec itself are allocated once and never
 * freed, since the types keep pointers to them for the life of the process. build_class appends
 * the sentinel entries and the doc, method and getset slots after the spec's own slots.
 * cached_class builds a type on first use and publishes it through an atomic slot.
 */
#include "support/types.hpp"

#include <deque>
#include <string>

namespace velmora::py {

namespace {

// Texts and tables handed to the interpreter must outlive every type; types live for the
// process, so these do too.
const char* keep(std::string text) {
    // A deque keeps its elements in place on push_back, so each pointer already returned stays
    // valid.
    static auto* texts = new std::deque<std::string>();
    texts->push_back(std::move(text));
    return texts->back().c_str();
}

// Signature "close($self)" with doc "Closes." gives "close($self)\n--\n\nCloses.", the layout from
// which the interpreter takes the text signature.
const char* docstring(const char* signature, const char* doc) {
    std::string out;
    if (signature) {
        out += signature;
        out += "\n--\n\n";
    }
    if (doc) out += doc;
    return keep(std::move(out));
}

PyMethodDef method_def(const Method& m) {
    return {m.name, m.function, m.flags, docstring(m.signature, m.doc)};
}

}  // namespace

PyTypeObject* build_class(const ClassSpec& spec) {
    auto* methods = new std::vector<PyMethodDef>();
    for (const Method& m : spec.methods) methods->push_back(method_def(m));
    // The all-null entry ends the table; the getset and slot tables end the same way.
    methods->push_back({nullptr, nullptr, 0, nullptr});

    auto* properties = new std::vector<PyGetSetDef>();
    for (const Property& p : spec.properties)
        properties->push_back({p.name, p.get, nullptr, p.doc, nullptr});
    properties->push_back({nullptr, nullptr, nullptr, nullptr, nullptr});

    auto* slots = new std::vector<PyType_Slot>(spec.slots);
    slots->push_back({Py_tp_doc, const_cast<char*>(docstring(spec.signature, spec.doc))});
    slots->push_back({Py_tp_methods, methods->data()});
    slots->push_back({Py_tp_getset, properties->data()});
    slots->push_back({0, nullptr});

    unsigned int flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE;
    // A class without a constructor signature cannot be instantiated from Python.
    if (!spec.signature) flags |= Py_TPFLAGS_DISALLOW_INSTANTIATION;

    auto* type_spec = new PyType_Spec{spec.name, spec.basicsize, 0, flags, slots->data()};
    return reinterpret_cast<PyTypeObject*>(PyType_FromSpec(type_spec));
}

PyTypeObject* cached_class(std::atomic<PyTypeObject*>& slot, ClassSpec (*make)()) {
    PyTypeObject* type = slot.load(std::memory_order_acquire);
    if (type) return type;
    PyTypeObject* built = build_class(make());
    if (!built) return nullptr;
    // On failure compare_exchange stores the winner's type in `type`, which is returned.
    if (slot.compare_exchange_strong(type, built, std::memory_order_acq_rel)) return built;
    // Another thread finished first: keep its type.
    Py_DECREF(built);
    return type;
}

PyMethodDef* function_def(const Method& m) {
    // Allocated on the heap, because the function object keeps a pointer to this definition.
    return new PyMethodDef(method_def(m));
}

std::vector<PyMethodDef*> function_defs(const std::vector<Method>& functions) {
    std::vector<PyMethodDef*> defs;
    defs.reserve(functions.size());
    for (const Method& m : functions) defs.push_back(function_def(m));
    return defs;
}

}  // namespace velmora::py
