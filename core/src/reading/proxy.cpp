#include "velmora/reading/proxy.hpp"
#include "velmora/base/result.hpp"

#include "velmora/format/record.hpp"
#include "velmora/format/sample_codec.hpp"

#include <algorithm>
#include <atomic>
#include <limits>

#include "velmora/runtime/pool.hpp"
#include "velmora/runtime/samples.hpp"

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

// Far enough for a fetch from memory, and the page walk before it, to end before its record's
// turn (one record ahead left about a tenth of the gain on the table, reading one of ten
// signals of a file not yet in the cache); near enough not to fetch much past the read.
constexpr std::uint64_t kRecordsAhead = 2;

// Calls decode(source, count, output position) for each record's run of [start, end), the
// position counted from sample `origin`. Runs inside a fault guard: decode may hold nothing
// that needs destruction.
template <class Decode>
struct RunWalk {
    SignalRuns runs;
    std::uint64_t origin;
    std::uint64_t start;
    std::uint64_t end;
    Decode& decode;

    void operator()() const {
        const std::uint64_t spr = runs.samples_per_record;
        const std::uint64_t ahead = kRecordsAhead * runs.stride;
        std::uint64_t pos = start;
        while (pos < end) {
            const std::uint64_t r = pos / spr;
            const std::uint64_t p = pos % spr;
            const std::uint64_t take = std::min(end - pos, spr - p);
            const std::uint8_t* run = runs.first + r * runs.stride + p * runs.bytes_per_sample;
            prefetch_later_run(Bytes{run, static_cast<std::size_t>(take * runs.bytes_per_sample)},
                               ahead);
            decode(run, static_cast<std::size_t>(take), static_cast<std::size_t>(pos - origin));
            pos += take;
        }
    }
};

// A long read is split into parts of about this many samples (a multiple of whole pages of
// output for 8-byte samples), handed out one at a time. Parts are small so that a thread slowed
// down by other processes on its core holds up the read by one short part only; each costs a
// counter step and a fault guard, a few percent of its decoding.
constexpr std::uint64_t kPartQuantum = 1024;
constexpr std::uint64_t kPart = 16 * kPartQuantum;

// 1 keeps the read whole: short, already one item of a parallel fan-out (a page, a block), or
// on a machine without CPUs to spare.
std::uint64_t part_count(std::uint64_t n) {
    if (n < pool::parallel_from() || n < 2 * kPart || pool::inside_item()) return 1;
    if (pool::worker_count() == 0 || !pool::cpus_to_spare()) return 1;
    return n / kPart;
}

// Runs decode over [start, stop), each part inside its own fault guard; parts go to the pool
// when the read is long enough. Every part writes its own positions, so they never meet; but
// parts of the same huge page do, if it is fresh memory: each thread that faults it at once
// clears a 2 MiB page of its own, and all but one are thrown away. So the output (the bytes
// decode writes) is faulted in first, by this thread alone.
template <class Decode>
Result<void> walk_runs(const MappedFile& file, const SignalRuns& runs, std::uint64_t start,
                       std::uint64_t stop, Decode& decode, std::span<std::byte> output) {
    const std::uint64_t n = stop - start;
    const std::uint64_t parts = part_count(n);
    if (parts <= 1) {
        RunWalk<Decode> walk{runs, start, start, stop, decode};
        return file.read_mapped(walk, saturating_mul(n, runs.bytes_per_sample));
    }
    result_memory::fault_in_for_writing(output);
    const std::uint64_t part = (n / parts + kPartQuantum - 1) / kPartQuantum * kPartQuantum;
    static_assert(kPart % kPartQuantum == 0);
    std::atomic<bool> vanished{false};
    pool::run_parallel(static_cast<std::size_t>((n + part - 1) / part), [&](std::size_t i) {
        const std::uint64_t from = start + i * part;
        const std::uint64_t to = std::min(stop, from + part);
        RunWalk<Decode> walk{runs, start, from, to, decode};
        if (file.read_mapped(walk, saturating_mul(to - from, runs.bytes_per_sample))) return true;
        vanished.store(true, std::memory_order_relaxed);
        return false;
    });
    if (vanished.load(std::memory_order_relaxed)) return file.vanished();
    return {};
}

// Records of the file that lie wholly inside the map.
std::uint64_t records_in_map(const MappedFile& file) {
    return records_in_file(file.data().size(), file.header(), file.layout());
}

