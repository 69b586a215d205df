// velmora._core.aio's writing: WriterSignal, EdfWriter (made by the awaitable class method
// create) and write_edf. The core writer sits behind a mutex in a shared slot, since jobs of one
// writer may run at once; a job that fails unexpectedly while holding it poisons the writer.
// The mutex is a fork-safe one: a child forked while a job writes gets it released, and fork()
// waits for the record being written. So nothing waits for another thread (the interpreter
// lock included) while holding it. Sample arrays are copied at the call, so the caller may
// change them at once. The members are listed with the synchronous classes'
// (ops/writer_members.hpp, ops/function_members.hpp).
#include <mutex>

#include "aio/bridge.hpp"
#include "aio/objects.hpp"
#include "classes.hpp"
#include "ops/writer_members.hpp"
#include "support/gil.hpp"
#include "support/holds.hpp"
#include "support/repr.hpp"
#include "support/types.hpp"
#include "support/values.hpp"
#include "travel.hpp"
#include "velmora/runtime/fork.hpp"
#include "velmora/writing/write_edf.hpp"

namespace velmora::py::aio {

namespace {

// ---- WriterSignal ---------------------------------------------------------------------------

PyObject* signal_repr(PyObject* self) {
    return guard([&] {
        const WriterSignal& s = payload<WriterSignal>(self);
        return check(repr_result("<velmora.aio.WriterSignal label=" + repr_quoted(s.label) +
                                 " samples_per_record=" + std::to_string(s.samples_per_record) +
                                 ">"));
    });
}

ClassSpec writer_signal_spec() {
    return ops::writer_signal_spec<Later>("velmora._core.aio.WriterSignal", signal_repr);
}

// ---- the shared writer ---------------------------------------------------------------------

struct SharedWriter {
    explicit SharedWriter(EdfWriter w) : writer(std::move(w)) {}
    fork_safety::Mutex mutex;
    bool poisoned = false;            // guarded by mutex
    std::optional<EdfWriter> writer;  // guarded by mutex; empty once finished
    // The last share finishes an unfinished writer (its error discarded), as EdfWriter's own
    // destructor does.
};
using SharedRef = std::shared_ptr<SharedWriter>;

constexpr const char* kPoisoned = "EdfWriter is poisoned by a previous failed write";
constexpr const char* kFinished = "EdfWriter has been finished";

// The slot, locked; inside a job a poisoned writer ends it with RuntimeError.
std::unique_lock<fork_safety::Mutex> lock_in_job(SharedWriter& w) {
    std::unique_lock lock(w.mutex);
    if (w.poisoned) throw JobRaises{PyExc_RuntimeError, kPoisoned};
    return lock;
}

// Runs body on the locked writer; an unexpected failure poisons it before it propagates.
template <class F>
auto with_writer(SharedWriter& w, F&& body) {
    auto lock = lock_in_job(w);
    try {
        return body(w.writer);
    } catch (const JobRaises&) {
        throw;
    } catch (...) {
        w.poisoned = true;
        throw;
    }
}

struct PyAsyncEdfWriter {
    explicit PyAsyncEdfWriter(SharedRef w) : shared(std::move(w)) {}
    Holds holds;
    SharedRef shared;
};

PyAsyncEdfWriter& writer_object(PyObject* self) {
    return payload<PyAsyncEdfWriter>(self);
}

Ref new_async_writer(EdfWriter writer);

// ---- members -------------------------------------------------------------------------------

PyObject* create(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return guard([&] {
        static constexpr Signature<8> sig{
            "create",
            {"path", "variant", "record_duration", "signals", "start_datetime", "patient_id",
             "recording_id", "annotation_bytes_per_record"},
            4};
        ops::limit_positional("create", PyVectorcall_NARGS(nargs), 1);
        struct Create {
            ops::WriterArgs args;
            Result<EdfWriter> run() { return EdfWriter::create(args.path, std::move(args.spec)); }
            static Ref convert(EdfWriter&& writer) { return new_async_writer(std::move(writer)); }
        };
        return awaitable(Create{
            ops::WriterArgs::parse(bind(sig, args, nargs, kwnames), async_writer_signal_type())});
    });
}

// finish() and __aexit__: take the writer out of the slot and finish it; an empty slot is an
// error only for finish().
Ref finish_job(PyObject* self, bool empty_is_error) {
    PyAsyncEdfWriter& o = writer_object(self);
    SharedHold hold(o.holds);
    struct Finish {
        SharedRef shared;
        bool empty_is_error;
        Result<void> run() const {
            std::optional<EdfWriter> taken = with_writer(
                *shared, [](std::optional<EdfWriter>& w) { return std::exchange(w, {}); });
            if (!taken) {
                if (empty_is_error) throw JobRaises{PyExc_ValueError, kFinished};
                return {};
            }
            return EdfWriter::finish(std::move(*taken));
        }
        static Ref convert() { return none(); }
    };
    return awaitable(Finish{o.shared, empty_is_error});
}

// The asyncio face: a write copies the samples at the call and runs as a job.
struct WriterFace : Later {
    static PyObject* write_record(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                  PyObject* kwnames) {
        return guard([&] {
            PyAsyncEdfWriter& o = writer_object(self);
            SharedHold hold(o.holds);
            ops::RecordArgs r = ops::RecordArgs::parse(args, nargs, kwnames);
            struct Write {
                SharedRef shared;
                ops::OwnedSamples samples;
                std::vector<Annotation> annotations;
                std::optional<double> onset;
                Result<void> run() const {
                    return with_writer(*shared, [&](std::optional<EdfWriter>& w) -> Result<void> {
                        if (!w) throw JobRaises{PyExc_ValueError, kFinished};
                        return w->write_record_with_annotations(samples.views(), annotations,
                                                                onset);
                    });
                }
                static Ref convert() { return none(); }
            };
            Write job{
                o.shared, ops::OwnedSamples::copy(ops::contiguous_views(r.arrays, "physical")),
                r.annotations ? std::move(*r.annotations) : std::vector<Annotation>{}, r.onset};
            return awaitable(std::move(job));
        });
    }

