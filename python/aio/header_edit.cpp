// The asyncio twins of the header jobs: the same calls, run on the blocking pool.
#include "ops/header_edit.hpp"
#include "aio/bridge.hpp"
#include "aio/objects.hpp"
#include "support/types.hpp"

namespace velmora::py::aio {

namespace {

// Parsing runs with the lock, at the call, so bad arguments raise before any future exists. The
// parsed op must offer run and convert for awaitable.
template <class Op>
PyObject* run_later(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guard([&] { return awaitable(Op::parse(args, nargs, kwnames)); });
}

PyObject* edit_header_function(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                               PyObject* kwnames) {
    // Each of the three entry points differs only in the op it parses.
    return run_later<ops::EditHeader>(args, nargs, kwnames);
}
PyObject* anonymize_function(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                             PyObject* kwnames) {
    return run_later<ops::Anonymize>(args, nargs, kwnames);
}
PyObject* repair_function(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return run_later<ops::Repair>(args, nargs, kwnames);
}

}  // namespace

PyMethodDef* edit_header_function_def() {
    namespace d = ops::header_doc;
    // The definition is built on the first call, and the same pointer is returned after that. Its
    // signature and doc text come from ops::header_doc, the header operations' doc texts.
    static PyMethodDef* def = function_def(
        method("edit_header", edit_header_function, d::kEditHeaderSignature, d::kEditHeader));
    return def;
}

PyMethodDef* anonymize_function_def() {
    namespace d = ops::header_doc;
    static PyMethodDef* def = function_def(
        method("anonymize", anonymize_function, d::kAnonymizeSignature, d::kAnonymize));
    return def;
}

PyMethodDef* repair_function_def() {
    namespace d = ops::header_doc;
    static PyMethodDef* def =
        function_def(method("repair", repair_function, d::kRepairSignature, d::kRepair));
    return def;
}

}  // namespace velmora::py::aio
