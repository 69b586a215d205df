/*
 * Binds the arguments of a Python call to a fixed list of parameter names and converts each bound
 * object to a C++ value. Both bind_fast (vectorcall) and bind_tuple (tuple and dict) work the same
 * way: they fill the positional slots first, then match each keyword by name, then check that the
 * required leading slots are set, and raise an interpreter-style TypeError at the first problem.
 * The arg_* converters send their conversion failures through conversion_failed. That function
 * rewords a TypeError as "argument 'name': ..." chained to the original and lets other exceptions
 * through. The try_* helpers clear a failed conversion and return nothing, so callers can dispatch
 * on type.
 */
#include "support/args.hpp"

#include <cstring>

#include "support/numpy.hpp"

namespace velmora::py {

namespace {

// PyErr_Format always sets the error, and the throw carries that already-set Python error out
// through the C++ frames.
[[noreturn]] void type_error(const char* format, auto... values) {
    PyErr_Format(PyExc_TypeError, format, values...);
    throw PyErrorSet{};
}

// Unwinds after a failed conversion of parameter `name`, rewording a TypeError.
[[noreturn]] void conversion_failed(const char* name) {
    // Only a TypeError is reworded; an OverflowError from a negative or oversized index, or any
    // other exception, stays as it was set.
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw PyErrorSet{};
    Ref first = take_exception();
    // The original is kept so it can become both context and cause of the new error; Ref(first)
    // makes a second reference because each setter steals one.
    Ref text = Ref::steal(PyObject_Str(first.get()));
    if (!text) throw PyErrorSet{};
    // For example, parameter "rate" with "must be real number, not str" becomes "argument 'rate':
    // must be real number, not str".
    Ref message = check(PyUnicode_FromFormat("argument '%s': %U", name, text.get()));
    Ref replacement = check(PyObject_CallOneArg(PyExc_TypeError, message.get()));
    PyException_SetContext(replacement.get(), Ref(first).release());
    PyException_SetCause(replacement.get(), first.release());
    set_exception(std::move(replacement));
    throw PyErrorSet{};
}

bool keyword_is(PyObject* key, const char* name) {
    return PyUnicode_Check(key) && PyUnicode_CompareWithASCIIString(key, name) == 0;
}

// Too many positionals gives one of three messages. With count 3 and positional 2, three arguments
// give "takes at most 2 positional arguments (3 given)". With no parameters the message is "takes
// no arguments". Otherwise it is "takes at most N arguments".
void bind_positional(const char* function, std::size_t count, std::size_t positional,
                     PyObject* const* args, Py_ssize_t nargs, PyObject** out) {
    if (static_cast<std::size_t>(nargs) > positional) {
        if (positional < count)
            type_error("%s() takes at most %zu positional argument%s (%zd given)", function,
                       positional, positional == 1 ? "" : "s", nargs);
        if (count == 0) type_error("%s() takes no arguments (%zd given)", function, nargs);
        type_error("%s() takes at most %zu argument%s (%zd given)", function, count,
                   count == 1 ? "" : "s", nargs);
    }
    // Here nargs is at most positional, so only the leading slots are written.
    for (Py_ssize_t i = 0; i < nargs; ++i) out[i] = args[i];
}

// A linear search over the names. A match whose index is below nargs was already filled
// positionally and is refused: with names {"start", "stop"}, one positional and start=..., the
// message is "given by name ('start') and position (1)".
void bind_keyword(const char* function, const char* const* names, std::size_t count, PyObject* key,
                  PyObject* value, Py_ssize_t nargs, PyObject** out) {
    if (!PyUnicode_Check(key)) type_error("keywords must be strings");
    for (std::size_t i = 0; i < count; ++i) {
        if (!keyword_is(key, names[i])) continue;
        if (static_cast<Py_ssize_t>(i) < nargs)
            type_error("argument for %s() given by name ('%s') and position (%zu)", function,
                       names[i], i + 1);
        out[i] = value;
        return;
    }
    // %U formats the key object itself, already known to be a str.
    type_error("%s() got an unexpected keyword argument '%U'", function, key);
}

void check_required(const char* function, const char* const* names, std::size_t required,
                    PyObject** out) {
    // Only the first `required` slots must be set; later null slots mean an omitted parameter,
    // which callers see as null.
    for (std::size_t i = 0; i < required; ++i)
        if (!out[i])
            type_error("%s() missing required argument '%s' (pos %zu)", function, names[i], i + 1);
}

}  // namespace

void bind_fast(const char* function, const char* const* names, std::size_t count,
               std::size_t required, std::size_t positional, PyObject* const* args,
               Py_ssize_t nargs, PyObject* kwnames, PyObject** out) {
    // Strips the PY_VECTORCALL_ARGUMENTS_OFFSET flag bit, which may be set in nargs.
    nargs = PyVectorcall_NARGS(nargs);
    bind_positional(function, count, positional, args, nargs, out);
    Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    for (Py_ssize_t k = 0; k < nkw; ++k)
        bind_keyword(function, names, count, PyTuple_GET_ITEM(kwnames, k), args[nargs + k], nargs,
                     out);
    check_required(function, names, required, out);
}

void bind_tuple(const char* function, const char* const* names, std::size_t count,
                std::size_t required, PyObject* args, PyObject* kwargs, PyObject** out) {
    Py_ssize_t nargs = PyTuple_GET_SIZE(args);
    // The tuple form passes count as the positional limit, so every parameter may be given by
    // position here.
    bind_positional(function, count, count, &PyTuple_GET_ITEM(args, 0), nargs, out);
    if (kwargs) {
        Py_ssize_t pos = 0;
        PyObject *key, *value;
        while (PyDict_Next(kwargs, &pos, &key, &value))
            bind_keyword(function, names, count, key, value, nargs, out);
    }
    check_required(function, names, required, out);
}

void arg_type_error(const char* name, std::string_view message) {
    Ref text =
        check(PyUnicode_FromStringAndSize(message.data(), static_cast<Py_ssize_t>(message.size())));
    // Set as an ordinary TypeError first, so conversion_failed rewords it like a built-in failure.
    PyErr_SetObject(PyExc_TypeError, text.get());
    conversion_failed(name);
}

double arg_float(PyObject* value, const char* name) {
    double v = PyFloat_AsDouble(value);
    // -1.0 is both a valid value and the error marker, so PyErr_Occurred tells them apart.
    if (v == -1.0 && PyErr_Occurred()) conversion_failed(name);
    return v;
}

std::uint64_t arg_unsigned(PyObject* value, const char* name) {
    // PyNumber_Index accepts int and __index__ objects and refuses a float with a TypeError.
    Ref index = Ref::steal(PyNumber_Index(value));
    if (!index) conversion_failed(name);
    unsigned long long v = PyLong_AsUnsignedLongLong(index.get());
    // A negative value raises OverflowError here, which passes through conversion_failed
    // unchanged.
    if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) conversion_failed(name);
    return v;
}

