// The module-level functions both modules offer. The face `F` supplies, besides `face` and `run`
// (ops/face.hpp), F::write_edf: the synchronous one reads the arrays in place, the asyncio one
// copies them at the call.
#pragma once

#include <vector>

#include "ops/face.hpp"
#include "ops/file.hpp"
#include "ops/header_edit.hpp"
#include "support/types.hpp"

namespace velmora::py::ops {

template <class F>
struct FunctionMembers {
    // An operation parsed from the call's arguments, then run.
    template <class Op>
    static PyObject* call(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
        return guard([&] { return F::run(Op::parse(args, nargs, kwnames)); });
    }

    // In the order the modules add them.
    static std::vector<Method> functions() {
        namespace d = header_doc;
        return {
            method("inspect", call<Inspect>, "inspect(path)",
                   by_face<F>(
                       "Lightweight metadata extracted from an EDF/EDF+ file header without\n"
                       "scanning data records or building an annotation index.\n"
                       "\n"
                       "Returns a dict with keys:\n"
                       "`variant`, `num_signals`, `num_records`, `record_duration`, `duration`, "
                       "`patient_id`, `recording_id`, `signal_labels`, `sample_rates`\n"
                       "\n"
                       "`path` is what `EdfFile` takes: a path, a bytes-like object or a binary "
                       "file object.",
                       nullptr)),
            method("write_edf", F::write_edf,
                   "write_edf(path, *, variant, record_duration, signals, data, annotations=None, "
                   "start_datetime=None, patient_id=None, recording_id=None, "
                   "annotation_bytes_per_record=None)",
                   by_face<F>("Write a complete EDF/BDF file in one call.\n"
                              "\n"
                              "`data` is a list of 1D float64 numpy arrays, one per user signal. "
                              "Each\n"
                              "array's length must be `num_records * samples_per_record` and "
                              "consistent\n"
                              "across signals.",
                              nullptr)),
            method("edit_header", call<EditHeader>, d::kEditHeaderSignature, d::kEditHeader),
            method("anonymize", call<Anonymize>, d::kAnonymizeSignature, d::kAnonymize),
            method("repair", call<Repair>, d::kRepairSignature, d::kRepair),
        };
    }
};

}  // namespace velmora::py::ops
