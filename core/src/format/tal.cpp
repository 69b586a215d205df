#include "velmora/format/tal.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <string_view>

namespace velmora {

namespace {

constexpr std::uint8_t kTextEnd = 0x14;       // ends an onset, a duration or a text
constexpr std::uint8_t kDurationMark = 0x15;  // ends an onset that a duration follows
constexpr std::uint8_t kTalEnd = 0x00;        // ends a TAL; also the filler between TALs

bool is_ascii(std::string_view s) {
    return std::ranges::all_of(s, [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

std::string to_text(std::string_view raw) {
    return is_ascii(raw) ? std::string(raw) : utf8_lossy(raw);
}

bool valid_text(std::string_view raw) {
    return is_ascii(raw) || is_valid_utf8(raw);
}

// First position at or after p whose byte is not 0x00, or n. Channels are mostly filler, so this
// looks at eight bytes at a time.
std::size_t skip_filler(const std::uint8_t* data, std::size_t p, std::size_t n) {
    while (p + 8 <= n) {
        std::uint64_t word = 0;
        std::memcpy(&word, data + p, 8);
        if (word != 0) return p + static_cast<std::size_t>(__builtin_ctzll(word) / 8);
        p += 8;
    }
    while (p < n && data[p] == kTalEnd) ++p;
    return p;
}

// The raw bytes from pos up to the first d1 or d2, pos moved past that delimiter (or to the end).
std::string_view read_raw_until(Bytes bytes, std::size_t& pos, std::uint8_t d1, std::uint8_t d2) {
    const std::size_t n = bytes.size();
    if (pos >= n) return {};
    const std::uint8_t* data = bytes.data();
    std::size_t q = pos;
    while (q < n && data[q] != d1 && data[q] != d2) ++q;
    std::string_view raw(reinterpret_cast<const char*>(data + pos), q - pos);
    pos = q < n ? q + 1 : n;
    return raw;
}

// Why a decimal number without sign (the onset's body, or a duration) is malformed; the first
// offending character decides.
std::optional<std::string> decimal_problem(std::string_view name, std::string_view raw) {
    if (raw.front() == '.' || raw.back() == '.')
        return render("{} cannot start or end with a dot: {}", name, quoted(to_text(raw)));
    bool seen_dot = false;
    for (char c : raw) {
        if (c == '.') {
            if (seen_dot)
                return render("{} has multiple decimal points: {}", name, quoted(to_text(raw)));
            seen_dot = true;
        } else if (c < '0' || c > '9') {
            return render("{} contains invalid character: {}", name, quoted(to_text(raw)));
        }
    }
    return std::nullopt;
}

std::optional<std::string> onset_problem(std::string_view raw) {
    if (raw.front() != '+' && raw.front() != '-')
        return render("onset must start with + or -, got {}", quoted(to_text(raw)));
    std::string_view body = raw.substr(1);
    if (body.empty()) return std::string("empty onset");
    return decimal_problem("onset", body);
}

std::optional<std::string> duration_problem(std::string_view raw) {
    if (raw.empty()) return std::string("empty duration");
    return decimal_problem("duration", raw);
}

// The value of a validated [+-]digits[.digits] text, correctly rounded; too large gives an
// infinity, too small a zero, as a decimal reader does.
double parse_decimal(std::string_view text) {
    const char* begin = text.data();
    const char* end = begin + text.size();
    if (*begin == '+') ++begin;
    double value = 0;
    auto [ptr, ec] = std::from_chars(begin, end, value, std::chars_format::fixed);
    if (ec == std::errc::result_out_of_range) {
        bool negative = *begin == '-';
        const char* digits = begin + (negative ? 1 : 0);
        bool at_least_one =
            std::any_of(digits, std::find(digits, end, '.'), [](char c) { return c != '0'; });
        value = at_least_one ? std::numeric_limits<double>::infinity() : 0.0;
        if (negative) value = -value;
    }
    return value;
}

// Moves p just past the next 0x00 at or after p, or to n.
void resynchronise(Bytes bytes, std::size_t& p) {
    if (p >= bytes.size()) return;
    const void* hit = std::memchr(bytes.data() + p, kTalEnd, bytes.size() - p);
    p = hit ? static_cast<std::size_t>(static_cast<const std::uint8_t*>(hit) - bytes.data()) + 1
            : bytes.size();
}

// Reads the texts of one TAL into entries. False when a text is not UTF-8: the TAL's entries
// are then gone and p has been resynchronised.
bool read_tal_texts(Bytes bytes, std::size_t& p, double onset, std::optional<double> duration,
                    std::uint64_t record, std::size_t start, std::vector<TalEntry>& entries,
                    std::vector<std::string>& warnings) {
    const std::size_t n = bytes.size();
    const std::uint8_t* data = bytes.data();
    const std::size_t first = entries.size();
    while (p < n) {
        if (data[p] == kTalEnd) {
            ++p;
            break;
        }
        std::size_t q = p;
        while (q < n && data[q] != kTalEnd && data[q] != kTextEnd) ++q;
        std::string_view raw(reinterpret_cast<const char*>(data + p), q - p);
        const bool ends_tal = q < n && data[q] == kTalEnd;
        p = q < n ? q + 1 : n;
        if (!valid_text(raw)) {
            warnings.push_back(
                render("non-UTF-8 annotation text at record {}, byte offset {}", record, start));
            entries.erase(entries.begin() + static_cast<std::ptrdiff_t>(first), entries.end());
            resynchronise(bytes, p);
            return false;
        }
        entries.push_back(TalEntry{onset, duration, std::string(raw)});
        if (ends_tal) break;
    }
    if (entries.size() == first) entries.push_back(TalEntry{onset, duration, {}});
    return true;
}

}  // namespace

std::string read_until(Bytes bytes, std::size_t& pos, std::uint8_t d1, std::uint8_t d2) {
    return to_text(read_raw_until(bytes, pos, d1, d2));
}

void decode_tals(Bytes channel, std::uint64_t record, std::vector<TalEntry>& entries,
                 std::vector<std::string>& warnings) {
    const std::size_t n = channel.size();
    std::size_t p = 0;
    while (p < n) {
        if (channel[p] == kTalEnd) {
            p = skip_filler(channel.data(), p, n);
            continue;
        }
        const std::size_t start = p;
        std::string_view onset = read_raw_until(channel, p, kTextEnd, kDurationMark);
        if (onset.empty()) {
            warnings.push_back(
                render("empty onset in TAL at record {}, byte offset {}", record, start));
            resynchronise(channel, p);
            continue;
        }
        if (auto why = onset_problem(onset)) {
            warnings.push_back(
                render("invalid TAL onset at record {}, byte offset {}: {}", record, start, *why));
            resynchronise(channel, p);
            continue;
        }
        const double onset_value = parse_decimal(onset);

        std::optional<double> duration;
        if (channel[p - 1] == kDurationMark) {
            std::string_view text = read_raw_until(channel, p, kTextEnd, kTextEnd);
            if (auto why = duration_problem(text)) {
                warnings.push_back(render("invalid TAL duration at record {}, byte offset {}: {}",
                                          record, start, *why));
            } else {
                duration = parse_decimal(text);
            }
        }
        read_tal_texts(channel, p, onset_value, duration, record, start, entries, warnings);
    }
}

}  // namespace velmora

namespace velmora {

std::string format_tal_number(double value) {
    char buf[400];
    if (std::fabs(value) < 1e15 && value == std::trunc(value)) {
        const auto r = std::to_chars(buf, buf + sizeof buf, static_cast<std::int64_t>(value));
        return std::string(buf, r.ptr);
    }
    const auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, 6);
    std::string text(buf, r.ptr);
    if (text.find('.') != std::string::npos) {
        while (!text.empty() && text.back() == '0') text.pop_back();
        while (!text.empty() && text.back() == '.') text.pop_back();
    }
    if (text.empty()) {
        const auto i =
            std::to_chars(buf, buf + sizeof buf, std::trunc(value), std::chars_format::fixed, 0);
        text.assign(buf, i.ptr);
    }
    return text;
}

std::string format_tal_onset(double value) {
    return (std::signbit(value) ? "-" : "+") + format_tal_number(std::fabs(value));
}

bool tal_text_admissible(std::string_view text) {
    return text.find_first_of(std::string_view("\x00\x14\x15", 3)) == std::string_view::npos;
}

void encode_timekeeping_tal(std::string& out, double onset) {
    out += format_tal_onset(onset);
    out += static_cast<char>(kTextEnd);
    out += static_cast<char>(kTextEnd);
    out += static_cast<char>(kTalEnd);
}

void encode_tal(std::string& out, double onset, std::optional<double> duration,
                std::string_view text) {
    out += format_tal_onset(onset);
    if (duration) {
        out += static_cast<char>(kDurationMark);
        // A TAL duration has no sign and no NaN.
        out += format_tal_number(*duration >= 0 ? *duration : 0.0);
    }
    out += static_cast<char>(kTextEnd);
    out += text;
    out += static_cast<char>(kTextEnd);
    out += static_cast<char>(kTalEnd);
}

}  // namespace velmora
