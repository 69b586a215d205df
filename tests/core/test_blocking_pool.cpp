#include "velmora/runtime/blocking_pool.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "fork_child.hpp"

using namespace velmora;
using namespace std::chrono_literals;

namespace {

// A gate that jobs wait at until it opens, counting how many arrived.
class Gate {
  public:
    void wait() {
        std::unique_lock lock(m_);
        ++arrived_;
        cv_.notify_all();
        cv_.wait(lock, [this] { return open_; });
    }
    bool all_arrived(int n, std::chrono::seconds limit) {
        std::unique_lock lock(m_);
        return cv_.wait_for(lock, limit, [&] { return arrived_ >= n; });
    }
    void open() {
        std::lock_guard lock(m_);
        open_ = true;
        cv_.notify_all();
    }

  private:
    std::mutex m_;
    std::condition_variable cv_;
    int arrived_ = 0;
    bool open_ = false;
};

bool runs_a_job() {
    std::promise<int> done;
    auto result = done.get_future();
    blocking_pool::submit([&] { done.set_value(7); });
    return result.wait_for(20s) == std::future_status::ready && result.get() == 7;
}

}  // namespace

// Blocking jobs never wait for each other: each gets a thread, far beyond the core count.
TEST(BlockingPool, EveryJobGetsAThreadAtOnce) {
    constexpr int kJobs = 48;
    Gate gate;
    std::atomic<int> finished{0};
    for (int i = 0; i < kJobs; ++i)
        blocking_pool::submit([&] {
            gate.wait();
            finished.fetch_add(1);
        });
    EXPECT_TRUE(gate.all_arrived(kJobs, 20s));
    gate.open();
    for (int i = 0; i < 2000 && finished.load() < kJobs; ++i) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(finished.load(), kJobs);
    EXPECT_GE(blocking_pool::thread_count(), static_cast<std::size_t>(kJobs));

    // Idle threads take the next jobs: the pool does not grow for work it can already do.
    for (int i = 0; i < 200 && blocking_pool::idle_count() < kJobs; ++i)
        std::this_thread::sleep_for(5ms);
    const std::size_t threads = blocking_pool::thread_count();
    for (int i = 0; i < 10; ++i) EXPECT_TRUE(runs_a_job());
    EXPECT_EQ(blocking_pool::thread_count(), threads);
}

TEST(BlockingPool, JobsSubmitJobsAndFailuresDoNotEndThreads) {
    std::promise<int> inner;
    auto result = inner.get_future();
    blocking_pool::submit([&] { blocking_pool::submit([&] { inner.set_value(42); }); });
    ASSERT_EQ(result.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(result.get(), 42);
    for (int i = 0; i < 5; ++i)
        blocking_pool::submit([] { throw std::runtime_error("job failed"); });
    EXPECT_TRUE(runs_a_job());
}

// A child forked while the parent's pool threads were busy runs jobs of its own.
TEST(BlockingPool, ChildAfterForkRunsJobs) {
    SKIP_FORK_UNDER_TSAN();
    Gate gate;
    for (int i = 0; i < 4; ++i) blocking_pool::submit([&] { gate.wait(); });
    ASSERT_TRUE(gate.all_arrived(4, 20s));
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) ::_exit(runs_a_job() && runs_a_job() ? 0 : 1);
    EXPECT_EQ(forktest::wait_child(pid, 30s), 0);
    gate.open();
    EXPECT_TRUE(runs_a_job());
}
