// Time-stamped annotation lists (TALs), the text format of EDF+ annotation channels: decoding
// as the reader accepts them, and encoding as the writer produces them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velmora/base/text.hpp"

namespace velmora {

// One annotation as a reader returns it and a writer takes it.
struct Annotation {
    double onset = 0;                // seconds from the first record's onset
    std::optional<double> duration;  // seconds
    std::string text;
};

// One decoded TAL entry of one channel in one record.
// Thread rules: a plain value; the functions below keep no state.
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

// A non-negative number as a TAL writes it: integral values below 1e15 as integers, others
// with at most six decimals and no trailing zeros ("1.5", "0.333333").
std::string format_tal_number(double value);
// "+" or "-" (sign bit set, so -0 gives "-0") followed by format_tal_number(|value|).
std::string format_tal_onset(double value);

// Whether a text can travel inside a TAL: the bytes 0x00, 0x14 and 0x15 delimit TALs and would
// split it into other annotations.
bool tal_text_admissible(std::string_view text);

// Appends the time-keeping TAL for `onset` (onset, 0x14, 0x14, 0x00).
void encode_timekeeping_tal(std::string& out, double onset);
// Appends one TAL: onset, [0x15 duration], 0x14, text, 0x14, 0x00. A negative or NaN duration
// is written as 0.
void encode_tal(std::string& out, double onset, std::optional<double> duration,
                std::string_view text);

}  // namespace velmora
