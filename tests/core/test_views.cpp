// Signal groups and the two- and three-dimensional views over byte-built recordings whose every
// sample is known (signal_files.hpp).
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "fork_child.hpp"
#include "signal_files.hpp"
#include "velmora/facade/file.hpp"

using namespace velmora;
using edftest::digital_value;

namespace {

// Keeps the temporary file owned next to the opened EdfFile for as long as the test holds the
// pair.
struct Opened {
    std::unique_ptr<edftest::TempFile> temp;
    EdfFile file;
};

// Throws with the library's message when the open fails, so the test stops here.
Opened open_bytes(const edftest::ByteVec& bytes) {
    auto temp = std::make_unique<edftest::TempFile>(bytes);
    auto f = MappedFile::open(temp->path());
    if (!f) throw std::runtime_error("open failed: " + message(f.error()));
    return Opened{std::move(temp), EdfFile(*f)};
}

// Ordinary signals with the given samples per record (records of `duration` seconds), and an
// annotation channel when asked.
edftest::Edf recording(std::vector<std::string> samples, std::size_t records,
                       bool annotations = false, std::string duration = "1") {
    edftest::Edf e;
    // The reserved field is set to "EDF+C" only when an annotation channel is asked for.
    e.reserved = annotations ? "EDF+C" : "";
    e.num_records = std::to_string(records);
    e.record_duration = std::move(duration);
    // Drops the builder's default signals so that only the listed ones, named S0, S1, …, remain.
    // The annotation channel, when present, is appended last, so its index equals samples.size().
    e.signals.clear();
    for (std::size_t i = 0; i < samples.size(); ++i)
        e.signals.push_back(edftest::scaled_signal("S" + std::to_string(i), samples[i]));
    if (annotations) e.signals.push_back(edftest::annotation_signal());
    return e;
}

Opened open_recording(const edftest::Edf& e, std::size_t records) {
    // Record r's annotation channel holds a TAL of "+r", which places record r at r seconds.
    return open_bytes(edftest::numbered_file(
        e, records, [](std::size_t r) { return edftest::tal("+" + std::to_string(r)); }));
}

// Works out the expected value on its own: the known digital sample for (s, k) times the header
// gain plus offset. It reads 24-bit values when the layout has 3 bytes per sample.
double physical(const EdfFile& f, std::size_t s, std::uint64_t k) {
    const SignalHeader& h = f.header().signals[s];
    return static_cast<double>(digital_value(s, k, f.mapped()->layout().bytes_per_sample == 3)) *
               h.gain +
           h.offset;
}

// Gives the expected physical values of samples first through last − 1.
std::vector<double> physical_range(const EdfFile& f, std::size_t s, std::uint64_t first,
                                   std::uint64_t last) {
    std::vector<double> out;
    for (std::uint64_t k = first; k < last; ++k) out.push_back(physical(f, s, k));
    return out;
}

// Copies into a std::vector so EXPECT_EQ can compare against physical_range output.
std::vector<double> plain(const Samples<double>& v) {
    return {v.begin(), v.end()};
}

template <class T>
void expect_error(const Result<T>& r, const EdfError& want) {
    ASSERT_FALSE(r.has_value());
    // Comparing dumps means both the error kind and every field must match.
    EXPECT_EQ(dump(r.error()), dump(want));
}

// Throws when the index list is refused, so a fixture mistake fails the test at once.
SignalGroup group_of(const EdfFile& f, std::vector<std::size_t> indices) {
    auto g = f.signal_group(indices);
    if (!g) throw std::runtime_error("group failed: " + message(g.error()));
    return *g;
}

}  // namespace

// ---- signal groups -------------------------------------------------------------------------

