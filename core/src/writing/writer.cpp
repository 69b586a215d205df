#include "velmora/writing/writer.hpp"
#include "velmora/base/result.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <exception>
#include <limits>
#include <memory>
#include <thread>
#include <utility>

#include "base/posix.hpp"
#include "velmora/base/arith.hpp"
#include "velmora/base/text.hpp"
#include "velmora/format/sample_codec.hpp"
#include "velmora/format/signal.hpp"
#include "velmora/format/tal.hpp"
#include "writing/bulk.hpp"

namespace velmora {

namespace {

// A record's output buffer: large enough that a typical record goes out in one write call. A
// batch of a bulk call fills at most kMaxBuffer too.
constexpr std::size_t kMinBuffer = 8192;
constexpr std::size_t kMaxBuffer = std::size_t{1} << 20;

// Asks for the first kPrefetchBytes of `values` to be brought into the cache.
constexpr std::size_t kPrefetchBytes = 8192;
void prefetch(std::span<const double> values) {
    const auto* p = reinterpret_cast<const char*>(values.data());
    const std::size_t bytes = std::min(values.size_bytes(), kPrefetchBytes);
    for (std::size_t at = 0; at < bytes; at += 64) __builtin_prefetch(p + at);
}

Result<std::uint64_t> rounded_annotation_bytes(const WriterSpec& spec) {
    if (!is_plus(spec.variant)) return 0;
    const std::uint64_t size = bytes_per_sample(spec.variant);
    const std::uint64_t requested =
        spec.annotation_bytes_per_record.value_or(kDefaultAnnotationBytes);
    // The channel's sample count must fit its 8-character field.
    if (requested > kMaxFieldCount * size)
        return fail(err::InvalidArgument{"annotation_bytes_per_record",
                                         render("must be at most {}", kMaxFieldCount * size)});
    return (requested + size - 1) / size * size;
}

}  // namespace

struct EdfWriter::State {
    WriterSpec spec;
    std::string path;
    std::vector<Annotation> pending;
    std::optional<OutputFile> output;
    std::uint64_t records = 0;
    std::uint64_t header_bytes = 0;
    double start_offset = 0;
    // Onsets of records written without one continue from the last given onset: record n has
    // onset_base + (n - onset_base_record) * d, which is n * d until an onset is given.
    double onset_base = 0;
    std::uint64_t onset_base_record = 0;
    double last_onset = 0;  // of record `records - 1`
    bool finished = false;
    bool write_failed = false;
    bulk::RecordShape shape;
    std::string channel;  // annotation channels of the records being written, reused
};

// The values of records: physical values to convert, or stored ones to copy.
struct EdfWriter::Values {
    std::span<const std::span<const double>> physical;
    std::span<const std::span<const std::int32_t>> stored;
    bool is_stored = false;

