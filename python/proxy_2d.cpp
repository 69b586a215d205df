// Proxy2D: numpy-style proxy[signal, sample] over a core Proxy2D, which owns a share of the open
// file and so keeps working after its EdfFile is closed; and the parsing of pad_mode arguments.
#include <algorithm>
#include <string>

#include "classes.hpp"
#include "support/args.hpp"
#include "support/arrays.hpp"
#include "support/holds.hpp"
#include "support/repr.hpp"
#include "support/types.hpp"
#include "support/values.hpp"
#include "travel.hpp"

namespace velmora::py {

namespace {

// PyProxy2D is the payload of each Proxy2D object. proxy is moved in by new_proxy_2d, and holds is
// what with_proxy takes a shared hold on for every call.
struct PyProxy2D {
    explicit PyProxy2D(Proxy2D&& p) : proxy(std::move(p)) {}
    Holds holds;
    Proxy2D proxy;
};

// with_proxy keeps a SharedHold on the object's holds for the whole of body, released when body
// returns or throws, and passes the proxy as const, so no entry point can change it.
template <class F>
auto with_proxy(PyObject* self, F&& body) {
    PyProxy2D& o = payload<PyProxy2D>(self);
    SharedHold hold(o.holds);
    return body(std::as_const(o.proxy));
}

// member is used by the properties, repr and reduce: it runs with_proxy inside guard, so their
// bodies only need to return a Ref.
template <class F>
PyObject* member(PyObject* self, F&& body) {
    return guard([&] { return with_proxy(self, body); });
}

// sample_rate() is optional: a common rate becomes repr_number's text plus "Hz", and a group with
// mixed rates prints "mixed".
std::string rate_text(const Proxy2D& p) {
    return p.sample_rate() ? repr_number(*p.sample_rate()) + "Hz" : "mixed";
}

// ---- index parsing ----------------------------------------------------------------------

std::size_t axis_limit(std::uint64_t n) {
    // Clamps an axis size to PY_SSIZE_T_MAX, so it can be passed to the slice functions as a
    // Py_ssize_t and added to a negative int64 index without overflow.
    return static_cast<std::size_t>(std::min<std::uint64_t>(n, PY_SSIZE_T_MAX));
}

// Negative keys count from the end. With n = 10, key -1 gives 9, while key -11 (still -1 after
// wrapping) and key 10 raise IndexError. The message reports the key as given, not the wrapped
// value.
std::uint64_t normalise(std::int64_t key, std::uint64_t n) {
    std::int64_t i = key;
    if (i < 0) i += static_cast<std::int64_t>(axis_limit(n));
    if (i < 0 || static_cast<std::uint64_t>(i) >= n)
        raise(PyExc_IndexError, render("index {} out of range for axis with size {}", key, n));
    return static_cast<std::uint64_t>(i);
}

// Turns a signal-axis key into a list of channel numbers. A slice must have step 1 and is clipped
// to the axis. A list keeps its order and repeats, and each entry is converted through __index__
// and may be negative. Anything else besides an int raises TypeError.
std::vector<std::size_t> signal_spec(PyObject* item, std::size_t channels) {
    std::vector<std::size_t> out;
    if (Py_IS_TYPE(item, &PySlice_Type)) {
        Py_ssize_t start, stop, step;
        check_status(PySlice_Unpack(item, &start, &stop, &step));
        // Clipping means out-of-range slice bounds shrink the selection instead of raising:
        // slice(2, 100) on 4 channels gives [2, 3], and slice(5, 1) gives none. A zero step is
        // already rejected by PySlice_Unpack.
        PySlice_AdjustIndices(static_cast<Py_ssize_t>(channels), &start, &stop, step);
        if (step != 1) raise(PyExc_ValueError, "step != 1 not supported for signal axis");
        for (Py_ssize_t k = start; k < stop; ++k) out.push_back(static_cast<std::size_t>(k));
        return out;
    }
    if (PyList_Check(item)) {
        Py_ssize_t n = PyList_GET_SIZE(item);
        out.reserve(static_cast<std::size_t>(n));
        // The size is read again on each pass, not taken from n, because PyNumber_Index can run an
        // entry's __index__, which may shrink the list while the loop runs; n only sizes the
        // reservation.
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(item); ++i) {
            Ref entry = Ref::borrow(PyList_GET_ITEM(item, i));
            Ref index = check(PyNumber_Index(entry.get()));
            long long v = PyLong_AsLongLong(index.get());
            // PyLong_AsLongLong returns -1 both as a value and on failure, for example
            // OverflowError beyond the long long range, so only a set error means failure.
            if (v == -1 && PyErr_Occurred()) throw PyErrorSet{};
            out.push_back(static_cast<std::size_t>(normalise(v, channels)));
        }
        return out;
    }
    if (std::optional<std::int64_t> i = try_signed(item))
        return {static_cast<std::size_t>(normalise(*i, channels))};
    raise(PyExc_TypeError, "signal index must be int, slice, or list");
}

// Samples start + k * step for k < count; their covering span is [lo, hi).
struct SampleSpec {
    std::int64_t start = 0;
    std::int64_t step = 1;
    std::size_t count = 0;
    // lo and hi stay 0 for an empty selection, so callers read the empty range [0, 0).
    std::uint64_t lo = 0;
    std::uint64_t hi = 0;
};

// A slice of any step, negative ones included, or one int. Example: slice(10, 2, -3) on 20 samples
// gives start 10, step -3, count 3 (samples 10, 7, 4), with last = 4, so lo = 4 and hi = 11.
SampleSpec sample_spec(PyObject* item, std::uint64_t n) {
    SampleSpec s;
    if (Py_IS_TYPE(item, &PySlice_Type)) {
        Py_ssize_t start, stop, step;
        check_status(PySlice_Unpack(item, &start, &stop, &step));
        s.count = static_cast<std::size_t>(
            PySlice_AdjustIndices(static_cast<Py_ssize_t>(axis_limit(n)), &start, &stop, step));
        s.start = start;
        s.step = step;
    } else if (std::optional<std::int64_t> i = try_signed(item)) {
        s.start = static_cast<std::int64_t>(normalise(*i, n));
        s.count = 1;
    } else {
        raise(PyExc_TypeError, "sample index must be int or slice");
    }
    if (s.count > 0) {
        // With a negative step the last pick is the lowest sample, so min and max give the
        // covering span whatever the direction.
        const std::int64_t last = s.start + static_cast<std::int64_t>(s.count - 1) * s.step;
        s.lo = static_cast<std::uint64_t>(std::min(s.start, last));
        s.hi = static_cast<std::uint64_t>(std::max(s.start, last)) + 1;
    }
    return s;
}

// Row i of out (out.size() / spans.size() values each) picks from spans[i].
void pick_rows(const std::vector<Samples<double>>& spans, const SampleSpec& s,
               std::span<double> out) {
    // first is the offset of start within each span that begins at lo. In the slice(10, 2, -3)
    // example, first = 6, and the picks are offsets 6, 3 and 0. Each span must hold the samples
    // from lo to hi.
    const std::int64_t first = s.start - static_cast<std::int64_t>(s.lo);
    for (std::size_t i = 0; i < spans.size(); ++i) {
        const double* from = spans[i].data() + first;
        // out is row-major, channels by count, so row i begins at i * s.count.
        double* to = out.data() + i * s.count;
        for (std::size_t k = 0; k < s.count; ++k)
            to[k] = from[static_cast<std::int64_t>(k) * s.step];
    }
}

// ---- __getitem__ ------------------------------------------------------------------------

Ref one_channel(const Proxy2D& p, std::size_t channel, const SampleSpec& s) {
    // A step-1 selection is decoded straight into the new array. Other steps read the channel's
    // covering span [lo, hi) through read_slice and then pick every step-th value from it.
    auto out = zeros_f64(s.count);
    // An empty selection returns a zero-length array without reading anything.
    if (s.count == 0) return std::move(out.array);
    // read_rows takes a list of channels; a one-element array serves a single channel.
    std::size_t channels[] = {channel};
    if (s.step == 1)
        unwrap(p.read_rows(channels, s.lo, s.hi, out.data));
    else
        pick_rows(unwrap(p.read_slice(channel, channel + 1, s.lo, s.hi)), s, out.data);
    return std::move(out.array);
}

// The result has shape (channels, count). A count of 0 goes down the read_rows path with lo = hi =
// 0, so nothing is decoded into the empty array.
Ref window(const Proxy2D& p, const std::vector<std::size_t>& channels, const SampleSpec& s) {
    auto out = zeros_f64_2d(channels.size(), s.count);
    // Step 1 decodes straight into the array's rows; other steps pick from the covering span.
    if (s.step == 1 || s.count == 0)
        unwrap(p.read_rows(channels, s.lo, s.hi, out.data));
    else
        pick_rows(unwrap(p.read_physical(channels, s.lo, s.hi)), s, out.data);
    return std::move(out.array);
}

// The key must be a tuple of exactly two items. Two ints give a float from get; an int channel
// gives a 1-D array; an int sample with a channel selection gives one value per selected channel;
// otherwise a 2-D window. An int key is range-checked on its own, before the other axis is parsed.
PyObject* subscript(PyObject* self, PyObject* key) {
    return guard([&] {
        return with_proxy(self, [&](const Proxy2D& p) {
            if (!PyTuple_Check(key) || PyTuple_GET_SIZE(key) != 2)
                raise(PyExc_IndexError, "Proxy2D requires exactly 2 indices: [signal, sample]");
            PyObject* signal_item = PyTuple_GET_ITEM(key, 0);
            PyObject* sample_item = PyTuple_GET_ITEM(key, 1);
            const std::size_t channels = p.num_channels();
            const std::uint64_t samples = p.num_samples();
            std::optional<std::int64_t> channel = try_signed(signal_item);
            std::optional<std::int64_t> sample = try_signed(sample_item);
            if (channel && sample) {
                std::uint64_t c = normalise(*channel, channels);
                std::uint64_t s = normalise(*sample, samples);
                return to_py(unwrap(p.get(static_cast<std::size_t>(c), s)));
            }
            if (channel) {
                std::uint64_t c = normalise(*channel, channels);
                return one_channel(p, static_cast<std::size_t>(c),
                                   sample_spec(sample_item, samples));
            }
            std::vector<std::size_t> selected = signal_spec(signal_item, channels);
            if (sample) {
                std::uint64_t s = normalise(*sample, samples);
                // The result has one value per selected channel, in selection order, repeats
                // included.
                return hand_over(unwrap(p.read_signals_at_sample(selected, s)));
            }
            return window(p, selected, sample_spec(sample_item, samples));
        });
    });
}

// ---- read(channels, start, stop, *, out=None) ---------------------------------------------

PyObject* read(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guard([&] {
        // Per the signature string, channels, start and stop are required, and out is
        // keyword-only.
        static constexpr Signature<4> sig{"read", {"channels", "start", "stop", "out"}, 3, 3};
        auto [channels_arg, start_arg, stop_arg, out_arg] = bind(sig, args, nargs, kwnames);
        return with_proxy(self, [&](const Proxy2D& p) {
            // An int channel drops the channel axis from the result, as proxy[c, start:stop] does.
            // Any other key goes through signal_spec, with the same slice and list rules.
            const std::optional<std::int64_t> one = try_signed(channels_arg);
            const std::vector<std::size_t> channels =
                one ? std::vector<std::size_t>{static_cast<std::size_t>(
                          normalise(*one, p.num_channels()))}
                    : signal_spec(channels_arg, p.num_channels());
            const std::uint64_t start = arg_unsigned(start_arg, "start");
            const std::uint64_t stop = arg_unsigned(stop_arg, "stop");
            // Unlike subscripting, the range is not clipped: start == stop is allowed and gives
            // length 0, but stop = 1001 on 1000 samples raises IndexError. Once this passes, stop
            // - start cannot wrap.
            if (start > stop || stop > p.num_samples())
                raise(PyExc_IndexError,
                      render("sample range [{}, {}) out of range for axis with size {}", start,
                             stop, p.num_samples()));
            const std::size_t len = static_cast<std::size_t>(stop - start);
            std::vector<std::size_t> shape;
            // shape is (len,) for an int channel and (channels, len) otherwise. It is both the
            // shape out must have and the shape of a fresh result.
            if (!one) shape.push_back(channels.size());
            shape.push_back(len);
            // require checks out's dtype and shape before any read, so a mismatch leaves the array
            // unwritten, as kReadDoc promises.
            if (std::optional<OutArray> out = take_out(out_arg)) {
                out->require(Dtype::Float64, shape);
                unwrap(p.read_rows(channels, start, stop, out->span<double>()));
                return out->object();
            }
            auto fresh = one ? zeros_f64(len) : zeros_f64_2d(channels.size(), len);
            unwrap(p.read_rows(channels, start, stop, fresh.data));
            return std::move(fresh.array);
        });
    });
}

constexpr const char* kReadDoc =
    "Samples `[start, stop)` of the given channels as float64 values, as\n"
    "`proxy[channels, start:stop]` gives them: `channels` is an int (a 1-D result of shape\n"
    "`(stop - start,)`), a slice of step 1 or a list of ints (a 2-D result of shape\n"
    "`(len(channels), stop - start)`); `0 <= start <= stop <= shape[1]`, else IndexError.\n"
    "Reads past a channel's valid length follow `pad_mode`. The channels are decoded in\n"
    "parallel.\n"
    "\n"
    "With `out`, the samples go into that array instead, which is filled and returned; no\n"
    "memory is allocated for them. It must be a writeable, C-contiguous float64 array of the\n"
    "result's shape: another type or dtype raises TypeError, another shape or order, or a\n"
    "read-only array, raises ValueError, and the array is then left unwritten.";

// ---- properties -------------------------------------------------------------------------

PyObject* shape(PyObject* self, void*) {
    return member(self,
                  [](const Proxy2D& p) { return tuple_of(p.num_channels(), p.num_samples()); });
}

PyObject* sample_rate(PyObject* self, void*) {
    return member(self, [](const Proxy2D& p) { return to_py(p.sample_rate()); });
}

PyObject* valid_lengths(PyObject* self, void*) {
    return member(self, [](const Proxy2D& p) { return list_of_values(p.valid_lengths()); });
}

PyObject* pad_mode(PyObject* self, void*) {
    return member(self, [](const Proxy2D& p) { return to_py(p.pad_mode().name()); });
}

// Example: 4 channels of 1000 samples appear as shape=(4, 1000), followed by rate_text and the pad
// mode's name.
PyObject* repr(PyObject* self) {
    return member(self, [](const Proxy2D& p) {
        std::string out = "Proxy2D(shape=(" + std::to_string(p.num_channels()) + ", " +
                          std::to_string(p.num_samples()) + "), rate=" + rate_text(p) +
                          ", pad=" + std::string(p.pad_mode().name()) + ")";
        return check(repr_result(out));
    });
}

constexpr const char* kViewReduceDoc =
    "For pickle: the view is rebuilt over its file, opened again from its source (the file's\n"
    "absolute path, or the bytes of a recording read from memory), with the same group and pad "
    "mode.";

// reduce_proxy_2d records what kViewReduceDoc describes: the file's source, the group and the pad
// mode.
PyObject* reduce(PyObject* self, PyObject*) {
    return member(self, [](const Proxy2D& p) { return reduce_proxy_2d(p); });
}

constexpr const char* kProxy2DDoc =
    "2D array proxy for numpy-style multi-channel signal access.\n"
    "\n"
    "`proxy[signal, sample]`: each axis takes an int or a slice, and the signal axis also a\n"
    "list of ints (in any order, repeats allowed). Two ints give a float; one int gives a 1-D\n"
    "float64 array; two non-ints a 2-D array (selected channels, selected samples). Signal\n"
    "slices take step 1 only; sample slices any step. Channels of an open group hold fewer\n"
    "samples than the sample axis; reads past a channel's valid length follow `pad_mode`.";

// __getitem__ is listed as a method and also filled into mp_subscript with the same function, so
// p[...] and p.__getitem__(...) behave alike.
ClassSpec proxy_2d_spec() {
    return {
        .name = "builtins.Proxy2D",
        .basicsize = box_size<PyProxy2D>(),
        .signature = nullptr,
        .doc = kProxy2DDoc,
        .methods =
            {
                method_over_slot("__getitem__", subscript, "__getitem__($self, key, /)",
                                 "Supports `p[signal, sample]` with ints, slices and (signal "
                                 "axis) lists."),
                method("read", read, "read($self, channels, start, stop, *, out=None)", kReadDoc),
                method_noargs("__reduce__", reduce, "__reduce__($self)", kViewReduceDoc),
                method_noargs("__copy__", view_copy, "__copy__($self)", kViewCopyDoc),
                method_one("__deepcopy__", view_copy, "__deepcopy__($self, memo, /)", kViewCopyDoc),
            },
        .properties =
            {
                {"shape", shape, "Shape of the proxy: (num_signals, total_samples)."},
                {"sample_rate", sample_rate,
                 "Common sample rate (Hz), or `None` if the underlying group has mixed rates."},
                {"valid_lengths", valid_lengths,
                 "Per-channel valid sample counts, in proxy-coordinate order."},
                {"pad_mode", pad_mode,
                 "Policy for reads past a channel's valid length: \"raise\", \"nan\", \"zero\", "
                 "\"value\" or \"edge\"."},
            },
        .slots =
            {
                {Py_tp_dealloc, reinterpret_cast<void*>(dealloc<PyProxy2D>)},
                {Py_tp_repr, reinterpret_cast<void*>(repr)},
                {Py_mp_subscript, reinterpret_cast<void*>(subscript)},
            },
    };
}

}  // namespace

