// Signal: the numpy-facing reader of one signal. It owns its SignalProxy (and so a share of the
// open file), so it keeps working after its EdfFile is closed.
#include <algorithm>
#include <string>
#include <type_traits>
#include <variant>

#include "classes.hpp"
#include "ops/signal.hpp"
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

// Runs body(proxy) under a shared hold: every member only reads the signal.
template <class F>
auto with_proxy(PyObject* self, F&& body) {
    PySignal& s = payload<PySignal>(self);
    SharedHold hold(s.holds);
    return body(s.proxy);
}

template <Ref (*Value)(const SignalProxy&)>
PyObject* value(PyObject* self, void*) {
    return guard(
        [&] { return with_proxy(self, [](const ops::SignalRef& p) { return Value(*p); }); });
}

// A read run at once on this thread.
template <class Read>
Ref read_now(const Read& read) {
    if constexpr (std::is_void_v<typename decltype(read.run())::value_type>) {
        unwrap(read.run());
        return read.convert();
    } else {
        return Read::convert(unwrap(read.run()));
    }
}
template <class... Reads>
Ref read_now(const std::variant<Reads...>& read) {
    return std::visit([](const auto& r) { return read_now(r); }, read);
}

// A read parsed from the call's arguments (into out= or a fresh array), run at once.
template <auto Parse>
PyObject* read_member(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guard([&] {
        return with_proxy(self, [&](const ops::SignalRef& p) {
            return read_now(Parse(p, args, nargs, kwnames));
        });
    });
}

PyObject* times(PyObject* self, PyObject*) {
    return guard([&] {
        return with_proxy(self, [](const ops::SignalRef& p) {
            return read_now(ops::ReadTimes{p, 0, p->num_samples()});
        });
    });
}

// ---- mapping protocol -------------------------------------------------------------------

Py_ssize_t length(PyObject* self) {
    return guard_value<Py_ssize_t>(-1, [&] {
        std::uint64_t n =
            with_proxy(self, [](const ops::SignalRef& p) { return p->num_samples(); });
        if (n > static_cast<std::uint64_t>(PY_SSIZE_T_MAX))
            raise(PyExc_OverflowError, "signal length does not fit in Py_ssize_t");
        return static_cast<Py_ssize_t>(n);
    });
}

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
        return read_now(ops::ReadPhysical{p, first, first + static_cast<std::uint64_t>(count)});
    }
    // Picked from decoded runs of the span the slice covers.
    return read_now(ops::ReadStepped{p, static_cast<std::uint64_t>(count > 0 ? start : 0), step,
                                     static_cast<std::uint64_t>(count)});
}

PyObject* subscript(PyObject* self, PyObject* key) {
    return guard([&] {
        return with_proxy(self, [&](const ops::SignalRef& p) {
            if (std::optional<std::int64_t> i = try_signed(key)) return sample_at(*p, *i);
            if (PySlice_Check(key)) return samples_in_slice(p, key);
            raise(PyExc_IndexError, "index must be int or slice");
        });
    });
}

PyObject* repr(PyObject* self) {
    return guard([&] {
        return with_proxy(self, [](const ops::SignalRef& p) {
            std::string out = "Signal(label=" + repr_quoted(p->header().label) +
                              ", samples=" + std::to_string(p->num_samples()) +
                              ", rate=" + repr_number(ops::sample_rate_of(*p)) + "Hz)";
            return check(repr_result(out));
        });
    });
}

// ---- travel: pickle and copy -------------------------------------------------------------

PyObject* reduce(PyObject* self, PyObject*) {
    return guard([&] {
        return with_proxy(self,
                          [](const ops::SignalRef& p) { return reduce_signal(*p, Face::Sync); });
    });
}

PyObject* copy(PyObject* self, PyObject*) {
    return guard([&] {
        return with_proxy(self, [](const ops::SignalRef& p) { return new_signal(copy_proxy(*p)); });
    });
}

constexpr const char* kSignalReduceDoc =
    "For pickle: the signal is rebuilt from its file's source (as `EdfFile` pickles), its index\n"
    "and its cache capacity (with an empty cache).";
constexpr const char* kSignalCopyDoc =
    "A new reader of the same signal of the same open recording, with an empty cache of the\n"
    "same capacity.";

// ---- the class --------------------------------------------------------------------------

