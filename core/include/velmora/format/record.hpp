// Where each signal lives inside a data record, and the decoding of a signal's run of it.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "velmora/base/error.hpp"
#include "velmora/base/text.hpp"

namespace velmora {

struct EdfHeader;

// Thread rules: a plain value, immutable once an open file holds it.
struct RecordLayout {
    std::vector<std::uint64_t> signal_offsets;
    std::vector<std::uint64_t> samples_per_record;
    std::uint64_t record_bytes = 0;
    std::uint64_t bytes_per_sample = 2;

    static RecordLayout from_header(const EdfHeader& header);

    // floor(bytes / bytes_per_sample) samples into out[0..n); a trailing partial sample is
    // ignored. out must hold at least n values.
    void decode_digital(Bytes bytes, std::span<std::int32_t> out) const;
    // As decode_digital, then x * gain + offset (two roundings, never fused). out holds n values.
    void decode_physical(Bytes bytes, std::span<double> out, double gain, double offset) const;
};

// The bytes of `signal` inside one record's bytes, checked against the layout: SignalOutOfRange
// and the "record data too short" InvalidSignalField.
Result<Bytes> signal_in_record(Bytes record, const RecordLayout& layout, std::size_t signal);

// Reads walk a signal record by record, and its bytes in a later record lie a multiple of
// record_bytes further on, often in another page. Asking for them (up to 2 KiB) while this run
// decodes overlaps their fetch, and the page walk that finds them, with the work; the hardware
// prefetcher alone would start only after the first misses of each record. A prefetch never
// faults, so an address past the end of the file is harmless.
void prefetch_later_run(Bytes run, std::uint64_t distance);

// Replaces a negative record count from the file size (the complete records after the header),
// with an "EDF-L" warning. Lives beside the layout because the record size comes from it.
void recover_num_records_from_file_size(EdfHeader& header, std::uint64_t file_size);

}  // namespace velmora
