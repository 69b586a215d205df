#include "writing/bulk.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <thread>
#include <utility>

#include "velmora/format/sample_codec.hpp"
#include "velmora/runtime/blocking_pool.hpp"
#include "velmora/runtime/pool.hpp"

namespace velmora::bulk {

Conversion conversion_of(const WriterSignal& s) {
    // The reader scales with the bounds the header states, so the writer does too: a value
    // written then decodes to the value the writer aimed at.
    const Scaling scaling =
        signal_scaling(header_value(s.physical_min, 8), header_value(s.physical_max, 8),
                       s.digital_min, s.digital_max);
    return {scaling.gain, scaling.offset, s.digital_min, s.digital_max,
            static_cast<std::size_t>(s.samples_per_record)};
}

namespace {

// How long a lane spins for its turn before it sleeps: about the time a batch takes to convert.
// Waking a sleeping thread costs a system call on both sides, and far more on virtual machines,
// where it is a trip through the host.
constexpr auto kSpin = std::chrono::milliseconds(2);

// Marks the bulk failed in Bulk::written.
constexpr std::uint64_t kBulkFailed = ~std::uint64_t{0};

inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

// Records going out in batches on lanes: the caller's thread and, where there is more than one
// batch and a second processor, a helper from the blocking pool. Each lane takes the next batch
// not yet taken, converts it into a buffer of its own and writes it once the batch before has
// been written, so that converting (which reads four to eight times the bytes it writes) and
// writing keep both processors busy while the batches still reach the file in order. The caller
// alone can do every batch: a helper that starts late finds none left, and it holds the bulk
// through a shared pointer, so it may outlive the call.
struct Bulk {
    Bulk(const RecordShape& st, OutputFile& out, Input values, std::string_view channels,
         std::uint64_t records, std::uint64_t batch)
        : st(st),
          out(out),
          values(std::move(values)),
          channels(channels),
          records(records),
          batch(batch) {}

    const RecordShape& st;
    OutputFile& out;
    Input values;               // from the first record of the bulk
    std::string_view channels;  // each record's annotation channel
    std::uint64_t records;
    std::uint64_t batch;  // records per batch

    std::uint64_t batches() const { return (records + batch - 1) / batch; }

