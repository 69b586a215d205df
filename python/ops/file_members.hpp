// The members of EdfFile and of its asyncio twin, whose objects are both FileObject. The face
// `F` supplies, besides `face` and `run` (ops/face.hpp):
//   F::closed()                       raises the class's error for a closed file;
//   F::wrap(SignalProxy&&)            a new Signal of the face's class;
//   F::found(file, indices)           what find_all_signals returns for the matching indices;
//   F::write_to                       the member write_to, whose checks run in another order.
#pragma once

#include <cstddef>
#include <vector>

#include "ops/face.hpp"
#include "ops/file.hpp"
#include "ops/open_file.hpp"
#include "support/holds.hpp"
#include "support/types.hpp"
#include "support/values.hpp"
#include "travel.hpp"

namespace velmora::py::ops {

namespace file_doc {

// A macro, so that the asyncio text can extend the shared text by string-literal concatenation at
// compile time. It is undefined after use, so it does not leak out of the header.
#define VELMORA_SIGNAL_DOC                                                                     \
    "Return one signal as a `Signal`, by index (int) or by exact label (str).\n"               \
    "\n"                                                                                       \
    "Annotation channels are selectable like any signal. An index out of range raises\n"       \
    "IndexError, an unknown label KeyError.\n"                                                 \
    "\n"                                                                                       \
    "`cache_capacity` is the number of decoded data records the returned signal keeps in a\n"  \
    "cache of its own (each call gives a fresh cache); it costs about\n"                       \
    "`cache_capacity * samples_per_record * 8` bytes. Leave it at 0 for one-pass reads; for\n" \
    "repeated or overlapping windows start at `ceil(window_samples / samples_per_record) + 2`."

inline constexpr const char* kSignal = VELMORA_SIGNAL_DOC;
// The asyncio face adds one sentence to the shared text. As a worked example of the cost rule, a
// capacity of 4 with 256 samples per record costs 4*256*8 = 8192 bytes. A window of 1000 samples
// at 256 per record suggests ceil(3.91)+2 = 6.
inline constexpr const char* kAioSignal =
    VELMORA_SIGNAL_DOC "\nThe whole signal as raw values comes from `read_digital()`.";

#undef VELMORA_SIGNAL_DOC

inline constexpr const char* kFindAll =
    "All signals whose label matches `label`, as `Signal` objects without cache, in file order.\n"
    "\n"
    "With `exact=False` a label matches when it contains `label` once both are lower-cased;\n"
    "with `exact=True` it must equal `label` exactly.";

inline constexpr const char* kFilter =
    "Annotations whose text matches `query`.\n"
    "\n"
    "With `regex=False`, a case-insensitive substring match (an empty query keeps all);\n"
    "with `regex=True`, `query` is a case-insensitive regular expression searched anywhere in\n"
    "the text. An invalid pattern raises ValueError.";

// The synchronous read_page text. Its out= rules match ReadPageInto::run, which checks every array
// before reading into any of them.
inline constexpr const char* kReadPage =
    "Read the window `[start_sec, end_sec)` of several signals as float64 arrays.\n"
    "\n"
    "Returns a list with one array per index of `signal_indices` (default: every signal that is\n"
    "not an annotation channel), in request order; signals of different rates give arrays of\n"
    "different lengths. The signals are decoded in parallel.\n"
    "\n"
    "With `use_time=False` times map to sample numbers as `int(time * sample_rate)`; with\n"
    "`use_time=True` they follow the record onsets, so the gaps of EDF+D files are honoured\n"
    "(this waits for the annotation scan).\n"
    "\n"
    "With `out`, a list (or tuple) of one array per signal, the samples go into those arrays,\n"
    "and `out` itself is returned; no memory is allocated for them. Array i must be a\n"
    "writeable, C-contiguous float64 array of shape `(n_i,)`, n_i the samples signal i has in\n"
    "the window (the length of the array read_page would return), and no two may share\n"
    "memory. Another type or dtype raises TypeError, another count, shape or order, or a\n"
    "read-only array, raises ValueError; then no array is written.";
// The asyncio read_page text. It states the extra rule that the caller must leave the out= arrays
// alone until the future completes.
inline constexpr const char* kAioReadPage =
    "Read physical data for multiple signals over a time range. Returns list of numpy arrays.\n"
    "\n"
    "With `out`, a list (or tuple) of one float64 array per signal, each of the length that\n"
    "signal has in the window, the samples go into those arrays and the future's result is\n"
    "`out` itself; the rules are those of the synchronous `EdfFile.read_page`, and an unfit\n"
    "array fails the future (TypeError or ValueError) with no array written. The job holds\n"
    "the arrays until the future completes: do not read, write or resize them before then.";

inline constexpr const char* kReadPageDigital =
    "Read the window `[start_sec, end_sec)` of several signals as raw int32 arrays.\n"
    "\n"
    "Arguments, window rules and `out` as for `read_page`, with int32 arrays.";
inline constexpr const char* kAioReadPageDigital =
    "Read digital (int32) data for multiple signals over a time range.\n"
    "\n"
    "`out` as for `read_page`, with int32 arrays.";

inline constexpr const char* kSignalGroup =
    "Classify an arbitrary list of file-level signal indices into a `SignalGroup`.\n"
    "\n"
    "For a group that is a subset of (or crosses) the file's natural rate-based groupings.\n"
    "The indices keep their order and repeats; annotation channels are accepted. An empty list\n"
    "raises ValueError, an index out of range IndexError.";

inline constexpr const char* kSignalGroups =
    "Partition all ordinary signals into groups by sample rate.\n"
    "\n"
    "Each group carries its sample rate, structural kind, sample-count range and whether it\n"
    "covers every ordinary signal. Rates are compared exactly, so sub-Hz precision is\n"
    "preserved. Groups come in the order of their first signal, members in file order.";

// Chosen by by_face for the synchronous class; the asyncio class gets kAioWriteTo instead.
inline constexpr const char* kWriteTo =
    "Write this recording, whole or in part, to `path`, optionally in another variant.\n"
    "\n"
    "`variant` is one of \"EDF\", \"EDF+C\", \"EDF+D\", \"BDF\", \"BDF+C\", \"BDF+D\" and "
    "defaults\n"
    "to this file's. Stored samples are copied bit for bit unless the target's samples are\n"
    "smaller (BDF to EDF requantises to 16 bits); the start keeps its fraction of a second;\n"
    "\"+D\" targets keep every record's onset, so gaps stay gaps; the annotation channel is\n"
    "rebuilt from the parsed annotations, with room for the fullest record. Plain EDF/BDF\n"
    "targets drop the annotations.\n"
    "\n"
    "Keyword options, each optional: `patient_id`, `recording_id` and `start_datetime`\n"
    "replace the identity; `signals` (indices or labels, in the target's order) selects\n"
    "signals; `start` and `end` (seconds from the start) copy only the whole records that\n"
    "overlap [start, end), the target starting with the first of them and keeping the\n"
    "annotations of the copied records, re-based; `annotations` (a list of `Annotation`)\n"
    "replaces the source's. Writing onto the source itself raises ValueError; a refused\n"
    "call creates no file.";
inline constexpr const char* kAioWriteTo =
    "Write to `path`, optionally transcoding to a different variant.\n"
    "\n"
    "Caveats: records are written with uniform timing, so the gaps of an\n"
    "EDF+D/BDF+D source are not kept; plain EDF/BDF targets drop all\n"
    "annotations; writing BDF as EDF clamps the digital range to 16 bits and\n"
    "re-encodes the samples from their physical values.";

}  // namespace file_doc

// Static members used as the C callbacks of both the synchronous and the asyncio file class,
// parameterised by the face F. Each callback runs its body inside guard. Calls that need the file
// reach it only through with_open.
template <class F>
struct FileMembers {
    // Runs body(file) under a shared hold.
    template <class Body>
    static Ref with_open(PyObject* self, Body&& body) {
        // Both the closed check and body run while this SharedHold on o.holds is alive. close()
        // takes an ExclusiveHold on the same holds before resetting the file.
        FileObject& o = payload<FileObject>(self);
        SharedHold hold(o.holds);
        if (!o.file) F::closed();
        return body(*o.file);
    }

