#include "checks.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>

#include "targets.hpp"
#include "velmora/reading/annotation.hpp"

namespace velmora::fuzz {

void scan_and_check(Bytes file, const EdfHeader& header, const RecordLayout& layout) {
    require(has_annotation_bytes(header, layout), "called only for files with annotation bytes");
    std::atomic<std::uint64_t> progress{0};
    auto index = AnnotationIndex::build_with_progress(file, header, layout, progress);
    // The layout comes from the same header, so every channel lies inside its record.
    require(index.has_value(), "the scan of a consistent layout succeeds");

    const std::uint64_t data =
        file.size() - std::min<std::uint64_t>(file.size(), header.header_bytes);
    const std::uint64_t present = std::min(header.record_count(), data / layout.record_bytes);
    require(index->record_onsets.size() == present, "one onset per record present");
    require(progress.load() == present, "progress ends at the last record present");
    require(present == header.record_count() || !index->warnings.empty(),
            "a truncated file is reported");
    if (!index->record_onsets.empty()) {
        // Rebased to the first record; an infinite first onset leaves NaN.
        const double first = index->record_onsets[0];
        require(first == 0 || std::isnan(first), "onsets start at zero");
    }
    // The order the queries bisect: by onset, NaN last.
    require(std::ranges::is_sorted(index->annotations,
                                   [](const Annotation& a, const Annotation& b) {
                                       return a.onset < b.onset ||
                                              (std::isnan(b.onset) && !std::isnan(a.onset));
                                   }),
            "annotations sorted by onset");
    for (const Annotation& a : index->annotations)
        require(!a.text.empty() && is_valid_utf8(a.text), "annotation text is UTF-8");
}

}  // namespace velmora::fuzz
