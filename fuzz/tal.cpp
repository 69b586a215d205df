#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "checks.hpp"
#include "edf_builder.hpp"
#include "targets.hpp"
#include "velmora/format/header.hpp"
#include "velmora/format/record.hpp"
#include "velmora/reading/annotation.hpp"

namespace velmora::fuzz {

namespace {

// The input is two control bytes and a payload. The control bytes pick the file around the
// payload, so that mutations reach every variant and record arrangement:
//   byte 0, bits 0-1  EDF+C, EDF+D, BDF+C, BDF+D
//           bits 2-4  records - 1 (1 to 8 records)
//           bit 5     two annotation channels instead of one
//           bit 6     an ordinary 2-sample signal before the annotation channels
//           bit 7     record duration 0 instead of 1
//   byte 1, bits 0-1  declared record count: exact, -1 (recovered), one record more than the
//                     file holds (truncated), or 0
//           bit 2     BDF files label their channels "BDF Annotations"
// The payload is cut into records x channels equal slots of ceil(size / slots) bytes, in file
// order (record-major), the last one zero-padded; a slot is then whole samples of its channel.
// fuzz/make_corpus.py writes inputs in this form.
struct Arrangement {
    bool bdf = false;
    bool discontinuous = false;
    std::size_t records = 1;
    std::size_t channels = 1;
    bool ordinary = false;
    bool zero_duration = false;
    int count_mode = 0;
    bool bdf_label = false;
};

Arrangement arrangement(std::uint8_t c0, std::uint8_t c1) {
    return Arrangement{.bdf = (c0 & 2) != 0,
                       .discontinuous = (c0 & 1) != 0,
                       .records = static_cast<std::size_t>((c0 >> 2) & 7) + 1,
                       .channels = (c0 & 0x20) ? 2u : 1u,
                       .ordinary = (c0 & 0x40) != 0,
                       .zero_duration = (c0 & 0x80) != 0,
                       .count_mode = c1 & 3,
                       .bdf_label = (c1 & 4) != 0};
}

edftest::ByteVec build_file(const Arrangement& a, Bytes payload) {
    const std::size_t width = a.bdf ? 3 : 2;
    const std::size_t slots = a.records * a.channels;
    const std::size_t slot = std::max<std::size_t>(1, (payload.size() + slots - 1) / slots);
    const std::size_t samples = (slot + width - 1) / width;

    edftest::Edf e;
    e.bdf = a.bdf;
    e.reserved = std::string(a.bdf ? "BDF" : "EDF") + (a.discontinuous ? "+D" : "+C");
    e.record_duration = a.zero_duration ? "0" : "1";
    switch (a.count_mode) {
        case 0:
            e.num_records = std::to_string(a.records);
            break;
        case 1:
            e.num_records = "-1";
            break;
        case 2:
            e.num_records = std::to_string(a.records + 1);
            break;
        default:
            e.num_records = "0";
            break;
    }
    e.signals.clear();
    if (a.ordinary) e.signals.push_back(edftest::Sig{.samples = "2"});
    const std::string label = a.bdf && a.bdf_label ? "BDF Annotations" : "EDF Annotations";
    for (std::size_t c = 0; c < a.channels; ++c)
        e.signals.push_back(edftest::Sig{.label = label, .samples = std::to_string(samples)});

    const std::size_t first_channel = a.ordinary ? 1 : 0;
    return edftest::file_bytes(e, a.records, [&](std::size_t r, std::size_t s) -> std::string {
        if (s < first_channel) return {};
        const std::size_t begin =
            std::min(payload.size(), (r * a.channels + s - first_channel) * slot);
        const std::size_t end = std::min(payload.size(), begin + slot);
        return std::string(as_chars(payload.subspan(begin, end - begin)));
    });
}

}  // namespace

int tal_input(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const Bytes payload(data + 2, size - 2);

    // The decoder on its own, over bytes no file layout has cut.
    std::vector<TalEntry> entries;
    std::vector<std::string> warnings;
    decode_tals(payload, 0, entries, warnings);
    for (const TalEntry& e : entries) require(is_valid_utf8(e.text), "TAL text is UTF-8");

    const edftest::ByteVec file = build_file(arrangement(data[0], data[1]), payload);
    const Bytes bytes(file);
    auto header = EdfHeader::parse(bytes);
    require(header.has_value(), "a well-formed header parses");
    recover_num_records_from_file_size(*header, bytes.size());
    const RecordLayout layout = RecordLayout::from_header(*header);
    if (has_annotation_bytes(*header, layout)) scan_and_check(bytes, *header, layout);
    return 0;
}

}  // namespace velmora::fuzz
