// Annotations and the index the background scan builds from the TALs of every record.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "velmora/base/error.hpp"
#include "velmora/format/header.hpp"
#include "velmora/format/record.hpp"
#include "velmora/format/tal.hpp"

namespace velmora {

// Onsets of the data records in seconds from the first record's. A scan lists them one by one;
// records evenly spaced by construction get k * record_duration computed on demand instead, so
// a header declaring a hundred million records costs nothing to open.
//
// Thread rules: a value; const calls from any number of threads at once (it caches nothing).
class RecordOnsets {
  public:
    RecordOnsets() = default;
    explicit RecordOnsets(std::vector<double> listed) : listed_(std::move(listed)) {}
    // k * record_duration (k converted to double, then multiplied) for k in [0, count).
    static RecordOnsets uniform(std::uint64_t count, double record_duration);

    std::uint64_t size() const { return uniform_ ? count_ : listed_.size(); }
    bool empty() const { return size() == 0; }
    double operator[](std::uint64_t k) const {
        return uniform_ ? static_cast<double>(k) * duration_ : listed_[k];
    }
    // The first k for which keep(onset k) is false; the onsets must be partitioned by keep.
    template <class Keep>
    std::uint64_t partition_point(Keep keep) const {
        if (!uniform_)
            return static_cast<std::uint64_t>(std::ranges::partition_point(listed_, keep) -
                                              listed_.begin());
        std::uint64_t lo = 0, hi = count_;
        while (lo < hi) {
            const std::uint64_t mid = lo + (hi - lo) / 2;
            if (keep((*this)[mid]))
                lo = mid + 1;
            else
                hi = mid;
        }
        return lo;
    }
    std::vector<double> to_vector() const;
    // The scan's own list while it builds it (empty for uniform onsets).
    std::vector<double>& listed() { return listed_; }
    const std::vector<double>& listed() const { return listed_; }

  private:
    std::vector<double> listed_;
    bool uniform_ = false;
    std::uint64_t count_ = 0;
    double duration_ = 0;
};

// Thread rules: built by one thread, then published and never changed: any number of threads
// may read it at once.
struct AnnotationIndex {
    std::vector<Annotation> annotations;  // sorted by onset, stable
    RecordOnsets record_onsets;           // rebased to the first record
    // The first record's own time-keeping onset, seconds after the header's start time (0
    // without one): the sub-second part of the start, which the rebasing takes out.
    double first_onset = 0;
    std::vector<std::string> warnings;

    // Scans records 0 .. num_records-1; stores r + 1 into progress after each record. The file
    // may shrink under the scan: records whose bytes have vanished end it like a truncated
    // file, with the size that size_now reports (by default, what the map still holds).
    static Result<AnnotationIndex> build_with_progress(
        Bytes file, const EdfHeader& header, const RecordLayout& layout,
        std::atomic<std::uint64_t>& progress,
        const std::function<std::uint64_t()>& size_now = nullptr);

    // The index of a file without annotation channels: k * record_duration onsets.
    static AnnotationIndex plain(std::uint64_t num_records, double record_duration);
};

// A scan keeps this many warnings in full; past it, it counts them and ends with one warning
// saying how many were left out, so that a file with a fault in every record cannot exhaust
// memory through its warnings.
inline constexpr std::size_t kMaxScanWarnings = 10000;

// Whether the file has anything to scan: an annotation channel, and records that occupy bytes.
// Records of zero bytes (every signal with zero samples) cannot hold a single TAL, however many
// the header declares, so such a file gets the plain index at once instead of a scan that would
// only pile up one warning per record of nothing.
bool has_annotation_bytes(const EdfHeader& header, const RecordLayout& layout);

// Records that lie wholly inside a file of `file_size` bytes, at most the header's count (the
// count itself when records take no bytes).
std::uint64_t records_in_file(std::uint64_t file_size, const EdfHeader& header,
                              const RecordLayout& layout);

}  // namespace velmora
