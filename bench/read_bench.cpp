// Read throughput against the floor of writing the output: a one-hour, 64-signal, 256 Hz EDF+C
// recording (about 118 MB) with a small annotation channel, and its BDF+C twin (24-bit samples,
// about 177 MB), read from a warm page cache.
//
//   read_bench [runs]        (default 7; every figure is the median of the runs)
//
// Ratios are against memcpy of the same number of result bytes, measured in the same run
// because the machine is shared and absolute times drift. Reads that allocate their results
// (read_page, read_at) get fresh memory, as results are returned to the system when freed: their
// floor is a memcpy into fresh mappings of the result's shape (2 MiB aligned, advised for huge
// pages, faulted in by the copy), done serially and on the read's pool. Reads into buffers that
// already exist (read_physical) are held against a memcpy into memory already faulted in.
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
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "edf_builder.hpp"
#include "velmora/facade/file.hpp"
#include "velmora/reading/mapped_file.hpp"
#include "velmora/runtime/pool.hpp"
#include "velmora/runtime/samples.hpp"

namespace {

constexpr int kSignals = 64;
constexpr int kRate = 256;
constexpr int kRecords = 3600;
constexpr int kAnnotationSamples = 60;  // 120 bytes of TALs per record

// ---- the recording, written byte by byte ------------------------------------------------

std::string header_bytes(bool bdf) {
    edftest::Edf e;
    e.bdf = bdf;
    e.recording = "Startdate 01-JAN-2020 X X X";
    e.reserved = bdf ? "BDF+C" : "EDF+C";
    e.num_records = std::to_string(kRecords);
    e.signals.clear();
    for (int s = 0; s < kSignals; ++s) {
        edftest::Sig eeg;
        eeg.label = "EEG " + std::to_string(s);
        eeg.phys_min = "-3276.8";
        eeg.phys_max = "3276.7";
        if (bdf) {
            eeg.dig_min = "-8388608";
            eeg.dig_max = "8388607";
        }
        eeg.samples = std::to_string(kRate);
        e.signals.push_back(eeg);
    }
    edftest::Sig annotations;
    annotations.label = bdf ? "BDF Annotations" : "EDF Annotations";
    annotations.dimension = "";
    annotations.phys_min = "-3276.8";
    annotations.phys_max = "3276.7";
    if (bdf) {
        annotations.dig_min = "-8388608";
        annotations.dig_max = "8388607";
    }
    annotations.samples = std::to_string(kAnnotationSamples);
    e.signals.push_back(annotations);
    const edftest::ByteVec h = edftest::header(e);
    return {h.begin(), h.end()};
}

// Samples of the BDF twin are the EDF ones times 256, so that all 24 bits vary.
std::string record_bytes(int r, bool bdf) {
    const int width = bdf ? 3 : 2;
    std::string rec;
    rec.reserve((kSignals * kRate + kAnnotationSamples) * width);
    std::uint32_t noise = 0x9E3779B9u * static_cast<std::uint32_t>(r + 1);
    for (int s = 0; s < kSignals; ++s) {
        for (int p = 0; p < kRate; ++p) {
            noise = noise * 1664525u + 1013904223u;
            double wave = 8000.0 * std::sin(2 * M_PI * (s + 1) * (r * kRate + p) / 2560.0);
            const std::int32_t v =
                static_cast<std::int16_t>(wave + static_cast<int>(noise >> 22) - 512) *
                (bdf ? 256 : 1);
            for (int b = 0; b < width; ++b) rec += static_cast<char>((v >> (8 * b)) & 0xFF);
        }
    }
    std::string tal = "+" + std::to_string(r) + "\x14\x14";
    tal += '\0';
    if (r % 60 == 0) {
        tal += "+" + std::to_string(r) + "\x15" + "0.5\x14" + "marker " + std::to_string(r / 60) +
               "\x14";
        tal += '\0';
    }
    tal.resize(kAnnotationSamples * width, '\0');
    return rec + tal;
}

std::string write_recording(const std::filesystem::path& dir, bool bdf) {
    const std::string path = (dir / (bdf ? "bench.bdf" : "bench.edf")).string();
    std::ofstream f(path, std::ios::binary);
    f << header_bytes(bdf);
    for (int r = 0; r < kRecords; ++r) f << record_bytes(r, bdf);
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

// An open recording, its page cache and the pool warmed, with one proxy per ordinary signal.
struct Recording {
    explicit Recording(const std::string& path) : file(open(path)) {
        file.wait_for_annotations();
        check(file.warnings().empty(), "the recording has warnings");
        signals = file.ordinary_signal_indices();
        check(signals.size() == kSignals, "unexpected signal count");
        duration = file.duration();
        std::uint64_t sum = 0;
        for (std::uint8_t b : file.mapped()->data()) sum += b;
        touch(&sum);
        check(file.read_page(0, 1, signals, false).has_value(), "warm-up read failed");
        for (std::size_t s : signals) proxies.push_back(*file.signal(s));
    }

    static velmora::EdfFile open(const std::string& path) {
        auto opened = velmora::MappedFile::open(path);
        check(opened.has_value(), "cannot open the recording");
        return velmora::EdfFile(*opened);
    }

    velmora::EdfFile file;
    std::vector<std::size_t> signals;
    std::vector<velmora::SignalProxy> proxies;
    double duration = 0;
};

// Medians of one recording's reads.
struct Reads {
    std::vector<double> page, page_into, one_at, one_into;
};

constexpr std::uint64_t kPerSignal = static_cast<std::uint64_t>(kRecords) * kRate;

void time_reads(Recording& rec, Reads& t, std::vector<std::vector<double>>& buffers) {
    using namespace velmora;
    {
        Result<std::vector<Samples<double>>> page;
        t.page.push_back(
            seconds([&] { page = rec.file.read_page(0, rec.duration, rec.signals, false); }));
        check(page && (*page)[kSignals - 1].size() == kPerSignal, "page read failed");
    }
    t.page_into.push_back(seconds([&] {
        pool::run_parallel(kSignals, [&](std::size_t s) {
            return rec.proxies[s].read_physical(0, kPerSignal, buffers[s]).has_value();
        });
    }));
    {
        Result<Samples<double>> whole;
        t.one_at.push_back(seconds([&] { whole = rec.proxies[0].read_at(0, rec.duration); }));
        check(whole && whole->size() == kPerSignal, "whole-signal read failed");
    }
    t.one_into.push_back(seconds([&] {
        check(rec.proxies[0].read_physical(0, kPerSignal, buffers[0]).has_value(),
              "read_physical failed");
    }));
}

}  // namespace

int main(int argc, char** argv) {
    using namespace velmora;
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;

    std::string tmpl = (std::filesystem::temp_directory_path() / "velmora-bench-XXXXXX").string();
    check(::mkdtemp(tmpl.data()) != nullptr, "cannot create a temporary directory");
    const std::filesystem::path dir = tmpl;
    const std::string edf_path = write_recording(dir, false);
    const std::string bdf_path = write_recording(dir, true);
    Recording edf(edf_path), bdf(bdf_path);

    const std::size_t signal_bytes = kPerSignal * sizeof(double);
    const std::size_t page_bytes = signal_bytes * kSignals;

    // Peak memory of one whole-file page read, before the timed runs grow the heap, and the
    // resident size once its results are freed.
    const bool have_peak = reset_peak_rss();
    const std::uint64_t rss_before = status_kb("VmRSS:");
    std::uint64_t rss_peak = 0;
    {
        auto page = edf.file.read_page(0, edf.duration, edf.signals, false);
        check(page && page->size() == kSignals && (*page)[0].size() == kPerSignal,
              "whole-file page read failed");
        rss_peak = status_kb("VmHWM:");
    }
    const std::uint64_t rss_after = status_kb("VmRSS:");

    // Source of the memcpy floors: result-sized and faulted in.
    std::unique_ptr<char[]> source(new char[page_bytes]);
    std::memset(source.get(), 1, page_bytes);
    std::unique_ptr<char[]> warm_dest(new char[page_bytes]);
    std::memset(warm_dest.get(), 0, page_bytes);
    // Result buffers that already exist, for the reads into them.
    std::vector<std::vector<double>> buffers(kSignals, std::vector<double>(kPerSignal));

    Reads edf_reads, bdf_reads;
    std::vector<double> copy_warm, copy_fresh, copy_fresh_pool, one_warm, one_fresh;
    for (int run = 0; run < runs; ++run) {
        time_reads(edf, edf_reads, buffers);
        time_reads(bdf, bdf_reads, buffers);
        copy_warm.push_back(seconds([&] {
            std::memcpy(warm_dest.get(), source.get(), page_bytes);
            touch(warm_dest.get());
        }));
        {
            std::vector<std::unique_ptr<FreshBuffer>> fresh(kSignals);
            copy_fresh.push_back(seconds([&] {
                for (int s = 0; s < kSignals; ++s) {
                    fresh[s] = std::make_unique<FreshBuffer>(signal_bytes);
                    std::memcpy(fresh[s]->data(), source.get() + s * signal_bytes, signal_bytes);
                    touch(fresh[s]->data());
                }
            }));
        }
        {
            std::vector<std::unique_ptr<FreshBuffer>> fresh(kSignals);
            copy_fresh_pool.push_back(seconds([&] {
                pool::run_parallel(kSignals, [&](std::size_t s) {
                    fresh[s] = std::make_unique<FreshBuffer>(signal_bytes);
                    std::memcpy(fresh[s]->data(), source.get() + s * signal_bytes, signal_bytes);
                    touch(fresh[s]->data());
                    return true;
                });
            }));
        }
        one_warm.push_back(seconds([&] {
            std::memcpy(warm_dest.get(), source.get(), signal_bytes);
            touch(warm_dest.get());
        }));
        {
            std::unique_ptr<FreshBuffer> fresh;
            one_fresh.push_back(seconds([&] {
                fresh = std::make_unique<FreshBuffer>(signal_bytes);
                std::memcpy(fresh->data(), source.get(), signal_bytes);
                touch(fresh->data());
            }));
        }
    }

    const double warm = median(copy_warm), fresh = median(copy_fresh),
                 fresh_pool = median(copy_fresh_pool), warm1 = median(one_warm),
                 fresh1 = median(one_fresh);
    const double mb = 1024.0 * 1024.0;

    std::printf(
        "recording: %d signals x %d Hz x %d s, EDF+C %.1f MB and its BDF+C twin %.1f MB; "
        "%zu pool workers; median of %d runs\n",
        kSignals, kRate, kRecords, static_cast<double>(std::filesystem::file_size(edf_path)) / mb,
        static_cast<double>(std::filesystem::file_size(bdf_path)) / mb, pool::worker_count(), runs);
    auto row = [](const char* what, double t) { std::printf("  %-44s %9.3f ms\n", what, t * 1e3); };
    auto ratio = [](const char* what, double r, const char* goal) {
        std::printf("  %-44s %9.2fx  %s\n", what, r, goal);
    };

    std::printf("\nwhole-duration page read, all %d signals (%.1f MB of doubles)\n", kSignals,
                page_bytes / mb);
    row("memcpy into fresh per-signal memory", fresh);
    row("the same memcpys on the read's pool", fresh_pool);
    row("memcpy into warm memory", warm);
    for (const auto& [name, reads] : {std::pair{"EDF", &edf_reads}, std::pair{"BDF", &bdf_reads}}) {
        const double page = median(reads->page), into = median(reads->page_into);
        std::printf(" %s\n", name);
        row("read_page (fresh results)", page);
        row("read_physical into existing buffers, on the pool", into);
        ratio("RATIO read_page / memcpy fresh", page / fresh, "(goal <= 1.0x)");
        ratio("ratio read_page / memcpy fresh on the pool", page / fresh_pool, "");
        ratio("ratio reads into buffers / memcpy warm", into / warm, "");
    }

    std::printf("\nsingle whole-signal read (%.1f MB of doubles)\n", signal_bytes / mb);
    row("memcpy into fresh memory", fresh1);
    row("memcpy into warm memory", warm1);
    for (const auto& [name, reads] : {std::pair{"EDF", &edf_reads}, std::pair{"BDF", &bdf_reads}}) {
        const double at = median(reads->one_at), into = median(reads->one_into);
        std::printf(" %s\n", name);
        row("read_at (fresh result)", at);
        row("read_physical into an existing buffer", into);
        ratio("ratio read_at / memcpy fresh", at / fresh1, "");
        ratio("RATIO read_physical / memcpy warm", into / warm1, "(goal <= 2.5x)");
    }
    ratio("ratio BDF / EDF read_physical", median(bdf_reads.one_into) / median(edf_reads.one_into),
          "(BDF has 1.5x the sample bytes)");

    // Where splitting one signal's read across the pool starts to pay: the same read into a
    // warm buffer, whole on this thread and split, taken in turn.
    const std::uint64_t default_from = pool::parallel_from();
    std::printf(
        "\none signal read into a warm buffer, whole or split across the pool (split by "
        "default from %llu samples, when the load average is below the CPUs: now %s)\n",
        static_cast<unsigned long long>(default_from), pool::cpus_to_spare() ? "below" : "above");
    for (std::uint64_t n :
         {std::uint64_t{8192}, std::uint64_t{16384}, std::uint64_t{32768}, std::uint64_t{65536},
          std::uint64_t{131072}, std::uint64_t{262144}, std::uint64_t{524288}, kPerSignal}) {
        std::vector<double> whole, split;
        const int reps = std::max(9, static_cast<int>(runs * (1u << 22) / (n * 4)));
        for (int k = 0; k < reps; ++k) {
            for (bool divide : {false, true}) {
                pool::set_parallel_from(divide ? 0 : UINT64_MAX, divide);
                (divide ? split : whole).push_back(seconds([&] {
                    check(edf.proxies[1]
                              .read_physical(0, n, std::span(buffers[1]).first(n))
                              .has_value(),
                          "read_physical failed");
                }));
            }
        }
        std::printf("  %8llu samples: whole %9.1f us, split %9.1f us, split/whole %5.2f\n",
                    static_cast<unsigned long long>(n), median(whole) * 1e6, median(split) * 1e6,
                    median(split) / median(whole));
    }
    pool::set_parallel_from(default_from);

    std::printf("\nmemory of one whole-file EDF page read\n");
    if (have_peak && rss_peak >= rss_before) {
        // The map was faulted in by the warm-up, so the file's pages are already in the
        // baseline: all growth is the read's own memory.
        const double growth = static_cast<double>(rss_peak - rss_before) * 1024.0;
        std::printf("  RSS growth %.1f MB for %.1f MB of results\n", growth / mb, page_bytes / mb);
        ratio("RATIO RSS growth / result", growth / static_cast<double>(page_bytes),
              "(goal <= 1.2x)");
    } else {
        std::printf("  peak unavailable (/proc/self/clear_refs not writable)\n");
    }
    const double kept = (static_cast<double>(rss_after) - static_cast<double>(rss_before)) * 1024.0;
    std::printf("  RSS once the results are freed: %+.1f MB against before the read\n", kept / mb);

    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return 0;
}
