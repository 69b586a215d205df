#include "velmora/annotation.hpp"

#include "velmora/arith.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <string_view>

#include <unistd.h>

#include "velmora/fault.hpp"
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
    std::vector<double>& onsets = index.record_onsets.listed();
    if (onsets.empty()) return;
    const double base = onsets.front();
    for (double& onset : onsets) onset -= base;
    for (std::uint64_t r : calculated) onsets[r] = static_cast<double>(r) * record_duration;
    for (Annotation& a : index.annotations) a.onset -= base;
}

// The scan's warnings: the first kMaxScanWarnings in full, then only a count.
class CappedWarnings {
  public:
    explicit CappedWarnings(std::vector<std::string>& kept) : kept_(kept) {}

    bool full() const { return kept_.size() >= kMaxScanWarnings; }
    void add(std::string warning) {
        if (full())
            ++left_out_;
        else
            kept_.push_back(std::move(warning));
    }
    // Renders only warnings that will be kept.
    template <class... Args>
    void add(std::string_view pattern, const Args&... args) {
        if (full())
            ++left_out_;
        else
            kept_.push_back(render(pattern, args...));
    }
    void close() {
        if (left_out_ > 0)
            kept_.push_back(
                render("{} further warnings of the annotation scan left out", left_out_));
    }

    struct Mark {
        std::size_t kept;
        std::uint64_t left_out;
    };
    Mark mark() const { return {kept_.size(), left_out_}; }
    void roll_back(Mark m) {
        kept_.resize(m.kept);
        left_out_ = m.left_out;
    }

  private:
    std::vector<std::string>& kept_;
    std::uint64_t left_out_ = 0;
};

