#include <cstddef>
#include <cstdint>
#include <span>

#include "checks.hpp"
#include "targets.hpp"
#include "velmora/format/header.hpp"
#include "velmora/format/record.hpp"
#include "velmora/reading/annotation.hpp"

namespace velmora::fuzz {

int header_input(const std::uint8_t* data, std::size_t size) {
    const Bytes bytes(data, size);
    auto header = EdfHeader::parse(bytes);
    if (!header) {
        // Rendering must cope with whatever text the parser put into the error.
        (void)message(header.error());
        (void)dump(header.error());
        return 0;
    }
    require(header->signals.size() == header->num_signals, "one signal header per signal");
    require(header->header_bytes == 256 * (header->num_signals + 1), "header size checked");

    recover_num_records_from_file_size(*header, size);
    require(header->num_records >= 0, "the record count is known after recovery");
    const RecordLayout layout = RecordLayout::from_header(*header);

    // Decode the first record of every signal that lies within the input, as a reader would.
    for (std::size_t s = 0; s < layout.signal_offsets.size(); ++s) {
        std::uint64_t start = 0, length = 0, end = 0;
        if (__builtin_add_overflow(header->header_bytes, layout.signal_offsets[s], &start) ||
            __builtin_mul_overflow(layout.samples_per_record[s], layout.bytes_per_sample,
                                   &length) ||
            __builtin_add_overflow(start, length, &end) || end > size || length > (1u << 16))
            continue;
        static double out[1u << 16];
        layout.decode_physical(bytes.subspan(start, length),
                               std::span<double>(out, length / layout.bytes_per_sample),
                               header->signals[s].gain, header->signals[s].offset);
    }
    (void)quoted(header->patient_id);
    for (const std::string& w : header->warnings) (void)quoted(w);

    // The scan reads no further than the input; a file without annotation bytes gets the plain
    // index, which holds nothing but the declared count.
    if (has_annotation_bytes(*header, layout)) scan_and_check(bytes, *header, layout);
    return 0;
}

}  // namespace velmora::fuzz
