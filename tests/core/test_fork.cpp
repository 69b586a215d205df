// A forked child can do everything its parent could, even when the parent forked while an
// annotation scan was running: the child has no scan thread, and finishes the scan itself.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "fork_child.hpp"
#include "signal_files.hpp"
#include "velmora/facade/file.hpp"
#include "velmora/reading/proxy.hpp"
#include "velmora/runtime/fork.hpp"

using namespace velmora;
using namespace std::chrono_literals;

namespace {

constexpr std::size_t kRecords = 200000;

FileRef open_ok(const std::string& path) {
    auto file = MappedFile::open(path);
    EXPECT_TRUE(file) << message(file.error());
    return file ? *file : nullptr;
}

// What the finished scan of long_scan_file(kRecords) holds, and what reads that wait for it
// give. True when all of it is as built.
bool scan_result_is_complete(const FileRef& file) {
    EdfFile f(file);
    const auto annotations = f.annotations();
    if (annotations.size() != kRecords / 1000) return false;
    if (annotations.back().text != "mark 199000" || annotations.back().onset != 199000)
        return false;
    if (!f.warnings().empty()) return false;
    if (file->scan_progress() != std::pair<std::uint64_t, std::uint64_t>{kRecords, kRecords})
        return false;
    // EDF+D: times and time windows follow the scanned onsets.
    if (file->record_onset(kRecords - 1) != kRecords - 1) return false;
    auto proxy = f.signal(0);
    double times[2];
    if (!proxy || !proxy->read_times(kRecords - 2, kRecords, times)) return false;
    if (times[0] != kRecords - 2 || times[1] != kRecords - 1) return false;
    auto window = proxy->read_at(1000, 1002);
    return window && window->size() == 2;
}

}  // namespace

TEST(ForkDuringScan, ChildAndGrandchildFinishTheScanWithTheParentsResult) {
    SKIP_FORK_UNDER_TSAN();
    SKIP_FORK_WHILE_ALLOCATING_UNDER_ASAN();
    edftest::TempFile f(edftest::long_scan_file(kRecords));
    FileRef file = open_ok(f.path());
    ASSERT_TRUE(file);
    const bool mid_scan = !file->annotations_ready();
    const std::uint64_t generation = fork_safety::generation();
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The grandchild forks while this child has not looked at the scan yet.
        pid_t grandchild = ::fork();
        if (grandchild == 0) ::_exit(scan_result_is_complete(file) ? 0 : 1);
        const bool child_ok =
            fork_safety::generation() == generation + 1 && scan_result_is_complete(file);
        ::_exit(child_ok && grandchild > 0 && forktest::wait_child(grandchild, 30s) == 0 ? 0 : 1);
    }
    EXPECT_EQ(forktest::wait_child(pid, 60s), 0);
    EXPECT_TRUE(mid_scan) << "the scan ended before the fork; the test proves nothing";
    EXPECT_TRUE(scan_result_is_complete(file));
}

// A child that only polls for readiness, as a progress display would, sees the scan finish.
TEST(ForkDuringScan, ChildPollingReadinessSeesTheScanFinish) {
    SKIP_FORK_UNDER_TSAN();
    SKIP_FORK_WHILE_ALLOCATING_UNDER_ASAN();
    edftest::TempFile f(edftest::long_scan_file(kRecords));
    FileRef file = open_ok(f.path());
    ASSERT_TRUE(file);
    const bool mid_scan = !file->annotations_ready();
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        auto deadline = std::chrono::steady_clock::now() + 30s;
        while (!file->annotations_ready() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(1ms);
        ::_exit(file->annotations_ready() && scan_result_is_complete(file) ? 0 : 1);
    }
    EXPECT_EQ(forktest::wait_child(pid, 60s), 0);
    EXPECT_TRUE(mid_scan) << "the scan ended before the fork; the test proves nothing";
}