void check_continuity(const AnnotationIndex& index, CappedWarnings& warnings, EdfVariant variant,
                      double d) {
    const std::vector<double>& o = index.record_onsets.listed();
    if (o.size() < 2 || !(d > 0)) return;
    const bool continuous = is_continuous(variant);
    const bool discontinuous = is_discontinuous(variant);
    if (!continuous && !discontinuous) return;
    for (std::size_t i = 1; i < o.size(); ++i) {
        const double gap = o[i] - o[i - 1];
        if (continuous && std::abs(gap - d) > 0.001) {
            warnings.add("EDF+C record {}: expected onset gap {}s, got {}s", i, d, Fixed6{gap});
        } else if (discontinuous && gap < d - 0.001) {
            warnings.add("EDF+D record {}: onset gap {}s is less than record duration {}s", i,
                         Fixed6{gap}, d);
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

RecordOnsets RecordOnsets::uniform(std::uint64_t count, double record_duration) {
    RecordOnsets onsets;
    onsets.uniform_ = true;
    onsets.count_ = count;
    onsets.duration_ = record_duration;
    return onsets;
}

std::vector<double> RecordOnsets::to_vector() const {
    if (!uniform_) return listed_;
    std::vector<double> all(count_);
    for (std::uint64_t k = 0; k < count_; ++k) all[k] = (*this)[k];
    return all;
}

AnnotationIndex AnnotationIndex::plain(std::uint64_t num_records, double record_duration) {
    AnnotationIndex index;
    index.record_onsets = RecordOnsets::uniform(num_records, record_duration);
    return index;
}

bool has_annotation_bytes(const EdfHeader& header, const RecordLayout& layout) {
    return layout.record_bytes > 0 &&
           std::ranges::any_of(header.signals, &SignalHeader::is_annotation);
}

namespace {

// One scan of a file's annotation channels, record by record.
class Scan {
  public:
    Scan(Bytes file, const EdfHeader& header, const RecordLayout& layout)
        : file_(file), header_(header), layout_(layout), warnings_(index_.warnings) {
        for (std::size_t i = 0; i < header.signals.size(); ++i)
            if (header.signals[i].is_annotation) channels_.push_back(i);
        copies_.resize(channels_.size());
        index_.record_onsets.listed().reserve(records_in_file(file.size(), header, layout));
        // Enough to undo the records that fit in one page, the most a cut can hide (below).
        const auto page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
        marks_.resize(static_cast<std::size_t>(std::min<std::uint64_t>(
            page / std::max<std::uint64_t>(layout.record_bytes, 1) + 2, 1 << 16)));
    }

    Result<AnnotationIndex> run(std::atomic<std::uint64_t>& progress,
                                const std::function<std::uint64_t()>& size_now) {
        const std::uint64_t count = header_.record_count();
        for (std::uint64_t r = 0; r < count; ++r) {
            const std::uint64_t end = record_end(r);
            if (end > file_.size()) {
                truncated_at(r, file_.size());
                break;
            }
            marks_[r % marks_.size()] = mark();
            Result<bool> copied = copy_channels(end);
            if (!copied) return std::unexpected(std::move(copied.error()));
            if (!*copied) {
                cut_short_at(r, size_now ? size_now() : fault::backed_prefix(file_));
                break;
            }
            decode_record(r);
            progress.store(r + 1, std::memory_order_relaxed);
        }
        finish();
        return std::move(index_);
    }

  private:
    struct Mark {
        std::size_t annotations;
        CappedWarnings::Mark warnings;
        std::size_t calculated;
    };

    std::uint64_t record_end(std::uint64_t r) const {
        return checked_mul_add(r + 1, layout_.record_bytes, header_.header_bytes)
            .value_or(std::numeric_limits<std::uint64_t>::max());
    }

    Mark mark() const { return {index_.annotations.size(), warnings_.mark(), calculated_.size()}; }

    void truncated_at(std::uint64_t r, std::uint64_t size) {
        warnings_.add("data truncated at record {}: expected {} bytes, file has {}", r,
                      record_end(r), size);
    }

    // Copies record r's annotation channels out of the map; false when their bytes have gone
    // (the file was cut while open: its vanished pages fault, and only the copy may touch them).
    Result<bool> copy_channels(std::uint64_t end) {
        const Bytes record = file_.subspan(end - layout_.record_bytes, layout_.record_bytes);
        for (std::size_t c = 0; c < channels_.size(); ++c) {
            auto bytes = signal_in_record(record, layout_, channels_[c]);
            if (!bytes) return std::unexpected(std::move(bytes.error()));
            copies_[c].resize(bytes->size());
            if (!fault::copy(file_, bytes->data(), bytes->size(), copies_[c].data())) return false;
        }
        return true;
    }

    // The file now has `size` bytes. Its last page reads as zeros past the end instead of
    // faulting, so records up to a page before the fault may have been scanned from zeros:
    // they are taken back, and the scan ends where the file does.
    void cut_short_at(std::uint64_t fault, std::uint64_t size) {
        std::uint64_t r = fault;
        while (r > 0 && record_end(r - 1) > size && fault - (r - 1) < marks_.size()) --r;
        if (r < fault) {
            const Mark& m = marks_[r % marks_.size()];
            index_.annotations.resize(m.annotations);
            warnings_.roll_back(m.warnings);
            calculated_.resize(m.calculated);
            index_.record_onsets.listed().resize(r);
        }
        truncated_at(r, size);
    }

    void decode_record(std::uint64_t r) {
        bool time_kept = false;
        double onset = 0;
        for (const std::vector<std::uint8_t>& channel : copies_) {
            entries_.clear();
            found_.clear();
            decode_tals(channel, r, entries_, found_);
            for (std::string& w : found_) warnings_.add(std::move(w));
            for (std::size_t i = 0; i < entries_.size(); ++i) {
                TalEntry& entry = entries_[i];
                if (entry.text.empty()) {
                    // Only a channel's first entry can keep time; other empty texts carry
                    // nothing.
                    if (!time_kept && i == 0) {
                        onset = entry.onset;
                        time_kept = true;
                    }
                    continue;
                }
                index_.annotations.push_back(
                    Annotation{entry.onset, entry.duration, std::move(entry.text)});
            }
        }
        if (!time_kept) {
            if (is_plus(header_.variant))
                warnings_.add(
                    "missing time-keeping annotation in record {}, using calculated onset", r);
            calculated_.push_back(r);
            onset = static_cast<double>(r) * header_.record_duration;
        }
        index_.record_onsets.listed().push_back(onset);
    }

    void finish() {
        rebase(index_, calculated_, header_.record_duration);
        check_continuity(index_, warnings_, header_.variant, header_.record_duration);
        warnings_.close();
        std::ranges::stable_sort(index_.annotations, onset_before);
    }

    Bytes file_;
    const EdfHeader& header_;
    const RecordLayout& layout_;
    AnnotationIndex index_;
    CappedWarnings warnings_;
    std::vector<std::size_t> channels_;
    std::vector<std::uint64_t> calculated_;          // records placed at r * d, usually none
    std::vector<TalEntry> entries_;                  // one channel of one record, reused
    std::vector<std::string> found_;                 // its warnings, before the cap
    std::vector<std::vector<std::uint8_t>> copies_;  // the record's channels
    std::vector<Mark> marks_;                        // where each recent record began
};

}  // namespace

Result<AnnotationIndex> AnnotationIndex::build_with_progress(
    Bytes file, const EdfHeader& header, const RecordLayout& layout,
    std::atomic<std::uint64_t>& progress, const std::function<std::uint64_t()>& size_now) {
    if (!has_annotation_bytes(header, layout))
        return plain(header.record_count(), header.record_duration);
    return Scan(file, header, layout).run(progress, size_now);
}

}  // namespace velmora
