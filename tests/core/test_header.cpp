/*
 * Checks EdfHeader::parse and recover_num_records_from_file_size: which headers parse, the fixed
 * order in which failures are reported, variant and annotation-channel detection, identification
 * warnings, recovery of a negative record count from the file size, and the RecordLayout built
 * from a parsed header. Headers come from the edftest builder, whose default Edf has one signal,
 * or from raw bytes. Parsing looks only at the header, and recovery is a separate call that takes
 * the file size. A fuzz round mutates a valid header and requires only that parse returns and its
 * result stays usable, and the last test parses every recording in the test data directory against
 * a table of expected values.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "edf_builder.hpp"
#include "velmora/format/header.hpp"
#include "velmora/format/record.hpp"

using namespace velmora;

namespace {

// Two default signals make the consistent header_bytes 256 + 2 x 256 = 768; ns and hb are written
// verbatim so cases can make them disagree.
edftest::ByteVec two_signal_header(const std::string& ns = "2", const std::string& hb = "768") {
    edftest::Edf e;
    e.signals = {edftest::Sig{}, edftest::Sig{}};
    e.num_signals = ns;
    e.header_bytes = hb;
    return edftest::header(e);
}

edftest::ByteVec read_file(const std::filesystem::path& p) {
    std::ifstream f(p, std::ios::binary);
    return edftest::ByteVec(std::istreambuf_iterator<char>(f), {});
}

}  // namespace

TEST(EdfHeader, ParsesAnEdfPlusFile) {
    edftest::Edf e;
    e.patient = "MCH-0234567 F 02-MAY-1951 Test_Patient";
    e.recording = "Startdate 02-MAR-2002 PSG_1234 Tech_A Amp-12.";
    e.start_date = "02.03.02";
    e.start_time = "13.14.15";
    e.reserved = "EDF+C";
    // A negative count is kept as parsed; record_count() reports it as zero until recovery runs.
    e.num_records = "-1";
    e.record_duration = "0.5";
    edftest::Sig annotations;
    annotations.label = "EDF Annotations";
    annotations.samples = "30";
    edftest::Sig eeg;
    eeg.label = "EEG Fpz-Cz";
    eeg.samples = "100";
    e.signals = {eeg, annotations};
    auto h = EdfHeader::parse(edftest::header(e));
    ASSERT_TRUE(h) << message(h.error());
    EXPECT_EQ(h->version, "0");
    EXPECT_EQ(h->patient_id, "MCH-0234567 F 02-MAY-1951 Test_Patient");
    EXPECT_EQ(h->recording_id, "Startdate 02-MAR-2002 PSG_1234 Tech_A Amp-12.");
    // The date field is day.month.year with two-digit years, so "02.03.02" parses to 2 March 2002.
    const auto* start = std::get_if<StartDateTime>(&h->start_datetime);
    ASSERT_NE(start, nullptr);
    EXPECT_TRUE(start->date == std::chrono::year_month_day(std::chrono::year(2002),
                                                           std::chrono::month(3),
                                                           std::chrono::day(2)));
    // 13.14.15 becomes 13 x 3600 + 14 x 60 + 15 = 47655 seconds.
    EXPECT_EQ(start->time_of_day, std::chrono::seconds(13 * 3600 + 14 * 60 + 15));
    EXPECT_EQ(h->header_bytes, 768u);
    EXPECT_EQ(h->num_records, -1);
    EXPECT_EQ(h->record_count(), 0u);
    EXPECT_EQ(h->record_duration, 0.5);
    EXPECT_EQ(h->num_signals, 2u);
    EXPECT_EQ(h->variant, EdfVariant::EdfPlusC);
    ASSERT_EQ(h->signals.size(), 2u);
    EXPECT_EQ(h->signals[0].label, "EEG Fpz-Cz");
    EXPECT_FALSE(h->signals[0].is_annotation);
    EXPECT_TRUE(h->signals[1].is_annotation);
    EXPECT_EQ(h->patient.code, "MCH-0234567");
    // The name subfield's underscore comes back as a space, and equipment is the last recording
    // subfield.
    EXPECT_EQ(h->patient.name, "Test Patient");
    EXPECT_EQ(h->recording.equipment, "Amp-12.");
    EXPECT_TRUE(h->warnings.empty());
}

TEST(EdfHeader, FailuresInTheirFixedOrder) {
    struct Case {
        std::string what;
        edftest::ByteVec bytes;
        // kind is the index of the expected alternative in the error variant, compared through
        // error().index().
        std::size_t kind;
        std::string text;
    };
    auto with = [](auto change) {
        edftest::Edf e;
        e.signals = {edftest::Sig{}, edftest::Sig{}};
        change(e);
        return edftest::header(e);
    };
    // A consistent 768-byte header cut to 600 bytes passes the size agreement and then fails as
    // too small against the declared 768.
    edftest::ByteVec truncated = two_signal_header();
    truncated.resize(600);
    // Declares 512 for two signals and is cut to 300 bytes: the mismatch against the computed 768
    // is reported before the short length.
    edftest::ByteVec short_mismatch = two_signal_header("2", "512");
    short_mismatch.resize(300);
    // The order the cases fix: too small for the 256-byte fixed part, then each fixed field in
    // turn with header_bytes before num_records, then zero signals before any size check, then
    // declared against computed size (256 + 256 per signal, so 9999 signals gives 2560000), then
    // file length, then per-signal checks from signal 0 up.
    const std::vector<Case> cases = {
        {"255 bytes", edftest::ByteVec(255, ' '), 2,
         "file too small: expected at least 256 bytes, got 255"},
        {"empty", {}, 2, "file too small: expected at least 256 bytes, got 0"},
        {"header_bytes 768.0", two_signal_header("2", "768.0"), 3,
         R"(invalid header field `header_bytes`: not a valid unsigned integer: "768.0")"},
        {"header_bytes before num_records", with([](auto& e) {
             // With both fields bad, the error names header_bytes, which is checked first.
             e.header_bytes = "x";
             e.num_records = "y";
         }),
         3, R"(invalid header field `header_bytes`: not a valid unsigned integer: "x")"},
        {"num_records", with([](auto& e) { e.num_records = "1e3"; }), 3,
         R"(invalid header field `num_records`: not a valid integer: "1e3")"},
        {"record_duration", with([](auto& e) { e.record_duration = "0,5"; }), 3,
         R"(invalid header field `record_duration`: not a valid number: "0,5")"},
        {"num_signals with NUL padding", two_signal_header(std::string("2\0\0\0", 4)), 3,
         R"(invalid header field `num_signals`: not a valid unsigned integer: "2\0\0\0")"},
        {"num_signals empty", two_signal_header(""), 3,
         R"(invalid header field `num_signals`: not a valid unsigned integer: "")"},
        {"no signals", two_signal_header("0", "256"), 5, "signal count is zero"},
        {"no signals before the size check", two_signal_header("0", "768"), 5,
         "signal count is zero"},
        {"declared 512 for two signals", two_signal_header("2", "512"), 4,
         "header declares 512 header bytes, but file is only 768 bytes"},
        {"declared 768 for one signal", two_signal_header("1", "768"), 4,
         "header declares 768 header bytes, but file is only 512 bytes"},
        {"9999 signals", two_signal_header("9999", "768"), 4,
         "header declares 768 header bytes, but file is only 2560000 bytes"},
        {"mismatch before short file", short_mismatch, 4,
         "header declares 512 header bytes, but file is only 768 bytes"},
        {"short file", truncated, 2, "file too small: expected at least 768 bytes, got 600"},
        {"signal 1 bad", with([](auto& e) {
             // A digital_min of 10 above a digital_max of -10 fails for signal 1.
             e.signals[1].dig_min = "10";
             e.signals[1].dig_max = "-10";
         }),
         7, "signal 1 has digital_min (10) >= digital_max (-10)"},
        {"first bad signal wins", with([](auto& e) {
             // Signal 0's physical range becomes empty, so its error is reported and signal 1's
             // unreadable sample count never is.
             e.signals[0].phys_max = "-100";
             e.signals[1].samples = "many";
         }),
         8, "signal 0 has physical_min (-100) == physical_max (-100)"},
    };
    for (const auto& c : cases) {
        auto h = EdfHeader::parse(c.bytes);
        ASSERT_FALSE(h) << c.what;
        EXPECT_EQ(h.error().index(), c.kind) << c.what;
        EXPECT_EQ(message(h.error()), c.text) << c.what;
    }
}

TEST(EdfHeader, AcceptsWhatTheFormatTolerates) {
    // Zero, negative, infinite, NaN and exponent durations all parse; the duration is not
    // range-checked here.
    for (const char* duration : {"0", "-1", "inf", "nan", "1e-1"}) {
        edftest::Edf e;
        e.record_duration = duration;
        EXPECT_TRUE(EdfHeader::parse(edftest::header(e))) << duration;
    }
    edftest::Edf e;
    // A leading plus sign is accepted in both the unsigned and the signed count fields.
    e.header_bytes = "+512";
    e.num_records = "+7";
    // 31 February is no real date, so start_datetime falls back to RawDateTime holding the date
    // and time texts unchanged.
    e.start_date = "31.02.99";
    e.num_signals = "+1";
    auto h = EdfHeader::parse(edftest::header(e));
    ASSERT_TRUE(h) << message(h.error());
    EXPECT_EQ(h->num_records, 7);
    const auto* raw = std::get_if<RawDateTime>(&h->start_datetime);
    ASSERT_NE(raw, nullptr);
    EXPECT_EQ(raw->date, "31.02.99");
    EXPECT_EQ(raw->time, "00.00.00");
    // Bytes beyond the header (the data records) are not looked at.
    edftest::ByteVec bytes = edftest::header(edftest::Edf{});
    bytes.resize(bytes.size() + 20, 0xFF);
    EXPECT_TRUE(EdfHeader::parse(bytes));
}

TEST(EdfHeader, VariantAndAnnotationChannelByFamily) {
    struct Case {
        bool bdf;
        std::string reserved;
        std::string label;
        EdfVariant variant;
        bool annotation;
    };
    // The reserved field sets an EDF+ or BDF+ variant only within its own family; a marker from
    // the other family gives the plain variant. In an EDF file only "EDF Annotations" marks an
    // annotation channel, while a BDF file accepts either label, even as plain BDF.
    const std::vector<Case> cases = {
        {false, "EDF+D", "EDF Annotations", EdfVariant::EdfPlusD, true},
        {false, "", "EDF Annotations", EdfVariant::Edf, true},
        {false, "EDF+C", "BDF Annotations", EdfVariant::EdfPlusC, false},
        {true, "BDF+C", "BDF Annotations", EdfVariant::BdfPlusC, true},
        {true, "BDF+D", "EDF Annotations", EdfVariant::BdfPlusD, true},
        {true, "24BIT", "BDF Annotations", EdfVariant::Bdf, true},
        {true, "EDF+C", "Status", EdfVariant::Bdf, false},
        {false, "BDF+C", "EEG", EdfVariant::Edf, false},
    };
    for (const auto& c : cases) {
        edftest::Edf e;
        e.bdf = c.bdf;
        e.reserved = c.reserved;
        // Four patient subfields keep these headers from raising identification warnings.
        e.patient = "X X X X";
        e.signals[0].label = c.label;
        auto h = EdfHeader::parse(edftest::header(e));
        ASSERT_TRUE(h) << message(h.error());
        EXPECT_EQ(h->variant, c.variant) << c.reserved << " " << c.label;
        EXPECT_EQ(h->signals[0].is_annotation, c.annotation) << c.reserved << " " << c.label;
        EXPECT_EQ(h->version, c.bdf ? "\uFFFD"
                                      "BIOSEMI"
                                    : "0");
    }
}

TEST(EdfHeader, IdentificationWarningsOnlyForEdfPlus) {
    for (const char* reserved : {"EDF+C", "", "EDF+D"}) {
        edftest::Edf e;
        e.reserved = reserved;
        // Three subfields are one short of the four an EDF+ patient_id needs.
        e.patient = "P1 unknown X";
        e.recording = "Recorded somewhere";
        auto h = EdfHeader::parse(edftest::header(e));
        ASSERT_TRUE(h);
        // Plain EDF, with an empty reserved field, never checks the identification fields, so it
        // gets no warnings.
        if (std::string(reserved).empty()) {
            EXPECT_TRUE(h->warnings.empty());
        } else {
            EXPECT_EQ(h->warnings,
                      (std::vector<std::string>{
                          R"(patient_id has 3 subfields (expected at least 4): "P1 unknown X")",
                          R"(recording_id does not match EDF+ format: "Recorded somewhere")"}));
        }
    }
}

TEST(EdfHeader, RecordCountRecovery) {
    struct Case {
        std::string what;
        bool bdf;
        std::vector<std::string> samples;
        std::string num_records;
        std::uint64_t extra_bytes;  // file size beyond the header
        std::int64_t recovered;
        std::vector<std::string> warnings;
    };
    // Record size is samples per record times bytes per sample summed over signals: 2 x 100 x 2 =
    // 400 for the EDF cases, so 4010 extra bytes give 10 records and 10 left over, and the BDF
    // case has (10 + 3) x 3 = 39 bytes per record, so 39 x 3 + 38 gives 3 records and 38 left
    // over. Any negative count, -5 included, triggers recovery; declared counts, zero included,
    // are kept with no warning.
    const std::vector<Case> cases = {
        {"remainder",
         false,
         {"100", "100"},
         "-1",
         4000 + 10,
         10,
         {"EDF-L: recovered num_records=10 from file size; 10 trailing bytes ignored"}},
        {"exact",
         false,
         {"100", "100"},
         "-1",
         4000,
         10,
         {"EDF-L: recovered num_records=10 from file size"}},
        {"header only",
         false,
         {"100", "100"},
         "-1",
         0,
         0,
         {"EDF-L: recovered num_records=0 from file size"}},
        {"bdf",
         true,
         {"10", "3"},
         "-5",
         39 * 3 + 38,
         3,
         {"EDF-L: recovered num_records=3 from file size; 38 trailing bytes ignored"}},
        {"zero record size",
         false,
         {"0", "0"},
         "-1",
         100,
         0,
         {"EDF-L: cannot recover num_records (record size is zero)"}},
        {"declared count kept", false, {"100", "100"}, "3", 4010, 3, {}},
        {"declared zero kept", false, {"100", "100"}, "0", 4010, 0, {}},
    };
    for (const auto& c : cases) {
        edftest::Edf e;
        e.bdf = c.bdf;
        e.num_records = c.num_records;
        // Replaces the builder's default signal with one signal per samples entry.
        e.signals.clear();
        for (const auto& s : c.samples) {
            e.signals.emplace_back();
            e.signals.back().samples = s;
        }
        auto h = EdfHeader::parse(edftest::header(e));
        ASSERT_TRUE(h) << c.what;
        // The file size handed to recovery is the parsed header plus the case's extra bytes.
        recover_num_records_from_file_size(*h, h->header_bytes + c.extra_bytes);
        EXPECT_EQ(h->num_records, c.recovered) << c.what;
        EXPECT_EQ(h->warnings, c.warnings) << c.what;
    }
}

TEST(EdfHeader, RecoveryEdgeCases) {
    // A file shorter than its header recovers zero records.
    auto h = EdfHeader::parse(edftest::header([] {
        edftest::Edf e;
        e.num_records = "-1";
        return e;
    }()));
    ASSERT_TRUE(h);
    // 100 bytes is less than the header, so no data bytes remain and zero records are recovered
    // with no trailing-bytes note.
    recover_num_records_from_file_size(*h, 100);
    EXPECT_EQ(h->num_records, 0);
    EXPECT_EQ(h->warnings,
              (std::vector<std::string>{"EDF-L: recovered num_records=0 from file size"}));

    // No signals at all.
    EdfHeader empty;
    empty.num_records = -1;
    recover_num_records_from_file_size(empty, 10000);
    EXPECT_EQ(empty.num_records, 0);
    EXPECT_EQ(
        empty.warnings,
        (std::vector<std::string>{"EDF-L: cannot recover num_records (record size is zero)"}));

    // A record size beyond 64 bits saturates rather than wrapping to a small size.
    EdfHeader huge;
    huge.num_records = -1;
    huge.header_bytes = 768;
    huge.signals.resize(2);
    // Each signal's samples times its bytes per sample already exceeds 64 bits; the saturated
    // record size is larger than the 1000 data bytes, so zero records fit and all 1000 bytes are
    // trailing.
    huge.signals[0].samples_per_record = UINT64_MAX / 2;
    huge.signals[1].samples_per_record = UINT64_MAX / 2;
    recover_num_records_from_file_size(huge, 768 + 1000);
    EXPECT_EQ(huge.num_records, 0);
    EXPECT_EQ(huge.warnings,
              (std::vector<std::string>{
                  "EDF-L: recovered num_records=0 from file size; 1000 trailing bytes ignored"}));
}

TEST(EdfHeader, MalformedHeadersNeverCrash) {
    // Random bytes in every field of a valid header: parse must return, whatever it returns.
    const edftest::ByteVec base = two_signal_header();
    // A xorshift generator with a fixed seed makes every run mutate the same bytes.
    std::uint64_t state = 88172645463325252u;
    auto next = [&] {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return state;
    };
    // Digits, signs, dot, space, exponent letters, NUL, 0xFF and the letters of "inf" and "nan",
    // to hit the number parsers' edge cases.
    static constexpr char kAlphabet[] =
        "0123456789+-. eE\0\xFF"
        "infa";
    // sizeof minus 1 drops only the terminating NUL and keeps the embedded one, which a plain
    // C-string constructor would stop at.
    const std::string alphabet(kAlphabet, sizeof kAlphabet - 1);
    for (int round = 0; round < 20000; ++round) {
        edftest::ByteVec bytes = base;
        // Each round overwrites 1 to 6 random bytes.
        const int changes = 1 + static_cast<int>(next() % 6);
        for (int k = 0; k < changes; ++k)
            bytes[next() % bytes.size()] =
                static_cast<std::uint8_t>(alphabet[next() % alphabet.size()]);
        // Cuts 0 to 2 x 299 = 598 bytes off the 768, and none at all whenever the first draw is a
        // multiple of 3.
        bytes.resize(bytes.size() - next() % 3 * (next() % 300));
        auto h = EdfHeader::parse(bytes);
        if (h) {
            // A successful parse is pushed through recovery with an arbitrary file size and
            // through layout building, which must keep one offset per signal.
            recover_num_records_from_file_size(*h, next());
            const RecordLayout layout = RecordLayout::from_header(*h);
            EXPECT_EQ(layout.signal_offsets.size(), h->signals.size());
        } else {
            // Every failure must carry a non-empty message.
            EXPECT_FALSE(message(h.error()).empty());
        }
    }
}

TEST(TestData, EveryRecordingParses) {
    struct Expected {
        EdfVariant variant;
        std::uint64_t num_signals;
        std::int64_t num_records;
        std::string annotation_label;  // empty: no annotation channel
    };
    const std::map<std::string, Expected> expected = {
        {"edfio_SC4001EC-Hypnogram.bdf", {EdfVariant::BdfPlusC, 1, 1, "BDF Annotations"}},
        {"edfio_SC4001EC-Hypnogram.edf", {EdfVariant::EdfPlusC, 1, 1, "EDF Annotations"}},
        {"edfio_mne_test.bdf", {EdfVariant::BdfPlusC, 140, 6, "BDF Annotations"}},
        {"edfio_mne_test.edf", {EdfVariant::EdfPlusC, 140, 6, "EDF Annotations"}},
        {"edfio_short_psg.bdf", {EdfVariant::Bdf, 7, 10, ""}},
        {"edfio_short_psg.edf", {EdfVariant::Edf, 7, 10, ""}},
        {"edfio_test_subsecond.bdf", {EdfVariant::BdfPlusC, 2, 698, "BDF Annotations"}},
        {"edfio_test_subsecond.edf", {EdfVariant::EdfPlusC, 2, 698, "EDF Annotations"}},
        {"edfjl_bdf_test.bdf", {EdfVariant::Bdf, 8, 73, ""}},  // "EDF+C" in a BDF file
        {"edfjl_bdf_test.edf", {EdfVariant::EdfPlusC, 8, 73, ""}},
        {"edfjl_evt.bdf", {EdfVariant::BdfPlusC, 2, 1081, "BDF Annotations"}},
        {"edfjl_test_uneven_samp.edf", {EdfVariant::Edf, 2, 11, ""}},
        {"pyedflib_test_generator.bdf", {EdfVariant::BdfPlusC, 6, 30, "BDF Annotations"}},
        {"pyedflib_test_generator.edf", {EdfVariant::EdfPlusC, 12, 600, "EDF Annotations"}},
        {"pyedflib_test_generator_datarec_0_5.bdf",
         {EdfVariant::BdfPlusC, 6, 60, "BDF Annotations"}},
        {"pyedflib_test_generator_datarec_2.bdf", {EdfVariant::BdfPlusC, 6, 15, "BDF Annotations"}},
        {"pyedflib_test_legacy.edf", {EdfVariant::Edf, 12, 600, "EDF Annotations"}},
        {"pyedflib_test_utf8.edf", {EdfVariant::EdfPlusC, 2, 698, "EDF Annotations"}},
    };
    std::size_t seen = 0;
    for (const auto& entry : std::filesystem::directory_iterator(VELMORA_TESTDATA_DIR)) {
        const std::string name = entry.path().filename().string();
        const std::string ext = entry.path().extension().string();
        if (ext != ".edf" && ext != ".bdf") continue;
        ++seen;
        const edftest::ByteVec bytes = read_file(entry.path());
        auto h = EdfHeader::parse(bytes);
        ASSERT_TRUE(h) << name << ": " << message(h.error());
        // Recovery gets the real file size, so files with a negative count get a usable one.
        recover_num_records_from_file_size(*h, bytes.size());
        const RecordLayout layout = RecordLayout::from_header(*h);
        // Every declared record lies within the file.
        EXPECT_LE(h->header_bytes + h->record_count() * layout.record_bytes, bytes.size()) << name;
        // By file extension, BDF samples take 3 bytes and EDF samples take 2.
        EXPECT_EQ(layout.bytes_per_sample, ext == ".bdf" ? 3u : 2u) << name;

        auto it = expected.find(name);
        // Every file in the directory needs a table entry, and the count check at the end makes
        // every entry match a file.
        ASSERT_NE(it, expected.end()) << "no expectation for " << name;
        const Expected& x = it->second;
        EXPECT_EQ(h->variant, x.variant) << name;
        EXPECT_EQ(h->num_signals, x.num_signals) << name;
        EXPECT_EQ(h->signals.size(), x.num_signals) << name;
        EXPECT_EQ(h->num_records, x.num_records) << name;
        std::vector<std::string> annotation_labels;
        for (const auto& s : h->signals)
            if (s.is_annotation) annotation_labels.push_back(s.label);
        if (x.annotation_label.empty()) {
            EXPECT_TRUE(annotation_labels.empty()) << name;
        } else {
            EXPECT_EQ(annotation_labels, std::vector<std::string>{x.annotation_label}) << name;
        }
        // Only the one file with empty identification fields in an EDF+ header warns.
        EXPECT_EQ(h->warnings.size(), name == "edfjl_bdf_test.edf" ? 2u : 0u) << name;
    }
    EXPECT_EQ(seen, expected.size());
}
