/*
 * Exercises the EdfFile facade over files built in temporary storage: header queries, label lookup
 * and search, the merged warning list, readers that outlive the facade, header-only inspection,
 * the unsigned header field reader, and agreement between inspect and a full open on the
 * recordings in the test data directory. Most tests build bytes with the edftest helpers, write
 * them to a TempFile, open them through MappedFile and wrap the result in EdfFile, while inspect
 * takes only a path and reads the header. A temporary file must outlive whatever was opened from
 * it, which is why open_bytes hands both back together.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <vector>

#include "signal_files.hpp"
#include "velmora/facade/file.hpp"

using namespace velmora;

namespace {

// Pairs the temporary file with the EdfFile opened from it; members are destroyed in reverse
// order, so file goes before temp.
struct Opened {
    std::unique_ptr<edftest::TempFile> temp;
    EdfFile file;
};

// Writes bytes to a new temporary file and opens it, forcing variant instead of the detected one
// when given; an open failure throws with the error's message, so a caller that gets an Opened
// always holds an open file.
Opened open_bytes(const edftest::ByteVec& bytes, std::optional<EdfVariant> variant = {}) {
    auto temp = std::make_unique<edftest::TempFile>(bytes);
    auto f = MappedFile::open_with_variant(temp->path(), variant);
    if (!f) throw std::runtime_error("open failed: " + message(f.error()));
    return Opened{std::move(temp), EdfFile(*f)};
}

// Fails unless r holds an error equal to want, compared through dump text so the kind and every
// payload field must match; the ASSERT returns from this helper only, not from the calling test.
template <class T>
void expect_error(const Result<T>& r, const EdfError& want) {
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(dump(r.error()), dump(want));
}

// Labels for the search tests; the annotation channel sits last.
edftest::Edf labelled() {
    edftest::Edf e;
    e.reserved = "EDF+C";
    e.patient = "X M 01-JAN-1990 Jane";
    e.recording = "Startdate 01-JAN-2020 X X X";
    e.num_records = "3";
    e.record_duration = "2";
    e.signals.clear();
    // Covers a padded label the header trims, a lower-case one, two non-ASCII ones for case
    // folding and a duplicate of the first for first-match lookup; each has 4 samples per record,
    // which over 2-second records is the 2 Hz rate inspect reports.
    for (const char* label : {"EEG Fpz-Cz", "  EEG Pz-Oz  ", "eeg extra", "EOG horizontal",
                              "\xC3\x84STHETIK", "\xC4\xB0NDEX", "EEG Fpz-Cz"})
        e.signals.push_back(edftest::scaled_signal(label, "4"));
    e.signals.push_back(edftest::annotation_signal());
    return e;
}

// Time-keeping annotation for record r: records last 2 seconds, so record r starts at +2r, e.g.
// record 2 gives "+4".
std::string keeping_tal(std::size_t r) {
    return edftest::tal("+" + std::to_string(2 * r));
}

}  // namespace

TEST(EdfFile, HeaderQuestions) {
    auto o = open_bytes(edftest::numbered_file(labelled(), 3, keeping_tal));
    EXPECT_EQ(o.file.num_records(), 3u);
    // Three records of 2 seconds each give 6 seconds.
    EXPECT_EQ(o.file.duration(), 6.0);
    auto labels = o.file.signal_labels();
    EXPECT_EQ(labels, (std::vector<std::string_view>{
                          "EEG Fpz-Cz", "EEG Pz-Oz", "eeg extra", "EOG horizontal",
                          "\xC3\x84STHETIK", "\xC4\xB0NDEX", "EEG Fpz-Cz", "EDF Annotations"}));
    // Index 7, the annotation channel, is left out of the ordinary signals.
    EXPECT_EQ(o.file.ordinary_signal_indices(), (std::vector<std::size_t>{0, 1, 2, 3, 4, 5, 6}));

    auto e = labelled();
    e.num_records = "0";
    // A header alone with zero records opens, and its duration is zero rather than undefined.
    auto empty = open_bytes(edftest::header(e));
    EXPECT_EQ(empty.file.num_records(), 0u);
    EXPECT_EQ(empty.file.duration(), 0.0);
}

TEST(EdfFile, SignalByLabelIsExactAndTakesTheFirstMatch) {
    auto o = open_bytes(edftest::numbered_file(labelled(), 3, keeping_tal));
    auto fpz = o.file.signal_by_label("EEG Fpz-Cz");
    ASSERT_TRUE(fpz);
    EXPECT_EQ(fpz->signal_index(), 0u);
    EXPECT_EQ(o.file.signal_by_label("EEG Pz-Oz")->signal_index(), 1u);  // labels are trimmed
    // Lookup is exact against trimmed labels: a case difference, a leading space on the query, a
    // prefix and the empty label all miss.
    for (const char* miss : {"eeg fpz-cz", " EEG Pz-Oz", "EEG", ""}) {
        auto r = o.file.signal_by_label(miss);
        expect_error(r, err::SignalNotFound{miss});
        EXPECT_EQ(message(r.error()), std::string("no signal with label `") + miss + "`");
    }
    // Index 7 is the annotation channel and still counts as a signal; 8 is one past the eight
    // signals, so the error carries both the index and the count.
    EXPECT_EQ(o.file.signal(7)->signal_index(), 7u);
    expect_error(o.file.signal(8), err::SignalOutOfRange{8, 8});
}

TEST(EdfFile, FindAllSignals) {
    auto o = open_bytes(edftest::numbered_file(labelled(), 3, keeping_tal));
    // Non-exact search is a case-insensitive substring match over all signals, annotation channel
    // included; exact search is case-sensitive and returns every match, not only the first, and
    // the empty query matches all eight.
    struct Case {
        const char* query;
        bool exact;
        std::vector<std::size_t> found;
    } cases[] = {
        {"eeg", false, {0, 1, 2, 6}},
        {"EEG Fpz-Cz", true, {0, 6}},
        {"eeg fpz-cz", true, {}},
        {"eeg", true, {}},
        {"", false, {0, 1, 2, 3, 4, 5, 6, 7}},
        {"annotations", false, {7}},
        {"\xC3\xA4sth", false, {4}},     // Ä lower-cases to ä
        {"i\xCC\x87nd", false, {5}},     // İ lower-cases to i + combining dot above
        {"ind", false, {}},              // ... so plain "ind" is not inside it
        {"EOG HORIZONTAL", false, {3}},  //
    };
    for (const Case& c : cases)
        EXPECT_EQ(o.file.find_all_signals(c.query, c.exact), c.found)
            << c.query << " exact " << c.exact;
}

TEST(EdfFile, WarningsListTheHeaderFirstThenTheScan) {
    auto e = labelled();
    e.patient = "X X";  // too few subfields
    // Record 1 has no time-keeping annotation.
    auto o = open_bytes(
        edftest::numbered_file(e, 3, [](std::size_t r) { return r == 1 ? "" : keeping_tal(r); }),
        EdfVariant::EdfPlusD);
    // The merged list is checked against the header warnings followed by the scan's own warnings
    // from the annotation index.
    auto all = o.file.warnings();
    const auto& header = o.file.header().warnings;
    auto scan = o.file.mapped()->with_annotations(
        [](const AnnotationIndex& index) { return index.warnings; });
    ASSERT_GE(header.size(), 2u);
    ASSERT_FALSE(scan.empty());
    // rfind with position 0 returns 0 only when the first header warning starts with the
    // patient_id message.
    EXPECT_EQ(header.front().rfind("patient_id has", 0), 0u);
    // Forcing EDF+D on a file that says EDF+C appends an override warning as the last header
    // warning.
    EXPECT_EQ(header.back(), "variant overridden from detected EDF+C to EDF+D");
    std::vector<std::string> expected = header;
    expected.insert(expected.end(), scan.begin(), scan.end());
    EXPECT_EQ(all, expected);
    // Once warnings() has returned with the scan warnings in it, the annotation scan is reported
    // ready.
    EXPECT_TRUE(o.file.annotations_ready());
}

TEST(EdfFile, ReadersOutliveTheFacade) {
    auto temp =
        std::make_unique<edftest::TempFile>(edftest::numbered_file(labelled(), 3, keeping_tal));
    std::optional<SignalProxy> reader;
    {
        EdfFile f(*MappedFile::open(temp->path()));
        // The proxy is copied out before the EdfFile goes out of scope, and must still read
        // afterwards.
        reader.emplace(*f.signal(2));
    }
    std::vector<std::int32_t> d(12);
    // Three records of 4 samples make 12, so index 11 is the last sample of the last record.
    ASSERT_TRUE(reader->read_digital(0, 12, d));
    EXPECT_EQ(d[11], edftest::digital_value(2, 11, false));
}

// ---- inspect ------------------------------------------------------------------

TEST(Inspect, ReportsTheHeaderWithoutTheData) {
    auto e = labelled();
    const auto bytes = edftest::numbered_file(e, 3, keeping_tal);
    auto t = edftest::TempFile(bytes);
    auto m = EdfFile::inspect(t.path());
    ASSERT_TRUE(m) << message(m.error());
    EXPECT_EQ(m->size, bytes.size());
    EXPECT_EQ(m->variant, EdfVariant::EdfPlusC);
    EXPECT_EQ(m->num_signals, 8u);
    EXPECT_EQ(m->num_records, 3);
    EXPECT_EQ(m->record_duration, 2.0);
    EXPECT_EQ(m->duration, 6.0);
    EXPECT_EQ(m->patient_id, "X M 01-JAN-1990 Jane");
    EXPECT_EQ(m->recording_id, "Startdate 01-JAN-2020 X X X");
    ASSERT_EQ(m->signal_labels.size(), 8u);
    EXPECT_EQ(m->signal_labels[1], "EEG Pz-Oz");
    EXPECT_EQ(m->signal_labels[7], "EDF Annotations");
    // Each rate is samples per record over record_duration: 4 / 2 = 2 for every ordinary signal.
    EXPECT_EQ(m->sample_rates, (std::vector<double>{2, 2, 2, 2, 2, 2, 2, 8}));

    // Only the header is read: a file cut right after it inspects the same.
    const auto head = edftest::header(e);
    auto header_only = edftest::TempFile(head);
    auto h = EdfFile::inspect(header_only.path());
    ASSERT_TRUE(h);
    EXPECT_EQ(h->num_records, 3);
    // size is the file's byte count, here just the header.
    EXPECT_EQ(h->size, head.size());
}

TEST(Inspect, ZeroDurationAndRecoveredCount) {
    edftest::Edf e;
    e.bdf = true;
    e.record_duration = "0";
    // A negative count is recovered from the file size: three records fit, and the 10 extra bytes
    // added below do not make a fourth.
    e.num_records = "-1";
    e.signals = {edftest::scaled_signal("A", "4"), edftest::scaled_signal("B", "2")};
    auto bytes = edftest::numbered_file(e, 3);
    bytes.resize(bytes.size() + 10);
    auto t = edftest::TempFile(bytes);
    auto m = EdfFile::inspect(t.path());
    ASSERT_TRUE(m);
    EXPECT_EQ(m->variant, EdfVariant::Bdf);
    EXPECT_EQ(m->num_records, 3);
    // With zero record_duration, duration and every rate come out as zero instead of dividing by
    // zero.
    EXPECT_EQ(m->duration, 0.0);
    EXPECT_EQ(m->sample_rates, (std::vector<double>{0.0, 0.0}));
}

TEST(Inspect, Failures) {
    edftest::Edf good;
    auto full = edftest::header(good);

    // A 100-byte file is shorter than the 256-byte fixed header, and inspect reports it as a
    // FileOpen error naming the path, not as a header error.
    auto short_file = edftest::TempFile(edftest::ByteVec(full.begin(), full.begin() + 100));
    auto r = EdfFile::inspect(short_file.path());
    ASSERT_FALSE(r);
    ASSERT_NE(std::get_if<err::FileOpen>(&r.error()), nullptr);
    EXPECT_EQ(message(r.error()), "failed to open file: " + short_file.path());

    // 400 bytes hold the fixed header but cut off the signal block; that is also reported as
    // FileOpen.
    auto cut_block = edftest::TempFile(edftest::ByteVec(full.begin(), full.begin() + 400));
    r = EdfFile::inspect(cut_block.path());
    ASSERT_FALSE(r);
    EXPECT_NE(std::get_if<err::FileOpen>(&r.error()), nullptr);

    const std::string missing = short_file.path() + ".missing";
    r = EdfFile::inspect(missing);
    ASSERT_FALSE(r);
    EXPECT_EQ(message(r.error()), "failed to open file: " + missing);

    edftest::Edf none;
    none.num_signals = "0";
    none.header_bytes = "256";
    auto no_signals = edftest::TempFile(edftest::header(none));
    // Zero signals with a consistent header_bytes of 256 still fails, as NoSignals.
    expect_error(EdfFile::inspect(no_signals.path()), err::NoSignals{});

    edftest::Edf bad_count;
    bad_count.num_signals = "1.0";
    auto bad = edftest::TempFile(edftest::header(bad_count));
    r = EdfFile::inspect(bad.path());
    expect_error(r,
                 err::InvalidHeaderField{"num_signals", "not a valid unsigned integer: \"1.0\""});

    edftest::Edf mismatch;
    mismatch.header_bytes = "1024";
    auto mm = edftest::TempFile(edftest::header(mismatch));
    // The default builder header has one signal, so 256 + 256 = 512 bytes are expected and a
    // declared 1024 mismatches.
    expect_error(EdfFile::inspect(mm.path()), err::HeaderSizeMismatch{1024, 512});
}

TEST(ReadUsize, FieldRules) {
    // Bytes 0 to 7 hold "  +42   " and bytes 8 to 15 hold "17x     ", so the reader strips spaces
    // and a plus sign but rejects trailing garbage.
    std::string text = "  +42   17x     ";
    Bytes bytes = as_bytes(text);
    EXPECT_EQ(*file::read_usize(bytes, 0, 8, "num_signals"), 42u);
    expect_error(file::read_usize(bytes, 8, 8, "header_bytes"),
                 err::InvalidHeaderField{"header_bytes", "not a valid unsigned integer: \"17x\""});
    // Offset 12 with width 8 ends past the 16-byte text, so the field counts as truncated.
    expect_error(file::read_usize(bytes, 12, 8, "num_signals"),
                 err::InvalidHeaderField{"num_signals", "header truncated"});
    // An offset near the 64-bit limit makes offset plus width overflow, and that is still reported
    // as truncated rather than wrapping to a small offset.
    expect_error(
        file::read_usize(bytes, std::numeric_limits<std::uint64_t>::max(), 2, "num_signals"),
        err::InvalidHeaderField{"num_signals", "header truncated"});
}

// Every recording written by other software inspects like it opens, and reads whole.
TEST(RealRecordings, InspectMatchesOpenAndEverySignalReads) {
    std::size_t seen = 0;
    for (const auto& entry : std::filesystem::directory_iterator(VELMORA_TESTDATA_DIR)) {
        const std::string path = entry.path().string();
        if (entry.path().extension() != ".edf" && entry.path().extension() != ".bdf") continue;
        SCOPED_TRACE(path);
        ++seen;
        auto m = EdfFile::inspect(path);
        ASSERT_TRUE(m) << message(m.error());
        auto opened = MappedFile::open(path);
        ASSERT_TRUE(opened) << message(opened.error());
        EdfFile f(*opened);
        EXPECT_EQ(m->variant, f.header().variant);
        EXPECT_EQ(m->num_signals, f.header().num_signals);
        EXPECT_EQ(static_cast<std::uint64_t>(m->num_records), f.num_records());
        EXPECT_EQ(m->duration, f.duration());
        auto views = f.signal_labels();
        std::vector<std::string> labels(views.begin(), views.end());
        EXPECT_EQ(m->signal_labels, labels);

        auto ordinary = f.ordinary_signal_indices();
        // Reads the whole duration of every ordinary signal as one page, one vector per signal in
        // the order of ordinary.
        auto page = f.read_page(0, f.duration(), ordinary, false);
        ASSERT_TRUE(page) << message(page.error());
        for (std::size_t i = 0; i < ordinary.size(); ++i) {
            auto p = f.signal(ordinary[i]);
            ASSERT_TRUE(p);
            std::vector<double> whole(p->num_samples());
            ASSERT_TRUE(p->read_physical(0, whole.size(), whole));
            // Float rounding of duration x rate may drop the very last sample.
            ASSERT_LE((*page)[i].size(), whole.size());
            ASSERT_GE((*page)[i].size() + 1, whole.size());
            // The page must be a prefix of the whole-signal read, value for value.
            EXPECT_TRUE(std::equal((*page)[i].begin(), (*page)[i].end(), whole.begin()));
        }
        EXPECT_NO_FATAL_FAILURE(f.warnings());
    }
    // A lower bound on the files found keeps an empty or missing data directory from passing
    // silently.
    EXPECT_GE(seen, 18u);
}
