#include "velmora/writing/writer.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <exception>
#include <limits>
#include <memory>
#include <thread>
#include <utility>

#include "base/posix.hpp"
#include "velmora/base/arith.hpp"
#include "velmora/runtime/blocking_pool.hpp"
#include "velmora/runtime/pool.hpp"
#include "velmora/format/signal.hpp"
#include "velmora/format/tal.hpp"

namespace velmora {

namespace {

// Samples converted per pass: the digital values stay in the L1 cache between the two passes.
constexpr std::size_t kBlock = 256;
// The output buffer: large enough that a typical record goes out in one write call. A batch of
// a bulk call fills at most kMaxBuffer too.
constexpr std::size_t kMinBuffer = 8192;
constexpr std::size_t kMaxBuffer = std::size_t{1} << 20;

// How one user signal's physical values become digital ones, from the header's own texts.
struct Conversion {
    double scale;
    double offset;
    std::int32_t dmin;
    std::int32_t dmax;
    std::size_t samples;
};

Conversion conversion_of(const WriterSignal& s) {
    // The reader scales with the bounds the header states, so the writer does too: a value
    // written then decodes to the value the writer aimed at.
    const double pmin = header_value(s.physical_min, 8);
    const double pmax = header_value(s.physical_max, 8);
    const double scale =
        (pmax - pmin) / (static_cast<double>(s.digital_max) - static_cast<double>(s.digital_min));
    const double offset = pmin - static_cast<double>(s.digital_min) * scale;
    return {scale, offset, s.digital_min, s.digital_max,
            static_cast<std::size_t>(s.samples_per_record)};
}

// How far ahead of the conversion its input is fetched, in values (4 KiB)
constexpr std::size_t kPrefetchAhead = 512;

// The vector types of the conversion: four doubles, and their bit patterns. Where AVX2 is
// missing the compiler splits them into pairs.
typedef double V4d __attribute__((vector_size(32)));
typedef std::int64_t V4i __attribute__((vector_size(32)));
typedef std::int32_t V4i32 __attribute__((vector_size(16)));
typedef std::int16_t V4i16 __attribute__((vector_size(8)));

// Four digital values stored as one vector: the conversions compile to packing instructions
// instead of four scalar stores.
inline __attribute__((always_inline)) void store_digital(const V4i32& i, std::int32_t* out) {
    std::memcpy(out, &i, sizeof i);
}
inline __attribute__((always_inline)) void store_digital(const V4i32& i, std::int16_t* out) {
    const V4i16 narrow = __builtin_convertvector(i, V4i16);
    std::memcpy(out, &narrow, sizeof narrow);
}

// One value the plain way: the definition the fast path must match.
inline std::int32_t to_digital_one(double x, double scale, double offset, double lo, double hi) {
    double t = (x - offset) / scale;
    // NaN counts as 0, which the digital range then clamps like any value.
    if (t != t) t = 0;
    t = t < lo ? lo : (t > hi ? hi : t);
    return static_cast<std::int32_t>(std::round(t));
}

// Division is the slowest step of the conversion, so the fast path multiplies by the
// reciprocal. That moves a quotient by a few units in the last place at most, which changes the
// rounded result only for values within a hair of a half-way point: when any value of the
// block comes that close, the block is redone with the division. Rounding itself uses no library
// call (there is no vector instruction for rounding half away from zero): the value, clamped to
// [lo, hi] and NaN turned to 0, gets the double just below one half added with its own sign and
// is cut to an integer. The sum reaches the next integer exactly when the fraction is one half
// or more, so this rounds halves away from zero and nothing else. The input is fetched a page
// ahead: the values of a record are short runs, and without the hint the conversion waits on
// memory most of the time. Returns false when the block must be redone.
template <class Out>
inline __attribute__((always_inline)) bool to_digital_fast(const double* __restrict x,
                                                           std::size_t n, double inv, double offset,
                                                           double lo, double hi,
                                                           Out* __restrict out) {
    const V4d zero = {};
    const V4d vinv = zero + inv, voff = zero + offset, vlo = zero + lo, vhi = zero + hi;
    const V4i below_half = (V4i)(zero + 0x1.fffffffffffffp-2);
    const V4d tie_distance = zero + (0.5 - 0x1p-20);
    const V4i sign = V4i{} + std::numeric_limits<std::int64_t>::min();
    V4i near = {};
    for (std::size_t k = 0; k + 4 <= n; k += 4) {
        __builtin_prefetch(x + k + kPrefetchAhead);
        V4d v;
        std::memcpy(&v, x + k, sizeof v);
        v = (v - voff) * vinv;
        v = (V4d)((V4i)v & (v == v));
        v = v < vlo ? vlo : v;
        v = v > vhi ? vhi : v;
        const V4i32 i = __builtin_convertvector(v + (V4d)(below_half | ((V4i)v & sign)), V4i32);
        const V4d dropped = v - __builtin_convertvector(i, V4d);
        near |= (V4d)((V4i)dropped & ~sign) > tie_distance;
        store_digital(i, out + k);
    }
    return (near[0] | near[1] | near[2] | near[3]) == 0;
}

// The kernel twice over, once for AVX2 where the processor has it, chosen at the first call: a
// resolver run while the library loads (target_clones) would run before a sanitizer's runtime
// has started.
template <class Out>
[[gnu::target("avx2")]] bool to_digital_fast_avx2(const double* x, std::size_t n, double inv,
                                                  double offset, double lo, double hi, Out* out) {
    return to_digital_fast(x, n, inv, offset, lo, hi, out);
}
template <class Out>
bool to_digital_fast_dispatch(const double* x, std::size_t n, double inv, double offset, double lo,
                              double hi, Out* out) {
    static const bool avx2 = __builtin_cpu_supports("avx2");
    return avx2 ? to_digital_fast_avx2(x, n, inv, offset, lo, hi, out)
                : to_digital_fast(x, n, inv, offset, lo, hi, out);
}

// n <= kBlock values into out.
template <class Out>
void to_digital(const double* x, std::size_t n, double scale, double offset, double lo, double hi,
                Out* out) {
    const std::size_t even = n & ~std::size_t{3};
    if (!to_digital_fast_dispatch(x, even, 1.0 / scale, offset, lo, hi, out)) {
        for (std::size_t k = 0; k < even; ++k)
            out[k] = static_cast<Out>(to_digital_one(x[k], scale, offset, lo, hi));
    }
    for (std::size_t k = even; k < n; ++k)
        out[k] = static_cast<Out>(to_digital_one(x[k], scale, offset, lo, hi));
}

// Asks for the first kPrefetchBytes of `values` to be brought into the cache.
constexpr std::size_t kPrefetchBytes = 8192;
void prefetch(std::span<const double> values) {
    const auto* p = reinterpret_cast<const char*>(values.data());
    const std::size_t bytes = std::min(values.size_bytes(), kPrefetchBytes);
    for (std::size_t at = 0; at < bytes; at += 64) __builtin_prefetch(p + at);
}

void pack_24(const std::int32_t* __restrict d, std::size_t n, std::uint8_t* __restrict out) {
    for (std::size_t k = 0; k < n; ++k) {
        const auto v = static_cast<std::uint32_t>(d[k]);
        out[3 * k] = static_cast<std::uint8_t>(v);
        out[3 * k + 1] = static_cast<std::uint8_t>(v >> 8);
        out[3 * k + 2] = static_cast<std::uint8_t>(v >> 16);
    }
}

Result<std::uint64_t> rounded_annotation_bytes(const WriterSpec& spec) {
    if (!is_plus(spec.variant)) return 0;
    const std::uint64_t size = bytes_per_sample(spec.variant);
    const std::uint64_t requested =
        spec.annotation_bytes_per_record.value_or(kDefaultAnnotationBytes);
    // The channel's sample count must fit its 8-character field.
    if (requested > kMaxFieldCount * size)
        return fail(err::InvalidArgument{"annotation_bytes_per_record",
                                         render("must be at most {}", kMaxFieldCount * size)});
    return (requested + size - 1) / size * size;
}

}  // namespace

void encode_samples(const double* x, std::size_t n, double scale, double offset, std::int32_t dmin,
                    std::int32_t dmax, std::uint64_t sample_size, std::uint8_t* out) {
    if (sample_size != 2 && sample_size != 3) throw InternalError("invalid sample size");
    const double lo = dmin, hi = dmax;
    for (std::size_t done = 0; done < n; done += kBlock) {
        const std::size_t m = std::min(kBlock, n - done);
        if (sample_size == 2) {
            std::int16_t digital[kBlock];
            to_digital(x + done, m, scale, offset, lo, hi, digital);
            if constexpr (std::endian::native == std::endian::little) {
                std::memcpy(out + 2 * done, digital, 2 * m);
            } else {
                for (std::size_t k = 0; k < m; ++k) {
                    const auto v = static_cast<std::uint16_t>(digital[k]);
                    out[2 * (done + k)] = static_cast<std::uint8_t>(v);
                    out[2 * (done + k) + 1] = static_cast<std::uint8_t>(v >> 8);
                }
            }
        } else {
            std::int32_t digital[kBlock];
            to_digital(x + done, m, scale, offset, lo, hi, digital);
            pack_24(digital, m, out + 3 * done);
        }
    }
}

std::uint64_t record_for_onset(double onset, double record_duration, std::uint64_t records) {
    if (records == 0) return 0;
    const std::int64_t k = saturating_i64(std::floor(onset / record_duration));
    if (k <= 0) return 0;
    return std::min(static_cast<std::uint64_t>(k), records - 1);
}

AnnotationsByRecord::AnnotationsByRecord(std::span<const Annotation> annotations,
                                         double record_duration, std::uint64_t records) {
    std::vector<std::pair<std::uint64_t, std::size_t>> order(annotations.size());
    for (std::size_t k = 0; k < annotations.size(); ++k)
        order[k] = {record_for_onset(annotations[k].onset, record_duration, records), k};
    std::ranges::stable_sort(order, {}, &std::pair<std::uint64_t, std::size_t>::first);
    sorted_.reserve(order.size());
    records_.reserve(order.size());
    for (const auto& [record, k] : order) {
        sorted_.push_back(annotations[k]);
        records_.push_back(record);
    }
}

void AnnotationsByRecord::lists(std::uint64_t first, std::uint64_t count,
                                std::vector<std::span<const Annotation>>& lists) {
    lists.assign(count, {});
    while (next_ < sorted_.size() && records_[next_] < first) ++next_;
    while (next_ < sorted_.size() && records_[next_] < first + count) {
        const std::uint64_t r = records_[next_];
        const std::size_t begin = next_;
        while (next_ < sorted_.size() && records_[next_] == r) ++next_;
        lists[r - first] = std::span<const Annotation>(sorted_).subspan(begin, next_ - begin);
    }
}

struct EdfWriter::State {
    WriterSpec spec;
    std::string path;
    std::vector<Annotation> pending;
    std::optional<OutputFile> output;
    std::uint64_t annotation_bytes = 0;
    std::uint64_t records = 0;
    double start_offset = 0;
    bool finished = false;
    std::uint64_t sample_size = 2;
    std::vector<Conversion> conversions;
    std::string channel;  // annotation channels of the records being written, reused
    std::uint64_t record_bytes = 0;
};

namespace {

// Appends record n's annotation channel (exactly the budget) to `channel`, after every check of
// the annotations; nothing is appended when a check fails.
template <class Nth>
Result<void> build_channel(const EdfWriter::State& st, std::uint64_t n, std::size_t count, Nth nth,
                           std::string& channel) {
    const bool plus = is_plus(st.spec.variant);
    if (!plus && count > 0)
        return fail(err::InvalidArgument{
            "annotations", "annotations not supported for plain EDF/BDF; use a +C/+D variant"});
    if (!plus) return {};
    const std::uint64_t budget = st.annotation_bytes;
    const std::size_t start = channel.size();
    auto undo = [&](EdfError e) {
        channel.resize(start);
        return std::unexpected(std::move(e));
    };
    encode_timekeeping_tal(channel,
                           static_cast<double>(n) * st.spec.record_duration_secs + st.start_offset);
    const std::size_t timekeeping = channel.size() - start;
    for (std::size_t k = 0; k < count; ++k) {
        const Annotation& a = nth(k);
        // Either would be read back as other annotations, or as none.
        if (!tal_text_admissible(a.text))
            return undo(err::InvalidArgument{
                "annotations", "annotation text must not contain the bytes 0x00, 0x14 or 0x15"});
        if (!std::isfinite(a.onset) || (a.duration && std::isinf(*a.duration)))
            return undo(err::InvalidArgument{
                "annotations", "annotation onsets must be finite and durations not infinite"});
        encode_tal(channel, a.onset + st.start_offset, a.duration, a.text);
        if (channel.size() - start > budget)
            return undo(err::InvalidArgument{
                "annotation_bytes_per_record",
                render("annotation channel overflow at record {}: budget {} bytes; increase "
                       "`annotation_bytes_per_record` in the spec",
                       n, budget)});
    }
    if (timekeeping > budget)
        return undo(err::InvalidArgument{
            "annotation_bytes_per_record",
            render("annotation channel overflow at record {}: timekeeping TAL alone needs {} "
                   "bytes (budget {})",
                   n, timekeeping, budget)});
    channel.resize(start + budget, '\0');
    return {};
}

// ---- bulk writing ------------------------------------------------------------------------

// Records of a bulk call whose annotation channels are built at a time: bounds the memory the
// channels take.
constexpr std::uint64_t kBulkChunk = 4096;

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
    Bulk(const EdfWriter::State& st, OutputFile& out, std::vector<std::span<const double>> physical,
         std::string_view channels, std::uint64_t records, std::uint64_t batch)
        : st(st),
          out(out),
          physical(std::move(physical)),
          channels(channels),
          records(records),
          batch(batch) {}

