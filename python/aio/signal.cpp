// velmora._core.aio.Signal: one signal's reads as awaitables. Every job shares the signal (and
// its record cache) with the object; the object itself has no closed state.
#include "ops/signal.hpp"
#include "aio/bridge.hpp"
#include "aio/objects.hpp"
#include "support/args.hpp"
#include "support/repr.hpp"
#include "support/types.hpp"
#include "support/values.hpp"
#include "travel.hpp"

namespace velmora::py::aio {

namespace {

struct PyAsyncSignal {
    explicit PyAsyncSignal(SignalProxy&& p) : proxy(std::make_shared<SignalProxy>(std::move(p))) {}
    ops::SignalRef proxy;
};

const ops::SignalRef& proxy_of(PyObject* self) {
    return payload<PyAsyncSignal>(self).proxy;
}

template <Ref (*Value)(const SignalProxy&)>
PyObject* value(PyObject* self, void*) {
    return guard([&] { return Value(*proxy_of(self)); });
}

Py_ssize_t length(PyObject* self) {
    return guard_value<Py_ssize_t>(-1, [&] {
        std::uint64_t n = proxy_of(self)->num_samples();
        if (n > static_cast<std::uint64_t>(PY_SSIZE_T_MAX))
            raise(PyExc_OverflowError, "signal length does not fit in Py_ssize_t");
        return static_cast<Py_ssize_t>(n);
    });
}

template <class Read>
PyObject* read_range(PyObject* self, const char* function, PyObject* const* args, Py_ssize_t nargs,
                     PyObject* kwnames) {
    return guard([&] {
        ops::SampleRange r = ops::SampleRange::parse(function, args, nargs, kwnames);
        return awaitable(Read{proxy_of(self), r.start, r.stop});
    });
}

PyObject* read_physical(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                        PyObject* kwnames) {
    return read_range<ops::ReadPhysical>(self, "read_physical", args, nargs, kwnames);
}

PyObject* read_digital(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return read_range<ops::ReadDigital>(self, "read_digital", args, nargs, kwnames);
}

template <class Read>
PyObject* read_whole(PyObject* self, PyObject*) {
    return guard([&] {
        const ops::SignalRef& p = proxy_of(self);
        return awaitable(Read{p, 0, p->num_samples()});
    });
}

PyObject* read_at(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guard(
        [&] { return awaitable(ops::ReadAt::parse(proxy_of(self), args, nargs, kwnames)); });
}

PyObject* repr(PyObject* self) {
    return guard([&] {
        const SignalProxy& p = *proxy_of(self);
        std::string out = "<velmora.aio.Signal label=" + repr_quoted(p.header().label) +
                          " samples=" + std::to_string(p.num_samples()) +
                          " rate=" + repr_number(ops::sample_rate_of(p)) + "Hz>";
        return check(repr_result(out));
    });
}

PyObject* reduce(PyObject* self, PyObject*) {
    return guard([&] { return reduce_signal(*proxy_of(self), Face::Async); });
}

PyObject* copy(PyObject* self, PyObject*) {
    return guard([&] { return new_async_signal(copy_proxy(*proxy_of(self))); });
}

Property prop(const char* name, getter get) {
    return {name, get, nullptr};
}

ClassSpec async_signal_spec() {
    return {
        .name = "velmora._core.aio.Signal",
        .basicsize = box_size<PyAsyncSignal>(),
        .signature = nullptr,
        .doc = "",
        .methods =
            {
                method("read_physical", read_physical, "read_physical($self, start, stop)",
                       nullptr),
                method("read_digital", read_digital, "read_digital($self, start, stop)", nullptr),
                method("read_at", read_at, "read_at($self, start_sec, end_sec)", nullptr),
                method_noargs("to_numpy", read_whole<ops::ReadPhysical>, "to_numpy($self)",
                              nullptr),
                method_noargs("to_digital", read_whole<ops::ReadDigital>, "to_digital($self)",
                              nullptr),
                method_noargs("times", read_whole<ops::ReadTimes>, "times($self)", nullptr),
                method_noargs("__reduce__", reduce, "__reduce__($self)", nullptr),
                method_noargs("__copy__", copy, "__copy__($self)", nullptr),
                method_one("__deepcopy__", copy, "__deepcopy__($self, memo, /)", nullptr),
            },
        .properties =
            {
                prop("label", value<ops::label>),
                prop("transducer", value<ops::transducer>),
                prop("physical_dimension", value<ops::physical_dimension>),
                prop("prefiltering", value<ops::prefiltering>),
                prop("sample_rate", value<ops::sample_rate>),
                prop("samples_per_record", value<ops::samples_per_record>),
                prop("physical_min", value<ops::physical_min>),
                prop("physical_max", value<ops::physical_max>),
                prop("digital_min", value<ops::digital_min>),
                prop("digital_max", value<ops::digital_max>),
                prop("num_samples", value<ops::num_samples>),
            },
        .slots =
            {
                {Py_tp_dealloc, reinterpret_cast<void*>(dealloc<PyAsyncSignal>)},
                {Py_tp_repr, reinterpret_cast<void*>(repr)},
                {Py_mp_length, reinterpret_cast<void*>(length)},
                {Py_sq_length, reinterpret_cast<void*>(length)},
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
