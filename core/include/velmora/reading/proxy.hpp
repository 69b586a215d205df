// Reads one signal of an open file as one flat sequence of samples, with an optional cache of
// decoded physical records.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <span>
#include <unordered_map>
#include <vector>

#include "velmora/base/arith.hpp"
#include "velmora/base/error.hpp"
#include "velmora/reading/mapped_file.hpp"
#include "velmora/runtime/fork.hpp"
#include "velmora/runtime/samples.hpp"

namespace velmora {

// Decoded records by record number, the least recently used one leaving first. Lookups and
// insertions take constant time whatever the capacity.
//
// Thread rules: not synchronised; SignalProxy guards its cache with a mutex.
class LruCache {
  public:
    // Room for `capacity` records (at least one). Memory is reserved for no more than
    // `records` of them: a capacity beyond the signal's record count can never fill.
    explicit LruCache(std::size_t capacity, std::uint64_t records = 0);
    // The cached samples of `record` (valid while the owner's lock is held); a hit moves the
    // record to the front.
    const std::vector<double>* get(std::uint64_t record);
    // Inserts or replaces; evicts the least recently used record when full.
    void insert(std::uint64_t record, std::vector<double> samples);
    std::size_t size() const { return where_.size(); }
    std::size_t capacity() const { return capacity_; }

  private:
    struct Entry {
        std::uint64_t record;
        std::vector<double> samples;
    };
    std::list<Entry> order_;  // most recent first
    std::unordered_map<std::uint64_t, std::list<Entry>::iterator> where_;
    std::size_t capacity_;
};

// Thread rules: a SignalProxy may be read from any number of threads at once; with_cache is
// not to be called while another thread reads.
class SignalProxy {
  public:
    // SignalOutOfRange when signal_index is not below the header's signal count.
    static Result<SignalProxy> make(FileRef file, std::size_t signal_index);

    // 0 keeps the proxy as it is; above 0 attaches a new, empty cache.
    SignalProxy& with_cache(std::size_t capacity) &;
    SignalProxy&& with_cache(std::size_t capacity) &&;

    Result<double> get_physical(std::uint64_t index) const;
    // Samples [start, end) into out, which holds exactly end - start values. Reads of many
    // samples are split across the data-parallel pool (unless they run on it already).
    Result<void> read_digital(std::uint64_t start, std::uint64_t end,
                              std::span<std::int32_t> out) const;
    Result<void> read_physical(std::uint64_t start, std::uint64_t end, std::span<double> out) const;
    Result<void> read_times(std::uint64_t start, std::uint64_t end, std::span<double> out) const;
    // Physical samples first, first + step, ... (out.size() of them; step is not 0 and may be
    // negative), decoded in runs of the span they cover rather than one by one.
    Result<void> read_stepped(std::uint64_t first, std::int64_t step, std::span<double> out) const;
    // The samples read_at(start_sec, end_sec) gives, as [first, last) (first >= last: none). For
    // "+D" files this follows the record onsets, waiting for the annotation scan.
    std::pair<std::uint64_t, std::uint64_t> time_range(double start_sec, double end_sec) const;
    Result<Samples<double>> read_at(double start_sec, double end_sec) const;
    // Physical samples of whole records [first_record, end_record), record g of them into
    // out[g * record_stride, g * record_stride + samples_per_record): a block whose records
    // interleave several signals is decoded straight into place. Never uses the cache.
    Result<void> read_physical_records(std::uint64_t first_record, std::uint64_t end_record,
                                       std::span<double> out, std::size_t record_stride) const;
    // The flat-index rule int(time * sample_rate) for [start_sec, end_sec), gaps ignored; last
    // is clamped to num_samples, first is not.
    std::pair<std::uint64_t, std::uint64_t> flat_range(double start_sec, double end_sec) const;
    std::uint64_t num_samples() const { return num_samples_; }
    std::size_t samples_per_record() const { return samples_per_record_; }
    std::size_t signal_index() const { return signal_index_; }
    const FileRef& file() const { return file_; }
    const SignalHeader& header() const { return file_->header().signals[signal_index_]; }
    bool has_cache() const { return cache_ != nullptr; }
    // The capacity of the cache in records; 0 without a cache.
    std::size_t cache_capacity() const { return cache_ ? cache_->cache.capacity() : 0; }
    // Cached records, for tests and diagnostics; 0 without a cache.
    std::size_t cached_records() const;

  private:
    struct CacheSlot {
        // Fork-safe: a child forked while another thread reads through the cache finds it
        // released, and the cache whole.
        fork_safety::Mutex mutex;
        LruCache cache;
        CacheSlot(std::size_t capacity, std::uint64_t records) : cache(capacity, records) {}
    };

    SignalProxy(FileRef file, std::size_t signal_index);
    Result<void> check_range(std::uint64_t start, std::uint64_t end, std::size_t out_len) const;

    FileRef file_;
    std::size_t signal_index_ = 0;
    std::uint64_t num_samples_ = 0;
    std::size_t samples_per_record_ = 0;
    std::unique_ptr<CacheSlot> cache_;
};

}  // namespace velmora
