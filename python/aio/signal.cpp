// velmora._core.aio.Signal: one signal's reads as awaitables. Every job shares the signal (and
// its record cache) with the object; the object itself has no closed state.
#include <variant>

#include "aio/bridge.hpp"
#include "aio/objects.hpp"
#include "ops/signal.hpp"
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

template <class... Reads>
Ref awaitable_of(std::variant<Reads...>&& read) {
    return std::visit([](auto& r) { return awaitable(std::move(r)); }, read);
}

// A read parsed from the call's arguments (into out= or a fresh array), as an awaitable.
template <auto Parse>
PyObject* read_member(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guard([&] { return awaitable_of(Parse(proxy_of(self), args, nargs, kwnames)); });
}

PyObject* times(PyObject* self, PyObject*) {
    return guard([&] {
        const ops::SignalRef& p = proxy_of(self);
        return awaitable(ops::ReadTimes{p, 0, p->num_samples()});
    });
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

#define VELMORA_AIO_OUT_DOC(WHAT, DTYPE, SHAPE)                                              \
    "Read " WHAT " on a worker thread; the future's result is a numpy array of dtype " DTYPE \
    ".\n"                                                                                    \
    "\n"                                                                                     \
    "With `out`, the samples go into that array instead, and the future's result is `out`\n" \
    "itself. It must be a writeable, C-contiguous numpy array of dtype " DTYPE               \
    " and shape\n" SHAPE                                                                     \
    ": another type or dtype fails the future with TypeError, another shape or order,\n"     \
    "or a read-only array, with ValueError, and the array is then left unwritten. The job\n" \
    "holds the array until the future completes: do not read, write or resize it before\n"   \
    "then, and do not pass it to another read still running."

constexpr const char* kToNumpyDoc =
    VELMORA_AIO_OUT_DOC("the whole signal as physical values", "float64", "`(num_samples,)`");
constexpr const char* kToDigitalDoc =
    VELMORA_AIO_OUT_DOC("the whole signal as raw values", "int32", "`(num_samples,)`");
constexpr const char* kReadPhysicalDoc = VELMORA_AIO_OUT_DOC(
    "samples `[start, stop)` as physical values", "float64", "`(stop - start,)`");
constexpr const char* kReadDigitalDoc =
    VELMORA_AIO_OUT_DOC("samples `[start, stop)` as raw values", "int32", "`(stop - start,)`");
constexpr const char* kReadAtDoc = VELMORA_AIO_OUT_DOC(
    "the samples whose time falls within `[start_sec, end_sec)` (following record onsets in\n"
    "EDF+D files) as physical values",
    "float64", "`(n,)` (n: the samples of the window)");

#undef VELMORA_AIO_OUT_DOC

ClassSpec async_signal_spec() {
    return {
        .name = "velmora._core.aio.Signal",
        .basicsize = box_size<PyAsyncSignal>(),
        .signature = nullptr,
        .doc = "",
        .methods =
            {
                method("read_physical", read_member<ops::parse_read_physical>,
                       "read_physical($self, start, stop, *, out=None)", kReadPhysicalDoc),
                method("read_digital", read_member<ops::parse_read_digital>,
                       "read_digital($self, start, stop, *, out=None)", kReadDigitalDoc),
                method("read_at", read_member<ops::parse_read_at>,
                       "read_at($self, start_sec, end_sec, *, out=None)", kReadAtDoc),
                method("to_numpy", read_member<ops::parse_to_numpy>, "to_numpy($self, *, out=None)",
                       kToNumpyDoc),
                method("to_digital", read_member<ops::parse_to_digital>,
                       "to_digital($self, *, out=None)", kToDigitalDoc),
                method_noargs("times", times, "times($self)", nullptr),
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
