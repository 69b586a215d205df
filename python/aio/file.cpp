// velmora._core.aio.EdfFile: the asynchronous face of an open recording. Reads are awaitables
// on the blocking pool; header values and annotation queries answer at once, as the shared
// operations give them. A closed file raises RuntimeError at the call, before any future. The
// members are listed with the synchronous class's (ops/file_members.hpp).
#include "aio/bridge.hpp"
#include "aio/objects.hpp"
#include "classes.hpp"
#include "ops/file_members.hpp"
#include "support/args.hpp"
#include "support/holds.hpp"
#include "support/repr.hpp"
#include "support/types.hpp"
#include "support/values.hpp"
#include "travel.hpp"

namespace velmora::py::aio {

namespace {

using PyAsyncEdfFile = ops::FileObject;

// The asyncio face: reads become awaitables; a closed file raises at the call.
struct FileFace : Later {
    // The error is raised synchronously, inside the member that checked the file, so a closed file
    // never produces a pending future that would fail later.
    [[noreturn]] static void closed() { raise(PyExc_RuntimeError, "operation on closed EdfFile"); }
    // Signals taken from this file become aio Signal objects, so their reads are awaitables as
    // well.
    static Ref wrap(SignalProxy&& proxy) { return new_async_signal(std::move(proxy)); }
    // A search answers with a plain list of the matching indices, not Signal objects: indices {0,
    // 3} give [0, 3].
    static Ref found(const EdfFile&, const std::vector<std::size_t>& indices) {
        return list_of_values(indices);
    }

    static PyObject* write_to(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                              PyObject* kwnames) {
        return guard([&] {
            // Arguments are parsed before any awaitable exists, so a malformed call raises at once
            // rather than through the future.
            ops::WriteToArgs w = ops::WriteToArgs::parse(args, nargs, kwnames);
            // Only a reference into w is taken; w lives until the awaitable is built, and only its
            // path is moved out.
            const std::optional<std::string_view>& variant_text = w.variant;
            struct WriteTo {
                EdfFile file;
                std::string path;
                std::optional<EdfVariant> variant;
                CopyOptions options;
                // The job holds its own EdfFile value taken from f, so the write runs against that
                // value on the pool thread after this call has returned.
                Result<void> run() const { return file.write_to(path, variant, options); }
                static Ref convert() { return none(); }
            };
            // The closed-file rule comes before the variant's name is looked at.
            return ops::FileMembers<FileFace>::with_open(self, [&](const EdfFile& f) {
                // An unknown variant name raises here, at the call, and never reaches the pool.
                std::optional<EdfVariant> variant;
                if (variant_text) variant = parse_variant(*variant_text);
                // The copy options are resolved against the open file now, with the interpreter
                // lock held, not inside the job.
                return awaitable(WriteTo{f, std::move(w.path), variant, w.resolve(f)});
            });
        });
    }
};

using Members = ops::FileMembers<FileFace>;

// ---- lifecycle ------------------------------------------------------------------------------

PyObject* enter_context(PyObject* self, PyObject*) {
    // Even entering the block goes through the pool and the loop, so `async with` gets the file
    // one delivery later, like any other job.
    return guard([&] { return awaitable_of_object(Ref::borrow(self)); });
}

PyObject* exit_context(PyObject* self, PyObject* const*, Py_ssize_t) {
    return guard([&] {
        // At call time: the block's end closes the file whatever the await.
        check(Members::close(self, nullptr));
        // The awaitable resolves to None, which is falsy, so an exception raised inside the block
        // is not suppressed.
        return awaitable_of_object(none());
    });
}

PyObject* repr(PyObject* self) {
    return guard([&] {
        PyAsyncEdfFile& o = payload<PyAsyncEdfFile>(self);
        SharedHold hold(o.holds);
        // A closed file prints only its state, since no header is left to read.
        if (!o.file) return check(repr_result("<velmora.aio.EdfFile closed>"));
        const EdfFile& f = *o.file;
        // Variant, signal count, record count and duration in seconds, taken from the open file.
        std::string out =
            "<velmora.aio.EdfFile variant=" + repr_quoted(variant_name(f.header().variant)) +
            " signals=" + std::to_string(f.header().num_signals) +
            " records=" + std::to_string(f.num_records()) +
            " duration=" + repr_number(f.duration()) + "s>";
        return check(repr_result(out));
    });
}

// ---- awaitable reads --------------------------------------------------------------------

PyObject* wait_for_annotations(PyObject* self, PyObject*) {
    return guard([&] {
        struct Wait {
            EdfFile file;
            Result<void> run() const {
                // The core wait gives no value, so run returns an empty success. The blocking wait
                // runs on a pool thread and does not stall the loop.
                file.wait_for_annotations();
                return {};
            }
            static Ref convert() { return none(); }
        };
        return Members::with_open(self, [&](const EdfFile& f) { return awaitable(Wait{f}); });
    });
}

// ---- the class --------------------------------------------------------------------------

ClassSpec async_file_spec() {
    // The shared members come first; the async-only entries add the async context protocol, header
    // as an immediate value, and the awaitable wait.
    return {
        .name = "velmora._core.aio.EdfFile",
        .basicsize = box_size<PyAsyncEdfFile>(),
        .signature = nullptr,
        .doc = "",
        .methods = joined(
            Members::methods(),
            {
                method_noargs("__aenter__", enter_context, "__aenter__($self)", nullptr),
                method_positional("__aexit__", exit_context, "__aexit__($self, *_args)", nullptr),
                method_noargs("header", Members::value_method<ops::header>, "header($self)",
                              nullptr),
                method_noargs("wait_for_annotations", wait_for_annotations,
                              "wait_for_annotations($self)", nullptr),
            }),
        .properties = Members::properties(),
        .slots =
            {
                {Py_tp_dealloc, reinterpret_cast<void*>(dealloc<PyAsyncEdfFile>)},
                {Py_tp_repr, reinterpret_cast<void*>(repr)},
            },
    };
}

// ---- open -------------------------------------------------------------------

PyObject* open_file(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guard([&] {
        static constexpr Signature<2> sig{"open", {"path", "variant"}, 1};
        // The path and variant are bound and parsed at the call; only the opening itself runs as a
        // job.
        auto [path_arg, variant_arg] = bind(sig, args, nargs, kwnames);
        struct Open : ops::OpenFile {
            // With the lock held, convert wraps the opened file in an aio EdfFile, so reads on the
            // result are awaitables too.
            static Ref convert(FileRef&& file) { return new_async_file(EdfFile(std::move(file))); }
        };
        return awaitable(Open{ops::OpenFile::parse("open", path_arg, variant_arg)});
    });
}

}  // namespace

PyTypeObject* async_file_type() {
    static std::atomic<PyTypeObject*> type{nullptr};
    // The atomic holds the type once it is built, so each caller shares one type object.
    return cached_class(type, async_file_spec);
}

Ref new_async_file(EdfFile file) {
    PyTypeObject* type = async_file_type();
    // A null type leaves the error indicator set. Throwing PyErrorSet lets guard raise it, or lets
    // a job's delivery turn it into the future's exception.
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

}  // namespace velmora::py::aio
