#include "velmora/annotation.hpp"

#include "velmora/arith.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <string_view>

#include "velmora/mmap.hpp"
#include "velmora/text.hpp"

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

// Annotations compare by onset; NaN (only from absurd onsets) goes last so that the order stays
// strict and weak and the onset bisections stay defined.
bool onset_before(const Annotation& a, const Annotation& b) {
    return a.onset < b.onset || (std::isnan(b.onset) && !std::isnan(a.onset));
}

std::uint64_t records_in_file(std::uint64_t file_size, const EdfHeader& header,
                              const RecordLayout& layout) {
    std::uint64_t count = header.record_count();
    if (layout.record_bytes == 0) return count;
    std::uint64_t data = file_size > header.header_bytes ? file_size - header.header_bytes : 0;
    return std::min(count, data / layout.record_bytes);
}

// Times are measured from the first record's onset. A record without a time-keeping annotation
// is placed at r * record_duration on that axis, so that it keeps its place among the others
// whatever the first record's raw onset.
void rebase(AnnotationIndex& index, const std::vector<std::uint64_t>& calculated,
            double record_duration) {
    if (index.record_onsets.empty()) return;
    const double base = index.record_onsets.front();
    for (double& onset : index.record_onsets) onset -= base;
    for (std::uint64_t r : calculated)
        index.record_onsets[r] = static_cast<double>(r) * record_duration;
    for (Annotation& a : index.annotations) a.onset -= base;
}

void check_continuity(AnnotationIndex& index, EdfVariant variant, double d) {
    const std::vector<double>& o = index.record_onsets;
    if (o.size() < 2 || !(d > 0)) return;
    const bool continuous = is_continuous(variant);
    const bool discontinuous = is_discontinuous(variant);
    if (!continuous && !discontinuous) return;
    for (std::size_t i = 1; i < o.size(); ++i) {
        const double gap = o[i] - o[i - 1];
        if (continuous && std::abs(gap - d) > 0.001) {
            index.warnings.push_back(
                render("EDF+C record {}: expected onset gap {}s, got {}s", i, d, Fixed6{gap}));
        } else if (discontinuous && gap < d - 0.001) {
            index.warnings.push_back(
                render("EDF+D record {}: onset gap {}s is less than record duration {}s", i,
                       Fixed6{gap}, d));
        }
    }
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

AnnotationIndex AnnotationIndex::plain(std::uint64_t num_records, double record_duration) {
    AnnotationIndex index;
    index.record_onsets.resize(num_records);
    for (std::uint64_t k = 0; k < num_records; ++k)
        index.record_onsets[k] = static_cast<double>(k) * record_duration;
    return index;
}

bool has_annotation_bytes(const EdfHeader& header, const RecordLayout& layout) {
    return layout.record_bytes > 0 &&
           std::ranges::any_of(header.signals, &SignalHeader::is_annotation);
}

Result<AnnotationIndex> AnnotationIndex::build_with_progress(Bytes file, const EdfHeader& header,
                                                             const RecordLayout& layout,
                                                             std::atomic<std::uint64_t>& progress) {
    if (!has_annotation_bytes(header, layout))
        return plain(header.record_count(), header.record_duration);
    std::vector<std::size_t> channels;
    for (std::size_t i = 0; i < header.signals.size(); ++i)
        if (header.signals[i].is_annotation) channels.push_back(i);

    const std::uint64_t count = header.record_count();
    const std::uint64_t record_bytes = layout.record_bytes;
    const double d = header.record_duration;
    AnnotationIndex index;
    index.record_onsets.reserve(records_in_file(file.size(), header, layout));
    std::vector<std::uint64_t> calculated;  // records placed at r * d, usually none
    std::vector<TalEntry> entries;          // one channel of one record, reused

    for (std::uint64_t r = 0; r < count; ++r) {
        const std::uint64_t end = checked_mul_add(r + 1, record_bytes, header.header_bytes)
                                      .value_or(std::numeric_limits<std::uint64_t>::max());
        if (end > file.size()) {
            index.warnings.push_back(
                render("data truncated at record {}: expected {} bytes, file has {}", r, end,
                       file.size()));
            break;
        }
        const Bytes record = file.subspan(end - record_bytes, record_bytes);

        bool time_kept = false;
        double onset = 0;
        for (std::size_t channel : channels) {
            auto bytes = signal_in_record(record, layout, channel);
            if (!bytes) return std::unexpected(std::move(bytes.error()));
            entries.clear();
            decode_tals(*bytes, r, entries, index.warnings);
            for (std::size_t i = 0; i < entries.size(); ++i) {
                TalEntry& entry = entries[i];
                if (entry.text.empty()) {
                    // Only a channel's first entry can keep time; other empty texts carry
                    // nothing.
                    if (!time_kept && i == 0) {
                        onset = entry.onset;
                        time_kept = true;
                    }
                    continue;
                }
                index.annotations.push_back(
                    Annotation{entry.onset, entry.duration, std::move(entry.text)});
            }
        }
        if (!time_kept) {
            if (is_plus(header.variant)) {
                index.warnings.push_back(render(
                    "missing time-keeping annotation in record {}, using calculated onset", r));
            }
            calculated.push_back(r);
            onset = static_cast<double>(r) * d;
        }
        index.record_onsets.push_back(onset);
        progress.store(r + 1, std::memory_order_relaxed);
    }

    rebase(index, calculated, d);
    check_continuity(index, header.variant, d);
    std::ranges::stable_sort(index.annotations, onset_before);
    return index;
}

}  // namespace velmora