#define VELMORA_OUT_DOC(DTYPE, SHAPE)                                                        \
    "\n"                                                                                     \
    "With `out`, the samples go into that array instead, which is filled and returned; no\n" \
    "memory is allocated for them. It must be a writeable, C-contiguous numpy array of "     \
    "dtype\n" DTYPE " and shape " SHAPE                                                      \
    ": another type or dtype raises TypeError, another shape or\n"                           \
    "order, or a read-only array, raises ValueError, and the array is then left unwritten."

constexpr const char* kToNumpyDoc =
    "Return the entire signal as a float64 numpy array.\n" VELMORA_OUT_DOC("float64",
                                                                           "`(num_samples,)`");

constexpr const char* kToDigitalDoc =
    "Return the entire signal as a raw int32 numpy array.\n" VELMORA_OUT_DOC("int32",
                                                                             "`(num_samples,)`");

constexpr const char* kReadPhysicalDoc =
    "Return samples `[start, stop)` as physical float64 values.\n"
    "\n"
    "`start` and `stop` are sample numbers; a range past the end raises "
    "IndexError.\n" VELMORA_OUT_DOC("float64", "`(stop - start,)`");

constexpr const char* kReadDigitalDoc =
    "Return samples `[start, stop)` as raw int32 values.\n"
    "\n"
    "`start` and `stop` are sample numbers; a range past the end raises "
    "IndexError.\n" VELMORA_OUT_DOC("int32", "`(stop - start,)`");

constexpr const char* kReadAtDoc =
    "Return physical data for samples whose time falls within `[start_sec, end_sec)`.\n"
    "\n"
    "For EDF+D files, this accounts for gaps between records using the\n"
    "record onset times from the annotation index (blocks until scan completes).\n"
    "For EDF and EDF+C, this is equivalent to indexing by flat sample number,\n"
    "i.e. `int(time * sample_rate)`.\n" VELMORA_OUT_DOC("float64",
                                                        "`(n,)` (n: the samples of the window)");

#undef VELMORA_OUT_DOC

ClassSpec signal_spec() {
    return {
        .name = "builtins.Signal",
        .basicsize = box_size<PySignal>(),
        .signature = nullptr,
        .doc = "Proxy view of a single signal, supporting numpy-style indexing.",
        .methods =
            {
                method("to_numpy", read_member<ops::parse_to_numpy>, "to_numpy($self, *, out=None)",
                       kToNumpyDoc),
                method("to_digital", read_member<ops::parse_to_digital>,
                       "to_digital($self, *, out=None)", kToDigitalDoc),
                method("read_physical", read_member<ops::parse_read_physical>,
                       "read_physical($self, start, stop, *, out=None)", kReadPhysicalDoc),
                method("read_digital", read_member<ops::parse_read_digital>,
                       "read_digital($self, start, stop, *, out=None)", kReadDigitalDoc),
                method_noargs("times", times, "times($self)",
                              "Return timestamps (in seconds) for each sample."),
                method("read_at", read_member<ops::parse_read_at>,
                       "read_at($self, start_sec, end_sec, *, out=None)", kReadAtDoc),
                method_noargs("__reduce__", reduce, "__reduce__($self)", kSignalReduceDoc),
                method_noargs("__copy__", copy, "__copy__($self)", kSignalCopyDoc),
                method_one("__deepcopy__", copy, "__deepcopy__($self, memo, /)", kSignalCopyDoc),
                method_over_slot("__getitem__", subscript, "__getitem__($self, key, /)",
                                 "Supports `s[i]`, `s[start:stop]`, and `s[start:stop:step]`."),
            },
        .properties =
            {
                {"label", value<ops::label>, "Signal label."},
                {"transducer", value<ops::transducer>, "Transducer type."},
                {"physical_dimension", value<ops::physical_dimension>, "Physical units."},
                {"prefiltering", value<ops::prefiltering>, "Prefiltering description."},
                {"sample_rate", value<ops::sample_rate>, "Sample frequency in Hz."},
                {"samples_per_record", value<ops::samples_per_record>,
                 "Number of samples per data record."},
                {"physical_min", value<ops::physical_min>, "Physical minimum value."},
                {"physical_max", value<ops::physical_max>, "Physical maximum value."},
                {"digital_min", value<ops::digital_min>, "Digital minimum value."},
                {"digital_max", value<ops::digital_max>, "Digital maximum value."},
                {"num_samples", value<ops::num_samples>, "Total number of samples."},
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
