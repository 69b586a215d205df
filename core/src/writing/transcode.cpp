/*
 * Copies an EDF-family recording to a new file, optionally changing its variant and keeping only
 * chosen signals and a time window. transcode rejects a destination that is the mapped source,
 * then resolves the signals and the record window. It builds a WriterSpec through transcode_spec,
 * and then adjusts the start time, identity fields, onsets and annotation space before creating
 * the writer. Records then stream chunk by chunk from signal proxies to the writer. They go as
 * stored digital values when the target's samples are at least as wide as the source's, and as
 * physical values otherwise. Both write_to members forward to transcode.
 */
#include "velmora/writing/transcode.hpp"
#include "velmora/base/result.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <vector>

#include "velmora/writing/annotations_by_record.hpp"
#include "velmora/writing/writer.hpp"

namespace velmora {

namespace {

// Values read from the source per chunk of records (8 MiB of them).
constexpr std::uint64_t kChunkValues = std::uint64_t{1} << 20;

// `start` moved by `seconds` (which may carry a fraction), as a writer's start.
WriterStart shifted(const StartDateTime& start, double seconds) {
    using namespace std::chrono;
    // floor rather than truncation keeps the fraction non-negative for negative shifts, e.g. -1.25
    // s gives whole = -2 and nanos = 750000000.
    const auto whole = static_cast<std::int64_t>(std::floor(seconds));
    auto nanos =
        static_cast<std::int64_t>(std::llround((seconds - static_cast<double>(whole)) * 1e9));
    std::int64_t carry = 0;
    // llround can turn a fraction just under one second into exactly 1e9, e.g. 0.9999999999 s;
    // that second moves into carry so nanos stays below one second.
    if (nanos >= 1'000'000'000) {
        nanos -= 1'000'000'000;
        carry = 1;
    }
    const sys_seconds t =
        sys_days(start.date) + start.time_of_day + std::chrono::seconds(whole + carry);
    // Splitting at the day boundary keeps the time of day within one day after the shift, even
    // when it crosses midnight.
    const sys_days day = floor<days>(t);
    return WriterStart{year_month_day(day), duration_cast<std::chrono::seconds>(t - day),
                       static_cast<std::uint32_t>(nanos)};
}

// The first and the end of the records of `source` that overlap [start, end).
Result<std::pair<std::uint64_t, std::uint64_t>> record_window(const EdfFile& source,
                                                              const CopyOptions& options) {
    const std::uint64_t n = source.num_records();
    // Without a window every record is copied, even when n is 0, so an empty source yields an
    // empty copy rather than an error.
    if (!options.start && !options.end) return std::pair<std::uint64_t, std::uint64_t>{0, n};
    const double start = options.start.value_or(0);
    // A missing end means no upper bound; an infinite end passes the check below but an infinite
    // start does not.
    const double end = options.end.value_or(INFINITY);
    if (std::isnan(start) || std::isnan(end) || std::isinf(start) || !(start < end))
        return fail(err::InvalidArgument{
            "start",
            render("the window must have start < end, finite start; got [{}, {})", start, end)});
    const double d = source.header().record_duration;
    const FileRef& file = source.mapped();
    // Onsets ascend: the first record that ends after `start`, the first that begins at `end`.
    auto first_where = [&](auto keep_going) {
        // Binary search for the first index whose predicate is false; it relies on the predicate
        // holding on a prefix, which ascending onsets ensure, and returns n when it never fails.
        std::uint64_t lo = 0, hi = n;
        while (lo < hi) {
            const std::uint64_t mid = lo + (hi - lo) / 2;
            if (keep_going(file->record_onset(mid)))
                lo = mid + 1;
            else
                hi = mid;
        }
        return lo;
    };
    // Example with d = 1, onsets 0,1,2,3 and window [1.5, 2.5): record 0 ends at 1 ≤ 1.5 but
    // record 1 ends at 2, so first = 1; onsets 0,1,2 are below 2.5, so last = 3, copying records 1
    // and 2.
    const std::uint64_t first = first_where([&](double t) { return t + d <= start; });
    const std::uint64_t last = first_where([&](double t) { return t < end; });
    // Happens when the window lies wholly before the first onset or after the last record ends.
    if (first >= last)
        return fail(err::InvalidArgument{
            "start", render("no record overlaps the window [{}, {}) s of a recording of {} s",
                            start, end, source.duration())});
    return std::pair{first, last};
}

// Without a list, the source's ordinary signals are used; a given list is returned as is, in its
// order and with any duplicates, after each index is checked to exist and not be an annotation
// channel.
Result<std::vector<std::size_t>> chosen_signals(const EdfFile& source, const CopyOptions& options) {
    if (!options.signals) return source.ordinary_signal_indices();
    const EdfHeader& h = source.header();
    for (std::size_t i : *options.signals) {
        if (i >= h.signals.size()) return fail(err::SignalOutOfRange{i, h.signals.size()});
        if (h.signals[i].is_annotation)
            return fail(err::InvalidArgument{
                "signals",
                render("signal {} is an annotation channel; the copy rebuilds its own", i)});
    }
    return *options.signals;
}

// The bytes of the source's annotation channels in one record.
std::uint64_t source_annotation_bytes(const EdfFile& source) {
    // Sums the annotation channels' samples per record times the source variant's sample width.
    const EdfHeader& h = source.header();
    std::uint64_t bytes = 0;
    for (const SignalHeader& s : h.signals)
        if (s.is_annotation) bytes += s.samples_per_record * bytes_per_sample(h.variant);
    return bytes;
}

}  // namespace

Result<WriterSpec> transcode_spec(const EdfFile& source, EdfVariant target,
                                  const std::vector<std::size_t>& signals) {
    const EdfHeader& h = source.header();
    WriterSpec spec;
    // Only a header carrying a StartDateTime gets a start; otherwise the spec's default start
    // stands. The source's start offset is folded into it.
    if (const auto* start = std::get_if<StartDateTime>(&h.start_datetime))
        spec.start_datetime = shifted(*start, source.start_offset());
    const std::uint64_t size = bytes_per_sample(target);
    const auto [low, high] = digital_limits(size);
    // Samples of the target's size or larger keep their stored values, so they keep the range.
    const bool requantise = size < bytes_per_sample(h.variant);
    for (std::size_t i : signals) {
        const SignalHeader& s = h.signals[i];
        // The source's fields as they are, then the digital range fitted to the target.
        WriterSignal w{s.fields()};
        w.digital_min = requantise ? std::max(s.digital_min, low) : s.digital_min;
        w.digital_max = requantise ? std::min(s.digital_max, high) : s.digital_max;
        // Clamping can empty the range when the source's range lies wholly outside the target's
        // limits.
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
                       std::optional<EdfVariant> variant, const CopyOptions& options) {
    const EdfVariant target = variant.value_or(source.header().variant);
    // Truncating the mapped source would leave its readers faulting on pages that are gone.
    const FileIdentity& from = source.mapped()->identity();
    struct stat st{};
    if (!from.in_memory && path.find('\0') == std::string::npos && ::stat(path.c_str(), &st) == 0 &&
        static_cast<std::uint64_t>(st.st_dev) == from.device &&
        static_cast<std::uint64_t>(st.st_ino) == from.inode)
        return fail(err::InvalidArgument{"path", "cannot write a file onto its own source"});

    VELMORA_TRY_ASSIGN(auto indices, chosen_signals(source, options));
    VELMORA_TRY_ASSIGN(auto window, record_window(source, options));
    const auto [first, end] = window;
    // records is 0 only for a source without records copied without a window, since record_window
    // fails on an empty overlap.
    const std::uint64_t records = end - first;

    VELMORA_TRY_ASSIGN(auto spec, transcode_spec(source, target, indices));
    const double d = spec.record_duration_secs;
    // base is the onset of the first copied record; onsets and annotation times below are made
    // relative to it.
    const double base = records > 0 ? source.mapped()->record_onset(first) : 0.0;
    // When copying starts at record 0, the start from transcode_spec stands; otherwise it moves
    // forward to the first copied record.
    if (first > 0) {
        if (const auto* start = std::get_if<StartDateTime>(&source.header().start_datetime))
            spec.start_datetime = shifted(*start, source.start_offset() + base);
    }
    if (options.patient_id) spec.patient_id = *options.patient_id;
    if (options.recording_id) spec.recording_id = *options.recording_id;
    // Applied after the shift, so an explicit start from the options always wins.
    if (options.start_datetime) spec.start_datetime = *options.start_datetime;

    // Record onsets, from the first copied record's: kept in "+D" targets, which hold gaps.
    const bool keep_onsets = is_discontinuous(target) && records > 0;
    std::vector<double> onsets;
    if (keep_onsets) {
        onsets.resize(records);
        source.mapped()->record_onsets(first, onsets);
        for (double& t : onsets) t -= base;
        // A source whose records overlap cannot be copied with its onsets; found before the
        // file exists.
        for (std::uint64_t r = 1; r < records; ++r) {
            const double earliest = onsets[r - 1] + d;
            // The tolerance scales with the time, e.g. an earliest onset of 1000 s accepts a
            // record up to 1 µs early.
            if (onsets[r] < earliest - 1e-9 * std::max(1.0, std::fabs(earliest)))
                return fail(err::InvalidArgument{
                    "variant", render("record {} of the source begins before the record before "
                                      "ends; a +C or plain target re-times the records",
                                      first + r)});
        }
    }
    auto onset_of = [&](std::uint64_t r) {
        // Targets other than +D place records back to back, record r at r * d.
        return keep_onsets ? onsets[r] : static_cast<double>(r) * d;
    };

    // Annotations: the given ones, or the source's within the copied records, re-based.
    std::vector<Annotation> annotations;
    if (options.annotations) {
        annotations = *options.annotations;
        // Only a non-empty list is refused for a plain target; an empty one passes.
        if (!is_plus(target) && !annotations.empty())
            return fail(err::InvalidArgument{
                "annotations", "annotations not supported for plain EDF/BDF; use a +C/+D variant"});
        for (const Annotation& a : annotations)
            if (auto ok = check_annotation(a); !ok) return ok;
    } else if (is_plus(target) && records > 0) {
        // Annotations are kept when their onset falls in [base, last_end); a whole-file copy keeps
        // all of them, even those outside the records.
        const double last_end = source.mapped()->record_onset(end - 1) + d;
        const bool whole = first == 0 && end == source.num_records();
        for (Annotation& a : source.annotations()) {
            if (!whole && (a.onset < base || a.onset >= last_end)) continue;
            // Readers drop annotations without text; they cannot come from a scan.
            if (a.text.empty()) continue;
            a.onset -= base;
            annotations.push_back(std::move(a));
        }
    }
    // With no records there is no annotation channel to carry them.
    if (records == 0) annotations.clear();
    // +D copies assign annotations by the real onsets; other targets assign them by record
    // duration and count.
    AnnotationsByRecord by_record = keep_onsets ? AnnotationsByRecord(annotations, onsets)
                                                : AnnotationsByRecord(annotations, d, records);
    if (is_plus(target)) {
        // Room for the fullest record: a copy of any valid source fits.
        const double offset = static_cast<double>(spec.start_datetime.nanoseconds) / 1e9;
        // The channel is as large as the default, the source's own annotation bytes per record,
        // and the bytes the fullest record needs once the start's fractional second is counted.
        spec.annotation_bytes_per_record =
            std::max({kDefaultAnnotationBytes, source_annotation_bytes(source),
                      by_record.fullest_channel(records, onset_of, offset)});
    }
    // Checked before EdfWriter::create, so an invalid spec fails before anything is written.
    if (auto ok = check_writer_spec(spec); !ok) return ok;

    // Stored values are copied as they are unless the target's samples are smaller.
    const bool stored = bytes_per_sample(target) >= bytes_per_sample(source.header().variant);
    std::vector<SignalProxy> readers;
    std::uint64_t record_values = 0;
    for (std::size_t i : indices) {
        VELMORA_TRY_ASSIGN(auto proxy, source.signal(i));
        record_values += proxy.samples_per_record();
        readers.push_back(std::move(proxy));
    }
    VELMORA_TRY_ASSIGN(auto writer, EdfWriter::create(path, std::move(spec)));

    // Records go over a chunk at a time, read into buffers of about kChunkValues values, so that
    // the writer converts and writes them in batches.
    const std::uint64_t chunk =
        std::max<std::uint64_t>(1, kChunkValues / std::max<std::uint64_t>(1, record_values));
    // Only one of the two buffer sets is used, chosen by stored.
    std::vector<std::vector<double>> physical(stored ? 0 : readers.size());
    std::vector<std::vector<std::int32_t>> digital(stored ? readers.size() : 0);
    for (std::size_t i = 0; i < readers.size(); ++i) {
        // Each buffer holds a full chunk, capped at the record count so that small copies allocate
        // less.
        const std::uint64_t n = std::min(chunk, records) * readers[i].samples_per_record();
        if (stored)
            digital[i].resize(n);
        else
            physical[i].resize(n);
    }
    std::vector<std::span<const double>> physical_slices(physical.size());
    std::vector<std::span<const std::int32_t>> digital_slices(digital.size());
    std::vector<std::span<const Annotation>> lists;
    for (std::uint64_t at = 0; at < records; at += chunk) {
        const std::uint64_t n = std::min(chunk, records - at);
        for (std::size_t i = 0; i < readers.size(); ++i) {
            const std::uint64_t spr = readers[i].samples_per_record();
            // Sample range of this signal for records first + at up to first + at + n.
            const std::uint64_t lo = (first + at) * spr, hi = (first + at + n) * spr;
            if (stored) {
                // The last chunk may be short, so the span is trimmed to its n records.
                const std::span<std::int32_t> into = std::span(digital[i]).first(n * spr);
                if (auto ok = readers[i].read_digital(lo, hi, into); !ok) return ok;
                digital_slices[i] = into;
            } else {
                const std::span<double> into = std::span(physical[i]).first(n * spr);
                if (auto ok = readers[i].read_physical(lo, hi, into); !ok) return ok;
                physical_slices[i] = into;
            }
        }
        // Fills lists with the annotations of the n records starting at relative record at.
        by_record.lists(at, n, lists);
        // Without kept onsets an empty span is passed and the writer times the records itself.
        const std::span<const double> chunk_onsets =
            keep_onsets ? std::span<const double>(onsets).subspan(at, n)
                        : std::span<const double>{};
        auto ok = stored ? writer.write_stored_records(digital_slices, n, lists, chunk_onsets)
                         : writer.write_records(physical_slices, n, lists, chunk_onsets);
        if (!ok) return ok;
    }
    // finish takes ownership of the writer to complete the file.
    return EdfWriter::finish(std::move(writer));
}

// Copies the whole file without CopyOptions, changing only the variant when one is given.
Result<void> EdfFile::write_to(const std::string& path, std::optional<EdfVariant> variant) const {
    return transcode(*this, path, variant);
}

Result<void> EdfFile::write_to(const std::string& path, std::optional<EdfVariant> variant,
                               const CopyOptions& options) const {
    return transcode(*this, path, variant, options);
}

}  // namespace velmora
