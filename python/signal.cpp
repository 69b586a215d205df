// Signal: the numpy-facing reader of one signal. It owns its SignalProxy (and so a share of the
// open file), so it keeps working after its EdfFile is closed.
#include <algorithm>
#include <string>

#include "classes.hpp"
#include "support/args.hpp"
#include "support/arrays.hpp"
#include "support/holds.hpp"
#include "support/repr.hpp"
#include "support/types.hpp"
#include "support/values.hpp"

namespace velmora::py {

namespace {

struct PySignal {
    explicit PySignal(SignalProxy&& p) : proxy(std::move(p)) {}
    Holds holds;
    SignalProxy proxy;
};

// Runs body(proxy) under a shared hold: every member only reads the signal.
template <class F>
auto with_proxy(PyObject* self, F&& body) {
    PySignal& s = payload<PySignal>(self);
    SharedHold hold(s.holds);
    return body(std::as_const(s.proxy));
}

template <class F>
PyObject* member(PyObject* self, F&& body) {
    return guard([&] { return with_proxy(self, body); });
}

double sample_rate_of(const SignalProxy& p) {
    return p.header().sample_rate(p.file()->header().record_duration);
}

// ---- properties -------------------------------------------------------------------------

#define VELMORA_SIGNAL_PROPERTY(name, expr)                                    \
    PyObject* name(PyObject* self, void*) {                                    \
        return member(self, [](const SignalProxy& p) { return to_py(expr); }); \
    }

VELMORA_SIGNAL_PROPERTY(label, p.header().label)
VELMORA_SIGNAL_PROPERTY(transducer, p.header().transducer)
VELMORA_SIGNAL_PROPERTY(physical_dimension, p.header().physical_dimension)
VELMORA_SIGNAL_PROPERTY(prefiltering, p.header().prefiltering)
VELMORA_SIGNAL_PROPERTY(sample_rate, sample_rate_of(p))
VELMORA_SIGNAL_PROPERTY(samples_per_record, p.header().samples_per_record)
VELMORA_SIGNAL_PROPERTY(physical_min, p.header().physical_min)
VELMORA_SIGNAL_PROPERTY(physical_max, p.header().physical_max)
VELMORA_SIGNAL_PROPERTY(digital_min, p.header().digital_min)
VELMORA_SIGNAL_PROPERTY(digital_max, p.header().digital_max)
VELMORA_SIGNAL_PROPERTY(num_samples, p.num_samples())

#undef VELMORA_SIGNAL_PROPERTY

// ---- whole-signal reads: decoded straight into the result array ---------------------------

PyObject* to_numpy(PyObject* self, PyObject*) {
    return member(self, [](const SignalProxy& p) {
        auto out = uninitialized_f64(p.num_samples());  // the read writes every sample
        if (!out.data.empty()) unwrap(p.read_physical(0, p.num_samples(), out.data));
        return std::move(out.array);
    });
}

PyObject* to_digital(PyObject* self, PyObject*) {
    return member(self, [](const SignalProxy& p) {
        auto out = uninitialized_i32(p.num_samples());  // the read writes every sample
        if (!out.data.empty()) unwrap(p.read_digital(0, p.num_samples(), out.data));
        return std::move(out.array);
    });
}

PyObject* times(PyObject* self, PyObject*) {
    return member(self, [](const SignalProxy& p) {
        auto out = zeros_f64(p.num_samples());
        if (!out.data.empty()) unwrap(p.read_times(0, p.num_samples(), out.data));
        return std::move(out.array);
    });
}

PyObject* read_at(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guard([&] {
        static constexpr Signature<2> sig{"read_at", {"start_sec", "end_sec"}, 2};
        auto [start_arg, end_arg] = bind(sig, args, nargs, kwnames);
        double start = arg_float(start_arg, "start_sec");
        double end = arg_float(end_arg, "end_sec");
        return with_proxy(
            self, [&](const SignalProxy& p) { return hand_over(unwrap(p.read_at(start, end))); });
    });
}

// ---- mapping protocol -------------------------------------------------------------------

Py_ssize_t length(PyObject* self) {
    return guard_value<Py_ssize_t>(-1, [&] {
        std::uint64_t n = with_proxy(self, [](const SignalProxy& p) { return p.num_samples(); });
        if (n > static_cast<std::uint64_t>(PY_SSIZE_T_MAX))
            raise(PyExc_OverflowError, "signal length does not fit in Py_ssize_t");
        return static_cast<Py_ssize_t>(n);
    });
}

// The key as a signed 64-bit index, or nothing when it is not an integer (or too large).
std::optional<std::int64_t> integer_key(PyObject* key) {
    Ref index = Ref::steal(PyNumber_Index(key));
    if (index) {
        long long v = PyLong_AsLongLong(index.get());
        if (!(v == -1 && PyErr_Occurred())) return v;
    }
    if (!PyErr_ExceptionMatches(PyExc_TypeError) && !PyErr_ExceptionMatches(PyExc_OverflowError))
        throw PyErrorSet{};
    PyErr_Clear();
    return std::nullopt;
}

Ref sample_at(const SignalProxy& p, std::int64_t key) {
    std::uint64_t n = p.num_samples();
    std::int64_t i = key;
    if (i < 0) i += static_cast<std::int64_t>(n);
    if (i < 0 || static_cast<std::uint64_t>(i) >= n)
        raise(PyExc_IndexError, render("index {} out of range for signal with {} samples", key, n));
    return to_py(unwrap(p.get_physical(static_cast<std::uint64_t>(i))));
}

Ref samples_in_slice(const SignalProxy& p, PyObject* slice) {
    Py_ssize_t start, stop, step;
    check_status(PySlice_Unpack(slice, &start, &stop, &step));
    auto n = static_cast<Py_ssize_t>(
        std::min<std::uint64_t>(p.num_samples(), static_cast<std::uint64_t>(PY_SSIZE_T_MAX)));
    Py_ssize_t count = PySlice_AdjustIndices(n, &start, &stop, step);
    if (step == 1) {
        // A contiguous run: one chunked read, through the record cache when there is one.
        auto out = zeros_f64(static_cast<std::size_t>(std::max<Py_ssize_t>(stop - start, 0)));
        if (start < stop)
            unwrap(p.read_physical(static_cast<std::uint64_t>(start),
                                   static_cast<std::uint64_t>(stop), out.data));
        return std::move(out.array);
    }
    auto out = zeros_f64(static_cast<std::size_t>(count));
    for (Py_ssize_t j = 0; j < count; ++j)
        out.data[static_cast<std::size_t>(j)] =
            unwrap(p.get_physical(static_cast<std::uint64_t>(start + j * step)));
    return std::move(out.array);
}

PyObject* subscript(PyObject* self, PyObject* key) {
    return guard([&] {
        return with_proxy(self, [&](const SignalProxy& p) {
            if (std::optional<std::int64_t> i = integer_key(key)) return sample_at(p, *i);
            if (PySlice_Check(key)) return samples_in_slice(p, key);
            raise(PyExc_IndexError, "index must be int or slice");
        });
    });
}

PyObject* repr(PyObject* self) {
    return member(self, [](const SignalProxy& p) {
        std::string out = "Signal(label=" + repr_quoted(p.header().label) +
                          ", samples=" + std::to_string(p.num_samples()) +
                          ", rate=" + repr_number(sample_rate_of(p)) + "Hz)";
        return check(repr_result(out));
    });
}

// ---- the class --------------------------------------------------------------------------

ClassSpec signal_spec() {
    return {
        .name = "builtins.Signal",
        .basicsize = box_size<PySignal>(),
        .signature = nullptr,
        .doc = "Proxy view of a single signal, supporting numpy-style indexing.",
        .methods =
            {
                method_noargs("to_numpy", to_numpy, "to_numpy($self)",
                              "Return the entire signal as a float64 numpy array."),
                method_noargs("to_digital", to_digital, "to_digital($self)",
                              "Return the entire signal as a raw int32 numpy array."),
                method_noargs("times", times, "times($self)",
                              "Return timestamps (in seconds) for each sample."),
                method("read_at", read_at, "read_at($self, start_sec, end_sec)",
                       "Return physical data for samples whose time falls within "
                       "`[start_sec, end_sec)`.\n"
                       "\n"
                       "For EDF+D files, this accounts for gaps between records using the\n"
                       "record onset times from the annotation index (blocks until scan "
                       "completes).\n"
                       "For EDF and EDF+C, this is equivalent to indexing by flat sample number,\n"
                       "i.e. `int(time * sample_rate)`."),
                method_over_slot("__getitem__", subscript, "__getitem__($self, key, /)",
                                 "Supports `s[i]`, `s[start:stop]`, and `s[start:stop:step]`."),
            },
        .properties =
            {
                {"label", label, "Signal label."},
                {"transducer", transducer, "Transducer type."},
                {"physical_dimension", physical_dimension, "Physical units."},
                {"prefiltering", prefiltering, "Prefiltering description."},
                {"sample_rate", sample_rate, "Sample frequency in Hz."},
                {"samples_per_record", samples_per_record, "Number of samples per data record."},
                {"physical_min", physical_min, "Physical minimum value."},
                {"physical_max", physical_max, "Physical maximum value."},
                {"digital_min", digital_min, "Digital minimum value."},
                {"digital_max", digital_max, "Digital maximum value."},
                {"num_samples", num_samples, "Total number of samples."},
            },
        .slots =
            {
                {Py_tp_dealloc, reinterpret_cast<void*>(dealloc<PySignal>)},
                {Py_tp_repr, reinterpret_cast<void*>(repr)},
                {Py_mp_length, reinterpret_cast<void*>(length)},
                {Py_mp_subscript, reinterpret_cast<void*>(subscript)},
            },
    };
}

}  // namespace

PyTypeObject* signal_type() {
    static std::atomic<PyTypeObject*> type{nullptr};
    return cached_class(type, signal_spec);
}

Ref new_signal(SignalProxy&& proxy) {
    PyTypeObject* type = signal_type();
    if (!type) throw PyErrorSet{};
    return make_object<PySignal>(type, std::move(proxy));
}

}  // namespace velmora::py
