/*
 * Reads fixed-width header fields and parses them strictly, so text with stray characters is
 * rejected instead of being half-read. read_field bounds-checks a byte range and trims its text.
 * read_usize, read_i64 and read_f64 layer parse_unsigned, parse_signed and parse_float on top of
 * it and wrap any failure in InvalidHeaderField with the field name and the quoted text. The
 * variant helpers map EdfVariant values to and from names by position in one table, and detect the
 * variant from the version bytes and the reserved field.
 */
#include "velmora/format/fields.hpp"
#include "velmora/base/result.hpp"

#include <locale.h>
#include <algorithm>
#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <type_traits>

namespace velmora {

namespace {

// Indexed by EdfVariant's numeric value. variant_from_name casts the position back to the enum, so
// this order must match the enum's order.
constexpr std::string_view kVariantNames[] = {"EDF", "EDF+C", "EDF+D", "BDF", "BDF+C", "BDF+D"};

bool all_digits(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

// `[+]digits` (and `-digits` when the type is signed), the whole text, within T's range.
template <class T>
std::optional<T> parse_integer(std::string_view text) {
    std::string_view digits = text;
    if (!digits.empty() &&
        (digits.front() == '+' || (std::is_signed_v<T> && digits.front() == '-')))
        digits.remove_prefix(1);
    // Only ASCII digits may remain, so spaces, a second sign or an empty string fail here. Both
    // '-5' for an unsigned type and '+-5' stop at this check.
    if (!all_digits(digits)) return std::nullopt;
    // from_chars takes a minus sign but no plus sign; keeping the minus lets INT_MIN through.
    std::string_view number = text.front() == '+' ? digits : text;
    T value{};
    const auto r = std::from_chars(number.data(), number.data() + number.size(), value);
    // A value past T's range comes back as result_out_of_range and gives nullopt, so '4294967296'
    // fails for uint32_t. Leading zeros are fine: '007' gives 7.
    if (r.ec != std::errc{} || r.ptr != number.data() + number.size()) return std::nullopt;
    return value;
}

// Only A to Z are folded, so any other byte must match exactly.
bool iequals_ascii(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

// Whether `s` is decimal float syntax: digits with an optional fraction (a digit on at least
// one side of the point) and an optional exponent. The sign is already removed.
bool is_decimal_syntax(std::string_view s) {
    std::size_t i = 0, int_digits = 0, frac_digits = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++int_digits;
    if (i < s.size() && s[i] == '.') {
        ++i;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++frac_digits;
    }
    if (int_digits + frac_digits == 0) return false;
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
        if (!all_digits(s.substr(i))) return false;
        i = s.size();
    }
    // Examples: '1.', '.5' and '1e+5' pass. '.', 'e5', '1e' and '0x10' fail; '1e' fails because
    // all_digits rejects the empty exponent.
    return i == s.size();
}

// Out-of-range text: strtod in the C locale rounds to infinity or to zero / the nearest
// subnormal, which from_chars declines to do.
double strtod_c_locale(std::string_view s) {
    // Created on the first call and reused afterwards. In the C locale, strtod_l reads '.' as the
    // decimal point whatever the process locale is.
    static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", locale_t{});
    // strtod_l needs a NUL-terminated string, which a string_view does not guarantee.
    const std::string copy(s);
    return strtod_l(copy.c_str(), nullptr, c_locale);
}

}  // namespace

// A value outside the table falls back to the name 'EDF'.
std::string_view variant_name(EdfVariant v) {
    const auto i = static_cast<std::size_t>(v);
    return i < std::size(kVariantNames) ? kVariantNames[i] : std::string_view("EDF");
}

std::optional<EdfVariant> variant_from_name(std::string_view name) {
    for (std::size_t i = 0; i < std::size(kVariantNames); ++i) {
        if (kVariantNames[i] == name) return static_cast<EdfVariant>(i);
    }
    return std::nullopt;
}

// BDF is recognised by its eight-byte version signature, and the '+C' or '+D' marker is then
// matched only within that family, so 'EDF+C' in a BDF file gives plain Bdf. A reserved field
// shorter than five characters gives the plain variant.
EdfVariant detect_variant(Bytes version_bytes, std::string_view reserved_trimmed) {
    static constexpr std::uint8_t kBiosemi[8] = {0xFF, 'B', 'I', 'O', 'S', 'E', 'M', 'I'};
    const bool bdf = version_bytes.size() >= 8 &&
                     std::equal(std::begin(kBiosemi), std::end(kBiosemi), version_bytes.begin());
    if (reserved_trimmed.size() < 5) return bdf ? EdfVariant::Bdf : EdfVariant::Edf;
    const std::string_view marker = reserved_trimmed.substr(0, 5);
    if (bdf) {
        if (marker == "BDF+C") return EdfVariant::BdfPlusC;
        if (marker == "BDF+D") return EdfVariant::BdfPlusD;
        return EdfVariant::Bdf;
    }
    if (marker == "EDF+C") return EdfVariant::EdfPlusC;
    if (marker == "EDF+D") return EdfVariant::EdfPlusD;
    return EdfVariant::Edf;
}

std::optional<std::uint64_t> parse_unsigned(std::string_view text) {
    return parse_integer<std::uint64_t>(text);
}
std::optional<std::int64_t> parse_signed(std::string_view text) {
    return parse_integer<std::int64_t>(text);
}
std::optional<std::int32_t> parse_i32(std::string_view text) {
    return parse_integer<std::int32_t>(text);
}
std::optional<std::uint32_t> parse_u32(std::string_view text) {
    return parse_integer<std::uint32_t>(text);
}

// Accepts an optional sign followed by either inf, infinity or nan in any ASCII case, or decimal
// syntax. '-nan' keeps the sign bit through copysign.
std::optional<double> parse_float(std::string_view text) {
    std::string_view body = text;
    bool negative = false;
    if (!body.empty() && (body.front() == '+' || body.front() == '-')) {
        negative = body.front() == '-';
        body.remove_prefix(1);
    }
    const double sign = negative ? -1.0 : 1.0;
    if (iequals_ascii(body, "inf") || iequals_ascii(body, "infinity"))
        return sign * std::numeric_limits<double>::infinity();
    if (iequals_ascii(body, "nan"))
        return std::copysign(std::numeric_limits<double>::quiet_NaN(), sign);
    if (!is_decimal_syntax(body)) return std::nullopt;
    // from_chars takes a minus sign but no plus sign.
    const std::string_view number = text.front() == '+' ? body : text;
    double value = 0;
    const auto r = std::from_chars(number.data(), number.data() + number.size(), value);
    // '1e999' ends up here and becomes infinity through strtod instead of failing. The sign stays
    // in `number`, so '-1e999' gives negative infinity.
    if (r.ec == std::errc::result_out_of_range) return strtod_c_locale(number);
    if (r.ec != std::errc{} || r.ptr != number.data() + number.size()) return std::nullopt;
    return value;
}

Result<std::string> read_field(Bytes bytes, std::uint64_t offset, std::uint64_t width,
                               std::string_view name) {
    std::uint64_t end = 0;
    // Overflow is checked before the comparison, so a huge offset cannot wrap back into range.
    // With 240 bytes, offset 236 and width 8 end at 244 and fail.
    if (__builtin_add_overflow(offset, width, &end) || end > bytes.size())
        return fail(err::InvalidHeaderField{name, "header truncated"});
    const std::string text = utf8_lossy(as_chars(bytes.subspan(offset, width)));
    return std::string(trim_unicode(text));
}

Result<std::string> read_field(Bytes bytes, const FieldSpec& f) {
    return read_field(bytes, f.offset, f.width, f.name);
}

Result<std::uint64_t> read_usize(Bytes bytes, std::uint64_t offset, std::uint64_t width,
                                 std::string_view name) {
    VELMORA_TRY_ASSIGN(auto text, read_field(bytes, offset, width, name));
    if (auto v = parse_unsigned(text)) return *v;
    return fail(err::InvalidHeaderField{name, "not a valid unsigned integer: " + quoted(text)});
}

// Always reads the kNumRecords field. A negative value such as '-1' is accepted here.
Result<std::int64_t> read_i64(Bytes bytes) {
    constexpr std::string_view name = fixed_field::kNumRecords.name;
    VELMORA_TRY_ASSIGN(auto text, read_field(bytes, fixed_field::kNumRecords));
    if (auto v = parse_signed(text)) return *v;
    return fail(err::InvalidHeaderField{name, "not a valid integer: " + quoted(text)});
}

// Always reads the kRecordDuration field through parse_float, so 'nan' and 'inf' pass this step
// too.
Result<double> read_f64(Bytes bytes) {
    constexpr std::string_view name = fixed_field::kRecordDuration.name;
    VELMORA_TRY_ASSIGN(auto text, read_field(bytes, fixed_field::kRecordDuration));
    if (auto v = parse_float(text)) return *v;
    return fail(err::InvalidHeaderField{name, "not a valid number: " + quoted(text)});
}

}  // namespace velmora
