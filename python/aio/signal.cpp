// velmora._core.aio.Signal: one signal's reads as awaitables. Every job shares the signal (and
// its record cache) with the object; the object itself has no closed state. The members are
// listed with the synchronous class's (ops/signal_members.hpp).
#include "aio/bridge.hpp"
#include "aio/objects.hpp"
#include "ops/signal_members.hpp"
#include "support/repr.hpp"
#include "support/types.hpp"
#include "travel.hpp"

namespace velmora::py::aio {

namespace {

struct PyAsyncSignal {
    explicit PyAsyncSignal(SignalProxy&& p) : proxy(std::make_shared<SignalProxy>(std::move(p))) {}
    ops::SignalRef proxy;
};

// The asyncio face: nothing to hold, since the object never changes; reads become awaitables.
struct SignalFace : Later {
    template <class F>
    static auto with_signal(PyObject* self, F&& body) {
        return body(payload<PyAsyncSignal>(self).proxy);
    }
    static Ref wrap(SignalProxy&& proxy) { return new_async_signal(std::move(proxy)); }
};

using Members = ops::SignalMembers<SignalFace>;

PyObject* repr(PyObject* self) {
    return guard([&] {
        const SignalProxy& p = *payload<PyAsyncSignal>(self).proxy;
        std::string out = "<velmora.aio.Signal label=" + repr_quoted(p.header().label) +
                          " samples=" + std::to_string(p.num_samples()) +
                          " rate=" + repr_number(ops::sample_rate_of(p)) + "Hz>";
        return check(repr_result(out));
    });
}

ClassSpec async_signal_spec() {
    return {
        .name = "velmora._core.aio.Signal",
        .basicsize = box_size<PyAsyncSignal>(),
        .signature = nullptr,
        .doc = "",
        .methods = Members::methods(),
        .properties = Members::properties(),
        .slots =
            {
                {Py_tp_dealloc, reinterpret_cast<void*>(dealloc<PyAsyncSignal>)},
                {Py_tp_repr, reinterpret_cast<void*>(repr)},
                {Py_mp_length, reinterpret_cast<void*>(Members::length)},
                {Py_sq_length, reinterpret_cast<void*>(Members::length)},
            },
    };
}

}  // namespace

PyTypeObject* async_signal_type() {
    static std::atomic<PyTypeObject*> type{nullptr};
    return cached_class(type, async_signal_spec);
}

Ref new_async_signal(SignalProxy&& proxy) {
    PyTypeObject* type = async_signal_type();
    if (!type) throw PyErrorSet{};
    return make_object<PyAsyncSignal>(type, std::move(proxy));
}

}  // namespace velmora::py::aio
