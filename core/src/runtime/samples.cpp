#include "velmora/runtime/samples.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>

#include "velmora/base/error.hpp"

namespace velmora::result_memory {

namespace {

constexpr std::size_t kHugePage = std::size_t{2} << 20;

std::size_t page_size() {
    static const std::size_t page = [] {
        const long s = ::sysconf(_SC_PAGESIZE);
        return s > 0 ? static_cast<std::size_t>(s) : std::size_t{4096};
    }();
    return page;
}

std::size_t whole_pages(std::size_t bytes) {
    const std::size_t page = page_size();
    return (bytes + page - 1) / page * page;
}

void unmap(char* data, std::size_t bytes) noexcept {
    if (bytes > 0) (void)::munmap(data, bytes);
}

}  // namespace

void fail(std::size_t n, std::size_t size) {
    const std::uint64_t bytes = n > UINT64_MAX / size ? UINT64_MAX : std::uint64_t{n} * size;
    char what[64];
    std::snprintf(what, sizeof what, "a result of %llu samples",
                  static_cast<unsigned long long>(n));
    throw AllocationFailure(bytes, what);
}

// Maps 2 MiB more than asked and trims both ends, so that the region starts on a huge-page
// boundary; its whole 2 MiB spans are advised for huge pages.
void* acquire(std::size_t bytes) {
    // Too large to round up and align: no mapping could serve it.
    if (bytes > SIZE_MAX - 2 * kHugePage) throw std::bad_alloc();
    const std::size_t length = whole_pages(bytes);
    const std::size_t span = length + kHugePage;
    void* p = ::mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    char* const base = static_cast<char*>(p);
    const auto begin = reinterpret_cast<std::uintptr_t>(base);
    const std::size_t head = ((begin + kHugePage - 1) & ~(kHugePage - 1)) - begin;
    char* const data = base + head;
    unmap(base, head);
    unmap(data + length, span - head - length);
    // Only a hint: without transparent huge pages the region faults in page by page.
    if (const std::size_t huge = length & ~(kHugePage - 1); huge > 0)
        (void)::madvise(data, huge, MADV_HUGEPAGE);
    return data;
}

void release(void* data, std::size_t bytes) noexcept {
    if (data) unmap(static_cast<char*>(data), whole_pages(bytes));
}

#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23  // Linux 5.14
#endif

void fault_in_for_writing(std::span<std::byte> bytes) noexcept {
    const std::size_t page = page_size();
    const auto at = reinterpret_cast<std::uintptr_t>(bytes.data());
    const std::size_t skip = (page - at % page) % page;  // up to the first whole page
    if (bytes.size() <= skip) return;
    const std::size_t length = (bytes.size() - skip) / page * page;
    if (length > 0) (void)::madvise(bytes.data() + skip, length, MADV_POPULATE_WRITE);
}

}  // namespace velmora::result_memory
