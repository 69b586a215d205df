// clang-format off
// libFuzzer target for the header parser. Not part of the CMake build; from the repository root:
// clang++ -std=c++23 -g -O1 -fsanitize=fuzzer,address,undefined -ffp-contract=off -pthread -Icore/include fuzz/header_fuzz.cpp core/src/*.cpp $(pkg-config --cflags --libs icu-uc re2) -o header_fuzz
// clang-format on
#include <cstddef>
#include <cstdint>
#include <span>

#include "velmora/header.hpp"
#include "velmora/record.hpp"

using namespace velmora;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const Bytes bytes(data, size);
    auto header = EdfHeader::parse(bytes);
    if (!header) {
        // Rendering must cope with whatever text the parser put into the error.
        (void)message(header.error());
        (void)dump(header.error());
        return 0;
    }
    header->recover_num_records_from_file_size(size);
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
    return 0;
}
