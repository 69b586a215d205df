// In-place header jobs: edit_header, anonymize and repair change exactly the header bytes they
// name, refuse what the header cannot hold without touching the file, and never touch a data
// record.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>

#include "edf_builder.hpp"
#include "fork_child.hpp"
#include "velmora/format/header.hpp"
#include "velmora/writing/header_edit.hpp"

namespace {

using namespace velmora;
using edftest::ByteVec;
namespace chr = std::chrono;

// Opens in binary mode so the bytes compare exactly. A path that cannot be opened gives an empty
// vector, since the two iterators then start out equal.
ByteVec read_all(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return ByteVec(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// Two EEG signals and, in "+" files, an annotation channel; three records of distinct samples.
edftest::Edf recording(bool plus, bool bdf = false) {
    edftest::Edf e;
    e.bdf = bdf;
    e.patient = "MCH-0234567 F 02-MAY-1951 Haagse_Harry";
    e.recording = "Startdate 02-MAR-2002 PSG_1234 Tech_A Amp-12";
    e.start_date = "02.03.02";
    e.start_time = "10.05.09";
    e.num_records = "3";
    e.signals = {edftest::Sig{.label = "EEG Fpz-Cz"}, edftest::Sig{.label = "EEG Pz-Oz"}};
    if (plus) {
        // The reserved field makes the file continuous EDF+ or BDF+. The Startdate checks in
        // edit_header only apply to such files.
        e.reserved = bdf ? "BDF+C" : "EDF+C";
        // Marked by its label alone; it is appended after the two EEG signals, so it is always
        // signal 2.
        e.signals.push_back(edftest::Sig{.label = "EDF Annotations",
                                         .dimension = "",
                                         .phys_min = "-1",
                                         .phys_max = "1",
                                         .samples = "20"});
    }
    return e;
}

// Only builds the image; records can be fewer or more than num_records says, which repair cases
// use. The annotation channel gets a timekeeping TAL "+r" in each record, plus one "Eyes closed"
// event at 1.5 s in record 1.
ByteVec file_of(const edftest::Edf& e, std::size_t records = 3) {
    return edftest::file_bytes(e, records, [&](std::size_t r, std::size_t s) {
        if (e.signals[s].label == "EDF Annotations")
            return edftest::tal("+" + std::to_string(r)) +
                   (r == 1 ? edftest::tal("+1.5", {"Eyes closed"}) : "");
        std::string bytes;
        // (r*31 + s*7 + k) & 0xFF makes each record and signal distinct; for example record 1,
        // signal 1, byte 0 is 38. An edit that touched data would then show up in differing().
        for (int k = 0; k < 20; ++k) bytes += static_cast<char>((r * 31 + s * 7 + k) & 0xFF);
        return bytes;
    });
}

EdfHeader parsed(const ByteVec& bytes) {
    // EXPECT, not ASSERT, so a header that fails to parse is reported and the test goes on with a
    // default header.
    auto h = EdfHeader::parse(Bytes(bytes));
    EXPECT_TRUE(h.has_value());
    return h ? std::move(*h) : EdfHeader{};
}

// The byte offsets where two images differ.
std::set<std::size_t> differing(const ByteVec& a, const ByteVec& b) {
    // Only the common length is compared, so a size change is reported by this check rather than
    // read past the end.
    EXPECT_EQ(a.size(), b.size());
    std::set<std::size_t> out;
    for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i)
        if (a[i] != b[i]) out.insert(i);
    return out;
}

// Every differing byte lies inside one of the fields.
void expect_only_in(const std::set<std::size_t>& diff, std::vector<FieldSpec> fields) {
    for (std::size_t i : diff) {
        bool inside = false;
        // A byte counts as inside when offset <= i < offset + width of any listed field; an empty
        // diff passes.
        for (const FieldSpec& f : fields) inside |= i >= f.offset && i < f.offset + f.width;
        EXPECT_TRUE(inside) << "byte " << i << " changed";
    }
}

// secs counts from midnight and ns is the fraction of a second; 3600 + 120 + 3 is 01:02:03.
WriterStart start_at(int y, unsigned m, unsigned d, long secs, std::uint32_t ns = 0) {
    WriterStart s;
    s.date = chr::year_month_day{chr::year(y), chr::month(m), chr::day(d)};
    s.time_of_day = chr::seconds(secs);
    s.nanoseconds = ns;
    return s;
}

TEST(EditHeader, RewritesTheGivenFieldsAndNothingElse) {
    const ByteVec before = file_of(recording(true));
    edftest::TempFile file(before);
    HeaderEdit edit;
    // Four subfields, so it is a well-formed EDF+ patient field.
    edit.patient_id = "X F X Jane_Doe";
    edit.start_datetime = start_at(2003, 4, 5, 3600 + 120 + 3);
    // Index 1 addresses the second EEG signal.
    edit.signals.push_back({SignalKey{std::uint64_t{1}},
                            SignalTextEdit{.label = "EEG O1", .prefiltering = "HP:0.1Hz"}});
    // The key by label finds signal 0, so one edit can address signals both by index and by label.
    edit.signals.push_back({SignalKey{std::string("EEG Fpz-Cz")},
                            SignalTextEdit{.transducer = "AgAgCl", .physical_dimension = "mV"}});
    ASSERT_TRUE(edit_header(file.path(), edit).has_value());

    const ByteVec after = read_all(file.path());
    const EdfHeader h = parsed(after);
    EXPECT_EQ(h.patient_id, "X F X Jane_Doe");
    // EDF+: the recording's Startdate follows the header's date; its other words stay.
    EXPECT_EQ(h.recording_id, "Startdate 05-APR-2003 PSG_1234 Tech_A Amp-12");
    const auto& start = std::get<StartDateTime>(h.start_datetime);
    EXPECT_EQ(start.date, (chr::year_month_day{chr::year(2003), chr::April, chr::day(5)}));
    EXPECT_EQ(start.time_of_day, chr::seconds(3723));
    EXPECT_EQ(h.signals[0].label, "EEG Fpz-Cz");
    EXPECT_EQ(h.signals[0].transducer, "AgAgCl");
    EXPECT_EQ(h.signals[0].physical_dimension, "mV");
    EXPECT_EQ(h.signals[1].label, "EEG O1");
    EXPECT_EQ(h.signals[1].prefiltering, "HP:0.1Hz");
    EXPECT_TRUE(h.signals[2].is_annotation);
    EXPECT_TRUE(h.warnings.empty());

    // Three signals, counting the annotation channel of the "+" file.
    const std::size_t ns = 3;
    // Signal fields lie in columns of one entry per signal. The formula assumes f.offset sums the
    // widths of the fields before it, so ns * f.offset skips their full columns and i * f.width
    // picks the entry. Signal 1's 16-byte label starts 16 bytes after the fixed header.
    auto column = [&](FieldSpec f, std::size_t i) {
        return FieldSpec{kFixedHeaderBytes + ns * f.offset + i * f.width, f.width, f.name};
    };
    namespace ff = fixed_field;
    // The recording field is allowed to change only because its Startdate word follows the new
    // date; the annotation channel's columns must stay as they were.
    expect_only_in(differing(before, after),
                   {ff::kPatientId, ff::kRecordingId, ff::kStartDate, ff::kStartTime,
                    column(signal_field::kLabel, 1), column(signal_field::kPrefiltering, 1),
                    column(signal_field::kTransducer, 0), column(signal_field::kDimension, 0)});
}

TEST(EditHeader, AnEmptyEditWritesNothing) {
    const ByteVec before = file_of(recording(false));
    edftest::TempFile file(before);
    ASSERT_TRUE(edit_header(file.path(), HeaderEdit{}).has_value());
    // An edit with no fields set must leave every byte as it was.
    EXPECT_EQ(read_all(file.path()), before);
}

// name becomes the test's name, plus picks the EDF+ recording, edit sets the refused part, and
// message is the exact expected error text.
struct Refusal {
    const char* name;
    bool plus;
    std::function<void(HeaderEdit&)> edit;
    const char* message;
};

class EditRefusal : public testing::TestWithParam<Refusal> {};

TEST_P(EditRefusal, NamesTheFieldAndLeavesTheFileAsItWas) {
    const Refusal& c = GetParam();
    const ByteVec before = file_of(recording(c.plus));
    edftest::TempFile file(before);
    HeaderEdit edit;
    edit.patient_id = "X X X X";  // a valid part that must not be written either
    c.edit(edit);
    auto r = edit_header(file.path(), edit);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(message(r.error()), c.message);
    // Together with the valid patient_id above, this makes each edit all-or-nothing: a refused
    // part stops the valid parts from being written as well.
    EXPECT_EQ(read_all(file.path()), before);
}

SignalTextEdit label(std::string text) {
    return SignalTextEdit{.label = std::move(text)};
}

// The header's two-digit year bounds the start to 1985 through 2084, so dates outside are refused.
// A fraction of a second is refused because it cannot be stored in the header alone. The cases
// without "+" hold two signals, so index 5 is out of range and "ECG" matches no label.
INSTANTIATE_TEST_SUITE_P(
    Cases, EditRefusal,
    testing::Values(
        Refusal{"PatientTooLong", false, [](HeaderEdit& e) { e.patient_id = std::string(81, 'P'); },
                "patient_id: "
                "\"PPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPPP"
                "PPPPPPP\" is 81 bytes long, more than its 80-byte header field"},
        Refusal{"RecordingControlCharacter", false,
                [](HeaderEdit& e) { e.recording_id = "line\nbreak"; },
                "recording_id: \"line\\nbreak\" holds a control character at byte 4; header "
                "fields hold printable text"},
        Refusal{"StartBeyond2084", false,
                [](HeaderEdit& e) { e.start_datetime = start_at(2090, 1, 1, 0); },
                "start_datetime: 2090-01-01 is outside 1985-01-01 to 2084-12-31, the dates the "
                "header's two-digit year can hold"},
        Refusal{"StartBefore1985", false,
                [](HeaderEdit& e) { e.start_datetime = start_at(1984, 12, 31, 0); },
                "start_datetime: 1984-12-31 is outside 1985-01-01 to 2084-12-31, the dates the "
                "header's two-digit year can hold"},
        Refusal{"StartWithFraction", false,
                [](HeaderEdit& e) { e.start_datetime = start_at(2001, 1, 1, 0, 500000); },
                "start_datetime: the header holds whole seconds; a start with a fraction of a "
                "second needs the data records rewritten (write_to can do that)"},
        Refusal{"LabelTooLong", false,
                [](HeaderEdit& e) {
                    // 17 bytes against the 16-byte label field; one byte too many is enough to
                    // refuse.
                    e.signals.push_back({SignalKey{std::uint64_t{1}}, label("EEG 0123456789abc")});
                },
                "label: signal 1: \"EEG 0123456789abc\" is 17 bytes long, more than its 16-byte "
                "header field"},
        Refusal{"DimensionTooLong", false,
                [](HeaderEdit& e) {
                    // The dimension field holds 8 bytes, so the 9 of "microvolt" are refused.
                    e.signals.push_back({SignalKey{std::uint64_t{0}},
                                         SignalTextEdit{.physical_dimension = "microvolt"}});
                },
                "physical_dimension: signal 0: \"microvolt\" is 9 bytes long, more than its "
                "8-byte header field"},
        Refusal{"LabelMakingAnAnnotationChannel", false,
                [](HeaderEdit& e) {
                    // A leading space does not save the text: the label is still refused as one
                    // that marks an annotation channel.
                    e.signals.push_back({SignalKey{std::uint64_t{0}}, label(" EDF Annotations")});
                },
                "label: signal 0: \" EDF Annotations\" marks an annotation channel; its samples "
                "would be read as annotations"},
        Refusal{"RenamingTheAnnotationChannel", true,
                [](HeaderEdit& e) {
                    // Signal 2 exists only because this case uses the "+" recording.
                    e.signals.push_back({SignalKey{std::uint64_t{2}}, label("Notes")});
                },
                "label: signal 2 is an annotation channel; another label would make its "
                "annotations read as samples"},
        Refusal{
            "IndexOutOfRange", false,
            [](HeaderEdit& e) { e.signals.push_back({SignalKey{std::uint64_t{5}}, label("x")}); },
            "signal index 5 out of range (file has 2 signals)"},
        Refusal{
            "UnknownLabel", false,
            [](HeaderEdit& e) { e.signals.push_back({SignalKey{std::string("ECG")}, label("x")}); },
            "no signal with label `ECG`"},
        Refusal{"SignalTwice", false,
                [](HeaderEdit& e) {
                    e.signals.push_back({SignalKey{std::uint64_t{0}}, label("a")});
                    // The label "EEG Fpz-Cz" finds signal 0 again, so one signal named by index
                    // and then by label counts as given twice.
                    e.signals.push_back({SignalKey{std::string("EEG Fpz-Cz")}, label("b")});
                },
                "signals: signal 0 is given twice"},
        Refusal{"StartdateDisagreeing", true,
                [](HeaderEdit& e) { e.recording_id = "Startdate 03-MAR-2002 X X X"; },
                "recording_id: its Startdate \"03-MAR-2002\" differs from the header's start "
                "date 2002-03-02; write 02-MAR-2002 or X there, or give start_datetime as well"},
        Refusal{"StartdateDisagreeingWithTheNewStart", true,
                [](HeaderEdit& e) {
                    e.recording_id = "Startdate 02-MAR-2002 X X X";
                    // With start_datetime given, the Startdate word is checked against the new
                    // date, 2010-01-02, not the one on disk.
                    e.start_datetime = start_at(2010, 1, 2, 0);
                },
                "recording_id: its Startdate \"02-MAR-2002\" differs from the header's start "
                "date 2010-01-02; write 02-JAN-2010 or X there, or give start_datetime as well"}),
    [](const testing::TestParamInfo<Refusal>& info) { return std::string(info.param.name); });

TEST(EditHeader, RecordingWithStartdateXOrInPlainFilesIsNotChecked) {
    for (bool plus : {true, false}) {
        edftest::TempFile file(file_of(recording(plus)));
        HeaderEdit edit;
        // In the "+" file, Startdate X skips the check. In the plain file the Startdate word is
        // free text, so a date that disagrees is written as given.
        edit.recording_id = plus ? "Startdate X X X X" : "Startdate 01-JAN-1999 free text";
        ASSERT_TRUE(edit_header(file.path(), edit).has_value());
        EXPECT_EQ(parsed(read_all(file.path())).recording_id, *edit.recording_id);
    }
}

TEST(EditHeader, FilesThatCannotBeEditedGiveTheirError) {
    // 100 bytes is below the 256-byte minimum, so the size check comes before any field is looked
    // at.
    edftest::TempFile file(ByteVec(100, ' '));
    auto r = edit_header(file.path(), HeaderEdit{.patient_id = "X"});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(message(r.error()), "file too small: expected at least 256 bytes, got 100");
    // A missing path fails to open and gives the FileOpen alternative.
    auto missing = edit_header(file.path() + ".missing", HeaderEdit{});
    ASSERT_FALSE(missing.has_value());
    EXPECT_TRUE(std::holds_alternative<err::FileOpen>(missing.error()));
}

// A failed open for writing (a read-only file, for a user who cannot override its mode) is a
// FileOpen error and the file stays.
TEST(EditHeader, ReadOnlyFileIsRefusedAsFileOpen) {
    // The test forks, so it is skipped under the thread sanitizer.
    SKIP_FORK_UNDER_TSAN();
    const ByteVec before = file_of(recording(false));
    edftest::TempFile file(before);
    ::chmod(std::filesystem::path(file.path()).parent_path().c_str(), 0755);
    ::chmod(file.path().c_str(), 0444);
    // The privilege drop happens in a child, so the test process keeps its own user.
    const pid_t pid = ::fork();
    if (pid == 0) {
        // Root writes through any mode: the child gives that up first.
        if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(3);
        auto r = edit_header(file.path(), HeaderEdit{.patient_id = "X"});
        ::_exit(!r && std::holds_alternative<err::FileOpen>(r.error()) ? 0 : 1);
    }
    // Waits up to 30 seconds for the child; any status other than 0 fails, as does a byte change
    // in the file below.
    EXPECT_EQ(forktest::wait_child(pid, std::chrono::seconds(30)), 0);
    EXPECT_EQ(read_all(file.path()), before);
}

// ---- anonymize -----------------------------------------------------------------------------

struct AnonymousCase {
    const char* name;
    bool plus;
    bool bdf;
    // nullopt replaces the date outright; a value shifts the present date by that many days, and a
    // negative value moves it forward.
    std::optional<std::int64_t> days_back;
    const char* patient;
    const char* recording;
    // The raw 8-byte start_date text expected after anonymizing.
    const char* date;
};

class Anonymous : public testing::TestWithParam<AnonymousCase> {};

TEST_P(Anonymous, InPlaceAndAsACopy) {
    const AnonymousCase& c = GetParam();
    const ByteVec original = file_of(recording(c.plus, c.bdf));
    namespace ff = fixed_field;
    auto check = [&](const ByteVec& after) {
        const EdfHeader h = parsed(after);
        EXPECT_EQ(h.patient_id, c.patient);
        EXPECT_EQ(h.recording_id, c.recording);
        // Reads the start_date bytes straight from the image, so the exact dd.mm.yy text is
        // checked, not just the parsed date.
        const ByteVec date(after.begin() + ff::kStartDate.offset,
                           after.begin() + ff::kStartDate.offset + 8);
        EXPECT_EQ(std::string(date.begin(), date.end()), c.date);
        // 10:05:09 is 36309 seconds; anonymize keeps the time of day.
        EXPECT_EQ(std::get<StartDateTime>(h.start_datetime).time_of_day,
                  chr::seconds(10 * 3600 + 5 * 60 + 9));
        EXPECT_TRUE(h.warnings.empty());
        // The start time is absent from this list, so any change to it fails the check.
        expect_only_in(differing(original, after),
                       {ff::kPatientId, ff::kRecordingId, ff::kStartDate});
    };
    {
        edftest::TempFile file(original);
        // With no destination, the source is rewritten in place.
        ASSERT_TRUE(anonymize(file.path(), std::nullopt, c.days_back).has_value());
        check(read_all(file.path()));
    }
    {
        edftest::TempFile file(original);
        const std::string dst = file.path() + ".anon";
        ASSERT_TRUE(anonymize(file.path(), dst, c.days_back).has_value());
        // With a destination, the source must stay byte for byte as it was.
        EXPECT_EQ(read_all(file.path()), original);
        check(read_all(dst));
        // Nothing but the target is left beside it.
        std::size_t entries = 0;
        for (auto& e : std::filesystem::directory_iterator(
                 std::filesystem::path(file.path()).parent_path())) {
            (void)e;
            ++entries;
        }
        // Two entries, the source and the copy, so no temporary file may be left behind.
        EXPECT_EQ(entries, 2u);
        std::filesystem::remove(dst);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Anonymous,
    testing::Values(AnonymousCase{"EdfPlus", true, false, std::nullopt, "X X X X",
                                  "Startdate 01-JAN-1985 X X X", "01.01.85"},
                    AnonymousCase{"BdfPlusDaysBack", true, true, 366, "X X X X",
                                  "Startdate 01-MAR-2001 X X X", "01.03.01"},
                    AnonymousCase{"PlainEdf", false, false, std::nullopt, "X", "X", "01.01.85"},
                    AnonymousCase{"PlainEdfDaysBackForward", false, false, -30, "X", "X",
                                  "01.04.02"}),
    [](const testing::TestParamInfo<AnonymousCase>& info) { return std::string(info.param.name); });

TEST(Anonymize, RefusalsLeaveEverythingAsItWas) {
    const ByteVec original = file_of(recording(true));
    edftest::TempFile file(original);
    auto onto_itself = anonymize(file.path(), file.path(), std::nullopt);
    ASSERT_FALSE(onto_itself.has_value());
    EXPECT_EQ(message(onto_itself.error()), "dst: cannot write a file onto its own source");
    const std::string link = file.path() + ".link";
    // A hard link is a second name for the same file, so comparing path text alone would not be
    // enough for this refusal.
    ASSERT_EQ(::link(file.path().c_str(), link.c_str()), 0);
    auto onto_link = anonymize(file.path(), link, std::nullopt);
    ASSERT_FALSE(onto_link.has_value());
    EXPECT_EQ(message(onto_link.error()), "dst: cannot write a file onto its own source");

    // 6270 days back falls one day before 1985-01-01, and -30256 moves past 2084-12-31. The two
    // extremes require the range check to report the days as given, without overflowing.
    for (std::int64_t days : {std::int64_t{6270}, std::int64_t{-30256}, INT64_MAX, INT64_MIN}) {
        auto far = anonymize(file.path(), std::nullopt, days);
        ASSERT_FALSE(far.has_value());
        EXPECT_EQ(message(far.error()),
                  "days_back: moving 2002-03-02 back by " + std::to_string(days) +
                      " days leaves 1985-01-01 to 2084-12-31, the dates the header can hold");
    }
    EXPECT_EQ(read_all(file.path()), original);
    // 6269 days back is the first of January 1985 exactly.
    ASSERT_TRUE(anonymize(file.path(), std::nullopt, 6269).has_value());
    EXPECT_EQ(parsed(read_all(file.path())).recording_id, "Startdate 01-JAN-1985 X X X");
}

TEST(Anonymize, UnreadableStartDateCannotMoveBack) {
    edftest::Edf e = recording(true);
    // The 31st of February cannot be read as a date, so there is no date to shift.
    e.start_date = "31.02.99";
    const ByteVec original = file_of(e);
    edftest::TempFile file(original);
    auto r = anonymize(file.path(), std::nullopt, 10);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(message(r.error()),
              "days_back: the start date in the header cannot be read, so it cannot be moved "
              "back; repair it first, or anonymise without days_back");
    EXPECT_EQ(read_all(file.path()), original);
    // Without days_back the date is replaced whatever it said.
    ASSERT_TRUE(anonymize(file.path(), std::nullopt, std::nullopt).has_value());
    EXPECT_TRUE(
        std::holds_alternative<StartDateTime>(parsed(read_all(file.path())).start_datetime));
}

TEST(Anonymize, ACopyIntoAMissingFolderFailsWithoutLeavingAnything) {
    edftest::TempFile file(file_of(recording(false)));
    const std::string dst = file.path() + ".dir/missing/out.edf";
    auto r = anonymize(file.path(), dst, std::nullopt);
    ASSERT_FALSE(r.has_value());
    // The message names the missing destination path.
    EXPECT_EQ(message(r.error()), "failed to open file: " + dst);
}

// ---- repair --------------------------------------------------------------------------------

struct RepairCase {
    const char* name;
    std::string num_records;
    std::size_t records_on_disk;
    std::size_t extra_bytes;  // a part of a record after the last complete one
    std::string start_date;
    std::string start_time;
    // The describe() texts, in the order repair is expected to report them.
    std::vector<std::string> fixes;
};

class Repair : public testing::TestWithParam<RepairCase> {};

TEST_P(Repair, MendsOnlyTheBrokenFields) {
    const RepairCase& c = GetParam();
    edftest::Edf e = recording(false);
    e.num_records = c.num_records;
    e.start_date = c.start_date;
    e.start_time = c.start_time;
    ByteVec original = file_of(e, c.records_on_disk);
    // 0x5A bytes past the last complete record form a part of a record that repair must not count.
    original.insert(original.end(), c.extra_bytes, 0x5A);
    edftest::TempFile file(original);

    // true is a dry run: the fixes are reported but the file must stay unchanged.
    auto dry = repair(file.path(), true);
    ASSERT_TRUE(dry.has_value());
    std::vector<std::string> dry_text;
    for (const HeaderFix& f : *dry) dry_text.push_back(describe(f));
    EXPECT_EQ(dry_text, c.fixes);
    EXPECT_EQ(read_all(file.path()), original);

    auto done = repair(file.path(), false);
    ASSERT_TRUE(done.has_value());
    // The real run must find the same number of fixes as the dry run.
    EXPECT_EQ(done->size(), c.fixes.size());
    const ByteVec after = read_all(file.path());
    namespace ff = fixed_field;
    expect_only_in(differing(original, after), {ff::kNumRecords, ff::kStartDate, ff::kStartTime});
    const EdfHeader h = parsed(after);
    // The record count must end up as the complete records on disk, with the partial record
    // ignored.
    EXPECT_EQ(h.num_records, static_cast<std::int64_t>(c.records_on_disk));
    EXPECT_TRUE(std::holds_alternative<StartDateTime>(h.start_datetime));
    // Mended once, nothing is left to mend.
    auto again = repair(file.path(), false);
    ASSERT_TRUE(again.has_value());
    EXPECT_TRUE(again->empty());
    EXPECT_EQ(read_all(file.path()), after);
}

// A count of -1 or one larger than the file is replaced by the complete records present; 2 records
// plus 39 bytes gives 2. Start fields with colons, slashes or dashes are rewritten with dots. A
// healthy file gets no fixes.
INSTANTIATE_TEST_SUITE_P(
    Cases, Repair,
    testing::Values(
        RepairCase{"Healthy", "3", 3, 0, "02.03.02", "10.05.09", {}},
        RepairCase{"CountUnknown", "-1", 3, 0, "02.03.02", "10.05.09", {"num_records: -1 -> 3"}},
        RepairCase{"CountUnknownWithAPartRecord",
                   "-1",
                   2,
                   39,
                   "02.03.02",
                   "10.05.09",
                   {"num_records: -1 -> 2"}},
        RepairCase{
            "CountBeyondTheFile", "120", 3, 0, "02.03.02", "10.05.09", {"num_records: 120 -> 3"}},
        RepairCase{"TimeWithColons",
                   "3",
                   3,
                   0,
                   "02.03.02",
                   "12:30:00",
                   {"start_time: 12:30:00 -> 12.30.00"}},
        RepairCase{"DateWithSlashesAndEverything",
                   "-1",
                   3,
                   0,
                   "02/03/02",
                   "12-30-00",
                   {"num_records: -1 -> 3", "start_date: 02/03/02 -> 02.03.02",
                    "start_time: 12-30-00 -> 12.30.00"}}),
    [](const testing::TestParamInfo<RepairCase>& info) { return std::string(info.param.name); });

TEST(Repair, WhatWouldNeedAGuessStays) {
    edftest::Edf e = recording(false);
    e.start_date = "31:02:99";  // no such day with any separator
    e.start_time = "25:00:00";
    e.num_records = "2";  // fewer than the file holds: extra records may be anything
    const ByteVec original = file_of(e, 3);
    edftest::TempFile file(original);
    auto r = repair(file.path(), false);
    ASSERT_TRUE(r.has_value());
    // Success with an empty list: nothing is mended and no byte changes. A count below the records
    // present is kept, and so are dates or times that would stay invalid with any separator.
    EXPECT_TRUE(r->empty());
    EXPECT_EQ(read_all(file.path()), original);
}

}  // namespace
