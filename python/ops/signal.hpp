// The members of one signal as operations that the synchronous Signal and its asynchronous twin
// share: values of the signal's header, and reads that run without any Python object and
// convert with the interpreter lock.
#pragma once

#include <cstdint>
#include <memory>

#include "support/args.hpp"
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
// read_at(start_sec, end_sec).
struct ReadAt {
    SignalRef signal;
    double start_sec, end_sec;
    static ReadAt parse(SignalRef signal, PyObject* const* args, Py_ssize_t nargs,
                        PyObject* kwnames);
    Result<Samples<double>> run() const;
    static Ref convert(Samples<double>&& samples);
};

// The (start, stop) arguments of the asynchronous read_physical and read_digital.
struct SampleRange {
    std::uint64_t start, stop;
    static SampleRange parse(const char* function, PyObject* const* args, Py_ssize_t nargs,
                             PyObject* kwnames);
};

}  // namespace velmora::py::ops