    // value and value_method share one body and differ only in their C signature: a property
    // getter takes (self, closure), a no-argument method takes (self, unused).
    template <Ref (*Value)(const EdfFile&)>
    static PyObject* value(PyObject* self, void*) {
        return guard([&] { return with_open(self, Value); });
    }
    template <Ref (*Value)(const EdfFile&)>
    static PyObject* value_method(PyObject* self, PyObject*) {
        return guard([&] { return with_open(self, Value); });
    }

    // Arguments first, then the open file.
    template <class Query>
    static PyObject* query(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                           PyObject* kwnames) {
        return guard([&] {
            Query q = Query::parse(args, nargs, kwnames);
            return with_open(self, [&](const EdfFile& f) { return q.apply(f); });
        });
    }

    // select.proxy raises IndexError or KeyError for an unknown key. F::wrap turns the proxy into
    // the face's own Signal class.
    static PyObject* signal(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                            PyObject* kwnames) {
        return guard([&] {
            SelectSignal select = SelectSignal::parse(args, nargs, kwnames);
            return with_open(self, [&](const EdfFile& f) { return F::wrap(select.proxy(f)); });
        });
    }

    // The matching indices are computed while the hold is held, and F::found builds the face's
    // result from them.
    static PyObject* find_all_signals(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                      PyObject* kwnames) {
        return guard([&] {
            FindAllSignals find = FindAllSignals::parse(args, nargs, kwnames);
            return with_open(self, [&](const EdfFile& f) { return F::found(f, find.indices(f)); });
        });
    }

