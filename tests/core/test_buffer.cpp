#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <new>
#include <set>
#include <thread>
#include <vector>

#include "fork_child.hpp"
#include "velmora/buffer.hpp"

using namespace velmora;
using namespace std::chrono_literals;

namespace {

constexpr std::size_t kMiB = std::size_t{1} << 20;

std::size_t page() {
    return static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

std::size_t whole_pages(std::size_t bytes) {
    return (bytes + page() - 1) / page() * page();
}

// Raw regions of the allocator, never touched: address space only.
std::byte* take(std::size_t bytes) {
    return ResultAllocator<std::byte>{}.allocate(bytes);
}
void give(std::byte* p, std::size_t bytes) {
    ResultAllocator<std::byte>{}.deallocate(p, bytes);
}

// Fills v with a pattern of `seed` and checks it back.
bool pattern_holds(Samples<std::uint32_t>& v, std::uint32_t seed) {
    for (std::size_t i = 0; i < v.size(); ++i)
        v[i] = seed * 2654435761u + static_cast<std::uint32_t>(i);
    for (std::size_t i = 0; i < v.size(); ++i)
        if (v[i] != seed * 2654435761u + static_cast<std::uint32_t>(i)) return false;
    return true;
}

class ResultMemory : public testing::Test {
  protected:
    void SetUp() override { result_memory::release_retained(); }
    void TearDown() override { result_memory::release_retained(); }
};

}  // namespace

TEST_F(ResultMemory, LargeResultsAreAlignedKeptAndReused) {
    const std::size_t n = (6 * kMiB) / sizeof(double) + 1;
    const double* first = nullptr;
    {
        Samples<double> v(n, 1.5);
        first = v.data();
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(first) % (2 * kMiB), 0u);
        EXPECT_EQ(v[n - 1], 1.5);
    }
    EXPECT_EQ(result_memory::retained_bytes(), whole_pages(n * sizeof(double)));

    Samples<double> again;
    again.reserve(n);
    EXPECT_EQ(again.data(), first);
    EXPECT_EQ(result_memory::retained_bytes(), 0u);
    again.assign(n, -2.0);  // the reused pages are written like fresh ones
    EXPECT_EQ(again.front(), -2.0);
    EXPECT_EQ(again.back(), -2.0);
}

TEST_F(ResultMemory, SmallResultsStayOnTheHeap) {
    { Samples<double> v(result_memory::kMappedFrom / sizeof(double) - 1); }
    { Samples<std::int32_t> v(1000); }
    EXPECT_EQ(result_memory::retained_bytes(), 0u);
}

// The smallest region that fits is taken, and whatever it has beyond the request goes back to
// the kernel.
TEST_F(ResultMemory, BestFitTrimsTheRest) {
    std::byte* small = take(8 * kMiB);
    std::byte* large = take(16 * kMiB);
    give(large, 16 * kMiB);
    give(small, 8 * kMiB);
    EXPECT_EQ(result_memory::retained_bytes(), 24 * kMiB);

    std::byte* p = take(6 * kMiB);
    EXPECT_EQ(p, small);
    EXPECT_EQ(result_memory::retained_bytes(), 16 * kMiB);
    std::byte* q = take(5 * kMiB);
    EXPECT_EQ(q, large);
    EXPECT_EQ(result_memory::retained_bytes(), 0u);
    give(q, 5 * kMiB);
    EXPECT_EQ(result_memory::retained_bytes(), 5 * kMiB);
    give(p, 6 * kMiB);
    EXPECT_EQ(result_memory::retained_bytes(), 11 * kMiB);
}

TEST_F(ResultMemory, RetentionStaysWithinTheLimitDroppingTheOldest) {
    const std::size_t limit = result_memory::retention_limit();
    ASSERT_GE(limit, 4 * result_memory::kMappedFrom);
    const std::size_t size = limit / 4 / page() * page();
    std::vector<std::byte*> regions;
    for (int i = 0; i < 6; ++i) regions.push_back(take(size));
    for (std::byte* r : regions) give(r, size);
    EXPECT_EQ(result_memory::retained_bytes(), 4 * size);

    std::set<std::byte*> kept;
    for (int i = 0; i < 4; ++i) kept.insert(take(size));
    EXPECT_EQ(kept, std::set<std::byte*>(regions.begin() + 2, regions.end()));
    for (std::byte* r : kept) give(r, size);

    // A region larger than the whole limit is never kept.
    const std::size_t before = result_memory::retained_bytes();
    std::byte* huge = take(limit + page());
    give(huge, limit + page());
    EXPECT_EQ(result_memory::retained_bytes(), before);
}

TEST_F(ResultMemory, AbsurdSizesThrowBadAlloc) {
    ResultAllocator<double> doubles;
    EXPECT_THROW((void)doubles.allocate(std::numeric_limits<std::size_t>::max()), std::bad_alloc);
    EXPECT_THROW((void)doubles.allocate(std::numeric_limits<std::size_t>::max() / 8),
                 std::bad_alloc);
    ResultAllocator<std::byte> bytes;
    EXPECT_THROW((void)bytes.allocate(std::numeric_limits<std::size_t>::max() / 2), std::bad_alloc);
    EXPECT_EQ(result_memory::retained_bytes(), 0u);
}

TEST_F(ResultMemory, ConcurrentResultsNeverShareMemory) {
    std::atomic<bool> ok{true};
    std::vector<std::thread> threads;
    for (std::uint32_t t = 0; t < 4; ++t) {
        threads.emplace_back([t, &ok] {
            for (std::uint32_t i = 0; i < 40 && ok.load(); ++i) {
                const std::size_t mib = 4 + (t + i) % 3;
                Samples<std::uint32_t> v(mib * kMiB / sizeof(std::uint32_t));
                if (!pattern_holds(v, t * 1000 + i)) ok.store(false);
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_TRUE(ok.load());
    EXPECT_LE(result_memory::retained_bytes(), result_memory::retention_limit());
}

// A child forked while another thread holds the allocator's lock must still allocate. The busy
// threads spend much of their time under that lock, so some forks land while it is held.
TEST_F(ResultMemory, ChildAfterForkAllocates) {
    SKIP_FORK_UNDER_TSAN();
    std::atomic<bool> stop{false};
    std::vector<std::thread> busy;
    for (int t = 0; t < 2; ++t) {
        busy.emplace_back([&] {
            while (!stop.load()) give(take(result_memory::kMappedFrom), result_memory::kMappedFrom);
        });
    }
    std::this_thread::sleep_for(5ms);
    bool all_ok = true;
    for (int round = 0; round < 150 && all_ok; ++round) {
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            bool good = true;
            for (std::uint32_t i = 0; i < 3; ++i) {
                Samples<std::uint32_t> v(5 * kMiB / sizeof(std::uint32_t));
                good = good && pattern_holds(v, i);
            }
            ::_exit(good ? 0 : 1);
        }
        all_ok = forktest::wait_child(pid, 5s) == 0;
    }
    stop.store(true);
    for (auto& t : busy) t.join();
    EXPECT_TRUE(all_ok);
}
