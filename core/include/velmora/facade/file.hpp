// The public face of an open file: header questions, label search, annotation queries,
// signal readers and page reads; and header-only inspection.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "velmora/base/error.hpp"
#include "velmora/reading/annotation.hpp"
#include "velmora/reading/mapped_file.hpp"
#include "velmora/reading/proxy.hpp"
#include "velmora/views/group.hpp"
#include "velmora/views/proxy_2d.hpp"
#include "velmora/views/proxy_3d.hpp"

namespace velmora {

struct CopyOptions;

struct EdfMetadata {
    EdfVariant variant = EdfVariant::Edf;
    std::uint64_t num_signals = 0;
    std::int64_t num_records = 0;
    double record_duration = 0;
    double duration = 0;
    std::string patient_id;
    std::string recording_id;
    std::vector<std::string> signal_labels;
    std::vector<double> sample_rates;
    MaybeDateTime start_datetime;
    std::vector<std::string> warnings;  // the header's: inspect reads no data record
    std::uint64_t size = 0;             // the file's length in bytes, as the open found it
};

// Thread rules: EdfFile is a handle on a shared MappedFile and holds nothing else: any number of
// threads may use one (or its copies) at once, and a forked child may go on using it.
// The samples [first, last) each signal of a page gives to a window ({0, 0} when none), in the
// order the signals were asked for.
// Thread rules: a plain value.
struct PageWindows {
    double start_sec = 0;
    double end_sec = 0;
    std::vector<std::size_t> signals;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> windows;

    std::vector<std::uint64_t> lengths() const;
};

class EdfFile {
  public:
    explicit EdfFile(FileRef file) : file_(std::move(file)) {}

    const FileRef& mapped() const { return file_; }
    const EdfHeader& header() const { return file_->header(); }

    std::uint64_t num_records() const;
    double duration() const;
    std::vector<std::string_view> signal_labels() const;
    Result<SignalProxy> signal_by_label(std::string_view label) const;
    Result<SignalProxy> signal(std::size_t index) const;
    std::vector<std::size_t> find_all_signals(std::string_view label, bool exact) const;
    std::vector<std::size_t> ordinary_signal_indices() const;
    std::vector<std::string> warnings() const;

    std::pair<std::uint64_t, std::uint64_t> scan_progress() const { return file_->scan_progress(); }
    bool annotations_ready() const { return file_->annotations_ready(); }
    void wait_for_annotations() const { file_->wait_for_annotations(); }

    std::vector<Annotation> annotations() const;
    std::vector<Annotation> annotations_before(double t) const;
    std::vector<Annotation> annotations_after(double t) const;
    std::vector<Annotation> annotations_in_range(double start, double end) const;
    std::vector<Annotation> annotations_by_text(std::string_view text) const;
    Result<std::vector<Annotation>> filter_annotations(std::string_view query, bool regex) const;

    Result<std::vector<Samples<double>>> read_page(double start_sec, double end_sec,
                                                   std::span<const std::size_t> signals,
                                                   bool use_time) const;
    Result<std::vector<Samples<std::int32_t>>> read_page_digital(
        double start_sec, double end_sec, std::span<const std::size_t> signals,
        bool use_time) const;

    // The same windows into caller-owned buffers: out[i] receives signal signals[i] and holds
    // exactly page_lengths()[i] values (InvalidArgument otherwise, before anything is written).
    Result<void> read_page_into(double start_sec, double end_sec,
                                std::span<const std::size_t> signals, bool use_time,
                                std::span<const std::span<double>> out) const;
    Result<void> read_page_digital_into(double start_sec, double end_sec,
                                        std::span<const std::size_t> signals, bool use_time,
                                        std::span<const std::span<std::int32_t>> out) const;
    // How many samples of each signal the window holds, as read_page gives them.
    Result<std::vector<std::uint64_t>> page_lengths(double start_sec, double end_sec,
                                                    std::span<const std::size_t> signals,
                                                    bool use_time) const;

    // A page's windows worked out once, for a caller that checks its buffers against them and
    // then reads: the two steps above without mapping the window twice.
    Result<PageWindows> page_windows(double start_sec, double end_sec,
                                     std::span<const std::size_t> signals, bool use_time) const;
    Result<void> read_page_into(const PageWindows& page,
                                std::span<const std::span<double>> out) const;
    Result<void> read_page_digital_into(const PageWindows& page,
                                        std::span<const std::span<std::int32_t>> out) const;

    static Result<EdfMetadata> inspect(const std::string& path);
    // The same facts from a recording held in memory; a buffer shorter than its header is
    // FileTooSmall. Reads `bytes` under the fault guard (they may be a map of a file).
    static Result<EdfMetadata> inspect_buffer(Bytes bytes);

    // ---- multi-signal views ----
    // The ordinary signals grouped by exact sample rate; never fails.
    std::vector<SignalGroup> signal_groups() const;
    Result<SignalGroup> signal_group(std::span<const std::size_t> indices) const;
    Result<Proxy2D> proxy_2d(SignalGroup group, PadMode pad) const;
    Result<Proxy3D> proxy_3d(SignalGroup group) const;

    // Seconds from the header's start time to the first record's onset (its time-keeping TAL in
    // EDF+ and BDF+ files, 0 otherwise): the sub-second part of the start. Waits for the scan.
    double start_offset() const;

    // Writes this recording, or the part that `options` selects, to `path` in `variant`
    // (default: its own); see transcode.hpp.
    Result<void> write_to(const std::string& path, std::optional<EdfVariant> variant) const;
    Result<void> write_to(const std::string& path, std::optional<EdfVariant> variant,
                          const CopyOptions& options) const;

  private:
    FileRef file_;
};

namespace file {
// The inspection's own unsigned reader (same rules as the header's).
Result<std::uint64_t> read_usize(Bytes bytes, std::uint64_t offset, std::uint64_t width,
                                 std::string_view name);
}  // namespace file

}  // namespace velmora
