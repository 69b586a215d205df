// Heap classes built from a table of members: each class file lists its methods, properties and
// slots, and build_class makes the type object once per process. Instances box a plain C++
// value after the object header.
#pragma once

#include <atomic>
#include <initializer_list>
#include <new>
#include <vector>

#include "support/boundary.hpp"

namespace velmora::py {

using FastKeywordsFunction = PyObject* (*)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
using FastFunction = PyObject* (*)(PyObject*, PyObject* const*, Py_ssize_t);

// One method or module-level function. `signature` is the text signature as introspection
// shows it, for example "close($self)"; the docstring is built as signature, "--", prose.
struct Method {
    const char* name;
    PyCFunction function;
    int flags;
    const char* signature;
    const char* doc;
};

inline Method method(const char* name, FastKeywordsFunction f, const char* signature,
                     const char* doc) {
    return {name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f)),
            METH_FASTCALL | METH_KEYWORDS, signature, doc};
}
// Positional arguments only, any number of them.
inline Method method_positional(const char* name, FastFunction f, const char* signature,
                                const char* doc) {
    return {name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f)), METH_FASTCALL,
            signature, doc};
}
inline Method method_noargs(const char* name, PyCFunction f, const char* signature,
                            const char* doc) {
    return {name, f, METH_NOARGS, signature, doc};
}
// One positional argument.
inline Method method_one(const char* name, PyCFunction f, const char* signature, const char* doc) {
    return {name, f, METH_O, signature, doc};
}
// A method that stands in the class dictionary in place of the wrapper of a slot of the same
// name, so that the slot keeps its fast path and the method carries the documentation.
inline Method method_over_slot(const char* name, PyCFunction f, const char* signature,
                               const char* doc) {
    return {name, f, METH_O | METH_COEXIST, signature, doc};
}

struct Property {
    const char* name;
    getter get;
    const char* doc;  // nullptr for none
};

// A member list that a class shares with its twin, followed by its own members.
template <class T>
std::vector<T> joined(std::vector<T> shared, std::initializer_list<T> own) {
    shared.insert(shared.end(), own);
    return shared;
}

struct ClassSpec {
    const char* name;  // the full type name, for example "builtins.EdfFile"
    int basicsize;
    // Constructor text signature such as "EdfFile(path, variant=None)"; nullptr for classes
    // without a Python constructor (their type refuses instantiation).
    const char* signature;
    const char* doc;
    std::vector<Method> methods;
    std::vector<Property> properties;
    std::vector<PyType_Slot> slots;  // Py_tp_new, Py_tp_dealloc, Py_tp_repr, ...
};

// Builds the type (not subclassable, immutable, without __dict__ or weak-reference slot).
// Null with an exception set on failure.
PyTypeObject* build_class(const ClassSpec& spec);

// The type in `slot`, built by `make` on first use and kept for the life of the process.
PyTypeObject* cached_class(std::atomic<PyTypeObject*>& slot, ClassSpec (*make)());

// A PyMethodDef for a module-level function; it lives for the life of the process.
PyMethodDef* function_def(const Method& m);
// The same for each of a module's functions, in order.
std::vector<PyMethodDef*> function_defs(const std::vector<Method>& functions);

// ---- instances: a C++ value after the object header --------------------------------------

template <class T>
struct Box {
    PyObject_HEAD T value;
};

template <class T>
T& payload(PyObject* self) {
    return reinterpret_cast<Box<T>*>(self)->value;
}

template <class T>
constexpr int box_size() {
    return static_cast<int>(sizeof(Box<T>));
}

// A new instance of `type` holding T(args...).
template <class T, class... A>
Ref make_object(PyTypeObject* type, A&&... args) {
    PyObject* obj = type->tp_alloc(type, 0);
    if (!obj) throw PyErrorSet{};
    try {
        new (&payload<T>(obj)) T(std::forward<A>(args)...);
    } catch (...) {
        // The value was never built: free the memory without running the destructor.
        type->tp_free(obj);
        Py_DECREF(type);
        throw;
    }
    return Ref::steal(obj);
}

template <class T>
void dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    payload<T>(self).~T();
    type->tp_free(self);
    Py_DECREF(type);
}

}  // namespace velmora::py