    static PyObject* add_annotation(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                    PyObject* kwnames) {
        return guard([&] {
            PyAsyncEdfWriter& o = writer_object(self);
            SharedHold hold(o.holds);
            Annotation annotation = ops::annotation_argument(args, nargs, kwnames);
            SharedWriter& w = *o.shared;
            const char* refused = nullptr;
            PyObject* refusal = nullptr;
            {
                WithoutGil unlocked;  // a job may be writing
                std::lock_guard lock(
                    w.mutex);  // released before the interpreter lock is taken back
                if (w.poisoned) {
                    refusal = PyExc_RuntimeError;
                    refused = kPoisoned;
                } else if (!w.writer) {
                    refusal = PyExc_ValueError;
                    refused = kFinished;
                } else {
                    w.writer->add_annotation(std::move(annotation));
                }
            }
            if (refusal) raise(refusal, refused);
            return none();
        });
    }

    static PyObject* finish(PyObject* self, PyObject*) {
        return guard([&] { return finish_job(self, true); });
    }
};

using Members = ops::WriterMembers<WriterFace>;

PyObject* exit_writer(PyObject* self, PyObject* const*, Py_ssize_t) {
    return guard([&] { return finish_job(self, false); });
}

PyObject* enter_writer(PyObject* self, PyObject*) {
    return guard([&] { return awaitable_of_object(Ref::borrow(self)); });
}

PyObject* writer_repr(PyObject* self) {
    return guard([&] {
        SharedWriter& w = *writer_object(self).shared;
        bool open = false;
        {
            WithoutGil unlocked;  // a job may be writing
            std::lock_guard lock(w.mutex);
            open = w.writer.has_value();
        }
        return check(repr_result(open ? "<velmora.aio.EdfWriter open>"
                                      : "<velmora.aio.EdfWriter finished>"));
    });
}

ClassSpec edf_writer_spec() {
    return {
        .name = "velmora._core.aio.EdfWriter",
        .basicsize = box_size<PyAsyncEdfWriter>(),
        .signature = nullptr,
        .doc = "",
        .methods = joined(
            Members::methods(),
            {
                {"create", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(create)),
                 METH_FASTCALL | METH_KEYWORDS | METH_CLASS,
                 "create($cls, path, *, variant, record_duration, signals, start_datetime=None, "
                 "patient_id=None, recording_id=None, annotation_bytes_per_record=None)",
                 nullptr},
                method_noargs("__aenter__", enter_writer, "__aenter__($self)", nullptr),
                method_positional("__aexit__", exit_writer, "__aexit__($self, *_args)", nullptr),
            }),
        .properties = {},
        .slots =
            {
                {Py_tp_dealloc, reinterpret_cast<void*>(dealloc<PyAsyncEdfWriter>)},
                {Py_tp_repr, reinterpret_cast<void*>(writer_repr)},
            },
    };
}

Ref new_async_writer(EdfWriter writer) {
    PyTypeObject* type = async_edf_writer_type();
    if (!type) throw PyErrorSet{};
    return make_object<PyAsyncEdfWriter>(type, std::make_shared<SharedWriter>(std::move(writer)));
}

}  // namespace

// ---- write_edf -----------------------------------------------------------------------------

PyObject* write_edf_function(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                             PyObject* kwnames) {
    return guard([&] {
        ops::WriteEdfArgs w =
            ops::WriteEdfArgs::parse(args, nargs, kwnames, async_writer_signal_type());
        struct Write {
            ops::WriterArgs writer;
            ops::OwnedSamples data;
            std::vector<Annotation> annotations;
            Result<void> run() {
                return write_edf(writer.path, std::move(writer.spec), data.views(), annotations);
            }
            static Ref convert() { return none(); }
        };
        Write job{std::move(w.writer),
                  ops::OwnedSamples::copy(ops::contiguous_views(w.arrays, "data")),
                  w.annotations ? std::move(*w.annotations) : std::vector<Annotation>{}};
        return awaitable(std::move(job));
    });
}

PyTypeObject* async_writer_signal_type() {
    static std::atomic<PyTypeObject*> type{nullptr};
    return cached_class(type, writer_signal_spec);
}

PyTypeObject* async_edf_writer_type() {
    static std::atomic<PyTypeObject*> type{nullptr};
    return cached_class(type, edf_writer_spec);
}

}  // namespace velmora::py::aio
