// The boundary between the interpreter and C++: every member body runs inside guard(), which
// turns whatever the body throws into the matching Python exception, so no C++ exception ever
// reaches the interpreter.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "support/ref.hpp"
#include "velmora/base/error.hpp"

namespace velmora::py {

// Thrown when a Python exception is already set and the body must unwind.
struct PyErrorSet {};

// Thrown, with or without the interpreter lock, to raise a built-in exception `type` with
// `message` (for checks that run where no Python object may be touched: a job of the asyncio
// bridge raises it through its future, a synchronous call at once).
struct Raises {
    PyObject* type;
    std::string message;
};

// Thrown by unwrap() for a core failure; the guard raises it through to_py_err.
struct CoreFailure {
    EdfError error;
};

// Sets the Python exception of a core error: its class by kind, its message as only argument.
void to_py_err(const EdfError& e);
// The exception class for internal invariant failures: derived directly from BaseException,
// created once per process, not exported. Null (with an exception set) if it cannot be made.
PyObject* binding_internal_error();

// The exception being raised, taken out of the indicator; and putting one back.
Ref take_exception();
void set_exception(Ref exc);

// Sets `type` with `message` and unwinds.
[[noreturn]] void raise(PyObject* type, std::string_view message);
// BindingInternalError with `message`, then unwinds.
[[noreturn]] void raise_internal(std::string_view message);

// A new reference from the C API, or unwinding when it is null (its exception is set).
inline Ref check(PyObject* p) {
    if (!p) throw PyErrorSet{};
    return Ref::steal(p);
}
inline void check_status(int status) {
    if (status < 0) throw PyErrorSet{};
}

template <class T>
T unwrap(Result<T>&& r) {
    if (!r) throw CoreFailure{std::move(r.error())};
    return std::move(*r);
}
inline void unwrap(Result<void>&& r) {
    if (!r) throw CoreFailure{std::move(r.error())};
}

// Sets the Python exception for the exception being handled (call only inside a catch).
void translate_current_exception() noexcept;

// Runs a member body that returns a Ref; a failure of any kind becomes a Python exception and
// a null result.
template <class F>
PyObject* guard(F&& body) noexcept {
    try {
        Ref result = std::forward<F>(body)();
        if (!result && !PyErr_Occurred())
            PyErr_SetString(PyExc_SystemError, "member returned no result");
        return result.release();
    } catch (...) {
        translate_current_exception();
        return nullptr;
    }
}

// The same for slots with a plain return value; `failure` is what the slot returns on error.
template <class R, class F>
R guard_value(R failure, F&& body) noexcept {
    try {
        return std::forward<F>(body)();
    } catch (...) {
        translate_current_exception();
        return failure;
    }
}

}  // namespace velmora::py
