/*
 * Turns a WriterSpec into header bytes and checks what its fixed-width texts can hold. Numbers and
 * text are formatted into space-padded ASCII fields, and header_value shows what a reader would
 * parse back from them. OutputFile is a fixed-capacity buffer over a descriptor: write, reserve
 * and flush share one fill level so bytes reach the file in order, while write_at patches bytes at
 * an offset outside the buffer. serialize_header writes the fixed block with a record count of
 * "-1", then the signal block column by column, appending an annotation signal for plus variants.
 */
#include "velmora/writing/writer_spec.hpp"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <utility>

#include "base/posix.hpp"
#include "velmora/format/signal.hpp"

namespace velmora {

namespace {

// The reserved field's text tells readers the variant; plain EDF leaves it blank.
std::string_view reserved_marker(EdfVariant v) {
    switch (v) {
        case EdfVariant::Edf:
            return "";
        case EdfVariant::EdfPlusC:
            return "EDF+C";
        case EdfVariant::EdfPlusD:
            return "EDF+D";
        case EdfVariant::Bdf:
            return "24BIT";
        case EdfVariant::BdfPlusC:
            return "BDF+C";
        case EdfVariant::BdfPlusD:
            return "BDF+D";
    }
    return "";
}

// Replaces exactly f.width bytes at f.offset, padded or cut, so the header's length never changes.
void place(std::string& header, const FieldSpec& f, std::string_view text) {
    header.replace(f.offset, f.width, format_ascii_field(text, f.width));
}

}  // namespace

// The signed ranges of 2-byte and 3-byte samples; any other size throws.
std::pair<std::int32_t, std::int32_t> digital_limits(std::uint64_t sample_size) {
    if (sample_size == 2) return {-32768, 32767};
    if (sample_size == 3) return {-8388608, 8388607};
    throw InternalError("invalid sample size");
}

// Checks run in order and the first failure is the one reported.
Result<void> WriterSignal::validate(std::uint64_t index, std::uint64_t sample_size) const {
    // Called first, so an unsupported sample size throws before any field is checked.
    const auto [low, high] = digital_limits(sample_size);
    if (samples_per_record == 0)
        return fail(err::InvalidSignalField{index, "samples_per_record", "must be > 0"});
    // Equal or inverted bounds leave no range to scale samples over.
    if (digital_min >= digital_max)
        return fail(err::InvalidDigitalRange{index, digital_min, digital_max});
    // The header states the bounds in 8 characters; what the reader takes from those texts must
    // still be a usable range, or the file written would not open.
    if (std::fabs(physical_min - physical_max) < 0x1p-52 || std::isinf(physical_min) ||
        std::isinf(physical_max) ||
        physical_range_degenerate(header_value(physical_min, 8), header_value(physical_max, 8)))
        return fail(err::InvalidPhysicalRange{index, physical_min, physical_max});
    // A bound whose 8-character text reads back as another value would rescale every sample:
    // refused beyond one part in 100,000 of the range (the rounding of an eighth digit).
    const double tolerance = 1e-5 * std::fabs(physical_max - physical_min);
    // Example: bounds of ±3.14159265 print as "-3.14159" and "3.14159"; the difference, about
    // 2.7e-6, is below the tolerance of 6.28e-5, so both pass.
    for (const auto& [name, bound] :
         {std::pair{"physical_min", physical_min}, std::pair{"physical_max", physical_max}}) {
        const double read_back = header_value(bound, 8);
        if (std::fabs(read_back - bound) > tolerance)
            return fail(err::InvalidSignalField{
                index, name,
                render("{} does not fit the 8-character header field: it would read back as {}",
                       bound, read_back)});
    }
    // Checked after the physical bounds, so a bad physical range is reported first.
    if (digital_min < low || digital_max > high)
        return fail(err::InvalidSignalField{
            index, "digital_min/max",
            render("digital range [{}, {}] outside {}-bit signed range [{}, {}]", digital_min,
                   digital_max, 8 * sample_size, low, high)});
    // A longer count would be cut in its 8-character field and describe another layout.
    if (samples_per_record > kMaxFieldCount)
        return fail(err::InvalidSignalField{index, "samples_per_record",
                                            render("must be at most {}", kMaxFieldCount)});
    return {};
}

// Integers print without a decimal point. Other values try 8 decimals and then fewer until the
// text fits. For example, 0.001234567 needs 10 characters at 8 decimals and 9 at 7, but fits at 6
// as "0.001235".
std::string format_f64_field(double value, std::size_t width) {
    char buf[400];
    std::string text;
    if (std::isnan(value)) {
        text = "NaN";
    } else if (std::isinf(value)) {
        text = value > 0 ? "inf" : "-inf";
    } else {
        bool fits = false;
        // The 1e15 bound keeps the cast to int64 within range.
        if (std::fabs(value) < 1e15 && value == std::trunc(value)) {
            const auto r = std::to_chars(buf, buf + sizeof buf, static_cast<std::int64_t>(value));
            text.assign(buf, r.ptr);
            fits = text.size() <= width;
        }
        for (int p = 8; !fits && p >= 0; --p) {
            const auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, p);
            text.assign(buf, r.ptr);
            fits = text.size() <= width;
        }
        // Too many integer digits even with no decimals, such as 123456789.5: the full text is cut
        // to the width below, and header_value then reads back another value.
        if (!fits) {
            const auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
            text.assign(buf, r.ptr);
        }
    }
    return format_ascii_field(text, width);
}

