// velmora._core.aio.EdfFile: the asynchronous face of an open recording. Reads are awaitables
// on the blocking pool; header values and annotation queries answer at once, as the shared
// operations give them. A closed file raises RuntimeError at the call, before any future.
#include "ops/file.hpp"

#include <variant>

#include "aio/bridge.hpp"
#include "aio/objects.hpp"
#include "classes.hpp"
#include "ops/open_file.hpp"
#include "support/args.hpp"
#include "support/holds.hpp"
#include "support/repr.hpp"
#include "support/types.hpp"
#include "support/values.hpp"
#include "travel.hpp"

namespace velmora::py::aio {

namespace {

using PyAsyncEdfFile = ops::FileObject;

PyAsyncEdfFile& object(PyObject* self) {
    return payload<PyAsyncEdfFile>(self);
}

[[noreturn]] void closed_file() {
    raise(PyExc_RuntimeError, "operation on closed EdfFile");
}

using Members = ops::OpenFileMembers<closed_file>;

// ---- lifecycle ------------------------------------------------------------------------------

Ref release(PyObject* self) {
    PyAsyncEdfFile& o = object(self);
    ExclusiveHold hold(o.holds);
    o.file.reset();
    return none();
}

PyObject* close_file(PyObject* self, PyObject*) {
    return guard([&] { return release(self); });
}

PyObject* closed(PyObject* self, void*) {
    return guard([&] {
        PyAsyncEdfFile& o = object(self);
        SharedHold hold(o.holds);
        return to_py(!o.file.has_value());
    });
}

PyObject* enter_context(PyObject* self, PyObject*) {
    return guard([&] { return awaitable_of_object(Ref::borrow(self)); });
}

PyObject* exit_context(PyObject* self, PyObject* const*, Py_ssize_t) {
    return guard([&] {
        release(self);  // at call time: the block's end closes the file whatever the await
        return awaitable_of_object(none());
    });
}

PyObject* repr(PyObject* self) {
    return guard([&] {
        PyAsyncEdfFile& o = object(self);
        SharedHold hold(o.holds);
        if (!o.file) return check(repr_result("<velmora.aio.EdfFile closed>"));
        const EdfFile& f = *o.file;
        std::string out =
            "<velmora.aio.EdfFile variant=" + repr_quoted(variant_name(f.header().variant)) +
            " signals=" + std::to_string(f.header().num_signals) +
            " records=" + std::to_string(f.num_records()) +
            " duration=" + repr_number(f.duration()) + "s>";
        return check(repr_result(out));
    });
}

// ---- signals ----------------------------------------------------------------------------

PyObject* signal(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guard([&] {
        ops::SelectSignal select = ops::SelectSignal::parse(args, nargs, kwnames);
        return Members::with_open(
            self, [&](const EdfFile& f) { return new_async_signal(select.proxy(f)); });
    });
}

PyObject* find_all_signals(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                           PyObject* kwnames) {
    return guard([&] {
        ops::FindAllSignals find = ops::FindAllSignals::parse(args, nargs, kwnames);
        return Members::with_open(
            self, [&](const EdfFile& f) { return list_of_values(find.indices(f)); });
    });
}

// ---- awaitable reads --------------------------------------------------------------------

PyObject* wait_for_annotations(PyObject* self, PyObject*) {
    return guard([&] {
        struct Wait {
            EdfFile file;
            Result<void> run() const {
                file.wait_for_annotations();
                return {};
            }
            static Ref convert() { return none(); }
        };
        return Members::with_open(self, [&](const EdfFile& f) { return awaitable(Wait{f}); });
    });
}

template <auto Make>
PyObject* page(PyObject* self, const char* function, PyObject* const* args, Py_ssize_t nargs,
               PyObject* kwnames) {
    return guard([&] {
        ops::PageArgs a = ops::PageArgs::parse(function, args, nargs, kwnames);
        return Members::with_open(self, [&](const EdfFile& f) {
            auto read = Make(f, std::move(a));
            return std::visit([](auto& r) { return awaitable(std::move(r)); }, read);
        });
    });
}

PyObject* read_page(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return page<ops::make_read_page>(self, "read_page", args, nargs, kwnames);
}

PyObject* read_page_digital(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                            PyObject* kwnames) {
    return page<ops::make_read_page_digital>(self, "read_page_digital", args, nargs, kwnames);
}

PyObject* write_to(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guard([&] {
        ops::WriteToArgs w = ops::WriteToArgs::parse(args, nargs, kwnames);
        const std::optional<std::string_view>& variant_text = w.variant;
        struct WriteTo {
            EdfFile file;
            std::string path;
            std::optional<EdfVariant> variant;
            CopyOptions options;
            Result<void> run() const { return file.write_to(path, variant, options); }
            static Ref convert() { return none(); }
        };
        // The closed-file rule comes before the variant's name is looked at.
        return Members::with_open(self, [&](const EdfFile& f) {
            std::optional<EdfVariant> variant;
            if (variant_text) variant = parse_variant(*variant_text);
            return awaitable(WriteTo{f, std::move(w.path), variant, w.resolve(f)});
        });
    });
}

// ---- travel: pickle and copy -------------------------------------------------------------

PyObject* reduce(PyObject* self, PyObject*) {
    return file_reduce(self, Face::Async);
}

PyObject* copy(PyObject* self, PyObject*) {
    return file_copy(self);
}

// ---- the class --------------------------------------------------------------------------

constexpr const char* kSignalDoc =
    "Return one signal as a `Signal`, by index (int) or by exact label (str).\n"
    "\n"
    "Annotation channels are selectable like any signal. An index out of range raises\n"
    "IndexError, an unknown label KeyError.\n"
    "\n"
    "`cache_capacity` is the number of decoded data records the returned signal keeps in a\n"
    "cache of its own (each call gives a fresh cache); it costs about\n"
    "`cache_capacity * samples_per_record * 8` bytes. Leave it at 0 for one-pass reads; for\n"
    "repeated or overlapping windows start at `ceil(window_samples / samples_per_record) + 2`.\n"
    "The whole signal as raw values comes from `read_digital()`.";

Property prop(const char* name, getter get) {
    return {name, get, nullptr};
}

constexpr const char* kReadPageDoc =
    "Read physical data for multiple signals over a time range. Returns list of numpy arrays.\n"
    "\n"
    "With `out`, a list (or tuple) of one float64 array per signal, each of the length that\n"
    "signal has in the window, the samples go into those arrays and the future's result is\n"
    "`out` itself; the rules are those of the synchronous `EdfFile.read_page`, and an unfit\n"
    "array fails the future (TypeError or ValueError) with no array written. The job holds\n"
    "the arrays until the future completes: do not read, write or resize them before then.";

constexpr const char* kReadPageDigitalDoc =
    "Read digital (int32) data for multiple signals over a time range.\n"
    "\n"
    "`out` as for `read_page`, with int32 arrays.";

ClassSpec async_file_spec() {
    return {
        .name = "velmora._core.aio.EdfFile",
        .basicsize = box_size<PyAsyncEdfFile>(),
        .signature = nullptr,
        .doc = "",
        .methods =
            {
                method_noargs("__aenter__", enter_context, "__aenter__($self)", nullptr),
                method_positional("__aexit__", exit_context, "__aexit__($self, *_args)", nullptr),
                method_noargs("close", close_file, "close($self)", nullptr),
                method_noargs("__reduce__", reduce, "__reduce__($self)", nullptr),
                method_noargs("__copy__", copy, "__copy__($self)", nullptr),
                method_one("__deepcopy__", copy, "__deepcopy__($self, memo, /)", nullptr),
                method_noargs("header", Members::value_method<ops::header>, "header($self)",
                              nullptr),
                method_noargs("signal_labels", Members::value_method<ops::signal_labels>,
                              "signal_labels($self)", nullptr),
                method_noargs("ordinary_signal_indices",
                              Members::value_method<ops::ordinary_signal_indices>,
                              "ordinary_signal_indices($self)", nullptr),
                method("signal", signal, "signal($self, idx_or_label, cache_capacity=0)",
                       kSignalDoc),
                method("signal_group", Members::query<ops::SignalGroupOf>,
                       "signal_group($self, indices)", nullptr),
                method_noargs("signal_groups", Members::value_method<ops::signal_groups>,
                              "signal_groups($self)", nullptr),
                method("find_all_signals", find_all_signals,
                       "find_all_signals($self, label, exact=False)", nullptr),
                method("annotations_before", Members::query<ops::AnnotationsBefore>,
                       "annotations_before($self, t)", nullptr),
                method("annotations_after", Members::query<ops::AnnotationsAfter>,
                       "annotations_after($self, t)", nullptr),
                method("annotations_in_range", Members::query<ops::AnnotationsInRange>,
                       "annotations_in_range($self, start, end)", nullptr),
                method("filter_annotations", Members::query<ops::FilterAnnotations>,
                       "filter_annotations($self, query, regex=False)", nullptr),
                method("annotations_by_text", Members::query<ops::AnnotationsByText>,
                       "annotations_by_text($self, text)", nullptr),
                method_noargs("wait_for_annotations", wait_for_annotations,
                              "wait_for_annotations($self)", nullptr),
                method("read_page", read_page,
                       "read_page($self, start_sec, end_sec, signal_indices=None, "
                       "use_time=False, *, out=None)",
                       kReadPageDoc),
                method("read_page_digital", read_page_digital,
                       "read_page_digital($self, start_sec, end_sec, signal_indices=None, "
                       "use_time=False, *, out=None)",
                       kReadPageDigitalDoc),
                method("write_to", write_to,
                       "write_to($self, path, variant=None, *, patient_id=None, recording_id=None, "
                       "start_datetime=None, signals=None, start=None, end=None, annotations=None)",
                       "Write to `path`, optionally transcoding to a different variant.\n"
                       "\n"
                       "Caveats: records are written with uniform timing, so the gaps of an\n"
                       "EDF+D/BDF+D source are not kept; plain EDF/BDF targets drop all\n"
                       "annotations; writing BDF as EDF clamps the digital range to 16 bits and\n"
                       "re-encodes the samples from their physical values."),
            },
        .properties =
            {
                prop("closed", closed),
                prop("num_signals", Members::value<ops::num_signals>),
                prop("num_records", Members::value<ops::num_records>),
                prop("record_duration", Members::value<ops::record_duration>),
                prop("duration", Members::value<ops::duration>),
                prop("variant", Members::value<ops::variant>),
                prop("patient_id", Members::value<ops::patient_id>),
                prop("recording_id", Members::value<ops::recording_id>),
                prop("start_datetime", Members::value<ops::start_datetime>),
                prop("start_datetime_precise", Members::value<ops::start_datetime_precise>),
                prop("patient_name", Members::value<ops::patient_name>),
                prop("patient_code", Members::value<ops::patient_code>),
                prop("patient_sex", Members::value<ops::patient_sex>),
                prop("patient_birthdate", Members::value<ops::patient_birthdate>),
                prop("patient_additional", Members::value<ops::patient_additional>),
                prop("admin_code", Members::value<ops::admin_code>),
                prop("technician", Members::value<ops::technician>),
                prop("equipment", Members::value<ops::equipment>),
                prop("recording_additional", Members::value<ops::recording_additional>),
                prop("annotations", Members::value<ops::annotations>),
                prop("warnings", Members::value<ops::warnings>),
                prop("annotations_ready", Members::value<ops::annotations_ready>),
                prop("scan_progress", Members::value<ops::scan_progress>),
            },
        .slots =
            {
                {Py_tp_dealloc, reinterpret_cast<void*>(dealloc<PyAsyncEdfFile>)},
                {Py_tp_repr, reinterpret_cast<void*>(repr)},
            },
    };
}

// ---- module functions -------------------------------------------------------------------

PyObject* open_file(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guard([&] {
        static constexpr Signature<2> sig{"open", {"path", "variant"}, 1};
        auto [path_arg, variant_arg] = bind(sig, args, nargs, kwnames);
        struct Open : ops::OpenFile {
            static Ref convert(FileRef&& file) { return new_async_file(EdfFile(std::move(file))); }
        };
        return awaitable(Open{ops::OpenFile::parse("open", path_arg, variant_arg)});
    });
}

PyObject* inspect(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guard([&] { return awaitable(ops::Inspect::parse(args, nargs, kwnames)); });
}

}  // namespace

PyTypeObject* async_file_type() {
    static std::atomic<PyTypeObject*> type{nullptr};
    return cached_class(type, async_file_spec);
}

Ref new_async_file(EdfFile file) {
    PyTypeObject* type = async_file_type();
    if (!type) throw PyErrorSet{};
    return make_object<PyAsyncEdfFile>(type, std::move(file));
}

PyMethodDef* open_function() {
    static PyMethodDef* def = function_def(method(
        "open", open_file, "open(path, variant=None)",
        "Open an EDF/EDF+/BDF file.\n"
        "\n"
        "`path` is a path (str or os.PathLike), a bytes-like object holding the recording, or a\n"
        "binary file object, read at the call; a file opened so pickles and copies as\n"
        "`velmora.EdfFile` does.\n"
        "\n"
        "`variant` forces the variant for files that omit or misreport the EDF+ \"+C\"/\"+D\"\n"
        "marker. It only controls the plain/\"+C\"/\"+D\" distinction: an override that would\n"
        "change the EDF-vs-BDF sample size (set by the version field) raises ValueError."));
    return def;
}

PyMethodDef* inspect_function() {
    static PyMethodDef* def = function_def(method("inspect", inspect, "inspect(path)", nullptr));
    return def;
}

}  // namespace velmora::py::aio
