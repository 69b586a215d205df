/*
 * Carries failures from C++ into the interpreter's error indicator. raise and raise_internal set
 * an exception and then throw PyErrorSet, so the body unwinds knowing the indicator is already
 * filled. translate_current_exception, called from the catch of guard, rethrows what is being
 * handled and sets the matching Python exception. Every message text is decoded as UTF-8 with bad
 * bytes replaced.
 */
#include "support/boundary.hpp"

#include <new>
#include <stdexcept>
#include <string>

namespace velmora::py {

namespace {

PyObject* decode_message(std::string_view message) {
    return PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "replace");
}

// If the internal error class cannot be made, the failure to make it is already set and is left as
// the error; a failed decode likewise leaves the decode error set.
void set_internal(std::string_view message) {
    PyObject* type = binding_internal_error();
    if (!type) return;
    Ref text = Ref::steal(decode_message(message));
    if (text) PyErr_SetObject(type, text.get());
}

}  // namespace

Ref take_exception() {
#if PY_VERSION_HEX >= 0x030C0000
    return Ref::steal(PyErr_GetRaisedException());
#else
    // Before 3.12 the indicator holds three parts, so the value is normalised to an instance and
    // given the traceback before the type and traceback references are dropped.
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    PyErr_NormalizeException(&type, &value, &traceback);
    if (traceback && value) PyException_SetTraceback(value, traceback);
    Py_XDECREF(type);
    Py_XDECREF(traceback);
    return Ref::steal(value);
#endif
}

void set_exception(Ref exc) {
#if PY_VERSION_HEX >= 0x030C0000
    PyErr_SetRaisedException(exc.release());
#else
    PyObject* value = exc.release();
    // PyErr_Restore steals all three references, so the type gets a new one;
    // PyException_GetTraceback also returns a new one.
    PyErr_Restore(Py_NewRef(reinterpret_cast<PyObject*>(Py_TYPE(value))), value,
                  PyException_GetTraceback(value));
#endif
}

void raise(PyObject* type, std::string_view message) {
    Ref text = Ref::steal(decode_message(message));
    if (text) PyErr_SetObject(type, text.get());
    throw PyErrorSet{};
}

void raise_internal(std::string_view message) {
    set_internal(message);
    throw PyErrorSet{};
}

void translate_current_exception() noexcept {
    try {
        // Rethrowing selects a handler by type; the first handler that matches wins, so
        // std::exception and the catch-all stay last.
        throw;
    } catch (const PyErrorSet&) {
        // A PyErrorSet with an empty indicator would give a null result with no exception set.
        if (!PyErr_Occurred()) set_internal("error indicator lost at the binding boundary");
    } catch (const Raises& raised) {
        Ref text = Ref::steal(decode_message(raised.message));
        if (text) PyErr_SetObject(raised.type, text.get());
    } catch (const CoreFailure& failure) {
        to_py_err(failure.error);
    } catch (const InternalError& e) {
        set_internal(e.what());
    } catch (const AllocationFailure& e) {
        PyErr_SetString(PyExc_MemoryError, e.what());
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::exception& e) {
        set_internal(e.what());
    } catch (...) {
        set_internal("unknown C++ exception");
    }
}

}  // namespace velmora::py