    const EdfWriter::State& st;
    OutputFile& out;
    std::vector<std::span<const double>> physical;  // from the first record of the bulk
    std::string_view channels;                      // each record's annotation channel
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
    const EdfWriter::State& st = bulk.st;
    const std::uint64_t record_bytes = st.record_bytes, budget = st.annotation_bytes;
    std::uint64_t offset = 0;
    // Each signal's values of the whole batch in one sweep: the input is read sequentially.
    for (std::size_t i = 0; i < st.conversions.size(); ++i) {
        const Conversion& c = st.conversions[i];
        const double* x = bulk.physical[i].data() + first * c.samples;
        for (std::uint64_t r = 0; r < k; ++r)
            encode_samples(x + r * c.samples, c.samples, c.scale, c.offset, c.dmin, c.dmax,
                           st.sample_size, out + r * record_bytes + offset);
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

// Writes the bulk's records and adds those that reached the file to `records_written`.
Result<void> write_bulk(const std::shared_ptr<Bulk>& bulk, std::uint64_t& records_written) {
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

}  // namespace

EdfWriter::EdfWriter(std::unique_ptr<State> state) : state_(std::move(state)) {}
EdfWriter::EdfWriter(EdfWriter&&) noexcept = default;
EdfWriter& EdfWriter::operator=(EdfWriter&& o) noexcept {
    if (this != &o) {
        // An implicit finish has nobody to report to, a failure to allocate included: the file
        // is left as far as it got, and closed.
        try {
            if (state_) (void)finish_in_place();
        } catch (...) {
        }
        state_ = std::move(o.state_);
    }
    return *this;
}

EdfWriter::~EdfWriter() {
    try {
        if (state_) (void)finish_in_place();
    } catch (...) {
        // As in the move assignment: nobody to report to.
    }
}

Result<EdfWriter> EdfWriter::create(std::string path, WriterSpec spec) {
    if (spec.signals.empty()) return fail(err::NoSignals{});
    const double d = spec.record_duration_secs;
    if (!(d > 0) || std::isinf(d))
        return fail(err::InvalidArgument{"record_duration_secs", render("must be > 0, got {}", d)});
    const std::uint64_t size = bytes_per_sample(spec.variant);
    const bool bdf = is_bdf_family(spec.variant);
    for (std::size_t i = 0; i < spec.signals.size(); ++i) {
        const WriterSignal& s = spec.signals[i];
        if (auto ok = s.validate(i, size); !ok) return std::unexpected(std::move(ok.error()));
        if (s.label.starts_with(kEdfAnnotationLabel))
            return fail(err::InvalidSignalField{
                i, "label",
                "user signals must not be labelled 'EDF Annotations'; the writer adds the "
                "annotation channel automatically"});
        // BDF+ readers take this label for the annotation channel.
        if (bdf && s.label.starts_with(kBdfAnnotationLabel))
            return fail(err::InvalidSignalField{
                i, "label",
                "user signals must not be labelled 'BDF Annotations'; the writer adds the "
                "annotation channel automatically"});
    }
    const std::uint64_t ns = spec.signals.size() + (is_plus(spec.variant) ? 1 : 0);
    if (ns > kMaxSignals)
        return fail(err::InvalidArgument{
            "signals", render("at most {} signals fit the header, got {}", kMaxSignals, ns)});
    Result<std::uint64_t> annotation_bytes = rounded_annotation_bytes(spec);
    if (!annotation_bytes) return std::unexpected(std::move(annotation_bytes.error()));

    if (path.find('\0') != std::string::npos)
        return fail(err::FileOpen{path, std::make_error_code(std::errc::invalid_argument)});
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return fail(err::FileOpen{path, posix::last_error()});

    auto state = std::make_unique<State>();
    std::uint64_t record_bytes = *annotation_bytes;
    for (const WriterSignal& s : spec.signals) {
        state->conversions.push_back(conversion_of(s));
        record_bytes = saturating_add(record_bytes, saturating_mul(s.samples_per_record, size));
    }
    state->record_bytes = record_bytes;
    state->output.emplace(fd, std::clamp<std::uint64_t>(record_bytes, kMinBuffer, kMaxBuffer));
    Result<std::uint64_t> header = serialize_header(spec, *annotation_bytes, *state->output);
    // The header goes to the file at once: a process killed before its first record leaves a
    // file that opens.
    Result<void> flushed = state->output->flush();
    if (!header || !flushed) {
        state->output.reset();
        return std::unexpected(std::move(!header ? header.error() : flushed.error()));
    }
    state->path = std::move(path);
    state->annotation_bytes = *annotation_bytes;
    state->sample_size = size;
    state->start_offset = static_cast<double>(spec.start_datetime.nanoseconds) / 1e9;
    state->channel.reserve(*annotation_bytes);
    state->spec = std::move(spec);
    return EdfWriter(std::move(state));
}

Result<void> EdfWriter::write_record_with_annotations(
    std::span<const std::span<const double>> physical, std::span<const Annotation> annotations) {
    State& st = *state_;
    if (st.finished) return fail(err::InvalidArgument{"writer", "writer has been finished"});
    const std::size_t ns = st.spec.signals.size();
    if (physical.size() != ns)
        return fail(err::InvalidArgument{
            "physical", render("expected {} signals, got {}", ns, physical.size())});
    if (!st.output) throw InternalError("writer open");
    for (std::size_t i = 0; i < ns; ++i) {
        if (physical[i].size() != st.conversions[i].samples)
            return fail(err::InvalidArgument{
                "physical", render("signal {}: expected {} samples, got {}", i,
                                   st.conversions[i].samples, physical[i].size())});
    }

    std::vector<Annotation> queued = std::exchange(st.pending, {});
    const std::size_t count = annotations.size() + queued.size();
    auto nth = [&](std::size_t k) -> const Annotation& {
        return k < annotations.size() ? annotations[k] : queued[k - annotations.size()];
    };
    st.channel.clear();
    if (auto ok = build_channel(st, st.records, count, nth, st.channel); !ok) return ok;

    // Every check has passed: only now does the record reach the output.
    OutputFile& out = *st.output;
    const std::size_t chunk = out.capacity() / st.sample_size;
    for (std::size_t i = 0; i < ns; ++i) {
        const Conversion& c = st.conversions[i];
        const double* x = physical[i].data();
        // Each signal's values lie in an array of their own; a record touches a short run of
        // each, too short for the hardware prefetcher to catch on. Fetching the next signal's run
        // while this one converts hides the memory latency that otherwise dominates.
        if (i + 1 < ns) prefetch(physical[i + 1]);
        for (std::size_t done = 0; done < c.samples;) {
            const std::size_t m = std::min(chunk, c.samples - done);
            Result<std::uint8_t*> room = out.reserve(m * st.sample_size);
            if (!room) return std::unexpected(std::move(room.error()));
            encode_samples(x + done, m, c.scale, c.offset, c.dmin, c.dmax, st.sample_size, *room);
            out.commit(m * st.sample_size);
            done += m;
        }
    }
    if (auto ok = out.write(st.channel); !ok) return ok;
    // Each finished record goes to the file at once, so that a process killed while writing
    // leaves every record it completed.
    if (auto ok = out.flush(); !ok) return ok;
    ++st.records;
    return {};
}

Result<void> EdfWriter::write_records(std::span<const std::span<const double>> physical,
                                      std::uint64_t count,
                                      std::span<const std::span<const Annotation>> annotations) {
    State& st = *state_;
    if (st.finished) return fail(err::InvalidArgument{"writer", "writer has been finished"});
    const std::size_t ns = st.spec.signals.size();
    if (physical.size() != ns || (!annotations.empty() && annotations.size() != count))
        throw InternalError("write_records: arguments of the wrong shape");
    for (std::size_t i = 0; i < ns; ++i)
        if (physical[i].size() != st.conversions[i].samples * count)
            throw InternalError("write_records: arguments of the wrong shape");
    if (!st.output) throw InternalError("writer open");
    OutputFile& out = *st.output;
    const std::uint64_t record_bytes = st.record_bytes;
    // Records too large for the buffer go one by one, in pieces.
    if (record_bytes > out.capacity()) {
        std::vector<std::span<const double>> one(ns);
        for (std::uint64_t r = 0; r < count; ++r) {
            for (std::size_t i = 0; i < ns; ++i)
                one[i] =
                    physical[i].subspan(r * st.conversions[i].samples, st.conversions[i].samples);
            auto ok = write_record_with_annotations(
                one, annotations.empty() ? std::span<const Annotation>{} : annotations[r]);
            if (!ok) return ok;
        }
        return {};
    }
    // A chunk of records at a time: their annotation channels first, every check before any
    // byte goes out, then their samples in batches. The records before a failing one are
    // written, as they would be one by one.
    const std::uint64_t batch = std::max<std::uint64_t>(1, kMaxBuffer / record_bytes);
    if (auto ok = out.flush(); !ok) return ok;
    for (std::uint64_t first = 0; first < count; first += kBulkChunk) {
        const std::uint64_t n = std::min(kBulkChunk, count - first);
        Result<void> failed;
        std::uint64_t ready = 0;
        st.channel.clear();
        for (; ready < n; ++ready) {
            const std::span<const Annotation> list =
                annotations.empty() ? std::span<const Annotation>{} : annotations[first + ready];
            auto nth = [&](std::size_t j) -> const Annotation& { return list[j]; };
            failed = build_channel(st, st.records + ready, list.size(), nth, st.channel);
            if (!failed) break;
        }
        std::vector<std::span<const double>> from(ns);
        for (std::size_t i = 0; i < ns; ++i)
            from[i] = physical[i].subspan(first * st.conversions[i].samples);
        auto bulk = std::make_shared<Bulk>(st, out, std::move(from), st.channel, ready, batch);
        if (auto ok = write_bulk(bulk, st.records); !ok) return ok;
        if (!failed) return failed;
    }
    return {};
}

void EdfWriter::add_annotation(Annotation annotation) {
    state_->pending.push_back(std::move(annotation));
}

Result<void> EdfWriter::finish_in_place() {
    State& st = *state_;
    if (st.finished) return {};
    st.finished = true;
    if (!st.output) throw InternalError("writer open");
    // Dropping the output closes the file on every path out.
    struct Drop {
        std::optional<OutputFile>& output;
        ~Drop() { output.reset(); }
    } drop{st.output};
    OutputFile& out = *st.output;
    if (auto ok = out.flush(); !ok)
        return fail(err::FileOpen{st.path, std::get<err::FileOpen>(ok.error()).source});
    // A count too long for its field would be cut into another number; "-1" lets readers count
    // the records from the file size instead.
    const std::string count =
        st.records <= kMaxFieldCount ? std::to_string(st.records) : std::string("-1");
    const FieldSpec& field = fixed_field::kNumRecords;
    if (auto ec = out.write_at(field.offset, format_ascii_field(count, field.width)))
        return fail(err::FileOpen{st.path, ec});
    if (auto ec = out.close()) return fail(err::FileOpen{st.path, ec});
    return {};
}

Result<void> EdfWriter::finish(EdfWriter writer) {
    return writer.finish_in_place();
}

std::uint64_t EdfWriter::records_written() const {
    return state_->records;
}
std::uint64_t EdfWriter::annotation_bytes_per_record() const {
    return state_->annotation_bytes;
}
bool EdfWriter::finished() const {
    return state_->finished;
}
const WriterSpec& EdfWriter::spec() const {
    return state_->spec;
}

Result<void> write_edf(const std::string& path, WriterSpec spec,
                       std::span<const std::span<const double>> data,
                       std::span<const Annotation> annotations) {
    const std::size_t ns = spec.signals.size();
    if (data.size() != ns)
        return fail(err::InvalidArgument{
            "data", render("expected {} signal arrays, got {}", ns, data.size())});
    std::uint64_t records = 0;
    for (std::size_t i = 0; i < ns; ++i) {
        const std::uint64_t spr = spec.signals[i].samples_per_record;
        if (spr == 0) return fail(err::InvalidSignalField{i, "samples_per_record", "must be > 0"});
        const std::uint64_t length = data[i].size();
        if (length % spr != 0)
            return fail(err::InvalidArgument{
                "data", render("signal {}: data length {} not a multiple of samples_per_record {}",
                               i, length, spr)});
        const std::uint64_t count = length / spr;
        if (i == 0)
            records = count;
        else if (count != records)
            return fail(err::InvalidArgument{
                "data", render("signal {}: implies {} records, but earlier signals imply {}", i,
                               count, records)});
    }
    const double d = spec.record_duration_secs;
    Result<EdfWriter> writer = EdfWriter::create(path, std::move(spec));
    if (!writer) return std::unexpected(std::move(writer.error()));
    if (records == 0 && !annotations.empty())
        return fail(err::InvalidArgument{"annotations",
                                         "cannot write annotations to a file with zero records"});

    // Handed over a stretch of records at a time, so that the per-record lists stay small.
    constexpr std::uint64_t kStretch = 4096;
    AnnotationsByRecord by_record(annotations, d, records);
    std::vector<std::span<const double>> slices(ns);
    std::vector<std::span<const Annotation>> lists;
    for (std::uint64_t first = 0; first < records; first += kStretch) {
        const std::uint64_t count = std::min(kStretch, records - first);
        for (std::size_t i = 0; i < ns; ++i) {
            const std::uint64_t spr = writer->spec().signals[i].samples_per_record;
            slices[i] = data[i].subspan(first * spr, count * spr);
        }
        by_record.lists(first, count, lists);
        if (auto ok = writer->write_records(slices, count, lists); !ok) return ok;
    }
    return EdfWriter::finish(std::move(*writer));
}

}  // namespace velmora
