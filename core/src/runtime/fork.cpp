#include "velmora/runtime/fork.hpp"

#include <pthread.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <mutex>

#include "velmora/base/error.hpp"

namespace velmora::fork_safety {

namespace {

// A handful of components at most: the pools and the annotation scans.
constexpr std::size_t kMaxParticipants = 8;

std::array<Participant, kMaxParticipants> g_participants{};
// Published with release after the slot is written, so the handlers see whole entries.
std::atomic<std::size_t> g_count{0};
std::atomic<std::uint64_t> g_generation{0};

std::mutex& join_mutex() {
    static auto* m = new std::mutex;  // never destroyed: fork() may run during exit
    return *m;
}

void prepare_all() {
    // Holding the join mutex keeps a concurrent join() from changing the list mid-fork.
    join_mutex().lock();
    const std::size_t n = g_count.load(std::memory_order_acquire);
    for (std::size_t i = 0; i < n; ++i) g_participants[i].prepare();
}

void parent_all() {
    for (std::size_t i = g_count.load(std::memory_order_acquire); i-- > 0;)
        g_participants[i].parent();
    join_mutex().unlock();
}

void child_all() {
    g_generation.fetch_add(1, std::memory_order_relaxed);
    for (std::size_t i = g_count.load(std::memory_order_acquire); i-- > 0;)
        g_participants[i].child();
    join_mutex().unlock();
}

}  // namespace

void join(const Participant& participant) {
    // Outside the join mutex: fork() holds its own lock while it calls prepare_all.
    static const bool registered = ::pthread_atfork(prepare_all, parent_all, child_all) == 0;
    if (!registered) throw InternalError("fork handlers could not be registered");
    std::lock_guard lock(join_mutex());
    const std::size_t n = g_count.load(std::memory_order_relaxed);
    for (std::size_t i = 0; i < n; ++i)
        if (g_participants[i].prepare == participant.prepare) return;
    if (n == kMaxParticipants) throw InternalError("too many fork participants");
    g_participants[n] = participant;
    g_count.store(n + 1, std::memory_order_release);
}

std::uint64_t generation() noexcept {
    return g_generation.load(std::memory_order_relaxed);
}

}  // namespace velmora::fork_safety