// Decodes samples [start, end) of `signal` run by run straight from the map, in one guarded
// pass. The checks come first, as a record-by-record walk would meet them: the first record
// must exist and hold the signal's slice; samples up to the first record missing from the map
// are decoded before its RecordOutOfRange is returned.
template <class Decode>
Result<void> decode_range(const MappedFile& file, std::size_t signal, std::uint64_t spr,
                          std::uint64_t start, std::uint64_t end, Decode& decode,
                          std::span<std::byte> output) {
    VELMORA_TRY_ASSIGN(auto first, file.signal_bytes(start / spr, signal));
    const std::uint64_t present = saturating_mul(records_in_map(file), spr);
    const std::uint64_t stop = std::min(end, present);
    const RecordLayout& layout = file.layout();
    const SignalRuns runs{first.data() - (start / spr) * layout.record_bytes, layout.record_bytes,
                          layout.bytes_per_sample, spr};
    if (start < stop)
        if (auto ok = walk_runs(file, runs, start, stop, decode, output); !ok) return ok;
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
    return decode_range(*file_, signal_index_, samples_per_record_, start, end, decode,
                        std::as_writable_bytes(out));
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
        return decode_range(*file_, signal_index_, samples_per_record_, start, end, decode,
                            std::as_writable_bytes(out));
    }
    CacheSlot& slot = *cache_;
    // Read record by record below, each small: a large read checks the handler once here.
    if (saturating_mul(end - start, bps) >= MappedFile::kLargeRead) fault::ensure_handler();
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
        VELMORA_TRY_ASSIGN(auto whole, file_->signal_bytes(r, signal_index_));
        std::vector<double> record(samples_per_record_);
        auto decode = [&] { decode_into(whole.data(), record.size(), record.data()); };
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
    VELMORA_TRY_ASSIGN(auto slice, file_->signal_bytes(r, signal_index_));
    const std::uint64_t bps = file_->layout().bytes_per_sample;
    std::int32_t digital = 0;
    auto decode = [&] { digital = decode_one(slice.data() + p * bps, bps); };
    if (auto ok = file_->read_mapped(decode); !ok) return std::unexpected(std::move(ok.error()));
    const double scaled = static_cast<double>(digital) * header().gain;
    return scaled + header().offset;
}

Result<void> SignalProxy::read_times(std::uint64_t start, std::uint64_t end,
                                     std::span<double> out) const {
    if (auto ok = check_range(start, end, out.size()); !ok) return ok;
    if (start == end) return {};
    const std::uint64_t spr = samples_per_record_;
    const double rate = header().sample_rate(file_->header().record_duration);
    // A sample's time is its record's onset plus its position's offset, the same offset in
    // every record: each is computed once, and each time is then one addition.
    const std::uint64_t first_record = start / spr;
    std::vector<double> onsets(static_cast<std::size_t>((end - 1) / spr - first_record + 1));
    file_->record_onsets(first_record, onsets);
    const bool one_record = onsets.size() == 1;
    const std::uint64_t first_position = one_record ? start % spr : 0;
    std::vector<double> offsets(static_cast<std::size_t>(one_record ? end - start : spr));
    for (std::size_t p = 0; p < offsets.size(); ++p)
        offsets[p] = static_cast<double>(first_position + p) / rate;
    for (std::uint64_t k = start; k < end;) {
        const std::uint64_t r = k / spr;
        const std::uint64_t p = k % spr;
        const std::uint64_t take = std::min(end - k, spr - p);
        const double onset = onsets[static_cast<std::size_t>(r - first_record)];
        const double* offset = offsets.data() + (p - first_position);
        double* to = out.data() + (k - start);
        for (std::uint64_t j = 0; j < take; ++j) to[j] = onset + offset[j];
        k += take;
    }
    return {};
}

namespace {

// Picks every stride-th sample of one signal from the runs of the span it covers, in one
// guarded pass: count picks ascending from `lowest`; with `reversed`, written from the end of
// out. Holds nothing that needs destruction.
struct SteppedWalk {
    SignalRuns runs;
    std::uint64_t lowest;
    std::uint64_t stride;
    std::uint64_t count;
    bool reversed;
    double gain;
    double offset;
    double* out;

    static constexpr std::size_t kBlock = 2048;

    void operator()() const {
        std::int32_t digital[kBlock];
        const std::uint64_t spr = runs.samples_per_record;
        std::uint64_t j = 0;
        while (j < count) {
            const std::uint64_t i = lowest + j * stride;
            const std::uint64_t r = i / spr;
            const std::uint64_t p = i % spr;
            // Picks left in this record, and as many as one block of decoded samples holds.
            const std::uint64_t in_record = std::min(count - j, (spr - 1 - p) / stride + 1);
            const std::uint64_t picks =
                std::min<std::uint64_t>(in_record, (kBlock - 1) / stride + 1);
            const std::size_t span = static_cast<std::size_t>((picks - 1) * stride + 1);
            const std::uint8_t* src = runs.first + r * runs.stride + p * runs.bytes_per_sample;
            if (runs.bytes_per_sample == 2)
                decode_digital_16(src, span, digital);
            else
                decode_digital_24(src, span, digital);
            for (std::uint64_t m = 0; m < picks; ++m) {
                const double value = static_cast<double>(digital[m * stride]) * gain + offset;
                out[reversed ? count - 1 - (j + m) : j + m] = value;
            }
            j += picks;
        }
    }
};

}  // namespace

