/*
 * Tests SignalProxy, which reads one signal of a mapped EDF or BDF file as digital values,
 * physical values, sample times, time windows and stepped reads. The tests also cover its optional
 * LruCache of decoded records and saturating_u64. Each file is built with edftest helpers, written
 * to a TempFile and mapped with MappedFile::open. Expected values are recomputed from
 * digital_value and the header's gain and offset. poke rewrites bytes on disk so that a later read
 * shows whether the record was decoded again or served from the cache. Errors are compared by
 * their dump, so both the kind and every field must match.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <limits>
#include <thread>
#include <vector>

#include "signal_files.hpp"
#include "velmora/reading/mapped_file.hpp"
#include "velmora/reading/proxy.hpp"

using namespace velmora;
using edftest::digital_value;

namespace {

// A quiet NaN serves as a time bound for read_at and as an input to saturating_u64.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Two signals, A with 4 and B with 3 samples per record, 5 records of 1 s.
edftest::Edf two_signals() {
    // In EDF a record holds 4 + 3 samples of 2 bytes, 14 bytes in all. Signal B gets its own
    // physical range, so its gain and offset differ from A's.
    edftest::Edf e;
    e.num_records = "5";
    e.signals = {edftest::scaled_signal("A", "4"), edftest::scaled_signal("B", "3")};
    e.signals[1].phys_min = "-3.5";
    e.signals[1].phys_max = "12.25";
    return e;
}

struct Opened {
    std::unique_ptr<edftest::TempFile> temp;
    FileRef file;
};

Opened open_bytes(const edftest::ByteVec& bytes) {
    // The TempFile is kept in the same struct as the file ref, so the file on disk lives as long
    // as the test uses the mapping.
    Opened o{std::make_unique<edftest::TempFile>(bytes), nullptr};
    auto f = MappedFile::open(o.temp->path());
    // Setup failures throw, so a test stops at once instead of working on a null FileRef.
    if (!f) throw std::runtime_error("open failed: " + message(f.error()));
    o.file = *f;
    return o;
}

SignalProxy proxy(const FileRef& f, std::size_t s) {
    auto p = SignalProxy::make(f, s);
    if (!p) throw std::runtime_error("proxy failed: " + message(p.error()));
    return std::move(*p);
}

// Physical value = digital * gain + offset, using the proxy's own header. bdf selects the 24-bit
// digital values.
double expected_physical(const SignalProxy& p, std::uint64_t k, bool bdf = false) {
    return static_cast<double>(digital_value(p.signal_index(), k, bdf)) * p.header().gain +
           p.header().offset;
}

template <class T>
void expect_error(const Result<T>& r, const EdfError& want) {
    // An ASSERT here only returns from this helper, but it still marks the test as failed.
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(dump(r.error()), dump(want));
}

// Overwrites digital sample p of signal s in record r on disk; the map sees the new bytes.
void poke(const std::string& path, std::uint64_t offset, int value) {
    // The byte offset is absolute in the file, and the value is always encoded as one 16-bit EDF
    // sample, so poke is used only on EDF files.
    int fd = ::open(path.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    std::string b = edftest::sample_bytes({value}, false);
    ASSERT_EQ(::pwrite(fd, b.data(), b.size(), static_cast<off_t>(offset)), 2);
    ::close(fd);
}

}  // namespace

TEST(SignalProxy, MakeChecksTheSignalIndex) {
    auto o = open_bytes(edftest::numbered_file(two_signals(), 5));
    EXPECT_TRUE(SignalProxy::make(o.file, 1));
    auto bad = SignalProxy::make(o.file, 2);
    // The index must be below the 2 signals, and the error carries both the index and the count.
    expect_error(bad, err::SignalOutOfRange{2, 2});
    EXPECT_EQ(message(bad.error()), "signal index 2 out of range (file has 2 signals)");
    auto p = proxy(o.file, 0);
    // 5 records of 4 samples give 20 flat samples.
    EXPECT_EQ(p.num_samples(), 20u);
    EXPECT_EQ(p.samples_per_record(), 4u);
    EXPECT_FALSE(p.has_cache());
    EXPECT_EQ(p.file(), o.file);
}

TEST(SignalProxy, ArgumentChecksInOrder) {
    auto o = open_bytes(edftest::numbered_file(two_signals(), 5));
    auto p = proxy(o.file, 0);  // 20 samples
    // An empty error_index means all three kinds of read must succeed for that case.
    struct Case {
        std::uint64_t start, end;
        std::size_t len;
        std::optional<std::uint64_t> error_index;
    } cases[] = {
        {0, 21, 21, 20},  // end beyond the signal: index end - 1
        {30, 25, 1, 24},  // the end check comes before the order check
        {10, 5, 0, 10},   // start after end: index start
        {21, 20, 0, 21},  //
        {0, 5, 4, 5},     // wrong buffer length: index end
        {5, 5, 1, 5},     //
        {5, 5, 0, {}},    // empty range
        {20, 20, 0, {}},  // empty at the very end
        {0, 20, 20, {}},
    };
    // Each case goes through all three reads, which must report the same index.
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.start << ".." << c.end << " len " << c.len);
        // The buffers are filled with -7 beforehand, so it is visible which slots a read wrote.
        std::vector<std::int32_t> d(c.len, -7);
        std::vector<double> x(c.len, -7), t(c.len, -7);
        auto rd = p.read_digital(c.start, c.end, d);
        auto rp = p.read_physical(c.start, c.end, x);
        auto rt = p.read_times(c.start, c.end, t);
        if (c.error_index) {
            expect_error(rd, err::SampleOutOfRange{*c.error_index, 20});
            expect_error(rp, err::SampleOutOfRange{*c.error_index, 20});
            expect_error(rt, err::SampleOutOfRange{*c.error_index, 20});
        } else {
            EXPECT_TRUE(rd && rp && rt);
        }
    }
    // Start 10 after end 5 is reported before the empty buffer's length is checked.
    auto r = p.read_digital(10, 5, {});
    EXPECT_EQ(message(r.error()), "sample index 10 out of range (signal has 20 samples)");
}

// Every range of both signals, across record boundaries, decodes to the formula.
TEST(SignalProxy, EveryRangeReadsTheRightSamples) {
    // Every start..end pair, the empty ones and the full range included, is read for both signals
    // in both EDF and BDF.
    for (bool bdf : {false, true}) {
        auto e = two_signals();
        e.bdf = bdf;
        auto o = open_bytes(edftest::numbered_file(e, 5));
        for (std::size_t s = 0; s < 2; ++s) {
            auto p = proxy(o.file, s);
            // The cached copy is a separate proxy with capacity 2, so the plain proxy p never has
            // a cache.
            auto cached = proxy(o.file, s).with_cache(2);
            const std::uint64_t n = p.num_samples();
            for (std::uint64_t start = 0; start <= n; ++start) {
                for (std::uint64_t end = start; end <= n; ++end) {
                    SCOPED_TRACE(testing::Message() << "bdf " << bdf << " signal " << s << " "
                                                    << start << ".." << end);
                    std::vector<std::int32_t> d(end - start);
                    std::vector<double> x(end - start), y(end - start);
                    ASSERT_TRUE(p.read_digital(start, end, d));
                    ASSERT_TRUE(p.read_physical(start, end, x));
                    ASSERT_TRUE(cached.read_physical(start, end, y));
                    for (std::uint64_t k = start; k < end; ++k) {
                        ASSERT_EQ(d[k - start], digital_value(s, k, bdf)) << k;
                        ASSERT_EQ(x[k - start], expected_physical(p, k, bdf)) << k;
                        ASSERT_EQ(y[k - start], expected_physical(p, k, bdf)) << k;
                    }
                }
            }
            for (std::uint64_t k = 0; k < n; ++k) {
                ASSERT_EQ(*p.get_physical(k), expected_physical(p, k, bdf));
                ASSERT_EQ(*cached.get_physical(k), expected_physical(p, k, bdf));
            }
            // One past the end reports index n against count n.
            expect_error(p.get_physical(n), err::SampleOutOfRange{n, n});
        }
    }
}

TEST(SignalProxy, ExtremeSampleValuesDecode) {
    for (bool bdf : {false, true}) {
        edftest::Edf e;
        e.bdf = bdf;
        e.signals[0].samples = "4";
        // The bounds of 16-bit and 24-bit two's complement, plus -1 and 0, must decode back
        // unchanged.
        std::vector<int> values = bdf ? std::vector<int>{8388607, -8388608, -1, 0}
                                      : std::vector<int>{32767, -32768, -1, 0};
        // file_bytes builds the single record from the bytes the callback returns.
        auto o = open_bytes(edftest::file_bytes(
            e, 1, [&](std::size_t, std::size_t) { return edftest::sample_bytes(values, bdf); }));
        auto p = proxy(o.file, 0);
        std::vector<std::int32_t> d(4);
        ASSERT_TRUE(p.read_digital(0, 4, d));
        EXPECT_EQ(d, values);
    }
}

TEST(SignalProxy, NoRecordsMeansNoSamples) {
    // A record count of 0 or -1 both give a signal with no samples. The file holds only the
    // header.
    for (const char* count : {"0", "-1"}) {
        auto e = two_signals();
        e.num_records = count;
        auto o = open_bytes(edftest::header(e));
        auto p = proxy(o.file, 0);
        EXPECT_EQ(p.num_samples(), 0u) << count;
        EXPECT_TRUE(p.read_physical(0, 0, {}));
        std::vector<double> one(1);
        expect_error(p.read_physical(0, 1, one), err::SampleOutOfRange{0, 0});
        expect_error(p.get_physical(0), err::SampleOutOfRange{0, 0});
        // A time window over an empty signal yields an empty result, not an error.
        auto at = p.read_at(0, 10);
        ASSERT_TRUE(at);
        EXPECT_TRUE(at->empty());
    }
}

// The header promises 5 records, the file stops inside record 3.
TEST(SignalProxy, TruncatedFileFailsAtTheMissingRecord) {
    auto bytes = edftest::numbered_file(two_signals(), 5);
    // The header is 768 bytes and a record 14. Cutting the file at 768 + 3 * 14 + 5 keeps records
    // 0 to 2 whole, so samples 0 to 11 stay readable, and leaves 5 bytes of record 3.
    const std::size_t header = 256 * 3, record = (4 + 3) * 2;
    bytes.resize(header + 3 * record + 5);
    auto o = open_bytes(bytes);
    // Capacity 0 on a fresh proxy leaves it without a cache, so both paths are checked.
    for (std::size_t capacity : {0u, 1u, 8u}) {
        SCOPED_TRACE(capacity);
        auto p = proxy(o.file, 0).with_cache(capacity);
        ASSERT_EQ(p.num_samples(), 20u);
        std::vector<double> head(12);
        ASSERT_TRUE(p.read_physical(0, 12, head));
        for (std::uint64_t k = 0; k < 12; ++k) EXPECT_EQ(head[k], expected_physical(p, k));
        std::vector<double> all(20);
        // The range 2..18 reaches sample 12, the first sample of record 3, and that record is the
        // one named in the error.
        auto r = p.read_physical(2, 18, std::span(all).first(16));
        expect_error(r, err::RecordOutOfRange{3, 5});
        EXPECT_EQ(message(r.error()), "record index 3 out of range (file has 5 records)");
        EXPECT_EQ(all[0], expected_physical(p, 2));  // chunks before the failure were written
        std::vector<std::int32_t> d(4);
        // Samples 16 to 19 lie in record 4, so the error names record 4.
        expect_error(p.read_digital(16, 20, d), err::RecordOutOfRange{4, 5});
        // Sample 13 is in the missing record 3, while sample 11 in record 2 still decodes.
        expect_error(p.get_physical(13), err::RecordOutOfRange{3, 5});
        EXPECT_EQ(*p.get_physical(11), expected_physical(p, 11));
        auto at = p.read_at(0, 5);
        // A window of 0 to 5 s spans all five records and fails at record 3.
        expect_error(at, err::RecordOutOfRange{3, 5});
    }
}

// A poked sample shows whether a read decoded the record anew or was served from the cache.
TEST(SignalProxy, CacheAtCapacitiesOneAndTwo) {
    auto o = open_bytes(edftest::numbered_file(two_signals(), 5));
    // Signal A comes first in each record, so these are the byte offsets of the first A samples of
    // records 0 and 1.
    const std::uint64_t rec0 = 256 * 3, rec1 = rec0 + 14;
    for (std::size_t capacity : {1u, 2u}) {
        SCOPED_TRACE(capacity);
        poke(o.temp->path(), rec0, 111);
        poke(o.temp->path(), rec1, 222);
        auto p = proxy(o.file, 0).with_cache(capacity);
        std::vector<double> x(1);
        // read_physical is the path that fills the cache, and the lambda reads only the record's
        // first sample.
        auto first_of = [&](std::uint64_t record) {
            EXPECT_TRUE(p.read_physical(record * 4, record * 4 + 1, x));
            return x[0];
        };
        const double gain = p.header().gain;
        EXPECT_EQ(first_of(0), 111 * gain);
        EXPECT_EQ(first_of(1), 222 * gain);
        // After two different records the cache is full at either capacity.
        EXPECT_EQ(p.cached_records(), capacity);
        poke(o.temp->path(), rec0, 333);
        poke(o.temp->path(), rec1, 444);
        // With capacity 1, reading record 1 evicted record 0, and reading record 0 again then
        // evicts record 1, so both see the new bytes.
        if (capacity == 1) {
            EXPECT_EQ(first_of(0), 333 * gain);  // evicted by record 1: decoded again
            EXPECT_EQ(first_of(1), 444 * gain);
        } else {
            EXPECT_EQ(first_of(0), 111 * gain);  // both served from the cache
            EXPECT_EQ(first_of(1), 222 * gain);
            EXPECT_EQ(*p.get_physical(0), 111 * gain);
        }
        EXPECT_EQ(p.cached_records(), capacity);
        // Digital reads never use the cache.
        std::vector<std::int32_t> d(1);
        // The digital read sees the latest bytes written for record 0.
        ASSERT_TRUE(p.read_digital(0, 1, d));
        EXPECT_EQ(d[0], 333);
    }
}

TEST(SignalProxy, GetPhysicalRefreshesButNeverFillsTheCache) {
    auto o = open_bytes(edftest::numbered_file(two_signals(), 5));
    const std::uint64_t rec0 = 256 * 3;
    poke(o.temp->path(), rec0, 10);
    auto p = proxy(o.file, 0).with_cache(2);
    // A miss in get_physical decodes the value but stores nothing, so the cache stays empty.
    EXPECT_EQ(*p.get_physical(0), 10 * p.header().gain);
    EXPECT_EQ(p.cached_records(), 0u);
    std::vector<double> x(4);
    ASSERT_TRUE(p.read_physical(0, 4, x));   // record 0
    ASSERT_TRUE(p.read_physical(4, 8, x));   // record 1, record 0 now least recent
    // Sample 1 lies in record 0, so this hit moves record 0 to most recent.
    EXPECT_TRUE(p.get_physical(1));          // a hit refreshes record 0
    ASSERT_TRUE(p.read_physical(8, 12, x));  // record 2 evicts record 1, not record 0
    poke(o.temp->path(), rec0, 20);
    // Record 0 is still cached, so the old value 10 comes back although the disk now holds 20.
    EXPECT_EQ(*p.get_physical(0), 10 * p.header().gain);
}

TEST(SignalProxy, WithCacheZeroKeepsTheCacheAndAPositiveCapacityReplacesIt) {
    auto o = open_bytes(edftest::numbered_file(two_signals(), 5));
    // Signal B has 3 samples per record, so reading 9 samples touches records 0 to 2 and fills a
    // cache of 3.
    auto p = proxy(o.file, 1).with_cache(3);
    std::vector<double> x(9);
    ASSERT_TRUE(p.read_physical(0, 9, x));
    EXPECT_EQ(p.cached_records(), 3u);
    // Capacity 0 keeps the existing cache and its contents, while a positive capacity installs a
    // new, empty cache.
    p.with_cache(0);
    EXPECT_TRUE(p.has_cache());
    EXPECT_EQ(p.cached_records(), 3u);
    p.with_cache(1);
    EXPECT_EQ(p.cached_records(), 0u);
    // Reading three records through capacity 1 leaves only the last one cached.
    ASSERT_TRUE(p.read_physical(0, 9, x));
    EXPECT_EQ(p.cached_records(), 1u);
    auto plain = proxy(o.file, 1).with_cache(0);
    EXPECT_FALSE(plain.has_cache());
}

TEST(LruCache, EvictsTheLeastRecentlyUsedRecord) {
    // get returns null on a miss and otherwise a pointer to the stored values.
    LruCache c(2);
    EXPECT_EQ(c.get(1), nullptr);
    c.insert(1, {1.0});
    c.insert(2, {2.0});
    ASSERT_NE(c.get(1), nullptr);  // 1 is now the most recent
    c.insert(3, {3.0});            // evicts 2
    EXPECT_EQ(c.size(), 2u);
    EXPECT_EQ(c.get(2), nullptr);
    EXPECT_EQ(c.get(1)->front(), 1.0);
    EXPECT_EQ(c.get(3)->front(), 3.0);
    // Inserting a key that is already cached overwrites its values in place.
    c.insert(1, {10.0});  // a record already cached is replaced, nothing evicted
    EXPECT_EQ(c.size(), 2u);
    EXPECT_EQ(c.get(1)->front(), 10.0);
    EXPECT_EQ(c.get(3)->front(), 3.0);

    // With capacity 1 every new key evicts the one before it.
    LruCache one(1);
    one.insert(5, {5.0});
    one.insert(6, {6.0});
    EXPECT_EQ(one.size(), 1u);
    EXPECT_EQ(one.get(5), nullptr);
    EXPECT_EQ(one.get(6)->front(), 6.0);
}

namespace {

// read_at(start, end) returns exactly the samples [first, last), each decoded as expected.
void expect_read_at(const SignalProxy& p, double start, double end, std::uint64_t first,
                    std::uint64_t last) {
    SCOPED_TRACE(testing::Message() << start << ".." << end);
    auto r = p.read_at(start, end);
    ASSERT_TRUE(r);
    ASSERT_EQ(r->size(), last - first);
    for (std::uint64_t k = first; k < last; ++k)
        EXPECT_EQ((*r)[k - first], expected_physical(p, k));
}

}  // namespace

TEST(SignalProxy, ReadAtMapsTimesToFlatSamples) {
    auto o = open_bytes(edftest::numbered_file(two_signals(), 5));
    // The expected ranges match truncating start * 4 and end * 4, then clamping to 0..20: 0.3..1.3
    // gives 1.2..5.2, so samples 1 to 4. A NaN or negative start counts as 0, a huge end clamps to
    // 20, and a window that ends before it starts is empty.
    auto p = proxy(o.file, 0);  // 4 Hz, 20 samples
    struct Case {
        double start, end;
        std::uint64_t first, last;  // first == last: empty
    } cases[] = {
        {5.0, 5.0, 0, 0},   {7.0, 3.0, 0, 0},
        {-3.0, -1.0, 0, 0}, {kNaN, kNaN, 0, 0},
        {6.0, 9.0, 0, 0},   {1.0, 2.0, 4, 8},
        {0.3, 1.3, 1, 5},   {-1.0, 1.0, 0, 4},
        {kNaN, 0.5, 0, 2},  {4.0, 100.0, 16, 20},
        {0, 1e300, 0, 20},  {2.5, std::numeric_limits<double>::infinity(), 10, 20},
    };
    for (const Case& c : cases) expect_read_at(p, c.start, c.end, c.first, c.last);

    auto e = two_signals();
    // With a record duration of 0, every window maps to no samples.
    e.record_duration = "0";
    auto zero = open_bytes(edftest::numbered_file(e, 5));
    auto z = proxy(zero.file, 0);
    for (auto [s, t] : {std::pair{0.0, 1.0}, {0.0, 1e9}, {-1.0, 5.0}})
        EXPECT_TRUE(z.read_at(s, t)->empty());
}

namespace {

// EDF+D: records of 1 s at onsets 0, 1, 10 and 11; signal 0 has 4 samples per record.
Opened discontinuous() {
    // The second signal is the annotation channel, and the callback gives each record its onset.
    edftest::Edf e;
    e.reserved = "EDF+D";
    e.num_records = "4";
    e.signals = {edftest::scaled_signal("A", "4"), edftest::annotation_signal()};
    const char* onsets[] = {"+0", "+1", "+10", "+11"};
    return open_bytes(
        edftest::numbered_file(e, 4, [&](std::size_t r) { return edftest::tal(onsets[r]); }));
}

}  // namespace

TEST(SignalProxy, ReadTimesFollowsTheRecordOnsetsAcrossGaps) {
    auto o = discontinuous();
    auto p = proxy(o.file, 0);
    std::vector<double> t(10);
    // Sample 3 is the last one of record 0 at 0.75 s. Samples 4 to 7 follow record 1's onset at 1
    // s, samples 8 to 11 start again at the onset of 10 s, and sample 12 opens record 3 at 11 s.
    ASSERT_TRUE(p.read_times(3, 13, t));
    EXPECT_EQ(t, (std::vector<double>{0.75, 1, 1.25, 1.5, 1.75, 10, 10.25, 10.5, 10.75, 11}));

    auto plain = open_bytes(edftest::numbered_file(two_signals(), 5));
    // Sample 2 falls at 2/3 s, and sample 3 opens record 1 at exactly 1 s.
    auto q = proxy(plain.file, 1);  // 3 per record: 1/3 s apart, no gaps
    std::vector<double> u(4);
    ASSERT_TRUE(q.read_times(2, 6, u));
    EXPECT_EQ(u, (std::vector<double>{0.0 + 2.0 / 3.0, 1, 1 + 1.0 / 3.0, 1 + 2.0 / 3.0}));
}

// Every range of every signal: one addition per sample gives exactly what onset + p / rate does.
TEST(SignalProxy, ReadTimesOverEveryRangeMatchesTheFormula) {
    auto o = discontinuous();
    auto p = proxy(o.file, 0);
    // ASSERT_EQ compares the doubles exactly, so read_times must produce the very same bits as
    // this formula, not just a close value.
    const double rate = p.header().sample_rate(o.file->header().record_duration);
    const std::uint64_t spr = p.samples_per_record();
    for (std::uint64_t a = 0; a <= p.num_samples(); ++a) {
        for (std::uint64_t b = a; b <= p.num_samples(); ++b) {
            std::vector<double> t(b - a);
            ASSERT_TRUE(p.read_times(a, b, t));
            for (std::uint64_t k = a; k < b; ++k)
                ASSERT_EQ(t[k - a],
                          o.file->record_onset(k / spr) + static_cast<double>(k % spr) / rate)
                    << a << ".." << b << " at " << k;
        }
    }
}

// Stepped reads give exactly what reading their samples one by one gives, for steps within a
// record, across records and backwards, in EDF and BDF.
TEST(SignalProxy, SteppedReadsMatchOneByOneReads) {
    for (bool bdf : {false, true}) {
        edftest::Edf e = two_signals();
        e.bdf = bdf;
        // 700 records of 9 samples give 6300 samples. Steps such as 2049, 5000 and -2050 skip
        // whole records, and in BDF the digital range is widened to 24 bits.
        e.num_records = "700";
        e.signals[0].samples = "9";
        if (bdf) {
            e.signals[0].dig_min = "-8388608";
            e.signals[0].dig_max = "8388607";
        }
        auto o = open_bytes(edftest::numbered_file(e, 700));
        auto p = proxy(o.file, 0);
        const std::int64_t n = static_cast<std::int64_t>(p.num_samples());
        struct Case {
            std::int64_t first, step, count;
        };
        // Step 2 from 0 covers every even sample, and n - 1 with step -1 reads the whole signal
        // backwards.
        for (Case c : std::vector<Case>{{0, 2, (n + 1) / 2},
                                        {5, 3, 1000},
                                        {1, 7, 800},
                                        {0, 9, 700},
                                        {4, 2049, 3},
                                        {0, 5000, 2},
                                        {n - 1, -1, n},
                                        {n - 1, -2, n / 2},
                                        {n - 3, -2050, 3},
                                        {17, -5, 4},
                                        {8, 2, 1}}) {
            SCOPED_TRACE(::testing::Message()
                         << bdf << " " << c.first << ":" << c.step << " x" << c.count);
            std::vector<double> got(static_cast<std::size_t>(c.count));
            ASSERT_TRUE(p.read_stepped(static_cast<std::uint64_t>(c.first), c.step, got));
            for (std::int64_t j = 0; j < c.count; ++j) {
                const auto k = static_cast<std::uint64_t>(c.first + j * c.step);
                ASSERT_EQ(got[static_cast<std::size_t>(j)], *p.get_physical(k)) << j;
            }
        }
        std::vector<double> three(3);
        // Reading from n - 2 with step 1 reaches sample n, and the error names that first bad
        // index. Going below zero from 1 with step -1 reports index 1.
        expect_error(p.read_stepped(static_cast<std::uint64_t>(n - 2), 1, three),
                     err::SampleOutOfRange{static_cast<std::uint64_t>(n), p.num_samples()});
        expect_error(p.read_stepped(1, -1, three), err::SampleOutOfRange{1, p.num_samples()});
    }
}

TEST(SignalProxy, SteppedReadsOfATruncatedFileFailAtTheFirstMissingRecord) {
    auto bytes = edftest::numbered_file(two_signals(), 5);
    const std::size_t header = 256 * 3, record = (4 + 3) * 2;
    bytes.resize(header + 3 * record + 5);
    auto o = open_bytes(bytes);
    auto p = proxy(o.file, 0);  // records 0..2 present: samples 0..11
    // Each stepped read fails at the first missing record it reaches, even when its first indices
    // lie in records that are present.
    std::vector<double> out(4);
    expect_error(p.read_stepped(5, 3, out), err::RecordOutOfRange{3, 5});    // 5 8 11 14
    expect_error(p.read_stepped(0, 5, out), err::RecordOutOfRange{3, 5});    // 0 5 10 15
    expect_error(p.read_stepped(1, 6, out), err::RecordOutOfRange{3, 5});    // 1 7 13 19: 13
    expect_error(p.read_stepped(19, -6, out), err::RecordOutOfRange{4, 5});  // 19 first
    std::vector<double> two(2);
    // Samples 11 and 0 both lie in records that are present, so a negative step that stays inside
    // them succeeds.
    ASSERT_TRUE(p.read_stepped(11, -11, two));
    EXPECT_EQ(two, (std::vector<double>{expected_physical(p, 11), expected_physical(p, 0)}));
}

TEST(SignalProxy, ReadAtOnADiscontinuousFileHonoursTheGaps) {
    auto o = discontinuous();
    // Times in the gap from 2 s to 10 s match no sample, and a window that starts in the gap
    // begins at the first sample after it.
    auto p = proxy(o.file, 0);
    struct Case {
        double start, end;
        std::uint64_t first, last;
    } cases[] = {
        {1.5, 10.5, 6, 10},  // the tail of record 1, then record 2 up to 10.5 s
        {2.5, 9.0, 0, 0},    // inside the gap
        {2.5, 10.25, 8, 9},  // starts in the gap: the first sample after it
        {10.0, 100.0, 8, 16},
    };
    for (const Case& c : cases) expect_read_at(p, c.start, c.end, c.first, c.last);
}

TEST(SignalProxy, ConcurrentCachedReadsAgree) {
    auto o = open_bytes(edftest::numbered_file(two_signals(), 5));
    // Four threads share one proxy with a capacity-2 cache. Their 3-sample windows move across
    // records, so lookups and evictions overlap. Every failed or wrong value counts in wrong, and
    // the cache ends full because more than two records were read.
    auto p = proxy(o.file, 0).with_cache(2);
    std::atomic<int> wrong{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 4; ++t)
        readers.emplace_back([&, t] {
            std::vector<double> x(20);
            for (int round = 0; round < 200; ++round) {
                std::uint64_t start = (round * 3 + t) % 17, end = start + 3;
                if (!p.read_physical(start, end, std::span(x).first(3))) wrong.fetch_add(1);
                for (std::uint64_t k = start; k < end; ++k)
                    if (x[k - start] != expected_physical(p, k)) wrong.fetch_add(1);
            }
        });
    for (auto& r : readers) r.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(p.cached_records(), 2u);
}

TEST(SaturatingU64, TruncatesAndSaturates) {
    // NaN and negative values give 0, fractions are cut toward zero, and overflow or infinity
    // gives the maximum. The literal 9007199254740993 is not representable as a double and rounds
    // to 9007199254740992.
    EXPECT_EQ(saturating_u64(kNaN), 0u);
    EXPECT_EQ(saturating_u64(-5.5), 0u);
    EXPECT_EQ(saturating_u64(-0.0), 0u);
    EXPECT_EQ(saturating_u64(7.99), 7u);
    EXPECT_EQ(saturating_u64(1e30), std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(saturating_u64(std::numeric_limits<double>::infinity()),
              std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(saturating_u64(9007199254740993.0), 9007199254740992u);
}
