/*
 * Checks EdfFile::read_page and read_page_digital, which read a window in seconds from a list of
 * signals and return one vector per requested index, in request order. Test files come from
 * numbered_file, so the expected samples are recomputed with digital_value by sample index;
 * physical values are the digital value times gain plus offset. A window maps to samples either
 * flatly through the record duration or, with use_time, through the record onsets. The tests cover
 * empty and clamped windows, repeated and invalid indices, truncated files, the annotation
 * channel, gaps in EDF+D and a zero record duration.
 */
#include <gtest/gtest.h>

#include <limits>
#include <vector>

#include "signal_files.hpp"
#include "velmora/facade/file.hpp"

using namespace velmora;
using edftest::digital_value;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

struct Opened {
    // The TempFile is kept beside the EdfFile so its file stays in place for the whole test.
    std::unique_ptr<edftest::TempFile> temp;
    EdfFile file;
};

Opened open_bytes(const edftest::ByteVec& bytes) {
    auto temp = std::make_unique<edftest::TempFile>(bytes);
    auto f = MappedFile::open(temp->path());
    if (!f) throw std::runtime_error("open failed: " + message(f.error()));
    return Opened{std::move(temp), EdfFile(*f)};
}

// 256 Hz, 100 Hz and an annotation channel; 12 records of 1 s.
edftest::Edf mixed_rates() {
    edftest::Edf e;
    e.reserved = "EDF+C";
    e.num_records = "12";
    e.signals = {edftest::scaled_signal("Fast", "256"), edftest::scaled_signal("Slow", "100"),
                 edftest::annotation_signal()};
    return e;
}

// One time-keeping TAL per record, with onset r seconds for record r.
std::string keeping_tal(std::size_t r) {
    return edftest::tal("+" + std::to_string(r));
}

Samples<std::int32_t> digital_range(std::size_t s, std::uint64_t first, std::uint64_t last) {
    Samples<std::int32_t> out;
    // The range is half-open: samples first up to but not including last.
    for (std::uint64_t k = first; k < last; ++k) out.push_back(digital_value(s, k, false));
    return out;
}

Samples<double> physical_range(const EdfFile& f, std::size_t s, std::uint64_t first,
                               std::uint64_t last) {
    const SignalHeader& h = f.header().signals[s];
    Samples<double> out;
    for (std::uint64_t k = first; k < last; ++k)
        out.push_back(static_cast<double>(digital_value(s, k, false)) * h.gain + h.offset);
    return out;
}

template <class T>
void expect_error(const Result<T>& r, const EdfError& want) {
    ASSERT_FALSE(r.has_value());
    // Comparing dumps checks the error's kind and every field, not just its message.
    EXPECT_EQ(dump(r.error()), dump(want));
}

}  // namespace

TEST(ReadPage, MixedRatesInRequestedOrder) {
    auto o = open_bytes(edftest::numbered_file(mixed_rates(), 12, keeping_tal));
    for (bool use_time : {false, true}) {
        SCOPED_TRACE(use_time);
        std::vector<std::size_t> order{1, 0};
        // 2 to 12 s is samples 200 to 1200 at 100 Hz and 512 to 3072 at 256 Hz. The results come
        // back in the order {1, 0}. Onsets match the nominal ones, so both modes agree.
        auto page = o.file.read_page(2.0, 12.0, order, use_time);
        ASSERT_TRUE(page);
        ASSERT_EQ(page->size(), 2u);
        EXPECT_EQ((*page)[0], physical_range(o.file, 1, 200, 1200));
        EXPECT_EQ((*page)[1], physical_range(o.file, 0, 512, 3072));

        std::vector<std::size_t> both{0, 1};
        // 0.5 × 256 = 128 and 10.5 × 256 = 2688; at 100 Hz the same window is 50 to 1050.
        auto digital = o.file.read_page_digital(0.5, 10.5, both, use_time);
        ASSERT_TRUE(digital);
        EXPECT_EQ((*digital)[0], digital_range(0, 128, 2688));
        EXPECT_EQ((*digital)[1], digital_range(1, 50, 1050));
    }
}

