/*
 * Writes a whole recording in one call. It checks every signal array against the spec and works
 * out the record count. It then sizes or checks the annotation channel, and only then creates the
 * file through EdfWriter. AnnotationsByRecord groups the annotations by record. Samples and
 * per-record annotation lists go to the writer a stretch of records at a time, and the writer is
 * then finished.
 */
#include "velmora/writing/write_edf.hpp"
#include "velmora/base/result.hpp"

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

#include "velmora/base/arith.hpp"
#include "velmora/writing/annotations_by_record.hpp"
#include "velmora/writing/writer.hpp"

namespace velmora {

// Each data[i] must hold a whole number of records of signal i, and all signals must imply the
// same count. For example, samples_per_record 256 and 512 with arrays of 2560 and 5120 values both
// give 10 records.
Result<void> write_edf(const std::string& path, WriterSpec spec,
                       std::span<const std::span<const double>> data,
                       std::span<const Annotation> annotations) {
    const std::size_t ns = spec.signals.size();
    if (data.size() != ns)
        return fail(err::InvalidArgument{
            "data", render("expected {} signal arrays, got {}", ns, data.size())});
    // Stays 0 when there are no signals, in which case the annotation-only branch below sets it.
    std::uint64_t records = 0;
    for (std::size_t i = 0; i < ns; ++i) {
        const std::uint64_t spr = spec.signals[i].samples_per_record;
        if (spr == 0) return fail(err::InvalidSignalField{i, "samples_per_record", "must be > 0"});
        const std::uint64_t length = data[i].size();
        if (length % spr != 0)
            return fail(err::InvalidArgument{
                "data", render("signal {}: data length {} not a multiple of samples_per_record {}",
                               i, length, spr)});
        const std::uint64_t count = length / spr;
        // The first signal fixes the count that every later signal must match.
        if (i == 0)
            records = count;
        else if (count != records)
            return fail(err::InvalidArgument{
                "data", render("signal {}: implies {} records, but earlier signals imply {}", i,
                               count, records)});
    }
    // Every check before the file exists: a refused call leaves nothing behind.
    if (auto ok = check_writer_spec(spec); !ok) return ok;
    const bool plus = is_plus(spec.variant);
    if (!annotations.empty() && !plus)
        return fail(err::InvalidArgument{
            "annotations", "annotations not supported for plain EDF/BDF; use a +C/+D variant"});
    for (const Annotation& a : annotations)
        if (auto ok = check_annotation(a); !ok) return ok;
    const double d = spec.record_duration_secs;
    if (ns == 0) {
        // A file of annotations only: as many records as the last onset needs, at least one.
        double last = 0;
        for (const Annotation& a : annotations) last = std::max(last, a.onset);
        // With d == 0 every annotation lands in record 0. For example, d = 30 and a last onset of
        // 95 s give floor(3.17) = 3.
        const std::uint64_t needed = d > 0 ? saturating_u64(std::floor(last / d)) : 0;
        if (needed >= kMaxFieldCount)
            return fail(err::InvalidArgument{
                "annotations",
                render("an onset of {} s would need more than {} records", last, kMaxFieldCount)});
        // Records count from zero, so the record holding the last onset needs one more: 3 becomes
        // 4.
        records = needed + 1;
    }
    // Signals given with empty arrays imply zero records, leaving annotations nowhere to go.
    if (records == 0 && !annotations.empty())
        return fail(err::InvalidArgument{"annotations",
                                         "cannot write annotations to a file with zero records"});
    AnnotationsByRecord by_record(annotations, d, records);
    // Computed as the writer computes its start offset, so the channel sizes measured here match
    // those it writes.
    const double offset = static_cast<double>(spec.start_datetime.nanoseconds) / 1e9;
    // Contiguous onsets, r * d, since this call gives no record onsets.
    auto onset = [d](std::uint64_t r) { return static_cast<double>(r) * d; };
    if (plus && !spec.annotation_bytes_per_record) {
        // Room for the fullest record, never less than the streaming writer's default.
        spec.annotation_bytes_per_record =
            std::max(kDefaultAnnotationBytes, by_record.fullest_channel(records, onset, offset));
    } else if (plus) {
        // A budget given too small is refused before the file exists, not at its record.
        const std::uint64_t size = bytes_per_sample(spec.variant);
        // Rounds up to whole samples as the writer does: 61 bytes with 3-byte samples gives 63.
        const std::uint64_t budget = (*spec.annotation_bytes_per_record + size - 1) / size * size;
        // The pair holds the first overflowing record and the bytes it needs.
        if (auto over = by_record.first_overflow(records, onset, offset, budget))
            return fail(err::InvalidArgument{
                "annotation_bytes_per_record",
                render("annotation channel overflow at record {}: it needs {} bytes, budget {} "
                       "bytes; increase `annotation_bytes_per_record`, or leave it None to fit "
                       "the annotations",
                       over->first, over->second, budget)});
    }
    // The spec moves into the writer; signal shapes are read back from writer.spec() below.
    VELMORA_TRY_ASSIGN(auto writer, EdfWriter::create(path, std::move(spec)));

    // Handed over a stretch of records at a time, so that the per-record lists stay small.
    constexpr std::uint64_t kStretch = 4096;
    std::vector<std::span<const double>> slices(ns);
    std::vector<std::span<const Annotation>> lists;
    for (std::uint64_t first = 0; first < records; first += kStretch) {
        // The last stretch may be short: 10000 records go as 4096, 4096 and 1808.
        const std::uint64_t count = std::min(kStretch, records - first);
        for (std::size_t i = 0; i < ns; ++i) {
            const std::uint64_t spr = writer.spec().signals[i].samples_per_record;
            // Signal i's records start at first * spr in its array, so each slice covers exactly
            // `count` records.
            slices[i] = data[i].subspan(first * spr, count * spr);
        }
        // Refills `lists` with the annotations of records first to first + count - 1.
        by_record.lists(first, count, lists);
        // On an early return the writer's destructor still finishes the file as far as it got.
        if (auto ok = writer.write_records(slices, count, lists); !ok) return ok;
    }
    // Finishing writes the real record count into the header, which holds "-1" until then, and
    // closes the file.
    return EdfWriter::finish(std::move(writer));
}

}  // namespace velmora
