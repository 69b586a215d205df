/*
 * Computes where each signal's samples sit inside a data record and decodes them.
 * RecordLayout::from_header derives per-signal byte offsets and the record size from the header.
 * signal_in_record uses that layout to cut one signal's bytes out of a record. decode_digital and
 * decode_physical turn those bytes into integers or scaled doubles while prefetching the same span
 * one record further on. recover_num_records_from_file_size replaces a negative record count with
 * one derived from the file size.
 */
#include "velmora/format/record.hpp"

#include <algorithm>

#include "velmora/base/arith.hpp"
#include "velmora/base/error.hpp"
#include "velmora/format/header.hpp"
#include "velmora/format/sample_codec.hpp"

namespace velmora {

namespace {

std::size_t checked_sample_count(std::size_t bytes, std::uint64_t bytes_per_sample,
                                 std::size_t out_size) {
    // Only 2- and 3-byte samples are decoded. A trailing partial sample is dropped, so 7 bytes at
    // 3 bytes each give 2 samples.
    if (bytes_per_sample != 2 && bytes_per_sample != 3) throw InternalError("invalid sample size");
    const std::size_t n = bytes / bytes_per_sample;
    if (out_size < n) throw InternalError("decode output buffer too small");
    return n;
}

}  // namespace

void prefetch_later_run(Bytes run, std::uint64_t distance) {
    constexpr std::size_t kLine = 64;
    constexpr std::size_t kMaxBytes = 2048;  // beyond this the hardware prefetcher keeps up
    // The target address is computed as an integer, so it may lie past the mapping; a prefetch is
    // only a hint.
    const std::uintptr_t later = reinterpret_cast<std::uintptr_t>(run.data()) + distance;
    const std::size_t bytes = std::min(run.size(), kMaxBytes);
    // Issues one prefetch per 64-byte line, over at most the first 2048 bytes of the run.
    for (std::size_t b = 0; b < bytes; b += kLine)
        // NOLINTNEXTLINE(performance-no-int-to-ptr): past the mapping, pointer arithmetic is UB.
        __builtin_prefetch(reinterpret_cast<const void*>(later + b));
}

RecordLayout RecordLayout::from_header(const EdfHeader& header) {
    RecordLayout layout;
    layout.bytes_per_sample = velmora::bytes_per_sample(header.variant);
    layout.signal_offsets.reserve(header.signals.size());
    layout.samples_per_record.reserve(header.signals.size());
    // A malformed header can declare sample counts whose byte sizes do not fit in 64 bits. The
    // sums saturate at UINT64_MAX instead of wrapping, so every later bounds check against the
    // file size fails rather than pointing into the wrong bytes.
    std::uint64_t sum = 0;
    for (const SignalHeader& s : header.signals) {
        // Each offset is the running byte sum before that signal. For example, 100 and 50 samples
        // at 2 bytes give offsets 0 and 200 and record_bytes 300.
        layout.signal_offsets.push_back(sum);
        layout.samples_per_record.push_back(s.samples_per_record);
        sum = saturating_add(sum, saturating_mul(s.samples_per_record, layout.bytes_per_sample));
    }
    layout.record_bytes = sum;
    return layout;
}

void RecordLayout::decode_digital(Bytes bytes, std::span<std::int32_t> out) const {
    const std::size_t n = checked_sample_count(bytes.size(), bytes_per_sample, out.size());
    // A distance of record_bytes targets this same span one record further on.
    prefetch_later_run(bytes, record_bytes);
    if (bytes_per_sample == 2)
        decode_digital_16(bytes.data(), n, out.data());
    else
        decode_digital_24(bytes.data(), n, out.data());
}

void RecordLayout::decode_physical(Bytes bytes, std::span<double> out, double gain,
                                   double offset) const {
    const std::size_t n = checked_sample_count(bytes.size(), bytes_per_sample, out.size());
    prefetch_later_run(bytes, record_bytes);
    if (bytes_per_sample == 2)
        decode_physical_16(bytes.data(), n, out.data(), gain, offset);
    else
        decode_physical_24(bytes.data(), n, out.data(), gain, offset);
}

Result<Bytes> signal_in_record(Bytes record, const RecordLayout& layout, std::size_t signal) {
    if (signal >= layout.signal_offsets.size())
        return fail(err::SignalOutOfRange{signal, layout.signal_offsets.size()});
    const std::uint64_t offset = layout.signal_offsets[signal];
    const std::uint64_t length =
        saturating_mul(layout.samples_per_record[signal], layout.bytes_per_sample);
    const auto end = checked_mul_add(1, offset, length);
    // The end must fit within both the layout's record size and the bytes actually passed in. A
    // missing result from checked_mul_add also fails.
    if (!end || *end > layout.record_bytes || *end > record.size()) {
        return fail(err::InvalidSignalField{
            signal, "samples",
            render("record data too short: need {} bytes at offset {}", length, offset)});
    }
    return record.subspan(offset, length);
}

void recover_num_records_from_file_size(EdfHeader& header, std::uint64_t file_size) {
    // Only a negative count is replaced; a zero or positive value from the header is kept.
    if (header.num_records >= 0) return;
    const std::uint64_t record_bytes = RecordLayout::from_header(header).record_bytes;
    // With no signals or zero-width records the division below would be by zero, so the count
    // becomes 0 with a warning.
    if (header.signals.empty() || record_bytes == 0) {
        header.warnings.push_back("EDF-L: cannot recover num_records (record size is zero)");
        header.num_records = 0;
        return;
    }
    const std::uint64_t available =
        file_size > header.header_bytes ? file_size - header.header_bytes : 0;
    // Every sample takes at least 2 bytes, so the quotient always fits in a signed count.
    const std::uint64_t count = available / record_bytes;
    // With file_size 10000, header_bytes 768 and record_bytes 1000, available is 9232, giving a
    // count of 9 and 232 bytes reported as ignored.
    const std::uint64_t remainder = available % record_bytes;
    header.num_records = static_cast<std::int64_t>(count);
    if (remainder != 0) {
        header.warnings.push_back(
            render("EDF-L: recovered num_records={} from file size; {} trailing bytes ignored",
                   count, remainder));
    } else {
        header.warnings.push_back(render("EDF-L: recovered num_records={} from file size", count));
    }
}

}  // namespace velmora
