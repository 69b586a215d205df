/*
 * Decodes UTF-8 by hand and uses ICU for UTF-16 conversion, character classes and case mapping, in
 * order to quote, repair, check, trim, split and case-map text, and also formats doubles as plain
 * decimals. Every byte walk goes through decode_step, so quoted, utf8_lossy, is_valid_utf8,
 * trim_unicode and split_unicode_whitespace agree on where a malformed subpart ends. Each ICU call
 * is made twice, once to learn the output size and once to fill a buffer of that size. The float
 * formatters spell NaN and the infinities themselves and take their digits from std::to_chars.
 */
#include "velmora/base/text.hpp"

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utypes.h>

#include <charconv>
#include <climits>
#include <cmath>
#include <cstring>

#include "velmora/base/failure.hpp"

namespace velmora {

namespace {

// Appended by quoted and utf8_lossy in place of each malformed subpart.
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// One step of UTF-8 decoding. An invalid sequence reports the length of its maximal subpart
// (the longest prefix of a well-formed sequence), so that each such subpart becomes exactly one
// U+FFFD, as Unicode recommends and ICU, Python and Rust do.
struct Utf8Step {
    // The decoded code point; it is 0xFFFD whenever ok is false.
    char32_t cp;
    // Bytes consumed, never zero, so every caller's loop always advances.
    std::size_t len;
    bool ok;
};

// Requires avail >= 1, because p[0] is read unchecked. The lead bytes C0, C1 and F5 to FF fall to
// the final branch and each costs one byte.
Utf8Step decode_step(const unsigned char* p, std::size_t avail) {
    const unsigned char b0 = p[0];
    if (b0 < 0x80) return {b0, 1, true};
    std::size_t trail;
    char32_t cp;
    // Only the first trail byte gets the narrowed range; the loop widens it back to 80..BF after
    // that byte.
    unsigned char lo = 0x80, hi = 0xBF;  // range of the first trail byte
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        trail = 1;
        cp = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        trail = 2;
        cp = b0 & 0x0F;
        if (b0 == 0xE0)
            lo = 0xA0;  // no overlong forms
        else if (b0 == 0xED)
            hi = 0x9F;  // no surrogates
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        trail = 3;
        cp = b0 & 0x07;
        if (b0 == 0xF0)
            lo = 0x90;  // no overlong forms
        else if (b0 == 0xF4)
            hi = 0x8F;  // nothing above U+10FFFF
    } else {
        return {0xFFFD, 1, false};
    }
    // Example: for E2 82 at the end of input (avail 2), i=1 accepts 82, then i=2 reaches avail and
    // returns len 2, so both bytes become one replacement.
    for (std::size_t i = 1; i <= trail; ++i) {
        if (i >= avail) return {0xFFFD, i, false};
        const unsigned char b = p[i];
        // The offending byte is not counted in len, so the next step starts at it.
        if (b < lo || b > hi) return {0xFFFD, i, false};
        lo = 0x80;
        hi = 0xBF;
        // Six bits come from each trail byte. Example: E2 82 AC gives 2, then (2<<6)|2 = 130, then
        // (130<<6)|0x2C = 0x20AC.
        cp = (cp << 6) | (b & 0x3F);
    }
    return {cp, trail + 1, true};
}

// pos must be below s.size(); every caller checks this in its loop condition.
Utf8Step step_at(std::string_view s, std::size_t pos) {
    return decode_step(reinterpret_cast<const unsigned char*>(s.data()) + pos, s.size() - pos);
}

// The Unicode White_Space property; the set has been stable since Unicode 6.3.
bool is_white_space(char32_t c) {
    // At or below 0x20, only space and tab through carriage return (0x09..0x0D) qualify.
    if (c <= 0x20) return c == 0x20 || (c >= 0x09 && c <= 0x0D);
    if (c < 0x85) return false;
    return c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 ||
           c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

void append_hex_escape(std::string& out, char32_t c) {
    char buf[16];
    auto r = std::to_chars(buf, buf + sizeof buf, static_cast<std::uint32_t>(c), 16);
    out += "\\u{";
    out.append(buf, r.ptr);
    out += '}';
}

// Plain space is exempt, although it is a space separator, so ordinary words stay readable. Any
// other separator, such as U+00A0, is escaped.
bool needs_hex_escape(char32_t c, bool first) {
    if (c == U' ') return false;
    switch (u_charType(static_cast<UChar32>(c))) {
        case U_CONTROL_CHAR:
        case U_FORMAT_CHAR:
        case U_SURROGATE:
        case U_PRIVATE_USE_CHAR:
        case U_UNASSIGNED:
        case U_LINE_SEPARATOR:
        case U_PARAGRAPH_SEPARATOR:
        case U_SPACE_SEPARATOR:
            return true;
        default:
            break;
    }
    // A combining mark at the start would attach to the opening quote.
    return first && u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_GRAPHEME_EXTEND);
}

// ICU measures strings in int32_t; texts passed here are header fields and annotation texts.
std::int32_t icu_length(std::size_t n) {
    // Lengths above INT32_MAX / 2 throw instead of being cut short by the cast to int32_t.
    if (n > static_cast<std::size_t>(INT32_MAX) / 2) throw InternalError("text too long");
    return static_cast<std::int32_t>(n);
}

std::u16string to_utf16(std::string_view utf8) {
    UErrorCode status = U_ZERO_ERROR;
    std::int32_t len = 0;
    // This first call has no buffer and only reports the needed length in len. It leaves an
    // overflow status, which is why status is reset before the second call. Bytes that are not
    // valid UTF-8 become U+FFFD.
    u_strFromUTF8WithSub(nullptr, 0, &len, utf8.data(), icu_length(utf8.size()), 0xFFFD, nullptr,
                         &status);
    std::u16string out(static_cast<std::size_t>(len), u'\0');
    status = U_ZERO_ERROR;
    u_strFromUTF8WithSub(out.data(), len, &len, utf8.data(), icu_length(utf8.size()), 0xFFFD,
                         nullptr, &status);
    // Only the status of the filling call is checked.
    if (U_FAILURE(status)) throw InternalError("UTF-8 conversion failed");
    return out;
}

std::string to_utf8(const std::u16string& utf16) {
    UErrorCode status = U_ZERO_ERROR;
    std::int32_t len = 0;
    // The same sizing call as in to_utf16, in the other direction.
    u_strToUTF8WithSub(nullptr, 0, &len, utf16.data(), icu_length(utf16.size()), 0xFFFD, nullptr,
                       &status);
    std::string out(static_cast<std::size_t>(len), '\0');
    status = U_ZERO_ERROR;
    u_strToUTF8WithSub(out.data(), len, &len, utf16.data(), icu_length(utf16.size()), 0xFFFD,
                       nullptr, &status);
    if (U_FAILURE(status)) throw InternalError("UTF-8 conversion failed");
    return out;
}

using CaseMapFn = std::int32_t (*)(UChar*, std::int32_t, const UChar*, std::int32_t, const char*,
                                   UErrorCode*);

// Full case mapping in the root locale ("" selects root; nullptr would mean the default one).
std::string map_case(std::string_view utf8, CaseMapFn fn) {
    // Pure ASCII input skips the UTF-16 round trip, and only the letters A-Z or a-z change.
    bool ascii_only = true;
    for (char ch : utf8) ascii_only &= static_cast<unsigned char>(ch) < 0x80;
    if (ascii_only) {
        std::string out(utf8);
        // The direction is known only by comparing function pointers, so any fn other than
        // u_strToUpper lowercases.
        const bool upper = fn == &u_strToUpper;
        for (char& ch : out) {
            if (upper && ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
            if (!upper && ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
        }
        return out;
    }
    const std::u16string src = to_utf16(utf8);
    UErrorCode status = U_ZERO_ERROR;
    // Full mapping can change the length, so the size is asked for first. For example, ß
    // uppercases to SS.
    const std::int32_t n = fn(nullptr, 0, src.data(), icu_length(src.size()), "", &status);
    std::u16string dst(static_cast<std::size_t>(n), u'\0');
    status = U_ZERO_ERROR;
    fn(dst.data(), n, src.data(), icu_length(src.size()), "", &status);
    if (U_FAILURE(status)) throw InternalError("case mapping failed");
    return to_utf8(dst);
}

}  // namespace

// Example: 1234.5 comes out of to_chars as 1.2345e+03, which gives digits 12345 and exponent 3. A
// value of -0.0 gives "-0".
std::string format_float(double v) {
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
    // The shortest round-trip digits come from to_chars; the exponent is then spelled out.
    char buf[64];
    const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
    std::string out;
    if (sci.front() == '-') {
        out += '-';
        sci.remove_prefix(1);
    }
    const std::size_t e = sci.find('e');
    std::string digits;
    for (char c : sci.substr(0, e)) {
        if (c != '.') digits += c;
    }
    std::string_view exp_text = sci.substr(e + 1);
    // from_chars accepts a leading minus for integers but not a plus, so the plus sign is removed.
    if (exp_text.front() == '+') exp_text.remove_prefix(1);
    int exp = 0;
    std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exp);
    // The decimal point goes after `point` digits (before them when negative).
    const long point = static_cast<long>(exp) + 1;
    const long n = static_cast<long>(digits.size());
    // Example: 1.2e-04 gives point -3, so the result is "0." followed by three zeros and then 12,
    // which is 0.00012.
    if (point <= 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-point), '0');
        out += digits;
    } else if (point >= n) {
        out += digits;
        out.append(static_cast<std::size_t>(point - n), '0');
    } else {
        // Example: digits 12345 with point 4 give 1234.5.
        out.append(digits, 0, static_cast<std::size_t>(point));
        out += '.';
        out.append(digits, static_cast<std::size_t>(point));
    }
    return out;
}

