#include "velmora/writing/write_edf.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "velmora/writing/annotations_by_record.hpp"
#include "velmora/writing/writer.hpp"

namespace velmora {

Result<void> write_edf(const std::string& path, WriterSpec spec,
                       std::span<const std::span<const double>> data,
                       std::span<const Annotation> annotations) {
    const std::size_t ns = spec.signals.size();
    if (data.size() != ns)
        return fail(err::InvalidArgument{
            "data", render("expected {} signal arrays, got {}", ns, data.size())});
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
        if (i == 0)
            records = count;
        else if (count != records)
            return fail(err::InvalidArgument{
                "data", render("signal {}: implies {} records, but earlier signals imply {}", i,
                               count, records)});
    }
    const double d = spec.record_duration_secs;
    Result<EdfWriter> writer = EdfWriter::create(path, std::move(spec));
    if (!writer) return std::unexpected(std::move(writer.error()));
    if (records == 0 && !annotations.empty())
        return fail(err::InvalidArgument{"annotations",
                                         "cannot write annotations to a file with zero records"});

    // Handed over a stretch of records at a time, so that the per-record lists stay small.
    constexpr std::uint64_t kStretch = 4096;
    AnnotationsByRecord by_record(annotations, d, records);
    std::vector<std::span<const double>> slices(ns);
    std::vector<std::span<const Annotation>> lists;
    for (std::uint64_t first = 0; first < records; first += kStretch) {
        const std::uint64_t count = std::min(kStretch, records - first);
        for (std::size_t i = 0; i < ns; ++i) {
            const std::uint64_t spr = writer->spec().signals[i].samples_per_record;
            slices[i] = data[i].subspan(first * spr, count * spr);
        }
        by_record.lists(first, count, lists);
        if (auto ok = writer->write_records(slices, count, lists); !ok) return ok;
    }
    return EdfWriter::finish(std::move(*writer));
}

}  // namespace velmora
