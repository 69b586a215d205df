// The members of one signal as operations that the synchronous Signal and its asynchronous twin
// share: values of the signal's header, and reads that run without any Python object and
// convert with the interpreter lock.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <variant>

#include "support/args.hpp"
#include "support/arrays.hpp"
#include "velmora/reading/proxy.hpp"

namespace velmora::py::ops {

// A signal shared by its Python object and every job reading it.
using SignalRef = std::shared_ptr<const SignalProxy>;

Ref label(const SignalProxy& p);
Ref transducer(const SignalProxy& p);
Ref physical_dimension(const SignalProxy& p);
Ref prefiltering(const SignalProxy& p);
Ref sample_rate(const SignalProxy& p);
Ref samples_per_record(const SignalProxy& p);
Ref physical_min(const SignalProxy& p);
Ref physical_max(const SignalProxy& p);
Ref digital_min(const SignalProxy& p);
Ref digital_max(const SignalProxy& p);
Ref num_samples(const SignalProxy& p);
double sample_rate_of(const SignalProxy& p);

// Samples [start, stop) as physical values.
struct ReadPhysical {
    SignalRef signal;
    std::uint64_t start, stop;
    Result<Samples<double>> run() const;
    static Ref convert(Samples<double>&& samples);
};
// The same as raw digital values.
struct ReadDigital {
    SignalRef signal;
    std::uint64_t start, stop;
    Result<Samples<std::int32_t>> run() const;
    static Ref convert(Samples<std::int32_t>&& samples);
};
// The times in seconds of samples [start, stop).
struct ReadTimes {
    SignalRef signal;
    std::uint64_t start, stop;
    Result<Samples<double>> run() const;
    static Ref convert(Samples<double>&& samples);
};
// Samples first, first + step, ... (count of them), as physical values.
struct ReadStepped {
    SignalRef signal;
    std::uint64_t first;
    std::int64_t step;
    std::uint64_t count;
    Result<Samples<double>> run() const;
    static Ref convert(Samples<double>&& samples);
};
// Samples [start, stop) into the caller's array `out`: physical values for double, raw ones
// for int32. The array is checked first (with its exact shape (stop - start,)) and left as it
// was when refused or when the read fails before decoding; the result is the array itself.
template <class T>
struct ReadRangeInto {
    SignalRef signal;
    std::uint64_t start, stop;
    OutArray out;
    Result<void> run() const;
    Ref convert() const { return out.object(); }
};
using ReadPhysicalInto = ReadRangeInto<double>;
using ReadDigitalInto = ReadRangeInto<std::int32_t>;

// read_at(start_sec, end_sec).
struct ReadAt {
    SignalRef signal;
    double start_sec, end_sec;
    Result<Samples<double>> run() const;
    static Ref convert(Samples<double>&& samples);
};
// The same into the caller's array, whose length is that of the window.
struct ReadAtInto {
    SignalRef signal;
    double start_sec, end_sec;
    OutArray out;
    Result<void> run() const;
    Ref convert() const { return out.object(); }
};
// read_at(start_sec, end_sec, *, out=None): one read or the other.
std::variant<ReadAt, ReadAtInto> parse_read_at(SignalRef signal, PyObject* const* args,
                                               Py_ssize_t nargs, PyObject* kwnames);

// read_physical(start, stop, *, out=None) and read_digital (same arguments).
std::variant<ReadPhysical, ReadPhysicalInto> parse_read_physical(SignalRef signal,
                                                                 PyObject* const* args,
                                                                 Py_ssize_t nargs,
                                                                 PyObject* kwnames);
std::variant<ReadDigital, ReadDigitalInto> parse_read_digital(SignalRef signal,
                                                              PyObject* const* args,
                                                              Py_ssize_t nargs, PyObject* kwnames);
// to_numpy(*, out=None) and to_digital(*, out=None): the whole signal.
std::variant<ReadPhysical, ReadPhysicalInto> parse_to_numpy(SignalRef signal, PyObject* const* args,
                                                            Py_ssize_t nargs, PyObject* kwnames);
std::variant<ReadDigital, ReadDigitalInto> parse_to_digital(SignalRef signal, PyObject* const* args,
                                                            Py_ssize_t nargs, PyObject* kwnames);

}  // namespace velmora::py::ops
