#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <limits>
#include <new>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "velmora/runtime/samples.hpp"

using namespace velmora;

#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23  // Linux 5.14
#endif

namespace {

constexpr std::size_t kMiB = std::size_t{1} << 20;
constexpr std::size_t kMapped = result_memory::kMappedFrom;

std::size_t page() {
    return static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// Whether any page of [p, p + bytes) is mapped: mincore fails with ENOMEM on unmapped ranges.
bool mapped(const void* p, std::size_t bytes) {
    const auto begin = reinterpret_cast<std::uintptr_t>(p) & ~(page() - 1);
    std::vector<unsigned char> pages((bytes + page() - 1) / page() + 1);
    const std::size_t length = reinterpret_cast<std::uintptr_t>(p) + bytes - begin;
    return ::mincore(reinterpret_cast<void*>(begin), length, pages.data()) == 0 || errno != ENOMEM;
}

// The VmFlags of the mapping holding `p`, from /proc/self/smaps; empty when not found.
std::string vm_flags(const void* p) {
    std::ifstream smaps("/proc/self/smaps");
    const auto at = reinterpret_cast<std::uintptr_t>(p);
    bool inside = false;
    for (std::string line; std::getline(smaps, line);) {
        std::uintptr_t lo = 0, hi = 0;
        char dash = 0;
        std::istringstream head(line);
        if (head >> std::hex >> lo >> dash >> hi && dash == '-') inside = lo <= at && at < hi;
        if (inside && line.rfind("VmFlags:", 0) == 0) return line;
    }
    return {};
}

bool has_huge_page_advice(const void* p) {
    return vm_flags(p).find(" hg") != std::string::npos;
}

// Fills v with a pattern of `seed` and checks it back.
bool pattern_holds(Samples<std::uint32_t>& v, std::uint32_t seed) {
    for (std::size_t i = 0; i < v.size(); ++i)
        v[i] = seed * 2654435761u + static_cast<std::uint32_t>(i);
    for (std::size_t i = 0; i < v.size(); ++i)
        if (v[i] != seed * 2654435761u + static_cast<std::uint32_t>(i)) return false;
    return true;
}

template <class T>
bool all_zero(const Samples<T>& v) {
    return std::all_of(v.begin(), v.end(), [](T x) { return x == T{}; });
}

}  // namespace

// Large results get a 2 MiB-aligned mapping of their own, advised for huge pages and unmapped
// when freed; smaller ones come from the heap.
TEST(ResultMemory, LargeResultsAreMappedAlignedAndAdvisedSmallOnesUseTheHeap) {
    if (vm_flags(&kMiB).empty()) GTEST_SKIP() << "no /proc/self/smaps";
    const bool thp = std::filesystem::exists("/sys/kernel/mm/transparent_hugepage");
    struct Case {
        std::size_t bytes;
        bool large;
    };
    for (const Case c : {Case{kMapped - sizeof(double), false}, Case{kMapped, true},
                         Case{6 * kMiB + 8, true}, Case{8000, false}}) {
        SCOPED_TRACE(c.bytes);
        const double* data = nullptr;
        {
            Samples<double> v(c.bytes / sizeof(double));
            data = v.data();
            const bool aligned = reinterpret_cast<std::uintptr_t>(data) % (2 * kMiB) == 0;
            if (c.large) {
                EXPECT_TRUE(aligned);
            }
            if (thp || !c.large) {
                EXPECT_EQ(has_huge_page_advice(data), c.large);
            }
            EXPECT_TRUE(all_zero(v));
        }
        if (c.large) {
            EXPECT_FALSE(mapped(data, c.bytes));
        }
    }
}

// Faulting memory in before threads write it changes no byte, whatever the span's alignment;
// fresh memory comes out zero, and resident where the kernel can populate.
TEST(ResultMemory, FaultingInForWritingKeepsEveryByte) {
    std::vector<std::byte> warm(3 * page() + 123);
    for (std::size_t i = 0; i < warm.size(); ++i) warm[i] = static_cast<std::byte>(i * 7 + 1);
    const std::vector<std::byte> before = warm;
    const std::pair<std::size_t, std::size_t> spans[] = {
        {0, warm.size()}, {1, 2 * page()}, {page() - 1, page() + 2}, {5, 3}, {0, 0}};
    for (auto [from, length] : spans)
        result_memory::fault_in_for_writing(std::span(warm).subspan(from, length));
    EXPECT_EQ(warm, before);

    const std::size_t bytes = 4 * page();
    void* fresh =
        ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(fresh, MAP_FAILED);
    result_memory::fault_in_for_writing({static_cast<std::byte*>(fresh), bytes});
    std::vector<unsigned char> resident(bytes / page());
    ASSERT_EQ(::mincore(fresh, bytes, resident.data()), 0);
    // Kernels before Linux 5.14 refuse to populate: the pages then fault in when written.
    const bool populates = ::madvise(fresh, page(), MADV_POPULATE_WRITE) == 0;
    if (populates) {
        EXPECT_TRUE(
            std::all_of(resident.begin(), resident.end(), [](unsigned char r) { return r & 1; }));
    }
    const auto* b = static_cast<const std::byte*>(fresh);
    EXPECT_TRUE(std::all_of(b, b + bytes, [](std::byte x) { return x == std::byte{0}; }));
    ::munmap(fresh, bytes);
}

// Sized construction and growth write zeros wherever the memory held something before.
TEST(ResultMemory, SizedConstructionAndResizeGiveZeros) {
    for (const std::size_t n : {std::size_t{1000}, kMapped / sizeof(std::uint32_t) + 5}) {
        SCOPED_TRACE(n);
        for (int round = 0; round < 2; ++round) {  // the second may get the first one's heap block
            Samples<std::uint32_t> v(n);
            EXPECT_TRUE(all_zero(v));
            std::fill(v.begin(), v.end(), 0xFFFFFFFFu);
        }
        Samples<std::uint32_t> v(n);
        std::fill(v.begin(), v.end(), 7u);
        v.resize(n / 2);
        v.resize(n);
        EXPECT_EQ(v[n / 2 - 1], 7u);
        EXPECT_TRUE(std::all_of(v.begin() + n / 2, v.end(), [](auto x) { return x == 0; }));
    }
}

// An uninitialised result is fully usable, and only its own construction skips the zeros:
// growing it, or a copy of it, value-initialises as usual.
TEST(ResultMemory, UninitializedFactoryAffectsOnlyItsOwnConstruction) {
    for (const std::size_t n : {std::size_t{0}, std::size_t{1000}, kMapped / sizeof(double) + 3}) {
        SCOPED_TRACE(n);
        Samples<double> v = uninitialized_samples<double>(n);
        ASSERT_EQ(v.size(), n);
        if (ResultAllocator<double>::mapped(n)) {
            EXPECT_EQ(reinterpret_cast<std::uintptr_t>(v.data()) % (2 * kMiB), 0u);
        }
        std::fill(v.begin(), v.end(), 2.5);
        v.resize(n / 2);  // regrowth within the capacity: the old values are still there
        v.resize(n);
        EXPECT_TRUE(std::all_of(v.begin(), v.begin() + n / 2, [](double x) { return x == 2.5; }));
        EXPECT_TRUE(std::all_of(v.begin() + n / 2, v.end(), [](double x) { return x == 0.0; }));

        Samples<double> copy = v;
        copy.resize(n / 4);
        copy.resize(n);
        EXPECT_TRUE(std::all_of(copy.begin() + n / 4, copy.end(), [](double x) { return x == 0; }));
    }
}

TEST(ResultMemory, AbsurdSizesThrowBadAlloc) {
    ResultAllocator<double> doubles;
    EXPECT_THROW((void)doubles.allocate(std::numeric_limits<std::size_t>::max()), std::bad_alloc);
    EXPECT_THROW((void)doubles.allocate(std::numeric_limits<std::size_t>::max() / 8),
                 std::bad_alloc);
    ResultAllocator<std::byte> bytes;
    EXPECT_THROW((void)bytes.allocate(std::numeric_limits<std::size_t>::max() / 2), std::bad_alloc);
    // Beyond any address space, yet within the vector's size limit.
    EXPECT_THROW((void)Samples<double>(std::size_t{1} << 50), std::bad_alloc);
    EXPECT_THROW((void)uninitialized_samples<double>(std::size_t{1} << 50), std::bad_alloc);
}

TEST(ResultMemory, ConcurrentResultsNeverShareMemory) {
    std::atomic<bool> ok{true};
    std::vector<std::thread> threads;
    for (std::uint32_t t = 0; t < 4; ++t) {
        threads.emplace_back([t, &ok] {
            for (std::uint32_t i = 0; i < 40 && ok.load(); ++i) {
                const std::size_t mib = 4 + (t + i) % 3;
                Samples<std::uint32_t> v(mib * kMiB / sizeof(std::uint32_t));
                Samples<std::uint32_t> w = uninitialized_samples<std::uint32_t>(v.size());
                if (!pattern_holds(v, t * 1000 + i) || !pattern_holds(w, t * 1000 + i + 500))
                    ok.store(false);
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_TRUE(ok.load());
}