// Always six digits after the point, rounded by to_chars. For example, 0.1 becomes 0.100000.
std::string format_fixed6(double v) {
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
    char buf[400];  // DBL_MAX has 309 integral digits
    const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 6);
    return std::string(buf, r.ptr);
}

// Walks the text one decode step at a time. The result is always valid UTF-8 with one escape or
// replacement per step. first turns false after the first step, whether that step was valid or
// not.
std::string quoted(std::string_view utf8) {
    std::string out;
    // Only a lower bound, because escapes make the result longer.
    out.reserve(utf8.size() + 2);
    out += '"';
    std::size_t pos = 0;
    bool first = true;
    while (pos < utf8.size()) {
        const Utf8Step st = step_at(utf8, pos);
        const char32_t c = st.cp;
        if (!st.ok) {
            out += kReplacement;
        } else if (c == U'"') {
            out += "\\\"";
        } else if (c == U'\\') {
            out += "\\\\";
        } else if (c == U'\t') {
            out += "\\t";
        } else if (c == U'\n') {
            out += "\\n";
        } else if (c == U'\r') {
            out += "\\r";
        } else if (c == 0) {
            out += "\\0";
        } else if (needs_hex_escape(c, first)) {
            append_hex_escape(out, c);
        } else {
            // The step is valid and needs no escape, so its bytes are copied from the input
            // unchanged.
            out.append(utf8, pos, st.len);
        }
        pos += st.len;
        first = false;
    }
    out += '"';
    return out;
}

