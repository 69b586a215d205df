// Our thread pools. The data-parallel pool runs one task per item on all cores; it starts on
// first use and restarts in a child after fork().
//
// Thread rules: run_parallel and parallel_map may be called from any thread at once, from a body
// too (calls share the workers); body and task run on several threads at once.
#pragma once

#include <cstddef>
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

}  // namespace velmora::pool
