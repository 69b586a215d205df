// Memory for sample results. Large results live in mappings of their own, backed by huge pages,
// and a freed one is kept for the next large result instead of going back to the kernel: fresh
// memory costs a page fault and a kernel zero-fill per page, which for a whole-file read took as
// long as decoding the samples. Kept regions are marked lazily freeable (MADV_FREE), so under
// memory pressure the kernel takes their pages back without swapping; their total is bounded.
#pragma once

#include <cstddef>
#include <limits>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

namespace velmora {

namespace result_memory {

// Results of at least this many bytes take the mapped path; smaller ones use the heap, which
// already reuses its memory.
inline constexpr std::size_t kMappedFrom = std::size_t{4} << 20;

// A region of at least `bytes`, page aligned, 2 MiB aligned when freshly mapped. Throws
// std::bad_alloc when no memory can be mapped.
void* acquire(std::size_t bytes);
// Gives back a region from acquire(bytes): kept for reuse while within the limit, else unmapped.
void release(void* data, std::size_t bytes) noexcept;

// Bytes kept for reuse right now, and the most that is ever kept (1 GiB, or a sixteenth of the
// machine's memory when that is less).
std::size_t retained_bytes();
std::size_t retention_limit();
// Unmaps every kept region, e.g. before measuring a process's memory.
void release_retained();

}  // namespace result_memory

// The allocator of result vectors: the mapped, reused path from kMappedFrom bytes, the heap
// below. Stateless, so vectors move and swap freely.
//
// Elements created without a value are left uninitialised: Samples<T>(n) and resize(n) do not
// write zeros, so a read can size its result and decode straight into it, writing each sample
// once. Ask for zeros explicitly with Samples<T>(n, T{}).
template <class T>
struct ResultAllocator {
    using value_type = T;

    ResultAllocator() noexcept = default;
    template <class U>
    ResultAllocator(const ResultAllocator<U>&) noexcept {}

    template <class U>
    void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>) {
        ::new (static_cast<void*>(p)) U;
    }
    template <class U, class... Args>
    void construct(U* p, Args&&... args) {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }

    T* allocate(std::size_t n) {
        if (n > std::numeric_limits<std::size_t>::max() / sizeof(T))
            throw std::bad_array_new_length();
        if (!mapped(n)) return std::allocator<T>{}.allocate(n);
        return static_cast<T*>(result_memory::acquire(n * sizeof(T)));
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

  private:
    static bool mapped(std::size_t n) noexcept {
        return n * sizeof(T) >= result_memory::kMappedFrom;
    }
};

// An owned vector of result samples.
template <class T>
using Samples = std::vector<T, ResultAllocator<T>>;

}  // namespace velmora