Result<void> SignalProxy::read_stepped(std::uint64_t first, std::int64_t step,
                                       std::span<double> out) const {
    const std::uint64_t count = out.size();
    if (count == 0) return {};
    if (step == 0) throw InternalError("a stepped read needs a step");
    const std::uint64_t stride =
        step > 0 ? static_cast<std::uint64_t>(step) : static_cast<std::uint64_t>(-(step + 1)) + 1;
    // The picks ascending: lowest .. highest.
    const std::uint64_t reach = saturating_mul(count - 1, stride);
    if (step < 0 && reach > first) return fail(err::SampleOutOfRange{first, num_samples_});
    const std::uint64_t lowest = step > 0 ? first : first - reach;
    const std::uint64_t highest = saturating_add(lowest, reach);
    if (first >= num_samples_) return fail(err::SampleOutOfRange{first, num_samples_});
    if (highest >= num_samples_) return fail(err::SampleOutOfRange{highest, num_samples_});

    const std::uint64_t spr = samples_per_record_;
    // The first pick in output order whose record the map lacks fails the read, as reading the
    // picks one by one would; so do the checks of the first record read.
    const std::uint64_t present = records_in_map(*file_);
    if (highest / spr >= present) {
        std::uint64_t pick = highest;
        if (step > 0) {
            const std::uint64_t boundary = present * spr;
            pick = lowest >= boundary ? lowest
                                      : lowest + (boundary - lowest + stride - 1) / stride * stride;
        }
        return fail(err::RecordOutOfRange{pick / spr, file_->header().record_count()});
    }
    VELMORA_TRY_ASSIGN(auto first_slice, file_->signal_bytes(lowest / spr, signal_index_));
    const RecordLayout& layout = file_->layout();
    const SignalRuns runs{first_slice.data() - (lowest / spr) * layout.record_bytes,
                          layout.record_bytes, layout.bytes_per_sample, spr};
    SteppedWalk walk{runs,     lowest,        stride,          count,
                     step < 0, header().gain, header().offset, out.data()};
    return file_->read_mapped(walk, saturating_mul(count, layout.bytes_per_sample));
}

Result<void> SignalProxy::read_physical_records(std::uint64_t first_record,
                                                std::uint64_t end_record, std::span<double> out,
                                                std::size_t record_stride) const {
    const std::uint64_t spr = samples_per_record_;
    if (first_record >= end_record || spr == 0) return {};
    const std::uint64_t end = saturating_mul(end_record, spr);
    if (end > num_samples_) return fail(err::SampleOutOfRange{end - 1, num_samples_});
    const std::uint64_t records = end_record - first_record;
    // The last record ends at (records - 1) * record_stride + spr.
    if (out.size() < spr || record_stride < spr || records - 1 > (out.size() - spr) / record_stride)
        throw InternalError("record block does not fit its buffer");
    const double gain = header().gain;
    const double offset = header().offset;
    const bool narrow = file_->layout().bytes_per_sample == 2;
    // Each run lies within one record: `at` counts samples from the first record's start.
    auto decode = [&](const std::uint8_t* src, std::size_t n, std::size_t at) {
        double* to = out.data() + (at / spr) * record_stride + at % spr;
        if (narrow)
            decode_physical_16(src, n, to, gain, offset);
        else
            decode_physical_24(src, n, to, gain, offset);
    };
    return decode_range(*file_, signal_index_, spr, first_record * spr, end, decode,
                        std::as_writable_bytes(out));
}

std::pair<std::uint64_t, std::uint64_t> SignalProxy::flat_range(double start_sec,
                                                                double end_sec) const {
    const double rate = header().sample_rate(file_->header().record_duration);
    return {saturating_u64(std::max(start_sec, 0.0) * rate),
            std::min(saturating_u64(std::max(end_sec, 0.0) * rate), num_samples_)};
}

std::pair<std::uint64_t, std::uint64_t> SignalProxy::time_range(double start_sec,
                                                                double end_sec) const {
    if (is_discontinuous(file_->header().variant))
        return file_->sample_range_for_time(signal_index_, start_sec, end_sec);
    return flat_range(start_sec, end_sec);
}

Result<Samples<double>> SignalProxy::read_at(double start_sec, double end_sec) const {
    const auto [first, last] = time_range(start_sec, end_sec);
    if (first >= last) return Samples<double>{};
    auto out = uninitialized_samples<double>(last - first);  // the read writes every sample
    if (auto ok = read_physical(first, last, out); !ok) return std::unexpected(ok.error());
    return out;
}

}  // namespace velmora
