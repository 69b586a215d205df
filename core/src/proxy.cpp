/*
 * Reads one signal of a MappedFile as digital values, physical values or sample times, addressing
 * samples by a flat index that runs through the records in order. SignalProxy::make validates the
 * signal index; each read checks its range, then walk_records splits it into per-record runs
 * fetched through MappedFile::signal_bytes. An optional cache with its own mutex keeps whole
 * decoded records in an LruCache, so repeated physical reads of a record skip decoding. Time-based
 * reads go through the file's onset mapping for discontinuous files and through a flat rate
 * otherwise.
 */
#include "velmora/proxy.hpp"

#include <algorithm>
#include <limits>
#include <tuple>

namespace velmora {

// ---- LruCache ---------------------------------------------------------------

LruCache::LruCache(std::size_t capacity) : capacity_(std::max<std::size_t>(capacity, 1)) {
    // Capacity is at least 1, so evicting one entry always makes room.
    entries_.reserve(capacity_);
}

// Recency is a sequence searched linearly, so a lookup costs up to capacity steps; a hit moves the
// record to the front. The pointer lasts only until the next insert may evict it, so callers here
// copy from it while holding the cache mutex.
const std::vector<double>* LruCache::get(std::uint64_t record) {
    if (order_.empty()) return nullptr;
    auto at = std::find(order_.begin(), order_.end(), record);
    if (at == order_.end()) return nullptr;
    order_.erase(at);
    order_.push_front(record);
    auto entry = entries_.find(record);
    return entry == entries_.end() ? nullptr : &entry->second;
}

// A record already present is replaced and moved to the front with no eviction; a new one evicts
// the least recent, at the back of order_, when full.
void LruCache::insert(std::uint64_t record, std::vector<double> samples) {
    auto at = order_.empty() ? order_.end() : std::find(order_.begin(), order_.end(), record);
    if (at != order_.end()) {
        // Another reader decoded the same record meanwhile: the newer copy wins, nothing leaves.
        order_.erase(at);
        entries_[record] = std::move(samples);
    } else {
        if (entries_.size() >= capacity_ && !order_.empty()) {
            entries_.erase(order_.back());
            order_.pop_back();
        }
        entries_.emplace(record, std::move(samples));
    }
    order_.push_front(record);
}

// ---- SignalProxy ------------------------------------------------------------

SignalProxy::SignalProxy(FileRef file, std::size_t signal_index)
    : file_(std::move(file)), signal_index_(signal_index) {
    const EdfHeader& h = file_->header();
    // Unchecked here: make validates the index first.
    samples_per_record_ = static_cast<std::size_t>(h.signals[signal_index_].samples_per_record);
    // Saturates instead of wrapping; a signal with zero samples per record has zero samples.
    num_samples_ = saturating_mul(samples_per_record_, h.record_count());
}

Result<SignalProxy> SignalProxy::make(FileRef file, std::size_t signal_index) {
    std::uint64_t count = file->header().num_signals;
    // Checked against both num_signals and the parsed list, so a header whose count and list
    // disagree cannot index past the list.
    if (signal_index >= count || signal_index >= file->header().signals.size())
        return fail(err::SignalOutOfRange{signal_index, count});
    return SignalProxy(std::move(file), signal_index);
}

SignalProxy& SignalProxy::with_cache(std::size_t capacity) & {
    // A zero capacity leaves any existing cache as it is; a positive one replaces it with a new,
    // empty cache.
    if (capacity > 0) cache_ = std::make_unique<CacheSlot>(capacity);
    return *this;
}

// The rvalue overload lets a temporary proxy be configured and moved on in one expression.
SignalProxy&& SignalProxy::with_cache(std::size_t capacity) && {
    with_cache(capacity);
    return std::move(*this);
}

std::size_t SignalProxy::cached_records() const {
    if (!cache_) return 0;
    std::lock_guard lock(cache_->mutex);
    return cache_->cache.size();
}

Result<void> SignalProxy::check_range(std::uint64_t start, std::uint64_t end,
                                      std::size_t out_len) const {
    // The order keeps end - start from wrapping. With 1000 samples, [990, 1010) fails on end and
    // is reported as sample 1009.
    if (end > num_samples_) return fail(err::SampleOutOfRange{end - 1, num_samples_});
    if (start > end) return fail(err::SampleOutOfRange{start, num_samples_});
    if (out_len != end - start) return fail(err::SampleOutOfRange{end, num_samples_});
    return {};
}

namespace {

// Visits [start, end) one record at a time: decode(bytes of the requested samples, first
// output position, sample count, record, position in the record, whole signal slice).
template <class Decode>
Result<void> walk_records(const MappedFile& file, std::size_t signal, std::uint64_t spr,
                          std::uint64_t start, std::uint64_t end, Decode&& decode) {
    const std::uint64_t bps = file.layout().bytes_per_sample;
    std::uint64_t pos = start;
    std::size_t filled = 0;
    // spr is nonzero here: callers return early when start == end, and check_range passes a
    // non-empty range only when num_samples, hence spr, is positive. With spr 256, [300, 700)
    // reads record 1 from position 44 for 212 samples, then record 2 from 0 for 188.
    while (pos < end) {
        const std::uint64_t r = pos / spr;
        const std::uint64_t p = pos % spr;
        const std::uint64_t take = std::min(end - pos, spr - p);
        // The whole signal slice of record r is fetched; the run handed on is its part from
        // position p.
        Result<Bytes> slice = file.signal_bytes(r, signal);
        if (!slice) return std::unexpected(std::move(slice.error()));
        Result<void> done =
            decode(slice->subspan(p * bps, take * bps), filled, static_cast<std::size_t>(take), r,
                   static_cast<std::size_t>(p), *slice);
        if (!done) return done;
        pos += take;
        filled += static_cast<std::size_t>(take);
    }
    return {};
}

}  // namespace

Result<void> SignalProxy::read_digital(std::uint64_t start, std::uint64_t end,
                                       std::span<std::int32_t> out) const {
    if (auto ok = check_range(start, end, out.size()); !ok) return ok;
    // An empty range returns before any record is touched.
    if (start == end) return {};
    const RecordLayout& layout = file_->layout();
    return walk_records(*file_, signal_index_, samples_per_record_, start, end,
                        [&](Bytes run, std::size_t at, std::size_t take, std::uint64_t, std::size_t,
                            Bytes) -> Result<void> {
                            layout.decode_digital(run, out.subspan(at, take));
                            return {};
                        });
}

Result<void> SignalProxy::read_physical(std::uint64_t start, std::uint64_t end,
                                        std::span<double> out) const {
    if (auto ok = check_range(start, end, out.size()); !ok) return ok;
    if (start == end) return {};
    const RecordLayout& layout = file_->layout();
    const double gain = header().gain;
    const double offset = header().offset;
    // Without a cache each run is decoded straight into out.
    if (!cache_) {
        return walk_records(*file_, signal_index_, samples_per_record_, start, end,
                            [&](Bytes run, std::size_t at, std::size_t take, std::uint64_t,
                                std::size_t, Bytes) -> Result<void> {
                                layout.decode_physical(run, out.subspan(at, take), gain, offset);
                                return {};
                            });
    }
    CacheSlot& slot = *cache_;
    return walk_records(*file_, signal_index_, samples_per_record_, start, end,
                        [&](Bytes, std::size_t at, std::size_t take, std::uint64_t r, std::size_t p,
                            Bytes whole) -> Result<void> {
                            {
                                std::lock_guard lock(slot.mutex);
                                // A hit is copied while the lock still keeps the cached vector in
                                // place.
                                if (const std::vector<double>* hit = slot.cache.get(r)) {
                                    std::copy_n(hit->data() + p, take, out.data() + at);
                                    return {};
                                }
                            }
                            // Decoding happens unlocked: two readers missing the same record both
                            // decode it.
                            std::vector<double> record(samples_per_record_);
                            // The whole record is decoded, not just the run, so the entry serves
                            // any later position in it.
                            layout.decode_physical(whole, record, gain, offset);
                            std::copy_n(record.data() + p, take, out.data() + at);
                            // If another reader inserted the same record meanwhile, this copy
                            // replaces it without evicting anything.
                            std::lock_guard lock(slot.mutex);
                            slot.cache.insert(r, std::move(record));
                            return {};
                        });
}

// A cached record serves the sample directly; otherwise only that sample's bytes are decoded and
// scaled as digital * gain + offset.
Result<double> SignalProxy::get_physical(std::uint64_t index) const {
    if (index >= num_samples_) return fail(err::SampleOutOfRange{index, num_samples_});
    const std::uint64_t r = index / samples_per_record_;
    const std::uint64_t p = index % samples_per_record_;
    if (cache_) {
        std::lock_guard lock(cache_->mutex);
        if (const std::vector<double>* hit = cache_->cache.get(r)) return (*hit)[p];
    }
    Result<Bytes> slice = file_->signal_bytes(r, signal_index_);
    if (!slice) return std::unexpected(std::move(slice.error()));
    const std::uint64_t bps = file_->layout().bytes_per_sample;
    const std::int32_t digital = decode_one(slice->data() + p * bps, bps);
    const double scaled = static_cast<double>(digital) * header().gain;
    return scaled + header().offset;
}

Result<void> SignalProxy::read_times(std::uint64_t start, std::uint64_t end,
                                     std::span<double> out) const {
    if (auto ok = check_range(start, end, out.size()); !ok) return ok;
    const double rate = header().sample_rate(file_->header().record_duration);
    // One onset per record: the lookup gives the same value for every sample of a record.
    std::uint64_t onset_record = std::numeric_limits<std::uint64_t>::max();
    double onset = 0;
    for (std::uint64_t k = start; k < end; ++k) {
        const std::uint64_t r = k / samples_per_record_;
        const std::uint64_t p = k % samples_per_record_;
        if (r != onset_record) {
            onset = file_->record_onset(r);
            onset_record = r;
        }
        // With spr 256 and rate 256, sample 300 is record 1, position 44, at onset(1) + 0.171875.
        out[k - start] = onset + static_cast<double>(p) / rate;
    }
    return {};
}

std::pair<std::uint64_t, std::uint64_t> SignalProxy::flat_range(double start_sec,
                                                                double end_sec) const {
    const double rate = header().sample_rate(file_->header().record_duration);
    // Negative times count as 0 and the end is held to num_samples; a start past the end is left
    // alone, and read_at treats first >= last as empty.
    return {saturating_u64(std::max(start_sec, 0.0) * rate),
            std::min(saturating_u64(std::max(end_sec, 0.0) * rate), num_samples_)};
}

Result<Samples<double>> SignalProxy::read_at(double start_sec, double end_sec) const {
    std::uint64_t first = 0;
    std::uint64_t last = 0;
    // Discontinuous files map time through record onsets, so gaps yield no samples; others use a
    // flat seconds * rate.
    if (is_discontinuous(file_->header().variant)) {
        std::tie(first, last) = file_->sample_range_for_time(signal_index_, start_sec, end_sec);
    } else {
        std::tie(first, last) = flat_range(start_sec, end_sec);
    }
    if (first >= last) return Samples<double>{};
    auto out = uninitialized_samples<double>(last - first);  // the read writes every sample
    // On failure the partly written buffer is dropped and only the error returned.
    if (auto ok = read_physical(first, last, out); !ok) return std::unexpected(ok.error());
    return out;
}

}  // namespace velmora