    std::atomic<std::uint64_t> next{0};  // the next batch to take
    std::atomic<unsigned> busy{0};       // lanes that may be working on a batch
    // Batches written so far, or kBulkFailed. Sequentially consistent, together with
    // `sleepers`: a lane that publishes a new count and a lane that goes to sleep cannot both
    // miss the other's store.
    std::atomic<std::uint64_t> written{0};
    std::atomic<unsigned> sleepers{0};
    // Set before `written` says kBulkFailed: the batch that failed, and the failure.
    std::uint64_t failed_at = 0;
    std::optional<EdfError> error;
    std::exception_ptr fault;
};

// Converts records [first, first + k) of the bulk into `out`, whole records one after another.
void encode_batch(const Bulk& bulk, std::uint64_t first, std::uint64_t k, std::uint8_t* out) {
    const RecordShape& st = bulk.st;
    const std::uint64_t record_bytes = st.record_bytes, budget = st.annotation_bytes;
    std::uint64_t offset = 0;
    // Each signal's values of the whole batch in one sweep: the input is read sequentially.
    for (std::size_t i = 0; i < st.conversions.size(); ++i) {
        const Conversion& c = st.conversions[i];
        if (!bulk.values.stored.empty()) {
            const std::int32_t* d = bulk.values.stored[i] + first * c.samples;
            for (std::uint64_t r = 0; r < k; ++r)
                encode_stored(d + r * c.samples, c.samples, st.sample_size,
                              out + r * record_bytes + offset);
        } else {
            const double* x = bulk.values.physical[i] + first * c.samples;
            for (std::uint64_t r = 0; r < k; ++r)
                encode_samples(x + r * c.samples, c.samples, c.scale, c.offset, c.dmin, c.dmax,
                               st.sample_size, out + r * record_bytes + offset);
        }
        offset += c.samples * st.sample_size;
    }
    for (std::uint64_t r = 0; r < k; ++r)
        std::memcpy(out + r * record_bytes + offset, bulk.channels.data() + (first + r) * budget,
                    budget);
}

// Waits until `turn` batches are written or the bulk failed: spinning first, then asleep.
std::uint64_t await_turn(Bulk& bulk, std::uint64_t turn) {
    auto ready = [&](std::uint64_t v) { return v == turn || v == kBulkFailed; };
    const auto until = std::chrono::steady_clock::now() + kSpin;
    for (unsigned k = 1;; ++k) {
        const std::uint64_t v = bulk.written.load(std::memory_order_acquire);
        if (ready(v)) return v;
        cpu_relax();
        if (k % 64 == 0 && std::chrono::steady_clock::now() > until) break;
    }
    bulk.sleepers.fetch_add(1);
    std::uint64_t v;
    while (!ready(v = bulk.written.load())) bulk.written.wait(v);
    bulk.sleepers.fetch_sub(1, std::memory_order_relaxed);
    return v;
}

void publish(Bulk& bulk, std::uint64_t written) {
    bulk.written.store(written);
    if (bulk.sleepers.load() > 0) bulk.written.notify_all();
}

// Batch `b`, taken by a lane whose buffer is `buffer`; false when the lane is to stop. A failure,
// a write's or a fault thrown, is published in the batch's turn, so that the batches before it
// are in the file and none after it.
bool run_batch(Bulk& bulk, std::uint64_t b, std::unique_ptr<std::uint8_t[]>& buffer) {
    if (bulk.written.load() == kBulkFailed) return false;
    const std::uint64_t first = b * bulk.batch;
    const std::uint64_t k = std::min(bulk.batch, bulk.records - first);
    std::exception_ptr fault;
    try {
        if (!buffer)
            buffer = std::make_unique_for_overwrite<std::uint8_t[]>(
                std::min(bulk.batch, bulk.records) * bulk.st.record_bytes);
        encode_batch(bulk, first, k, buffer.get());
    } catch (...) {
        fault = std::current_exception();
    }
    if (await_turn(bulk, b) == kBulkFailed) return false;
    Result<void> ok;
    if (!fault) ok = bulk.out.write_unbuffered({buffer.get(), k * bulk.st.record_bytes});
    if (fault || !ok) {
        bulk.failed_at = b;
        bulk.fault = fault;
        if (!ok) bulk.error = std::move(ok.error());
        publish(bulk, kBulkFailed);
        return false;
    }
    publish(bulk, b + 1);
    return true;
}

// Takes batches until none is left or the bulk failed. A lane counts itself busy before it
// takes a batch, and the caller returns only once no lane is: a batch reads the caller's data.
void run_lane(Bulk& bulk) noexcept {
    std::unique_ptr<std::uint8_t[]> buffer;
    for (bool go_on = true; go_on;) {
        bulk.busy.fetch_add(1);
        const std::uint64_t b = bulk.next.fetch_add(1);
        go_on = b < bulk.batches() && run_batch(bulk, b, buffer);
        bulk.busy.fetch_sub(1);
    }
}

}  // namespace

Result<void> write(const RecordShape& shape, OutputFile& out, Input values,
                   std::string_view channels, std::uint64_t records, std::uint64_t batch,
                   std::uint64_t& records_written) {
    auto bulk = std::make_shared<Bulk>(shape, out, std::move(values), channels, records, batch);
    if (bulk->batches() > 1 && pool::worker_count() > 0) {
        try {
            blocking_pool::submit([bulk] { run_lane(*bulk); });
        } catch (const InternalError&) {
            // No thread to help: the caller does every batch.
        }
    }
    run_lane(*bulk);
    const bool failed = await_turn(*bulk, bulk->batches()) == kBulkFailed;
    // After a failure a helper may still be converting a batch it took.
    while (bulk->busy.load() != 0) std::this_thread::yield();
    if (!failed) {
        records_written += bulk->records;
        return {};
    }
    records_written += std::min(bulk->records, bulk->failed_at * bulk->batch);
    if (bulk->fault) std::rethrow_exception(bulk->fault);
    return std::unexpected(std::move(*bulk->error));
}

}  // namespace velmora::bulk
