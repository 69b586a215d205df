#include "aio/bridge.hpp"

#include "support/gate.hpp"
#include "support/gil.hpp"
#include "velmora/runtime/blocking_pool.hpp"

namespace velmora::py::aio {

namespace {

// Interned once per process: asyncio.get_running_loop, contextvars.copy_context, the
// exception type and the completion callable. Never released (the module may be reloaded,
// the process ends anyway).
PyObject* g_get_running_loop = nullptr;
PyObject* g_copy_context = nullptr;
PyObject* g_internal_error = nullptr;
PyObject* g_complete = nullptr;

// ---- completion on the loop thread ------------------------------------------------------

// _complete(future, is_error, value): sets the outcome unless the future was cancelled
// meanwhile.
PyObject* complete_on_loop(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
    if (nargs != 3) {
        PyErr_SetString(PyExc_TypeError, "_complete expects 3 arguments");
        return nullptr;
    }
    Ref cancelled = Ref::steal(PyObject_CallMethod(args[0], "cancelled", nullptr));
    if (!cancelled) return nullptr;
    const int is_cancelled = PyObject_IsTrue(cancelled.get());
    if (is_cancelled < 0) return nullptr;
    if (is_cancelled) return Py_NewRef(Py_None);
    const char* setter = PyObject_IsTrue(args[1]) ? "set_exception" : "set_result";
    return PyObject_CallMethod(args[0], setter, "O", args[2]);
}

PyMethodDef complete_def = {
    "_complete", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(complete_on_loop)),
    METH_FASTCALL, nullptr};

Ref import_attribute(const char* module, const char* name) {
    Ref m = check(PyImport_ImportModule(module));
    return check(PyObject_GetAttrString(m.get(), name));
}

}  // namespace

// The exception object of `type` with `message` (the error indicator holds any failure).
Ref new_exception(PyObject* type, std::string_view message) {
    Ref text = Ref::steal(
        PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "replace"));
    if (!text) return take_exception();
    Ref exc = Ref::steal(PyObject_CallOneArg(type, text.get()));
    return exc ? exc : take_exception();
}

// ---- Delivery ----------------------------------------------------------------------------

Delivery Delivery::capture() {
    Delivery d;
    d.loop_ = check(PyObject_CallNoArgs(g_get_running_loop));
    d.context_ = check(PyObject_CallNoArgs(g_copy_context));
    d.future_ = check(PyObject_CallMethod(d.loop_.get(), "create_future", nullptr));
    return d;
}

Delivery::Delivery(Delivery&& o) noexcept
    : loop_(std::move(o.loop_)), future_(std::move(o.future_)), context_(std::move(o.context_)) {}

Delivery::~Delivery() = default;

bool Delivery::cancelled() const {
    Ref result = Ref::steal(PyObject_CallMethod(future_.get(), "cancelled", nullptr));
    const int yes = result ? PyObject_IsTrue(result.get()) : -1;
    if (yes < 0) {
        PyErr_Print();
        return true;  // nothing can be delivered to a future that cannot be asked
    }
    return yes == 1;
}

void Delivery::complete(const Ref& value, bool is_error) {
    Ref schedule = Ref::steal(PyObject_GetAttrString(loop_.get(), "call_soon_threadsafe"));
    Ref args =
        schedule
            ? Ref::steal(PyTuple_Pack(4, g_complete, future_.get(), is_error ? Py_True : Py_False,
                                      value ? value.get() : Py_None))
            : Ref();
    Ref kwargs = args ? Ref::steal(PyDict_New()) : Ref();
    if (kwargs && PyDict_SetItemString(kwargs.get(), "context", context_.get()) < 0) kwargs = Ref();
    Ref done = kwargs ? Ref::steal(PyObject_Call(schedule.get(), args.get(), kwargs.get())) : Ref();
    if (!done) PyErr_Print();  // a closed loop, most likely; the future stays pending
}

void Delivery::abandon() {
    (void)loop_.release();
    (void)future_.release();
    (void)context_.release();
}

// ---- outcomes ----------------------------------------------------------------------------

Ref exception_for(const EdfError& error) {
    to_py_err(error);
    return take_exception();
}

Ref join_failure(const std::string& failure) {
    return new_exception(PyExc_RuntimeError, failure.empty() ? "task join: job failed"
                                                             : "task join: job failed: " + failure);
}

Ref internal_failure(const std::string& failure) {
    return new_exception(g_internal_error,
                         failure.empty() ? "unknown failure while completing a job" : failure);
}

// ---- running jobs ------------------------------------------------------------------------

void submit(std::shared_ptr<void> holder, void (*work)(void*), void (*deliver)(void*)) {
    blocking_pool::submit([holder = std::move(holder), work, deliver]() mutable {
        work(holder.get());
        if (!gate::enter()) {
            // The interpreter is going away: its objects can be neither used nor released.
            new std::shared_ptr<void>(std::move(holder));
            return;
        }
        {
            WithGil locked;
            try {
                deliver(holder.get());
            } catch (...) {
                PyErr_Clear();  // a failure to deliver leaves the future pending, as a closed loop
                                // does
            }
            holder.reset();  // the job's Python objects go while the lock is held
        }
        gate::leave();
    });
}

Ref awaitable_of_object(Ref value) {
    struct Hand {
        Ref value;
        Result<void> run() const { return {}; }
        Ref convert() { return std::move(value); }
    };
    return awaitable(Hand{std::move(value)});
}

int prepare(PyObject* aio_module) {
    try {
        if (!g_get_running_loop)
            g_get_running_loop = import_attribute("asyncio", "get_running_loop").release();
        if (!g_copy_context)
            g_copy_context = import_attribute("contextvars", "copy_context").release();
        if (!g_complete) g_complete = check(PyCFunction_New(&complete_def, nullptr)).release();
        if (!g_internal_error)
            g_internal_error = check(PyErr_NewException("velmora._core.aio.AsyncInternalError",
                                                        PyExc_Exception, nullptr))
                                   .release();
        gate::install();
        (void)aio_module;
        return 0;
    } catch (...) {
        translate_current_exception();
        return -1;
    }
}

}  // namespace velmora::py::aio
