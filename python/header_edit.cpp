// The header jobs of velmora._core: edit_header, anonymize and repair, run on the caller's
// thread.
#include "ops/header_edit.hpp"
#include "classes.hpp"
#include "support/types.hpp"

namespace velmora::py {

namespace {

// Runs one header job on the calling thread: it parses, runs and converts, with any core error
// raised through unwrap.
template <class Op>
PyObject* run_now(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guard([&] {
        Op op = Op::parse(args, nargs, kwnames);
        // Chooses at compile time on the result's value_type: a job with a void result is
        // unwrapped only for its error, and then convert() takes no argument.
        if constexpr (std::is_void_v<typename decltype(op.run())::value_type>) {
            unwrap(op.run());
            return Op::convert();
        } else {
            return Op::convert(unwrap(op.run()));
        }
    });
}

PyObject* edit_header_function(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                               PyObject* kwnames) {
    // A thin entry point; the parsing, work and conversion belong to ops::EditHeader.
    return run_now<ops::EditHeader>(args, nargs, kwnames);
}
PyObject* anonymize_function(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                             PyObject* kwnames) {
    return run_now<ops::Anonymize>(args, nargs, kwnames);
}
PyObject* repair_function(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return run_now<ops::Repair>(args, nargs, kwnames);
}

}  // namespace

// Built once on the first call; later calls return the same static PyMethodDef, and likewise for
// the two definitions below.
PyMethodDef* edit_header_def() {
    namespace d = ops::header_doc;
    static PyMethodDef* def = function_def(
        method("edit_header", edit_header_function, d::kEditHeaderSignature, d::kEditHeader));
    return def;
}

PyMethodDef* anonymize_def() {
    namespace d = ops::header_doc;
    static PyMethodDef* def = function_def(
        method("anonymize", anonymize_function, d::kAnonymizeSignature, d::kAnonymize));
    return def;
}

PyMethodDef* repair_def() {
    namespace d = ops::header_doc;
    static PyMethodDef* def =
        function_def(method("repair", repair_function, d::kRepairSignature, d::kRepair));
    return def;
}

}  // namespace velmora::py
