/*
 * Serves the Python signal objects: their header properties and their sample reads. Each property
 * reads one field of the signal's header and converts it to a Python value. Each read is an
 * operation type: a parse function binds the call's arguments and picks either a variant that
 * allocates a new array (run fills it, convert hands it to Python) or an `Into` variant that
 * writes into the caller's `out` array after its dtype and length are asked for. Sample ranges are
 * half-open [start, stop); the time-based reads first map seconds onto such a range.
 */
#include "ops/signal.hpp"

#include <type_traits>

#include "support/arrays.hpp"
#include "support/values.hpp"

namespace velmora::py::ops {

// Needs both the signal's header and the file's record duration, since the rate comes from samples
// per record over that duration.
double sample_rate_of(const SignalProxy& p) {
    return p.header().sample_rate(p.file()->header().record_duration);
}

Ref label(const SignalProxy& p) {
    return to_py(p.header().label);
}
Ref transducer(const SignalProxy& p) {
    return to_py(p.header().transducer);
}
Ref physical_dimension(const SignalProxy& p) {
    return to_py(p.header().physical_dimension);
}
Ref prefiltering(const SignalProxy& p) {
    return to_py(p.header().prefiltering);
}
Ref sample_rate(const SignalProxy& p) {
    return to_py(sample_rate_of(p));
}
Ref samples_per_record(const SignalProxy& p) {
    return to_py(p.header().samples_per_record);
}
Ref physical_min(const SignalProxy& p) {
    return to_py(p.header().physical_min);
}
Ref physical_max(const SignalProxy& p) {
    return to_py(p.header().physical_max);
}
Ref digital_min(const SignalProxy& p) {
    return to_py(p.header().digital_min);
}
Ref digital_max(const SignalProxy& p) {
    return to_py(p.header().digital_max);
}
Ref num_samples(const SignalProxy& p) {
    return to_py(p.num_samples());
}

namespace {

// A fresh result of stop - start samples filled by read(start, stop, span); a reversed or
// out-of-range request fails in the read with its own error.
template <class T, class Read>
Result<Samples<T>> read_into_new(std::uint64_t start, std::uint64_t stop, Read read) {
    // A reversed range allocates nothing instead of wrapping: start 5, stop 3 gives 0, not 2^64 -
    // 2; the read then reports the error.
    auto out = uninitialized_samples<T>(stop > start ? stop - start : 0);  // overwritten whole
    // On failure the new array is dropped and only the read's error is returned.
    if (auto ok = read(start, stop, std::span<T>(out)); !ok) return std::unexpected(ok.error());
    return out;
}

}  // namespace

Result<Samples<double>> ReadPhysical::run() const {
    return read_into_new<double>(start, stop, [&](auto a, auto b, std::span<double> out) {
        return signal->read_physical(a, b, out);
    });
}
Ref ReadPhysical::convert(Samples<double>&& samples) {
    return hand_over(std::move(samples));
}

Result<Samples<std::int32_t>> ReadDigital::run() const {
    return read_into_new<std::int32_t>(start, stop,
                                       [&](auto a, auto b, std::span<std::int32_t> out) {
                                           return signal->read_digital(a, b, out);
                                       });
}
Ref ReadDigital::convert(Samples<std::int32_t>&& samples) {
    return hand_over(std::move(samples));
}

Result<Samples<double>> ReadTimes::run() const {
    return read_into_new<double>(start, stop, [&](auto a, auto b, std::span<double> out) {
        return signal->read_times(a, b, out);
    });
}
Ref ReadTimes::convert(Samples<double>&& samples) {
    return hand_over(std::move(samples));
}

Result<Samples<double>> ReadStepped::run() const {
    // `count` samples from `first` on, `step` apart, as the read fills them.
    auto out = uninitialized_samples<double>(count);  // overwritten whole by the read
    if (auto ok = signal->read_stepped(first, step, out); !ok) return std::unexpected(ok.error());
    return out;
}
Ref ReadStepped::convert(Samples<double>&& samples) {
    return hand_over(std::move(samples));
}

template <class T>
Result<void> ReadRangeInto<T>::run() const {
    // Clamped as in read_into_new, so [100, 356) needs exactly 256 elements and a reversed range
    // needs 0.
    const std::uint64_t length = stop > start ? stop - start : 0;
    // The caller's array is asked for T's dtype and this length before the read writes into it.
    out.require(dtype_of<T>(), static_cast<std::size_t>(length));
    // A double array takes physical values; an int32 array takes digital values.
    if constexpr (std::is_same_v<T, double>)
        return signal->read_physical(start, stop, out.span<T>());
    else
        return signal->read_digital(start, stop, out.span<T>());
}
// The member is defined in this file, so only these two element types are instantiated; any other
// T would fail to link.
template struct ReadRangeInto<double>;
template struct ReadRangeInto<std::int32_t>;

Result<Samples<double>> ReadAt::run() const {
    return signal->read_at(start_sec, end_sec);
}
Ref ReadAt::convert(Samples<double>&& samples) {
    return hand_over(std::move(samples));
}

Result<void> ReadAtInto::run() const {
    // The seconds are mapped to a sample range first, so `out` can be sized to it.
    const auto [first, last] = signal->time_range(start_sec, end_sec);
    // An empty or reversed time range still requires `out` to hold zero elements.
    out.require(Dtype::Float64, static_cast<std::size_t>(first < last ? last - first : 0));
    // Nothing to read: success, with `out` left unwritten.
    if (first >= last) return {};
    return signal->read_physical(first, last, out.span<double>());
}

std::variant<ReadAt, ReadAtInto> parse_read_at(SignalRef signal, PyObject* const* args,
                                               Py_ssize_t nargs, PyObject* kwnames) {
    // `start_sec` and `end_sec` are required; `out` is optional.
    static constexpr Signature<3> sig{"read_at", {"start_sec", "end_sec", "out"}, 2, 2};
    auto [start_arg, end_arg, out_arg] = bind(sig, args, nargs, kwnames);
    double start = arg_float(start_arg, "start_sec");
    double end = arg_float(end_arg, "end_sec");
    // A given `out` picks the read into the caller's array; otherwise a new array is returned.
    if (std::optional<OutArray> out = take_out(out_arg))
        return ReadAtInto{std::move(signal), start, end, std::move(*out)};
    return ReadAt{std::move(signal), start, end};
}

namespace {

// The read of [start, stop) by its arguments, into `out` when one is given.
template <class Fresh, class Into>
std::variant<Fresh, Into> range_read(SignalRef signal, std::uint64_t start, std::uint64_t stop,
                                     PyObject* out_arg) {
    if (std::optional<OutArray> out = take_out(out_arg))
        return Into{std::move(signal), start, stop, std::move(*out)};
    return Fresh{std::move(signal), start, stop};
}

template <class Fresh, class Into>
std::variant<Fresh, Into> parse_range(const char* function, SignalRef signal, PyObject* const* args,
                                      Py_ssize_t nargs, PyObject* kwnames) {
    // Not static constexpr, because the function name differs between its callers.
    const Signature<3> sig{function, {"start", "stop", "out"}, 2, 2};
    auto [start_arg, stop_arg, out_arg] = bind(sig, args, nargs, kwnames);
    std::uint64_t start = arg_unsigned(start_arg, "start");
    std::uint64_t stop = arg_unsigned(stop_arg, "stop");
    return range_read<Fresh, Into>(std::move(signal), start, stop, out_arg);
}

template <class Fresh, class Into>
std::variant<Fresh, Into> parse_whole(const char* function, SignalRef signal, PyObject* const* args,
                                      Py_ssize_t nargs, PyObject* kwnames) {
    const Signature<1> sig{function, {"out"}, 0, 0};
    auto [out_arg] = bind(sig, args, nargs, kwnames);
    // The whole signal as [0, num_samples), counted at parse time.
    const std::uint64_t n = signal->num_samples();
    return range_read<Fresh, Into>(std::move(signal), 0, n, out_arg);
}

}  // namespace

std::variant<ReadPhysical, ReadPhysicalInto> parse_read_physical(SignalRef signal,
                                                                 PyObject* const* args,
                                                                 Py_ssize_t nargs,
                                                                 PyObject* kwnames) {
    return parse_range<ReadPhysical, ReadPhysicalInto>("read_physical", std::move(signal), args,
                                                       nargs, kwnames);
}
std::variant<ReadDigital, ReadDigitalInto> parse_read_digital(SignalRef signal,
                                                              PyObject* const* args,
                                                              Py_ssize_t nargs, PyObject* kwnames) {
    return parse_range<ReadDigital, ReadDigitalInto>("read_digital", std::move(signal), args, nargs,
                                                     kwnames);
}
std::variant<ReadPhysical, ReadPhysicalInto> parse_to_numpy(SignalRef signal, PyObject* const* args,
                                                            Py_ssize_t nargs, PyObject* kwnames) {
    return parse_whole<ReadPhysical, ReadPhysicalInto>("to_numpy", std::move(signal), args, nargs,
                                                       kwnames);
}
std::variant<ReadDigital, ReadDigitalInto> parse_to_digital(SignalRef signal, PyObject* const* args,
                                                            Py_ssize_t nargs, PyObject* kwnames) {
    return parse_whole<ReadDigital, ReadDigitalInto>("to_digital", std::move(signal), args, nargs,
                                                     kwnames);
}

}  // namespace velmora::py::ops
