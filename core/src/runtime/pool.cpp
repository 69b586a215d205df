// The data-parallel pool. Each run_parallel call is a job that hands out item indices through
// an atomic counter; workers attach to any job with items left, and the calling thread works on
// its own job, so a nested call or a pool whose workers are all busy still completes.
#include "velmora/runtime/pool.hpp"

#include "velmora/runtime/fork.hpp"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <exception>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace velmora::pool {
namespace {

struct Job {
    const std::function<bool(std::size_t)>* body = nullptr;
    std::size_t n = 0;
    std::atomic<std::size_t> next{0};
    std::atomic<bool> stopped{false};
    // Workers running items of this job: changed under the pool mutex, read by the caller
    // without it while it spins.
    std::atomic<std::size_t> attached{0};
    std::mutex error_mutex;
    std::exception_ptr error;

    bool has_items() const {
        return !stopped.load(std::memory_order_relaxed) && next.load(std::memory_order_relaxed) < n;
    }
};

struct State {
    std::condition_variable work_cv;
    std::condition_variable done_cv;
    std::vector<Job*> jobs;  // jobs whose caller has not yet collected them
    std::size_t workers = 0;
};

// Both live for the whole process and are never destroyed: detached workers may still wait on
// them while static destructors run at exit.
std::mutex& pool_mutex() {
    static auto* m = new std::mutex;
    return *m;
}
State* g_state = nullptr;  // guarded by pool_mutex(); null until first use and after fork()

// The CPUs this process may run on (an affinity mask from taskset, a batch scheduler or a
// container is often far below the machine's count), less the calling thread, which works too.
std::size_t workers_for_this_process() {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    std::size_t cpus = 0;
    if (::sched_getaffinity(0, sizeof allowed, &allowed) == 0)
        cpus = static_cast<std::size_t>(CPU_COUNT(&allowed));
    if (cpus == 0) cpus = std::thread::hardware_concurrency();
    return cpus > 1 ? cpus - 1 : 0;
}

thread_local bool t_inside_item = false;

// Marks the thread as running items of a job of several for its lifetime (a job of one item is
// the caller's own work); restores the mark of an outer item.
class InsideItem {
  public:
    explicit InsideItem(bool several)
        : outer_(std::exchange(t_inside_item, several || t_inside_item)) {}
    InsideItem(const InsideItem&) = delete;
    InsideItem& operator=(const InsideItem&) = delete;
    ~InsideItem() { t_inside_item = outer_; }

  private:
    bool outer_;
};

// How long a caller waits awake for workers finishing its job's items (about 100 us) before
// it sleeps.
constexpr int kSpins = 4096;

inline void relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#else
    std::this_thread::yield();
#endif
}

// Runs items of `job` until none is left or the job stopped.
void work_on(Job& job) {
    InsideItem inside(job.n > 1);
    while (!job.stopped.load(std::memory_order_acquire)) {
        std::size_t i = job.next.fetch_add(1, std::memory_order_relaxed);
        if (i >= job.n) return;
        bool go_on = false;
        try {
            go_on = (*job.body)(i);
        } catch (...) {
            std::lock_guard lock(job.error_mutex);
            if (!job.error) job.error = std::current_exception();
        }
        if (!go_on) job.stopped.store(true, std::memory_order_release);
    }
}

Job* find_work(State& s) {
    for (Job* job : s.jobs)
        if (job->has_items()) return job;
    return nullptr;
}

void worker_loop(State* s) {
    std::unique_lock lock(pool_mutex());
    for (;;) {
        Job* job = find_work(*s);
        if (!job) {
            s->work_cv.wait(lock);
            continue;
        }
        job->attached.fetch_add(1, std::memory_order_relaxed);
        lock.unlock();
        work_on(*job);
        lock.lock();
        // Release: the caller may see the count reach 0 without the mutex, and then the items'
        // writes too.
        if (job->attached.fetch_sub(1, std::memory_order_release) == 1) s->done_cv.notify_all();
    }
}