TEST(SignalGroups, PartitionByExactRateInOrderOfFirstAppearance) {
    // Four ordinary signals plus an annotation channel at index 4. Grouping by rate in order of
    // first appearance gives 256 Hz {0, 2}, then 100 Hz {1}, then 1 Hz {3}. No group holds all
    // four ordinary signals, so covers_all_ordinary stays false.
    auto o = open_recording(recording({"256", "100", "256", "1"}, 3, true), 3);
    auto groups = o.file.signal_groups();
    ASSERT_EQ(groups.size(), 3u);
    struct Want {
        std::vector<std::size_t> indices;
        double rate;
        bool singleton;
    } want[] = {{{0, 2}, 256, false}, {{1}, 100, true}, {{3}, 1, true}};
    for (std::size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(groups[i].indices, want[i].indices);
        EXPECT_TRUE(groups[i].is_rectangular());
        EXPECT_EQ(groups[i].sample_rate, want[i].rate);
        // With 1-second records, samples per record equals the rate.
        EXPECT_EQ(groups[i].samples_per_record, static_cast<std::uint64_t>(want[i].rate));
        EXPECT_EQ(groups[i].min_samples, groups[i].max_samples);
        EXPECT_EQ(groups[i].is_singleton, want[i].singleton);
        EXPECT_FALSE(groups[i].covers_all_ordinary);
    }
}

TEST(SignalGroups, OneRateCoversAllOrdinarySignals) {
    struct Case {
        std::vector<std::string> samples;
        std::size_t members;
    } cases[] = {{{"64", "64", "64"}, 3}, {{"64"}, 1}};
    for (const Case& c : cases) {
        auto o = open_recording(recording(c.samples, 2, true), 2);
        auto groups = o.file.signal_groups();
        ASSERT_EQ(groups.size(), 1u);
        EXPECT_TRUE(groups[0].covers_all_ordinary);
        EXPECT_EQ(groups[0].indices.size(), c.members);
        EXPECT_EQ(groups[0].is_singleton, c.members == 1);
        // Two records of 64 samples give 128.
        EXPECT_EQ(groups[0].min_samples, 128u);
    }
    // Rates 0.5 Hz and 1 Hz (records of 2 s) are distinct keys.
    auto halves = open_recording(recording({"1", "2", "1"}, 2, false, "2"), 2);
    auto groups = halves.file.signal_groups();
    ASSERT_EQ(groups.size(), 2u);
    EXPECT_EQ(groups[0].sample_rate, 0.5);
    EXPECT_EQ(groups[1].sample_rate, 1.0);
}

TEST(SignalGroups, NoOrdinarySignalsGiveNoGroups) {
    edftest::Edf e;
    e.reserved = "EDF+C";
    e.signals = {edftest::annotation_signal()};
    // The only signal is an annotation channel, so there is nothing to group.
    auto o = open_recording(e, 1);
    EXPECT_TRUE(o.file.signal_groups().empty());
    // An annotation channel still classifies like any signal.
    auto g = group_of(o.file, {0});
    EXPECT_TRUE(g.is_rectangular());
    // The 16 comes from annotation_signal()'s default samples per record.
    EXPECT_EQ(g.samples_per_record, 16u);
}

TEST(SignalGroups, FromIndicesClassifiesAnyList) {
    // Ten records: 256 × 10 = 2560 and 100 × 10 = 1000. A repeated index, as in {2, 2}, stays
    // rectangular and is not a singleton. Mixing rates leaves sample_rate and samples_per_record
    // empty.
    auto o = open_recording(recording({"256", "100", "256"}, 10, true), 10);
    struct Case {
        std::vector<std::size_t> indices;
        bool rectangular;
        std::uint64_t min, max;
        bool singleton;
    } cases[] = {
        {{2, 0}, true, 2560, 2560, false},     {{2, 2}, true, 2560, 2560, false},
        {{0, 1}, false, 1000, 2560, false},    {{1}, true, 1000, 1000, true},
        {{1, 0, 1}, false, 1000, 2560, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.indices));
        auto g = group_of(o.file, c.indices);
        EXPECT_EQ(g.indices, c.indices);
        EXPECT_EQ(g.is_rectangular(), c.rectangular);
        EXPECT_EQ(g.sample_rate.has_value(), c.rectangular);
        EXPECT_EQ(g.samples_per_record.has_value(), c.rectangular);
        EXPECT_EQ(g.min_samples, c.min);
        EXPECT_EQ(g.max_samples, c.max);
        EXPECT_EQ(g.is_singleton, c.singleton);
        EXPECT_FALSE(g.covers_all_ordinary);
    }
    auto empty = o.file.signal_group({});
    ASSERT_FALSE(empty);
    EXPECT_EQ(message(empty.error()), "indices: signal group must contain at least one index");
    // Three ordinary signals plus the annotation channel make 4 signals. The error names index 4,
    // the first one out of range, not 9.
    expect_error(o.file.signal_group(std::vector<std::size_t>{0, 4, 9}),
                 err::SignalOutOfRange{4, 4});
}

