// The object of an open file as both EdfFile classes hold it, and the member shapes they share:
// values of the open file, and queries that parse their arguments first. The classes differ
// only in what a closed file raises.
#pragma once

#include <optional>

#include "support/holds.hpp"
#include "support/types.hpp"
#include "velmora/facade/file.hpp"

namespace velmora::py::ops {

struct FileObject {
    explicit FileObject(EdfFile f) : file(std::move(f)) {}
    Holds holds;
    std::optional<EdfFile> file;  // empty once closed
};

// `Closed` raises the class's error for an operation on a closed file.
template <void (*Closed)()>
struct OpenFileMembers {
    // Runs body(file) under a shared hold.
    template <class F>
    static Ref with_open(PyObject* self, F&& body) {
        FileObject& o = payload<FileObject>(self);
        SharedHold hold(o.holds);
        if (!o.file) Closed();
        return body(*o.file);
    }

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
};

}  // namespace velmora::py::ops
