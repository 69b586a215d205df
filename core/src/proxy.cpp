#include "velmora/proxy.hpp"

#include <algorithm>
#include <limits>
#include <tuple>

namespace velmora {

// ---- LruCache ---------------------------------------------------------------

LruCache::LruCache(std::size_t capacity, std::uint64_t records)
    : capacity_(std::max<std::size_t>(capacity, 1)) {
    where_.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(capacity_, records)));
}

const std::vector<double>* LruCache::get(std::uint64_t record) {
    auto at = where_.find(record);
    if (at == where_.end()) return nullptr;
    order_.splice(order_.begin(), order_, at->second);
    return &at->second->samples;
}

void LruCache::insert(std::uint64_t record, std::vector<double> samples) {
    if (auto at = where_.find(record); at != where_.end()) {
        // Another reader decoded the same record meanwhile: the newer copy wins, nothing leaves.
        at->second->samples = std::move(samples);
        order_.splice(order_.begin(), order_, at->second);
        return;
    }
    if (where_.size() >= capacity_) {
        where_.erase(order_.back().record);
        order_.pop_back();
    }
    order_.push_front(Entry{record, std::move(samples)});
    where_.emplace(record, order_.begin());
}

// ---- SignalProxy ------------------------------------------------------------

SignalProxy::SignalProxy(FileRef file, std::size_t signal_index)
    : file_(std::move(file)), signal_index_(signal_index) {
    const EdfHeader& h = file_->header();
    samples_per_record_ = static_cast<std::size_t>(h.signals[signal_index_].samples_per_record);
    num_samples_ = saturating_mul(samples_per_record_, h.record_count());
}

Result<SignalProxy> SignalProxy::make(FileRef file, std::size_t signal_index) {
    std::uint64_t count = file->header().num_signals;
    if (signal_index >= count || signal_index >= file->header().signals.size())
        return fail(err::SignalOutOfRange{signal_index, count});
    return SignalProxy(std::move(file), signal_index);
}

SignalProxy& SignalProxy::with_cache(std::size_t capacity) & {
    if (capacity > 0)
        cache_ = std::make_unique<CacheSlot>(capacity, file_->header().record_count());
    return *this;
}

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
    if (end > num_samples_) return fail(err::SampleOutOfRange{end - 1, num_samples_});
    if (start > end) return fail(err::SampleOutOfRange{start, num_samples_});
    if (out_len != end - start) return fail(err::SampleOutOfRange{end, num_samples_});
    return {};
}

namespace {

// Where one signal's samples lie in the map: record r's slice starts at first + r * stride.
struct SignalRuns {
    const std::uint8_t* first;
    std::uint64_t stride;
    std::uint64_t bytes_per_sample;
    std::uint64_t samples_per_record;
};

// Calls decode(source, count, output position) for each record's run of [start, end). Runs
// inside a fault guard: decode may hold nothing that needs destruction.
template <class Decode>
struct RunWalk {
    SignalRuns runs;
    std::uint64_t start;
    std::uint64_t end;
    Decode& decode;

    void operator()() const {
        const std::uint64_t spr = runs.samples_per_record;
        std::uint64_t pos = start;
        while (pos < end) {
            const std::uint64_t r = pos / spr;
            const std::uint64_t p = pos % spr;
            const std::uint64_t take = std::min(end - pos, spr - p);
            decode(runs.first + r * runs.stride + p * runs.bytes_per_sample,
                   static_cast<std::size_t>(take), static_cast<std::size_t>(pos - start));
            pos += take;
        }
    }
};

// Records of the file that lie wholly inside the map.
std::uint64_t records_in_map(const MappedFile& file) {
    const std::uint64_t size = file.data().size();
    const std::uint64_t header = file.header().header_bytes;
    const std::uint64_t record_bytes = file.layout().record_bytes;
    const std::uint64_t count = file.header().record_count();
    if (record_bytes == 0) return size >= header ? count : 0;
    return size > header ? std::min(count, (size - header) / record_bytes) : 0;
}

// Decodes samples [start, end) of `signal` run by run straight from the map, in one guarded
// pass. The checks come first, as a record-by-record walk would meet them: the first record
// must exist and hold the signal's slice; samples up to the first record missing from the map
// are decoded before its RecordOutOfRange is returned.
template <class Decode>
Result<void> decode_range(const MappedFile& file, std::size_t signal, std::uint64_t spr,
                          std::uint64_t start, std::uint64_t end, Decode& decode) {
    Result<Bytes> first = file.signal_bytes(start / spr, signal);
    if (!first) return std::unexpected(std::move(first.error()));
    const std::uint64_t present = saturating_mul(records_in_map(file), spr);
    const std::uint64_t stop = std::min(end, present);
    const RecordLayout& layout = file.layout();
    const SignalRuns runs{first->data() - (start / spr) * layout.record_bytes, layout.record_bytes,
                          layout.bytes_per_sample, spr};
    RunWalk<Decode> walk{runs, start, stop, decode};
    if (auto ok = file.read_mapped(walk); !ok) return ok;
    if (stop < end) return fail(err::RecordOutOfRange{stop / spr, file.header().record_count()});
    return {};
}

}  // namespace

