// Annotation scan throughput against the cost of merely touching the same bytes.
//
// Writes an EDF+C file (default 100000 one-second records: four 64-sample signals and a
// 30-sample annotation channel holding a time-keeping TAL, plus an event every tenth record),
// then reports, each as the best of several warm runs over the same map:
//   touch  summing every annotation-channel byte of every record, straight from the map;
//   scan   AnnotationIndex::build_with_progress over the same map;
// and the time from open to the end of the background scan. The goal is scan <= 3 x touch.
//
// Usage: scan_bench [records]
#include <unistd.h>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "edf_builder.hpp"
#include "velmora/reading/annotation.hpp"
#include "velmora/reading/mapped_file.hpp"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kOrdinarySignals = 4;
constexpr int kOrdinarySamples = 64;
constexpr int kAnnotationSamples = 30;
constexpr int kRuns = 7;

std::string header_bytes(std::size_t records) {
    edftest::Sig eeg;
    eeg.samples = std::to_string(kOrdinarySamples);
    edftest::Sig annotations;
    annotations.label = "EDF Annotations";
    annotations.dimension = "";
    annotations.samples = std::to_string(kAnnotationSamples);
    edftest::Edf e;
    e.recording = "Startdate X X X X";
    e.reserved = "EDF+C";
    e.num_records = std::to_string(records);
    e.signals.assign(kOrdinarySignals, eeg);
    e.signals.push_back(annotations);
    const edftest::ByteVec h = edftest::header(e);
    return {h.begin(), h.end()};
}

std::string annotation_channel(std::size_t r) {
    std::string onset = "+" + std::to_string(r);
    std::string tals = onset + "\x14\x14" + std::string(1, '\0');
    if (r % 10 == 0)
        tals += onset +
                ".5\x15"
                "0.25\x14"
                "Event\x14" +
                std::string(1, '\0');
    tals.resize(2 * kAnnotationSamples, '\0');
    return tals;
}

void write_file(const std::string& path, std::size_t records) {
    std::ofstream f(path, std::ios::binary);
    f << header_bytes(records);
    std::string ordinary(2 * kOrdinarySignals * kOrdinarySamples, '\0');
    for (std::size_t i = 0; i < ordinary.size(); ++i) ordinary[i] = static_cast<char>(i * 7);
    for (std::size_t r = 0; r < records; ++r) {
        f << ordinary;
        f << annotation_channel(r);
    }
}

template <class F>
double best_seconds(F&& run) {
    double best = 1e300;
    for (int i = 0; i < kRuns; ++i) {
        auto t0 = Clock::now();
        run();
        best = std::min(best, std::chrono::duration<double>(Clock::now() - t0).count());
    }
    return best;
}

}  // namespace

int main(int argc, char** argv) {
    const std::size_t records = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 100000;
    std::string tmpl = (std::filesystem::temp_directory_path() / "velmora-bench-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) return 1;
    const std::string path = tmpl + "/scan.edf";
    write_file(path, records);

    auto t_open = Clock::now();
    auto opened = velmora::MappedFile::open(path);
    if (!opened) {
        std::fprintf(stderr, "open failed: %s\n", velmora::message(opened.error()).c_str());
        return 1;
    }
    const velmora::FileRef& file = *opened;
    file->wait_for_annotations();
    const double open_and_scan = std::chrono::duration<double>(Clock::now() - t_open).count();

    const velmora::Bytes data = file->data();
    const auto& layout = file->layout();
    const std::size_t channel = kOrdinarySignals;
    const std::uint64_t first = file->header().header_bytes + layout.signal_offsets[channel];
    const std::uint64_t length = layout.samples_per_record[channel] * layout.bytes_per_sample;

    volatile std::uint64_t sink = 0;
    auto touch = [&] {
        std::uint64_t sum = 0;
        for (std::size_t r = 0; r < records; ++r) {
            const std::uint8_t* p = data.data() + first + r * layout.record_bytes;
            for (std::uint64_t k = 0; k < length; ++k) sum += p[k];
        }
        sink = sink + sum;
    };
    std::size_t annotations = 0;
    auto scan = [&] {
        std::atomic<std::uint64_t> progress{0};
        auto index =
            velmora::AnnotationIndex::build_with_progress(data, file->header(), layout, progress);
        if (!index || !index->warnings.empty()) std::abort();
        annotations = index->annotations.size();
    };

    touch();  // warm: pages resident and mapped before anything is timed
    const double touch_s = best_seconds(touch);
    const double scan_s = best_seconds(scan);

    std::printf("records:             %zu (%zu annotations, %.1f MB file)\n", records, annotations,
                static_cast<double>(data.size()) / 1e6);
    std::printf("touch annotations:   %.3f ms  (%.0f records/s)\n", touch_s * 1e3,
                static_cast<double>(records) / touch_s);
    std::printf("scan (build index):  %.3f ms  (%.0f records/s)\n", scan_s * 1e3,
                static_cast<double>(records) / scan_s);
    std::printf("scan / touch:        %.2fx  (goal <= 3x)\n", scan_s / touch_s);
    std::printf("open + background scan, first (cold map): %.3f ms\n", open_and_scan * 1e3);

    opened = velmora::Result<velmora::FileRef>{};
    std::filesystem::remove_all(tmpl);
    return 0;
}