    // A page read, into out= or fresh arrays.
    template <auto Make>
    static PyObject* page(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                          PyObject* kwnames, const char* function) {
        return guard([&] {
            PageArgs a = PageArgs::parse(function, args, nargs, kwnames);
            return with_open(self, [&](const EdfFile& f) { return F::run(Make(f, std::move(a))); });
        });
    }
    static PyObject* read_page(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                               PyObject* kwnames) {
        return page<make_read_page>(self, args, nargs, kwnames, "read_page");
    }
    static PyObject* read_page_digital(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                       PyObject* kwnames) {
        return page<make_read_page_digital>(self, args, nargs, kwnames, "read_page_digital");
    }

    // Waits for an ExclusiveHold on the same holds that every reader takes, then resets `file`.
    // Resetting an empty optional does nothing, so a second close also returns None.
    static PyObject* close(PyObject* self, PyObject*) {
        return guard([&] {
            FileObject& o = payload<FileObject>(self);
            ExclusiveHold hold(o.holds);
            o.file.reset();
            return none();
        });
    }

    // Takes a shared hold, so the answer cannot change while close() is part-way through.
    static PyObject* closed(PyObject* self, void*) {
        return guard([&] {
            FileObject& o = payload<FileObject>(self);
            SharedHold hold(o.holds);
            return to_py(!o.file.has_value());
        });
    }

    // The face is passed to file_reduce, which builds the pickled state.
    static PyObject* reduce(PyObject* self, PyObject*) { return file_reduce(self, F::face); }
    // __copy__ and __deepcopy__ both map to this one function; __deepcopy__ is registered through
    // method_one, which accepts the memo argument.
    static PyObject* copy(PyObject* self, PyObject*) { return file_copy(self); }

    // The method table for both classes. by_face gives the synchronous class full docstrings,
    // while the asyncio class mostly gets its signature line alone or its own shorter text.
    static std::vector<Method> methods() {
        namespace d = file_doc;
        return {
            method("signal", signal, "signal($self, idx_or_label, cache_capacity=0)",
                   by_face<F>(d::kSignal, d::kAioSignal)),
            method_noargs(
                "signal_labels", value_method<signal_labels>, "signal_labels($self)",
                by_face<F>("Labels of all signals in file order, annotation channels included.",
                           nullptr)),
            method_noargs(
                "ordinary_signal_indices", value_method<ordinary_signal_indices>,
                "ordinary_signal_indices($self)",
                by_face<F>("Indices of the signals that are not annotation channels.", nullptr)),
            method("find_all_signals", find_all_signals,
                   "find_all_signals($self, label, exact=False)", by_face<F>(d::kFindAll, nullptr)),
            method("annotations_before", query<AnnotationsBefore>, "annotations_before($self, t)",
                   by_face<F>("Annotations with onset strictly before `t`.\n"
                              "Uses binary search for efficiency.",
                              nullptr)),
            method("annotations_after", query<AnnotationsAfter>, "annotations_after($self, t)",
                   by_face<F>("Annotations with onset >= `t`.\n"
                              "Uses binary search for efficiency.",
                              nullptr)),
            method("annotations_in_range", query<AnnotationsInRange>,
                   "annotations_in_range($self, start, end)",
                   by_face<F>("Annotations with onset in [start, end).\n"
                              "Uses binary search for efficiency.",
                              nullptr)),
            method("filter_annotations", query<FilterAnnotations>,
                   "filter_annotations($self, query, regex=False)",
                   by_face<F>(d::kFilter, nullptr)),
            method("annotations_by_text", query<AnnotationsByText>,
                   "annotations_by_text($self, text)",
                   by_face<F>("Annotations whose text exactly matches `text` (case-sensitive).",
                              nullptr)),
            method("read_page", read_page,
                   "read_page($self, start_sec, end_sec, signal_indices=None, use_time=False, *, "
                   "out=None)",
                   by_face<F>(d::kReadPage, d::kAioReadPage)),
            method("read_page_digital", read_page_digital,
                   "read_page_digital($self, start_sec, end_sec, signal_indices=None, "
                   "use_time=False, *, out=None)",
                   by_face<F>(d::kReadPageDigital, d::kAioReadPageDigital)),
            method("signal_group", query<SignalGroupOf>, "signal_group($self, indices)",
                   by_face<F>(d::kSignalGroup, nullptr)),
            method_noargs("signal_groups", value_method<signal_groups>, "signal_groups($self)",
                          by_face<F>(d::kSignalGroups, nullptr)),
            method("write_to", F::write_to,
                   "write_to($self, path, variant=None, *, patient_id=None, recording_id=None, "
                   "start_datetime=None, signals=None, start=None, end=None, annotations=None)",
                   by_face<F>(d::kWriteTo, d::kAioWriteTo)),
            method_noargs(
                "close", close, "close($self)",
                by_face<F>("Release the underlying memory-mapped file. Idempotent.", nullptr)),
            method_noargs("__reduce__", reduce, "__reduce__($self)",
                          by_face<F>(kReduceDoc, nullptr)),
            method_noargs("__copy__", copy, "__copy__($self)", by_face<F>(kCopyDoc, nullptr)),
            method_one("__deepcopy__", copy, "__deepcopy__($self, memo, /)",
                       by_face<F>(kDeepCopyDoc, nullptr)),
        };
    }

