/*
 * Writes EDF and BDF files, plain or with an annotation channel, record by record. create checks
 * the spec, opens the file and writes the header at once. Each write_record_with_annotations call
 * checks a whole record, converts physical values to 16- or 24-bit digital samples through
 * per-signal Conversions, appends the annotation channel and flushes. finish_in_place, run also by
 * the destructor and by move assignment, patches the record count into the header and closes the
 * file. write_edf cuts whole arrays into records and gives each annotation the record its onset
 * falls in.
 */
#include "velmora/writer.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <utility>

#include "velmora/arith.hpp"
#include "velmora/tal.hpp"

namespace velmora {

namespace {

// Labels reserved for the annotation channel that the writer adds itself; create refuses user
// labels starting with either.
constexpr std::string_view kEdfAnnotationLabel = "EDF Annotations";
constexpr std::string_view kBdfAnnotationLabel = "BDF Annotations";

// Samples converted per pass: the digital values stay in the L1 cache between the two passes.
constexpr std::size_t kBlock = 1024;
// The output buffer: large enough that a typical record goes out in one write call.
constexpr std::size_t kMinBuffer = 8192;
// create clamps one record's byte size into [kMinBuffer, kMaxBuffer] to size the output buffer.
constexpr std::size_t kMaxBuffer = std::size_t{1} << 20;

// How one user signal's physical values become digital ones, from the header's own texts.
struct Conversion {
    // Physical units per digital step.
    double scale;
    // Physical value at digital 0.
    double offset;
    std::int32_t dmin;
    std::int32_t dmax;
    // Samples per record, the exact length each record's span for this signal must have.
    std::size_t samples;
};

// Maps the physical range onto the digital one linearly: with physical -100 to 100 and digital
// -32768 to 32767, scale is 200 / 65535, about 0.00305, and offset is -100 + 32768 times scale,
// about 0.00153, so -100 encodes to exactly -32768.
Conversion conversion_of(const WriterSignal& s) {
    // The reader scales with the bounds the header states, so the writer does too: a value
    // written then decodes to the value the writer aimed at.
    const double pmin = header_value(s.physical_min, 8);
    const double pmax = header_value(s.physical_max, 8);
    const double scale =
        (pmax - pmin) / (static_cast<double>(s.digital_max) - static_cast<double>(s.digital_min));
    const double offset = pmin - static_cast<double>(s.digital_min) * scale;
    return {scale, offset, s.digital_min, s.digital_max,
            static_cast<std::size_t>(s.samples_per_record)};
}

// Rounds halves away from zero without a library call, so that the loop vectorises: t is first
// clamped into [dmin, dmax] (where it converts to int32 exactly), then truncated, then moved
// one step away from zero when the dropped fraction is at least one half. Clamping before
// rounding gives the same result as rounding before clamping, since the bounds are integers.
void to_digital(const double* __restrict x, std::size_t n, double scale, double offset, double lo,
                double hi, std::int32_t* __restrict out) {
    for (std::size_t k = 0; k < n; ++k) {
        double t = (x[k] - offset) / scale;
        // NaN is the only value unequal to itself; it becomes 0 before clamping, so it encodes as
        // 0, or as the nearer bound when 0 lies outside the digital range.
        t = t == t ? t : 0.0;
        t = t < lo ? lo : t;
        t = t > hi ? hi : t;
        // t 2.5 truncates to 2 with fraction 0.5 and becomes 3; -2.5 becomes -3; 2.4 stays 2.
        const auto i = static_cast<std::int32_t>(t);
        const double frac = t - static_cast<double>(i);
        out[k] = i + (frac >= 0.5 ? 1 : 0) - (frac <= -0.5 ? 1 : 0);
    }
}

// Writes each value's low 16 bits, low byte first; a negative value keeps its two's complement
// form, so -1 gives two 0xFF bytes. out needs 2n bytes.
void pack_16(const std::int32_t* __restrict d, std::size_t n, std::uint8_t* __restrict out) {
    for (std::size_t k = 0; k < n; ++k) {
        const auto v = static_cast<std::uint16_t>(d[k]);
        out[2 * k] = static_cast<std::uint8_t>(v);
        out[2 * k + 1] = static_cast<std::uint8_t>(v >> 8);
    }
}

// The same in 24 bits, three bytes per sample, low byte first; out needs 3n bytes.
void pack_24(const std::int32_t* __restrict d, std::size_t n, std::uint8_t* __restrict out) {
    for (std::size_t k = 0; k < n; ++k) {
        const auto v = static_cast<std::uint32_t>(d[k]);
        out[3 * k] = static_cast<std::uint8_t>(v);
        out[3 * k + 1] = static_cast<std::uint8_t>(v >> 8);
        out[3 * k + 2] = static_cast<std::uint8_t>(v >> 16);
    }
}

// Reads errno, so it must run right after the call that failed, before anything else can change
// it.
std::error_code last_error() {
    return {errno, std::system_category()};
}

// Zero bytes for variants without an annotation channel; otherwise the requested size, or the
// default, rounded up to whole samples: 100 bytes in 3-byte samples become 102.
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

// Converts in blocks of kBlock samples through a 4 KiB stack buffer: 2500 samples go as 1024, 1024
// and 452, block k writing from byte k times 1024 times sample_size. out needs n times sample_size
// bytes.
void encode_samples(const double* x, std::size_t n, double scale, double offset, std::int32_t dmin,
                    std::int32_t dmax, std::uint64_t sample_size, std::uint8_t* out) {
    if (sample_size != 2 && sample_size != 3) throw InternalError("invalid sample size");
    std::int32_t digital[kBlock];
    const double lo = dmin, hi = dmax;
    for (std::size_t done = 0; done < n; done += kBlock) {
        const std::size_t m = std::min(kBlock, n - done);
        to_digital(x + done, m, scale, offset, lo, hi, digital);
        if (sample_size == 2)
            pack_16(digital, m, out + 2 * done);
        else
            pack_24(digital, m, out + 3 * done);
    }
}

// The record an onset falls in is floor(onset / duration), clamped into the file: with 1 s records
// and 10 records, onset 2.5 goes to record 2, -3 to record 0 and 25 to record 9. With no records
// it is 0.
std::uint64_t record_for_onset(double onset, double record_duration, std::uint64_t records) {
    if (records == 0) return 0;
    const std::int64_t k = saturating_i64(std::floor(onset / record_duration));
    if (k <= 0) return 0;
    return std::min(static_cast<std::uint64_t>(k), records - 1);
}

struct EdfWriter::State {
    WriterSpec spec;
    std::string path;
    // Annotations from add_annotation, written with the next record after that call's own.
    std::vector<Annotation> pending;
    std::optional<OutputFile> output;
    // Bytes of the annotation channel in each record, 0 without one.
    std::uint64_t annotation_bytes = 0;
    // Records written and flushed so far, which is also the index of the next record.
    std::uint64_t records = 0;
    // Fractional seconds of the start time, added to every timekeeping and annotation onset.
    double start_offset = 0;
    bool finished = false;
    std::uint64_t sample_size = 2;
    std::vector<Conversion> conversions;
    std::string channel;  // one record's annotation channel, reused
};

EdfWriter::EdfWriter(std::unique_ptr<State> state) : state_(std::move(state)) {}
EdfWriter::EdfWriter(EdfWriter&&) noexcept = default;
// Assigning over an open writer first finishes it, ignoring the result, so the replaced file gets
// its record count and is closed.
EdfWriter& EdfWriter::operator=(EdfWriter&& o) noexcept {
    if (this != &o) {
        if (state_) (void)finish_in_place();
        state_ = std::move(o.state_);
    }
    return *this;
}

// Errors are dropped here, so finish is the call that reports them; a moved-from writer has no
// state and does nothing.
EdfWriter::~EdfWriter() {
    if (state_) (void)finish_in_place();
}

// Every spec check runs before the file is opened, so a bad spec leaves the path untouched. The
// duration must be finite and positive; NaN fails the !(d > 0) test. The signal count including
// the annotation channel must fit kMaxSignals.
Result<EdfWriter> EdfWriter::create(std::string path, WriterSpec spec) {
    if (spec.signals.empty()) return fail(err::NoSignals{});
    const double d = spec.record_duration_secs;
    if (!(d > 0) || std::isinf(d))
        return fail(err::InvalidArgument{"record_duration_secs", render("must be > 0, got {}", d)});
    const std::uint64_t size = bytes_per_sample(spec.variant);
    const bool bdf = is_bdf_family(spec.variant);
    for (std::size_t i = 0; i < spec.signals.size(); ++i) {
        const WriterSignal& s = spec.signals[i];
        if (auto ok = s.validate(i, size); !ok) return std::unexpected(std::move(ok.error()));
        if (s.label.starts_with(kEdfAnnotationLabel))
            return fail(err::InvalidSignalField{
                i, "label",
                "user signals must not be labelled 'EDF Annotations'; the writer adds the "
                "annotation channel automatically"});
        // BDF+ readers take this label for the annotation channel.
        if (bdf && s.label.starts_with(kBdfAnnotationLabel))
            return fail(err::InvalidSignalField{
                i, "label",
                "user signals must not be labelled 'BDF Annotations'; the writer adds the "
                "annotation channel automatically"});
    }
    const std::uint64_t ns = spec.signals.size() + (is_plus(spec.variant) ? 1 : 0);
    if (ns > kMaxSignals)
        return fail(err::InvalidArgument{
            "signals", render("at most {} signals fit the header, got {}", kMaxSignals, ns)});
    Result<std::uint64_t> annotation_bytes = rounded_annotation_bytes(spec);
    if (!annotation_bytes) return std::unexpected(std::move(annotation_bytes.error()));

    // c_str() would cut a path at an embedded NUL and open another file, so such a path is
    // refused.
    if (path.find('\0') != std::string::npos)
        return fail(err::FileOpen{path, std::make_error_code(std::errc::invalid_argument)});
    // An existing file is truncated; a new file gets mode 0666, narrowed by the umask.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return fail(err::FileOpen{path, last_error()});

    auto state = std::make_unique<State>();
    std::uint64_t record_bytes = *annotation_bytes;
    // record_bytes sums one record's size, saturating: 2 signals of 256 two-byte samples plus 60
    // annotation bytes make 1084, clamped up to an 8192-byte buffer.
    for (const WriterSignal& s : spec.signals) {
        state->conversions.push_back(conversion_of(s));
        record_bytes = saturating_add(record_bytes, saturating_mul(s.samples_per_record, size));
    }
    state->output.emplace(fd, std::clamp<std::uint64_t>(record_bytes, kMinBuffer, kMaxBuffer));
    Result<std::uint64_t> header = serialize_header(spec, *annotation_bytes, *state->output);
    // The header goes to the file at once: a process killed before its first record leaves a
    // file that opens.
    Result<void> flushed = state->output->flush();
    if (!header || !flushed) {
        // Resetting the output closes the file; when both steps failed, the header's error is the
        // one reported.
        state->output.reset();
        return std::unexpected(std::move(!header ? header.error() : flushed.error()));
    }
    state->path = std::move(path);
    state->annotation_bytes = *annotation_bytes;
    state->sample_size = size;
    state->start_offset = static_cast<double>(spec.start_datetime.nanoseconds) / 1e9;
    state->channel.reserve(*annotation_bytes);
    state->spec = std::move(spec);
    return EdfWriter(std::move(state));
}

// Checks the whole record first, then writes each user signal's samples in spec order, then the
// annotation channel, then flushes; a failing check writes nothing to the output.
Result<void> EdfWriter::write_record_with_annotations(
    std::span<const std::span<const double>> physical, std::span<const Annotation> annotations) {
    State& st = *state_;
    if (st.finished) return fail(err::InvalidArgument{"writer", "writer has been finished"});
    const std::size_t ns = st.spec.signals.size();
    if (physical.size() != ns)
        return fail(err::InvalidArgument{
            "physical", render("expected {} signals, got {}", ns, physical.size())});
    if (!st.output) throw InternalError("writer open");
    for (std::size_t i = 0; i < ns; ++i) {
        if (physical[i].size() != st.conversions[i].samples)
            return fail(err::InvalidArgument{
                "physical", render("signal {}: expected {} samples, got {}", i,
                                   st.conversions[i].samples, physical[i].size())});
    }

    // Queued annotations are taken now and come after this call's own; nth numbers both lists as
    // one sequence.
    std::vector<Annotation> queued = std::exchange(st.pending, {});
    const std::size_t count = annotations.size() + queued.size();
    auto nth = [&](std::size_t k) -> const Annotation& {
        return k < annotations.size() ? annotations[k] : queued[k - annotations.size()];
    };
    const std::uint64_t n = st.records;
    const bool plus = is_plus(st.spec.variant);
    if (!plus && count > 0)
        return fail(err::InvalidArgument{
            "annotations", "annotations not supported for plain EDF/BDF; use a +C/+D variant"});
    if (plus) {
        const std::uint64_t budget = st.annotation_bytes;
        std::string& channel = st.channel;
        channel.clear();
        // The timekeeping TAL comes first and states when the record starts: record 4 of 2 s
        // records with start_offset 0.25 starts at 8.25.
        encode_timekeeping_tal(
            channel, static_cast<double>(n) * st.spec.record_duration_secs + st.start_offset);
        const std::size_t timekeeping = channel.size();
        for (std::size_t k = 0; k < count; ++k) {
            const Annotation& a = nth(k);
            // Either would be read back as other annotations, or as none.
            if (!tal_text_admissible(a.text))
                return fail(err::InvalidArgument{
                    "annotations",
                    "annotation text must not contain the bytes 0x00, 0x14 or 0x15"});
            if (!std::isfinite(a.onset) || (a.duration && std::isinf(*a.duration)))
                return fail(err::InvalidArgument{
                    "annotations", "annotation onsets must be finite and durations not infinite"});
            encode_tal(channel, a.onset + st.start_offset, a.duration, a.text);
            // Checking after each TAL lets an overflow name the record; the timekeeping TAL on its
            // own is checked after the loop, which also covers records without annotations.
            if (channel.size() > budget)
                return fail(err::InvalidArgument{
                    "annotation_bytes_per_record",
                    render("annotation channel overflow at record {}: budget {} bytes; increase "
                           "`annotation_bytes_per_record` in the spec",
                           n, budget)});
        }
        if (timekeeping > budget)
            return fail(err::InvalidArgument{
                "annotation_bytes_per_record",
                render("annotation channel overflow at record {}: timekeeping TAL alone needs {} "
                       "bytes (budget {})",
                       n, timekeeping, budget)});
        // The unused rest of the channel is filled with NUL bytes, bringing it to exactly
        // annotation_bytes.
        channel.resize(budget, '\0');
    }

    // Every check has passed: only now does the record reach the output.
    OutputFile& out = *st.output;
    // Each reservation asks for at most a full buffer: an 8192-byte buffer with 3-byte samples
    // takes 2730 samples per pass.
    const std::size_t chunk = out.capacity() / st.sample_size;
    for (std::size_t i = 0; i < ns; ++i) {
        const Conversion& c = st.conversions[i];
        const double* x = physical[i].data();
        for (std::size_t done = 0; done < c.samples;) {
            const std::size_t m = std::min(chunk, c.samples - done);
            Result<std::uint8_t*> room = out.reserve(m * st.sample_size);
            if (!room) return std::unexpected(std::move(room.error()));
            encode_samples(x + done, m, c.scale, c.offset, c.dmin, c.dmax, st.sample_size, *room);
            out.commit(m * st.sample_size);
            done += m;
        }
    }
    if (plus) {
        // The annotation channel follows every user signal's samples within the record.
        if (auto ok = out.write(st.channel); !ok) return ok;
    }
    // Each finished record goes to the file at once, so that a process killed while writing
    // leaves every record it completed.
    if (auto ok = out.flush(); !ok) return ok;
    // Counted only after a successful flush, so the count and the next record's timekeeping onset
    // match the records on disk.
    ++st.records;
    return {};
}

// Queued without checks; they are checked and written with the next record, and rejected with it.
void EdfWriter::add_annotation(Annotation annotation) {
    state_->pending.push_back(std::move(annotation));
}

// finished is set first, so any later call, including the destructor's after finish, returns
// success at once even when this one failed; Drop then closes the file on every return below.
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
    if (auto ok = out.flush(); !ok)
        return fail(err::FileOpen{st.path, std::get<err::FileOpen>(ok.error()).source});
    // A count too long for its field would be cut into another number; "-1" lets readers count
    // the records from the file size instead.
    const std::string count =
        st.records <= kMaxFieldCount ? std::to_string(st.records) : std::string("-1");
    const FieldSpec& field = fixed_field::kNumRecords;
    // The record-count field that create wrote is overwritten in place at its fixed offset, after
    // the flush above has put every record out.
    if (auto ec = out.write_at(field.offset, format_ascii_field(count, field.width)))
        return fail(err::FileOpen{st.path, ec});
    if (auto ec = out.close()) return fail(err::FileOpen{st.path, ec});
    return {};
}

// Taking the writer by value ends its life here; its destructor then finds finished set and does
// nothing more.
Result<void> EdfWriter::finish(EdfWriter writer) {
    return writer.finish_in_place();
}

std::uint64_t EdfWriter::records_written() const {
    return state_->records;
}
std::uint64_t EdfWriter::annotation_bytes_per_record() const {
    return state_->annotation_bytes;
}
bool EdfWriter::finished() const {
    return state_->finished;
}
const WriterSpec& EdfWriter::spec() const {
    return state_->spec;
}

// Every signal must hold the same whole number of records: 256 samples per record and 2560 values
// give 10 records, and each other signal must give 10 too.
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
    // The duration is read before spec moves into create.
    const double d = spec.record_duration_secs;
    Result<EdfWriter> writer = EdfWriter::create(path, std::move(spec));
    if (!writer) return std::unexpected(std::move(writer.error()));
    if (records == 0 && !annotations.empty())
        return fail(err::InvalidArgument{"annotations",
                                         "cannot write annotations to a file with zero records"});