TEST(ReadPage, WindowsOutsideTheRecordingGiveEmptyVectors) {
    auto o = open_bytes(edftest::numbered_file(mixed_rates(), 12, keeping_tal));
    std::vector<std::size_t> both{0, 1};
    struct Case {
        double start, end;
    } cases[] = {{12.0, 20.0}, {100.0, 200.0}, {5.0, 3.0}, {4.0, 4.0}, {-5.0, 0.0}, {kNaN, kNaN}};
    for (const Case& c : cases) {
        for (bool use_time : {false, true}) {
            SCOPED_TRACE(testing::Message() << c.start << ".." << c.end << " time " << use_time);
            auto page = o.file.read_page(c.start, c.end, both, use_time);
            ASSERT_TRUE(page);
            ASSERT_EQ(page->size(), 2u);
            EXPECT_TRUE((*page)[0].empty());
            EXPECT_TRUE((*page)[1].empty());
        }
    }
    // An end beyond the recording is clamped.
    auto tail = o.file.read_page_digital(11.0, 1e9, both, false);
    ASSERT_TRUE(tail);
    // The end is clamped to 12 s: 11 s × 256 = 2816 up to 3072, and 1100 up to 1200 at 100 Hz.
    EXPECT_EQ((*tail)[0], digital_range(0, 2816, 3072));
    EXPECT_EQ((*tail)[1], digital_range(1, 1100, 1200));
    const double inf = std::numeric_limits<double>::infinity();
    auto everything = o.file.read_page_digital(-inf, inf, both, false);
    ASSERT_TRUE(everything);
    EXPECT_EQ((*everything)[0], digital_range(0, 0, 3072));
    EXPECT_EQ((*everything)[1], digital_range(1, 0, 1200));
}

TEST(ReadPage, RepeatedAndEmptyIndexLists) {
    auto o = open_bytes(edftest::numbered_file(mixed_rates(), 12, keeping_tal));
    std::vector<std::size_t> twice{1, 0, 1};
    auto page = o.file.read_page(0.0, 3.0, twice, false);
    ASSERT_TRUE(page);
    ASSERT_EQ(page->size(), 3u);
    // A repeated index fills each of its slots with the same samples; 0 to 3 s at 100 Hz is 300
    // samples.
    EXPECT_EQ((*page)[0], (*page)[2]);
    EXPECT_EQ((*page)[0], physical_range(o.file, 1, 0, 300));
    auto none = o.file.read_page(0.0, 3.0, {}, false);
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
}

TEST(ReadPage, AnInvalidIndexReturnsNothing) {
    auto o = open_bytes(edftest::numbered_file(mixed_rates(), 12, keeping_tal));
    struct Case {
        std::vector<std::size_t> indices;
        std::uint64_t bad;
    } cases[] = {{{0, 1, 3}, 3}, {{3, 0}, 3}, {{0, 99, 1}, 99}};
    for (const Case& c : cases) {
        for (bool use_time : {false, true}) {
            SCOPED_TRACE(testing::Message() << c.bad << " time " << use_time);
            expect_error(o.file.read_page(0.0, 10.0, c.indices, use_time),
                         err::SignalOutOfRange{c.bad, 3});
            expect_error(o.file.read_page_digital(0.0, 10.0, c.indices, use_time),
                         err::SignalOutOfRange{c.bad, 3});
        }
    }
}

TEST(ReadPage, TruncatedFileFailsWithoutAPartialPage) {
    auto bytes = edftest::numbered_file(mixed_rates(), 12, keeping_tal);
    // The header is 256 × (1 + 3) = 1024 bytes and a record is (256 + 100 + 16) × 2 = 744 bytes.
    // Nine whole records and 100 bytes of the tenth are kept.
    const std::size_t header = 256 * 4, record = (256 + 100 + 16) * 2;
    bytes.resize(header + 9 * record + 100);
    auto o = open_bytes(bytes);
    std::vector<std::size_t> both{0, 1};
    auto head = o.file.read_page(0.0, 9.0, both, false);
    ASSERT_TRUE(head);
    EXPECT_EQ((*head)[1], physical_range(o.file, 1, 0, 900));
    // Reaching record 9 fails the whole call with RecordOutOfRange{9, 12} rather than returning
    // the readable part.
    expect_error(o.file.read_page(0.0, 12.0, both, false), err::RecordOutOfRange{9, 12});
    // 8.5 to 9.5 s spans record 8, which is whole, and record 9, which is cut off.
    expect_error(o.file.read_page_digital(8.5, 9.5, both, false), err::RecordOutOfRange{9, 12});
}