// Forks at random points of many short scans, some of them mid-publication, while another
// thread reads: no child may hang on a lock or a condition its parent's threads held.
TEST(ForkDuringScan, ForksAtAnyPointOfManyScans) {
    SKIP_FORK_UNDER_TSAN();
    SKIP_FORK_WHILE_ALLOCATING_UNDER_ASAN();
    edftest::TempFile f(edftest::long_scan_file(3000));
    bool all_ok = true;
    for (int round = 0; round < 30 && all_ok; ++round) {
        FileRef file = open_ok(f.path());
        ASSERT_TRUE(file);
        std::thread reader([&] { EdfFile(file).annotations(); });
        std::this_thread::sleep_for(std::chrono::microseconds(round * 50));
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) ::_exit(EdfFile(file).annotations().size() == 3 ? 0 : 1);
        all_ok = forktest::wait_child(pid, 20s) == 0;
        reader.join();
    }
    EXPECT_TRUE(all_ok);
}

// ---- locks other threads hold at fork() ------------------------------------------------------

namespace {

// Forks 100 times while two other threads run `hammer` over and over, so that the locks it
// takes are often held at the moment of the fork; every child runs `child` and must finish.
template <class Hammer, class Child>
void fork_while_hammering(Hammer hammer, Child child) {
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t)
        threads.emplace_back([&] {
            while (!stop.load(std::memory_order_relaxed)) hammer();
        });
    int hung = 0;
    int failed = 0;
    for (int i = 0; i < 100 && hung == 0; ++i) {
        const pid_t pid = ::fork();
        if (pid == 0) ::_exit(child() ? 0 : 1);
        const int code = pid < 0 ? 1 : forktest::wait_child(pid, 20s);
        hung += code == -1;
        failed += code > 0;
    }
    stop = true;
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(hung, 0);
    EXPECT_EQ(failed, 0);
}

}  // namespace

// A finished scan is read without locks, so a child forked while other threads ask about it
// has none to meet.
TEST(ForkWhileLocked, ReadersOfAFinishedScan) {
    edftest::TempFile f(edftest::long_scan_file(3000));
    FileRef file = open_ok(f.path());
    ASSERT_TRUE(file);
    file->wait_for_annotations();
    auto marks = [&] {
        return file->with_annotations(
            [](const AnnotationIndex& i) { return i.annotations.size(); });
    };
    fork_while_hammering(
        [&] {
            (void)file->annotations_ready();
            (void)marks();
            (void)file->scan_progress();
            (void)file->record_onset(2999);
        },
        [&] {
            file->wait_for_annotations();
            return file->annotations_ready() && marks() == 3 &&
                   file->scan_progress().first == 3000 && file->record_onset(2999) == 2999;
        });
}

// A child forked while other threads read through a signal's record cache finds the cache
// released and whole.
TEST(ForkWhileLocked, CachedReads) {
    SKIP_FORK_WHILE_ALLOCATING_UNDER_ASAN();
    edftest::TempFile f(edftest::long_scan_file(3000));
    FileRef file = open_ok(f.path());
    ASSERT_TRUE(file);
    // Two records of room: reads evict and insert all the time.
    const SignalProxy cached = (*SignalProxy::make(file, 0)).with_cache(2);
    const SignalProxy plain = *SignalProxy::make(file, 0);
    std::atomic<std::uint64_t> next{0};
    fork_while_hammering(
        [&] {
            double out[4];
            const std::uint64_t at = next.fetch_add(7, std::memory_order_relaxed) % 2996;
            (void)cached.read_physical(at, at + 4, out);
        },
        [&] {
            double got[64];
            double want[64];
            return cached.read_physical(100, 164, got) && plain.read_physical(100, 164, want) &&
                   std::equal(got, got + 64, want) && cached.cached_records() <= 2;
        });
}

// While fork() runs, the forking thread waits for every fork-safe mutex to be released, so the
// child finds each one free, even one that another thread had locked just before.
TEST(ForkWhileLocked, AForkSafeMutexIsFreeInTheChild) {
    fork_safety::Mutex mutex;
    std::atomic<bool> held{false};
    std::atomic<bool> forked{false};
    std::thread holder([&] {
        {
            std::lock_guard lock(mutex);
            held = true;
            std::this_thread::sleep_for(20ms);
        }
        // Still running at the fork: a thread that ended unjoined counts as leaked under TSan.
        while (!forked) std::this_thread::yield();
    });
    while (!held) std::this_thread::yield();
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(mutex.try_lock() ? 0 : 1);
    forked = true;
    holder.join();
    ASSERT_GE(pid, 0);
    EXPECT_EQ(forktest::wait_child(pid, 20s), 0);
}
