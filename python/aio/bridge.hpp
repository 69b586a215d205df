// The bridge between asyncio and the blocking pool. An awaitable is an asyncio.Future made by
// the caller's running loop; its job runs the core call on a pool thread without the
// interpreter lock, then, with the lock, converts the value (or builds the exception) and hands
// it to the loop through call_soon_threadsafe in the caller's context. A cancelled future drops
// the outcome, but the job always runs to its end: work that writes files completes.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "support/boundary.hpp"
#include "travel.hpp"
#include "velmora/base/error.hpp"

namespace velmora::py::aio {

// Thrown by a job's run to end with an exception of the binding's own rather than a core error
// (for example ValueError "EdfWriter has been finished"). `type` is a built-in exception type.
using JobRaises = Raises;

// What a job ends with, before it meets the interpreter.
template <class T>
struct Outcome {
    std::optional<Result<T>> value;  // empty when the run failed or raised
    std::optional<JobRaises> raised;
    std::string failure;  // an unexpected failure's message, if any
};

// The Python side of one awaitable: its loop, future and the caller's context.
class Delivery {
  public:
    // Captures the running loop (RuntimeError when there is none) and the current context, and
    // makes the future.
    static Delivery capture();
    Delivery(Delivery&&) noexcept;
    Delivery& operator=(Delivery&&) = delete;
    ~Delivery();  // only with the interpreter lock, or after release_without_lock

    const Ref& future() const { return future_; }
    bool cancelled() const;
    // Schedules future.set_result(value) (or set_exception) on the loop. A failure to schedule
    // (a closed loop) is printed, and the future stays pending.
    void complete(const Ref& value, bool is_error);
    // At interpreter exit, when the lock can no longer be taken: forgets the references.
    void abandon();

  private:
    Delivery() = default;
    Ref loop_;
    Ref future_;
    Ref context_;
};

// An exception object of `type` with `message`.
Ref new_exception(PyObject* type, std::string_view message);
// The exception for a core error, as the synchronous API would raise it.
Ref exception_for(const EdfError& error);
// RuntimeError "task join: {}" for a run that failed unexpectedly.
Ref join_failure(const std::string& failure);
// AsyncInternalError for a conversion that failed unexpectedly.
Ref internal_failure(const std::string& failure);

// Runs `work` on the blocking pool; afterwards, with the interpreter lock, `deliver` runs, then
// everything the closure holds is destroyed (still with the lock). At interpreter exit neither
// runs and the closure is leaked, since Python objects can no longer be released.
void submit(std::shared_ptr<void> holder, void (*work)(void*), void (*deliver)(void*));

// The awaitable of an operation: op.run() gives a Result (no interpreter lock held, no Python
// object touched), op.convert turns its value into a Python object with the lock held.
template <class Op>
Ref awaitable(Op op) {
    using Value = typename decltype(op.run())::value_type;
    struct Job {
        Op op;
        Delivery delivery;
        Outcome<Value> outcome;
    };
    auto job = std::make_shared<Job>(Job{std::move(op), Delivery::capture(), {}});
    Ref future = job->delivery.future();
    auto work = [](void* p) {
        auto& j = *static_cast<Job*>(p);
        try {
            j.outcome.value.emplace(j.op.run());
        } catch (const JobRaises& raised) {
            j.outcome.raised = raised;
        } catch (const std::exception& e) {
            j.outcome.failure = e.what();
        } catch (...) {
            j.outcome.failure.clear();
        }
    };
    auto deliver = [](void* p) {
        auto& j = *static_cast<Job*>(p);
        if (j.delivery.cancelled()) return;
        if (j.outcome.raised) {
            const JobRaises& r = *j.outcome.raised;
            return j.delivery.complete(new_exception(r.type, r.message), true);
        }
        if (!j.outcome.value) return j.delivery.complete(join_failure(j.outcome.failure), true);
        Result<Value>& r = *j.outcome.value;
        if (!r) return j.delivery.complete(exception_for(r.error()), true);
        Ref value;
        bool is_error = false;
        try {
            if constexpr (std::is_void_v<Value>)
                value = j.op.convert();
            else
                value = j.op.convert(std::move(*r));
        } catch (const PyErrorSet&) {
            value = take_exception();
            is_error = true;
        } catch (const std::exception& e) {
            PyErr_Clear();
            value = internal_failure(e.what());
            is_error = true;
        }
        j.delivery.complete(value, is_error);
    };
    submit(job, work, deliver);
    return future;
}

// The asyncio face's way to run an operation (see ops/face.hpp): as an awaitable.
struct Later {
    static constexpr Face face = Face::Async;

    template <class Op>
    static Ref run(Op op) {
        return awaitable(std::move(op));
    }
    template <class... Ops>
    static Ref run(std::variant<Ops...> op) {
        return std::visit([](auto& o) { return awaitable(std::move(o)); }, op);
    }
};

// An awaitable that completes with `value`, delivered as every job's outcome is.
Ref awaitable_of_object(Ref value);

// Builds velmora._core.aio's exception type and the process-wide hooks; call once at import.
int prepare(PyObject* aio_module);

}  // namespace velmora::py::aio
