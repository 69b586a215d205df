// Argument binding and conversion. bind() matches positional and keyword arguments to the
// parameter names of a text signature; the arg_* converters turn each one into its C++ value
// by its declared kind. A conversion TypeError is re-raised as "argument '{}': {}" with the
// original as its cause; any other exception (OverflowError for a negative index) passes
// unchanged.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/boundary.hpp"

namespace velmora::py {

template <std::size_t N>
struct Signature {
    const char* function;  // for messages, for example "signal"
    std::array<const char*, N> names;
    std::size_t required;        // leading parameters without default
    std::size_t positional = N;  // the rest are keyword-only
};

// The interpreter's argument errors are raised here; `out` receives a borrowed reference per
// parameter, null for an omitted one.
void bind_fast(const char* function, const char* const* names, std::size_t count,
               std::size_t required, std::size_t positional, PyObject* const* args,
               Py_ssize_t nargs, PyObject* kwnames, PyObject** out);
void bind_tuple(const char* function, const char* const* names, std::size_t count,
                std::size_t required, PyObject* args, PyObject* kwargs, PyObject** out);

// Vectorcall form (METH_FASTCALL | METH_KEYWORDS).
template <std::size_t N>
std::array<PyObject*, N> bind(const Signature<N>& sig, PyObject* const* args, Py_ssize_t nargs,
                              PyObject* kwnames) {
    std::array<PyObject*, N> out{};
    bind_fast(sig.function, sig.names.data(), N, sig.required, sig.positional, args, nargs, kwnames,
              out.data());
    return out;
}
// Tuple-and-dict form (constructors).
template <std::size_t N>
std::array<PyObject*, N> bind(const Signature<N>& sig, PyObject* args, PyObject* kwargs) {
    std::array<PyObject*, N> out{};
    bind_tuple(sig.function, sig.names.data(), N, sig.required, args, kwargs, out.data());
    return out;
}

// Any object the interpreter's float conversion accepts.
double arg_float(PyObject* value, const char* name);
// int or __index__ (bool included); negative or too large raises OverflowError.
std::uint64_t arg_unsigned(PyObject* value, const char* name);
std::int64_t arg_signed(PyObject* value, const char* name);
// str only; the view lives as long as the argument object.
std::string_view arg_str(PyObject* value, const char* name);
// A filesystem path: str, bytes or an os.PathLike whose __fspath__ gives either. A str is
// encoded as os.fsencode does (surrogates escaped), bytes are taken as they are; a NUL byte is
// left for the open to refuse.
std::string arg_path(PyObject* value, const char* name);
// True/False and numpy's bool scalar; an int is refused.
bool arg_bool(PyObject* value, const char* name);
// Any sequence but str (tuples, lists, numpy integer arrays), each item as arg_unsigned.
std::vector<std::size_t> arg_unsigned_list(PyObject* value, const char* name);

// Raises the conversion TypeError of parameter `name` with `message` as the first exception,
// for converters written outside this file.
[[noreturn]] void arg_type_error(const char* name, std::string_view message);

// None or an omitted argument gives nothing; anything else converts with `convert`.
template <class F>
auto arg_optional(PyObject* value, const char* name, F convert)
    -> std::optional<decltype(convert(value, name))> {
    if (!value || value == Py_None) return std::nullopt;
    return convert(value, name);
}

// Attempts for parameters that dispatch on type: nothing (and no exception set) when the
// value is not of the kind.
std::optional<std::uint64_t> try_unsigned(PyObject* value);
std::optional<std::string_view> try_str(PyObject* value);
// An index key as a signed 64-bit integer, or nothing when it is not an integer or does not
// fit; any failure other than TypeError and OverflowError propagates.
std::optional<std::int64_t> try_signed(PyObject* value);
// `value` itself when it is an instance of `type`, else the conversion TypeError of `name`.
PyObject* arg_instance(PyObject* value, PyTypeObject* type, const char* name);

}  // namespace velmora::py