TEST(SignalGroups, SameRateToleranceIsOfMagnitudesAndBelowAnyDeclarableDifference) {
    // Members share the record duration, so two rates differ by at least one sample per record:
    // one part in 99,999,999 at the most, which must still tell them apart. Equal rates stay one,
    // whatever the sign of the duration, and so do two rates of 0.
    struct Case {
        // The cases differ by one sample per record at about 1e8 samples, at durations of 1 s and
        // 1e-6 s, at a negative duration, and at rate 0.
        std::vector<std::string> samples;
        std::string duration;
        bool rectangular;
    } cases[] = {
        {{"99999999", "99999998"}, "1", false},
        {{"99999998", "99999999"}, "0.000001", false},
        {{"99999999", "99999999"}, "0.000001", true},
        {{"7", "7"}, "-1", true},
        {{"7", "8"}, "-1", false},
        {{"0", "0"}, "1", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.samples[0] + " and " + c.samples[1] + " per " + c.duration + " s");
        auto o = open_recording(recording(c.samples, 0, false, c.duration), 0);
        auto g = group_of(o.file, {0, 1});
        EXPECT_EQ(g.is_rectangular(), c.rectangular);
        // signal_groups keys on the exact rate, and agrees.
        EXPECT_EQ(o.file.signal_groups().size(), c.rectangular ? 1u : 2u);
    }
}

TEST(SignalGroups, DegenerateDurationsAndCounts) {
    // Duration 0: every rate is 0, so any members are one rectangular group.
    auto zero = open_recording(recording({"8", "4"}, 3, false, "0"), 3);
    // Duration 0 makes both rates 0, so the pair is rectangular. samples_per_record is 8 from
    // signal 0, min is 4 × 3 = 12 and max is 8 × 3 = 24.
    auto g = group_of(zero.file, {0, 1});
    EXPECT_TRUE(g.is_rectangular());
    EXPECT_EQ(g.sample_rate, 0.0);
    EXPECT_EQ(g.samples_per_record, 8u);
    EXPECT_EQ(g.min_samples, 12u);
    EXPECT_EQ(g.max_samples, 24u);
    // No records: every total is 0.
    auto none = open_recording(recording({"8", "4"}, 0), 0);
    auto n = group_of(none.file, {0, 1});
    EXPECT_EQ(n.min_samples, 0u);
    EXPECT_EQ(n.max_samples, 0u);
}

// ---- Proxy2D -------------------------------------------------------------------------------

namespace {

// 256 Hz and 100 Hz over 10 records of 1 s, and an annotation channel.
Opened mixed() {
    // Signal 0 at 256 Hz and signal 1 at 100 Hz, with the annotation channel at index 2.
    return open_recording(recording({"256", "100"}, 10, true), 10);
}

// The default {0, 1} mixes the two rates, so the group is not rectangular.
Proxy2D proxy2d(const EdfFile& f, PadMode pad, std::vector<std::size_t> indices = {0, 1}) {
    auto p = f.proxy_2d(group_of(f, indices), pad);
    if (!p) throw std::runtime_error("proxy failed: " + message(p.error()));
    return std::move(*p);
}

bool same(double a, double b) {
    // Lets NaN fill values compare equal to each other.
    return std::isnan(a) ? std::isnan(b) : a == b;
}

}  // namespace

