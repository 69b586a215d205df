#include "velmora/reading/annotation.hpp"
#include "velmora/base/result.hpp"

#include "velmora/base/arith.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <string_view>

#include <unistd.h>

#include "velmora/base/text.hpp"
#include "velmora/format/record.hpp"
#include "velmora/reading/fault.hpp"

namespace velmora {

namespace {

// Annotations compare by onset; NaN (only from absurd onsets) goes last so that the order stays
// strict and weak and the onset bisections stay defined.
bool onset_before(const Annotation& a, const Annotation& b) {
    return a.onset < b.onset || (std::isnan(b.onset) && !std::isnan(a.onset));
}

// Times are measured from the first record's onset. A record without a time-keeping annotation
// is placed at r * record_duration on that axis, so that it keeps its place among the others
// whatever the first record's raw onset.
void rebase(AnnotationIndex& index, const std::vector<std::uint64_t>& calculated,
            double record_duration) {
    std::vector<double>& onsets = index.record_onsets.listed();
    if (onsets.empty()) return;
    const double base = onsets.front();
    index.first_onset = base;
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

std::uint64_t records_in_file(std::uint64_t file_size, const EdfHeader& header,
                              const RecordLayout& layout) {
    std::uint64_t count = header.record_count();
    if (layout.record_bytes == 0) return count;
    std::uint64_t data = file_size > header.header_bytes ? file_size - header.header_bytes : 0;
    return std::min(count, data / layout.record_bytes);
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
            VELMORA_TRY_ASSIGN(auto copied, copy_channels(end));
            if (!copied) {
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
            VELMORA_TRY_ASSIGN(auto bytes, signal_in_record(record, layout_, channels_[c]));
            copies_[c].resize(bytes.size());
            if (!fault::copy(file_, bytes.data(), bytes.size(), copies_[c].data())) return false;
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
