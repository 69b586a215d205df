// Annotations and the index the background scan builds from the TALs of every record.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "velmora/error.hpp"
#include "velmora/header.hpp"
#include "velmora/record.hpp"

namespace velmora {

struct Annotation {
    double onset = 0;                // seconds from the first record's onset
    std::optional<double> duration;  // seconds
    std::string text;
};

struct AnnotationIndex {
    std::vector<Annotation> annotations;  // sorted by onset, stable
    std::vector<double> record_onsets;    // rebased to the first record
    std::vector<std::string> warnings;

    // Scans records 0 .. num_records-1; stores r + 1 into progress after each record.
    static Result<AnnotationIndex> build_with_progress(Bytes file, const EdfHeader& header,
                                                       const RecordLayout& layout,
                                                       std::atomic<std::uint64_t>& progress);

    // The index of a file without annotation channels: k * record_duration onsets.
    static AnnotationIndex plain(std::uint64_t num_records, double record_duration);
};

// Whether the file has anything to scan: an annotation channel, and records that occupy bytes.
// Records of zero bytes (every signal with zero samples) cannot hold a single TAL, however many
// the header declares, so such a file gets the plain index at once instead of a scan that would
// only pile up one warning per record of nothing.
bool has_annotation_bytes(const EdfHeader& header, const RecordLayout& layout);

// One decoded TAL entry of one channel in one record.
struct TalEntry {
    double onset = 0;
    std::optional<double> duration;
    std::string text;  // empty for a time-keeping entry
};

// Decodes the TALs of one annotation channel's bytes of record `record`, appending the entries
// in order and the warnings found.
void decode_tals(Bytes channel, std::uint64_t record, std::vector<TalEntry>& entries,
                 std::vector<std::string>& warnings);

// Reads from pos up to the first byte equal to d1 or d2 (pass d2 == d1 for one delimiter),
// moving pos past it (or to the end). Lossy UTF-8; at or past the end returns "" and leaves
// pos unchanged.
std::string read_until(Bytes bytes, std::size_t& pos, std::uint8_t d1, std::uint8_t d2);

}  // namespace velmora
