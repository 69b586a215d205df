// The gate to the interpreter for threads it did not create. Once the interpreter finalises, a
// thread that asks for the lock is ended inside the request, which would take a pool thread
// down through frames that cannot unwind. So an exit hook closes this gate while threads can
// still take the lock, and waits for those already through it; later callers are turned away
// (and leak what they meant to release: the process is ending).
#pragma once

namespace velmora::py::gate {

// False once the gate is closed; otherwise the caller is inside until leave().
bool enter();
void leave();

// Registers the exit hook and the fork handlers; once per process, with the interpreter lock.
// Throws PyErrorSet on failure.
void install();

// Runs action() with the interpreter lock from any thread, taking it when the thread does not
// hold it; false (without running it) once the gate is closed.
template <class F>
bool with_interpreter(F&& action);

}  // namespace velmora::py::gate

#include "support/gil.hpp"

namespace velmora::py::gate {

template <class F>
bool with_interpreter(F&& action) {
    if (!enter()) return false;
    struct Leave {
        ~Leave() { leave(); }
    } leaving;
    if (PyGILState_Check()) {
        action();
    } else {
        WithGil locked;
        action();
    }
    return true;
}

}  // namespace velmora::py::gate