// Cuts to width, then pads with spaces: "EEG" in a 16-byte field gains 13 spaces.
std::string format_ascii_field(std::string_view bytes, std::size_t width) {
    std::string out(bytes.substr(0, width));
    out.resize(width, ' ');
    return out;
}

// Takes what a reader would: the field with trailing spaces dropped. If the text does not parse,
// the value itself is returned.
double header_value(double value, std::size_t width) {
    const std::string text = format_f64_field(value, width);
    const std::string_view trimmed =
        std::string_view(text).substr(0, text.find_last_not_of(' ') + 1);
    return parse_float(trimmed).value_or(value);
}

// ---- output ----------------------------------------------------------------------------

OutputFile::OutputFile(int fd, std::size_t capacity) : fd_(fd), buffer_(capacity) {}

// Any close error is dropped here; finish_in_place closes explicitly to report it.
OutputFile::~OutputFile() {
    (void)close();
}

Result<void> OutputFile::flush() {
    if (used_ == 0) return {};
    // The fill level drops to zero before the write, so bytes of a failed flush are not kept for
    // another attempt.
    const std::size_t n = std::exchange(used_, 0);
    // The error carries no path; callers that know it build their own error from its source.
    if (auto ec = posix::write_all(fd_, buffer_.data(), n)) return fail(err::FileOpen{"", ec});
    return {};
}

Result<void> OutputFile::write_unbuffered(std::span<const std::uint8_t> bytes) {
    // Buffered bytes go out first so the file keeps the order of calls.
    if (auto ok = flush(); !ok) return ok;
    if (auto ec = posix::write_all(fd_, bytes.data(), bytes.size()))
        return fail(err::FileOpen{"", ec});
    return {};
}

Result<void> OutputFile::write(std::string_view bytes) {
    if (bytes.size() > buffer_.size() - used_) {
        if (auto ok = flush(); !ok) return ok;
        // After the flush a block at least the buffer's size goes straight to the descriptor; a
        // smaller one is copied.
        if (bytes.size() >= buffer_.size()) {
            if (auto ec = posix::write_all(fd_, reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                           bytes.size()))
                return fail(err::FileOpen{"", ec});
            return {};
        }
    }
    std::memcpy(buffer_.data() + used_, bytes.data(), bytes.size());
    used_ += bytes.size();
    return {};
}

// Returns room for n bytes at the buffer's fill point, flushing first if it is too full. The
// caller fills it and commits.
Result<std::uint8_t*> OutputFile::reserve(std::size_t n) {
    // A request larger than the whole buffer could never fit, even after a flush.
    if (n > buffer_.size()) throw InternalError("output reservation beyond the buffer");
    if (n > buffer_.size() - used_) {
        if (auto ok = flush(); !ok) return std::unexpected(std::move(ok.error()));
    }
    return buffer_.data() + used_;
}

// A positional write that bypasses the buffer, used to patch the record count. Buffered bytes are
// not flushed first.
std::error_code OutputFile::write_at(std::uint64_t offset, std::string_view bytes) {
    return posix::write_all(fd_, reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(),
                            static_cast<off_t>(offset));
}

std::error_code OutputFile::close() {
    if (fd_ < 0) return {};
    // fd_ becomes -1 before the call, so a second close does nothing.
    const int fd = std::exchange(fd_, -1);
    // EINTR from close is taken as closed.
    if (::close(fd) != 0 && errno != EINTR) return posix::last_error();
    return {};
}

// ---- the header ------------------------------------------------------------------------

