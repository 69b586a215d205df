// Our thread pools. The data-parallel pool runs one task per item on all cores; it starts on
// first use and restarts in a child after fork().
//
// Thread rules: run_parallel and parallel_map may be called from any thread at once, from a body
// too (calls share the workers); body and task run on several threads at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "velmora/base/error.hpp"

namespace velmora::pool {

// Runs body(i) for i in [0, n) on the pool and the calling thread; body returns false to stop
// the collection (items not yet started are then skipped). Returns when every started item
// has finished. An exception thrown by body is rethrown on the calling thread.
void run_parallel(std::size_t n, const std::function<bool(std::size_t)>& body);

// Whether this thread is running an item of a run_parallel call of several items (on a worker
// or the caller). A read inside such an item is one of several already spread over the cores:
// it need not split.
bool inside_item();

// Work on fewer than this many samples stays on the caller's thread (a short read of one
// signal, a page of short windows): waking the workers would cost more than they save.
// bench/read_bench.cpp measures the crossing, moving it with set_parallel_from (for benchmarks
// and tests only: it applies to the whole process); `whatever_the_load` makes cpus_to_spare()
// true, so that a split can be measured or tested on a busy machine.
std::uint64_t parallel_from();
void set_parallel_from(std::uint64_t samples, bool whatever_the_load = false);

// Whether the machine has CPUs to spare: its load average (over the last minute, looked up at
// most every quarter second) is below the CPUs this process may use. Splitting one task across
// the pool pays only then: on a machine busier than its CPUs, a worker that shares its core
// with other processes holds the whole result up while it waits for its turn.
bool cpus_to_spare();

// Worker threads of the data-parallel pool: one fewer than the CPUs this process may run on,
// since the calling thread works too (none on a single CPU).
std::size_t worker_count();

// One task per item, results in item order; on failure the first recorded error and nothing
// else.
template <class T, class F>
Result<std::vector<T>> parallel_map(std::size_t n, F&& task) {
    std::vector<std::optional<T>> slots(n);
    std::optional<EdfError> first_error;
    std::mutex error_mutex;
    run_parallel(n, [&](std::size_t i) {
        Result<T> r = task(i);
        if (r) {
            slots[i].emplace(std::move(*r));
            return true;
        }
        std::lock_guard lock(error_mutex);
        if (!first_error) first_error.emplace(std::move(r.error()));
        return false;
    });
    if (first_error) return std::unexpected(std::move(*first_error));
    std::vector<T> out;
    out.reserve(n);
    for (auto& s : slots) out.push_back(std::move(*s));
    return out;
}

// One task per item, each writing its own output; the first recorded error, or success.
template <class F>
Result<void> parallel_each(std::size_t n, F&& task) {
    std::optional<EdfError> first_error;
    std::mutex error_mutex;
    run_parallel(n, [&](std::size_t i) {
        Result<void> r = task(i);
        if (r) return true;
        std::lock_guard lock(error_mutex);
        if (!first_error) first_error.emplace(std::move(r.error()));
        return false;
    });
    if (first_error) return std::unexpected(std::move(*first_error));
    return {};
}

// parallel_each when the work's total (`samples`) reaches parallel_from(); below, the same tasks
// in order on this thread, up to the first failure.
template <class F>
Result<void> each_sized(std::size_t n, std::uint64_t samples, F&& task) {
    if (n > 1 && samples >= parallel_from()) return parallel_each(n, std::forward<F>(task));
    for (std::size_t i = 0; i < n; ++i)
        if (Result<void> r = task(i); !r) return r;
    return {};
}

}  // namespace velmora::pool
