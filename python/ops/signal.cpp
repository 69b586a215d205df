#include "ops/signal.hpp"

#include "support/arrays.hpp"
#include "support/values.hpp"

namespace velmora::py::ops {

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
    auto out = uninitialized_samples<T>(stop > start ? stop - start : 0);  // overwritten whole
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
    auto out = uninitialized_samples<double>(count);  // overwritten whole by the read
    if (auto ok = signal->read_stepped(first, step, out); !ok) return std::unexpected(ok.error());
    return out;
}
Ref ReadStepped::convert(Samples<double>&& samples) {
    return hand_over(std::move(samples));
}

ReadAt ReadAt::parse(SignalRef signal, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static constexpr Signature<2> sig{"read_at", {"start_sec", "end_sec"}, 2};
    auto [start_arg, end_arg] = bind(sig, args, nargs, kwnames);
    double start = arg_float(start_arg, "start_sec");
    double end = arg_float(end_arg, "end_sec");
    return {std::move(signal), start, end};
}
Result<Samples<double>> ReadAt::run() const {
    return signal->read_at(start_sec, end_sec);
}
Ref ReadAt::convert(Samples<double>&& samples) {
    return hand_over(std::move(samples));
}

SampleRange SampleRange::parse(const char* function, PyObject* const* args, Py_ssize_t nargs,
                               PyObject* kwnames) {
    const Signature<2> sig{function, {"start", "stop"}, 2};
    auto [start_arg, stop_arg] = bind(sig, args, nargs, kwnames);
    std::uint64_t start = arg_unsigned(start_arg, "start");
    return {start, arg_unsigned(stop_arg, "stop")};
}

}  // namespace velmora::py::ops
