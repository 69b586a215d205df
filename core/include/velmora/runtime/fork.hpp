// Keeping the library's threads and locks sound across fork(). A forked child has only the
// thread that called fork(): every pool and background scan of the parent is gone there, and a
// lock one of them held would stay locked forever. Each component that owns threads joins this
// one facility instead of registering handlers of its own, so the order in which they are
// quiesced and restored is fixed in one place.
//
// Thread rules: join() may be called from any thread at any time; the handlers run inside
// fork() on the forking thread.
#pragma once

#include <cstdint>
#include <mutex>

namespace velmora::fork_safety {

// Handlers of one component. `prepare` runs in the parent just before fork() and takes the
// component's locks; `parent` and `child` run just after it, in the parent and in the child,
// and release them (the child also forgets the threads it no longer has). None may throw.
struct Participant {
    void (*prepare)() noexcept;
    void (*parent)() noexcept;
    void (*child)() noexcept;
};

// Adds a component; prepare handlers run in the order components joined, the others in the
// reverse order. Joining the same handlers again has no effect.
void join(const Participant& participant);

// Joins a component whose whole state hangs off one pointer guarded by one mutex: the mutex is
// held across fork(), and the child forgets the pointer. What it pointed to is leaked: the
// threads that used it are gone, and tearing it down could wait for them. Joins once.
template <std::mutex& (*Mutex)(), class T, T** State>
void join_resetting() {
    static const bool joined = [] {
        join({[]() noexcept { Mutex().lock(); }, []() noexcept { Mutex().unlock(); },
              []() noexcept {
                  *State = nullptr;
                  Mutex().unlock();
              }});
        return true;
    }();
    (void)joined;
}

// A mutex that a forked child always finds released. Every one of them registers itself; while
// fork() runs, the forking thread holds them all, so that none is half-way through its critical
// section, and the child gets each one back fresh. For short critical sections only: one must
// never wait inside for another thread, nor fork, nor take a second one of these.
//
// Thread rules: a mutex; construction and destruction may run on any thread at any time.
class Mutex {
  public:
    Mutex();
    ~Mutex();
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    void lock() { mutex_.lock(); }
    bool try_lock() { return mutex_.try_lock(); }
    void unlock() { mutex_.unlock(); }

  private:
    friend struct MutexList;
    std::mutex mutex_;
    Mutex* previous_ = nullptr;  // neighbours in the list of every Mutex, guarded by its lock
    Mutex* next_ = nullptr;
};

// 0 in a process that was not forked by a process using the library; every forked child counts
// one more than its parent. Work started in another generation has lost its threads.
std::uint64_t generation() noexcept;

}  // namespace velmora::fork_safety
