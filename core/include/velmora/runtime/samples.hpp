// Memory for sample results. Large results get mappings of their own, 2 MiB aligned and advised
// for huge pages, so that filling one costs a few hundred page faults instead of one per 4 KiB;
// small ones use the heap. Freed memory goes back at once: the library keeps nothing for later.
//
// Thread rules: ResultAllocator and Samples are as thread-safe as std::allocator and std::vector.
#pragma once

#include <algorithm>
#include <cstddef>
#include <limits>
#include <memory>
#include <new>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

namespace velmora {

namespace result_memory {

// Results of at least this many bytes take the mapped path; smaller ones use the heap.
inline constexpr std::size_t kMappedFrom = std::size_t{4} << 20;

// A fresh mapping of at least `bytes`, 2 MiB aligned, hence all zero. Throws std::bad_alloc when
// it cannot be mapped.
void* acquire(std::size_t bytes);
// Throws AllocationFailure for a result of n samples of `size` bytes each.
[[noreturn]] void fail(std::size_t n, std::size_t size);
// Unmaps a region from acquire(bytes).
void release(void* data, std::size_t bytes) noexcept;
// Faults in the whole pages of `bytes` for writing, in one call on this thread. Only a hint:
// kernels before Linux 5.14 refuse it, and the pages then fault in as they are written.
void fault_in_for_writing(std::span<std::byte> bytes) noexcept;

}  // namespace result_memory

// The allocator of result vectors: a mapping of its own from kMappedFrom bytes, the heap below.
// All instances share one source of memory and compare equal, so vectors move and swap freely.
template <class T>
struct ResultAllocator {
    using value_type = T;
    using propagate_on_container_move_assignment = std::true_type;
    using propagate_on_container_swap = std::true_type;
    using is_always_equal = std::true_type;

    ResultAllocator() noexcept = default;
    template <class U>
    ResultAllocator(const ResultAllocator<U>& other) noexcept
        : leave_uninitialized_(other.leave_uninitialized_) {}

    // An allocator whose value-less construction writes nothing: only for sizing a vector that
    // is then moved under a plain allocator (see Samples).
    static ResultAllocator leaving_uninitialized() noexcept {
        ResultAllocator a;
        a.leave_uninitialized_ = true;
        return a;
    }
    ResultAllocator select_on_container_copy_construction() const noexcept { return {}; }

    template <class U>
    void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>) {
        if (leave_uninitialized_)
            ::new (static_cast<void*>(p)) U;
        else
            ::new (static_cast<void*>(p)) U();
    }
    template <class U, class... Args>
    void construct(U* p, Args&&... args) {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }

    // A failure says how large the result would have been (MemoryError's message in Python).
    T* allocate(std::size_t n) {
        if (n > std::numeric_limits<std::size_t>::max() / sizeof(T))
            result_memory::fail(n, sizeof(T));
        try {
            if (!mapped(n)) return std::allocator<T>{}.allocate(n);
            return static_cast<T*>(result_memory::acquire(n * sizeof(T)));
        } catch (const std::bad_alloc&) {
            result_memory::fail(n, sizeof(T));
        }
    }

    void deallocate(T* data, std::size_t n) noexcept {
        if (mapped(n))
            result_memory::release(data, n * sizeof(T));
        else
            std::allocator<T>{}.deallocate(data, n);
    }

    template <class U>
    bool operator==(const ResultAllocator<U>&) const noexcept {
        return true;
    }

    // Whether n elements take a mapping of their own (which starts out zero).
    static bool mapped(std::size_t n) noexcept {
        return n * sizeof(T) >= result_memory::kMappedFrom;
    }

  private:
    template <class U>
    friend struct ResultAllocator;
    bool leave_uninitialized_ = false;
};

template <class T>
class Samples;
template <class T>
Samples<T> uninitialized_samples(std::size_t n);

// An owned vector of result samples. Sized construction and resize() value-initialise (zeros) as
// any vector does; uninitialized_samples() is the one way to skip that.
template <class T>
class Samples : public std::vector<T, ResultAllocator<T>> {
    using Base = std::vector<T, ResultAllocator<T>>;

  public:
    using Base::Base;
    using typename Base::allocator_type;
    using typename Base::size_type;

    Samples() noexcept = default;

    // n zeros. A mapped result is a fresh mapping the kernel has already zeroed, so only heap
    // memory is written.
    explicit Samples(size_type n, const allocator_type& = allocator_type())
        : Samples(n, Uninitialized{}) {
        static_assert(std::is_trivial_v<T>, "a fresh mapping's zero bytes must read as T{}");
        if (!allocator_type::mapped(n)) std::fill(this->begin(), this->end(), T{});
    }

  private:
    struct Uninitialized {};
    // Sized with an allocator that writes nothing, then moved (equal allocators: the memory is
    // kept) under a plain allocator, so that later growth value-initialises again.
    Samples(size_type n, Uninitialized)
        : Base(Base(n, allocator_type::leaving_uninitialized()), allocator_type()) {}

    friend Samples uninitialized_samples<T>(std::size_t n);
};

// n samples left uninitialised (a mapped result happens to be zero, a heap one holds
// whatever the heap held). For results that are overwritten whole before anyone reads them.
template <class T>
Samples<T> uninitialized_samples(std::size_t n) {
    static_assert(std::is_trivial_v<T>);
    return Samples<T>(n, typename Samples<T>::Uninitialized{});
}

}  // namespace velmora