// Valid input comes back byte for byte. Each malformed subpart is replaced by one replacement
// sequence.
std::string utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t pos = 0;
    while (pos < bytes.size()) {
        // Copy runs of ASCII without decoding.
        std::size_t run = pos;
        while (run < bytes.size() && static_cast<unsigned char>(bytes[run]) < 0x80) ++run;
        out.append(bytes, pos, run - pos);
        pos = run;
        // A run that reaches the end of input leaves nothing to decode.
        if (pos == bytes.size()) break;
        const Utf8Step st = step_at(bytes, pos);
        if (st.ok)
            out.append(bytes, pos, st.len);
        else
            out += kReplacement;
        pos += st.len;
    }
    return out;
}

// Empty input is valid. Any byte of 0x80 or more is checked through decode_step.
bool is_valid_utf8(std::string_view bytes) {
    std::size_t pos = 0;
    while (pos < bytes.size()) {
        if (static_cast<unsigned char>(bytes[pos]) < 0x80) {
            ++pos;
            continue;
        }
        const Utf8Step st = step_at(bytes, pos);
        if (!st.ok) return false;
        pos += st.len;
    }
    return true;
}

// Returns a view into the input, so it lives only as long as the input does. Example: "  a b "
// gives begin 2 and end 5, which yields "a b".
std::string_view trim_unicode(std::string_view utf8) {
    // Forward decoding only: the end of the last non-space code point is remembered, so that
    // malformed bytes (never white space) are handled the same at both ends.
    std::size_t begin = utf8.size(), end = 0, pos = 0;
    while (pos < utf8.size()) {
        const Utf8Step st = step_at(utf8, pos);
        if (!st.ok || !is_white_space(st.cp)) {
            if (begin == utf8.size()) begin = pos;
            end = pos + st.len;
        }
        pos += st.len;
    }
    // No non-space step was found, so begin still holds its starting value utf8.size() and end is
    // 0. Empty or all-space input gives an empty view.
    if (begin >= end) return utf8.substr(0, 0);
    return utf8.substr(begin, end - begin);
}

// Malformed bytes count as part of a word. Runs of spaces produce no empty parts, and empty or
// all-space input gives no parts. The views point into the input.
std::vector<std::string_view> split_unicode_whitespace(std::string_view utf8) {
    std::vector<std::string_view> parts;
    std::size_t pos = 0, start = 0;
    bool in_word = false;
    while (pos < utf8.size()) {
        const Utf8Step st = step_at(utf8, pos);
        const bool space = st.ok && is_white_space(st.cp);
        if (space && in_word) {
            parts.push_back(utf8.substr(start, pos - start));
            in_word = false;
        } else if (!space && !in_word) {
            start = pos;
            in_word = true;
        }
        pos += st.len;
    }
    // A word that runs to the end of the input is closed here.
    if (in_word) parts.push_back(utf8.substr(start));
    return parts;
}

std::string to_lower_full(std::string_view utf8) {
    return map_case(utf8, &u_strToLower);
}

std::string to_upper_full(std::string_view utf8) {
    return map_case(utf8, &u_strToUpper);
}

}  // namespace velmora
