// Signal: the numpy-facing reader of one signal. It owns its SignalProxy (and so a share of the
// open file), so it keeps working after its EdfFile is closed. Its members are listed with those
// of its asyncio twin (ops/signal_members.hpp); indexing is this class's own.
#include <algorithm>
#include <string>

#include "classes.hpp"
#include "ops/signal_members.hpp"
#include "support/args.hpp"
#include "support/arrays.hpp"
#include "support/holds.hpp"
#include "support/repr.hpp"
#include "support/types.hpp"
#include "support/values.hpp"
#include "travel.hpp"

namespace velmora::py {

namespace {

struct PySignal {
    explicit PySignal(SignalProxy&& p) : proxy(std::make_shared<SignalProxy>(std::move(p))) {}
    Holds holds;
    ops::SignalRef proxy;  // shared with nothing but this object's reads
};

// The synchronous face: every member reads the signal under a shared hold, at once.
struct SignalFace : ops::Now {
    template <class F>
    static auto with_signal(PyObject* self, F&& body) {
        PySignal& s = payload<PySignal>(self);
        SharedHold hold(s.holds);
        return body(s.proxy);
    }
    static Ref wrap(SignalProxy&& proxy) { return new_signal(std::move(proxy)); }
};

using Members = ops::SignalMembers<SignalFace>;

// ---- mapping protocol -------------------------------------------------------------------

Ref sample_at(const SignalProxy& p, std::int64_t key) {
    std::uint64_t n = p.num_samples();
    std::int64_t i = key;
    if (i < 0) i += static_cast<std::int64_t>(n);
    if (i < 0 || static_cast<std::uint64_t>(i) >= n)
        raise(PyExc_IndexError, render("index {} out of range for signal with {} samples", key, n));
    return to_py(unwrap(p.get_physical(static_cast<std::uint64_t>(i))));
}

Ref samples_in_slice(const ops::SignalRef& p, PyObject* slice) {
    Py_ssize_t start, stop, step;
    check_status(PySlice_Unpack(slice, &start, &stop, &step));
    auto n = static_cast<Py_ssize_t>(
        std::min<std::uint64_t>(p->num_samples(), static_cast<std::uint64_t>(PY_SSIZE_T_MAX)));
    Py_ssize_t count = PySlice_AdjustIndices(n, &start, &stop, step);
    if (step == 1) {
        // A contiguous run: one chunked read, through the record cache when there is one.
        const auto first = static_cast<std::uint64_t>(start);
        return SignalFace::run(
            ops::ReadPhysical{p, first, first + static_cast<std::uint64_t>(count)});
    }
    // Picked from decoded runs of the span the slice covers.
    return SignalFace::run(ops::ReadStepped{p, static_cast<std::uint64_t>(count > 0 ? start : 0),
                                            step, static_cast<std::uint64_t>(count)});
}

PyObject* subscript(PyObject* self, PyObject* key) {
    return guard([&] {
        return SignalFace::with_signal(self, [&](const ops::SignalRef& p) {
            if (std::optional<std::int64_t> i = try_signed(key)) return sample_at(*p, *i);
            if (PySlice_Check(key)) return samples_in_slice(p, key);
            raise(PyExc_IndexError, "index must be int or slice");
        });
    });
}

PyObject* repr(PyObject* self) {
    return guard([&] {
        return SignalFace::with_signal(self, [](const ops::SignalRef& p) {
            std::string out = "Signal(label=" + repr_quoted(p->header().label) +
                              ", samples=" + std::to_string(p->num_samples()) +
                              ", rate=" + repr_number(ops::sample_rate_of(*p)) + "Hz)";
            return check(repr_result(out));
        });
    });
}

// ---- the class --------------------------------------------------------------------------

ClassSpec signal_spec() {
    return {
        .name = "builtins.Signal",
        .basicsize = box_size<PySignal>(),
        .signature = nullptr,
        .doc = "Proxy view of a single signal, supporting numpy-style indexing.",
        .methods = joined(
            Members::methods(),
            {
                method_over_slot("__getitem__", subscript, "__getitem__($self, key, /)",
                                 "Supports `s[i]`, `s[start:stop]`, and `s[start:stop:step]`."),
            }),
        .properties = Members::properties(),
        .slots =
            {
                {Py_tp_dealloc, reinterpret_cast<void*>(dealloc<PySignal>)},
                {Py_tp_repr, reinterpret_cast<void*>(repr)},
                {Py_mp_length, reinterpret_cast<void*>(Members::length)},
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
