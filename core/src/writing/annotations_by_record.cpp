#include "velmora/writing/annotations_by_record.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "velmora/base/arith.hpp"

namespace velmora {

std::uint64_t record_for_onset(double onset, double record_duration, std::uint64_t records) {
    if (records == 0) return 0;
    const std::int64_t k = saturating_i64(std::floor(onset / record_duration));
    if (k <= 0) return 0;
    return std::min(static_cast<std::uint64_t>(k), records - 1);
}

AnnotationsByRecord::AnnotationsByRecord(std::span<const Annotation> annotations,
                                         double record_duration, std::uint64_t records) {
    std::vector<std::pair<std::uint64_t, std::size_t>> order(annotations.size());
    for (std::size_t k = 0; k < annotations.size(); ++k)
        order[k] = {record_for_onset(annotations[k].onset, record_duration, records), k};
    std::ranges::stable_sort(order, {}, &std::pair<std::uint64_t, std::size_t>::first);
    sorted_.reserve(order.size());
    records_.reserve(order.size());
    for (const auto& [record, k] : order) {
        sorted_.push_back(annotations[k]);
        records_.push_back(record);
    }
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
