/*
 * Turns the free-text patient and recording identification and the header start date and time into
 * structured values, and formats dates back into header text. Fields are split on Unicode
 * whitespace, 'X' marks an absent subfield, and underscores stand for spaces in names and free
 * text. Text that does not parse stays available as raw text instead of failing. Warnings about
 * malformed fields are appended only for variants where is_plus is true.
 */
#include "velmora/format/identification.hpp"

#include <algorithm>
#include <array>

namespace velmora {

namespace {

using Subfields = std::vector<std::string_view>;

// "X" (or "x") marks a value that is not given or anonymised.
bool is_x(std::string_view subfield) {
    return subfield == "X" || subfield == "x";
}

std::string underscores_to_spaces(std::string_view s) {
    std::string out(s);
    std::replace(out.begin(), out.end(), '_', ' ');
    return out;
}

// Subfields from `first` on, joined with single spaces, underscores turned into spaces.
std::optional<std::string> joined_rest(const Subfields& parts, std::size_t first) {
    // Returns nullopt when no subfield is left, so an absent tail stays distinct from an empty
    // string. Parts {'a', 'b_c', 'd'} from 1 give 'b c d'.
    if (parts.size() <= first) return std::nullopt;
    std::string out;
    for (std::size_t i = first; i < parts.size(); ++i) {
        if (i > first) out += ' ';
        out += parts[i];
    }
    return underscores_to_spaces(out);
}

// Keeps the subfield verbatim, underscores included, unless it is 'X'.
std::optional<std::string> as_written(std::string_view s) {
    if (is_x(s)) return std::nullopt;
    return std::string(s);
}

std::optional<std::string> with_spaces(std::string_view s) {
    if (is_x(s)) return std::nullopt;
    return underscores_to_spaces(s);
}

// There are three outcomes: 'X' gives nullopt, '02-MAR-2001' gives a parsed date, and any other
// text such as '1990' is kept as raw text.
std::optional<MaybeDate> maybe_date(std::string_view s) {
    if (is_x(s)) return std::nullopt;
    if (auto d = parse_edf_plus_date(s)) return MaybeDate(*d);
    return MaybeDate(std::string(s));
}

// ASCII-only case-insensitive comparison, used to match 'Startdate'.
bool iequals_ascii(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
               return lower(x) == lower(y);
           });
}

// Always returns at least one part and keeps empty parts: 'a..b' gives {'a', '', 'b'} and '' gives
// {''}. Once no separator is left, substr with npos takes the rest.
std::vector<std::string_view> split_at(std::string_view s, char sep) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
        const std::size_t at = s.find(sep, start);
        parts.push_back(s.substr(start, at == std::string_view::npos ? at : at - start));
        if (at == std::string_view::npos) return parts;
        start = at + 1;
    }
}

// The calendar date, if it exists, in the years 1 to 9999: the range every caller can represent
// (Python's datetime among them), so a parsed date never fails later on conversion; a date
// outside it stays raw text. Values are range-checked before they reach the chrono types, whose
// constructors leave out-of-range values unspecified.
std::optional<std::chrono::year_month_day> make_date(std::int64_t y, std::uint32_t m,
                                                     std::uint32_t d) {
    if (y < 1 || y > 9999 || m < 1 || m > 12 || d < 1 || d > 31) return std::nullopt;
    const std::chrono::year_month_day ymd{std::chrono::year{static_cast<int>(y)},
                                          std::chrono::month{m}, std::chrono::day{d}};
    // Catches dates such as 31 February, or 29 February in a non-leap year, which the per-field
    // bounds let through.
    if (!ymd.ok()) return std::nullopt;
    return ymd;
}

// Requires exactly three '.'-separated parse_u32 values: '01.02.03' gives {1, 2, 3}, while '1.2'
// and '1..3' fail.
std::optional<std::array<std::uint32_t, 3>> three_u32(std::string_view text) {
    const auto parts = split_at(text, '.');
    if (parts.size() != 3) return std::nullopt;
    std::array<std::uint32_t, 3> v{};
    for (std::size_t i = 0; i < 3; ++i) {
        const auto n = parse_u32(parts[i]);
        if (!n) return std::nullopt;
        v[i] = *n;
    }
    return v;
}

std::optional<StartDateTime> parse_start(std::string_view date, std::string_view time) {
    const auto dmy = three_u32(date);
    if (!dmy) return std::nullopt;
    const auto [day, month, yy] = *dmy;
    // Two-digit years pivot at 85: 84 is 2084, 85 is 1985.
    const std::int64_t year = (yy < 85 ? 2000 : 1900) + static_cast<std::int64_t>(yy);
    const auto ymd = make_date(year, month, day);
    if (!ymd) return std::nullopt;
    const auto hms = three_u32(time);
    if (!hms) return std::nullopt;
    const auto [h, m, s] = *hms;
    // Second 60 is rejected. '13.05.09' becomes 47109 seconds.
    if (h >= 24 || m >= 60 || s >= 60) return std::nullopt;
    return StartDateTime{*ymd, std::chrono::seconds{h * 3600 + m * 60 + s}};
}

}  // namespace