TEST(Proxy2D, ShapeAndValidLengths) {
    auto o = mixed();
    auto p = proxy2d(o.file, PadMode::raise());
    EXPECT_EQ(p.num_channels(), 2u);
    // num_samples is the longest channel, 2560. Signal 1 has only 1000 valid samples.
    EXPECT_EQ(p.num_samples(), 2560u);
    EXPECT_EQ(p.valid_lengths(), (std::vector<std::uint64_t>{2560, 1000}));
    // A mixed-rate view has no single rate; a one-channel view reports its own.
    EXPECT_FALSE(p.sample_rate());
    EXPECT_EQ(proxy2d(o.file, PadMode::zero(), {0}).sample_rate(), 256.0);
}

TEST(Proxy2D, ReadsPastTheValidLengthFollowThePadMode) {
    auto o = mixed();
    // Sample 999 is signal 1's last valid sample, the value edge mode repeats.
    const double last = physical(o.file, 1, 999);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        PadMode pad;
        double fill;
    } cases[] = {{PadMode::nan(), nan},
                 {PadMode::zero(), 0.0},
                 {PadMode::fill(7.5), 7.5},
                 {PadMode::edge(), last}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pad.name());
        auto p = proxy2d(o.file, c.pad);
        EXPECT_EQ(*p.get(1, 999), last);
        // Even 2^40, far past any sample, returns the fill instead of an error.
        for (std::uint64_t sample : {1000ull, 2559ull, 1ull << 40})
            EXPECT_TRUE(same(*p.get(1, sample), c.fill));

        // Samples 900 to 1100 are all valid for signal 0. Signal 1 is valid for its first 100
        // (900–999) and padded for the other 100.
        auto window = p.read_physical(std::vector<std::size_t>{0, 1}, 900, 1100);
        ASSERT_TRUE(window);
        EXPECT_EQ(plain((*window)[0]), physical_range(o.file, 0, 900, 1100));
        const auto& row = (*window)[1];
        ASSERT_EQ(row.size(), 200u);
        EXPECT_EQ(std::vector<double>(row.begin(), row.begin() + 100),
                  physical_range(o.file, 1, 900, 1000));
        for (std::size_t i = 100; i < 200; ++i) EXPECT_TRUE(same(row[i], c.fill)) << i;

        // A window wholly past the valid length is all fill.
        auto past = p.read_physical(std::vector<std::size_t>{1}, 2000, 2010);
        ASSERT_TRUE(past);
        for (double v : (*past)[0]) EXPECT_TRUE(same(v, c.fill));

        // read_rows writes the same values in place.
        std::vector<double> rows(2 * 200, -1.0);
        ASSERT_TRUE(p.read_rows(std::vector<std::size_t>{0, 1}, 900, 1100, rows));
        for (std::size_t i = 0; i < 200; ++i) {
            EXPECT_EQ(rows[i], (*window)[0][i]);
            EXPECT_TRUE(same(rows[200 + i], row[i]));
        }
    }
}

TEST(Proxy2D, RaiseModeFailsPastTheValidLength) {
    auto o = mixed();
    auto p = proxy2d(o.file, PadMode::raise());
    // The error carries the requested sample and the channel's valid length.
    expect_error(p.get(1, 1000), err::SampleOutOfRange{1000, 1000});
    // For a window, the error names stop − 1, here 1099.
    expect_error(p.read_physical(std::vector<std::size_t>{0, 1}, 900, 1100),
                 err::SampleOutOfRange{1099, 1000});
    std::vector<double> rows(400);
    expect_error(p.read_rows(std::vector<std::size_t>{0, 1}, 900, 1100, rows),
                 err::SampleOutOfRange{1099, 1000});
    // An empty window only while stop is within the valid length.
    auto empty = p.read_physical(std::vector<std::size_t>{0, 1}, 500, 400);
    ASSERT_TRUE(empty);
    EXPECT_TRUE((*empty)[0].empty() && (*empty)[1].empty());
    // A reversed window fails once its stop, 1200, passes the valid length of 1000.
    expect_error(p.read_physical(std::vector<std::size_t>{1}, 1500, 1200),
                 err::SampleOutOfRange{1199, 1000});
    // A stop exactly at the valid length of 1000 succeeds in raise mode.
    auto ok = p.read_slice(0, 2, 0, 1000);
    ASSERT_TRUE(ok);
    EXPECT_EQ(plain((*ok)[1]), physical_range(o.file, 1, 0, 1000));
}

