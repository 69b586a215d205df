/*
 * Tests the runtime pool through parallel_map and run_parallel. Two helpers check that results
 * arrive in item order (squares_ok) and that a worker really runs at the same time as the caller
 * (workers_alive). The tests cover sizing from the CPU affinity mask, running each item exactly
 * once, stopping early on failure, passing errors and exceptions back to the caller, nested and
 * concurrent callers, and tasks that block on an outside thread. They also cover use after fork:
 * the child does the check and reports through its exit status, which forktest::wait_child
 * returns, and these tests are skipped under TSan.
 */
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "fork_child.hpp"
#include "velmora/runtime/pool.hpp"

using namespace velmora;
using namespace std::chrono_literals;

namespace {

// parallel_map stores each index's result at that index, so the vector holds i * i for every i
// below n.
Result<std::vector<std::size_t>> squares(std::size_t n) {
    return pool::parallel_map<std::size_t>(
        n, [](std::size_t i) -> Result<std::size_t> { return i * i; });
}

bool squares_ok(std::size_t n) {
    auto r = squares(n);
    // A failed result or a wrong length fails at once; for n = 7 the expected contents are 0, 1,
    // 4, 9, 16, 25, 36.
    if (!r || r->size() != n) return false;
    for (std::size_t i = 0; i < n; ++i)
        if ((*r)[i] != i * i) return false;
    return true;
}

// Two items that can only finish when they run at the same time: true when a worker ran
// alongside the calling thread.
bool workers_alive() {
    std::atomic<int> arrived{0};
    std::atomic<bool> met{true};
    // Each of the two items counts itself in and then waits for the other. If no worker runs
    // alongside the caller, the items run one after the other, the first one sees only itself
    // until the deadline, and it clears met.
    pool::run_parallel(2, [&](std::size_t) {
        arrived.fetch_add(1);
        auto deadline = std::chrono::steady_clock::now() + 5s;
        // The 5 s deadline makes a pool without a live worker report false instead of spinning
        // forever.
        while (arrived.load() < 2)
            if (std::chrono::steady_clock::now() > deadline) {
                met.store(false);
                return true;
            }
        return true;
    });
    return met.load();
}

}  // namespace

std::size_t allowed_cpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    // Pid 0 means the calling thread's own mask, and CPU_COUNT counts the CPUs it may run on.
    EXPECT_EQ(::sched_getaffinity(0, sizeof set, &set), 0);
    return static_cast<std::size_t>(CPU_COUNT(&set));
}

// One worker per CPU of the affinity mask besides the caller's own.
TEST(Pool, SizedToTheAffinityMaskCountingTheCaller) {
    // For example, 8 allowed CPUs should give 7 workers. The concurrency probe only makes sense
    // when there is at least one worker besides the caller.
    EXPECT_EQ(pool::worker_count(), allowed_cpus() - 1);
    if (pool::worker_count() > 0) {
        EXPECT_TRUE(workers_alive());
    }
}

// Confined to one CPU, a fresh process has no workers and the caller does every item.
TEST(Pool, OneCpuMeansTheCallerWorksAlone) {
    SKIP_FORK_UNDER_TSAN();
    // The mask is narrowed in a forked child so the parent's mask and pool stay as they are. The
    // child exits 2 if the affinity call fails and 1 if the squares or the worker count are wrong.
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(0, &one);
        if (::sched_setaffinity(0, sizeof one, &one) != 0) ::_exit(2);
        ::_exit(squares_ok(1000) && pool::worker_count() == 0 ? 0 : 1);
    }
    // wait_child waits up to 20 s, and only exit status 0 passes.
    EXPECT_EQ(forktest::wait_child(pid, 20s), 0);
}

TEST(Pool, ResultsInItemOrderEachItemOnce) {
    // The sizes include an empty map, a single item and an odd count.
    for (std::size_t n : {0u, 1u, 2u, 7u, 1000u}) EXPECT_TRUE(squares_ok(n)) << n;

    // One counter per item: a value other than 1 means the item was skipped or ran twice.
    std::vector<std::atomic<int>> runs(5000);
    pool::run_parallel(runs.size(), [&](std::size_t i) {
        runs[i].fetch_add(1);
        return true;
    });
    for (std::size_t i = 0; i < runs.size(); ++i) ASSERT_EQ(runs[i].load(), 1) << i;
}

TEST(Pool, FailureStopsHandingOutItemsAndReturnsTheError) {
    std::atomic<std::size_t> started{0};
    // Item 0 fails immediately while every other item sleeps 200 us. If the failure stops the
    // handing out of items, far fewer than the 10000 start, so the bound of 100 can hold.
    auto r = pool::parallel_map<int>(10000, [&](std::size_t i) -> Result<int> {
        started.fetch_add(1);
        if (i == 0) return fail(err::SignalOutOfRange{7, 3});
        std::this_thread::sleep_for(200us);
        return 1;
    });
    ASSERT_FALSE(r);
    // The error must come back unchanged: the same kind, with index 7 and count 3 as the item
    // built it.
    const auto* e = std::get_if<err::SignalOutOfRange>(&r.error());
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->index, 7u);
    EXPECT_EQ(e->count, 3u);
    EXPECT_LT(started.load(), 100u);
}

