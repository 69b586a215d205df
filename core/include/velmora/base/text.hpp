// Text helpers shared by every message: number rendering, the quoted form, UTF-8 with
// replacement, Unicode trimming, splitting and case mapping.
#pragma once

#include <concepts>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velmora {

using Bytes = std::span<const std::uint8_t>;

inline std::string_view as_chars(Bytes b) {
    return {reinterpret_cast<const char*>(b.data()), b.size()};
}
inline Bytes as_bytes(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Shortest text that reads back to the same double, positional, no exponent; integral values
// without fraction; inf, -inf, NaN.
std::string format_float(double v);
// Exactly six digits after the decimal point.
std::string format_fixed6(double v);
// The quoted form: double quotes around the text, escapes for quote, backslash, \t \n \r \0,
// \u{hex} for other control/format/separator/unassigned characters and for a combining mark at
// the very start.
std::string quoted(std::string_view utf8);
// Exact matches for std::string arguments, so that an unqualified call never picks std::quoted
// (found by argument-dependent lookup) instead.
inline std::string quoted(const std::string& utf8) {
    return quoted(std::string_view(utf8));
}
inline std::string quoted(std::string& utf8) {
    return quoted(std::string_view(utf8));
}

// Bytes to UTF-8 text with each invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);
bool is_valid_utf8(std::string_view bytes);
// Trims Unicode white space at both ends (NUL is not white space).
std::string_view trim_unicode(std::string_view utf8);
// Splits at runs of Unicode white space; no empty pieces.
std::vector<std::string_view> split_unicode_whitespace(std::string_view utf8);
// Full Unicode case mapping (one code point may map to several).
std::string to_lower_full(std::string_view utf8);
std::string to_upper_full(std::string_view utf8);

// Wrapper selecting the {:.6} rendering inside render().
struct Fixed6 {
    double value;
};

namespace detail {
inline void append_arg(std::string& out, std::string_view s) {
    out += s;
}
inline void append_arg(std::string& out, const std::string& s) {
    out += s;
}
inline void append_arg(std::string& out, const char* s) {
    out += s;
}
inline void append_arg(std::string& out, double v) {
    out += format_float(v);
}
inline void append_arg(std::string& out, Fixed6 v) {
    out += format_fixed6(v.value);
}
template <std::integral I>
void append_arg(std::string& out, I v) {
    out += std::to_string(v);
}
}  // namespace detail

// Replaces each "{}" in order by the rendering of the next argument. Named apart from
// std::format, which argument-dependent lookup would otherwise find for std:: arguments.
template <class... Args>
std::string render(std::string_view pattern, const Args&... args) {
    std::string out;
    out.reserve(pattern.size() + 16 * sizeof...(Args));
    std::size_t pos = 0;
    [[maybe_unused]] auto next = [&](const auto& arg) {
        std::size_t at = pattern.find("{}", pos);
        out.append(pattern.substr(pos, at - pos));
        if (at == std::string_view::npos) {
            pos = pattern.size();
            return;
        }
        detail::append_arg(out, arg);
        pos = at + 2;
    };
    (next(args), ...);
    if (pos < pattern.size()) out.append(pattern.substr(pos));
    return out;
}

}  // namespace velmora
