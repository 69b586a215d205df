/*
 * Tests the TAL decoder and the annotation scan that builds an AnnotationIndex for EDF and BDF
 * files. Most scan tests describe each record's annotation channel as a string and let annotated()
 * put it into an EDF+ file. open_bytes() then maps that file, and index_of() copies the index out
 * of with_annotations(). The decoder tests call read_until and decode_tals on raw bytes. The scan
 * tests check record onsets, rebasing, time-keeping fallbacks, continuity warnings, truncation,
 * the warning cap and progress counts.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <limits>
#include <random>

#include "edf_builder.hpp"
#include "velmora/reading/annotation.hpp"
#include "velmora/reading/mapped_file.hpp"

using namespace velmora;
using edftest::tal;

namespace {

Bytes bytes_of(std::string_view s) {
    return as_bytes(s);
}

// Gathers both outputs of decode_tals, which appends entries and warnings to the two vectors it is
// given.
struct Decoded {
    std::vector<TalEntry> entries;
    std::vector<std::string> warnings;
};

// The record number only shows up in warning texts ("at record 4"), so tests pass one to check
// that it is carried through.
Decoded decode(std::string_view channel, std::uint64_t record = 0) {
    Decoded d;
    decode_tals(bytes_of(channel), record, d.entries, d.warnings);
    return d;
}

// An empty duration means either that the TAL had no duration field or that the field failed
// validation; DurationValidationKeepsTheTal relies on the second.
struct Expected {
    double onset;
    std::optional<double> duration;
    std::string text;
};

// ASSERT_EQ on the sizes returns from this helper only, so a count mismatch skips the per-entry
// checks but not the rest of the caller. Onsets are compared exactly, as doubles.
void expect_entries(const std::vector<TalEntry>& got, const std::vector<Expected>& want) {
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(got[i].onset, want[i].onset) << "entry " << i;
        EXPECT_EQ(got[i].duration, want[i].duration) << "entry " << i;
        EXPECT_EQ(got[i].text, want[i].text) << "entry " << i;
    }
}

// An EDF+ file of one ordinary 4-sample signal and one annotation channel whose record r holds
// channel[r].
edftest::ByteVec annotated(const std::vector<std::string>& channel, std::string reserved = "EDF+C",
                           std::string duration = "1", std::size_t annotation_samples = 30) {
    edftest::Edf e;
    e.reserved = std::move(reserved);
    e.record_duration = std::move(duration);
    e.num_records = std::to_string(channel.size());
    // In EDF each sample is 2 bytes, so the default 30 annotation samples give a 60-byte channel
    // and the 4-sample ordinary signal gives 8 bytes per record; TruncatedFileStopsAtTheCutRecord
    // depends on these sizes.
    e.signals = {
        edftest::Sig{.samples = "4"},
        edftest::Sig{.label = "EDF Annotations", .samples = std::to_string(annotation_samples)}};
    // Only signal 1 takes bytes from channel, and channel.size() sets both the declared record
    // count and the number of records written.
    return edftest::file_bytes(e, channel.size(), [&](std::size_t r, std::size_t s) {
        return s == 1 ? channel[r] : std::string();
    });
}

// A failed open becomes a std::runtime_error carrying the error message, so a test whose bytes
// cannot be opened fails with that text.
FileRef open_bytes(const edftest::ByteVec& bytes) {
    edftest::TempFile f(bytes);
    auto file = MappedFile::open(f.path());
    if (!file) throw std::runtime_error(message(file.error()));
    return *file;  // the map outlives the unlinked file
}

// The lambda returns by value, so the caller gets its own copy of the index, not a reference into
// the file.
AnnotationIndex index_of(const FileRef& file) {
    return file->with_annotations([](const AnnotationIndex& i) { return i; });
}

// The FileRef returned by open_bytes is a temporary that lasts only for this expression, so
// index_of must copy the index out before returning.
AnnotationIndex scan(const std::vector<std::string>& channel, std::string reserved = "EDF+C",
                     std::string duration = "1") {
    return index_of(open_bytes(annotated(channel, std::move(reserved), std::move(duration))));
}

// Only texts, in index order, which is onset order with ties kept in scan order.
std::vector<std::string> texts(const AnnotationIndex& index) {
    std::vector<std::string> out;
    for (const auto& a : index.annotations) out.push_back(a.text);
    return out;
}

using Strings = std::vector<std::string>;
using Doubles = std::vector<double>;

}  // namespace

// ---- read_until -----------------------------------------------------------

TEST(ReadUntil, StopsAtEitherDelimiterAndMovesPastIt) {
    // pos_after lies one past the delimiter that ended the text, or at the end when no delimiter
    // is found; a pos at or past the end gives empty text and stays put. For example, "+1\x14rest"
    // read from 0 gives "+1", and pos becomes 3: two text bytes plus the delimiter.
    struct Case {
        std::string bytes;
        std::size_t pos;
        std::uint8_t d1, d2;
        std::string text;
        std::size_t pos_after;
    };
    const Case cases[] = {
        {"+1\x14rest", 0, 0x14, 0x15, "+1", 3},
        {"+1\x15"
         "2\x14",
         0, 0x14, 0x15, "+1", 3},
        {"ab\x14"
         "cd",
         3, 0x14, 0x14, "cd", 5},              // no delimiter: to the end
        {" a \x14", 0, 0x14, 0x14, " a ", 4},  // not trimmed
        {"\x14x", 0, 0x14, 0x14, "", 1},       // empty text
        {"a\xff"
         "b\x14",
         0, 0x14, 0x14,
         "a\xEF\xBF\xBD"
         "b",
         4},                            // lossy UTF-8
        {"abc", 3, 0x14, 0x14, "", 3},  // at the end
        {"abc", 7, 0x14, 0x14, "", 7},  // past the end
    };
    for (const Case& c : cases) {
        std::size_t pos = c.pos;
        EXPECT_EQ(read_until(bytes_of(c.bytes), pos, c.d1, c.d2), c.text) << c.bytes;
        EXPECT_EQ(pos, c.pos_after) << c.bytes;
    }
}

// ---- TAL decoding -----------------------------------------------------------

TEST(DecodeTals, ExamplesOfTheFormat) {
    struct Case {
        std::string bytes;
        std::vector<Expected> entries;
        Strings warnings;
    };
    // Explicit lengths keep the embedded 0x00 bytes that a literal would end at. Here 0x15
    // separates onset from duration, 0x14 ends the onset or duration and each text, and 0x00 ends
    // a TAL. Two 0x14 in a row give an entry with empty text, so "+1\x14A\x14\x14B\x14" yields
    // three entries at onset 1. An empty duration keeps the entry with no duration and adds a
    // warning. An onset without a sign drops the whole TAL.
    const Case cases[] = {
        {std::string("+0\x14\x14\0", 5), {{0, {}, ""}}, {}},
        {std::string("+0\x14\x14Start\x14\0", 11), {{0, {}, ""}, {0, {}, "Start"}}, {}},
        {std::string("+3.5\x15"
                     "2\x14"
                     "Beep\x14\0",
                     13),
         {{3.5, 2, "Beep"}},
         {}},
        {std::string("+1\x14"
                     "A\x14\x14"
                     "B\x14\0",
                     9),
         {{1, {}, "A"}, {1, {}, ""}, {1, {}, "B"}},
         {}},
        {std::string("+7\x15\x14X\x14\0", 7),
         {{7, {}, "X"}},
         {"invalid TAL duration at record 0, byte offset 0: empty duration"}},
        {std::string("12\x14Y\x14\0", 6),
         {},
         {"invalid TAL onset at record 0, byte offset 0: onset must start with + or -, got "
          "\"12\""}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bytes);
        Decoded d = decode(c.bytes);
        expect_entries(d.entries, c.entries);
        EXPECT_EQ(d.warnings, c.warnings);
    }
}

TEST(DecodeTals, OnsetValidationReasonsInOrder) {
    // The checks run sign first, then empty, then a dot at either end. Past that point the text is
    // scanned from left to right: "1.2.a" hits its second dot before 'a', while "1a.2.3" hits 'a'
    // first. Quoted onsets leave out the sign, show bad bytes through lossy UTF-8 and escape
    // control characters, so a tab appears as \t. "++1" fails on its second '+'.
    const std::pair<std::string, std::string> cases[] = {
        {"12", "onset must start with + or -, got \"12\""},
        {"*1", "onset must start with + or -, got \"*1\""},
        {"\xC3\xA9"
         "1",
         "onset must start with + or -, got \"\xC3\xA9"
         "1\""},
        {"+", "empty onset"},
        {"-", "empty onset"},
        {"+.5", "onset cannot start or end with a dot: \".5\""},
        {"+5.", "onset cannot start or end with a dot: \"5.\""},
        {"+.", "onset cannot start or end with a dot: \".\""},
        {"+1.2.3", "onset has multiple decimal points: \"1.2.3\""},
        {"+1.2.a", "onset has multiple decimal points: \"1.2.a\""},  // first offender decides
        {"+1a.2.3", "onset contains invalid character: \"1a.2.3\""},
        {"+1e5", "onset contains invalid character: \"1e5\""},
        {"+ 1", "onset contains invalid character: \" 1\""},
        {"++1", "onset contains invalid character: \"+1\""},
        {"+1\xff", "onset contains invalid character: \"1\xEF\xBF\xBD\""},
        {"+1\t", "onset contains invalid character: \"1\\t\""},
    };
    for (const auto& [onset, reason] : cases) {
        // A bad onset drops the whole TAL, text included.
        Decoded d = decode(onset + "\x14X\x14" + std::string(1, '\0'), 4);
        EXPECT_TRUE(d.entries.empty()) << onset;
        EXPECT_EQ(d.warnings, Strings{"invalid TAL onset at record 4, byte offset 0: " + reason})
            << onset;
    }
}

TEST(DecodeTals, DurationValidationKeepsTheTal) {
    const std::pair<std::string, std::string> cases[] = {
        {"", "empty duration"},
        {".5", "duration cannot start or end with a dot: \".5\""},
        {"5.", "duration cannot start or end with a dot: \"5.\""},
        {"1.2.3", "duration has multiple decimal points: \"1.2.3\""},
        {"1.x.3", "duration contains invalid character: \"1.x.3\""},
        {"-1", "duration contains invalid character: \"-1\""},
        {"+1", "duration contains invalid character: \"+1\""},
        {"1e3", "duration contains invalid character: \"1e3\""},
    };
    for (const auto& [duration, reason] : cases) {
        // The two leading 0x00 bytes move the TAL to byte 2, which shows that the warning's byte
        // offset is where the TAL starts in the channel. A duration takes no sign, so "-1" and
        // "+1" fail as invalid characters.
        Decoded d = decode(std::string("\0\0", 2) + tal("+2", {"Note"}, duration), 1);
        expect_entries(d.entries, {{2, {}, "Note"}});
        EXPECT_EQ(d.warnings, Strings{"invalid TAL duration at record 1, byte offset 2: " + reason})
            << duration;
    }
}

// A duration may have leading zeros ("007" reads as 7). Values too large for a double become
// infinity of their sign, and values too small become zero of their sign.
TEST(DecodeTals, NumberValues) {
    const std::tuple<std::string, std::optional<std::string>, double, std::optional<double>>
        cases[] = {
            {"-0.25", std::nullopt, -0.25, std::nullopt},
            {"+0.1", "0.3", 0.1, 0.3},
            {"+12345678.000001", "007", 12345678.000001, 7.0},
            // Beyond the range of a double: the infinity of its sign, as a decimal reader gives;
            // below it, the zero of its sign.
            {"+1" + std::string(400, '0'), std::nullopt, std::numeric_limits<double>::infinity(),
             std::nullopt},
            {"-1" + std::string(400, '0') + ".5", std::nullopt,
             -std::numeric_limits<double>::infinity(), std::nullopt},
            {"-00" + std::string(400, '9'), "1" + std::string(400, '0'),
             -std::numeric_limits<double>::infinity(), std::numeric_limits<double>::infinity()},
            {"-0." + std::string(400, '0') + "1", std::nullopt, -0.0, std::nullopt},
        };
    for (const auto& [onset, duration, onset_value, duration_value] : cases) {
        Decoded d = decode(tal(onset, {"T"}, duration));
        ASSERT_EQ(d.entries.size(), 1u) << onset;
        EXPECT_EQ(d.entries[0].onset, onset_value) << onset;
        // EXPECT_EQ treats -0.0 and 0.0 as equal, so the sign of a zero onset is checked
        // separately.
        EXPECT_EQ(std::signbit(d.entries[0].onset), std::signbit(onset_value)) << onset;
        EXPECT_EQ(d.entries[0].duration, duration_value) << onset;
        EXPECT_TRUE(d.warnings.empty());
    }
    // A bare "-0" also keeps its minus sign.
    EXPECT_TRUE(std::signbit(decode(tal("-0", {"T"})).entries[0].onset));
}

TEST(DecodeTals, FillerBetweenTalsAndUnterminatedEnds) {
    struct Case {
        std::string bytes;
        std::vector<Expected> entries;
    };
    // Runs of 0x00 between and after TALs are skipped. A TAL cut off by the end of the channel
    // still yields whatever it had read: "+5" alone gives one empty-text entry. An empty or
    // all-zero channel yields nothing and warns about nothing.
    const Case cases[] = {
        {std::string("\0\0", 2) + tal("+1") + std::string(3, '\0') + tal("+2", {"X"}) +
             std::string(9, '\0'),
         {{1, {}, ""}, {2, {}, "X"}}},
        {"+5", {{5, {}, ""}}},                        // onset running to the end
        {std::string("+5\x14\0", 4), {{5, {}, ""}}},  // no text: one empty entry
        {"+1\x14"
         "A",
         {{1, {}, "A"}}},  // text running to the end
        {std::string("+1\x14"
                     "A\0+2\x14"
                     "B\x14",
                     10),
         {{1, {}, "A"}, {2, {}, "B"}}},
        {"+1\x14\xC3\x96l\xC3\xBC"
         "m\x14",
         {{1,
           {},
           "\xC3\x96l\xC3\xBC"
           "m"}}},
        {"", {}},
        {std::string(7, '\0'), {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bytes);
        Decoded d = decode(c.bytes);
        expect_entries(d.entries, c.entries);
        EXPECT_TRUE(d.warnings.empty());
    }
}

TEST(DecodeTals, ResynchronisesAfterBadTals) {
    struct Case {
        std::string bytes;
        std::vector<Expected> entries;
        Strings warnings;
    };
    // A lone 0x00 held in a std::string so that concatenation keeps it; inside a literal it would
    // end the string.
    const std::string z(1, '\0');
    // The warning texts differ by fault. A TAL starting with a separator reports "empty onset in
    // TAL", without the "invalid TAL onset" prefix. Bad UTF-8 text reports at the offset where its
    // TAL began: 5 in the fourth case, after the 5-byte tal("+0").
    const Case cases[] = {
        // A TAL that starts with a separator.
        {std::string("\0\0\x15X\x14", 5) + z + tal("+3", {"C"}),
         {{3, {}, "C"}},
         {"empty onset in TAL at record 9, byte offset 2"}},
        {"\x14\x14" + z + tal("+3", {"C"}),
         {{3, {}, "C"}},
         {"empty onset in TAL at record 9, byte offset 0"}},
        // A non-UTF-8 text drops every entry of its TAL, the good ones before it too.
        {"+1\x14"
         "A\x14\xff\x14" +
             z + tal("+2", {"C"}),
         {{2, {}, "C"}},
         {"non-UTF-8 annotation text at record 9, byte offset 0"}},
        // Ending at a 0x00 byte, it leaves the position on the next TAL, which the
        // resynchronisation skips as well.
        {tal("+0") + "+1\x14\xff" + z + tal("+2", {"skipped"}) + tal("+3", {"kept"}),
         {{0, {}, ""}, {3, {}, "kept"}},
         {"non-UTF-8 annotation text at record 9, byte offset 5"}},
        // A bad onset without any 0x00 after it ends the channel.
        {"+x\x14"
         "A\x14",
         {},
         {"invalid TAL onset at record 9, byte offset 0: onset contains invalid character: \"x\""}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bytes);
        // Record 9 is passed so that every warning can be seen to name it.
        Decoded d = decode(c.bytes, 9);
        expect_entries(d.entries, c.entries);
        EXPECT_EQ(d.warnings, c.warnings);
    }
}

TEST(DecodeTals, GarbageNeverYieldsInvalidText) {
    std::mt19937 rng(12345);
    for (int round = 0; round < 2000; ++round) {
        // Lengths run from 1 to 120 bytes, and the fixed seed makes every run see the same inputs.
        std::string bytes(1 + rng() % 120, '\0');
        for (char& c : bytes) {
            // Mostly the format's own bytes, so that the decoder gets deep into TALs.
            static const char alphabet[] = {'+',    '-',  '.', '1',    '7',    '\x14',
                                            '\x15', '\0', 'A', '\xff', '\xc3', '\x96'};
            // About one byte in four is any value; the rest come from the alphabet, which includes
            // 0x00, 0x14, 0x15 and parts of multi-byte UTF-8. sizeof works as a count here because
            // a char is one byte.
            c = rng() % 4 == 0 ? static_cast<char>(rng()) : alphabet[rng() % sizeof alphabet];
        }
        Decoded d = decode(bytes);
        for (const TalEntry& e : d.entries) EXPECT_TRUE(is_valid_utf8(e.text)) << round;
    }
}

// ---- the scan ----------------------------------------------------------------

TEST(Scan, ContinuousFileWithTimeKeepingEverywhere) {
    // Four records of 0.5 s. The empty-text TAL that opens each record gives that record's onset
    // and makes no annotation. Empty texts are dropped: tal("+1.5", {""}) adds nothing, and {"",
    // "End"} adds only "End". Since the first record's onset is 0, the annotation at 1.2 keeps
    // that value.
    AnnotationIndex index = scan(
        {tal("+0") + tal("+0", {"Start"}), tal("+0.5"), tal("+1") + tal("+1.2", {"Beep"}, "0.3"),
         tal("+1.5", {""}) + tal("+1.7", {"", "End"})},
        "EDF+C", "0.5");
    EXPECT_TRUE(index.warnings.empty());
    EXPECT_EQ(index.record_onsets.to_vector(), (Doubles{0, 0.5, 1, 1.5}));
    EXPECT_EQ(texts(index), (Strings{"Start", "Beep", "End"}));
    EXPECT_EQ(index.annotations[1].onset, 1.2);
    EXPECT_EQ(index.annotations[1].duration, 0.3);
    EXPECT_FALSE(index.annotations[0].duration);
}

TEST(Scan, RebasesToTheFirstRecord) {
    // The first record's time-keeping onset, 10, is subtracted from everything. This puts the
    // records at 0, 1 and 2, "B" at 11.25 - 10 = 1.25 and "early" at 9 - 10 = -1, which sorts it
    // first.
    AnnotationIndex index = scan({tal("+10") + tal("+10", {"A"}), tal("+11") + tal("+11.25", {"B"}),
                                  tal("+12") + tal("+9", {"early"})});
    EXPECT_EQ(index.record_onsets.to_vector(), (Doubles{0, 1, 2}));
    ASSERT_EQ(index.annotations.size(), 3u);
    EXPECT_EQ(texts(index), (Strings{"early", "A", "B"}));
    EXPECT_EQ(index.annotations[0].onset, -1);
    EXPECT_EQ(index.annotations[1].onset, 0);
    EXPECT_EQ(index.annotations[2].onset, 1.25);
    EXPECT_TRUE(index.warnings.empty());
}

TEST(Scan, CalculatedOnsetIsMeasuredFromTheFirstRecord) {
    // Record 2 has no time-keeping TAL (its first TAL has text; a later empty one does not
    // count). On the rebased axis it sits at 2 * d, in order with its neighbours.
    AnnotationIndex index =
        scan({tal("+10"), tal("+11"), tal("+12", {"no clock"}) + tal("+12"), tal("+13")});
    // Record 2 falls back to 2 × 1 s. Its "no clock" annotation at +12 is rebased by the first
    // record's 10, giving 2.
    EXPECT_EQ(index.record_onsets.to_vector(), (Doubles{0, 1, 2, 3}));
    EXPECT_EQ(index.warnings,
              Strings{"missing time-keeping annotation in record 2, using calculated onset"});
    ASSERT_EQ(index.annotations.size(), 1u);
    EXPECT_EQ(index.annotations[0].onset, 2);
}

TEST(Scan, MissingTimeKeepingWarnsOnlyForEdfPlus) {
    const std::vector<std::string> channel = {tal("+0"), tal("+0.7", {"x"}), tal("+2")};
    // Record 1's first TAL has text, so it does not keep time and its onset becomes 1 × 1 s.
    AnnotationIndex plus = scan(channel, "EDF+D");
    EXPECT_EQ(plus.record_onsets.to_vector(), (Doubles{0, 1, 2}));
    EXPECT_EQ(plus.warnings,
              Strings{"missing time-keeping annotation in record 1, using calculated onset"});

    // With an empty reserved field, the channel is still decoded and the record onset still
    // calculated, but no warning is given.
    AnnotationIndex plain = scan(channel, "");
    EXPECT_EQ(plain.record_onsets.to_vector(), (Doubles{0, 1, 2}));
    EXPECT_TRUE(plain.warnings.empty());
    EXPECT_EQ(texts(plain), Strings{"x"});
}

TEST(Scan, ContinuityChecks) {
    struct Case {
        std::string reserved;
        Strings onsets;
        Strings warnings;
    };
    // Small deviations pass. A gap of 0.9995 s against 1 s records gives no warning under EDF+D,
    // and 1.0005 s gives none under EDF+C, while 1.002 s under EDF+C does. EDF+D warns only when
    // records overlap, and both messages print seconds with six decimals.
    const Case cases[] = {
        {"EDF+D",
         {"+0", "+1", "+1.5"},
         {"EDF+D record 2: onset gap 0.500000s is less than record duration 1s"}},
        {"EDF+D", {"+0", "+1", "+30", "+30.9995"}, {}},  // gaps are fine, overlaps are not
        {"EDF+C", {"+0", "+1", "+2.0005"}, {}},
        {"EDF+C", {"+0", "+1", "+2.002"}, {"EDF+C record 2: expected onset gap 1s, got 1.002000s"}},
        {"EDF+C", {"+0", "+0.5", "+1.5"}, {"EDF+C record 1: expected onset gap 1s, got 0.500000s"}},
        {"", {"+0", "+5", "+5"}, {}},  // plain EDF: no check
    };
    for (const Case& c : cases) {
        std::vector<std::string> channel;
        for (const auto& o : c.onsets) channel.push_back(tal(o));
        EXPECT_EQ(scan(channel, c.reserved).warnings, c.warnings) << c.reserved;
    }
    // No checks without a positive record duration.
    EXPECT_TRUE(scan({tal("+0"), tal("+3")}, "EDF+C", "0").warnings.empty());
}

TEST(Scan, EqualOnsetsKeepScanOrder) {
    // In index order, "r0 a" and "r0 b" at 5 keep their order inside their TAL, and both come
    // before "r1" at 5 from the later record. "r1 early" at 0.5 leads because the sort is by
    // onset.
    AnnotationIndex index = scan({tal("+0") + tal("+5", {"r0 a", "r0 b"}) + tal("+1", {"r0 c"}),
                                  tal("+1") + tal("+5", {"r1"}) + tal("+0.5", {"r1 early"})});
    EXPECT_EQ(texts(index), (Strings{"r1 early", "r0 c", "r0 a", "r0 b", "r1"}));
}

TEST(Scan, InvalidDurationKeepsTheText) {
    // Byte offset 5 in the warning is where the second TAL starts, just after the 5-byte
    // time-keeping TAL "+0\x14\x14\0".
    AnnotationIndex index = scan({tal("+0") + tal("+0.5", {"Event"}, "-1")});
    ASSERT_EQ(index.annotations.size(), 1u);
    EXPECT_EQ(index.annotations[0].text, "Event");
    EXPECT_FALSE(index.annotations[0].duration);
    EXPECT_EQ(index.warnings, Strings{"invalid TAL duration at record 0, byte offset 5: duration "
                                      "contains invalid character: \"-1\""});
}

TEST(Scan, TimeKeepingAcrossSeveralChannels) {
    // Only an empty TAL at the very start of a channel keeps time, and the first such channel in
    // signal order sets the record's onset. Record 0's time is therefore 100, and every annotation
    // is rebased by it: "first" at 0.25 becomes -99.75 and "fifth" at 102.75 becomes 2.75. Empty
    // TALs elsewhere, such as "+7" and "+102", make neither time nor annotations.
    edftest::Edf e;
    e.reserved = "EDF+C";
    e.num_records = "3";
    e.signals = {edftest::Sig{.label = "EDF Annotations", .samples = "20"},
                 edftest::Sig{.samples = "2"},
                 edftest::Sig{.label = "EDF Annotations", .samples = "20"}};
    // Record 0: the first channel starts with text, the second keeps time.
    // Record 1: the first channel keeps time; the second's leading empty TAL is dropped.
    // Record 2: neither channel starts with an empty TAL.
    const std::string channels[3][2] = {
        {tal("+0.25", {"first"}) + tal("+7"), tal("+100") + tal("+100.5", {"second"})},
        {tal("+101"), tal("+50") + tal("+101.5", {"third"})},
        {tal("+102.5", {"fourth"}), tal("+102.75", {"fifth"}) + tal("+102")},
    };
    // Signals 0 and 2 are the annotation channels, and s / 2 maps them to columns 0 and 1; signal
    // 1 is the ordinary one.
    FileRef file = open_bytes(edftest::file_bytes(e, 3, [&](std::size_t r, std::size_t s) {
        return s == 1 ? std::string() : channels[r][s / 2];
    }));
    AnnotationIndex index = index_of(file);
    EXPECT_EQ(index.record_onsets.to_vector(), (Doubles{0, 1, 2}));
    EXPECT_EQ(texts(index), (Strings{"first", "second", "third", "fourth", "fifth"}));
    EXPECT_EQ(index.annotations[0].onset, -99.75);
    EXPECT_EQ(index.annotations[4].onset, 2.75);
    EXPECT_EQ(index.warnings,
              Strings{"missing time-keeping annotation in record 2, using calculated onset"});
}

TEST(Scan, BdfPlusAnnotationChannel) {
    edftest::Edf e;
    e.bdf = true;
    e.reserved = "BDF+D";
    e.num_records = "3";
    e.signals = {edftest::Sig{.samples = "3"},
                 edftest::Sig{.label = "BDF Annotations", .samples = "10"}};
    const std::string channel[] = {tal("+0") + tal("+0", {"go"}), tal("+1"), tal("+1.5")};
    edftest::ByteVec bytes = edftest::file_bytes(
        e, 3, [&](std::size_t r, std::size_t s) { return s == 1 ? channel[r] : std::string(); });
    // A BDF header is 256 bytes plus 256 per signal, so 768 here. Each sample is 3 bytes, so a
    // record holds 3 × 3 = 9 bytes of the ordinary signal and 10 × 3 = 30 of annotations.
    ASSERT_EQ(bytes.size(), 768u + 3 * (9 + 30));
    AnnotationIndex index = index_of(open_bytes(bytes));
    EXPECT_EQ(index.record_onsets.to_vector(), (Doubles{0, 1, 1.5}));
    EXPECT_EQ(texts(index), Strings{"go"});
    // The continuity texts name EDF+ for BDF files too.
    EXPECT_EQ(index.warnings,
              Strings{"EDF+D record 2: onset gap 0.500000s is less than record duration 1s"});
}

TEST(Scan, TruncatedFileStopsAtTheCutRecord) {
    std::vector<std::string> channel;
    for (int r = 0; r < 100; ++r) {
        std::string onset = "+" + std::to_string(r);
        channel.push_back(tal(onset) + tal(onset, {"n"}));
    }
    // Each record starts with a time-keeping TAL, so onsets run 0..99, and adds one "n"
    // annotation.
    edftest::ByteVec bytes = annotated(channel);  // records of 8 + 60 bytes after 768
    // Whole records 0..59 are kept and record 60 is cut after 30 of its 68 bytes. The warning
    // gives absolute file sizes: 768 + 61 × 68 = 4916 expected against 768 + 60 × 68 + 30 = 4878
    // present. Onsets, annotations and both values of scan_progress stop at 60.
    bytes.resize(768 + 60 * 68 + 30);
    FileRef file = open_bytes(bytes);
    AnnotationIndex index = index_of(file);
    EXPECT_EQ(index.warnings,
              Strings{"data truncated at record 60: expected 4916 bytes, file has 4878"});
    EXPECT_EQ(index.record_onsets.size(), 60u);
    EXPECT_EQ(index.annotations.size(), 60u);
    EXPECT_EQ(file->scan_progress(), (std::pair<std::uint64_t, std::uint64_t>{60, 60}));
}

TEST(Scan, AbsurdSizesOpenAndScan) {
    // A record count far beyond the data, and an annotation channel larger than the file.
    edftest::Edf many;
    // The header is 512 bytes and each record 10 × 2 = 20 bytes. Only 2 records are written, so
    // the scan warns at record 2 (expected 512 + 3 × 20 = 572, file 552) instead of trying
    // 99999999 records.
    many.reserved = "EDF+C";
    many.num_records = "99999999";
    many.signals = {edftest::Sig{.label = "EDF Annotations", .samples = "10"}};
    edftest::ByteVec bytes = edftest::file_bytes(
        many, 2, [](std::size_t r, std::size_t) { return tal("+" + std::to_string(r)); });
    AnnotationIndex index = index_of(open_bytes(bytes));
    EXPECT_EQ(index.record_onsets.to_vector(), (Doubles{0, 1}));
    EXPECT_EQ(index.warnings,
              Strings{"data truncated at record 2: expected 572 bytes, file has 552"});

    edftest::Edf wide;
    wide.reserved = "EDF+D";
    wide.num_records = "3";
    // One record would need 99999999 × 2 bytes, so the expected end is 512 + 199999998 =
    // 200000510. The file has only the 512-byte header and 1000 annotation bytes, so nothing is
    // scanned.
    wide.signals = {edftest::Sig{.label = "EDF Annotations", .samples = "99999999"}};
    edftest::ByteVec header = edftest::header(wide);
    edftest::put_annotation_bytes(header, tal("+0", {"cut"}), 1000);
    FileRef file = open_bytes(header);
    AnnotationIndex cut = index_of(file);
    EXPECT_TRUE(cut.record_onsets.empty());
    EXPECT_TRUE(cut.annotations.empty());
    EXPECT_EQ(cut.warnings,
              Strings{"data truncated at record 0: expected 200000510 bytes, file has 1512"});
    EXPECT_EQ(file->scan_progress(), (std::pair<std::uint64_t, std::uint64_t>{0, 0}));
}

TEST(Scan, ZeroByteRecordsAreNotScanned) {
    // Every record is empty, so none is ever cut off by the end of the file: a scan would make
    // one warning per declared record, gigabytes of them for a header-only file.
    edftest::Edf empty;
    empty.reserved = "EDF+C";
    empty.num_records = "1000";
    empty.signals = {edftest::Sig{.label = "EDF Annotations", .samples = "0"}};
    // The index is ready as soon as the file opens. Its onsets are the uniform k × record
    // duration, so record 999 starts at 999.
    FileRef file = open_bytes(edftest::header(empty));
    EXPECT_TRUE(file->annotations_ready());
    AnnotationIndex index = index_of(file);
    EXPECT_TRUE(index.warnings.empty());
    EXPECT_TRUE(index.annotations.empty());
    ASSERT_EQ(index.record_onsets.size(), 1000u);
    EXPECT_EQ(index.record_onsets[999], 999.0);

    // Building straight from the file's data, header and layout gives the same result as going
    // through with_annotations: no warnings and 1000 onsets.
    std::atomic<std::uint64_t> progress{0};
    auto direct = AnnotationIndex::build_with_progress(file->data(), file->header(), file->layout(),
                                                       progress);
    ASSERT_TRUE(direct.has_value());
    EXPECT_TRUE(direct->warnings.empty());
    EXPECT_EQ(direct->record_onsets.size(), 1000u);
}

// A fault in every record of a long file: the first warnings in full, then only their count.
TEST(Scan, WarningsBeyondTheCapAreCountedNotKept) {
    // Each record holds a time-keeping TAL and then a TAL whose onset "12" has no sign, so every
    // record adds one warning, at byte offset 5. Past kMaxScanWarnings, a single closing line
    // counts the rest. Every record still gets its onset.
    std::vector<std::string> channel;
    for (std::size_t r = 0; r < kMaxScanWarnings + 50; ++r) {
        const std::string onset = "+" + std::to_string(r);
        channel.push_back(tal(onset) + "12\x14Y\x14" + std::string(1, '\0'));
    }
    AnnotationIndex index = scan(channel);
    ASSERT_EQ(index.warnings.size(), kMaxScanWarnings + 1);
    EXPECT_EQ(index.warnings[0],
              "invalid TAL onset at record 0, byte offset 5: onset must start with + or -, got "
              "\"12\"");
    EXPECT_TRUE(index.warnings[kMaxScanWarnings - 1].starts_with(
        "invalid TAL onset at record " + std::to_string(kMaxScanWarnings - 1) + ","));
    EXPECT_EQ(index.warnings.back(), "50 further warnings of the annotation scan left out");
    EXPECT_EQ(index.record_onsets.size(), kMaxScanWarnings + 50);

    // Exactly at the cap nothing is left out.
    channel.resize(kMaxScanWarnings);
    // With exactly kMaxScanWarnings faulty records no count line is added, so the size equals the
    // cap.
    EXPECT_EQ(scan(channel).warnings.size(), kMaxScanWarnings);
}

TEST(RecordOnsets, UniformOnsetsAreComputedAsAListWouldHoldThem) {
    // RecordOnsets::uniform must give the same doubles as a list filled with k × d, zero duration
    // included, and partition_point on it must match the list's. "before" finds the first record
    // not starting before t; "ended" finds the first record whose span has not ended by t. The
    // sample times include negatives, exact onsets and values far past the end.
    for (double d : {1.0, 0.5, 0.1, 3.0 / 7.0, 0.0}) {
        SCOPED_TRACE(d);
        const std::uint64_t n = 1000;
        RecordOnsets uniform = RecordOnsets::uniform(n, d);
        std::vector<double> listed(n);
        for (std::uint64_t k = 0; k < n; ++k) listed[k] = static_cast<double>(k) * d;
        RecordOnsets from_list(listed);
        ASSERT_EQ(uniform.to_vector(), listed);
        EXPECT_EQ(uniform.size(), n);
        for (double t : {-1.0, 0.0, 0.05, 0.1, 1.0, 42.5, 99.9, 100.0, 142.857142857, 1e9}) {
            auto before = [t](double onset) { return onset < t; };
            auto ended = [t, d](double onset) { return t >= onset + d; };
            EXPECT_EQ(uniform.partition_point(before), from_list.partition_point(before)) << t;
            EXPECT_EQ(uniform.partition_point(ended), from_list.partition_point(ended)) << t;
        }
    }
}

TEST(Scan, GarbageChannelsScanWithoutFailing) {
    std::mt19937 rng(7);
    std::vector<std::string> channel;
    for (int r = 0; r < 200; ++r) {
        std::string bytes(60, '\0');
        // About a third of the bytes fall below 0x17, which covers 0x00, 0x14 and 0x15, so many
        // TALs get started; the rest are any value.
        for (char& c : bytes) c = static_cast<char>(rng() % 3 == 0 ? rng() % 0x17 : rng());
        channel.push_back(bytes);
    }
    // Under EDF+D every record still gets an onset, and every annotation kept has non-empty, valid
    // UTF-8 text.
    AnnotationIndex index = scan(channel, "EDF+D");
    EXPECT_EQ(index.record_onsets.size(), 200u);
    for (const auto& a : index.annotations) {
        EXPECT_FALSE(a.text.empty());
        EXPECT_TRUE(is_valid_utf8(a.text));
    }
    for (const auto& w : index.warnings)
        EXPECT_EQ(w.find("annotation scan failed"), std::string::npos);
}

TEST(Scan, LayoutThatDoesNotFitTheHeaderEndsTheScan) {
    edftest::Edf e;
    e.reserved = "EDF+C";
    e.num_records = "2";
    e.signals = {edftest::Sig{.samples = "4"},
                 edftest::Sig{.label = "EDF Annotations", .samples = "10"}};
    edftest::ByteVec bytes = edftest::file_bytes(
        e, 2, [](std::size_t r, std::size_t) { return tal("+" + std::to_string(r)); });
    auto header = EdfHeader::parse(Bytes(bytes));
    ASSERT_TRUE(header) << message(header.error());
    std::atomic<std::uint64_t> progress{0};

    // With the last signal removed from the layout, the header's annotation channel, signal 1, has
    // no layout entry, and the build fails rather than warns.
    RecordLayout missing = RecordLayout::from_header(*header);
    missing.signal_offsets.pop_back();
    missing.samples_per_record.pop_back();
    auto out_of_range =
        AnnotationIndex::build_with_progress(Bytes(bytes), *header, missing, progress);
    ASSERT_FALSE(out_of_range);
    EXPECT_EQ(message(out_of_range.error()), "signal index 1 out of range (file has 1 signals)");

    RecordLayout short_record = RecordLayout::from_header(*header);
    // 12 samples make 24 bytes from offset 8, past the 8 + 20 = 28 bytes a record really has, so
    // the build fails with that message.
    short_record.samples_per_record[1] = 12;
    auto too_short =
        AnnotationIndex::build_with_progress(Bytes(bytes), *header, short_record, progress);
    ASSERT_FALSE(too_short);
    EXPECT_EQ(message(too_short.error()),
              "signal 1 has invalid `samples`: record data too short: need 24 bytes at offset 8");
}

TEST(Scan, ProgressCountsScannedRecords) {
    // Each record keeps time at its own index, so the onsets run 0..4 with no warnings.
    std::vector<std::string> channel(5, tal("+0"));
    for (int r = 0; r < 5; ++r) channel[r] = tal("+" + std::to_string(r));
    edftest::ByteVec bytes = annotated(channel);
    auto header = EdfHeader::parse(Bytes(bytes));
    ASSERT_TRUE(header);
    std::atomic<std::uint64_t> progress{0};
    auto index = AnnotationIndex::build_with_progress(Bytes(bytes), *header,
                                                      RecordLayout::from_header(*header), progress);
    ASSERT_TRUE(index);
    // progress ends at the number of records scanned, 5 here.
    EXPECT_EQ(progress.load(), 5u);
    EXPECT_EQ(index->record_onsets.to_vector(), (Doubles{0, 1, 2, 3, 4}));
}

TEST(Scan, PlainIndex) {
    // A plain index involves no scan: onsets are k × 0.5, with no annotations or warnings.
    AnnotationIndex index = AnnotationIndex::plain(4, 0.5);
    EXPECT_EQ(index.record_onsets.to_vector(), (Doubles{0, 0.5, 1, 1.5}));
    EXPECT_TRUE(index.annotations.empty());
    EXPECT_TRUE(index.warnings.empty());
}

// Recordings written by other software open and scan cleanly.
TEST(Scan, RealRecordings) {
    // Files ending in .md are skipped. Any scan warning fails the test, and the index must have
    // one onset per header record.
    for (const auto& entry : std::filesystem::directory_iterator(VELMORA_TESTDATA_DIR)) {
        std::string path = entry.path().string();
        if (path.ends_with(".md")) continue;
        SCOPED_TRACE(path);
        auto file = MappedFile::open(path);
        ASSERT_TRUE(file) << message(file.error());
        AnnotationIndex index = index_of(*file);
        EXPECT_EQ(index.record_onsets.size(), (*file)->header().record_count());
        for (const auto& w : index.warnings) ADD_FAILURE() << w;
        for (const auto& a : index.annotations) EXPECT_FALSE(a.text.empty());
    }
}