TEST(Proxy2D, ChannelsInRequestedOrderAndOutOfRange) {
    auto o = mixed();
    auto p = proxy2d(o.file, PadMode::zero());
    // Channels come back in request order, and a repeated channel gives identical rows.
    auto three = p.read_physical(std::vector<std::size_t>{1, 0, 1}, 0, 10);
    ASSERT_TRUE(three);
    ASSERT_EQ(three->size(), 3u);
    EXPECT_EQ((*three)[0], (*three)[2]);
    EXPECT_EQ(plain((*three)[0]), physical_range(o.file, 1, 0, 10));
    EXPECT_EQ(plain((*three)[1]), physical_range(o.file, 0, 0, 10));
    auto at = p.read_signals_at_sample(std::vector<std::size_t>{1, 0, 1}, 5);
    ASSERT_TRUE(at);
    EXPECT_EQ(plain(*at), (std::vector<double>{physical(o.file, 1, 5), physical(o.file, 0, 5),
                                               physical(o.file, 1, 5)}));
    // Channel indices are within the view: it has 2 channels, so index 2 is out of range.
    expect_error(p.get(2, 0), err::SignalOutOfRange{2, 2});
    expect_error(p.read_physical(std::vector<std::size_t>{0, 2}, 0, 10),
                 err::SignalOutOfRange{2, 2});
    expect_error(p.read_signals_at_sample(std::vector<std::size_t>{0, 3}, 0),
                 err::SignalOutOfRange{3, 2});
    // Reversed channel bounds give an empty result.
    EXPECT_TRUE(p.read_slice(1, 0, 0, 10)->empty());
}

TEST(Proxy2D, EdgeOfAChannelWithoutSamples) {
    // With no records the valid length is 0, so edge mode has no sample to repeat and fails. Zero
    // mode pads instead.
    auto o = open_recording(recording({"4"}, 0), 0);
    auto p = proxy2d(o.file, PadMode::edge(), {0});
    expect_error(p.get(0, 3), err::SampleOutOfRange{3, 0});
    expect_error(p.read_physical(std::vector<std::size_t>{0}, 0, 4), err::SampleOutOfRange{3, 0});
    auto zero = proxy2d(o.file, PadMode::zero(), {0});
    EXPECT_EQ(plain((*zero.read_physical(std::vector<std::size_t>{0}, 0, 3))[0]),
              (std::vector<double>{0, 0, 0}));
}

TEST(Proxy2D, ConstructionErrors) {
    auto o = mixed();
    // A default SignalGroup has no indices.
    SignalGroup empty;
    auto p = o.file.proxy_2d(empty, PadMode::raise());
    ASSERT_FALSE(p);
    EXPECT_EQ(message(p.error()), "group: Proxy2D requires a non-empty signal group");
    // A group of a file with more signals.
    auto wide = open_recording(recording({"1", "1", "1", "1", "1"}, 1), 1);
    // The group names index 4 of a five-signal file. `mixed` has 3 signals, so construction fails.
    expect_error(o.file.proxy_2d(group_of(wide.file, {0, 4}), PadMode::zero()),
                 err::SignalOutOfRange{4, 3});
}

TEST(Proxy2D, TruncatedFileFailsUnchanged) {
    // Records are (256 + 100) × 2 = 712 bytes after a 768-byte header. Keeping 9 whole records
    // plus 10 bytes leaves record 9 incomplete.
    auto bytes = edftest::numbered_file(recording({"256", "100"}, 10), 10, {});
    bytes.resize(256 * 3 + 9 * (356 * 2) + 10);
    auto o = open_bytes(bytes);
    auto p = proxy2d(o.file, PadMode::zero());
    // Samples 0–899 lie in records 0–8 for both channels (signal 1 ends exactly at 9 × 100).
    ASSERT_TRUE(p.read_physical(std::vector<std::size_t>{0, 1}, 0, 900));
    // Reading to 2560 needs record 9, and that error comes through unchanged rather than being
    // padded.
    expect_error(p.read_physical(std::vector<std::size_t>{0, 1}, 0, 2560),
                 err::RecordOutOfRange{9, 10});
}

