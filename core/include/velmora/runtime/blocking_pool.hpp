// The elastic pool that runs blocking jobs for asynchronous callers, and the helper lane of the
// writer's bulk path: every job gets a thread at once (an idle one, or a new one while fewer
// than the limit exist), so slow jobs never queue behind each other; threads idle for a while
// leave. A forked child starts afresh on next use.
//
// Thread rules: submit() may be called from any thread, jobs included.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>

namespace velmora::blocking_pool {

// At most this many threads; further jobs wait for one of them.
inline constexpr std::size_t kMaxThreads = 256;
// An idle thread leaves after this long without a job.
inline constexpr std::chrono::seconds kIdleTimeout{10};

// Runs job on a pool thread, never on the caller's. A job must not throw: what escapes it is
// dropped. Throws InternalError only when no thread exists and none can be started.
void submit(std::function<void()> job);

// Threads alive now, and how many of them wait for work; for tests and diagnostics.
std::size_t thread_count();
std::size_t idle_count();

}  // namespace velmora::blocking_pool
