#include "velmora/buffer.hpp"

#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <mutex>

namespace velmora::result_memory {

namespace {

constexpr std::size_t kHugePage = std::size_t{2} << 20;
constexpr std::size_t kMaxLimit = std::size_t{1} << 30;
// Kept regions; a page read keeps one per signal, so a few hundred covers the widest recordings.
constexpr std::size_t kMaxRegions = 512;

std::size_t page_size() {
    static const std::size_t size = [] {
        const long s = ::sysconf(_SC_PAGESIZE);
        return s > 0 ? static_cast<std::size_t>(s) : std::size_t{4096};
    }();
    return size;
}

std::size_t compute_limit() {
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    if (pages <= 0) return kMaxLimit / 4;
    return std::min(kMaxLimit, static_cast<std::size_t>(pages) * page_size() / 16);
}

std::size_t whole_pages(std::size_t bytes) {
    const std::size_t page = page_size();
    return (bytes + page - 1) / page * page;
}

void unmap(char* data, std::size_t bytes) noexcept {
    if (bytes > 0) (void)::munmap(data, bytes);
}

struct Region {
    char* data = nullptr;
    std::size_t bytes = 0;
};
using Regions = std::array<Region, kMaxRegions>;

void unmap_all(const Regions& regions, std::size_t n) noexcept {
    for (std::size_t i = 0; i < n; ++i) unmap(regions[i].data, regions[i].bytes);
}

// Kept regions, oldest first. Never destroyed: vectors may still be freed during exit.
class Retained {
  public:
    Retained() {
        // A child forked while another thread held the lock would wait forever on its copy.
        (void)::pthread_atfork([] { instance().mutex_.lock(); }, [] { instance().mutex_.unlock(); },
                               [] { instance().mutex_.unlock(); });
    }

    static Retained& instance() {
        static Retained* const retained = new Retained;
        return *retained;
    }

    // The smallest kept region of at least `bytes`, taken out of the list; empty when none.
    Region take(std::size_t bytes) {
        std::lock_guard lock(mutex_);
        std::size_t best = count_;
        for (std::size_t i = 0; i < count_; ++i) {
            if (regions_[i].bytes >= bytes &&
                (best == count_ || regions_[i].bytes < regions_[best].bytes))
                best = i;
        }
        if (best == count_) return {};
        const Region r = regions_[best];
        std::copy(regions_.begin() + best + 1, regions_.begin() + count_, regions_.begin() + best);
        --count_;
        total_ -= r.bytes;
        return r;
    }

    // Keeps `r`, first dropping the oldest regions that would push the total past the limit.
    // Dropped regions are unmapped after the lock is released.
    void keep(Region r) {
        Regions dropped;
        std::size_t n_dropped = 0;
        {
            std::lock_guard lock(mutex_);
            std::size_t drop = 0;
            std::size_t total = total_;
            while (drop < count_ && (total + r.bytes > limit_ || count_ - drop >= kMaxRegions))
                total -= regions_[drop++].bytes;
            std::copy(regions_.begin(), regions_.begin() + drop, dropped.begin());
            std::copy(regions_.begin() + drop, regions_.begin() + count_, regions_.begin());
            n_dropped = drop;
            count_ -= drop;
            regions_[count_++] = r;
            total_ = total + r.bytes;
        }
        unmap_all(dropped, n_dropped);
    }

    void drop_all() {
        Regions dropped;
        std::size_t n = 0;
        {
            std::lock_guard lock(mutex_);
            std::copy(regions_.begin(), regions_.begin() + count_, dropped.begin());
            n = count_;
            count_ = 0;
            total_ = 0;
        }
        unmap_all(dropped, n);
    }

    std::size_t total() {
        std::lock_guard lock(mutex_);
        return total_;
    }

    std::size_t limit() const { return limit_; }

  private:
    std::mutex mutex_;
    Regions regions_{};
    std::size_t count_ = 0;
    std::size_t total_ = 0;
    const std::size_t limit_ = compute_limit();
};

// A new mapping of `bytes` (whole pages) starting on a 2 MiB boundary, with its whole 2 MiB
// spans advised for huge pages: a few hundred faults fill it instead of one per page.
char* map_fresh(std::size_t bytes) {
    const std::size_t span = bytes + kHugePage;
    void* p = ::mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    char* const base = static_cast<char*>(p);
    const auto begin = reinterpret_cast<std::uintptr_t>(base);
    const std::size_t head = ((begin + kHugePage - 1) & ~(kHugePage - 1)) - begin;
    char* const data = base + head;
    unmap(base, head);
    unmap(data + bytes, span - head - bytes);
    // Only a hint: without transparent huge pages the region faults in page by page.
    if (const std::size_t huge = bytes & ~(kHugePage - 1); huge > 0)
        (void)::madvise(data, huge, MADV_HUGEPAGE);
    return data;
}

}  // namespace

void* acquire(std::size_t bytes) {
    // Too large to round up and align: no mapping could serve it.
    if (bytes > SIZE_MAX - kHugePage) throw std::bad_alloc();
    const std::size_t length = whole_pages(bytes);
    const Region r = Retained::instance().take(length);
    if (!r.data) return map_fresh(length);
    unmap(r.data + length, r.bytes - length);
    return r.data;
}

void release(void* data, std::size_t bytes) noexcept {
    if (!data) return;
    char* const region = static_cast<char*>(data);
    const std::size_t length = whole_pages(bytes);
    Retained& retained = Retained::instance();
#ifdef MADV_FREE
    // The pages stay mapped until the kernel needs them; writing them again costs no fault.
    if (length <= retained.limit() && ::madvise(region, length, MADV_FREE) == 0) {
        retained.keep({region, length});
        return;
    }
#endif
    unmap(region, length);
}

std::size_t retained_bytes() {
    return Retained::instance().total();
}

std::size_t retention_limit() {
    return Retained::instance().limit();
}

void release_retained() {
    Retained::instance().drop_all();
}

}  // namespace velmora::result_memory
