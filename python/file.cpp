// EdfFile: the synchronous face of an open recording. Its members are listed with those of its
// asyncio twin (ops/file_members.hpp); here they run at once, under the object's hold. The
// constructor, the context manager and the multi-signal views are this class's own.
#include <optional>
#include <string>

#include "classes.hpp"
#include "ops/file_members.hpp"
#include "support/args.hpp"
#include "support/arrays.hpp"
#include "support/holds.hpp"
#include "support/repr.hpp"
#include "support/types.hpp"
#include "support/values.hpp"
#include "travel.hpp"
#include "velmora/facade/file.hpp"

namespace velmora::py {

namespace {

using PyEdfFile = ops::FileObject;

// The synchronous face: members run at once under the object's hold.
struct FileFace : ops::Now {
    // A closed file is an internal failure of the caller's.
    [[noreturn]] static void closed() { raise_internal("operation on closed EdfFile"); }
    // Hands a single proxy to new_signal, which gives the caller a new Python Signal.
    static Ref wrap(SignalProxy&& proxy) { return new_signal(std::move(proxy)); }
    static Ref found(const EdfFile& f, const std::vector<std::size_t>& indices) {
        // Builds one Signal for each index, in the given order. A failing f.signal(i) raises
        // through unwrap, so the caller gets an exception and no list.
        return list_of(indices, [&](std::size_t i) { return new_signal(unwrap(f.signal(i))); });
    }