    // The property table. property<F> keeps each docstring for the synchronous class only.
    static std::vector<Property> properties() {
        return {
            property<F>("closed", closed, "Whether `close()` has been called."),
            property<F>("num_signals", value<num_signals>,
                        "Total number of signals, including annotation channels."),
            property<F>("num_records", value<num_records>, "Number of data records."),
            property<F>("record_duration", value<record_duration>,
                        "Duration of each data record in seconds."),
            property<F>("duration", value<duration>, "Total recording duration in seconds."),
            property<F>("variant", value<variant>,
                        "File variant: \"EDF\", \"EDF+C\", or \"EDF+D\"."),
            property<F>("patient_id", value<patient_id>,
                        "Raw 80-byte patient identification field."),
            property<F>("recording_id", value<recording_id>,
                        "Raw 80-byte recording identification field."),
            property<F>("start_datetime", value<start_datetime>,
                        "Recording start time as `datetime.datetime`, or raw string if "
                        "anonymized."),
            property<F>(
                "start_datetime_precise", value<start_datetime_precise>,
                "Recording start with its fraction of a second (the first record's onset in\n"
                "EDF+/BDF+ files) as `datetime.datetime` to the microsecond, or the raw string\n"
                "of `start_datetime`. Waits for the annotation scan."),
            property<F>("patient_name", value<patient_name>,
                        "Patient name parsed from the identification field, or None."),
            property<F>("patient_code", value<patient_code>, "Hospital patient code, or None."),
            property<F>("patient_sex", value<patient_sex>,
                        "Patient sex: \"M\", \"F\", or None if unknown."),
            property<F>("patient_birthdate", value<patient_birthdate>,
                        "Returns `datetime.date` if parseable, a raw string if anonymized, or "
                        "`None` if absent."),
            property<F>("patient_additional", value<patient_additional>,
                        "Additional patient information, or None."),
            property<F>("admin_code", value<admin_code>, "Hospital administration code, or None."),
            property<F>("technician", value<technician>,
                        "Technician or investigator code, or None."),
            property<F>("equipment", value<equipment>, "Equipment code, or None."),
            property<F>("recording_additional", value<recording_additional>,
                        "Additional recording information, or None."),
            property<F>("annotations", value<annotations>,
                        "All non-timekeeping annotations, sorted by onset."),
            property<F>("warnings", value<warnings>,
                        "Parse warnings accumulated during file open."),
            property<F>("annotations_ready", value<annotations_ready>,
                        "Whether the background annotation scan has completed."),
            property<F>("scan_progress", value<scan_progress>,
                        "Progress of the background annotation scan: (records_scanned, "
                        "total_records)."),
        };
    }
};

}  // namespace velmora::py::ops
