// Writing from Python: WriterSignal (one signal's description), EdfWriter (the streaming writer
// as a context manager) and write_edf (a whole file in one call). Sample arrays are read in
// place for the duration of a call, never copied. The members are listed with those of the
// asyncio twins (ops/writer_members.hpp, ops/function_members.hpp).
#include <chrono>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "classes.hpp"
#include "ops/writer_members.hpp"
#include "support/args.hpp"
#include "support/holds.hpp"
#include "support/numpy.hpp"
#include "support/repr.hpp"
#include "support/types.hpp"
#include "support/values.hpp"
#include "travel.hpp"
#include "velmora/writing/write_edf.hpp"
#include "velmora/writing/writer.hpp"

namespace velmora::py {

namespace {

// Payload of each EdfWriter object. The methods below take holds exclusively for writing and
// finishing, and shared for __enter__ and repr.
struct PyEdfWriter {
    explicit PyEdfWriter(EdfWriter w) : writer(std::move(w)) {}
    Holds holds;
    std::optional<EdfWriter> writer;  // empty once finished
};

// ---- WriterSignal ---------------------------------------------------------------------------

PyObject* signal_repr(PyObject* self) {
    return guard([&] {
        const WriterSignal& s = payload<WriterSignal>(self);
        // The label is quoted and the physical bounds go through repr_number. The digital bounds
        // are integers, written with std::to_string.
        std::string out =
            "WriterSignal(label=" + repr_quoted(s.label) +
            ", samples_per_record=" + std::to_string(s.samples_per_record) + ", range_phys=[" +
            repr_number(s.physical_min) + ", " + repr_number(s.physical_max) + "], range_dig=[" +
            std::to_string(s.digital_min) + ", " + std::to_string(s.digital_max) + "])";
        return check(repr_result(out));
    });
}

ClassSpec writer_signal_spec() {
    // The members come from the spec shared with the asyncio twin, instantiated with ops::Now so
    // they run at once; only the name and repr are set here.
    return ops::writer_signal_spec<ops::Now>("builtins.WriterSignal", signal_repr);
}

// ---- EdfWriter ------------------------------------------------------------------------------

PyEdfWriter& writer_object(PyObject* self) {
    return payload<PyEdfWriter>(self);
}

PyObject* construct_writer(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    return guard([&] {
        static constexpr Signature<8> sig{
            "EdfWriter",
            {"path", "variant", "record_duration", "signals", "start_datetime", "patient_id",
             "recording_id", "annotation_bytes_per_record"},
            4};
        // Only one positional argument, path, is accepted; everything after it must be passed by
        // keyword.
        ops::limit_positional("EdfWriter", PyTuple_GET_SIZE(args), 1);
        // The WriterSignal class is passed so the signals argument can be read as objects of that
        // class.
        ops::WriterArgs w = ops::WriterArgs::parse(bind(sig, args, kwargs), writer_signal_type());
        // The file is created here in the constructor; if creation fails, the error comes out
        // through unwrap and no object is made.
        return make_object<PyEdfWriter>(type, unwrap(EdfWriter::create(w.path, std::move(w.spec))));
    });
}

// The synchronous face: the writer's members run at once, reading the arrays in place.
struct WriterFace : ops::Now {
    static PyObject* write_record(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                  PyObject* kwnames) {
        return guard([&] {
            // Arguments are parsed before the hold is taken, so a bad call raises without touching
            // the writer.
            ops::RecordArgs r = ops::RecordArgs::parse(args, nargs, kwnames);
            PyEdfWriter& o = writer_object(self);
            ExclusiveHold hold(o.holds);
            // Checked under the exclusive hold, so a finish() running in another call cannot empty
            // the writer between this check and the write.
            if (!o.writer) raise(PyExc_ValueError, "EdfWriter has been finished");
            std::vector<std::span<const double>> views =
                ops::contiguous_views(r.arrays, "physical");
            // A missing annotations argument leaves an empty span, so the writer always gets a
            // list.
            std::span<const Annotation> list;
            if (r.annotations) list = *r.annotations;
            unwrap(o.writer->write_record_with_annotations(views, list, r.onset));
            return none();
        });
    }

