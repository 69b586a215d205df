// Plain results for Python: numbers, texts, optional values and lists.
#pragma once

#include <concepts>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/boundary.hpp"

namespace velmora::py {

inline Ref none() {
    return Ref::borrow(Py_None);
}
inline Ref to_py(bool v) {
    return Ref::borrow(v ? Py_True : Py_False);
}
inline Ref to_py(double v) {
    return check(PyFloat_FromDouble(v));
}
template <std::unsigned_integral T>
    requires(!std::same_as<T, bool>)
Ref to_py(T v) {
    return check(PyLong_FromUnsignedLongLong(v));
}
template <std::signed_integral T>
Ref to_py(T v) {
    return check(PyLong_FromLongLong(v));
}
// Core texts are UTF-8; an invalid sequence (there should be none) shows as U+FFFD.
inline Ref to_py(std::string_view v) {
    return check(PyUnicode_DecodeUTF8(v.data(), static_cast<Py_ssize_t>(v.size()), "replace"));
}
inline Ref to_py(const std::string& v) {
    return to_py(std::string_view(v));
}
inline Ref to_py(const char* v) {
    return to_py(std::string_view(v));
}

template <class T>
Ref to_py(const std::optional<T>& v) {
    return v ? to_py(*v) : none();
}

// A new list with convert(item) for every item (items may be moved from).
template <class Range, class F>
Ref list_of(Range&& items, F&& convert) {
    Ref list = check(PyList_New(static_cast<Py_ssize_t>(std::size(items))));
    Py_ssize_t i = 0;
    for (auto&& item : items) {
        Ref value = convert(item);
        PyList_SET_ITEM(list.get(), i++, value.release());
    }
    return list;
}
template <class Range>
Ref list_of_values(const Range& items) {
    return list_of(items, [](const auto& item) { return to_py(item); });
}

template <class... T>
Ref tuple_of(const T&... values) {
    Ref items[] = {to_py(values)...};
    Ref tuple = check(PyTuple_New(sizeof...(T)));
    for (std::size_t i = 0; i < sizeof...(T); ++i)
        PyTuple_SET_ITEM(tuple.get(), static_cast<Py_ssize_t>(i), items[i].release());
    return tuple;
}

// Sets key to value in a dict (keys are fixed ASCII names).
inline void dict_set(PyObject* dict, const char* key, const Ref& value) {
    check_status(PyDict_SetItemString(dict, key, value.get()));
}

}  // namespace velmora::py
