// Read throughput against the floor of writing the output: a one-hour, 64-signal, 256 Hz EDF+C
// recording (about 118 MB) with a small annotation channel, read from a warm page cache.
//
//   read_bench [runs]        (default 7; every figure is the median of the runs)
//
// Ratios are against memcpy of the same number of result bytes, measured in the same run
// because the machine is shared and absolute times drift. Two floors are shown: copying into
// destination memory that is already faulted in (the strict one), and into freshly mapped
// buffers of the result's shape, which pays the same page faults a read's fresh result does.
//
// Reads take their results from the library's result memory, which keeps freed large results
// for reuse. The headline figures are reads in a process that has read before (the results of
// the previous run were freed); "cold" figures first give every kept region back, so the read
// pays for fresh pages as a process's first read does.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "edf_builder.hpp"
#include "velmora/buffer.hpp"
#include "velmora/file.hpp"
#include "velmora/mmap.hpp"
#include "velmora/pool.hpp"

namespace {

constexpr int kSignals = 64;
constexpr int kRate = 256;
constexpr int kRecords = 3600;
constexpr int kAnnotationSamples = 60;  // 120 bytes of TALs per record

// ---- the recording, written byte by byte ------------------------------------------------

std::string header_bytes() {
    edftest::Edf e;
    e.recording = "Startdate 01-JAN-2020 X X X";
    e.reserved = "EDF+C";
    e.num_records = std::to_string(kRecords);
    e.signals.clear();
    for (int s = 0; s < kSignals; ++s) {
        edftest::Sig eeg;
        eeg.label = "EEG " + std::to_string(s);
        eeg.phys_min = "-3276.8";
        eeg.phys_max = "3276.7";
        eeg.samples = std::to_string(kRate);
        e.signals.push_back(eeg);
    }
    edftest::Sig annotations;
    annotations.label = "EDF Annotations";
    annotations.dimension = "";
    annotations.phys_min = "-3276.8";
    annotations.phys_max = "3276.7";
    annotations.samples = std::to_string(kAnnotationSamples);
    e.signals.push_back(annotations);
    const edftest::ByteVec h = edftest::header(e);
    return {h.begin(), h.end()};
}

std::string record_bytes(int r) {
    std::string rec;
    rec.reserve(kSignals * kRate * 2 + kAnnotationSamples * 2);
    std::uint32_t noise = 0x9E3779B9u * static_cast<std::uint32_t>(r + 1);
    for (int s = 0; s < kSignals; ++s) {
        for (int p = 0; p < kRate; ++p) {
            noise = noise * 1664525u + 1013904223u;
            double wave = 8000.0 * std::sin(2 * M_PI * (s + 1) * (r * kRate + p) / 2560.0);
            auto v = static_cast<std::int16_t>(wave + static_cast<int>(noise >> 22) - 512);
            rec += static_cast<char>(v & 0xFF);
            rec += static_cast<char>((v >> 8) & 0xFF);
        }
    }
    std::string tal = "+" + std::to_string(r) + "\x14\x14";
    tal += '\0';
    if (r % 60 == 0) {
        tal += "+" + std::to_string(r) + "\x15" + "0.5\x14" + "marker " + std::to_string(r / 60) +
               "\x14";
        tal += '\0';
    }
    tal.resize(kAnnotationSamples * 2, '\0');
    return rec + tal;
}

std::string write_recording(const std::filesystem::path& dir) {
    const std::string path = (dir / "bench.edf").string();
    std::ofstream f(path, std::ios::binary);
    f << header_bytes();
    for (int r = 0; r < kRecords; ++r) f << record_bytes(r);
    return path;
}

// ---- measurement ----------------------------------------------------------------------

double seconds(const std::function<void()>& body) {
    auto t0 = std::chrono::steady_clock::now();
    body();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

std::uint64_t status_kb(const char* key) {
    std::ifstream f("/proc/self/status");
    std::string line;
    while (std::getline(f, line))
        if (line.rfind(key, 0) == 0)
            return std::strtoull(line.c_str() + std::strlen(key), nullptr, 10);
    return 0;
}

// Resets the peak resident size to the current one.
bool reset_peak_rss() {
    std::ofstream f("/proc/self/clear_refs");
    f << "5";
    f.flush();
    return static_cast<bool>(f);
}

// Memory straight from the kernel, 2 MiB aligned and advised for huge pages as the library's
// fresh result memory is: the cheapest fresh destination there is.
class FreshBuffer {
  public:
    explicit FreshBuffer(std::size_t bytes) : bytes_(bytes) {
        constexpr std::size_t huge = std::size_t{2} << 20;
        void* p = ::mmap(nullptr, bytes + huge, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                         -1, 0);
        if (p == MAP_FAILED) return;
        base_ = static_cast<char*>(p);
        const auto begin = reinterpret_cast<std::uintptr_t>(base_);
        data_ = base_ + (((begin + huge - 1) & ~(huge - 1)) - begin);
        (void)::madvise(data_, bytes & ~(huge - 1), MADV_HUGEPAGE);
    }
    FreshBuffer(const FreshBuffer&) = delete;
    FreshBuffer& operator=(const FreshBuffer&) = delete;
    ~FreshBuffer() {
        if (base_) ::munmap(base_, bytes_ + (std::size_t{2} << 20));
    }
    char* data() const { return data_; }

  private:
    char* base_ = nullptr;
    char* data_ = nullptr;
    std::size_t bytes_;
};

// Keeps the optimiser from dropping a copy nobody reads.
void touch(const void* p) {
    asm volatile("" : : "g"(p) : "memory");
}

void check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "read_bench: %s\n", what);
        std::exit(1);
    }
}

}  // namespace

