// Running code in a forked child from a test, with a time limit so a deadlock fails the test
// instead of hanging it.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace forktest {

// Waits for a child process, killing it when it has not finished within `limit`. The child's
// exit status, 128 when it died of a signal, -1 when it hung.
inline int wait_child(pid_t pid, std::chrono::seconds limit) {
    using namespace std::chrono_literals;
    auto deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (std::chrono::steady_clock::now() < deadline) {
        pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
        std::this_thread::sleep_for(1ms);
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    return -1;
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
