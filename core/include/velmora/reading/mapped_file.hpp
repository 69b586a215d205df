// One open file: its bytes (a read-only map or a borrowed buffer, see source.hpp), its immutable
// header and layout, and the annotation state the background scan fills in exactly once.
//
// Thread rules: MappedFile is shared by reference counting and safe to use from any number of
// threads, and in a child forked at any moment; only the annotation state changes after
// opening, once.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "velmora/base/error.hpp"
#include "velmora/format/header.hpp"
#include "velmora/format/record.hpp"
#include "velmora/reading/annotation.hpp"
#include "velmora/reading/fault.hpp"
#include "velmora/reading/source.hpp"

namespace velmora {

namespace state {
struct Pending {};
struct Scanning {
    std::shared_ptr<std::atomic<std::uint64_t>> progress;
    std::uint64_t total = 0;
};
struct Ready {
    AnnotationIndex index;
};
}  // namespace state
using AnnotationState = std::variant<state::Pending, state::Scanning, state::Ready>;

class MappedFile {
    struct Token {};

  public:
    // Reads of at least this many bytes check the bus-error handler first: a system call is
    // nothing beside them.
    static constexpr std::uint64_t kLargeRead = std::uint64_t{64} * 1024;

    static Result<std::shared_ptr<const MappedFile>> open(const std::string& path);
    static Result<std::shared_ptr<const MappedFile>> open_with_variant(
        const std::string& path, std::optional<EdfVariant> variant);
    // A recording held in memory: `bytes` stay valid while `owner` lives, and the file holds a
    // share of it. Errors name kMemoryName where a path would be.
    static Result<std::shared_ptr<const MappedFile>> open_buffer(
        Bytes bytes, std::shared_ptr<const BufferOwner> owner, std::optional<EdfVariant> variant);

    MappedFile(Token, Source source, std::optional<EdfVariant> variant, EdfHeader header,
               RecordLayout layout);

    const EdfHeader& header() const { return header_; }
    const RecordLayout& layout() const { return layout_; }
    Bytes data() const { return source_.bytes(); }
    // The path, or kMemoryName for a buffer.
    const std::string& path() const { return identity().path; }
    // The path and the device and inode it named when opened.
    const FileIdentity& identity() const { return source_.identity(); }
    // Where the bytes live (the owner of a borrowed buffer, if any).
    const Source& source() const { return source_; }
    // The variant the opener asked for, if it overrode the detected one.
    std::optional<EdfVariant> requested_variant() const { return requested_variant_; }

    // Runs body, which reads the map, under a fault guard (see fault::guarded for what body may
    // hold). When the file has lost bytes that body touched: MmapFailed { path, EIO }.
    // `bytes` is about how much body reads: a large read first makes sure the bus-error handler
    // is still in place (another may have been installed over it since).
    template <class F>
    Result<void> read_mapped(F& body, std::uint64_t bytes = 0) const {
        if (bytes >= kLargeRead) fault::ensure_handler();
        if (fault::guarded(data(), body)) return {};
        return vanished();
    }
    // The error of a read that found its bytes gone.
    std::unexpected<EdfError> vanished() const;
    // The file's size now, for reporting: through the path while it still names the same file,
    // otherwise how much of the map is still backed.
    std::uint64_t current_size() const;

    // (records scanned, total).
    std::pair<std::uint64_t, std::uint64_t> scan_progress() const;
    bool annotations_ready() const;
    void wait_for_annotations() const;

    // Waits for the scan, then runs action on the finished index. The index never changes once
    // published, so no lock is taken: a child forked while other threads read finds none held.
    template <class F>
    decltype(auto) with_annotations(F&& action) const {
        wait_for_annotations();
        const auto* ready = std::get_if<state::Ready>(&state_);
        if (!ready) throw InternalError("annotations must be complete after wait");
        return std::forward<F>(action)(ready->index);
    }

    // Onset of record r in seconds (true onsets for "+D" files, waiting for the scan).
    double record_onset(std::uint64_t r) const;
    // record_onset of records first, first + 1, ... into out, waiting for the scan at most once.
    void record_onsets(std::uint64_t first, std::span<double> out) const;
    // Half-open flat sample range of `signal` for times [start, end).
    std::pair<std::uint64_t, std::uint64_t> sample_range_for_time(std::size_t signal, double start,
                                                                  double end) const;

    // Bytes of `signal` in record r, checked: RecordOutOfRange, SignalOutOfRange, and the
    // "record data too short" InvalidSignalField.
    Result<Bytes> signal_bytes(std::uint64_t record, std::size_t signal) const;

  private:
    friend class ScanRegistry;

    static void start_annotation_scan(std::shared_ptr<MappedFile> self);
    // Starts the thread that scans and publishes; the scan registry holds the file meanwhile.
    void spawn_scan_thread() const;
    // In a forked child, a scan that was running at the fork has no thread any more: the first
    // one to look at the scan starts it again.
    void resume_orphaned_scan() const;
    // The scan thread's body: builds the index (or the fallback on failure) and publishes it.
    // `note` holds one string with room for the failure warning.
    void run_scan(std::atomic<std::uint64_t>& progress, std::uint64_t total,
                  std::vector<std::string> note) const;
    void publish(AnnotationIndex index) const;
    void mark_finished() const;

    static Result<std::shared_ptr<const MappedFile>> open_source(Source source,
                                                                 std::optional<EdfVariant> variant);

    Source source_;
    std::optional<EdfVariant> requested_variant_;
    EdfHeader header_;
    RecordLayout layout_;

    // Guards state_ until the scan has finished; after that state_ is only read, lock-free.
    // Held across fork() while the scan runs (see ScanRegistry).
    mutable std::shared_mutex state_mutex_;
    mutable AnnotationState state_;
    // Raised once, after state_ holds the index; waited on with atomic wait/notify, which
    // leave no lock behind for a forked child to meet.
    mutable std::atomic<bool> scan_finished_{false};
    // The fork generation whose thread runs the scan; the first to swap in its own resumes it.
    mutable std::atomic<std::uint64_t> scan_generation_{0};
};

using FileRef = std::shared_ptr<const MappedFile>;

}  // namespace velmora
