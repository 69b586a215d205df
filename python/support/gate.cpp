#include "support/gate.hpp"

#include <condition_variable>
#include <memory>
#include <mutex>

#include "support/boundary.hpp"
#include "velmora/runtime/fork.hpp"

namespace velmora::py::gate {

namespace {

std::mutex& gate_mutex() {
    static auto* m = new std::mutex;  // never destroyed: pool threads outlive static destructors
    return *m;
}
std::condition_variable& gate_cv() {
    static auto* cv = new std::condition_variable;
    return *cv;
}
bool g_closed = false;
int g_inside = 0;

// The exit hook, run by atexit with the interpreter lock held.
PyObject* close_gate(PyObject*, PyObject*) {
    {
        std::lock_guard lock(gate_mutex());
        g_closed = true;
    }
    {
        WithoutGil unlocked;  // the threads at the gate need the lock to get through
        std::unique_lock lock(gate_mutex());
        gate_cv().wait(lock, [] { return g_inside == 0; });
    }
    return Py_NewRef(Py_None);
}

PyMethodDef close_gate_def = {"_close_gate", close_gate, METH_NOARGS, nullptr};

// A child forked while a thread waited at the gate has no such thread.
void gate_prepare() noexcept {
    gate_mutex().lock();
}
void gate_parent() noexcept {
    gate_mutex().unlock();
}
void gate_child() noexcept {
    g_inside = 0;
    std::construct_at(&gate_cv());
    gate_mutex().unlock();
}

}  // namespace

bool enter() {
    std::lock_guard lock(gate_mutex());
    if (g_closed) return false;
    ++g_inside;
    return true;
}

void leave() {
    std::lock_guard lock(gate_mutex());
    --g_inside;
    gate_cv().notify_all();
}

void install() {
    static bool installed = false;
    if (installed) return;
    Ref hook = check(PyCFunction_New(&close_gate_def, nullptr));
    Ref atexit = check(PyImport_ImportModule("atexit"));
    Ref registered = check(PyObject_CallMethod(atexit.get(), "register", "O", hook.get()));
    fork_safety::join({gate_prepare, gate_parent, gate_child});
    installed = true;
}

}  // namespace velmora::py::gate
