#include "velmora/writing/transcode.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <vector>

#include "velmora/writing/writer.hpp"

namespace velmora {

namespace {

// Physical values read from the source per chunk of records (8 MiB of them).
constexpr std::uint64_t kChunkValues = std::uint64_t{1} << 20;

}  // namespace

Result<WriterSpec> transcode_spec(const EdfFile& source, EdfVariant target) {
    const EdfHeader& h = source.header();
    WriterSpec spec;
    if (const auto* start = std::get_if<StartDateTime>(&h.start_datetime)) {
        spec.start_datetime.date = start->date;
        spec.start_datetime.time_of_day = start->time_of_day;
    }
    const auto [low, high] = digital_limits(bytes_per_sample(target));
    for (std::size_t i : source.ordinary_signal_indices()) {
        const SignalHeader& s = h.signals[i];
        WriterSignal w;
        w.label = s.label;
        w.transducer = s.transducer;
        w.physical_dimension = s.physical_dimension;
        w.prefiltering = s.prefiltering;
        w.reserved = s.reserved;
        w.physical_min = s.physical_min;
        w.physical_max = s.physical_max;
        w.samples_per_record = s.samples_per_record;
        w.digital_min = std::max(s.digital_min, low);
        w.digital_max = std::min(s.digital_max, high);
        if (!(w.digital_min < w.digital_max))
            return fail(err::InvalidDigitalRange{i, w.digital_min, w.digital_max});
        spec.signals.push_back(std::move(w));
    }
    spec.patient_id = h.patient_id;
    spec.recording_id = h.recording_id;
    spec.record_duration_secs = h.record_duration;
    spec.variant = target;
    return spec;
}

Result<void> transcode(const EdfFile& source, const std::string& path,
                       std::optional<EdfVariant> variant) {
    const EdfVariant target = variant.value_or(source.header().variant);
    Result<WriterSpec> spec = transcode_spec(source, target);
    if (!spec) return std::unexpected(std::move(spec.error()));

    // Truncating the mapped source would leave its readers faulting on pages that are gone.
    const FileIdentity& from = source.mapped()->identity();
    struct stat st {};
    if (path.find('\0') == std::string::npos && ::stat(path.c_str(), &st) == 0 &&
        static_cast<std::uint64_t>(st.st_dev) == from.device &&
        static_cast<std::uint64_t>(st.st_ino) == from.inode)
        return fail(err::InvalidArgument{"path", "cannot write a file onto its own source"});

    const std::vector<std::size_t> indices = source.ordinary_signal_indices();
    const double d = spec->record_duration_secs;
    Result<EdfWriter> writer = EdfWriter::create(path, std::move(*spec));
    if (!writer) return std::unexpected(std::move(writer.error()));

    const std::uint64_t records = source.num_records();
    std::vector<Annotation> annotations;
    if (is_plus(target) && records > 0) annotations = source.annotations();
    AnnotationsByRecord by_record(annotations, d, records);

    std::vector<SignalProxy> readers;
    std::uint64_t record_values = 0;
    for (std::size_t i : indices) {
        Result<SignalProxy> proxy = source.signal(i);
        if (!proxy) return std::unexpected(std::move(proxy.error()));
        record_values += proxy->samples_per_record();
        readers.push_back(std::move(*proxy));
    }
    // Records go over a chunk at a time, read into buffers of about kChunkValues values, so that
    // the writer converts and writes them in batches.
    const std::uint64_t chunk =
        std::max<std::uint64_t>(1, kChunkValues / std::max<std::uint64_t>(1, record_values));
    std::vector<std::vector<double>> buffers;
    buffers.reserve(readers.size());
    for (const SignalProxy& reader : readers)
        buffers.emplace_back(std::min(chunk, records) * reader.samples_per_record());
    std::vector<std::span<const double>> slices(readers.size());
    std::vector<std::span<const Annotation>> lists;
    for (std::uint64_t first = 0; first < records; first += chunk) {
        const std::uint64_t n = std::min(chunk, records - first);
        for (std::size_t i = 0; i < readers.size(); ++i) {
            const std::uint64_t spr = readers[i].samples_per_record();
            const std::span<double> into = std::span(buffers[i]).first(n * spr);
            if (auto ok = readers[i].read_physical(first * spr, (first + n) * spr, into); !ok)
                return ok;
            slices[i] = into;
        }
        by_record.lists(first, n, lists);
        if (auto ok = writer->write_records(slices, n, lists); !ok) return ok;
    }
    return EdfWriter::finish(std::move(*writer));
}

Result<void> EdfFile::write_to(const std::string& path, std::optional<EdfVariant> variant) const {
    return transcode(*this, path, variant);
}

}  // namespace velmora