// An annotation channel is read as samples of the file's width.
TEST(ReadPage, AnnotationChannelReadsLikeAnySignal) {
    auto o = open_bytes(edftest::numbered_file(mixed_rates(), 12, keeping_tal));
    std::vector<std::size_t> annotation{2};
    // 3 to 4 s is record 3, whose annotation channel holds 16 samples, 32 bytes of TAL text.
    auto page = o.file.read_page_digital(3.0, 4.0, annotation, false);
    ASSERT_TRUE(page);
    edftest::ByteVec raw;
    edftest::put_annotation_bytes(raw, keeping_tal(3), 32);
    Samples<std::int32_t> expected;
    for (std::size_t i = 0; i < 32; i += 2)
        expected.push_back(static_cast<std::int16_t>(raw[i] | (raw[i + 1] << 8)));
    EXPECT_EQ((*page)[0], expected);
    auto physical = o.file.read_page(3.0, 4.0, annotation, false);
    const SignalHeader& h = o.file.header().signals[2];
    ASSERT_EQ((*physical)[0].size(), 16u);
    for (std::size_t i = 0; i < 16; ++i)
        EXPECT_EQ((*physical)[0][i], static_cast<double>(expected[i]) * h.gain + h.offset);
}

// EDF+D, records of 1 s at onsets 0, 1, 10 and 11, 4 samples per record.
TEST(ReadPage, UseTimeFollowsTheGapsOfADiscontinuousFile) {
    edftest::Edf e;
    e.reserved = "EDF+D";
    e.num_records = "4";
    e.signals = {edftest::scaled_signal("A", "4"), edftest::annotation_signal()};
    const char* onsets[] = {"+0", "+1", "+10", "+11"};
    auto o = open_bytes(
        edftest::numbered_file(e, 4, [&](std::size_t r) { return edftest::tal(onsets[r]); }));
    std::vector<std::size_t> a{0};
    struct Case {
        double start, end;
        bool use_time;
        std::uint64_t first, last;
    } cases[] = {
        {10.0, 11.0, false, 0, 0},  // flat: 10 s is sample 40, past the 16 samples
        {10.0, 11.0, true, 8, 12},  // record 2 starts at 10 s
        {1.5, 10.5, false, 6, 16},  //
        {1.5, 10.5, true, 6, 10},   //
        {2.5, 9.0, true, 0, 0},     // inside the gap
        {2.0, 3.0, false, 8, 12},   // flat indexing ignores the gap
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.start << ".." << c.end << " time " << c.use_time);
        auto page = o.file.read_page_digital(c.start, c.end, a, c.use_time);
        ASSERT_TRUE(page);
        EXPECT_EQ((*page)[0], digital_range(0, c.first, c.last));
    }
}

// Many signals: every task's result lands in its own slot.
TEST(ReadPage, ManySignalsKeepTheirOrder) {
    edftest::Edf e;
    e.num_records = "6";
    e.signals.clear();
    for (int s = 0; s < 40; ++s)
        e.signals.push_back(edftest::scaled_signal("S" + std::to_string(s), std::to_string(5 + s)));
    auto o = open_bytes(edftest::numbered_file(e, 6));
    std::vector<std::size_t> indices;
    // The indices run in reverse, 39 down to 0, so the order of the slots differs from the order
    // of the signals.
    for (std::size_t s = 40; s-- > 0;) indices.push_back(s);
    auto page = o.file.read_page_digital(1.0, 5.5, indices, false);
    ASSERT_TRUE(page);
    ASSERT_EQ(page->size(), 40u);
    for (std::size_t i = 0; i < 40; ++i) {
        const std::size_t s = indices[i];
        const std::uint64_t spr = 5 + s;
        // Signal s has 5 + s samples per record, so 1 to 5.5 s is spr up to 5.5 × spr truncated.
        // For s = 0 that is 5 to 27.
        EXPECT_EQ((*page)[i], digital_range(s, spr, static_cast<std::uint64_t>(5.5 * spr))) << s;
    }
}

TEST(ReadPage, ZeroRecordDurationGivesEmptyFlatWindows) {
    auto e = mixed_rates();
    // Dropping the annotation channel and the EDF+C marker leaves a plain EDF file whose records
    // last 0 s.
    e.reserved = "";
    e.signals.pop_back();
    e.record_duration = "0";
    auto o = open_bytes(edftest::numbered_file(e, 12));
    std::vector<std::size_t> both{0, 1};
    auto page = o.file.read_page(0.0, 100.0, both, false);
    ASSERT_TRUE(page);
    EXPECT_TRUE((*page)[0].empty());
    EXPECT_TRUE((*page)[1].empty());
}
