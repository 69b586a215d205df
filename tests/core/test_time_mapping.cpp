/*
 * Checks how a mapped file turns record numbers and times in seconds into onsets and half-open
 * sample ranges [first, last). Each test builds a recording as bytes with the edftest helpers and
 * opens it through a temporary file. record_onset gives a record's start in seconds, and
 * sample_range_for_time gives the samples of one signal that fall in a time interval. Ranges are
 * clamped to the samples the file holds. An empty or impossible interval, or one that lands inside
 * a gap, gives {0, 0}.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "edf_builder.hpp"
#include "velmora/reading/mapped_file.hpp"

using namespace velmora;
using edftest::tal;
using Range = std::pair<std::uint64_t, std::uint64_t>;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Throws with the library's message when the open fails, so a bad fixture stops the test here
// instead of reaching a dereference of an empty result.
FileRef open_bytes(const edftest::ByteVec& bytes) {
    edftest::TempFile f(bytes);
    auto file = MappedFile::open(f.path());
    if (!file) throw std::runtime_error(message(file.error()));
    return *file;
}

// Plain EDF, 1-second records, signals of 256 and 100 samples per record.
FileRef plain_file(std::size_t records, std::string duration = "1") {
    edftest::Edf e;
    e.num_records = std::to_string(records);
    e.record_duration = std::move(duration);
    e.signals = {edftest::Sig{.samples = "256"}, edftest::Sig{.samples = "100"}};
    // The content callback returns an empty string for every (record, signal) pair, so no record
    // gets set annotation text.
    return open_bytes(edftest::file_bytes(e, records, [](auto, auto) { return std::string(); }));
}

// 1-second records with signals of 100 and 50 samples and an annotation channel; record r's
// channel holds channel[r]. A `declared` count above the records written makes a cut file.
FileRef annotated_file(const std::vector<std::string>& channel, std::string reserved,
                       std::size_t declared = 0) {
    edftest::Edf e;
    e.reserved = std::move(reserved);
    // A `declared` of 0 means the header's record count matches the records written; for example,
    // two channel entries with declared 4 give a header that claims 4 records over 2 written.
    e.num_records = std::to_string(declared ? declared : channel.size());
    e.signals = {edftest::Sig{.samples = "100"}, edftest::Sig{.samples = "50"},
                 edftest::Sig{.label = "EDF Annotations", .samples = "15"}};
    return open_bytes(edftest::file_bytes(e, channel.size(), [&](std::size_t r, std::size_t s) {
        // Only signal 2, the annotation channel, takes per-record content from `channel`.
        return s == 2 ? channel[r] : std::string();
    }));
}

// Gives one time-keeping TAL per onset, in order, so {"+0", "+1"} puts record 0 at 0 s and record
// 1 at 1 s.
std::vector<std::string> time_keeping(std::initializer_list<const char*> onsets) {
    std::vector<std::string> out;
    for (const char* o : onsets) out.push_back(tal(o));
    return out;
}

struct Case {
    std::size_t signal;
    double start, end;
    Range range;
};

// Streams the signal and interval on a mismatch, so a failing case in a long table can be told
// apart.
void expect_ranges(const FileRef& file, std::initializer_list<Case> cases) {
    for (const Case& c : cases) {
        EXPECT_EQ(file->sample_range_for_time(c.signal, c.start, c.end), c.range)
            << "signal " << c.signal << " [" << c.start << ", " << c.end << ")";
    }
}

}  // namespace

TEST(RecordOnset, NominalUnlessDiscontinuous) {
    FileRef plain = plain_file(4, "0.5");
    // Nominal onset is record × duration: record 3 × 0.5 s = 1.5, and record 1000 gives 500
    // although only 4 records exist.
    EXPECT_EQ(plain->record_onset(3), 1.5);
    EXPECT_EQ(plain->record_onset(1000), 500);

    // A continuous file reports nominal onsets even where its clock differs slightly.
    FileRef continuous = annotated_file(time_keeping({"+0", "+1.0004", "+2"}), "EDF+C");
    EXPECT_EQ(continuous->record_onset(1), 1);

    FileRef gaps = annotated_file(time_keeping({"+0", "+1", "+10", "+11"}), "EDF+D");
    // Records 4 and 5 lie past the four written, so they fall back to nominal r × 1 s, not to a
    // continuation from 11.
    const double expected[] = {0, 1, 10, 11, 4, 5};
    for (std::uint64_t r = 0; r < 6; ++r) EXPECT_EQ(gaps->record_onset(r), expected[r]) << r;

    // Records the truncated scan never reached get nominal onsets.
    FileRef cut = annotated_file(time_keeping({"+0", "+5"}), "EDF+D", 4);
    EXPECT_EQ(cut->record_onset(1), 5);
    // Record 1 was scanned at +5, while record 3 was never reached and gets 3 × 1 s.
    EXPECT_EQ(cut->record_onset(3), 3);
}

TEST(SampleRange, PlainFile) {
    FileRef file = plain_file(4);
    // 256 samples per second: 1.0001 s × 256 = 256.03, rounded up to 257. −5 clamps to 0, and 3.5
    // s × 256 = 896 runs to the total of 4 × 256 = 1024. A NaN start acts as 0, and a NaN end
    // gives an empty range.
    expect_ranges(file, {
                            {0, 1.0, 2.0, {256, 512}},
                            {0, 1.0001, 2.0, {257, 512}},
                            {0, -5, 0.5, {0, 128}},
                            {0, 0, 3.0 / 256, {0, 3}},  // an end on a sample excludes it
                            {0, 3.5, 100, {896, 1024}},
                            {0, 100, 200, {1024, 1024}},  // past the end
                            {0, 2, 2, {0, 0}},
                            {0, 3, 1, {0, 0}},
                            {0, kNaN, 1, {0, 256}},
                            {0, 0, kNaN, {0, 0}},
                            {0, -kInf, 0.5, {0, 128}},
                            {0, 0, kInf, {0, 1024}},
                            {1, 1.0, 2.0, {100, 200}},
                            {1, 0.5, 0.515, {50, 52}},
                        });
}

TEST(SampleRange, DiscontinuousFileFollowsTheOnsets) {
    FileRef file = annotated_file(time_keeping({"+0", "+1", "+10", "+11"}), "EDF+D");
    // At 100 samples per record, 1.5 s is record 1 at sample 50, giving 150, and 10.5 s is record
    // 2 (onset 10) at 50, giving 250. A start of 2.5 s falls in the gap after record 1, so it
    // begins at record 2's first sample, 200.
    expect_ranges(file, {
                            {0, 1.5, 10.5, {150, 250}},
                            {0, 2.5, 9.0, {0, 0}},  // inside the gap
                            {0, 2.5, 10.25, {200, 225}},
                            {0, 0.5, 1.5, {50, 150}},
                            {0, 0, 100, {0, 400}},
                            {0, 11.5, 50, {350, 400}},
                            {0, 12, 13, {400, 400}},
                            {1, 1.5, 10.5, {75, 125}},
                        });
}

TEST(SampleRange, CalculatedOnsetKeepsRecordsInOrder) {
    // The first record starts at +10; record 2 has no time-keeping TAL and sits at 2 s.
    FileRef file = annotated_file({tal("+10"), tal("+11"), tal("+12", {"x"}), tal("+13")}, "EDF+D");
    EXPECT_EQ(file->record_onset(2), 2);
    // The ranges map as if record 1 starts at 1 s and record 2 at 2 s: 1.5 → 150, 2.5 → 250, 3.5 →
    // 350.
    expect_ranges(file, {{0, 1.5, 2.5, {150, 250}}, {0, 2.5, 3.5, {250, 350}}});
}

TEST(SampleRange, DegenerateFiles) {
    edftest::Edf empty;
    empty.num_records = "0";
    empty.signals = {edftest::Sig{.samples = "100"}};
    // A header with zero records holds no samples, so any interval gives {0, 0}.
    expect_ranges(open_bytes(edftest::header(empty)), {{0, 0, 10, {0, 0}}});

    // The scan stopped at record 0: times convert by the nominal rate, held to the total.
    edftest::Edf e;
    e.reserved = "EDF+D";
    e.num_records = "3";
    e.signals = {edftest::Sig{.samples = "100"},
                 edftest::Sig{.label = "EDF Annotations", .samples = "15"}};
    edftest::ByteVec bytes = edftest::header(e);
    edftest::put_annotation_bytes(bytes, "", 100);
    FileRef cut = open_bytes(bytes);
    ASSERT_TRUE(
        cut->with_annotations([](const AnnotationIndex& i) { return i.record_onsets.empty(); }));
    // With no onsets, times scale by 100 Hz: 2.5 s gives 250, and the end is held to 3 × 100 =
    // 300. A start of 5 s is already past that total, so the range is {300, 300}.
    expect_ranges(cut, {{0, 1, 2, {100, 200}}, {0, 2.5, 50, {250, 300}}, {0, 5, 6, {300, 300}}});
}
