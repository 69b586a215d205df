// The description of a file to write (WriterSpec, WriterSignal), the checks every signal
// description passes, the fitting of numbers and texts into fixed-width header fields, and the
// serialisation of a new file's header.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "velmora/base/error.hpp"
#include "velmora/format/fields.hpp"
#include "velmora/format/identification.hpp"
#include "velmora/format/signal.hpp"

namespace velmora {

// Thread rules: a plain value; copy it freely, share it read-only.
struct WriterSignal : SignalFields {
    // The checks, in order: samples_per_record > 0, digital_min < digital_max, physical bounds
    // apart (as given, and as the header's texts read back), digital range within the sample
    // size's. `index` only names the signal in the error.
    Result<void> validate(std::uint64_t index, std::uint64_t sample_size) const;
};

// Start of a recording: the header holds the date and the whole seconds; the sub-second part
// shifts every written onset.
// Thread rules: a plain value.
struct WriterStart {
    std::chrono::year_month_day date{std::chrono::year(2000), std::chrono::January,
                                     std::chrono::day(1)};
    std::chrono::seconds time_of_day{0};
    std::uint32_t nanoseconds = 0;
};

// Thread rules: a plain value; the writer that receives it owns it.
struct WriterSpec {
    std::optional<std::uint64_t> annotation_bytes_per_record;  // absent: 120
    std::string patient_id;
    std::string recording_id;
    std::vector<WriterSignal> signals;  // user signals only
    double record_duration_secs = 1;
    WriterStart start_datetime;
    EdfVariant variant = EdfVariant::Edf;
};

inline constexpr std::uint64_t kDefaultAnnotationBytes = 120;
// The largest count an 8-character header field holds.
inline constexpr std::uint64_t kMaxFieldCount = 99999999;
// The largest signal count the 4-character field holds.
inline constexpr std::uint64_t kMaxSignals = 9999;

// The digital range a sample size can hold: [-32768, 32767] or [-8388608, 8388607]. Throws
// InternalError("invalid sample size") for a size other than 2 or 3.
std::pair<std::int32_t, std::int32_t> digital_limits(std::uint64_t sample_size);

// A number in exactly `width` characters: an integer when it is one, else the most decimals
// that fit (correctly rounded), else the shortest round-trip text cut to the width.
std::string format_f64_field(double value, std::size_t width);
// `bytes` cut to `width` bytes (on bytes, not characters) and padded with spaces.
std::string format_ascii_field(std::string_view bytes, std::size_t width);
// The value a reader takes from format_f64_field(value, width): what the header states.
double header_value(double value, std::size_t width);

// The output of a writer: a file descriptor behind a write buffer. Thread rules: one owner.
class OutputFile {
  public:
    OutputFile(int fd, std::size_t capacity);
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;
    ~OutputFile();

    // Appends bytes; a full buffer is passed on to the file. Failures: FileOpen with an empty
    // path and the operating system's error.
    Result<void> write(std::string_view bytes);
    // Room for `n` bytes at the end of the buffer (n <= capacity), flushing first if needed;
    // commit(n) then makes them part of the output.
    Result<std::uint8_t*> reserve(std::size_t n);
    void commit(std::size_t n) { used_ += n; }
    std::size_t capacity() const { return buffer_.size(); }
    // Passes the buffered bytes on to the file.
    Result<void> flush();
    // Flushes, then writes `bytes` straight to the file.
    Result<void> write_unbuffered(std::span<const std::uint8_t> bytes);
    // Writes `bytes` at `offset` of the file, leaving the buffer alone.
    std::error_code write_at(std::uint64_t offset, std::string_view bytes);
    // Closes the descriptor (without flushing); the error of close, if any.
    std::error_code close();
    int fd() const { return fd_; }

  private:
    int fd_;
    std::vector<std::uint8_t> buffer_;
    std::size_t used_ = 0;
};

// Writes one field per signal value, each fitted with format_ascii_field to `width`.
Result<void> write_field_block(OutputFile& out, const std::vector<std::string>& values,
                               std::size_t width);

// The description of the annotation channel the writer adds to "+C" and "+D" files. Its label
// is "EDF Annotations", or "BDF Annotations" in the BDF family, which is what BDF+ readers look
// for.
WriterSignal annotation_signal(const WriterSpec& spec, std::uint64_t annotation_bytes_per_record);

// Writes the whole header at the output's position; returns its size, 256 * (ns + 1).
Result<std::uint64_t> serialize_header(const WriterSpec& spec,
                                       std::uint64_t annotation_bytes_per_record, OutputFile& out);

}  // namespace velmora
