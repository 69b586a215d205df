// The annotation queries of the file facade. Every query waits for the scan and copies from the
// finished index under its read lock.
#include <re2/re2.h>

#include <algorithm>
#include <span>

#include "velmora/base/text.hpp"
#include "velmora/facade/file.hpp"

namespace velmora {

namespace {

using AnnotationSpan = std::span<const Annotation>;

// The annotations are sorted by onset: everything before this point has onset < t. A NaN t
// compares false with every onset and gives 0.
AnnotationSpan::iterator first_at_or_after(AnnotationSpan annotations, double t) {
    // Binary search over the sorted onsets for the first annotation whose onset is not below t.
    // With onsets {1, 2, 2, 5} and t = 2 it points at index 1, the first onset equal to 2.
    return std::ranges::partition_point(annotations,
                                        [t](const Annotation& a) { return a.onset < t; });
}

std::vector<Annotation> copy_of(AnnotationSpan part) {
    return {part.begin(), part.end()};
}

template <class Keep>
std::vector<Annotation> keep_if(AnnotationSpan annotations, Keep keep) {
    std::vector<Annotation> out;
    for (const Annotation& a : annotations)
        if (keep(a)) out.push_back(a);
    return out;
}

}  // namespace

// The lambda's return type is deduced as a plain vector, so the caller receives its own list in
// onset order.
std::vector<Annotation> EdfFile::annotations() const {
    return file_->with_annotations([](const AnnotationIndex& index) { return index.annotations; });
}

// Strictly before t: with onsets {1, 2, 2, 5} and t = 2 this gives {1}, while annotations_after
// gives {2, 2, 5}. The two never overlap and together cover every annotation.
std::vector<Annotation> EdfFile::annotations_before(double t) const {
    return file_->with_annotations([t](const AnnotationIndex& index) {
        AnnotationSpan all(index.annotations);
        return copy_of({all.begin(), first_at_or_after(all, t)});
    });
}

std::vector<Annotation> EdfFile::annotations_after(double t) const {
    return file_->with_annotations([t](const AnnotationIndex& index) {
        AnnotationSpan all(index.annotations);
        return copy_of({first_at_or_after(all, t), all.end()});
    });
}

// The half-open range [start, end): onsets {1, 2, 2, 5} with start 2 and end 5 give {2, 2}. The
// second search runs only from `from` on, so an end at or below start yields an empty list.
std::vector<Annotation> EdfFile::annotations_in_range(double start, double end) const {
    return file_->with_annotations([start, end](const AnnotationIndex& index) {
        AnnotationSpan all(index.annotations);
        auto from = first_at_or_after(all, start);
        auto to = first_at_or_after({from, all.end()}, end);
        return copy_of({from, to});
    });
}

// Exact, case-sensitive comparison, scanning every annotation.
std::vector<Annotation> EdfFile::annotations_by_text(std::string_view text) const {
    return file_->with_annotations([text](const AnnotationIndex& index) {
        return keep_if(index.annotations, [text](const Annotation& a) { return a.text == text; });
    });
}

Result<std::vector<Annotation>> EdfFile::filter_annotations(std::string_view query,
                                                            bool regex) const {
    // Plain mode is a case-insensitive substring test after lowering both sides with
    // to_lower_full. An empty query matches every annotation, because find with an empty needle
    // returns 0.
    if (!regex) {
        const std::string needle = to_lower_full(query);
        return file_->with_annotations([&needle](const AnnotationIndex& index) {
            return keep_if(index.annotations, [&needle](const Annotation& a) {
                return to_lower_full(a.text).find(needle) != std::string::npos;
            });
        });
    }
    // The pattern is compiled and checked before with_annotations is called, so an invalid one
    // fails at once without waiting for the scan. It matches case-insensitively, and compile
    // errors are not logged.
    RE2::Options options;
    options.set_case_sensitive(false);
    options.set_log_errors(false);
    const RE2 pattern(re2::StringPiece(query.data(), query.size()), options);
    if (!pattern.ok()) {
        return fail(
            err::InvalidArgument{"regex pattern", "invalid regex pattern: " + std::string(query)});
    }
    return file_->with_annotations([&pattern](const AnnotationIndex& index) {
        return keep_if(index.annotations, [&pattern](const Annotation& a) {
            // PartialMatch is unanchored, so the pattern may match anywhere in the text.
            return RE2::PartialMatch(a.text, pattern);
        });
    });
}

}  // namespace velmora