TEST(Pool, FirstRecordedErrorWhenSeveralFail) {
    // Every item fails with its own index. Only the kind is checked, because which failure is
    // recorded first depends on scheduling.
    auto r = pool::parallel_map<int>(
        64, [&](std::size_t i) -> Result<int> { return fail(err::SampleOutOfRange{i, 64}); });
    ASSERT_FALSE(r);
    EXPECT_NE(std::get_if<err::SampleOutOfRange>(&r.error()), nullptr);
}

TEST(Pool, ExceptionIsRethrownOnTheCallerAndThePoolStaysUsable) {
    std::atomic<std::size_t> started{0};
    EXPECT_THROW(
        {
            try {
                // Item 3 throws. The catch checks the message on the calling thread and rethrows
                // it so EXPECT_THROW sees the InternalError.
                pool::run_parallel(10000, [&](std::size_t i) {
                    started.fetch_add(1);
                    if (i == 3) throw InternalError("boom");
                    std::this_thread::sleep_for(100us);
                    return true;
                });
            } catch (const InternalError& e) {
                EXPECT_STREQ(e.what(), "boom");
                throw;
            }
        },
        InternalError);
    EXPECT_LT(started.load(), 1000u);
    // A later map must still give correct results after the exception.
    EXPECT_TRUE(squares_ok(100));
}

TEST(Pool, NestedUseCompletes) {
    auto r = pool::parallel_map<std::size_t>(16, [](std::size_t i) -> Result<std::size_t> {
        // Each outer task runs a whole parallel_map of its own from inside the pool, and the outer
        // map must still finish.
        auto inner = pool::parallel_map<std::size_t>(
            16, [&](std::size_t j) -> Result<std::size_t> { return i * 16 + j; });
        // The inner error is passed on as the outer item's error.
        if (!inner) return std::unexpected(inner.error());
        std::size_t sum = 0;
        for (auto v : *inner) sum += v;
        return sum;
    });
    ASSERT_TRUE(r);
    // Summing i * 16 + j over j = 0..15 gives 256 i + 120; for i = 2 that is 632.
    for (std::size_t i = 0; i < 16; ++i) EXPECT_EQ((*r)[i], i * 256 + 120);
}

TEST(Pool, ConcurrentCallersEachGetTheirOwnResults) {
    std::atomic<int> good{0};
    std::vector<std::thread> callers;
    // Four callers make 50 maps each, so all 200 must come back correct.
    for (int t = 0; t < 4; ++t)
        callers.emplace_back([&] {
            for (int k = 0; k < 50; ++k)
                if (squares_ok(200)) good.fetch_add(1);
        });
    for (auto& c : callers) c.join();
    EXPECT_EQ(good.load(), 200);
}

// Tasks that block on another thread (as page reads wait for the annotation scan) finish once
// it signals, even when there are more of them than workers.
TEST(Pool, TasksWaitingOnAnOutsideThreadComplete) {
    std::mutex m;
    std::condition_variable cv;
    bool ready = false;
    std::thread scan([&] {
        std::this_thread::sleep_for(20ms);
        std::lock_guard lock(m);
        ready = true;
        cv.notify_all();
    });
    // There are more tasks than workers, so some tasks wait in line behind blocked ones. All of
    // them wait on the condition variable until the scan thread sets ready after 20 ms. With no
    // workers, n is 3 and the caller runs them all.
    std::size_t n = 4 * pool::worker_count() + 3;
    auto r = pool::parallel_map<int>(n, [&](std::size_t) -> Result<int> {
        std::unique_lock lock(m);
        cv.wait(lock, [&] { return ready; });
        return 1;
    });
    scan.join();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->size(), n);
}

TEST(Pool, ChildAfterForkUsesThePool) {
    SKIP_FORK_UNDER_TSAN();
    // After fork only the forking thread exists in the child, so the child's maps and its
    // concurrency probe must still work with the parent's pool state copied in.
    ASSERT_TRUE(squares_ok(1000));  // the parent's workers exist now
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) ::_exit(squares_ok(1000) && workers_alive() ? 0 : 1);
    EXPECT_EQ(forktest::wait_child(pid, 20s), 0);
    EXPECT_TRUE(squares_ok(1000));  // the parent's pool is untouched
}

TEST(Pool, ForkWhileAnotherThreadUsesThePool) {
    SKIP_FORK_UNDER_TSAN();
    std::atomic<bool> stop{false};
    // The busy thread keeps calling the pool, so some forks can happen in the middle of a map.
    // Each child must still compute correctly.
    std::thread busy([&] {
        while (!stop.load())
            if (!squares_ok(300)) break;
    });
    std::this_thread::sleep_for(5ms);
    bool all_ok = true;
    for (int round = 0; round < 5; ++round) {
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) ::_exit(squares_ok(500) ? 0 : 1);
        // The result of every round is kept; stop then ends the busy loop before the join.
        all_ok = all_ok && forktest::wait_child(pid, 20s) == 0;
    }
    stop.store(true);
    busy.join();
    EXPECT_TRUE(all_ok);
}
