// The members of an open file as operations that the synchronous EdfFile and its asynchronous
// twin share. Each is parsed from the call's arguments first (with the interpreter lock), then
// applied to the open file: at once for queries, or, for the reads, as a run that touches no
// Python object followed by a conversion with the lock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "support/args.hpp"
#include "support/arrays.hpp"
#include "support/source.hpp"
#include "velmora/facade/file.hpp"
#include "velmora/writing/transcode.hpp"

namespace velmora::py::ops {

// ---- values of the open file ---------------------------------------------------------------

Ref num_signals(const EdfFile& f);
Ref num_records(const EdfFile& f);
Ref record_duration(const EdfFile& f);
Ref duration(const EdfFile& f);
Ref variant(const EdfFile& f);
Ref patient_id(const EdfFile& f);
Ref recording_id(const EdfFile& f);
Ref start_datetime(const EdfFile& f);
Ref start_datetime_precise(const EdfFile& f);
Ref patient_name(const EdfFile& f);
Ref patient_code(const EdfFile& f);
Ref patient_sex(const EdfFile& f);
Ref patient_birthdate(const EdfFile& f);
Ref patient_additional(const EdfFile& f);
Ref admin_code(const EdfFile& f);
Ref technician(const EdfFile& f);
Ref equipment(const EdfFile& f);
Ref recording_additional(const EdfFile& f);
Ref annotations(const EdfFile& f);
Ref warnings(const EdfFile& f);
Ref header(const EdfFile& f);
Ref annotations_ready(const EdfFile& f);
Ref scan_progress(const EdfFile& f);
Ref signal_labels(const EdfFile& f);
Ref ordinary_signal_indices(const EdfFile& f);
// The file's signal groups by sample rate, as SignalGroup objects.
Ref signal_groups(const EdfFile& f);

// ---- queries with arguments: parse, then apply ---------------------------------------------

using Args = PyObject* const*;

struct AnnotationsBefore {
    double t;
    static AnnotationsBefore parse(Args args, Py_ssize_t nargs, PyObject* kwnames);
    Ref apply(const EdfFile& f) const;
};
struct AnnotationsAfter {
    double t;
    static AnnotationsAfter parse(Args args, Py_ssize_t nargs, PyObject* kwnames);
    Ref apply(const EdfFile& f) const;
};
struct AnnotationsInRange {
    double start, end;
    static AnnotationsInRange parse(Args args, Py_ssize_t nargs, PyObject* kwnames);
    Ref apply(const EdfFile& f) const;
};
struct FilterAnnotations {
    std::string query;
    bool regex;
    static FilterAnnotations parse(Args args, Py_ssize_t nargs, PyObject* kwnames);
    Ref apply(const EdfFile& f) const;
};
struct AnnotationsByText {
    std::string text;
    static AnnotationsByText parse(Args args, Py_ssize_t nargs, PyObject* kwnames);
    Ref apply(const EdfFile& f) const;
};

// signal(idx_or_label, cache_capacity=0): the proxy; each class wraps it in its own Signal.
struct SelectSignal {
    std::optional<std::uint64_t> index;
    std::string label;
    std::size_t capacity;
    static SelectSignal parse(Args args, Py_ssize_t nargs, PyObject* kwnames);
    SignalProxy proxy(const EdfFile& f) const;
};

// signal_group(indices): one SignalGroup object.
struct SignalGroupOf {
    std::vector<std::size_t> indices;
    static SignalGroupOf parse(Args args, Py_ssize_t nargs, PyObject* kwnames);
    Ref apply(const EdfFile& f) const;
};

// find_all_signals(label, exact=False): the matching indices.
struct FindAllSignals {
    std::string label;
    bool exact;
    static FindAllSignals parse(Args args, Py_ssize_t nargs, PyObject* kwnames);
    std::vector<std::size_t> indices(const EdfFile& f) const;
};

// ---- reads: a run without Python, a conversion with it --------------------------------------

struct OpenFile {
    SourceArg source;
    std::optional<EdfVariant> variant;
    static OpenFile parse(const char* function, PyObject* path_arg, PyObject* variant_arg);
    Result<FileRef> run() const;
};

// inspect(path): the header's facts under the keys inspect has always given, no others.
struct Inspect {
    SourceArg source;
    static Inspect parse(Args args, Py_ssize_t nargs, PyObject* kwnames);
    Result<EdfMetadata> run() const;
    static Ref convert(EdfMetadata&& meta);
};

// _header_facts(path): inspect's dict with the facts a cohort's table adds, which inspect keeps
// out of its own: "start_datetime", "warnings" (the header's) and "size" (bytes). For
// velmora.cohort.scan, whose rows read headers only.
struct HeaderFacts {
    SourceArg source;
    static HeaderFacts parse(Args args, Py_ssize_t nargs, PyObject* kwnames);
    Result<EdfMetadata> run() const;
    static Ref convert(EdfMetadata&& meta);
};

// The arguments of read_page and read_page_digital.
struct PageArgs {
    double start_sec;
    double end_sec;
    std::optional<std::vector<std::size_t>> signal_indices;
    bool use_time;
    std::optional<OutArrays> out;
    static PageArgs parse(const char* function, Args args, Py_ssize_t nargs, PyObject* kwnames);
};

struct ReadPage {
    EdfFile file;
    double start_sec, end_sec;
    std::vector<std::size_t> indices;  // absent ones replaced by the ordinary signals
    bool use_time;
    static ReadPage make(const EdfFile& f, PageArgs a);
    Result<std::vector<Samples<double>>> run() const;
    static Ref convert(std::vector<Samples<double>>&& page);
};

struct ReadPageDigital {
    EdfFile file;
    double start_sec, end_sec;
    std::vector<std::size_t> indices;
    bool use_time;
    static ReadPageDigital make(const EdfFile& f, PageArgs a);
    Result<std::vector<Samples<std::int32_t>>> run() const;
    static Ref convert(std::vector<Samples<std::int32_t>>&& page);
};

// ---- copies ---------------------------------------------------------------------------------

// write_to(path, variant=None, *, patient_id=None, recording_id=None, start_datetime=None,
// signals=None, start=None, end=None, annotations=None), parsed with the interpreter lock;
// options() then resolves signal labels against the open file.
struct WriteToArgs {
    std::string path;
    std::optional<std::string_view> variant;
    CopyOptions options;
    std::vector<Ref> signal_keys;  // ints or strs, resolved by options()
    bool select_signals = false;

    static WriteToArgs parse(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
    // The copy's options with the signals as indices of `f`; KeyError for an unknown label.
    CopyOptions resolve(const EdfFile& f) const;
};

// A page into the caller's arrays (out=, one per signal), checked against the window's lengths
// first; the result is the list (or tuple) the caller passed.
template <class T>
struct ReadPageInto {
    EdfFile file;
    double start_sec, end_sec;
    std::vector<std::size_t> indices;
    bool use_time;
    OutArrays out;
    Result<void> run() const;
    Ref convert() const { return out.sequence; }
};

// read_page and read_page_digital by their arguments: into out= or fresh arrays.
std::variant<ReadPage, ReadPageInto<double>> make_read_page(const EdfFile& f, PageArgs a);
std::variant<ReadPageDigital, ReadPageInto<std::int32_t>> make_read_page_digital(const EdfFile& f,
                                                                                 PageArgs a);

}  // namespace velmora::py::ops