    // Has its own body instead of the shared member, so it can check the variant name before the
    // closed-file rule.
    static PyObject* write_to(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                              PyObject* kwnames) {
        return guard([&] {
            ops::WriteToArgs w = ops::WriteToArgs::parse(args, nargs, kwnames);
            const std::optional<std::string_view>& variant_text = w.variant;
            ops::FileObject& o = payload<ops::FileObject>(self);
            // The shared hold is taken before o.file is read, so the closed check and the write
            // both happen under the same hold.
            SharedHold hold(o.holds);
            // The name is checked before the closed-file rule, so a closed file reports it too.
            std::optional<EdfVariant> variant;
            // With no variant given, write_to gets an empty optional.
            if (variant_text) {
                variant = variant_from_name(*variant_text);
                if (!variant)
                    raise(PyExc_ValueError, render("unknown variant {}", quoted(*variant_text)));
            }
            // Gives the same message as closed() above, but only after the variant name has been
            // checked.
            if (!o.file) raise_internal("operation on closed EdfFile");
            // w.resolve needs the open file to settle the remaining write arguments, so it runs
            // only after the closed check.
            unwrap(o.file->write_to(w.path, variant, w.resolve(*o.file)));
            return none();
        });
    }
};

using Members = ops::FileMembers<FileFace>;

// ---- lifecycle --------------------------------------------------------------------------

PyObject* construct(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return guard([&] {
        // Only path is required; variant may be omitted.
        static constexpr Signature<2> sig{"EdfFile", {"path", "variant"}, 1};
        auto [path_arg, variant_arg] = bind(sig, args, kwargs);
        ops::OpenFile open = ops::OpenFile::parse("EdfFile", path_arg, variant_arg);
        // The open is run and unwrapped first, so a failed open raises before any Python object is
        // allocated.
        return make_object<PyEdfFile>(type, EdfFile(unwrap(open.run())));
    });
}

PyObject* enter_context(PyObject* self, PyObject*) {
    // __enter__ hands back a new reference to the same object, so `with EdfFile(p) as f` binds the
    // file itself.
    return Py_NewRef(self);
}

PyObject* exit_context(PyObject* self, PyObject* const*, Py_ssize_t) {
    // Ignores the exception details and returns what close returns. The docstring promises that an
    // exception of the `with` body still propagates.
    return Members::close(self, nullptr);
}

PyObject* repr(PyObject* self) {
    return guard([&] {
        PyEdfFile& o = payload<PyEdfFile>(self);
        // Reads under the shared hold. A closed file prints as EdfFile(closed) instead of failing.
        SharedHold hold(o.holds);
        if (!o.file) return check(repr_result("EdfFile(closed)"));
        const EdfFile& f = *o.file;
        // Shows the variant's display name, the signal count, the record count and the duration in
        // seconds.
        std::string out = "EdfFile(variant=" + repr_quoted(variant_name(f.header().variant)) +
                          ", signals=" + std::to_string(f.header().num_signals) +
                          ", records=" + std::to_string(f.num_records()) +
                          ", duration=" + repr_number(f.duration()) + "s)";
        return check(repr_result(out));
    });
}

// ---- multi-signal views -----------------------------------------------------------------

PyObject* proxy_2d(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guard([&] {
        static constexpr Signature<2> sig{"proxy_2d", {"group", "pad_mode"}, 1};
        auto [group_arg, pad_arg] = bind(sig, args, nargs, kwnames);
        // arg_signal_group returns a reference into the argument's payload; copying it into a
        // local lets the move below leave the Python SignalGroup untouched.
        SignalGroup group = arg_signal_group(group_arg, "group");
        // Arguments are parsed before with_open, so a bad group or pad_mode raises its own error
        // even on a closed file.
        PadMode pad = parse_pad_mode(pad_arg);
        return Members::with_open(self, [&](const EdfFile& f) {
            // The proxy is built under the file's hold through with_open, and the core result is
            // unwrapped into a new Proxy2D object.
            return new_proxy_2d(unwrap(f.proxy_2d(std::move(group), pad)));
        });
    });
}

PyObject* proxy_3d(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guard([&] {
        // The group is required here; there is no pad mode, because a rectangular group needs no
        // padding.
        static constexpr Signature<1> sig{"proxy_3d", {"group"}, 1};
        auto [group_arg] = bind(sig, args, nargs, kwnames);
        SignalGroup group = arg_signal_group(group_arg, "group");
        return Members::with_open(self, [&](const EdfFile& f) {
            // A group that is not rectangular is refused by f.proxy_3d, and that error reaches
            // Python through unwrap.
            return new_proxy_3d(unwrap(f.proxy_3d(std::move(group))));
        });
    });
}

constexpr const char* kProxy2DDoc =
    "Build a `Proxy2D` (channels x samples) over `group`.\n"
    "\n"
    "`pad_mode` controls reads past a channel's valid length in an \"open\" group: \"raise\"\n"
    "(the default), \"nan\", \"zero\", \"edge\" (the channel's last sample), or a number to pad\n"
    "with; `None` means \"raise\".";

constexpr const char* kProxy3DDoc =
    "Build a `Proxy3D` (records x channels x samples) over `group`.\n"
    "\n"
    "The group must be rectangular (one sample rate); use `signal_groups()` or\n"
    "`signal_group(...)` to find one.";

// ---- the class --------------------------------------------------------------------------

constexpr const char* kFileDoc =
    "An open EDF/EDF+ file.\n"
    "\n"
    "`path` names the recording: a path (str or os.PathLike), a bytes-like object holding it\n"
    "(bytes, bytearray, memoryview, mmap.mmap, anything with the buffer protocol: read in\n"
    "place, without a copy, and kept exported while any handle on the file needs it), or a\n"
    "binary file object, read once into memory from its position. Messages name a recording\n"
    "from memory as \"<memory>\".\n"
    "\n"
    "A file pickles as its source (its absolute path, or the bytes of a recording from memory)\n"
    "and the `variant` it was opened with, and opens again where it is unpickled; a closed file\n"
    "cannot be pickled. `copy.copy` and `copy.deepcopy` give a new handle on the same open\n"
    "recording.";

// Joins the shared member tables with this class's own proxies and context-manager methods, and
// adds the header property through Members::value.
ClassSpec edf_file_spec() {
    return {
        .name = "builtins.EdfFile",
        .basicsize = box_size<PyEdfFile>(),
        .signature = "EdfFile(path, variant=None)",
        .doc = kFileDoc,
        .methods = joined(
            Members::methods(),
            {
                method("proxy_2d", proxy_2d, "proxy_2d($self, group, pad_mode=None)", kProxy2DDoc),
                method("proxy_3d", proxy_3d, "proxy_3d($self, group)", kProxy3DDoc),
                method_noargs("__enter__", enter_context, "__enter__($self)",
                              "Return the file itself."),
                method_positional("__exit__", exit_context, "__exit__($self, *_args)",
                                  "Close the file; an exception of the `with` body propagates."),
            }),
        .properties = joined(
            Members::properties(),
            {
                {"header", Members::value<ops::header>, "Dictionary with basic header fields."},
            }),
        .slots =
            {
                {Py_tp_new, reinterpret_cast<void*>(construct)},
                {Py_tp_dealloc, reinterpret_cast<void*>(dealloc<PyEdfFile>)},
                {Py_tp_repr, reinterpret_cast<void*>(repr)},
            },
    };
}

}  // namespace

// Accepts exactly the names variant_from_name knows. Any other name raises a ValueError that lists
// all six accepted names.
EdfVariant parse_variant(std::string_view name) {
    std::optional<EdfVariant> v = variant_from_name(name);
    if (!v)
        raise(PyExc_ValueError,
              render("unknown variant {}; expected one of EDF, EDF+C, EDF+D, BDF, BDF+C, BDF+D",
                     quoted(name)));
    return *v;
}

// Uses the same lazy, process-wide caching as the other class types.
PyTypeObject* edf_file_type() {
    static std::atomic<PyTypeObject*> type{nullptr};
    return cached_class(type, edf_file_spec);
}

}  // namespace velmora::py
