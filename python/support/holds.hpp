// Access holds of a mutable binding object: any number of readers, or one writer. With the
// interpreter lock held for whole calls they never conflict; they guard objects shared between
// threads of a free-threaded interpreter.
#pragma once

#include <atomic>
#include <cstdint>

#include "support/boundary.hpp"

namespace velmora::py {

class Holds {
  public:
    // Shared holds counted upwards; the exclusive hold is -1.
    std::atomic<std::int64_t> count{0};
};

class SharedHold {
  public:
    explicit SharedHold(Holds& holds) : holds_(holds) {
        std::int64_t now = holds_.count.load(std::memory_order_relaxed);
        do {
            if (now < 0) raise(PyExc_RuntimeError, "Already mutably borrowed");
        } while (!holds_.count.compare_exchange_weak(now, now + 1, std::memory_order_acquire));
    }
    SharedHold(const SharedHold&) = delete;
    SharedHold& operator=(const SharedHold&) = delete;
    ~SharedHold() { holds_.count.fetch_sub(1, std::memory_order_release); }

  private:
    Holds& holds_;
};

class ExclusiveHold {
  public:
    explicit ExclusiveHold(Holds& holds) : holds_(holds) {
        std::int64_t expected = 0;
        if (!holds_.count.compare_exchange_strong(expected, -1, std::memory_order_acquire))
            raise(PyExc_RuntimeError, "Already borrowed");
    }
    ExclusiveHold(const ExclusiveHold&) = delete;
    ExclusiveHold& operator=(const ExclusiveHold&) = delete;
    ~ExclusiveHold() { holds_.count.store(0, std::memory_order_release); }

  private:
    Holds& holds_;
};

}  // namespace velmora::py
