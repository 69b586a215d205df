// The members of Signal and of its asyncio twin. The face `F` supplies, besides `face` and
// `run` (ops/face.hpp):
//   F::with_signal(self, body)   body(SignalRef), under the object's hold where it has one;
//   F::wrap(SignalProxy&&)       a new Signal of the face's class.
#pragma once

#include <vector>

#include "ops/face.hpp"
#include "ops/signal.hpp"
#include "support/types.hpp"
#include "travel.hpp"

namespace velmora::py::ops {

namespace signal_doc {

// Builds the tail of a synchronous docstring by joining adjacent string literals at compile time,
// so DTYPE and SHAPE must themselves be string literals. It opens with "\n" so that, after a
// summary line that ends in "\n", a blank line separates the two.
#define VELMORA_OUT_DOC(DTYPE, SHAPE)                                                        \
    "\n"                                                                                     \
    "With `out`, the samples go into that array instead, which is filled and returned; no\n" \
    "memory is allocated for them. It must be a writeable, C-contiguous numpy array of "     \
    "dtype\n" DTYPE " and shape " SHAPE                                                      \
    ": another type or dtype raises TypeError, another shape or\n"                           \
    "order, or a read-only array, raises ValueError, and the array is then left unwritten."

// The asyncio counterpart is a whole docstring rather than a tail. Errors are described as failing
// the future instead of raising, and the array is tied up until the future completes.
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

// The shape is `(num_samples,)` because parse_to_numpy reads the whole signal.
inline constexpr const char* kToNumpy =
    "Return the entire signal as a float64 numpy array.\n" VELMORA_OUT_DOC("float64",
                                                                           "`(num_samples,)`");
inline constexpr const char* kAioToNumpy =
    VELMORA_AIO_OUT_DOC("the whole signal as physical values", "float64", "`(num_samples,)`");

inline constexpr const char* kToDigital =
    "Return the entire signal as a raw int32 numpy array.\n" VELMORA_OUT_DOC("int32",
                                                                             "`(num_samples,)`");
inline constexpr const char* kAioToDigital =
    VELMORA_AIO_OUT_DOC("the whole signal as raw values", "int32", "`(num_samples,)`");

// The shape `(stop - start,)` matches the exact shape that ReadRangeInto checks `out` against; for
// example, start 10 and stop 25 need an array of length 15.
inline constexpr const char* kReadPhysical =
    "Return samples `[start, stop)` as physical float64 values.\n"
    "\n"
    "`start` and `stop` are sample numbers; a range past the end raises "
    "IndexError.\n" VELMORA_OUT_DOC("float64", "`(stop - start,)`");
inline constexpr const char* kAioReadPhysical = VELMORA_AIO_OUT_DOC(
    "samples `[start, stop)` as physical values", "float64", "`(stop - start,)`");

inline constexpr const char* kReadDigital =
    "Return samples `[start, stop)` as raw int32 values.\n"
    "\n"
    "`start` and `stop` are sample numbers; a range past the end raises "
    "IndexError.\n" VELMORA_OUT_DOC("int32", "`(stop - start,)`");
inline constexpr const char* kAioReadDigital =
    VELMORA_AIO_OUT_DOC("samples `[start, stop)` as raw values", "int32", "`(stop - start,)`");

// Only this text describes how EDF+D gaps change the sample window, so the `out` length is given
// as n and not derived from the arguments.
inline constexpr const char* kReadAt =
    "Return physical data for samples whose time falls within `[start_sec, end_sec)`.\n"
    "\n"
    "For EDF+D files, this accounts for gaps between records using the\n"
    "record onset times from the annotation index (blocks until scan completes).\n"
    "For EDF and EDF+C, this is equivalent to indexing by flat sample number,\n"
    "i.e. `int(time * sample_rate)`.\n" VELMORA_OUT_DOC("float64",
                                                        "`(n,)` (n: the samples of the window)");
inline constexpr const char* kAioReadAt = VELMORA_AIO_OUT_DOC(
    "the samples whose time falls within `[start_sec, end_sec)` (following record onsets in\n"
    "EDF+D files) as physical values",
    "float64", "`(n,)` (n: the samples of the window)");

#undef VELMORA_AIO_OUT_DOC
#undef VELMORA_OUT_DOC

// Passing nullptr as the second text of by_face gives the asyncio face no text of its own here.
inline constexpr const char* kReduce =
    "For pickle: the signal is rebuilt from its file's source (as `EdfFile` pickles), its index\n"
    "and its cache capacity (with an empty cache).";
// Serves both `__copy__` and `__deepcopy__`, since both are bound to the same `copy` function
// below.
inline constexpr const char* kCopy =
    "A new reader of the same signal of the same open recording, with an empty cache of the\n"
    "same capacity.";

}  // namespace signal_doc

// Each function has a C-API slot signature and runs its body through guard. It reaches the signal
// only through F::with_signal, so the face decides how the shared SignalRef is held during the
// call.
template <class F>
struct SignalMembers {
    // A read parsed from the call's arguments (into out= or a fresh array).
    template <auto Parse>
    static PyObject* read(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                          PyObject* kwnames) {
        // Parse is one of the parse_* functions, given as a non-type template argument. Its
        // variant, either a fresh array or out=, is built before F::run is called, so argument
        // errors are raised before any read starts.
        return guard([&] {
            return F::with_signal(
                self, [&](const SignalRef& p) { return F::run(Parse(p, args, nargs, kwnames)); });
        });
    }