Result<void> write_field_block(OutputFile& out, const std::vector<std::string>& values,
                               std::size_t width) {
    for (const std::string& v : values)
        if (auto ok = out.write(format_ascii_field(v, width)); !ok) return ok;
    return {};
}

// The annotation budget is already rounded to whole samples, so the division is exact. The bounds
// -1 and 1 with the full digital range only fill the fields.
WriterSignal annotation_signal(const WriterSpec& spec, std::uint64_t annotation_bytes_per_record) {
    const std::uint64_t size = bytes_per_sample(spec.variant);
    const auto [low, high] = digital_limits(size);
    WriterSignal s;
    s.label = is_bdf_family(spec.variant) ? kBdfAnnotationLabel : kEdfAnnotationLabel;
    s.physical_min = -1;
    s.physical_max = 1;
    s.digital_min = low;
    s.digital_max = high;
    s.samples_per_record = annotation_bytes_per_record / size;
    return s;
}

Result<std::uint64_t> serialize_header(const WriterSpec& spec,
                                       std::uint64_t annotation_bytes_per_record, OutputFile& out) {
    namespace f = fixed_field;
    // A copy, so the annotation signal joins the header without changing the spec.
    std::vector<WriterSignal> signals = spec.signals;
    if (is_plus(spec.variant))
        signals.push_back(annotation_signal(spec, annotation_bytes_per_record));
    const std::uint64_t ns = signals.size();
    // ns counts the annotation signal too: 3 user signals in a plus variant give 4 signal headers.
    const std::uint64_t header_bytes = kFixedHeaderBytes + kSignalHeaderBytes * ns;

    const WriterStart& start = spec.start_datetime;
    std::string fixed(kFixedHeaderBytes, ' ');
    place(fixed, f::kVersion,
          is_bdf_family(spec.variant) ? std::string_view("\xff"
                                                         "BIOSEMI")
                                      : std::string_view("0"));
    place(fixed, f::kPatientId, spec.patient_id);
    place(fixed, f::kRecordingId, spec.recording_id);
    place(fixed, f::kStartDate, header_date_text(start.date));
    place(fixed, f::kStartTime, header_time_text(start.time_of_day));
    place(fixed, f::kHeaderBytes, std::to_string(header_bytes));
    place(fixed, f::kReserved, reserved_marker(spec.variant));
    // finish_in_place overwrites this field with the real count through write_at.
    place(fixed, f::kNumRecords, "-1");
    place(fixed, f::kRecordDuration, format_f64_field(spec.record_duration_secs, 8));
    place(fixed, f::kNumSignals, std::to_string(ns));
    if (auto ok = out.write(fixed); !ok) return std::unexpected(std::move(ok.error()));

    // Column by column, in the order of the signal block's table.
    using Column = std::pair<FieldSpec, std::string (*)(const WriterSignal&)>;
    // Each entry pairs a field with the function that gives a signal's text for it.
    static constexpr Column kColumns[] = {
        {signal_field::kLabel, [](const WriterSignal& s) { return s.label; }},
        {signal_field::kTransducer, [](const WriterSignal& s) { return s.transducer; }},
        {signal_field::kDimension, [](const WriterSignal& s) { return s.physical_dimension; }},
        {signal_field::kPhysicalMin,
         [](const WriterSignal& s) { return format_f64_field(s.physical_min, 8); }},
        {signal_field::kPhysicalMax,
         [](const WriterSignal& s) { return format_f64_field(s.physical_max, 8); }},
        {signal_field::kDigitalMin,
         [](const WriterSignal& s) { return std::to_string(s.digital_min); }},
        {signal_field::kDigitalMax,
         [](const WriterSignal& s) { return std::to_string(s.digital_max); }},
        {signal_field::kPrefiltering, [](const WriterSignal& s) { return s.prefiltering; }},
        {signal_field::kSamples,
         [](const WriterSignal& s) { return std::to_string(s.samples_per_record); }},
        {signal_field::kReserved, [](const WriterSignal& s) { return s.reserved; }},
    };
    std::vector<std::string> values(signals.size());
    // The header stores each field for all signals in turn, such as every label and then every
    // transducer, not signal by signal.
    for (const auto& [field, text] : kColumns) {
        for (std::size_t i = 0; i < signals.size(); ++i) values[i] = text(signals[i]);
        if (auto ok = write_field_block(out, values, field.width); !ok)
            return std::unexpected(std::move(ok.error()));
    }
    // The writer keeps this size to find where records begin when it settles the count after a
    // failed write.
    return header_bytes;
}

}  // namespace velmora
