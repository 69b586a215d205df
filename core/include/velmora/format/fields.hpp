// The fixed header's field readers with their tolerant number rules, and the file variant.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "velmora/base/error.hpp"
#include "velmora/base/text.hpp"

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

// The fixed-width layout of a header, shared by the parser and the serialiser so that the two
// cannot drift apart.
// Thread rules: constants; read them from anywhere.
struct FieldSpec {
    std::uint64_t offset;  // in the fixed header; in the signal block, the column's base
    std::uint64_t width;
    std::string_view name;  // as errors name it
};

inline constexpr std::uint64_t kFixedHeaderBytes = 256;
inline constexpr std::uint64_t kSignalHeaderBytes = 256;

// The 256-byte fixed header, in file order.
namespace fixed_field {
inline constexpr FieldSpec kVersion{0, 8, "version"};
inline constexpr FieldSpec kPatientId{8, 80, "patient_id"};
inline constexpr FieldSpec kRecordingId{88, 80, "recording_id"};
inline constexpr FieldSpec kStartDate{168, 8, "start_date"};
inline constexpr FieldSpec kStartTime{176, 8, "start_time"};
inline constexpr FieldSpec kHeaderBytes{184, 8, "header_bytes"};
inline constexpr FieldSpec kReserved{192, 44, "reserved"};
inline constexpr FieldSpec kNumRecords{236, 8, "num_records"};
inline constexpr FieldSpec kRecordDuration{244, 8, "record_duration"};
inline constexpr FieldSpec kNumSignals{252, 4, "num_signals"};
}  // namespace fixed_field

// The column-major signal header block: field f of signal i of ns starts at
// ns * f.offset + i * f.width. Text columns are named "header", the name of their truncation.
namespace signal_field {
inline constexpr FieldSpec kLabel{0, 16, "header"};
inline constexpr FieldSpec kTransducer{16, 80, "header"};
inline constexpr FieldSpec kDimension{96, 8, "header"};
inline constexpr FieldSpec kPhysicalMin{104, 8, "physical_min"};
inline constexpr FieldSpec kPhysicalMax{112, 8, "physical_max"};
inline constexpr FieldSpec kDigitalMin{120, 8, "digital_min"};
inline constexpr FieldSpec kDigitalMax{128, 8, "digital_max"};
inline constexpr FieldSpec kPrefiltering{136, 80, "header"};
inline constexpr FieldSpec kSamples{216, 8, "num_samples"};
inline constexpr FieldSpec kReserved{224, 32, "header"};
}  // namespace signal_field

// The reader's text of a field: read_field at the table's place, with the table's name.
Result<std::string> read_field(Bytes bytes, const FieldSpec& f);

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