// ---- Proxy3D -------------------------------------------------------------------------------

namespace {

// Signal 1 is an annotation channel; 2, 3, 4 hold `spr` samples per record, 5 a different rate.
edftest::Edf stride_recording(bool bdf, std::string spr, std::size_t records) {
    // Signal 1 is an annotation channel with `spr` samples, signals 2–4 are ordinary at `spr`, and
    // signal 5 has 3. Signal 3's lower physical minimum gives it its own offset. BDF files use the
    // full 24-bit digital range.
    edftest::Edf e;
    e.bdf = bdf;
    e.reserved = bdf ? "BDF+C" : "EDF+C";
    e.num_records = std::to_string(records);
    e.signals = {edftest::scaled_signal("A", spr), edftest::annotation_signal(spr),
                 edftest::scaled_signal("B", spr), edftest::scaled_signal("C", spr),
                 edftest::scaled_signal("D", spr), edftest::scaled_signal("E", "3")};
    e.signals[3].phys_min = "-3";  // a different offset
    if (bdf)
        for (auto& s : e.signals) s.dig_min = "-8388608", s.dig_max = "8388607";
    return e;
}

Proxy3D proxy3d(const EdfFile& f, std::vector<std::size_t> indices) {
    auto p = f.proxy_3d(group_of(f, indices));
    if (!p) throw std::runtime_error("proxy failed: " + message(p.error()));
    return std::move(*p);
}

}  // namespace

TEST(Proxy3D, BlocksAreRecordMajorAndDecodedInPlace) {
    auto o = open_recording(stride_recording(false, "4", 6), 6);
    // The group is signals 2, 3 and 4: 6 records × 3 channels × 4 samples.
    auto p = proxy3d(o.file, {2, 3, 4});
    EXPECT_EQ(p.num_records(), 6u);
    EXPECT_EQ(p.num_channels(), 3u);
    EXPECT_EQ(p.samples_per_record(), 4u);
    // Records [0, 2) and group channels [1, 3), which are signals 3 and 4. The block is laid out
    // record, then channel, then sample, as `want` is built.
    auto block = p.read_physical_block(0, 2, 1, 3);
    ASSERT_TRUE(block);
    std::vector<double> want;
    for (std::uint64_t r : {0, 1})
        for (std::size_t s : {3, 4})
            for (double v : physical_range(o.file, s, r * 4, r * 4 + 4)) want.push_back(v);
    EXPECT_EQ(plain(*block), want);
    // Duplicates and every channel.
    auto dup = proxy3d(o.file, {4, 2, 4});
    // Element (g, j, s) sits at (g × 3 + j) × 4 + s and reads group().indices[j], so signal 4
    // appears twice.
    auto all = dup.read_physical_block(3, 6, 0, 3);
    ASSERT_TRUE(all);
    ASSERT_EQ(all->size(), 3u * 3 * 4);
    for (std::uint64_t g = 0; g < 3; ++g)
        for (std::size_t j = 0; j < 3; ++j)
            for (std::uint64_t s = 0; s < 4; ++s)
                EXPECT_EQ((*all)[(g * 3 + j) * 4 + s],
                          physical(o.file, dup.group().indices[j], (3 + g) * 4 + s));
    // get takes (record, channel, sample): record 5, channel 2 (signal 4) and sample 3 give sample
    // 5 × 4 + 3 = 23.
    EXPECT_EQ(*p.get(5, 2, 3), physical(o.file, 4, 23));
}