    static PyObject* times(PyObject* self, PyObject*) {
        return guard([&] {
            // Covers the whole signal, from 0 to num_samples(). A 1000-sample signal therefore
            // yields 1000 times, and there is no out= form.
            return F::with_signal(
                self, [](const SignalRef& p) { return F::run(ReadTimes{p, 0, p->num_samples()}); });
        });
    }

    // Each property getter is a separate instantiation over a header function from ops/signal.hpp.
    // The getset closure argument is ignored.
    template <Ref (*Value)(const SignalProxy&)>
    static PyObject* value(PyObject* self, void*) {
        return guard(
            [&] { return F::with_signal(self, [](const SignalRef& p) { return Value(*p); }); });
    }

    static Py_ssize_t length(PyObject* self) {
        // -1 is the error value of a length slot, and guard_value returns it when the body throws.
        return guard_value<Py_ssize_t>(-1, [&] {
            std::uint64_t n =
                F::with_signal(self, [](const SignalRef& p) { return p->num_samples(); });
            // num_samples() is unsigned 64-bit while Py_ssize_t is signed, so a count above
            // PY_SSIZE_T_MAX raises OverflowError instead of turning into a negative length.
            if (n > static_cast<std::uint64_t>(PY_SSIZE_T_MAX))
                raise(PyExc_OverflowError, "signal length does not fit in Py_ssize_t");
            return static_cast<Py_ssize_t>(n);
        });
    }

    static PyObject* reduce(PyObject* self, PyObject*) {
        return guard([&] {
            // F::face is passed along, so the pickled object is rebuilt with the same face as the
            // original.
            return F::with_signal(self,
                                  [](const SignalRef& p) { return reduce_signal(*p, F::face); });
        });
    }

    static PyObject* copy(PyObject* self, PyObject*) {
        return guard([&] {
            // `__deepcopy__` reaches this function too, through method_one, and its memo argument
            // lands in the unused second parameter. Both copies get a fresh proxy from copy_proxy.
            return F::with_signal(self, [](const SignalRef& p) { return F::wrap(copy_proxy(*p)); });
        });
    }

    static std::vector<Method> methods() {
        namespace d = signal_doc;
        // by_face<F> picks between the synchronous and the asyncio docstring according to the
        // face. Every read method goes through read<Parse>, except `times`, which takes no
        // arguments.
        return {
            method("to_numpy", read<parse_to_numpy>, "to_numpy($self, *, out=None)",
                   by_face<F>(d::kToNumpy, d::kAioToNumpy)),
            method("to_digital", read<parse_to_digital>, "to_digital($self, *, out=None)",
                   by_face<F>(d::kToDigital, d::kAioToDigital)),
            method("read_physical", read<parse_read_physical>,
                   "read_physical($self, start, stop, *, out=None)",
                   by_face<F>(d::kReadPhysical, d::kAioReadPhysical)),
            method("read_digital", read<parse_read_digital>,
                   "read_digital($self, start, stop, *, out=None)",
                   by_face<F>(d::kReadDigital, d::kAioReadDigital)),
            method_noargs("times", times, "times($self)",
                          by_face<F>("Return timestamps (in seconds) for each sample.", nullptr)),
            method("read_at", read<parse_read_at>,
                   "read_at($self, start_sec, end_sec, *, out=None)",
                   by_face<F>(d::kReadAt, d::kAioReadAt)),
            method_noargs("__reduce__", reduce, "__reduce__($self)",
                          by_face<F>(d::kReduce, nullptr)),
            method_noargs("__copy__", copy, "__copy__($self)", by_face<F>(d::kCopy, nullptr)),
            method_one("__deepcopy__", copy, "__deepcopy__($self, memo, /)",
                       by_face<F>(d::kCopy, nullptr)),
        };
    }

    static std::vector<Property> properties() {
        // Every property is a read-only getter that goes through value<...>, so each access takes
        // the signal through F::with_signal like the methods do.
        return {
            property<F>("label", value<label>, "Signal label."),
            property<F>("transducer", value<transducer>, "Transducer type."),
            property<F>("physical_dimension", value<physical_dimension>, "Physical units."),
            property<F>("prefiltering", value<prefiltering>, "Prefiltering description."),
            property<F>("sample_rate", value<sample_rate>, "Sample frequency in Hz."),
            property<F>("samples_per_record", value<samples_per_record>,
                        "Number of samples per data record."),
            property<F>("physical_min", value<physical_min>, "Physical minimum value."),
            property<F>("physical_max", value<physical_max>, "Physical maximum value."),
            property<F>("digital_min", value<digital_min>, "Digital minimum value."),
            property<F>("digital_max", value<digital_max>, "Digital maximum value."),
            property<F>("num_samples", value<num_samples>, "Total number of samples."),
        };
    }
};

}  // namespace velmora::py::ops
