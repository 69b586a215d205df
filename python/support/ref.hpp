// An owning reference to a Python object: the one way the binding holds references, so that
// every early exit (and every C++ exception) releases what it took.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdio>
#include <cstdlib>
#include <utility>

namespace velmora::py {

// With VELMORA_CHECK_REFS (the test builds), releasing a reference without the interpreter lock
// ends the process at once with a message, instead of corrupting a count some time later.
inline void check_lock_held([[maybe_unused]] PyObject* p) {
#ifdef VELMORA_CHECK_REFS
    if (p && !PyGILState_Check()) {
        std::fputs("velmora: a Python reference was released without the interpreter lock\n",
                   stderr);
        std::abort();
    }
#endif
}

class Ref {
  public:
    Ref() = default;
    Ref(const Ref& o) : p_(o.p_) { Py_XINCREF(p_); }
    Ref(Ref&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
    Ref& operator=(Ref o) noexcept {
        std::swap(p_, o.p_);
        return *this;
    }
    ~Ref() {
        check_lock_held(p_);
        Py_XDECREF(p_);
    }

    // Takes over a new reference (which may be null).
    static Ref steal(PyObject* p) { return Ref(p); }
    // Adds a reference to a borrowed one.
    static Ref borrow(PyObject* p) {
        Py_XINCREF(p);
        return Ref(p);
    }

    PyObject* get() const { return p_; }
    // Hands the reference to the caller (for returning to the interpreter).
    PyObject* release() { return std::exchange(p_, nullptr); }
    explicit operator bool() const { return p_ != nullptr; }

  private:
    explicit Ref(PyObject* p) : p_(p) {}
    PyObject* p_ = nullptr;
};

}  // namespace velmora::py