namespace {

constexpr std::string_view kMonths[] = {"JAN", "FEB", "MAR", "APR", "MAY", "JUN",
                                        "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"};

std::string two_digits(long long v) {
    // Reduces even negative input into 0 to 99, keeping the last two digits: 2001 gives '01' and 7
    // gives '07'.
    const long long r = (v % 100 + 100) % 100;
    return {static_cast<char>('0' + r / 10), static_cast<char>('0' + r % 10)};
}

}  // namespace

// Parses day-month-year with an English month abbreviation in any case, so '2-mar-2001' gives
// 2001-03-02. The month's position in kMonths plus one is its number, and make_date then enforces
// the year range and a real calendar day.
std::optional<std::chrono::year_month_day> parse_edf_plus_date(std::string_view text) {
    const auto parts = split_at(text, '-');
    if (parts.size() != 3) return std::nullopt;
    const auto day = parse_u32(parts[0]);
    if (!day) return std::nullopt;
    const std::string month_text = to_upper_full(parts[1]);
    const auto month = std::find(std::begin(kMonths), std::end(kMonths), month_text);
    if (month == std::end(kMonths)) return std::nullopt;
    const auto year = parse_i32(parts[2]);
    if (!year) return std::nullopt;
    return make_date(*year, static_cast<std::uint32_t>(month - std::begin(kMonths) + 1), *day);
}

MaybeDateTime parse_start_datetime(std::string_view date, std::string_view time) {
    // If either part fails, both date and time are kept as raw text.
    if (auto start = parse_start(date, time)) return *start;
    return RawDateTime{std::string(date), std::string(time)};
}

PatientInfo parse_patient_id(std::string_view text, EdfVariant variant,
                             std::vector<std::string>& warnings) {
    const Subfields parts = split_unicode_whitespace(text);
    const bool warn = is_plus(variant);
    PatientInfo info;
    // Fewer than four subfields leave every field unset.
    if (parts.size() < 4) {
        if (warn) {
            warnings.push_back(render("patient_id has {} subfields (expected at least 4): {}",
                                      parts.size(), quoted(text)));
        }
        return info;
    }
    info.code = as_written(parts[0]);
    // Sex is matched case-insensitively. 'X' leaves it absent without a warning, and any other
    // value is warned about only for plus variants. 'P01 f 01-JAN-1990 A_B extra_info' gives code
    // 'P01', female, 1990-01-01, name 'A B' and additional 'extra info'.
    const std::string sex = to_upper_full(parts[1]);
    if (sex == "F") {
        info.sex = Sex::Female;
    } else if (sex == "M") {
        info.sex = Sex::Male;
    } else if (sex != "X" && warn) {
        warnings.push_back(render("unrecognized sex value: {}", quoted(sex)));
    }
    info.birthdate = maybe_date(parts[2]);
    info.name = with_spaces(parts[3]);
    info.additional = joined_rest(parts, 4);
    return info;
}

RecordingInfo parse_recording_id(std::string_view text, EdfVariant variant,
                                 std::vector<std::string>& warnings) {
    const Subfields parts = split_unicode_whitespace(text);
    RecordingInfo info;
    // Requires at least five subfields, the first equal to 'Startdate' in any ASCII case;
    // otherwise every field stays unset.
    if (parts.size() < 5 || !iequals_ascii(parts[0], "Startdate")) {
        if (is_plus(variant)) {
            warnings.push_back(render("recording_id does not match EDF+ format: {}", quoted(text)));
        }
        return info;
    }
    info.startdate = maybe_date(parts[1]);
    info.admin_code = as_written(parts[2]);
    info.technician = with_spaces(parts[3]);
    info.equipment = with_spaces(parts[4]);
    info.additional = joined_rest(parts, 5);
    return info;
}

// (month + 11) % 12 maps month 1 to kMonths[0]. Years shorter than four digits are zero-padded, so
// 0987-03-02 gives '02-MAR-0987'.
std::string edf_plus_date_text(std::chrono::year_month_day date) {
    const unsigned month = static_cast<unsigned>(date.month());
    std::string year = std::to_string(static_cast<int>(date.year()));
    if (year.size() < 4) year.insert(0, 4 - year.size(), '0');
    return two_digits(static_cast<unsigned>(date.day())) + "-" +
           std::string(kMonths[(month + 11) % 12]) + "-" + year;
}

// Keeps only the last two year digits: 2001-03-02 gives '02.03.01', which parse_start reads back
// with its pivot at 85.
std::string header_date_text(std::chrono::year_month_day date) {
    return two_digits(static_cast<unsigned>(date.day())) + "." +
           two_digits(static_cast<unsigned>(date.month())) + "." +
           two_digits(static_cast<int>(date.year()));
}

std::string header_time_text(std::chrono::seconds time_of_day) {
    const long long s = time_of_day.count();
    // 47109 seconds give '13.05.09'.
    return two_digits(s / 3600) + "." + two_digits(s / 60 % 60) + "." + two_digits(s % 60);
}

}  // namespace velmora
