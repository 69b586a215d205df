#include "support/source.hpp"

#include <cstring>

#include "support/args.hpp"
#include "support/gate.hpp"

namespace velmora::py {

// ---- PyBufferOwner -------------------------------------------------------------------------

PyBufferOwner::PyBufferOwner(PyObject* exporter) {
    if (PyObject_GetBuffer(exporter, &view_, PyBUF_SIMPLE) < 0) {
        view_.obj = nullptr;
        throw PyErrorSet{};
    }
}

PyBufferOwner::~PyBufferOwner() {
    if (!view_.obj) return;
    // Turned away at interpreter exit: the export is left as it is, the process is ending.
    (void)gate::with_interpreter([this] { PyBuffer_Release(&view_); });
}

Bytes PyBufferOwner::bytes() const {
    return {static_cast<const std::uint8_t*>(view_.buf), static_cast<std::size_t>(view_.len)};
}

// ---- arguments -----------------------------------------------------------------------------

namespace {

// Content shorter than the fixed header is most likely a path given as bytes, which the
// reading calls take as the recording itself: the message says so.
Result<void> long_enough(Bytes content) {
    if (content.size() >= kFixedHeaderBytes) return {};
    return fail(err::InvalidArgument{
        "path", render("a bytes-like object of {} bytes cannot hold a recording (its header alone "
                       "takes at least {}); bytes are read as the recording itself, so give a "
                       "path as str or os.PathLike",
                       content.size(), kFixedHeaderBytes)});
}

}  // namespace

Result<FileRef> SourceArg::open(std::optional<EdfVariant> variant) const {
    if (!buffer) return MappedFile::open_with_variant(path, variant);
    if (auto ok = long_enough(buffer->bytes()); !ok) return std::unexpected(std::move(ok.error()));
    return MappedFile::open_buffer(buffer->bytes(), buffer, variant);
}

Result<EdfMetadata> SourceArg::inspect() const {
    if (!buffer) return EdfFile::inspect(path);
    if (auto ok = long_enough(buffer->bytes()); !ok) return std::unexpected(std::move(ok.error()));
    return EdfFile::inspect_buffer(buffer->bytes());
}

namespace {

constexpr const char* kExpected =
    "expected str, os.PathLike, a bytes-like object or a binary file object, not '{}'";

std::shared_ptr<const PyBufferOwner> export_buffer(PyObject* value, const char* name) {
    try {
        return std::make_shared<const PyBufferOwner>(value);
    } catch (const PyErrorSet&) {
        // A view that is not contiguous, for example: the exporter's BufferError (ValueError
        // for numpy), said as the argument's fault.
        if (!PyErr_ExceptionMatches(PyExc_BufferError) && !PyErr_ExceptionMatches(PyExc_ValueError))
            throw;
        Ref cause = take_exception();
        Ref text = check(PyObject_Str(cause.get()));
        arg_type_error(name, render("cannot read the recording from '{}': {}",
                                    Py_TYPE(value)->tp_name, PyUnicode_AsUTF8(text.get())));
    }
}

// The whole content of a binary file object, read at once.
Ref read_file_object(PyObject* value, const char* name) {
    Ref content = check(PyObject_CallMethod(value, "read", nullptr));
    if (!PyObject_CheckBuffer(content.get())) {
        const bool text = PyUnicode_Check(content.get());
        arg_type_error(name, render("read() of '{}' returned '{}', not bytes{}",
                                    Py_TYPE(value)->tp_name, Py_TYPE(content.get())->tp_name,
                                    text ? ": open the file in binary mode ('rb')" : ""));
    }
    return content;
}

}  // namespace

SourceArg arg_source(PyObject* value, const char* name) {
    SourceArg out;
    // A str is a path before anything else, and a bytes-like object is a recording even when it
    // could also name a path: the order of the tests is the point, so two branches do the same.
    // NOLINTNEXTLINE(bugprone-branch-clone)
    if (PyUnicode_Check(value)) {
        out.path = arg_path(value, name);
    } else if (PyObject_CheckBuffer(value)) {
        out.buffer = export_buffer(value, name);
    } else if (PyObject_HasAttrString(value, "__fspath__")) {
        out.path = arg_path(value, name);
    } else if (PyObject_HasAttrString(value, "read")) {
        Ref content = read_file_object(value, name);
        out.buffer = export_buffer(content.get(), name);
    } else {
        arg_type_error(name, render(kExpected, Py_TYPE(value)->tp_name));
    }
    return out;
}

Ref source_object(const MappedFile& file) {
    const FileIdentity& id = file.identity();
    if (!id.in_memory) {
        const std::string& where = id.location.empty() ? id.path : id.location;
        return check(
            PyUnicode_DecodeFSDefaultAndSize(where.data(), static_cast<Py_ssize_t>(where.size())));
    }
    const Bytes data = file.data();
    const auto* owner = dynamic_cast<const PyBufferOwner*>(file.source().owner().get());
    if (owner && PyBytes_CheckExact(owner->exporter()) &&
        PyBytes_AS_STRING(owner->exporter()) == reinterpret_cast<const char*>(data.data()) &&
        PyBytes_GET_SIZE(owner->exporter()) == static_cast<Py_ssize_t>(data.size()))
        return Ref::borrow(owner->exporter());
    Ref copy = check(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(data.size())));
    // The buffer may be a map of a file that has been cut short since.
    if (!fault::copy(data, data.data(), data.size(),
                     reinterpret_cast<std::uint8_t*>(PyBytes_AS_STRING(copy.get()))))
        unwrap(Result<void>(file.vanished()));
    return copy;
}

}  // namespace velmora::py