TEST(Proxy3D, CoordinatesOutsideTheShape) {
    auto o = open_recording(stride_recording(false, "4", 6), 6);
    auto p = proxy3d(o.file, {2, 3, 4});
    // Empty or reversed record ranges give an empty block, not an error.
    for (auto [first, end] : {std::pair{3, 3}, std::pair{5, 2}}) {
        auto empty = p.read_physical_block(first, end, 0, 1);
        ASSERT_TRUE(empty);
        EXPECT_TRUE(empty->empty());
    }
    EXPECT_TRUE(p.read_physical_block(0, 6, 2, 1)->empty());
    // Record end 7 exceeds the 6 records, and the error names end − 1, here 6.
    expect_error(p.read_physical_block(0, 7, 0, 1), err::RecordOutOfRange{6, 6});
    expect_error(p.read_physical_block(0, 1, 0, 4), err::SignalOutOfRange{3, 3});
    expect_error(p.get(0, 3, 0), err::SignalOutOfRange{3, 3});
    expect_error(p.get(6, 0, 0), err::RecordOutOfRange{6, 6});
    expect_error(p.get(0, 0, 4), err::SampleOutOfRange{4, 4});
    // Checked in the order channel, record, sample.
    expect_error(p.get(9, 9, 9), err::SignalOutOfRange{9, 3});
    expect_error(p.get(9, 0, 9), err::RecordOutOfRange{9, 6});
}

TEST(Proxy3D, GroupsItRefuses) {
    auto o = open_recording(recording({"256", "100"}, 2), 2);
    // Rates 256 and 100 do not form a rectangular group.
    auto open = o.file.proxy_3d(group_of(o.file, {0, 1}));
    ASSERT_FALSE(open);
    EXPECT_EQ(message(open.error()),
              "group: Proxy3D requires a Rectangular signal group; use signal_groups() to pick a "
              "same-rate group, or build Proxy2D instead");
    // With records of 0 s every group is rectangular by rate, yet record r of a member with
    // other samples per record does not start at r * samples_per_record.
    auto zero = open_recording(recording({"8", "4"}, 3, false, "0"), 3);
    // Both rates are 0, but the samples per record are 8 and 4, so record offsets would differ.
    auto mixed_layout = zero.file.proxy_3d(group_of(zero.file, {0, 1}));
    ASSERT_FALSE(mixed_layout);
    EXPECT_EQ(message(mixed_layout.error()),
              "group: Proxy3D requires every channel to have the group's samples per record");
    // Signal 1 twice has a single samples-per-record value, so it is accepted.
    EXPECT_TRUE(zero.file.proxy_3d(group_of(zero.file, {1, 1})));
    // Indices beyond this file fail on reading.
    auto wide = open_recording(recording({"256", "256", "256", "256"}, 2), 2);
    // Construction accepts the group, but `o` has only 2 signals, so index 3 fails at read time
    // and no stride view is offered.
    auto foreign = o.file.proxy_3d(group_of(wide.file, {0, 3}));
    ASSERT_TRUE(foreign);
    expect_error(foreign->read_physical_block(0, 1, 0, 2), err::SignalOutOfRange{3, 2});
    EXPECT_FALSE(foreign->stride_info());
}

TEST(Proxy3D, StrideViewEqualsTheBlockAfterScaling) {
    // 256 samples × 2 bytes put consecutive signals 512 bytes apart within a record.
    auto o = open_recording(stride_recording(false, "256", 5), 5);
    auto p = proxy3d(o.file, {2, 3, 4});
    auto info = p.stride_info();
    ASSERT_TRUE(info);
    const auto& layout = o.file.mapped()->layout();
    EXPECT_EQ(info->channel_stride_bytes, 512u);
    EXPECT_EQ(info->sample_stride_bytes, 2u);
    EXPECT_EQ(info->record_stride_bytes, layout.record_bytes);
    // The view starts at signal 2's offset within the first record, after the header bytes.
    EXPECT_EQ(info->base_offset, o.file.header().header_bytes + layout.signal_offsets[2]);
    EXPECT_EQ(info->shape, (std::array<std::uint64_t, 3>{5, 3, 256}));

    auto block = p.read_physical_block(0, 5, 0, 3);
    ASSERT_TRUE(block);
    // Decodes every sample straight from the mapped bytes through the stride view. memcpy avoids
    // an unaligned int16 read. Each channel's own gain and offset are used, so signal 3's offset
    // is checked as well.
    const std::uint8_t* bytes = o.file.mapped()->data().data();
    for (std::uint64_t r = 0; r < 5; ++r)
        for (std::size_t c = 0; c < 3; ++c)
            for (std::uint64_t s = 0; s < 256; ++s) {
                std::int16_t raw = 0;
                std::memcpy(&raw,
                            bytes + info->base_offset + r * info->record_stride_bytes +
                                c * info->channel_stride_bytes + s * info->sample_stride_bytes,
                            2);
                const SignalHeader& h = o.file.header().signals[2 + c];
                ASSERT_EQ(static_cast<double>(raw) * h.gain + h.offset,
                          (*block)[(r * 3 + c) * 256 + s]);
            }
}

