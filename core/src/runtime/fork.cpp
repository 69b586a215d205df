#include "velmora/runtime/fork.hpp"

#include <pthread.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <memory>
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

// Every fork_safety::Mutex alive, as an intrusive list, so that registering one allocates
// nothing and cannot fail.
struct MutexList {
    std::mutex lock;
    Mutex* head = nullptr;

    static MutexList& instance() {
        static MutexList* const list = [] {
            auto* l = new MutexList;  // never destroyed: fork() may run during exit
            join({prepare, parent, child});
            return l;
        }();
        return *list;
    }

    void add(Mutex* m) {
        std::lock_guard guard(lock);
        m->next_ = head;
        if (head) head->previous_ = m;
        head = m;
    }

    void remove(Mutex* m) noexcept {
        std::lock_guard guard(lock);
        if (m->previous_)
            m->previous_->next_ = m->next_;
        else
            head = m->next_;
        if (m->next_) m->next_->previous_ = m->previous_;
    }

    // A std::mutex throws only when misused, which this fixed order cannot do; inside fork() a
    // throw would end the process either way.
    // NOLINTNEXTLINE(bugprone-exception-escape)
    static void prepare() noexcept {
        MutexList& l = instance();
        l.lock.lock();
        for (Mutex* m = l.head; m; m = m->next_) m->mutex_.lock();
    }

    // A std::mutex throws only when misused, which this fixed order cannot do; inside fork() a
    // throw would end the process either way.
    // NOLINTNEXTLINE(bugprone-exception-escape)
    static void parent() noexcept {
        MutexList& l = instance();
        for (Mutex* m = l.head; m; m = m->next_) m->mutex_.unlock();
        l.lock.unlock();
    }

    // A std::mutex throws only when misused, which this fixed order cannot do; inside fork() a
    // throw would end the process either way.
    // NOLINTNEXTLINE(bugprone-exception-escape)
    static void child() noexcept {
        MutexList& l = instance();
        // The forking thread holds them all and is the child's only thread: a fresh mutex is
        // the released one, whatever the thread library remembers of its owner.
        for (Mutex* m = l.head; m; m = m->next_) std::construct_at(&m->mutex_);
        std::construct_at(&l.lock);
    }
};

Mutex::Mutex() {
    MutexList::instance().add(this);
}

Mutex::~Mutex() {
    MutexList::instance().remove(this);
}

std::uint64_t generation() noexcept {
    return g_generation.load(std::memory_order_relaxed);
}

}  // namespace velmora::fork_safety