    static PyObject* add_annotation(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                    PyObject* kwnames) {
        return guard([&] {
            // Like write_record, the annotation is parsed before the hold and the finished check.
            Annotation annotation = ops::annotation_argument(args, nargs, kwnames);
            PyEdfWriter& o = writer_object(self);
            ExclusiveHold hold(o.holds);
            if (!o.writer) raise(PyExc_ValueError, "EdfWriter has been finished");
            o.writer->add_annotation(std::move(annotation));
            return none();
        });
    }

    static PyObject* finish(PyObject* self, PyObject*) {
        return guard([&] {
            PyEdfWriter& o = writer_object(self);
            ExclusiveHold hold(o.holds);
            // Finishing twice is allowed: a finished writer just returns None.
            if (!o.writer) return none();
            // Emptied first: the writer is finished even when finishing fails.
            EdfWriter writer = std::move(*o.writer);
            o.writer.reset();
            // EdfWriter::finish takes the writer by value; any failure is raised after o.writer is
            // already empty.
            unwrap(EdfWriter::finish(std::move(writer)));
            return none();
        });
    }
};

using Members = ops::WriterMembers<WriterFace>;

PyObject* enter_writer(PyObject* self, PyObject*) {
    return guard([&] {
        SharedHold hold(writer_object(self).holds);
        // Returns self, so `with ... as w` binds the writer itself.
        return Ref::borrow(self);
    });
}

PyObject* exit_writer(PyObject* self, PyObject* const*, Py_ssize_t) {
    // The exception arguments are ignored, so the writer is finished even when the with body
    // raised; a failure to finish is raised from __exit__.
    return WriterFace::finish(self, nullptr);
}

PyObject* writer_repr(PyObject* self) {
    return guard([&] {
        PyEdfWriter& o = writer_object(self);
        SharedHold hold(o.holds);
        // The repr tells only whether the writer is still open.
        return check(repr_result(o.writer ? "EdfWriter(open)" : "EdfWriter(finished)"));
    });
}

ClassSpec edf_writer_spec() {
    return {
        .name = "builtins.EdfWriter",
        .basicsize = box_size<PyEdfWriter>(),
        .signature =
            "EdfWriter(path, *, variant, record_duration, signals, start_datetime=None, "
            "patient_id=None, recording_id=None, annotation_bytes_per_record=None)",
        .doc =
            "Streaming EDF/BDF writer.\n"
            "\n"
            "Use as a context manager (`with velmora.EdfWriter(...) as w:`) or call\n"
            "`.finish()` explicitly. `__exit__` calls `finish()` automatically.",
        .methods = joined(
            Members::methods(),
            {
                method_noargs("__enter__", enter_writer, "__enter__($self)", nullptr),
                method_positional("__exit__", exit_writer, "__exit__($self, *_args)", nullptr),
            }),
        .properties = {},
        .slots =
            {
                {Py_tp_new, reinterpret_cast<void*>(construct_writer)},
                {Py_tp_dealloc, reinterpret_cast<void*>(dealloc<PyEdfWriter>)},
                {Py_tp_repr, reinterpret_cast<void*>(writer_repr)},
            },
    };
}

}  // namespace

// ---- write_edf ------------------------------------------------------------------------------

PyObject* write_edf_function(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                             PyObject* kwnames) {
    return guard([&] {
        ops::WriteEdfArgs w = ops::WriteEdfArgs::parse(args, nargs, kwnames, writer_signal_type());
        // One call does creation, writing and finishing; the arrays are read in place as views for
        // the length of the call.
        std::vector<std::span<const double>> views = ops::contiguous_views(w.arrays, "data");
        std::span<const Annotation> list;
        if (w.annotations) list = *w.annotations;
        // No Python object owns a writer here, so there is no hold; the spec is moved into
        // write_edf.
        unwrap(write_edf(w.writer.path, std::move(w.writer.spec), views, list));
        return none();
    });
}

PyTypeObject* writer_signal_type() {
    // The class is made on first use and cached in the atomic, so later calls return the same
    // type.
    static std::atomic<PyTypeObject*> type{nullptr};
    return cached_class(type, writer_signal_spec);
}

PyTypeObject* edf_writer_type() {
    static std::atomic<PyTypeObject*> type{nullptr};
    return cached_class(type, edf_writer_spec);
}

}  // namespace velmora::py