std::int64_t arg_signed(PyObject* value, const char* name) {
    Ref index = Ref::steal(PyNumber_Index(value));
    if (!index) conversion_failed(name);
    long long v = PyLong_AsLongLong(index.get());
    if (v == -1 && PyErr_Occurred()) conversion_failed(name);
    return v;
}

std::string_view arg_str(PyObject* value, const char* name) {
    if (!PyUnicode_Check(value)) {
        PyErr_Format(PyExc_TypeError, "'%s' object is not an instance of 'str'",
                     Py_TYPE(value)->tp_name);
        conversion_failed(name);
    }
    Py_ssize_t size = 0;
    // The view points into the UTF-8 buffer cached on the str; a lone surrogate fails with
    // UnicodeEncodeError, which is not reworded.
    const char* data = PyUnicode_AsUTF8AndSize(value, &size);
    if (!data) conversion_failed(name);
    return {data, static_cast<std::size_t>(size)};
}

std::string arg_path(PyObject* value, const char* name) {
    // PyOS_FSPath yields a str or bytes; a str is then encoded with the filesystem encoding into
    // bytes.
    Ref path = Ref::steal(PyOS_FSPath(value));
    if (!path) conversion_failed(name);
    if (!PyBytes_Check(path.get())) {
        path = Ref::steal(PyUnicode_EncodeFSDefault(path.get()));
        if (!path) conversion_failed(name);
    }
    return {PyBytes_AS_STRING(path.get()), static_cast<std::size_t>(PyBytes_GET_SIZE(path.get()))};
}