int main(int argc, char** argv) {
    using namespace velmora;
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;

    std::string tmpl = (std::filesystem::temp_directory_path() / "velmora-bench-XXXXXX").string();
    check(::mkdtemp(tmpl.data()) != nullptr, "cannot create a temporary directory");
    const std::filesystem::path dir = tmpl;
    const std::string path = write_recording(dir);
    const auto file_size = std::filesystem::file_size(path);

    auto opened = MappedFile::open(path);
    check(opened.has_value(), "cannot open the recording");
    EdfFile file(*opened);
    file.wait_for_annotations();
    check(file.warnings().empty(), "the recording has warnings");
    const std::vector<std::size_t> signals = file.ordinary_signal_indices();
    check(signals.size() == kSignals, "unexpected signal count");
    const double duration = file.duration();

    // Warm the page cache and the pool.
    {
        std::uint64_t sum = 0;
        for (std::uint8_t b : file.mapped()->data()) sum += b;
        touch(&sum);
        check(file.read_page(0, 1, signals, false).has_value(), "warm-up read failed");
    }

    const std::uint64_t per_signal = static_cast<std::uint64_t>(kRecords) * kRate;
    const std::size_t signal_bytes = per_signal * sizeof(double);
    const std::size_t page_bytes = signal_bytes * kSignals;

    // Peak memory of one whole-file page read, before the timed runs grow the heap; with no
    // kept result memory, as in a process's first read.
    result_memory::release_retained();
    std::uint64_t rss_before = 0, rss_peak = 0;
    const bool have_peak = reset_peak_rss();
    rss_before = status_kb("VmRSS:");
    {
        auto page = file.read_page(0, duration, signals, false);
        check(page && page->size() == kSignals && (*page)[0].size() == per_signal,
              "whole-file page read failed");
        rss_peak = status_kb("VmHWM:");
    }

    // Source of the memcpy floors: result-sized and faulted in.
    std::unique_ptr<char[]> source(new char[page_bytes]);
    std::memset(source.get(), 1, page_bytes);
    std::unique_ptr<char[]> warm_dest(new char[page_bytes]);
    std::memset(warm_dest.get(), 0, page_bytes);

    std::vector<double> t_page, t_page_cold, t_copy_warm, t_copy_fresh, t_page_into;
    // The same reads into result buffers that already exist: the read engine alone.
    std::vector<SignalProxy> proxies;
    std::vector<std::vector<double>> reused(kSignals, std::vector<double>(per_signal));
    for (std::size_t s : signals) proxies.push_back(*file.signal(s));
    std::vector<double> t_one, t_one_cold, t_one_into, t_one_copy_warm, t_one_copy_fresh;
    std::vector<double> into(per_signal);
    auto one = file.signal(signals[0]);
    check(one.has_value(), "no signal 0");

    for (int run = 0; run < runs; ++run) {
        // Cold first; its freed results are what the next read reuses.
        {
            Result<std::vector<Samples<double>>> page;
            result_memory::release_retained();
            t_page_cold.push_back(
                seconds([&] { page = file.read_page(0, duration, signals, false); }));
            check(page && (*page)[kSignals - 1].size() == per_signal, "page read failed");
        }
        {
            Result<std::vector<Samples<double>>> page;
            t_page.push_back(seconds([&] { page = file.read_page(0, duration, signals, false); }));
            check(page && (*page)[kSignals - 1].size() == per_signal, "page read failed");
        }
        t_copy_warm.push_back(seconds([&] {
            std::memcpy(warm_dest.get(), source.get(), page_bytes);
            touch(warm_dest.get());
        }));
        {
            std::vector<std::unique_ptr<FreshBuffer>> fresh(kSignals);
            t_copy_fresh.push_back(seconds([&] {
                for (int s = 0; s < kSignals; ++s) {
                    fresh[s] = std::make_unique<FreshBuffer>(signal_bytes);
                    std::memcpy(fresh[s]->data(), source.get() + s * signal_bytes, signal_bytes);
                    touch(fresh[s]->data());
                }
            }));
        }
        t_page_into.push_back(seconds([&] {
            pool::run_parallel(kSignals, [&](std::size_t s) {
                return proxies[s].read_physical(0, per_signal, reused[s]).has_value();
            });
        }));

        {
            Result<Samples<double>> whole;
            result_memory::release_retained();
            t_one_cold.push_back(seconds([&] { whole = one->read_at(0, duration); }));
            check(whole && whole->size() == per_signal, "whole-signal read failed");
        }
        {
            Result<Samples<double>> whole;
            t_one.push_back(seconds([&] { whole = one->read_at(0, duration); }));
            check(whole && whole->size() == per_signal, "whole-signal read failed");
        }
        t_one_into.push_back(seconds([&] {
            check(one->read_physical(0, per_signal, into).has_value(), "read_physical failed");
        }));
        t_one_copy_warm.push_back(seconds([&] {
            std::memcpy(warm_dest.get(), source.get(), signal_bytes);
            touch(warm_dest.get());
        }));
        {
            std::unique_ptr<FreshBuffer> fresh;
            t_one_copy_fresh.push_back(seconds([&] {
                fresh = std::make_unique<FreshBuffer>(signal_bytes);
                std::memcpy(fresh->data(), source.get(), signal_bytes);
                touch(fresh->data());
            }));
        }
    }

    const double page = median(t_page), page_cold = median(t_page_cold),
                 copy_warm = median(t_copy_warm), copy_fresh = median(t_copy_fresh),
                 page_into = median(t_page_into);
    const double whole = median(t_one), whole_cold = median(t_one_cold),
                 whole_into = median(t_one_into), one_warm = median(t_one_copy_warm),
                 one_fresh = median(t_one_copy_fresh);
    const double mb = 1024.0 * 1024.0;

    std::printf(
        "recording: %d signals x %d Hz x %d s, EDF+C, %.1f MB; %zu pool workers; "
        "median of %d runs\n",
        kSignals, kRate, kRecords, static_cast<double>(file_size) / mb, pool::worker_count(), runs);
    auto row = [](const char* what, double t) { std::printf("  %-40s %9.3f ms\n", what, t * 1e3); };
    auto ratio = [](const char* what, double r, const char* goal) {
        std::printf("  %-40s %9.2fx  %s\n", what, r, goal);
    };
    std::printf("\nwhole-duration page read, all %d signals (%.1f MB of doubles)\n", kSignals,
                page_bytes / mb);
    row("read_page", page);
    row("read_page, cold (no kept result memory)", page_cold);
    row("the same reads into existing buffers", page_into);
    row("memcpy of the result bytes, warm dest.", copy_warm);
    row("memcpy into fresh per-signal memory", copy_fresh);
    ratio("RATIO read_page / memcpy warm", page / copy_warm, "(goal <= 2.0x)");
    ratio("ratio cold read_page / memcpy warm", page_cold / copy_warm, "");
    ratio("ratio cold read_page / memcpy fresh", page_cold / copy_fresh, "");
    ratio("ratio reads into buffers / memcpy warm", page_into / copy_warm, "");

    std::printf("\nsingle whole-signal read (%.1f MB of doubles)\n", signal_bytes / mb);
    row("read_physical into an existing buffer", whole_into);
    row("read_at (allocates its result)", whole);
    row("read_at, cold (no kept result memory)", whole_cold);
    row("memcpy of the result bytes, warm dest.", one_warm);
    row("memcpy into fresh memory", one_fresh);
    ratio("RATIO read_physical / memcpy warm", whole_into / one_warm, "(goal <= 2.5x)");
    ratio("RATIO read_at / memcpy warm", whole / one_warm, "(goal <= 2.5x)");
    ratio("ratio cold read_at / memcpy warm", whole_cold / one_warm, "");
    ratio("ratio cold read_at / memcpy fresh", whole_cold / one_fresh, "");

    std::printf("\npeak memory of one whole-file page read\n");
    if (have_peak && rss_peak >= rss_before) {
        const double growth = static_cast<double>(rss_peak - rss_before) * 1024.0;
        // The map was faulted in by the warm-up, so the file's pages are already in the
        // baseline: all growth is the read's own memory.
        std::printf(
            "  RSS growth %.1f MB for %.1f MB of results (file of %.1f MB resident "
            "before)\n",
            growth / mb, page_bytes / mb, static_cast<double>(file_size) / mb);
        ratio("RATIO RSS growth / result", growth / static_cast<double>(page_bytes),
              "(goal <= 1.2x)");
    } else {
        std::printf("  unavailable (/proc/self/clear_refs not writable)\n");
    }

    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return 0;
}