Result<void> SignalProxy::read_digital(std::uint64_t start, std::uint64_t end,
                                       std::span<std::int32_t> out) const {
    if (auto ok = check_range(start, end, out.size()); !ok) return ok;
    if (start == end) return {};
    const std::uint64_t bps = file_->layout().bytes_per_sample;
    auto decode = [&](const std::uint8_t* src, std::size_t n, std::size_t at) {
        if (bps == 2)
            decode_digital_16(src, n, out.data() + at);
        else
            decode_digital_24(src, n, out.data() + at);
    };
    return decode_range(*file_, signal_index_, samples_per_record_, start, end, decode);
}

Result<void> SignalProxy::read_physical(std::uint64_t start, std::uint64_t end,
                                        std::span<double> out) const {
    if (auto ok = check_range(start, end, out.size()); !ok) return ok;
    if (start == end) return {};
    const std::uint64_t bps = file_->layout().bytes_per_sample;
    const double gain = header().gain;
    const double offset = header().offset;
    auto decode_into = [bps, gain, offset](const std::uint8_t* src, std::size_t n, double* to) {
        if (bps == 2)
            decode_physical_16(src, n, to, gain, offset);
        else
            decode_physical_24(src, n, to, gain, offset);
    };
    if (!cache_) {
        auto decode = [&](const std::uint8_t* src, std::size_t n, std::size_t at) {
            decode_into(src, n, out.data() + at);
        };
        return decode_range(*file_, signal_index_, samples_per_record_, start, end, decode);
    }
    CacheSlot& slot = *cache_;
    const std::uint64_t spr = samples_per_record_;
    for (std::uint64_t pos = start; pos < end;) {
        const std::uint64_t r = pos / spr;
        const std::uint64_t p = pos % spr;
        const std::size_t take = static_cast<std::size_t>(std::min(end - pos, spr - p));
        double* to = out.data() + (pos - start);
        pos += take;
        {
            std::lock_guard lock(slot.mutex);
            if (const std::vector<double>* hit = slot.cache.get(r)) {
                std::copy_n(hit->data() + p, take, to);
                continue;
            }
        }
        // Decoding happens unlocked: two readers missing the same record both decode it.
        Result<Bytes> whole = file_->signal_bytes(r, signal_index_);
        if (!whole) return std::unexpected(std::move(whole.error()));
        std::vector<double> record(samples_per_record_);
        auto decode = [&] { decode_into(whole->data(), record.size(), record.data()); };
        if (auto ok = file_->read_mapped(decode); !ok) return ok;
        std::copy_n(record.data() + p, take, to);
        std::lock_guard lock(slot.mutex);
        slot.cache.insert(r, std::move(record));
    }
    return {};
}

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
    std::int32_t digital = 0;
    auto decode = [&] { digital = decode_one(slice->data() + p * bps, bps); };
    if (auto ok = file_->read_mapped(decode); !ok) return std::unexpected(std::move(ok.error()));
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
        out[k - start] = onset + static_cast<double>(p) / rate;
    }
    return {};
}

std::pair<std::uint64_t, std::uint64_t> SignalProxy::flat_range(double start_sec,
                                                                double end_sec) const {
    const double rate = header().sample_rate(file_->header().record_duration);
    return {saturating_u64(std::max(start_sec, 0.0) * rate),
            std::min(saturating_u64(std::max(end_sec, 0.0) * rate), num_samples_)};
}

Result<Samples<double>> SignalProxy::read_at(double start_sec, double end_sec) const {
    std::uint64_t first = 0;
    std::uint64_t last = 0;
    if (is_discontinuous(file_->header().variant)) {
        std::tie(first, last) = file_->sample_range_for_time(signal_index_, start_sec, end_sec);
    } else {
        std::tie(first, last) = flat_range(start_sec, end_sec);
    }
    if (first >= last) return Samples<double>{};
    Samples<double> out(last - first);  // uninitialised: the read writes every sample
    if (auto ok = read_physical(first, last, out); !ok) return std::unexpected(ok.error());
    return out;
}

}  // namespace velmora