TEST(Proxy3D, GroupsWithoutAStrideView) {
    auto edf = open_recording(stride_recording(false, "256", 3), 3);
    auto bdf = open_recording(stride_recording(true, "256", 3), 3);
    // 24-bit BDF samples get no stride view.
    EXPECT_FALSE(proxy3d(bdf.file, {2, 3, 4}).stride_info());
    struct Case {
        std::vector<std::size_t> indices;
        bool view;
    } cases[] = {{{2, 3, 4}, true}, {{3}, true},     {{2, 4}, false},
                 {{4, 3}, false},   {{1, 2}, false}, {{3, 3}, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.indices));
        EXPECT_EQ(proxy3d(edf.file, c.indices).stride_info().has_value(), c.view);
    }
    // A file that holds fewer records than it declares: the view would reach past its end.
    auto bytes = edftest::numbered_file(stride_recording(false, "256", 3), 3, {});
    // Dropping the last byte leaves record 2 incomplete, so reading all 3 records fails on record
    // 2 while records 0 and 1 still read.
    bytes.resize(bytes.size() - 1);
    auto cut = open_bytes(bytes);
    auto p = proxy3d(cut.file, {2, 3, 4});
    EXPECT_FALSE(p.stride_info());
    expect_error(p.read_physical_block(0, 3, 0, 3), err::RecordOutOfRange{2, 3});
    EXPECT_TRUE(p.read_physical_block(0, 2, 0, 3));
}

// A file cut short while open: the views read through the fault guard, so the read fails
// instead of the process.
TEST(Views, AFileCutShortWhileOpenFailsTheRead) {
    // Skips the test under ThreadSanitizer, as the other fault tests in this suite do.
    SKIP_SIGBUS_UNDER_TSAN();
    // Each record holds two signals of 4096 two-byte samples, 16384 bytes in all, after a 768-byte
    // header.
    auto e = recording({"4096", "4096"}, 8);
    auto temp = std::make_unique<edftest::TempFile>(edftest::numbered_file(e, 8, {}));
    auto opened = MappedFile::open(temp->path());
    ASSERT_TRUE(opened);
    EdfFile file(*opened);
    auto p3 = proxy3d(file, {0, 1});
    auto p2 = proxy2d(file, PadMode::zero(), {0, 1});
    // The first read succeeds while the whole file is present.
    ASSERT_TRUE(p3.read_physical_block(0, 8, 0, 2));
    // Cuts the file to the header plus records 0 and 1.
    ASSERT_EQ(::truncate(temp->path().c_str(), 256 * 3 + 2 * 16384), 0);
    auto block = p3.read_physical_block(0, 8, 0, 2);
    auto window = p2.read_physical(std::vector<std::size_t>{0, 1}, 0, 8 * 4096);
    ASSERT_FALSE(block);
    ASSERT_FALSE(window);
    for (const EdfError& e : {block.error(), window.error()}) {
        ASSERT_TRUE(std::holds_alternative<err::MmapFailed>(e)) << dump(e);
        EXPECT_EQ(message(e), "failed to create memory map: " + temp->path());
    }
    // Record 1, channel 1, sample 5 lies in the part kept, so it still reads as signal 1's sample
    // 4096 + 5.
    EXPECT_EQ(*p3.get(1, 1, 5), physical(file, 1, 4096 + 5));
}