// Called with the pool mutex held.
State& started_pool() {
    if (g_state) return *g_state;
    auto* s = new State;
    for (std::size_t i = 0, n = workers_for_this_process(); i < n; ++i) {
        try {
            std::thread(worker_loop, s).detach();
            ++s->workers;
        } catch (const std::system_error&) {
            break;  // fewer workers; the caller still works on its own jobs
        }
    }
    g_state = s;
    return *s;
}

}  // namespace

void run_parallel(std::size_t n, const std::function<bool(std::size_t)>& body) {
    if (n == 0) return;
    Job job;
    job.body = &body;
    job.n = n;
    State* pool = nullptr;
    if (n > 1) {
        // A forked child starts a fresh pool on next use. Joined outside the pool mutex:
        // fork() holds its own lock while it calls the handlers.
        fork_safety::join_resetting<pool_mutex, State, &g_state>();
        std::lock_guard lock(pool_mutex());
        pool = &started_pool();
        pool->jobs.push_back(&job);
        pool->work_cv.notify_all();
    }
    work_on(job);
    if (pool) {
        std::unique_lock lock(pool_mutex());
        // A body that forked leaves its child with a fresh pool and none of these workers.
        if (g_state == pool) {
            std::erase(pool->jobs, &job);
            if (job.attached.load(std::memory_order_acquire) != 0) {
                // Workers are on their last items, short ones: waiting for them awake is cheaper
                // than a sleep, whose wake-up on a busy machine waits for a free CPU.
                lock.unlock();
                for (int spin = 0; spin < kSpins; ++spin) {
                    if (job.attached.load(std::memory_order_acquire) == 0) break;
                    relax();
                }
                lock.lock();
                pool->done_cv.wait(
                    lock, [&] { return job.attached.load(std::memory_order_acquire) == 0; });
            }
        }
    }
    if (job.error) std::rethrow_exception(job.error);
}

bool inside_item() {
    return t_inside_item;
}

namespace {
// 128 Ki samples, a decode of about 100 us: well above the few microseconds that waking the
// workers and collecting them cost. bench/read_bench.cpp prints the crossing ("whole or split").
std::atomic<std::uint64_t> g_parallel_from{std::uint64_t{1} << 17};

std::atomic<std::int64_t> g_spare_checked{-1000};  // milliseconds; long before the first look
std::atomic<bool> g_spare{true};
std::atomic<bool> g_spare_always{false};
}  // namespace

bool cpus_to_spare() {
    if (g_spare_always.load(std::memory_order_relaxed)) return true;
    using clock = std::chrono::steady_clock;
    const std::int64_t now =
        std::chrono::duration_cast<std::chrono::milliseconds>(clock::now().time_since_epoch())
            .count();
    std::int64_t checked = g_spare_checked.load(std::memory_order_relaxed);
    if (now - checked >= 250 &&
        g_spare_checked.compare_exchange_strong(checked, now, std::memory_order_relaxed)) {
        double load = 0;
        // No load figure (no /proc): assume the CPUs are free, as they usually are.
        const bool spare = ::getloadavg(&load, 1) != 1 ||
                           load < static_cast<double>(workers_for_this_process() + 1);
        g_spare.store(spare, std::memory_order_relaxed);
    }
    return g_spare.load(std::memory_order_relaxed);
}

std::uint64_t parallel_from() {
    return g_parallel_from.load(std::memory_order_relaxed);
}

void set_parallel_from(std::uint64_t samples, bool whatever_the_load) {
    g_parallel_from.store(samples, std::memory_order_relaxed);
    g_spare_always.store(whatever_the_load, std::memory_order_relaxed);
}

std::size_t worker_count() {
    std::lock_guard lock(pool_mutex());
    return g_state ? g_state->workers : workers_for_this_process();
}

}  // namespace velmora::pool
