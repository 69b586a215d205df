// One open file: the read-only map, its immutable header and layout, and the annotation state
// the background scan fills in exactly once.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <variant>

#include "velmora/annotation.hpp"
#include "velmora/error.hpp"
#include "velmora/header.hpp"
#include "velmora/record.hpp"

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

// RAII owner of a read-only mapping.
class Mapping {
  public:
    Mapping() = default;
    Mapping(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    Mapping(const Mapping&) = delete;
    Mapping& operator=(const Mapping&) = delete;
    Mapping(Mapping&& o) noexcept : data_(std::exchange(o.data_, nullptr)), size_(o.size_) {}
    Mapping& operator=(Mapping&& o) noexcept;
    ~Mapping();
    Bytes bytes() const { return {data_, size_}; }

  private:
    const std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
};

class MappedFile {
    struct Token {};

  public:
    static Result<std::shared_ptr<const MappedFile>> open(const std::string& path);
    static Result<std::shared_ptr<const MappedFile>> open_with_variant(
        const std::string& path, std::optional<EdfVariant> variant);

    MappedFile(Token, Mapping map, EdfHeader header, RecordLayout layout);

    const EdfHeader& header() const { return header_; }
    const RecordLayout& layout() const { return layout_; }
    Bytes data() const { return map_.bytes(); }

    // (records scanned, total).
    std::pair<std::uint64_t, std::uint64_t> scan_progress() const;
    bool annotations_ready() const;
    void wait_for_annotations() const;

    // Waits for the scan, then runs action on the finished index under the read lock.
    template <class F>
    decltype(auto) with_annotations(F&& action) const {
        wait_for_annotations();
        std::shared_lock lock(state_mutex_);
        const auto* ready = std::get_if<state::Ready>(&state_);
        if (!ready) throw InternalError("annotations must be complete after wait");
        return std::forward<F>(action)(ready->index);
    }

    // Onset of record r in seconds (true onsets for "+D" files, waiting for the scan).
    double record_onset(std::uint64_t r) const;
    // Half-open flat sample range of `signal` for times [start, end).
    std::pair<std::uint64_t, std::uint64_t> sample_range_for_time(std::size_t signal, double start,
                                                                  double end) const;

    // Bytes of `signal` in record r, checked: RecordOutOfRange, SignalOutOfRange, and the
    // "record data too short" InvalidSignalField.
    Result<Bytes> signal_bytes(std::uint64_t record, std::size_t signal) const;

  private:
    void start_annotation_scan(std::shared_ptr<MappedFile> self);
    // The scan thread's body: builds the index (or the fallback on failure) and publishes it.
    void run_scan(std::atomic<std::uint64_t>& progress, std::uint64_t total) const;
    void publish(AnnotationIndex index) const;

    Mapping map_;
    EdfHeader header_;
    RecordLayout layout_;

    mutable std::shared_mutex state_mutex_;
    mutable AnnotationState state_;
    mutable std::mutex finished_mutex_;
    mutable std::condition_variable finished_cv_;
    mutable bool scan_finished_ = false;
};

using FileRef = std::shared_ptr<const MappedFile>;

// The bytes of `signal` inside one record's bytes, checked against the layout: SignalOutOfRange
// and the "record data too short" InvalidSignalField.
Result<Bytes> signal_in_record(Bytes record, const RecordLayout& layout, std::size_t signal);

}  // namespace velmora
