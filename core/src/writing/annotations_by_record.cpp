/*
 * Assigns each annotation to the data record its onset falls in and keeps the annotations grouped
 * by record, so a writer can fetch the list for each record of a run. Both constructors compute
 * one record number per annotation, either by dividing by a fixed record duration or by searching
 * the records' onsets. They hand those numbers to sort, which orders the annotations by record.
 * lists then hands out spans into that sorted copy through a cursor that only moves forward, so
 * ranges have to be asked for in increasing record order.
 */
#include "velmora/writing/annotations_by_record.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>

#include "velmora/base/arith.hpp"

namespace velmora {

// Rounds onset / record_duration down and clamps the result into [0, records - 1]. With duration 2
// and 3 records, onset 5 gives record 2, onset 9 also gives 2, and a negative onset gives 0. No
// records gives 0, which keeps records - 1 from wrapping around.
std::uint64_t record_for_onset(double onset, double record_duration, std::uint64_t records) {
    if (records == 0) return 0;
    const std::int64_t k = saturating_i64(std::floor(onset / record_duration));
    if (k <= 0) return 0;
    return std::min(static_cast<std::uint64_t>(k), records - 1);
}

AnnotationsByRecord::AnnotationsByRecord(std::span<const Annotation> annotations,
                                         double record_duration, std::uint64_t records) {
    std::vector<std::uint64_t> of(annotations.size());
    for (std::size_t k = 0; k < annotations.size(); ++k)
        of[k] = record_for_onset(annotations[k].onset, record_duration, records);
    sort(annotations, std::move(of));
}

AnnotationsByRecord::AnnotationsByRecord(std::span<const Annotation> annotations,
                                         std::span<const double> onsets) {
    std::vector<std::uint64_t> of(annotations.size());
    for (std::size_t k = 0; k < annotations.size(); ++k) {
        const double t = annotations[k].onset;
        // The record is the last one whose onset is at or before t. With onsets {0, 1, 2} and t =
        // 1.5, upper_bound stops at index 2, giving record 1; a t before every onset goes to
        // record 0.
        const auto after = std::ranges::upper_bound(onsets, t);
        of[k] =
            after == onsets.begin() ? 0 : static_cast<std::uint64_t>(after - onsets.begin()) - 1;
    }
    sort(annotations, std::move(of));
}

void AnnotationsByRecord::sort(std::span<const Annotation> annotations,
                               std::vector<std::uint64_t> records) {
    std::vector<std::pair<std::uint64_t, std::size_t>> order(annotations.size());
    for (std::size_t k = 0; k < annotations.size(); ++k) order[k] = {records[k], k};
    // A stable sort, so annotations of one record keep the order they were given in.
    std::ranges::stable_sort(order, {}, &std::pair<std::uint64_t, std::size_t>::first);
    sorted_.reserve(order.size());
    records_.reserve(order.size());
    for (const auto& [record, k] : order) {
        sorted_.push_back(annotations[k]);
        records_.push_back(record);
    }
}

// Measures the channel by building it: the timekeeping entry first, then one entry per annotation
// in list order.
std::uint64_t AnnotationsByRecord::channel_bytes(double timekeeping,
                                                 std::span<const Annotation> list) {
    std::string channel;
    encode_timekeeping_tal(channel, timekeeping);
    for (const Annotation& a : list) encode_tal(channel, a.onset, a.duration, a.text);
    return channel.size();
}

void AnnotationsByRecord::lists(std::uint64_t first, std::uint64_t count,
                                std::vector<std::span<const Annotation>>& lists) {
    lists.assign(count, {});
    while (next_ < sorted_.size() && records_[next_] < first) ++next_;
    while (next_ < sorted_.size() && records_[next_] < first + count) {
        const std::uint64_t r = records_[next_];
        const std::size_t begin = next_;
        while (next_ < sorted_.size() && records_[next_] == r) ++next_;
        lists[r - first] = std::span<const Annotation>(sorted_).subspan(begin, next_ - begin);
    }
}

}  // namespace velmora
