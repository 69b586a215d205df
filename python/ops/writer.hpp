// The argument handling every writer entry shares, synchronous and asynchronous: writer
// signals, the writer's description, sample arrays and annotations.
#pragma once

#include <array>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "support/args.hpp"
#include "velmora/writing/writer.hpp"

namespace velmora::py::ops {

// The WriterSignal constructor's arguments, as either module's class takes them.
WriterSignal writer_signal(PyObject* args, PyObject* kwargs);

// `signals` must hold objects of `signal_type` (each module accepts only its own WriterSignal).
std::vector<WriterSignal> arg_signals(PyObject* value, const char* name, PyTypeObject* signal_type);
std::vector<Annotation> arg_annotations(PyObject* value, const char* name);
// One-dimensional float64 arrays, kept referenced while a call reads them.
std::vector<Ref> arg_arrays(PyObject* value, const char* name);
// The arrays' contents in place; a non-contiguous array raises TypeError "{what} arrays must be
// contiguous: ...".
std::vector<std::span<const double>> contiguous_views(const std::vector<Ref>& arrays,
                                                      const char* what);
// Keyword-only parameters follow `positional` leading ones.
void limit_positional(const char* function, Py_ssize_t nargs, Py_ssize_t positional);

// path and the writer's description: EdfWriter(...), aio.EdfWriter.create(...).
struct WriterArgs {
    std::string path;
    WriterSpec spec;
    // The eight parameters path, variant, record_duration, signals, start_datetime, patient_id,
    // recording_id, annotation_bytes_per_record, bound.
    static WriterArgs parse(const std::array<PyObject*, 8>& a, PyTypeObject* signal_type);
};

// write_edf(path, *, variant, record_duration, signals, data, annotations=None, ...).
struct WriteEdfArgs {
    WriterArgs writer;
    std::vector<Ref> arrays;
    std::optional<std::vector<Annotation>> annotations;
    static WriteEdfArgs parse(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                              PyTypeObject* signal_type);
};

// write_record(physical, annotations=None, onset=None).
struct RecordArgs {
    std::vector<Ref> arrays;
    std::optional<std::vector<Annotation>> annotations;
    std::optional<double> onset;
    static RecordArgs parse(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
};

// Owned copies of sample arrays, for work that outlives the call.
struct OwnedSamples {
    std::vector<std::vector<double>> values;
    static OwnedSamples copy(std::span<const std::span<const double>> views);
    std::vector<std::span<const double>> views() const;
};

// The start of a recording from a date, datetime or any object with year, month and day (and
// optionally hour, minute, second, microsecond); None gives 2000-01-01 00:00:00.
WriterStart start_of(PyObject* value);

// The parsed annotation of add_annotation(annotation).
Annotation annotation_argument(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

}  // namespace velmora::py::ops
