#include "velmora/runtime/blocking_pool.hpp"

#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>

#include "velmora/base/error.hpp"
#include "velmora/runtime/fork.hpp"

namespace velmora::blocking_pool {

namespace {

struct State {
    std::condition_variable work_cv;
    std::deque<std::function<void()>> queue;
    std::size_t threads = 0;
    std::size_t idle = 0;
};

// Never destroyed: detached threads may still use them while static destructors run at exit.
std::mutex& pool_mutex() {
    static auto* m = new std::mutex;
    return *m;
}
State* g_state = nullptr;  // guarded by pool_mutex(); null until first use and after fork()

void run(std::function<void()>& job) noexcept {
    try {
        job();
    } catch (...) {
        // Jobs report their own failures; nothing may end a pool thread.
    }
}

void worker(State* s) {
    std::unique_lock lock(pool_mutex());
    for (;;) {
        if (s->queue.empty()) {
            ++s->idle;
            const bool woken =
                s->work_cv.wait_for(lock, kIdleTimeout, [s] { return !s->queue.empty(); });
            --s->idle;
            if (!woken) break;
        }
        std::function<void()> job = std::move(s->queue.front());
        s->queue.pop_front();
        lock.unlock();
        run(job);
        job = nullptr;  // whatever the job held goes before the thread waits again
        lock.lock();
    }
    --s->threads;
}

}  // namespace

void submit(std::function<void()> job) {
    // A forked child starts afresh, forgetting the jobs still queued in the parent: they belong
    // to the parent's callers, and destroying them could touch objects the child cannot use.
    fork_safety::join_resetting<pool_mutex, State, &g_state>();
    std::lock_guard lock(pool_mutex());
    if (!g_state) g_state = new State;
    State& s = *g_state;
    s.queue.push_back(std::move(job));
    // Every queued job finds a thread: an idle one, or a new one while the limit allows.
    if (s.idle >= s.queue.size() || s.threads >= kMaxThreads) {
        s.work_cv.notify_one();
        return;
    }
    try {
        std::thread(worker, &s).detach();
        ++s.threads;
    } catch (const std::system_error&) {
        if (s.threads == 0) {
            s.queue.pop_back();
            throw InternalError("failed to spawn thread");
        }
        s.work_cv.notify_one();  // an existing thread takes it when free
    }
}

std::size_t thread_count() {
    std::lock_guard lock(pool_mutex());
    return g_state ? g_state->threads : 0;
}

std::size_t idle_count() {
    std::lock_guard lock(pool_mutex());
    return g_state ? g_state->idle : 0;
}

}  // namespace velmora::blocking_pool