    std::size_t size(std::size_t i) const {
        return is_stored ? stored[i].size() : physical[i].size();
    }
};

namespace {

// The onset of record n: `given`, checked, or the one that follows the records before.
Result<double> record_onset(const EdfWriter::State& st, std::uint64_t n, double last,
                            std::optional<double> given) {
    const double d = st.spec.record_duration_secs;
    if (!given) return st.onset_base + static_cast<double>(n - st.onset_base_record) * d;
    if (!is_discontinuous(st.spec.variant))
        return fail(err::InvalidArgument{
            "onset", render("record {}: record onsets can be given only in +D variants, which "
                            "can hold gaps",
                            n)});
    const double t = *given;
    if (!std::isfinite(t) || t < 0)
        return fail(err::InvalidArgument{
            "onset", render("record {}: onset must be finite and >= 0, got {}", n, t)});
    if (n > 0) {
        // Onsets copied from a file differ from sums of durations in their last bits.
        const double earliest = last + d;
        if (t < earliest - 1e-9 * std::max(1.0, std::fabs(earliest)))
            return fail(err::InvalidArgument{
                "onset", render("record {}: onset {} s is earlier than the end of the record "
                                "before ({} s); records must not overlap",
                                n, t, earliest)});
    }
    return t;
}

// Appends record n's annotation channel (exactly the budget) to `channel`, after every check of
// the annotations; nothing is appended when a check fails.
template <class Nth>
Result<void> build_channel(const EdfWriter::State& st, std::uint64_t n, double onset,
                           std::size_t count, Nth nth, std::string& channel) {
    const bool plus = is_plus(st.spec.variant);
    if (!plus && count > 0)
        return fail(err::InvalidArgument{
            "annotations", "annotations not supported for plain EDF/BDF; use a +C/+D variant"});
    if (!plus) return {};
    const std::uint64_t budget = st.shape.annotation_bytes;
    const std::size_t start = channel.size();
    auto undo = [&](EdfError e) {
        channel.resize(start);
        return std::unexpected(std::move(e));
    };
    encode_timekeeping_tal(channel, onset + st.start_offset);
    const std::size_t timekeeping = channel.size() - start;
    for (std::size_t k = 0; k < count; ++k) {
        const Annotation& a = nth(k);
        if (auto ok = check_annotation(a); !ok) return undo(std::move(ok.error()));
        encode_tal(channel, a.onset + st.start_offset, a.duration, a.text);
        if (channel.size() - start > budget)
            return undo(err::InvalidArgument{
                "annotation_bytes_per_record",
                render("annotation channel overflow at record {}: budget {} bytes; increase "
                       "`annotation_bytes_per_record` in the spec",
                       n, budget)});
    }
    if (timekeeping > budget)
        return undo(err::InvalidArgument{
            "annotation_bytes_per_record",
            render("annotation channel overflow at record {}: timekeeping TAL alone needs {} "
                   "bytes (budget {})",
                   n, timekeeping, budget)});
    channel.resize(start + budget, '\0');
    return {};
}

// A text field of the header: longer texts would be cut. `name` is a string literal.
Result<void> check_width(std::string_view text, std::size_t width, std::string_view name) {
    if (text.size() <= width) return {};
    return fail(err::InvalidArgument{
        name, render("at most {} bytes fit the header field, got {}", width, text.size())});
}

Result<void> check_signal_width(std::size_t i, std::string_view text, std::size_t width,
                                std::string_view name) {
    if (text.size() <= width) return {};
    return fail(err::InvalidSignalField{
        i, name, render("at most {} bytes fit the header field, got {}", width, text.size())});
}

// What the header cannot hold, checked before the file exists.
Result<void> check_spec(const WriterSpec& spec) {
    const double d = spec.record_duration_secs;
    // A file of annotations only may have records of no duration, as EDF+ allows.
    const bool timeless = d == 0 && spec.signals.empty() && is_plus(spec.variant);
    if (!(d > 0 || timeless) || std::isinf(d))
        return fail(err::InvalidArgument{"record_duration_secs", render("must be > 0, got {}", d)});
    if (header_value(d, 8) != d)
        return fail(err::InvalidArgument{
            "record_duration_secs",
            render("{} does not fit the 8-character header field: it would read back as {}", d,
                   header_value(d, 8))});
    if (auto ok = check_width(spec.patient_id, fixed_field::kPatientId.width, "patient_id"); !ok)
        return ok;
    if (auto ok = check_width(spec.recording_id, fixed_field::kRecordingId.width, "recording_id");
        !ok)
        return ok;
    const int year = static_cast<int>(spec.start_datetime.date.year());
    if (year < 1985 || year > 2084)
        return fail(err::InvalidArgument{
            "start_datetime",
            render("year {} outside 1985-2084, the years that the header's two-digit year can "
                   "hold",
                   year)});
    const std::uint64_t size = bytes_per_sample(spec.variant);
    const bool bdf = is_bdf_family(spec.variant);
    for (std::size_t i = 0; i < spec.signals.size(); ++i) {
        const WriterSignal& s = spec.signals[i];
        if (auto ok = s.validate(i, size); !ok) return ok;
        // Readers trim the label before they look for the annotation channel's.
        const std::string_view label = trim_unicode(s.label);
        if (label.starts_with(kEdfAnnotationLabel))
            return fail(err::InvalidSignalField{
                i, "label",
                "user signals must not be labelled 'EDF Annotations'; the writer adds the "
                "annotation channel automatically"});
        // BDF+ readers take this label for the annotation channel.
        if (bdf && label.starts_with(kBdfAnnotationLabel))
            return fail(err::InvalidSignalField{
                i, "label",
                "user signals must not be labelled 'BDF Annotations'; the writer adds the "
                "annotation channel automatically"});
        using namespace signal_field;
        if (auto ok = check_signal_width(i, s.label, kLabel.width, "label"); !ok) return ok;
        if (auto ok = check_signal_width(i, s.transducer, kTransducer.width, "transducer"); !ok)
            return ok;
        if (auto ok =
                check_signal_width(i, s.physical_dimension, kDimension.width, "physical_dimension");
            !ok)
            return ok;
        if (auto ok = check_signal_width(i, s.prefiltering, kPrefiltering.width, "prefiltering");
            !ok)
            return ok;
        if (auto ok = check_signal_width(i, s.reserved, kReserved.width, "reserved"); !ok)
            return ok;
    }
    return {};
}

}  // namespace

Result<void> check_annotation(const Annotation& a) {
    // Each would be read back as other annotations, or as none.
    if (a.text.empty())
        return fail(err::InvalidArgument{"annotations",
                                         "annotation text must not be empty: it would read back "
                                         "as no annotation"});
    if (!tal_text_admissible(a.text))
        return fail(err::InvalidArgument{
            "annotations", "annotation text must not contain the bytes 0x00, 0x14 or 0x15"});
    if (!std::isfinite(a.onset) || (a.duration && std::isinf(*a.duration)))
        return fail(err::InvalidArgument{
            "annotations", "annotation onsets must be finite and durations not infinite"});
    return {};
}

Result<void> check_writer_spec(const WriterSpec& spec) {
    // Files of only an annotation channel are common ("+C" and "+D" hypnograms); plain files
    // have nothing without a signal.
    if (spec.signals.empty() && !is_plus(spec.variant)) return fail(err::NoSignals{});
    if (auto ok = check_spec(spec); !ok) return ok;
    const std::uint64_t ns = spec.signals.size() + (is_plus(spec.variant) ? 1 : 0);
    if (ns > kMaxSignals)
        return fail(err::InvalidArgument{
            "signals", render("at most {} signals fit the header, got {}", kMaxSignals, ns)});
    if (auto bytes = rounded_annotation_bytes(spec); !bytes)
        return std::unexpected(std::move(bytes.error()));
    return {};
}

EdfWriter::EdfWriter(std::unique_ptr<State> state) : state_(std::move(state)) {}
EdfWriter::EdfWriter(EdfWriter&&) noexcept = default;
EdfWriter& EdfWriter::operator=(EdfWriter&& o) noexcept {
    if (this != &o) {
        // An implicit finish has nobody to report to, a failure to allocate included: the file
        // is left as far as it got, and closed.
        try {
            if (state_) (void)finish_in_place();
        } catch (...) {
        }
        state_ = std::move(o.state_);
    }
    return *this;
}

EdfWriter::~EdfWriter() {
    try {
        if (state_) (void)finish_in_place();
    } catch (...) {
        // As in the move assignment: nobody to report to.
    }
}

Result<EdfWriter> EdfWriter::create(std::string path, WriterSpec spec) {
    if (auto ok = check_writer_spec(spec); !ok) return std::unexpected(std::move(ok.error()));
    VELMORA_TRY_ASSIGN(auto annotation_bytes, rounded_annotation_bytes(spec));
    const std::uint64_t size = bytes_per_sample(spec.variant);

    if (path.find('\0') != std::string::npos)
        return fail(err::FileOpen{path, std::make_error_code(std::errc::invalid_argument)});
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return fail(err::FileOpen{path, posix::last_error()});

    auto state = std::make_unique<State>();
    std::uint64_t record_bytes = annotation_bytes;
    for (const WriterSignal& s : spec.signals) {
        state->shape.conversions.push_back(bulk::conversion_of(s));
        record_bytes = saturating_add(record_bytes, saturating_mul(s.samples_per_record, size));
    }
    state->shape.record_bytes = record_bytes;
    state->output.emplace(fd, std::clamp<std::uint64_t>(record_bytes, kMinBuffer, kMaxBuffer));
    Result<std::uint64_t> header = serialize_header(spec, annotation_bytes, *state->output);
    // The header goes to the file at once: a process killed before its first record leaves a
    // file that opens.
    Result<void> flushed = state->output->flush();
    if (!header || !flushed) {
        state->output.reset();
        return std::unexpected(std::move(!header ? header.error() : flushed.error()));
    }
    state->path = std::move(path);
    state->header_bytes = *header;
    state->shape.annotation_bytes = annotation_bytes;
    state->shape.sample_size = size;
    state->start_offset = static_cast<double>(spec.start_datetime.nanoseconds) / 1e9;
    state->channel.reserve(annotation_bytes);
    state->spec = std::move(spec);
    return EdfWriter(std::move(state));
}

Result<void> EdfWriter::write_record_with_annotations(
    std::span<const std::span<const double>> physical, std::span<const Annotation> annotations,
    std::optional<double> onset) {
    State& st = *state_;
    if (st.finished) return fail(err::InvalidArgument{"writer", "writer has been finished"});
    const std::size_t ns = st.spec.signals.size();
    if (physical.size() != ns)
        return fail(err::InvalidArgument{
            "physical", render("expected {} signals, got {}", ns, physical.size())});
    if (!st.output) throw InternalError("writer open");
    for (std::size_t i = 0; i < ns; ++i) {
        if (physical[i].size() != st.shape.conversions[i].samples)
            return fail(err::InvalidArgument{
                "physical", render("signal {}: expected {} samples, got {}", i,
                                   st.shape.conversions[i].samples, physical[i].size())});
    }
    VELMORA_TRY_ASSIGN(auto t, record_onset(st, st.records, st.last_onset, onset));

    std::vector<Annotation> queued = std::exchange(st.pending, {});
    const std::size_t count = annotations.size() + queued.size();
    auto nth = [&](std::size_t k) -> const Annotation& {
        return k < annotations.size() ? annotations[k] : queued[k - annotations.size()];
    };
    st.channel.clear();
    if (auto ok = build_channel(st, st.records, t, count, nth, st.channel); !ok) return ok;

    // Every check has passed: only now does the record reach the output.
    OutputFile& out = *st.output;
    const std::size_t chunk = out.capacity() / st.shape.sample_size;
    auto failed = [&](EdfError e) {
        st.write_failed = true;
        return std::unexpected(std::move(e));
    };
    for (std::size_t i = 0; i < ns; ++i) {
        const bulk::Conversion& c = st.shape.conversions[i];
        const double* x = physical[i].data();
        // Each signal's values lie in an array of their own; a record touches a short run of
        // each, too short for the hardware prefetcher to catch on. Fetching the next signal's run
        // while this one converts hides the memory latency that otherwise dominates.
        if (i + 1 < ns) prefetch(physical[i + 1]);
        for (std::size_t done = 0; done < c.samples;) {
            const std::size_t m = std::min(chunk, c.samples - done);
            Result<std::uint8_t*> room = out.reserve(m * st.shape.sample_size);
            if (!room) return failed(std::move(room.error()));
            encode_samples(x + done, m, c.scale, c.offset, c.dmin, c.dmax, st.shape.sample_size,
                           *room);
            out.commit(m * st.shape.sample_size);
            done += m;
        }
    }
    if (auto ok = out.write(st.channel); !ok) return failed(std::move(ok.error()));
    // Each finished record goes to the file at once, so that a process killed while writing
    // leaves every record it completed.
    if (auto ok = out.flush(); !ok) return failed(std::move(ok.error()));
    if (onset) {
        st.onset_base = t;
        st.onset_base_record = st.records;
    }
    st.last_onset = t;
    ++st.records;
    return {};
}

Result<void> EdfWriter::write_records(std::span<const std::span<const double>> physical,
                                      std::uint64_t count,
                                      std::span<const std::span<const Annotation>> annotations,
                                      std::span<const double> onsets) {
    return write_values(Values{physical, {}, false}, count, annotations, onsets);
}

Result<void> EdfWriter::write_stored_records(
    std::span<const std::span<const std::int32_t>> digital, std::uint64_t count,
    std::span<const std::span<const Annotation>> annotations, std::span<const double> onsets) {
    return write_values(Values{{}, digital, true}, count, annotations, onsets);
}

Result<void> EdfWriter::write_values(const Values& values, std::uint64_t count,
                                     std::span<const std::span<const Annotation>> annotations,
                                     std::span<const double> onsets) {
    State& st = *state_;
    if (st.finished) return fail(err::InvalidArgument{"writer", "writer has been finished"});
    const std::size_t ns = st.spec.signals.size();
    const std::size_t given = values.is_stored ? values.stored.size() : values.physical.size();
    if (given != ns || (!annotations.empty() && annotations.size() != count) ||
        (!onsets.empty() && onsets.size() != count))
        throw InternalError("write_records: arguments of the wrong shape");
    for (std::size_t i = 0; i < ns; ++i)
        if (values.size(i) != st.shape.conversions[i].samples * count)
            throw InternalError("write_records: arguments of the wrong shape");
    if (!st.output) throw InternalError("writer open");
    OutputFile& out = *st.output;
    const std::uint64_t record_bytes = st.shape.record_bytes;
    // Records go a chunk at a time, in batches of at most kMaxBuffer bytes (a record larger than
    // that is a batch of its own): their annotation channels first, every check before any byte
    // goes out, then their samples. The records before a failing one are written, as they would
    // be one by one.
    const std::uint64_t batch =
        std::max<std::uint64_t>(1, kMaxBuffer / std::max<std::uint64_t>(1, record_bytes));
    if (auto ok = out.flush(); !ok) {
        st.write_failed = true;
        return ok;
    }
    std::vector<double> chunk_onsets;
    for (std::uint64_t first = 0; first < count; first += bulk::kChunk) {
        const std::uint64_t n = std::min(bulk::kChunk, count - first);
        Result<void> failed;
        std::uint64_t ready = 0;
        st.channel.clear();
        chunk_onsets.clear();
        double last = st.last_onset;
        for (; ready < n; ++ready) {
            const std::uint64_t r = first + ready;
            const std::span<const Annotation> list =
                annotations.empty() ? std::span<const Annotation>{} : annotations[r];
            auto nth = [&](std::size_t j) -> const Annotation& { return list[j]; };
            Result<double> t =
                record_onset(st, st.records + ready, last,
                             onsets.empty() ? std::nullopt : std::optional<double>(onsets[r]));
            if (!t) {
                failed = std::unexpected(std::move(t.error()));
                break;
            }
            failed = build_channel(st, st.records + ready, *t, list.size(), nth, st.channel);
            if (!failed) break;
            chunk_onsets.push_back(*t);
            last = *t;
        }
        bulk::Input in;
        for (std::size_t i = 0; i < ns; ++i) {
            const std::uint64_t from = first * st.shape.conversions[i].samples;
            if (values.is_stored)
                in.stored.push_back(values.stored[i].data() + from);
            else
                in.physical.push_back(values.physical[i].data() + from);
        }
        const std::uint64_t before = st.records;
        Result<void> written =
            bulk::write(st.shape, out, std::move(in), st.channel, ready, batch, st.records);
        if (const std::uint64_t w = st.records - before; w > 0) {
            st.last_onset = chunk_onsets[w - 1];
            if (!onsets.empty()) {
                st.onset_base = chunk_onsets[w - 1];
                st.onset_base_record = st.records - 1;
            }
        }
        if (!written) {
            st.write_failed = true;
            return written;
        }
        if (!failed) return failed;
    }
    return {};
}

void EdfWriter::add_annotation(Annotation annotation) {
    state_->pending.push_back(std::move(annotation));
}

namespace {

// After a failed write the file may hold more complete records than were counted (a batch cut
// short), or a partial one: the count becomes that of the complete records on disk, the partial
// one is cut off, and the count goes into the header. Nothing happens when the size is unknown.
bool settle_count(EdfWriter::State& st) {
    const int fd = st.output->fd();
    struct stat info{};
    if (fd < 0 || ::fstat(fd, &info) != 0) return false;
    const auto size = static_cast<std::uint64_t>(info.st_size);
    const std::uint64_t record_bytes = st.shape.record_bytes;
    if (size < st.header_bytes || record_bytes == 0) return false;
    st.records = (size - st.header_bytes) / record_bytes;
    (void)::ftruncate(fd, static_cast<off_t>(st.header_bytes + st.records * record_bytes));
    const std::string count =
        st.records <= kMaxFieldCount ? std::to_string(st.records) : std::string("-1");
    const FieldSpec& field = fixed_field::kNumRecords;
    return !st.output->write_at(field.offset, format_ascii_field(count, field.width));
}

}  // namespace

Result<void> EdfWriter::finish_in_place() {
    State& st = *state_;
    if (st.finished) return {};
    st.finished = true;
    if (!st.output) throw InternalError("writer open");
    // Dropping the output closes the file on every path out.
    struct Drop {
        std::optional<OutputFile>& output;
        ~Drop() { output.reset(); }
    } drop{st.output};
    OutputFile& out = *st.output;
    if (auto ok = out.flush(); !ok) {
        st.write_failed = true;
        (void)settle_count(st);
        return fail(err::FileOpen{st.path, std::get<err::FileOpen>(ok.error()).source});
    }
    if (st.write_failed) settle_count(st);
    // A count too long for its field would be cut into another number; "-1" lets readers count
    // the records from the file size instead.
    const std::string count =
        st.records <= kMaxFieldCount ? std::to_string(st.records) : std::string("-1");
    const FieldSpec& field = fixed_field::kNumRecords;
    if (auto ec = out.write_at(field.offset, format_ascii_field(count, field.width)))
        return fail(err::FileOpen{st.path, ec});
    if (auto ec = out.close()) return fail(err::FileOpen{st.path, ec});
    return {};
}

Result<void> EdfWriter::finish(EdfWriter writer) {
    return writer.finish_in_place();
}

std::uint64_t EdfWriter::records_written() const {
    return state_->records;
}
std::uint64_t EdfWriter::annotation_bytes_per_record() const {
    return state_->shape.annotation_bytes;
}
bool EdfWriter::finished() const {
    return state_->finished;
}
const WriterSpec& EdfWriter::spec() const {
    return state_->spec;
}

}  // namespace velmora
