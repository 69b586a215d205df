// EDF+ patient and recording subfields and the recording start time.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "velmora/format/fields.hpp"

namespace velmora {

// A date inside an identification field: parsed, or the subfield as written.
using MaybeDate = std::variant<std::chrono::year_month_day, std::string>;

struct StartDateTime {
    std::chrono::year_month_day date;
    std::chrono::seconds time_of_day;  // 0 .. 86399
};
struct RawDateTime {
    std::string date;  // trimmed start-date text
    std::string time;  // trimmed start-time text
};
using MaybeDateTime = std::variant<StartDateTime, RawDateTime>;

enum class Sex : std::uint8_t { Male, Female };

struct PatientInfo {
    std::optional<std::string> code;
    std::optional<Sex> sex;
    std::optional<MaybeDate> birthdate;
    std::optional<std::string> name;
    std::optional<std::string> additional;
};

struct RecordingInfo {
    std::optional<MaybeDate> startdate;
    std::optional<std::string> admin_code;
    std::optional<std::string> technician;
    std::optional<std::string> equipment;
    std::optional<std::string> additional;
};

// Warnings are appended only for EDF+ variants.
PatientInfo parse_patient_id(std::string_view text, EdfVariant variant,
                             std::vector<std::string>& warnings);
RecordingInfo parse_recording_id(std::string_view text, EdfVariant variant,
                                 std::vector<std::string>& warnings);
// dd-MMM-yyyy.
std::optional<std::chrono::year_month_day> parse_edf_plus_date(std::string_view text);
// dd.mm.yy and hh.mm.ss; Raw with both texts when anything fails.
MaybeDateTime parse_start_datetime(std::string_view date, std::string_view time);

// The texts the parsers above read back: "02-MAR-2002" for an identification subfield, and the
// header's "dd.mm.yy" (the year modulo 100) and "hh.mm.ss" (whole seconds of the day).
std::string edf_plus_date_text(std::chrono::year_month_day date);
std::string header_date_text(std::chrono::year_month_day date);
std::string header_time_text(std::chrono::seconds time_of_day);

// The dates the header's two-digit year can name: 1985-01-01 to 2084-12-31.
inline constexpr std::chrono::year_month_day kEarliestHeaderDate{
    std::chrono::year(1985), std::chrono::January, std::chrono::day(1)};
inline constexpr std::chrono::year_month_day kLatestHeaderDate{
    std::chrono::year(2084), std::chrono::December, std::chrono::day(31)};

}  // namespace velmora
