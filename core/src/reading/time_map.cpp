// From time to samples and back: record onsets (true ones in "+D" files, from the scan) and the
// sample range a time window covers.
#include "velmora/reading/mapped_file.hpp"

#include "velmora/base/arith.hpp"

#include <algorithm>
#include <cmath>

namespace velmora {

namespace {

std::uint64_t samples_into_record(double seconds_into_record, double rate, std::uint64_t spr) {
    std::int64_t k = saturating_i64(std::ceil(seconds_into_record * rate));
    if (k <= 0) return 0;
    return std::min(static_cast<std::uint64_t>(k), spr);
}

}  // namespace

// ---- time mapping -------------------------------------------------------

double MappedFile::record_onset(std::uint64_t r) const {
    double onset = 0;
    record_onsets(r, std::span<double>(&onset, 1));
    return onset;
}

void MappedFile::record_onsets(std::uint64_t first, std::span<double> out) const {
    auto nominal = [&](std::uint64_t r) {
        return static_cast<double>(r) * header_.record_duration;
    };
    if (!is_discontinuous(header_.variant)) {
        for (std::size_t k = 0; k < out.size(); ++k) out[k] = nominal(first + k);
        return;
    }
    with_annotations([&](const AnnotationIndex& index) {
        for (std::size_t k = 0; k < out.size(); ++k) {
            const std::uint64_t r = first + k;
            out[k] = r < index.record_onsets.size() ? index.record_onsets[r] : nominal(r);
        }
    });
}

std::pair<std::uint64_t, std::uint64_t> MappedFile::sample_range_for_time(std::size_t signal,
                                                                          double start,
                                                                          double end) const {
    if (signal >= header_.signals.size()) throw InternalError("signal index out of range");
    if (header_.num_records <= 0) return {0, 0};
    const std::uint64_t spr = header_.signals[signal].samples_per_record;
    const auto nr = static_cast<std::uint64_t>(header_.num_records);
    const double d = header_.record_duration;
    const std::uint64_t total = saturating_mul(nr, spr);
    const double rate = d == 0 ? 0.0 : static_cast<double>(spr) / d;

    const double s = start >= 0 ? start : 0.0;  // negatives and NaN become 0
    const double e = end >= 0 ? end : 0.0;
    if (!(s < e)) return {0, 0};

    // The index never changes once Ready, so bisecting under the read lock gives what a copy
    // would, without copying every onset per call.
    return with_annotations(
        [&](const AnnotationIndex& index) -> std::pair<std::uint64_t, std::uint64_t> {
            const RecordOnsets& o = index.record_onsets;
            if (o.empty()) {
                // A scan that stopped at record 0. The start is held to the total as the end is,
                // so that the range never runs backwards.
                return {std::min(total, saturating_u64(s * rate)),
                        std::min(total, saturating_u64(e * rate))};
            }
            const std::uint64_t n = o.size();
            const std::uint64_t D = o.partition_point([&](double onset) { return s >= onset + d; });
            const std::uint64_t C = o.partition_point([&](double onset) { return onset < e; });
            if (C == 0) return {0, 0};
            const std::uint64_t L = std::min(C - 1, nr - 1);
            const std::uint64_t F = std::min({D, n - 1, nr - 1});
            if (F > C - 1) return {0, 0};  // the whole interval lies in a gap
            const std::uint64_t a = samples_into_record(s - o[F], rate, spr);
            const std::uint64_t b = samples_into_record(e - o[L], rate, spr);
            return {std::min(total, saturating_add(saturating_mul(F, spr), a)),
                    std::min(total, saturating_add(saturating_mul(L, spr), b))};
        });
}

}  // namespace velmora
