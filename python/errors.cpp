// How core failures look in Python: each error kind raises one standard exception class with
// the error's message as its only argument; internal failures raise BindingInternalError, which
// derives from BaseException so that `except Exception` does not swallow a broken invariant.
#include <atomic>
#include <string>
#include <type_traits>
#include <variant>

#include "support/boundary.hpp"

namespace velmora::py {

namespace {

PyObject* exception_class(const EdfError& e) {
    return std::visit(
        [](const auto& kind) -> PyObject* {
            using K = std::decay_t<decltype(kind)>;
            if constexpr (std::is_same_v<K, err::FileOpen> || std::is_same_v<K, err::MmapFailed>)
                return PyExc_OSError;
            else if constexpr (std::is_same_v<K, err::RecordOutOfRange> ||
                               std::is_same_v<K, err::SignalOutOfRange> ||
                               std::is_same_v<K, err::SampleOutOfRange>)
                return PyExc_IndexError;
            else if constexpr (std::is_same_v<K, err::SignalNotFound>)
                return PyExc_KeyError;
            else
                return PyExc_ValueError;
        },
        e);
}

}  // namespace

void to_py_err(const EdfError& e) {
    std::string text;
    try {
        text = message(e);
    } catch (...) {
        PyErr_NoMemory();
        return;
    }
    PyObject* message_object =
        PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
    if (!message_object) return;
    // One positional argument: an OSError made so has errno, strerror and filename None.
    PyErr_SetObject(exception_class(e), message_object);
    Py_DECREF(message_object);
}

PyObject* binding_internal_error() {
    static std::atomic<PyObject*> type{nullptr};
    PyObject* existing = type.load(std::memory_order_acquire);
    if (existing) return existing;
    PyObject* made = PyErr_NewExceptionWithDoc(
        "velmora._core.BindingInternalError",
        "An internal invariant of the velmora binding failed.", PyExc_BaseException, nullptr);
    if (!made) return nullptr;
    if (type.compare_exchange_strong(existing, made, std::memory_order_acq_rel)) return made;
    Py_DECREF(made);
    return existing;
}

}  // namespace velmora::py