// The class is built once and cached in the atomic. A null result, which new_proxy_2d treats as an
// error already set, is returned when building it fails.
PyTypeObject* proxy_2d_type() {
    static std::atomic<PyTypeObject*> type{nullptr};
    return cached_class(type, proxy_2d_spec);
}

Ref new_proxy_2d(Proxy2D&& proxy) {
    PyTypeObject* type = proxy_2d_type();
    if (!type) throw PyErrorSet{};
    return make_object<PyProxy2D>(type, std::move(proxy));
}

// An absent value or None gives raise. A string matches a mode name ignoring ASCII case, so "NaN"
// gives nan. Any other value that converts to float becomes a fill mode, for example 0.5 gives
// fill(0.5).
PadMode parse_pad_mode(PyObject* value) {
    if (!value || value == Py_None) return PadMode::raise();
    if (PyUnicode_Check(value)) {
        Py_ssize_t size = 0;
        const char* data = PyUnicode_AsUTF8AndSize(value, &size);
        if (!data) throw PyErrorSet{};
        std::string lower(data, static_cast<std::size_t>(size));
        // Only ASCII letters are lowered; the lowered text is also what an unknown-mode error
        // echoes.
        for (char& c : lower)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (lower == "raise") return PadMode::raise();
        if (lower == "nan") return PadMode::nan();
        if (lower == "zero") return PadMode::zero();
        if (lower == "edge") return PadMode::edge();
        raise(PyExc_ValueError, "unknown pad_mode '" + lower +
                                    "' (use 'raise', 'nan', 'zero', 'edge', a number, or None)");
    }
    double x = PyFloat_AsDouble(value);
    // -1.0 is a valid fill value, so only a set error marks failure. A TypeError is replaced by a
    // message listing the accepted forms, and any other error propagates unchanged.
    if (x == -1.0 && PyErr_Occurred()) {
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw PyErrorSet{};
        PyErr_Clear();
        raise(PyExc_TypeError,
              "pad_mode must be a string ('raise'/'nan'/'zero'/'edge'), a number, or None");
    }
    return PadMode::fill(x);
}

}  // namespace velmora::py
