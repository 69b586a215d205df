// The members of WriterSignal and EdfWriter and of their asyncio twins. The face `F` supplies,
// besides `face` (ops/face.hpp), the writer's members whose runs differ: the synchronous writer
// writes in place at the call, the asyncio one copies the samples and writes in a job.
//   F::write_record, F::add_annotation, F::finish
#pragma once

#include <vector>

#include "ops/face.hpp"
#include "ops/writer.hpp"
#include "support/types.hpp"
#include "travel.hpp"

namespace velmora::py::ops {

// WriterSignal: a value whose class differs between the faces only in name and repr.
template <class F>
ClassSpec writer_signal_spec(const char* name, reprfunc repr) {
    // Members holds the functions given to the class slots and methods; it is a member of a
    // template on F, so each face gets its own copies, and reduce reads F::face.
    struct Members {
        // Any class object handed to tp_new gets a payload built from writer_signal's parse of the
        // call's arguments, so the constructor accepts what writer_signal accepts, as the
        // signature string below describes.
        static PyObject* construct(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
            return guard(
                [&] { return make_object<WriterSignal>(type, writer_signal(args, kwargs)); });
        }
        // F::face goes to reduce_writer_signal with the payload, so pickling and copying record
        // the description's values for this face's class.
        static PyObject* reduce(PyObject* self, PyObject*) {
            return guard(
                [&] { return reduce_writer_signal(payload<WriterSignal>(self), F::face); });
        }
    };
    // Only the class name and repr differ between the two faces; the signature, the pickling
    // method and the other slots are identical for both.
    return {
        .name = name,
        .basicsize = box_size<WriterSignal>(),
        .signature =
            "WriterSignal(label, physical_dimension, physical_min, physical_max, digital_min, "
            "digital_max, samples_per_record, transducer=..., prefiltering=..., reserved=...)",
        .doc = by_face<F>(
            "Per-signal description used by [`EdfWriter`] and [`write_edf`].\n"
            "\n"
            "`physical_min`/`physical_max` define the unit range. `digital_min`/`digital_max`\n"
            "define the integer range used in the binary file (16-bit for EDF, 24-bit for BDF).",
            nullptr),
        .methods = {method_noargs(
            "__reduce__", Members::reduce, "__reduce__($self)",
            by_face<F>("For pickle and copy: the description's values.", nullptr))},
        .properties = {},
        .slots =
            {
                {Py_tp_new, reinterpret_cast<void*>(Members::construct)},
                {Py_tp_dealloc, reinterpret_cast<void*>(dealloc<WriterSignal>)},
                {Py_tp_repr, reinterpret_cast<void*>(repr)},
            },
    };
}

// WriterMembers builds the method table shared by both writer classes. write_record,
// add_annotation and finish come from F, because the faces run them differently; __reduce__ is the
// same for both.
template <class F>
struct WriterMembers {
    static PyObject* reduce(PyObject* self, PyObject*) {
        // The lambda is declared to return Ref but only calls cannot_travel. The __reduce__ doc
        // string below says this raises TypeError, and the message points to pickling an EdfFile
        // opened on the finished file instead.
        return guard([&]() -> Ref {
            cannot_travel(self,
                          "a writer belongs to the file it writes in this process; finish it and "
                          "pickle an EdfFile opened on that path instead");
        });
    }

    // Per the doc strings, add_annotation queues annotations for the next write_record, and finish
    // patches the record count in the header, after which the writer can no longer be used.
    static std::vector<Method> methods() {
        return {
            method("write_record", F::write_record,
                   "write_record($self, physical, annotations=None, onset=None)",
                   by_face<F>(
                       "Write one data record from physical (float) values.\n"
                       "\n"
                       "`physical` is a list of 1D float64 numpy arrays (one per user signal),\n"
                       "each of length `samples_per_record`. `annotations` is an optional list\n"
                       "of annotations to embed in this record's annotation channel (only valid\n"
                       "for `+C`/`+D` variants). `onset` (seconds from the start, `+D` variants\n"
                       "only) places the record after a gap; it must not be earlier than the\n"
                       "previous record's onset plus one record duration. Without it the record\n"
                       "follows the one before.",
                       nullptr)),
            method("add_annotation", F::add_annotation, "add_annotation($self, annotation)",
                   by_face<F>("Queue an annotation to be embedded in the next written record.",
                              nullptr)),
            method_noargs("finish", F::finish, "finish($self)",
                          by_face<F>("Finalize the file: flush buffers and patch `num_records` in "
                                     "the header.\n"
                                     "After calling, the writer is no longer usable.",
                                     nullptr)),
            method_noargs(
                "__reduce__", reduce, "__reduce__($self)",
                by_face<F>("A writer cannot be pickled or copied: raises TypeError.", nullptr)),
        };
    }
};

}  // namespace velmora::py::ops
