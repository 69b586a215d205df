// Interpreter-lock scopes. The binding holds the lock for whole synchronous calls; these scopes
// are for the places that must give it up (waiting for a lock a pool thread may hold) or take
// it from a thread the interpreter did not create (delivering an asynchronous outcome).
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace velmora::py {

// Releases the lock for its lifetime; the thread must hold it when the scope begins.
class WithoutGil {
  public:
    WithoutGil() : state_(PyEval_SaveThread()) {}
    WithoutGil(const WithoutGil&) = delete;
    WithoutGil& operator=(const WithoutGil&) = delete;
    ~WithoutGil() { PyEval_RestoreThread(state_); }

  private:
    PyThreadState* state_;
};

// Takes the lock for its lifetime on any thread, creating the thread's state if needed. Only
// while the interpreter is not finalising (see the gate of the asynchronous bridge).
class WithGil {
  public:
    WithGil() : state_(PyGILState_Ensure()) {}
    WithGil(const WithGil&) = delete;
    WithGil& operator=(const WithGil&) = delete;
    ~WithGil() { PyGILState_Release(state_); }

  private:
    PyGILState_STATE state_;
};

}  // namespace velmora::py
