// Running code in a forked child from a test, with a time limit so a deadlock fails the test
// instead of hanging it.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <thread>

namespace forktest {

// Waits for a child process, killing it when it has not finished within `limit`. The raw
// status waitpid() gave, or nothing when the child hung.
inline std::optional<int> wait_status(pid_t pid, std::chrono::seconds limit) {
    using namespace std::chrono_literals;
    auto deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (std::chrono::steady_clock::now() < deadline) {
        if (::waitpid(pid, &status, WNOHANG) == pid) return status;
        std::this_thread::sleep_for(1ms);
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    return std::nullopt;
}

// The child's exit status, 128 when it died of a signal, -1 when it hung (see wait_status).
inline int wait_child(pid_t pid, std::chrono::seconds limit) {
    const std::optional<int> status = wait_status(pid, limit);
    if (!status) return -1;
    return WIFEXITED(*status) ? WEXITSTATUS(*status) : 128;
}

}  // namespace forktest

// ThreadSanitizer refuses new threads in the child of a multi-threaded process.
#ifdef __SANITIZE_THREAD__
#define SKIP_FORK_UNDER_TSAN() GTEST_SKIP() << "threads after fork() are unsupported under TSan"
#else
#define SKIP_FORK_UNDER_TSAN() (void)0
#endif

// ThreadSanitizer defers signals to its own points of delivery, so a bus error cannot end the
// read that caused it there: tests of files cut short while open skip.
#ifdef __SANITIZE_THREAD__
#define SKIP_SIGBUS_UNDER_TSAN() \
    GTEST_SKIP() << "synchronous signal handling is unsupported under TSan"
#else
#define SKIP_SIGBUS_UNDER_TSAN() (void)0
#endif

// AddressSanitizer's allocator (as g++ 12 ships it) does not guard its locks across fork(): a
// child forked while another thread allocates can wait forever for a lock that thread held.
// Tests that fork while the annotation scan allocates skip there.
#ifdef __SANITIZE_ADDRESS__
#define SKIP_FORK_WHILE_ALLOCATING_UNDER_ASAN() \
    GTEST_SKIP() << "the sanitizer's allocator is not fork-safe while other threads allocate"
#else
#define SKIP_FORK_WHILE_ALLOCATING_UNDER_ASAN() (void)0
#endif
