// The recordings a caller may hand over: a path (see arg_path), the content of any object with
// the buffer protocol (bytes, bytearray, memoryview, mmap.mmap, numpy arrays, ...), read in
// place, or a binary file object, read once into memory. A buffer stays exported (so a
// bytearray cannot be resized) for as long as any handle on the file needs it.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "support/boundary.hpp"
#include "velmora/facade/file.hpp"

namespace velmora::py {

// A buffer export held for the core. Its last share may go on any thread: the export is
// released with the interpreter lock, taken if need be (and leaked once the interpreter
// exits).
class PyBufferOwner final : public BufferOwner {
  public:
    // Exports the contiguous content of `exporter` (with the lock); unwinds on failure.
    explicit PyBufferOwner(PyObject* exporter);
    PyBufferOwner(const PyBufferOwner&) = delete;
    PyBufferOwner& operator=(const PyBufferOwner&) = delete;
    ~PyBufferOwner() override;

    Bytes bytes() const;
    // The exporting object (borrowed; alive as long as this owner).
    PyObject* exporter() const { return view_.obj; }

  private:
    Py_buffer view_{};
};

// A parsed recording argument: a path, or a buffer held for the core.
struct SourceArg {
    std::string path;                             // when there is no buffer
    std::shared_ptr<const PyBufferOwner> buffer;  // the content, when given in memory

    Result<FileRef> open(std::optional<EdfVariant> variant) const;
    Result<EdfMetadata> inspect() const;
};

// str or os.PathLike: a path; an object with the buffer protocol: its content; an object with
// read(): its bytes, read now. Anything else raises the conversion TypeError of `name`.
SourceArg arg_source(PyObject* value, const char* name);

// What reopens `file` elsewhere: its absolute path as str, or for a file read from memory the
// buffer's bytes (the exporter itself when it is a bytes object of exactly that content).
Ref source_object(const MappedFile& file);

}  // namespace velmora::py