    // Annotations in record order, input order within a record.
    std::vector<std::pair<std::uint64_t, std::size_t>> order(annotations.size());
    // With 1 s records, onsets 3.2, 0.5 and 3.0 map to records 3, 0 and 3; the stable sort writes
    // 0.5 with record 0, then 3.2 and 3.0 with record 3, in input order.
    for (std::size_t k = 0; k < annotations.size(); ++k)
        order[k] = {record_for_onset(annotations[k].onset, d, records), k};
    std::ranges::stable_sort(order, {}, &std::pair<std::uint64_t, std::size_t>::first);

    std::vector<std::span<const double>> slices(ns);
    std::vector<Annotation> mine;
    std::size_t next = 0;
    for (std::uint64_t r = 0; r < records; ++r) {
        for (std::size_t i = 0; i < ns; ++i) {
            // spec has moved into the writer, so samples per record come from the writer's copy.
            const std::size_t spr =
                static_cast<std::size_t>(writer->spec().signals[i].samples_per_record);
            slices[i] = data[i].subspan(r * spr, spr);
        }
        mine.clear();
        // order is sorted by record, so next only advances and each annotation goes out once, with
        // its record.
        for (; next < order.size() && order[next].first == r; ++next)
            mine.push_back(annotations[order[next].second]);
        if (auto ok = writer->write_record_with_annotations(slices, mine); !ok) return ok;
    }
    // On an earlier error return the writer is destroyed instead, which finishes the file with the
    // records written so far.
    return EdfWriter::finish(std::move(*writer));
}

}  // namespace velmora