bool arg_bool(PyObject* value, const char* name) {
    if (PyBool_Check(value)) return value == Py_True;
    // Matches numpy's bool scalar only; ints and other objects with a truth value fall through to
    // the TypeError.
    if (PyArray_IsScalar(value, Bool)) {
        int truth = PyObject_IsTrue(value);
        if (truth < 0) conversion_failed(name);
        return truth == 1;
    }
    PyErr_Format(PyExc_TypeError, "'%s' object is not an instance of 'bool'",
                 Py_TYPE(value)->tp_name);
    conversion_failed(name);
}

std::vector<std::size_t> arg_unsigned_list(PyObject* value, const char* name) {
    // A str is itself a sequence, so it is refused before the generic check.
    if (PyUnicode_Check(value)) {
        PyErr_SetString(PyExc_TypeError, "a str is not accepted as a sequence of indices");
        conversion_failed(name);
    }
    if (!PySequence_Check(value)) {
        PyErr_Format(PyExc_TypeError, "'%s' object is not a sequence", Py_TYPE(value)->tp_name);
        conversion_failed(name);
    }
    Py_ssize_t size = PySequence_Size(value);
    if (size < 0) conversion_failed(name);
    std::vector<std::size_t> out;
    out.reserve(static_cast<std::size_t>(size));
    for (Py_ssize_t i = 0; i < size; ++i) {
        Ref item = Ref::steal(PySequence_GetItem(value, i));
        if (!item) conversion_failed(name);
        // Each item is reported under the list's parameter name.
        out.push_back(arg_unsigned(item.get(), name));
    }
    return out;
}

std::optional<std::uint64_t> try_unsigned(PyObject* value) {
    Ref index = Ref::steal(PyNumber_Index(value));
    if (index) {
        unsigned long long v = PyLong_AsUnsignedLongLong(index.get());
        if (!(v == static_cast<unsigned long long>(-1) && PyErr_Occurred())) return v;
    }
    // Any failure, of whatever type, is cleared here and reported only as nothing.
    PyErr_Clear();
    return std::nullopt;
}

std::optional<std::string_view> try_str(PyObject* value) {
    if (!PyUnicode_Check(value)) return std::nullopt;
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(value, &size);
    if (!data) {
        PyErr_Clear();
        return std::nullopt;
    }
    return std::string_view{data, static_cast<std::size_t>(size)};
}

std::optional<std::int64_t> try_signed(PyObject* value) {
    Ref index = Ref::steal(PyNumber_Index(value));
    if (index) {
        long long v = PyLong_AsLongLong(index.get());
        if (!(v == -1 && PyErr_Occurred())) return v;
    }
    // Only TypeError (not an integer) and OverflowError (outside int64) mean "not of the kind".
    // For example, a signal key of 2**70 gives nothing here and then "index must be int or slice".
    if (!PyErr_ExceptionMatches(PyExc_TypeError) && !PyErr_ExceptionMatches(PyExc_OverflowError))
        throw PyErrorSet{};
    PyErr_Clear();
    return std::nullopt;
}

PyObject* arg_instance(PyObject* value, PyTypeObject* type, const char* name) {
    int is = PyObject_IsInstance(value, reinterpret_cast<PyObject*>(type));
    // PyObject_IsInstance can fail, for example in __instancecheck__; that error propagates
    // without rewording.
    if (is < 0) throw PyErrorSet{};
    if (is == 0) {
        // Heap types keep their module in tp_name; the message names the class alone.
        const char* full = type->tp_name;
        // A tp_name of "builtins.Signal" gives "Signal".
        const char* dot = std::strrchr(full, '.');
        PyErr_Format(PyExc_TypeError, "'%s' object is not an instance of '%s'",
                     Py_TYPE(value)->tp_name, dot ? dot + 1 : full);
        conversion_failed(name);
    }
    return value;
}

}  // namespace velmora::py
