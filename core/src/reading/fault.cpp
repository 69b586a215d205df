#include "velmora/reading/fault.hpp"

#include <setjmp.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>

#include "velmora/base/error.hpp"
#include "velmora/runtime/fork.hpp"

namespace velmora::fault {

namespace {

struct Guard {
    sigjmp_buf resume;
    const std::uint8_t* begin;
    const std::uint8_t* end;
    bool ran_again;  // the guarded access was let run again after a resent signal
};

// Initial-exec TLS: the handler reads it on any thread, and the dynamic model could allocate
// on a thread's first access, which a signal handler must never do.
thread_local Guard* t_guard __attribute__((tls_model("initial-exec"))) = nullptr;

// The handler found under ours when it was last installed, which receives the faults that are
// not ours; and the one found at the first install, where the chain ends. Each is a copy made
// before it is published and never freed, as the signal handler may read it on any thread at
// any time. Another copy is made only when someone else took SIGBUS over, which is rare.
std::atomic<const struct sigaction*> g_next{nullptr};
std::atomic<const struct sigaction*> g_first{nullptr};
std::atomic<bool> g_installed{false};

// The fault this thread passed on last, `active` while it is being passed on. A later handler
// may hand the fault back to ours: faulthandler restores the handler it found (ours) and
// raises the signal again; others restore it and let the access fault again. The second time,
// the fault goes to the first handler instead, so the two never pass it back and forth. A
// guarded read forgets it (a handler that jumped out of its own guard leaves it set).
struct Passing {
    bool active;
    void* at;
};
thread_local Passing t_passing __attribute__((tls_model("initial-exec"))) = {false, nullptr};

void deliver(const struct sigaction& to, int sig, siginfo_t* info, void* context) {
    if (to.sa_flags & SA_SIGINFO) {
        if (to.sa_sigaction) to.sa_sigaction(sig, info, context);
        return;
    }
    if (to.sa_handler != SIG_DFL && to.sa_handler != SIG_IGN) {
        to.sa_handler(sig);
        return;
    }
    // The default action, which a hardware fault cannot ignore: restore it, then let the
    // faulting access run again (or the signal arrive again, when it was sent) to take it.
    struct sigaction fallback{};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    ::sigaction(sig, &fallback, nullptr);
    if (info->si_code <= 0) ::raise(sig);
}

void pass_on(int sig, siginfo_t* info, void* context) {
    const Passing outer = t_passing;
    const bool handed_back =
        (outer.active && info->si_code <= 0) || (info->si_code > 0 && info->si_addr == outer.at);
    const struct sigaction* next = (handed_back ? g_first : g_next).load(std::memory_order_acquire);
    t_passing = {true, info->si_addr};
    deliver(*next, sig, info, context);
    t_passing = {outer.active, info->si_addr};
}

// A handler installed over ours after the last check (small reads do not check) takes a fault
// of a guarded read first. faulthandler then puts ours back and sends the signal to the thread
// again, without the address. Inside a guard that signal is most likely the guarded access's
// fault: returning lets the access run again and fault into ours, which checks the address.
// Once per guard, so that a handler that keeps itself installed cannot make the access loop;
// never while ours is passing a fault on, as pass_on knows what comes back then.
bool resent_to_guarded_access(Guard* guard, const siginfo_t* info) {
    if (!guard || guard->ran_again || t_passing.active) return false;
    if (info->si_code != SI_TKILL && info->si_code != SI_USER) return false;
    return info->si_pid == ::getpid();
}

void on_sigbus(int sig, siginfo_t* info, void* context) {
    Guard* guard = t_guard;
    const auto* at = static_cast<const std::uint8_t*>(info->si_addr);
    if (guard && info->si_code > 0 && at >= guard->begin && at < guard->end)
        ::siglongjmp(guard->resume, 1);
    if (resent_to_guarded_access(guard, info)) {
        guard->ran_again = true;
        return;
    }
    pass_on(sig, info, context);
}

bool is_ours(const struct sigaction& action) {
    return (action.sa_flags & SA_SIGINFO) && action.sa_sigaction == on_sigbus;
}

struct sigaction current_handler() {
    struct sigaction now{};
    if (::sigaction(SIGBUS, nullptr, &now) != 0)
        throw InternalError("cannot read the SIGBUS handler");
    return now;
}

// Fork-safe: a child may open files while another thread of its parent was installing.
fork_safety::Mutex& install_mutex() {
    static auto* m = new fork_safety::Mutex;  // never destroyed: reads may run during exit
    return *m;
}

}  // namespace

// SA_NODEFER keeps SIGBUS unblocked after the jump out of the handler, so the next fault is
// caught too without saving the signal mask at every guard.
void ensure_handler() {
    if (is_ours(current_handler())) return;
    std::lock_guard lock(install_mutex());
    const struct sigaction now = current_handler();
    if (is_ours(now)) return;
    const auto* below = new struct sigaction(now);
    if (!g_first.load(std::memory_order_relaxed)) g_first.store(below, std::memory_order_release);
    g_next.store(below, std::memory_order_release);
    struct sigaction ours{};
    ours.sa_sigaction = on_sigbus;
    ours.sa_flags = SA_SIGINFO | SA_NODEFER | SA_ONSTACK;
    sigemptyset(&ours.sa_mask);
    if (::sigaction(SIGBUS, &ours, nullptr) != 0)
        throw InternalError("cannot install the SIGBUS handler");
    g_installed.store(true, std::memory_order_release);
}

namespace {

// Restores the enclosing guard on every way out, an exception from the body included.
struct Scope {
    Guard* outer;
    ~Scope() { t_guard = outer; }
};

}  // namespace

bool run_guarded(Bytes region, void (*body)(void*), void* context) {
    // Installed on first use; checked again only at open and before large reads.
    if (!g_installed.load(std::memory_order_acquire)) ensure_handler();
    Guard guard;
    guard.begin = region.data();
    guard.end = region.data() + region.size();
    guard.ran_again = false;
    Scope scope{t_guard};
    t_passing = {false, nullptr};
    // No signal mask to save: SA_NODEFER leaves it untouched.
    if (sigsetjmp(guard.resume, 0) != 0) return false;
    t_guard = &guard;
    body(context);
    return true;
}

bool copy(Bytes region, const std::uint8_t* src, std::size_t n, std::uint8_t* out) {
    if (n == 0) return true;
    struct Copy {
        const std::uint8_t* src;
        std::size_t n;
        std::uint8_t* out;
        void operator()() const { std::memcpy(out, src, n); }
    } job{src, n, out};
    return guarded(region, job);
}

std::size_t backed_prefix(Bytes region) {
    if (region.empty()) return 0;
    const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    const auto start = reinterpret_cast<std::uintptr_t>(region.data());
    const std::uintptr_t first_page = start & ~(page - 1);
    const std::size_t pages = (start + region.size() - first_page + page - 1) / page;
    // Where page k begins within the region (the region may start inside its first page).
    auto offset_of = [&](std::size_t k) {
        return static_cast<std::size_t>(std::max(first_page + k * page, start) - start);
    };
    auto backed = [&](std::size_t k) {
        std::uint8_t byte;
        return copy(region, region.data() + offset_of(k), 1, &byte);
    };
    // Truncation removes a suffix, so the vanished pages are the last ones: bisect for the
    // first of them.
    std::size_t lo = 0, hi = pages;
    while (lo < hi) {
        const std::size_t mid = lo + (hi - lo) / 2;
        if (backed(mid))
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo == pages ? region.size() : offset_of(lo);
}

}  // namespace velmora::fault
