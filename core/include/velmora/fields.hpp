// The fixed header's field readers with their tolerant number rules, and the file variant.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "velmora/error.hpp"
#include "velmora/text.hpp"

namespace velmora {

// Numbered 0..5 in this order; families and kinds are tested by these numbers.
enum class EdfVariant : std::uint8_t { Edf = 0, EdfPlusC, EdfPlusD, Bdf, BdfPlusC, BdfPlusD };

// "EDF", "EDF+C", "EDF+D", "BDF", "BDF+C", "BDF+D".
std::string_view variant_name(EdfVariant v);
// The exact canonical name (case-sensitive, no trimming), or nothing.
std::optional<EdfVariant> variant_from_name(std::string_view name);

inline bool is_bdf_family(EdfVariant v) {
    return static_cast<std::uint8_t>(v) >= 3;
}
inline bool is_plus(EdfVariant v) {
    return v != EdfVariant::Edf && v != EdfVariant::Bdf;
}
inline bool is_continuous(EdfVariant v) {
    return v == EdfVariant::EdfPlusC || v == EdfVariant::BdfPlusC;
}
inline bool is_discontinuous(EdfVariant v) {
    return v == EdfVariant::EdfPlusD || v == EdfVariant::BdfPlusD;
}
inline std::uint64_t bytes_per_sample(EdfVariant v) {
    return is_bdf_family(v) ? 3 : 2;
}

// Detection from the raw version bytes (first 8 bytes of the file, fewer if the file is
// shorter) and the trimmed reserved text.
EdfVariant detect_variant(Bytes version_bytes, std::string_view reserved_trimmed);

// Number rules on already-trimmed text.
std::optional<std::uint64_t> parse_unsigned(std::string_view text);  // [+]digits, u64
std::optional<std::int64_t> parse_signed(std::string_view text);     // [+-]digits, i64
std::optional<std::int32_t> parse_i32(std::string_view text);        // [+-]digits, i32
std::optional<std::uint32_t> parse_u32(std::string_view text);       // [+]digits, u32
std::optional<double> parse_float(std::string_view text);  // decimal float, inf/infinity/nan

// Field text: lossy UTF-8, trimmed; "header truncated" past the end.
Result<std::string> read_field(Bytes bytes, std::uint64_t offset, std::uint64_t width,
                               std::string_view name);
Result<std::uint64_t> read_usize(Bytes bytes, std::uint64_t offset, std::uint64_t width,
                                 std::string_view name);
// "num_records" at offset 236, width 8.
Result<std::int64_t> read_i64(Bytes bytes);
// "record_duration" at offset 244, width 8.
Result<double> read_f64(Bytes bytes);

}  // namespace velmora
