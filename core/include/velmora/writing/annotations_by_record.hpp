// Annotations sorted into the records of a file being written: the per-record lists that the
// writer's bulk calls take.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "velmora/format/tal.hpp"

namespace velmora {

// The record an onset falls into among `records` of `record_duration` seconds, clamped.
std::uint64_t record_for_onset(double onset, double record_duration, std::uint64_t records);

// Annotations sorted into the records that hold their onsets (clamped to the first and last),
// in their given order within a record: the lists that EdfWriter::write_records takes.
// Thread rules: one owner.
class AnnotationsByRecord {
  public:
    AnnotationsByRecord(std::span<const Annotation> annotations, double record_duration,
                        std::uint64_t records);
    // Records at the given onsets (ascending, one per record, a file with gaps): an annotation
    // goes to the last record that begins at or before its onset, or to the first.
    AnnotationsByRecord(std::span<const Annotation> annotations, std::span<const double> onsets);
    // The lists of records [first, first + count), one per record, into `lists`; they stay
    // valid while this object lives. Calls must come in record order.
    void lists(std::uint64_t first, std::uint64_t count,
               std::vector<std::span<const Annotation>>& lists);

    // The bytes of the fullest record's annotation channel as the writer encodes it, with
    // `start_offset` added to every onset: its time-keeping TAL (at onset(r)) and its
    // annotations. The channels of records without annotations grow with their onset only, so
    // the last record stands for them. Does not change the position of lists().
    template <class Onset>
    std::uint64_t fullest_channel(std::uint64_t records, Onset onset, double start_offset) const;

    // The first record whose channel needs more than `budget` bytes, and what it needs.
    template <class Onset>
    std::optional<std::pair<std::uint64_t, std::uint64_t>> first_overflow(
        std::uint64_t records, Onset onset, double start_offset, std::uint64_t budget) const;

  private:
    template <class Onset, class Visit>
    void each_channel(std::uint64_t records, Onset onset, double start_offset, Visit visit) const;
    void sort(std::span<const Annotation> annotations, std::vector<std::uint64_t> records);
    static std::uint64_t channel_bytes(double timekeeping, std::span<const Annotation> list);

    std::vector<Annotation> sorted_;
    std::vector<std::uint64_t> records_;  // the record of each of sorted_
    std::size_t next_ = 0;
};

// Visits (record, channel bytes) of every record with annotations, in record order, then the
// last record's time-keeping TAL alone (the channels of records without annotations grow with
// their onset only, so the last stands for them).
template <class Onset, class Visit>
void AnnotationsByRecord::each_channel(std::uint64_t records, Onset onset, double start_offset,
                                       Visit visit) const {
    if (records == 0) return;
    std::vector<Annotation> shifted;
    for (std::size_t k = 0; k < sorted_.size();) {
        const std::uint64_t r = records_[k];
        shifted.clear();
        for (; k < sorted_.size() && records_[k] == r; ++k) {
            shifted.push_back(sorted_[k]);
            shifted.back().onset += start_offset;
        }
        visit(r, channel_bytes(onset(r) + start_offset, shifted));
    }
    visit(records - 1, channel_bytes(onset(records - 1) + start_offset, {}));
}

template <class Onset>
std::uint64_t AnnotationsByRecord::fullest_channel(std::uint64_t records, Onset onset,
                                                   double start_offset) const {
    std::uint64_t fullest = 0;
    each_channel(records, onset, start_offset,
                 [&](std::uint64_t, std::uint64_t bytes) { fullest = std::max(fullest, bytes); });
    return fullest;
}

template <class Onset>
std::optional<std::pair<std::uint64_t, std::uint64_t>> AnnotationsByRecord::first_overflow(
    std::uint64_t records, Onset onset, double start_offset, std::uint64_t budget) const {
    std::optional<std::pair<std::uint64_t, std::uint64_t>> first;
    each_channel(records, onset, start_offset, [&](std::uint64_t r, std::uint64_t bytes) {
        if (bytes > budget && (!first || r < first->first)) first = std::pair{r, bytes};
    });
    return first;
}

}  // namespace velmora
