// The writer against byte-built expectations: header fields, TALs, samples, budgets, finishing,
// the one-shot writer and the transcoding copy. Files written here are read back with the
// reader, and expected headers are built with the tests' own byte builder.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "edf_builder.hpp"
#include "signal_files.hpp"
#include "velmora/facade/file.hpp"
#include "velmora/format/record.hpp"
#include "velmora/format/sample_codec.hpp"
#include "velmora/format/tal.hpp"
#include "velmora/writing/annotations_by_record.hpp"
#include "velmora/writing/transcode.hpp"
#include "velmora/writing/write_edf.hpp"
#include "velmora/writing/writer.hpp"

using namespace velmora;
namespace fs = std::filesystem;

namespace {

// A scratch directory, removed with the object.
class TempDir {
  public:
    // mkdtemp replaces the trailing XXXXXX of the template in place, so it needs the string's own
    // writable buffer; the directory name it returns becomes dir_.
    TempDir() {
        std::string tmpl = (fs::temp_directory_path() / "velmora-w-XXXXXX").string();
        dir_ = ::mkdtemp(tmpl.data());
    }
    // The error_code overload of remove_all reports failure through ec instead of throwing, so the
    // destructor never throws while a failed test unwinds.
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    // Only joins the name onto the scratch directory; nothing is created until a writer or a link
    // call uses the path.
    std::string path(std::string_view name) const { return (dir_ / name).string(); }

  private:
    fs::path dir_;
};

// Reads the file's bytes as they are on disk at this moment, so a test can inspect a file that a
// live writer still holds open.
std::vector<std::uint8_t> read_bytes(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), {}};
}

// No bounds check: offset + n must lie within bytes. Tests use it on fixed header fields such as
// the eight characters at offset 236 that hold the record count.
std::string text_at(const std::vector<std::uint8_t>& bytes, std::size_t offset, std::size_t n) {
    return {reinterpret_cast<const char*>(bytes.data()) + offset, n};
}

// The ASSERT only returns from this helper, so the calling test goes on after a success value; the
// message must match the expected display text exactly.
template <class T>
void expect_error(const Result<T>& r, std::string_view display) {
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(message(r.error()), display);
}

// Every helper-built signal gets the dimension "uV"; the header test overrides it with the
// dimension of the expected header.
WriterSignal signal(std::string label, double pmin, double pmax, std::int32_t dmin,
                    std::int32_t dmax, std::uint64_t spr) {
    WriterSignal s;
    s.label = std::move(label);
    s.physical_dimension = "uV";
    s.physical_min = pmin;
    s.physical_max = pmax;
    s.digital_min = dmin;
    s.digital_max = dmax;
    s.samples_per_record = spr;
    return s;
}

// The identification fields are fixed so that expected headers need no per-case text; the record
// duration defaults to one second.
WriterSpec spec_of(EdfVariant v, std::vector<WriterSignal> signals, double duration = 1) {
    WriterSpec spec;
    spec.variant = v;
    spec.signals = std::move(signals);
    spec.record_duration_secs = duration;
    spec.patient_id = "X X X X";
    spec.recording_id = "Startdate X X X X";
    return spec;
}

// With no variant given, the reader decides the variant itself. Throwing instead of returning a
// Result lets the helpers below be used inside EXPECT expressions.
EdfFile open(const std::string& path, std::optional<EdfVariant> variant = {}) {
    auto f = MappedFile::open_with_variant(path, variant);
    if (!f) throw std::runtime_error("open failed: " + message(f.error()));
    return EdfFile(*f);
}

// Reads every sample of signal s in physical units; the signal index is dereferenced unchecked, so
// s must exist in the file.
std::vector<double> physical_of(const EdfFile& f, std::size_t s) {
    SignalProxy p = *f.signal(s);
    std::vector<double> out(p.num_samples());
    if (!p.read_physical(0, p.num_samples(), out)) throw std::runtime_error("read failed");
    return out;
}

// Same as physical_of but returns the stored digital integers, which tests compare against the
// values the writer should have encoded.
std::vector<std::int32_t> digital_of(const EdfFile& f, std::size_t s) {
    SignalProxy p = *f.signal(s);
    std::vector<std::int32_t> out(p.num_samples());
    if (!p.read_digital(0, p.num_samples(), out)) throw std::runtime_error("read failed");
    return out;
}

// The three EDF and three BDF variants: plain, continuous (+C) and discontinuous (+D).
constexpr EdfVariant kAllVariants[] = {EdfVariant::Edf, EdfVariant::EdfPlusC, EdfVariant::EdfPlusD,
                                       EdfVariant::Bdf, EdfVariant::BdfPlusC, EdfVariant::BdfPlusD};

// ---- formatting tables ---------------------------------------------------------------------

TEST(WriterFormat, NumberFieldsOfWidthEight) {
    // Each value with the exact eight-character field expected. For example 1.0/3 becomes
    // "0.333333", six decimals filling the width; 1234567.8 rounds to "1234568" and is padded with
    // one space; 123456789 is cut to its first eight characters; -0.0 loses its sign and becomes
    // "0".
    struct Case {
        double value;
        const char* field;
    } cases[] = {
        {100, "100     "},        {-32768, "-32768  "},       {-8388608, "-8388608"},
        {0.5, "0.500000"},        {0.125, "0.125000"},        {1.0 / 3, "0.333333"},
        {-3276.8, "-3276.80"},    {-200.5, "-200.500"},       {-0.001, "-0.00100"},
        {12345.678, "12345.68"},  {123456.7, "123456.7"},     {1234567.8, "1234568 "},
        {99999999.7, "99999999"}, {123456789, "12345678"},    {-123456789, "-1234567"},
        {1e-10, "0.000000"},      {-0.0, "0       "},         {1, "1       "},
        {0.001, "0.001000"},      {std::nan(""), "NaN     "}, {-INFINITY, "-inf    "},
    };
    // The value is streamed after a failed check, so the failing case is named in the output.
    for (const Case& c : cases) EXPECT_EQ(format_f64_field(c.value, 8), c.field) << c.value;
}

TEST(WriterFormat, TextFieldsCutOnBytesAndPad) {
    // Text is padded with spaces to the width, and longer text is cut to exactly width bytes.
    EXPECT_EQ(format_ascii_field("EEG", 5), "EEG  ");
    EXPECT_EQ(format_ascii_field("ABCDEFGHIJKLMNOPQRST", 16), "ABCDEFGHIJKLMNOP");
    EXPECT_EQ(format_ascii_field("", 3), "   ");
    // "é" is two bytes; the cut falls between them.
    EXPECT_EQ(format_ascii_field("ab\xc3\xa9", 3), "ab\xc3");
}

TEST(WriterFormat, TalNumbersAndOnsets) {
    // number is the unsigned form and onset the signed form used in TALs. 1234.5678901 is cut to
    // "1234.56789", 0.0000001 becomes "0", and -0.0 keeps its sign as the onset "-0" while its
    // number is "0".
    struct Case {
        double value;
        const char* number;
        const char* onset;
    } cases[] = {
        {0, "0", "+0"},          {30, "30", "+30"},
        {3600, "3600", "+3600"}, {1.5, "1.5", "+1.5"},
        {0.1, "0.1", "+0.1"},    {1234.5678901, "1234.56789", "+1234.56789"},
        {0.0000001, "0", "+0"},  {1.0 / 3, "0.333333", "+0.333333"},
        {-0.0, "0", "-0"},       {-2.25, "2.25", "-2.25"},
    };
    for (const Case& c : cases) {
        // format_tal_number gets the magnitude because the sign belongs only to the onset.
        EXPECT_EQ(format_tal_number(std::fabs(c.value)), c.number) << c.value;
        EXPECT_EQ(format_tal_onset(c.value), c.onset) << c.value;
    }
}

TEST(WriterFormat, TalEncodingAsTheReaderDecodesIt) {
    // Expected bytes: the onset, then 0x15 and the duration when one is present, 0x14, the text,
    // 0x14 and a closing NUL. A duration of -1 or NaN is still written, as "0". The lengths are
    // passed explicitly because the literals contain a NUL byte.
    struct Case {
        double onset;
        std::optional<double> duration;
        std::string text;
        std::string bytes;
    } cases[] = {
        {12.25, 3.0, "beep",
         std::string("+12.25\x15"
                     "3\x14"
                     "beep\x14\0",
                     15)},
        {12.25, std::nullopt, "beep",
         std::string("+12.25\x14"
                     "beep\x14\0",
                     13)},
        {1, -1.0, "x",
         std::string("+1\x15"
                     "0\x14x\x14\0",
                     8)},
        {1, std::nan(""), "x",
         std::string("+1\x15"
                     "0\x14x\x14\0",
                     8)},
    };
    for (const Case& c : cases) {
        std::string out;
        // encode_tal appends to out, so each case starts from an empty string.
        encode_tal(out, c.onset, c.duration, c.text);
        EXPECT_EQ(out, c.bytes) << c.text;
        std::vector<TalEntry> entries;
        std::vector<std::string> warnings;
        // Decoding the encoded bytes must give back the same onset and text, with no warnings.
        decode_tals(as_bytes(out), 0, entries, warnings);
        ASSERT_EQ(entries.size(), 1u);
        EXPECT_EQ(entries[0].onset, c.onset);
        EXPECT_EQ(entries[0].text, c.text);
        EXPECT_TRUE(warnings.empty());
    }
    // A timekeeping TAL is an onset with an empty text: "+0", two 0x14 bytes and a NUL, five bytes
    // in all.
    std::string tk;
    encode_timekeeping_tal(tk, 0);
    EXPECT_EQ(tk, std::string("+0\x14\x14\0", 5));
    EXPECT_TRUE(tal_text_admissible("plain text"));
    // The NUL, 0x14 and 0x15 bytes delimit TALs, so text containing any of them is refused.
    for (char c : {'\x00', '\x14', '\x15'})
        EXPECT_FALSE(tal_text_admissible(std::string("a") + c + "b")) << int(c);
}

// ---- signal validation ---------------------------------------------------------------------

TEST(WriterValidate, ChecksInOrderWithTheirMessages) {
    // validate takes the signal index, which appears only in the message, and the sample size in
    // bytes: -32769 fails with size 2 and passes with size 3. A nullptr display means the signal
    // must pass.
    struct Case {
        WriterSignal s;
        std::uint64_t index;
        std::uint64_t size;
        const char* display;  // nullptr: passes
    } cases[] = {
        {signal("A", -100, 100, -32768, 32767, 10), 0, 2, nullptr},
        {signal("A", -100, 100, -32769, 32767, 10), 0, 2,
         "signal 0 has invalid `digital_min/max`: digital range [-32769, 32767] outside 16-bit "
         "signed range [-32768, 32767]"},
        {signal("A", -100, 100, -32769, 32767, 10), 0, 3, nullptr},
        {signal("A", 100, -100, -10, 10, 10), 0, 2, nullptr},
        {signal("A", 5, 5, -10, 10, 10), 1, 2, "signal 1 has physical_min (5) == physical_max (5)"},
        {signal("A", 5, 5, 10, -10, 0), 2, 2,
         "signal 2 has invalid `samples_per_record`: must be > 0"},
        {signal("A", 0, 1, 10, 10, 1), 0, 2, "signal 0 has digital_min (10) >= digital_max (10)"},
        // Both bounds are written "1"; the reader would refuse them.
        {signal("A", 1, 1.000000001, -10, 10, 1), 3, 2,
         "signal 3 has physical_min (1) == physical_max (1.000000001)"},
        {signal("A", 0, INFINITY, -10, 10, 1), 0, 2,
         "signal 0 has physical_min (0) == physical_max (inf)"},
        {signal("A", 0, 1, -10, 10, 100000000), 0, 2,
         "signal 0 has invalid `samples_per_record`: must be at most 99999999"},
    };
    // The cases show the order of checks. The signal with equal physical bounds, crossed digital
    // bounds and zero samples reports only samples_per_record. A reversed physical range (100,
    // -100) passes. Physical bounds are compared as the header would write them, so 1 and
    // 1.000000001 count as equal.
    for (const Case& c : cases) {
        Result<void> r = c.s.validate(c.index, c.size);
        if (!c.display)
            EXPECT_TRUE(r.has_value()) << message(r.error());
        else
            expect_error(r, c.display);
    }
    // A sample size of 4 is not one validate handles, and it throws instead of returning an error.
    EXPECT_THROW((void)signal("A", 0, 1, 0, 1, 1).validate(0, 4), InternalError);
}

// ---- the header ----------------------------------------------------------------------------

edftest::Sig sig_fields(const char* label, const char* pmin, const char* pmax, const char* dmin,
                        const char* dmax, const char* samples, const char* dimension = "uV") {
    // Builds a signal for the byte builder from the exact header text of each field, so the
    // expected header holds the writer's formatting and not a computed value.
    edftest::Sig s;
    s.label = label;
    s.dimension = dimension;
    s.phys_min = pmin;
    s.phys_max = pmax;
    s.dig_min = dmin;
    s.dig_max = dmax;
    s.samples = samples;
    return s;
}

TEST(WriterHeader, MatchesTheByteBuiltHeader) {
    // budget is the requested annotation_bytes_per_record; expected is the full header the writer
    // must produce before any record is written.
    struct Case {
        EdfVariant variant;
        std::optional<std::uint64_t> budget;
        edftest::Edf expected;
    };
    // Fields shared by every case. "-1" is the record count before finishing. "0.500000" is the
    // 0.5-second duration at eight characters, and the date and time match the start set below.
    auto base = [](bool bdf, const char* reserved, std::vector<edftest::Sig> sigs) {
        edftest::Edf e;
        e.bdf = bdf;
        e.reserved = reserved;
        e.patient = "MCH-0234567 F 02-MAY-1951 Test_Patient";
        e.recording = "Startdate X X X X";
        e.start_date = "07.03.24";
        e.start_time = "10.05.09";
        e.num_records = "-1";
        e.record_duration = "0.500000";
        e.signals = std::move(sigs);
        return e;
    };
    // The bounds are written as format_f64_field gives them at width eight, so they parse back to
    // -3276.8 and 3276.7.
    const edftest::Sig eeg =
        sig_fields("EEG Fpz-Cz", "-3276.80", "3276.700", "-32768", "32767", "256");
    const edftest::Sig ecg = sig_fields("ECG", "-5", "5", "-2048", "2047", "128", "mV");
    const edftest::Sig big =
        sig_fields("EEG Fpz-Cz", "-3276.80", "3276.700", "-8388608", "8388607", "256");
    // The EDF+C case gets a 60-sample annotation channel: the default budget of 120 bytes at two
    // bytes a sample. The BDF+D budget of 121 rounds up to 123 bytes, or 41 three-byte samples.
    // Plain EDF and BDF get no annotation channel, and their reserved fields are "" and "24BIT".
    Case cases[] = {
        {EdfVariant::EdfPlusC, std::nullopt,
         base(false, "EDF+C",
              {eeg, ecg, ecg,
               sig_fields("EDF Annotations", "-1", "1", "-32768", "32767", "60", "")})},
        {EdfVariant::Edf, std::nullopt, base(false, "", {eeg})},
        {EdfVariant::Bdf, std::nullopt, base(true, "24BIT", {big})},
        {EdfVariant::BdfPlusD, 121,
         base(true, "BDF+D",
              {big, sig_fields("BDF Annotations", "-1", "1", "-8388608", "8388607", "41", "")})},
    };
    for (Case& c : cases) {
        TempDir dir;
        std::vector<WriterSignal> signals;
        // Writer signals are rebuilt from the expected field texts. The annotation channel is
        // skipped because the writer adds it itself.
        for (const edftest::Sig& s : c.expected.signals) {
            if (s.label.ends_with("Annotations")) continue;
            WriterSignal w =
                signal(s.label, std::stod(s.phys_min), std::stod(s.phys_max), std::stoi(s.dig_min),
                       std::stoi(s.dig_max), std::stoull(s.samples));
            w.physical_dimension = s.dimension;
            signals.push_back(w);
        }
        WriterSpec spec = spec_of(c.variant, signals, 0.5);
        spec.patient_id = c.expected.patient;
        // 2024-03-07 at 10:05:09 must appear as "07.03.24" and "10.05.09". The quarter second in
        // nanoseconds has no header field.
        spec.start_datetime.date = std::chrono::year(2024) / 3 / 7;
        spec.start_datetime.time_of_day = std::chrono::seconds(10 * 3600 + 5 * 60 + 9);
        spec.start_datetime.nanoseconds = 250000000;
        spec.annotation_bytes_per_record = c.budget;
        {
            // The writer lives only in this block, so the comparison below sees the header before
            // destruction finishes the file.
            auto w = EdfWriter::create(dir.path("h.edf"), spec);
            ASSERT_TRUE(w.has_value()) << message(w.error());
            // Read before finishing: the count is still the placeholder.
            EXPECT_EQ(read_bytes(dir.path("h.edf")), edftest::header(c.expected))
                << variant_name(c.variant);
        }
        // Once the writer is destroyed, the placeholder is replaced by the real count of zero
        // records.
        EXPECT_EQ(text_at(read_bytes(dir.path("h.edf")), 236, 8), "0       ");
    }
}

TEST(WriterHeader, YearAndIdentificationFields) {
    TempDir dir;
    // Checks the edges: an 80-byte patient_id fills its field exactly, and an empty recording_id
    // becomes 80 spaces.
    WriterSpec spec = spec_of(EdfVariant::Edf, {signal("A", 0, 1, 0, 10, 1)});
    spec.patient_id = std::string(80, 'p');
    spec.recording_id = "";
    spec.start_datetime.date = std::chrono::year(2084) / 12 / 31;
    ASSERT_TRUE(EdfWriter::create(dir.path("y.edf"), spec).has_value());
    const auto bytes = read_bytes(dir.path("y.edf"));
    EXPECT_EQ(text_at(bytes, 8, 80), std::string(80, 'p'));
    EXPECT_EQ(text_at(bytes, 88, 80), std::string(80, ' '));
    // 2084 is written with two digits, so the date field reads "31.12.84".
    EXPECT_EQ(text_at(bytes, 168, 8), "31.12.84");
}

// ---- creation checks ----------------------------------------------------------------------

TEST(WriterCreate, RefusesBeforeTouchingTheFileSystem) {
    // Each spec must be refused with exactly this message, and the file must not exist afterwards.
    struct Case {
        WriterSpec spec;
        const char* display;
    } cases[] = {
        {spec_of(EdfVariant::Edf, {}), "signal count is zero"},
        {spec_of(EdfVariant::Bdf, {}), "signal count is zero"},
        // What the header cannot hold: each would read back as something else.
        {spec_of(EdfVariant::Edf, {signal("A", 0, 1, 0, 10, 1)}, 1e-9),
         "record_duration_secs: 0.000000001 does not fit the 8-character header field: it would "
         "read "
         "back as 0"},
        {spec_of(EdfVariant::Edf, {signal("A", -1.633e11, 1.633e11, 0, 10, 1)}),
         "signal 0 has invalid `physical_min`: -163300000000 does not fit the 8-character header "
         "field: it would read back as -1633000"},
        {spec_of(EdfVariant::EdfPlusC, {signal(" EDF Annotations", 0, 1, 0, 10, 1)}),
         "signal 0 has invalid `label`: user signals must not be labelled 'EDF Annotations'; the "
         "writer adds the annotation channel automatically"},
        {spec_of(EdfVariant::Edf, {signal("ABCDEFGHIJKLMNOPQ", 0, 1, 0, 10, 1)}),
         "signal 0 has invalid `label`: at most 16 bytes fit the header field, got 17"},
        {spec_of(EdfVariant::Edf, {signal("A", 0, 1, 0, 10, 1)}, 0),
         "record_duration_secs: must be > 0, got 0"},
        {spec_of(EdfVariant::Edf, {signal("A", 0, 1, 0, 10, 1)}, -1.5),
         "record_duration_secs: must be > 0, got -1.5"},
        {spec_of(EdfVariant::Edf, {signal("A", 0, 1, 0, 10, 1)}, INFINITY),
         "record_duration_secs: must be > 0, got inf"},
        {spec_of(EdfVariant::EdfPlusC,
                 {signal("A", 0, 1, 0, 10, 1), signal("EDF Annotations 2", 0, 1, 0, 10, 1)}),
         "signal 1 has invalid `label`: user signals must not be labelled 'EDF Annotations'; the "
         "writer adds the annotation channel automatically"},
        {spec_of(EdfVariant::Bdf, {signal("BDF Annotations", 0, 1, 0, 10, 1)}),
         "signal 0 has invalid `label`: user signals must not be labelled 'BDF Annotations'; the "
         "writer adds the annotation channel automatically"},
        // Validation of a signal comes before its label check.
        {spec_of(EdfVariant::Edf, {signal("EDF Annotations", 0, 1, 0, 10, 0)}),
         "signal 0 has invalid `samples_per_record`: must be > 0"},
    };
    // A fresh directory for each case keeps a stray file from one case from hiding another.
    for (Case& c : cases) {
        TempDir dir;
        expect_error(EdfWriter::create(dir.path("x.edf"), c.spec), c.display);
        EXPECT_FALSE(fs::exists(dir.path("x.edf"))) << c.display;
    }
    {
        // This spec breaks two rules. The 81-byte patient_id is reported first; once it is
        // cleared, the year 2090 is reported, since 1985 to 2084 is all that two year digits can
        // name.
        WriterSpec late = spec_of(EdfVariant::Edf, {signal("A", 0, 1, 0, 10, 1)});
        late.start_datetime.date = std::chrono::year(2090) / 1 / 1;
        late.patient_id = std::string(81, 'p');
        TempDir dir;
        expect_error(EdfWriter::create(dir.path("x.edf"), late),
                     "patient_id: at most 80 bytes fit the header field, got 81");
        late.patient_id.clear();
        expect_error(EdfWriter::create(dir.path("x.edf"), late),
                     "start_datetime: year 2090 outside 1985-2084, the years that the header's "
                     "two-digit year can hold");
        EXPECT_FALSE(fs::exists(dir.path("x.edf")));
    }
    // The BDF label means nothing in the EDF family.
    for (const char* label : {"BDF Annotations"}) {
        // The cases above refuse " EDF Annotations" and "EDF Annotations 2" as well as the exact
        // label, but a BDF-family label on an EDF+C writer is accepted as an ordinary signal.
        TempDir dir;
        EXPECT_TRUE(EdfWriter::create(dir.path("x.edf"), spec_of(EdfVariant::EdfPlusC,
                                                                 {signal(label, 0, 1, 0, 10, 1)}))
                        .has_value());
    }
    // A missing parent directory fails only when the file is opened, with the error kind FileOpen.
    TempDir dir;
    auto r = EdfWriter::create(dir.path("missing/x.edf"),
                               spec_of(EdfVariant::Edf, {signal("A", 0, 1, 0, 10, 1)}));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(kind_name(r.error()), "FileOpen");
}

TEST(WriterCreate, AnnotationBudgetRoundsToTheSampleSize) {
    // The budget is rounded up to whole samples. At two bytes, 121 becomes 122; at three bytes,
    // 121 becomes 123 and 120 stays 120. No request gives 120, a request of 0 stays 0, and plain
    // Edf has no annotation channel, so its budget is 0 whatever is asked.
    struct Case {
        EdfVariant variant;
        std::optional<std::uint64_t> requested;
        std::uint64_t rounded;
    } cases[] = {
        {EdfVariant::EdfPlusC, std::nullopt, 120},
        {EdfVariant::EdfPlusC, 121, 122},
        {EdfVariant::BdfPlusC, 121, 123},
        {EdfVariant::BdfPlusD, 120, 120},
        {EdfVariant::EdfPlusD, 0, 0},
        {EdfVariant::Edf, 500, 0},
    };
    for (const Case& c : cases) {
        TempDir dir;
        WriterSpec spec = spec_of(c.variant, {signal("A", 0, 1, 0, 10, 1)});
        spec.annotation_bytes_per_record = c.requested;
        auto w = EdfWriter::create(dir.path("b.edf"), spec);
        ASSERT_TRUE(w.has_value());
        EXPECT_EQ(w->annotation_bytes_per_record(), c.rounded);
    }
}

// ---- records -------------------------------------------------------------------------------

// Writes one record of `values` for one signal and returns its digital samples as read back.
std::vector<std::int32_t> digital_written(EdfVariant v, WriterSignal s,
                                          std::vector<double> values) {
    // Setting samples_per_record to the number of values makes one record hold all of them.
    TempDir dir;
    s.samples_per_record = values.size();
    auto w = EdfWriter::create(dir.path("r.edf"), spec_of(v, {s}));
    if (!w) throw std::runtime_error(message(w.error()));
    // One span per signal, in spec order.
    std::span<const double> one[] = {values};
    if (!w->write_record_with_annotations(one, {})) throw std::runtime_error("write failed");
    if (!EdfWriter::finish(std::move(*w))) throw std::runtime_error("finish failed");
    // Finishing writes the real record count before the file is reopened and its digital values
    // are read back.
    return digital_of(open(dir.path("r.edf")), 0);
}

TEST(WriterRecord, SamplesRoundHalvesAwayClampAndZeroNaN) {
    // The first call checks clamping and NaN: out-of-range and infinite values are clamped to the
    // digital bounds, and NaN is stored as 0. With physical and digital ranges both -10..10 the
    // scale is 1, so -2.5 becomes -3, -2.4 becomes -2 and 2.5 becomes 3: ties are rounded away
    // from zero.
    const double nan = std::nan("");
    EXPECT_EQ(digital_written(EdfVariant::EdfPlusC, signal("A", -100, 100, -32768, 32767, 1),
                              {0, 100, -100, 1000, -1000, nan, INFINITY}),
              (std::vector<std::int32_t>{0, 32767, -32768, 32767, -32768, 0, 32767}));
    // Here scale is 0.1 and offset 0: 0.25 gives 2.5, rounded to 3; 0.05 gives 0.5, rounded to 1;
    // 1 gives the maximum, 10.
    EXPECT_EQ(digital_written(EdfVariant::Edf, signal("A", 0, 1, 0, 10, 1), {0.25, 0.05, 0.4, 1}),
              (std::vector<std::int32_t>{3, 1, 4, 10}));
    EXPECT_EQ(digital_written(EdfVariant::Edf, signal("A", -10, 10, -10, 10, 1), {-2.5, -2.4, 2.5}),
              (std::vector<std::int32_t>{-3, -2, 3}));
    EXPECT_EQ(digital_written(EdfVariant::Bdf, signal("A", -8388608, 8388607, -8388608, 8388607, 1),
                              {-2, 8388607, -8388608}),
              (std::vector<std::int32_t>{-2, 8388607, -8388608}));
    // And the bytes themselves: -2 in three bytes.
    std::uint8_t out[3];
    // With scale 1 and offset 0 the digital value is -2. Three-byte samples are little-endian
    // two's complement, so its bytes are FE FF FF.
    const double x = -2;
    encode_samples(&x, 1, 1.0, 0.0, -8388608, 8388607, 3, out);
    EXPECT_EQ(out[0], 0xFE);
    EXPECT_EQ(out[1], 0xFF);
    EXPECT_EQ(out[2], 0xFF);
}

TEST(WriterRecord, ScalesWithTheBoundsTheHeaderStates) {
    // 1/3 is stated as "0.333333": the value written must read back through that text.
    TempDir dir;
    // The header states physical_max as "0.333333", so the scale is 0.333333/1000. 0.1 gives
    // 300.0003, stored as 300; 0.2 gives 600; 0.333333 gives exactly 1000.
    WriterSpec spec = spec_of(EdfVariant::Edf, {signal("A", 0, 1.0 / 3, 0, 1000, 4)});
    const std::vector<double> values = {0, 0.1, 0.2, 0.333333};
    {
        // The writer is not finished explicitly; leaving the block destroys it, and that finishes
        // the file.
        auto w = EdfWriter::create(dir.path("s.edf"), spec);
        std::span<const double> one[] = {values};
        ASSERT_TRUE(w->write_record_with_annotations(one, {}).has_value());
    }
    // The reader takes the bound from the header text, so the physical maximum is 0.333333 and not
    // 1/3.
    EdfFile f = open(dir.path("s.edf"));
    EXPECT_EQ(f.header().signals[0].physical_max, 0.333333);
    EXPECT_EQ(digital_of(f, 0), (std::vector<std::int32_t>{0, 300, 600, 1000}));
}

TEST(WriterRecord, AnnotationChannelBytes) {
    TempDir dir;
    // Half-second records with a start a quarter second past the whole second. Every onset in the
    // annotation channel is shifted by that 0.25, so record 0's timekeeping onset is "+0.25".
    WriterSpec spec = spec_of(EdfVariant::EdfPlusC, {signal("A", 0, 1, 0, 10, 1)}, 0.5);
    spec.start_datetime.nanoseconds = 250000000;
    auto w = EdfWriter::create(dir.path("a.edf"), spec);
    ASSERT_TRUE(w.has_value());
    const std::vector<double> x = {0.5};
    std::span<const double> one[] = {x};
    // Passed with record 0; its onset 12.25 is written as "+12.5" after the quarter-second shift.
    const Annotation passed{12.25, 3.0, "beep"};
    // A queued annotation lands in the next record written, after that record's passed
    // annotations: its onset 1 appears as "+1.25".
    w->add_annotation(Annotation{1, std::nullopt, "queued"});
    for (int r = 0; r < 4; ++r)
        ASSERT_TRUE(w->write_record_with_annotations(
            one, r == 0 ? std::span(&passed, 1) : std::span<const Annotation>{}));
    ASSERT_TRUE(EdfWriter::finish(std::move(*w)).has_value());
    const auto bytes = read_bytes(dir.path("a.edf"));
    // The header is 256 bytes plus 256 for each of two signals, signal A and the annotation
    // channel. A record is one two-byte sample of A plus the 120-byte annotation channel.
    const std::size_t header = 256 * 3, record = 2 + 120;
    edftest::ByteVec want;
    edftest::put_annotation_bytes(want,
                                  edftest::tal("+0.25") + edftest::tal("+12.5", {"beep"}, "3") +
                                      edftest::tal("+1.25", {"queued"}),
                                  120);
    // The annotation area of record 0 holds timekeeping, the passed TAL, then the queued TAL, with
    // the rest of the 120 bytes filled by the builder's padding.
    EXPECT_EQ(text_at(bytes, header + 2, 120), text_at(want, 0, 120));
    // Record 3 starts at 0.25 + 3 × 0.5 = 1.75 and carries only its timekeeping TAL.
    EXPECT_EQ(text_at(bytes, header + 3 * record + 2, 7), std::string("+1.75\x14\x14", 7));
    EXPECT_EQ(text_at(bytes, 236, 8), "4       ");
}

TEST(WriterRecord, FailedRecordsLeaveTheFileAsItWas) {
    TempDir dir;
    // Signal A has two samples a record and B one, with a 20-byte annotation budget, small enough
    // for a 30-byte text to overflow it.
    WriterSpec spec =
        spec_of(EdfVariant::EdfPlusC, {signal("A", 0, 1, 0, 10, 2), signal("B", 0, 1, 0, 10, 1)});
    spec.annotation_bytes_per_record = 20;
    auto w = EdfWriter::create(dir.path("f.edf"), spec);
    ASSERT_TRUE(w.has_value());
    const std::vector<double> a = {0.1, 0.2}, b = {0.3}, short_b = {};
    std::span<const double> good[] = {a, b};
    std::span<const double> bad_length[] = {a, short_b};
    std::span<const double> too_few[] = {a};
    // Thirty bytes of text plus the timekeeping TAL cannot fit the 20-byte budget.
    const Annotation long_text{0, std::nullopt, std::string(30, 'x')};
    const Annotation delimiter{0, std::nullopt,
                               "a\x14"
                               "b"};
    const Annotation nan_onset{std::nan(""), std::nullopt, "n"};
    struct Case {
        std::span<const std::span<const double>> physical;
        std::vector<Annotation> annotations;
        const char* display;
    } cases[] = {
        {too_few, {}, "physical: expected 2 signals, got 1"},
        {bad_length, {}, "physical: signal 1: expected 1 samples, got 0"},
        {good,
         {long_text},
         "annotation_bytes_per_record: annotation channel overflow at record 1: budget 20 bytes; "
         "increase `annotation_bytes_per_record` in the spec"},
        {good,
         {delimiter},
         "annotations: annotation text must not contain the bytes 0x00, 0x14 or 0x15"},
        {good,
         {nan_onset},
         "annotations: annotation onsets must be finite and durations not infinite"},
    };
    // One good record first, so every failure below happens at record 1, as the overflow message
    // states.
    ASSERT_TRUE(w->write_record_with_annotations(good, {}).has_value());
    const auto size = fs::file_size(dir.path("f.edf"));
    for (const Case& c : cases) {
        // Each case queues one annotation before its failing call; the final check shows that none
        // of them reaches the file.
        w->add_annotation(Annotation{0.5, std::nullopt, "q"});
        expect_error(w->write_record_with_annotations(c.physical, c.annotations), c.display);
        // A refused record writes nothing: the file size and the written count stay those of the
        // single good record.
        EXPECT_EQ(fs::file_size(dir.path("f.edf")), size) << c.display;
        EXPECT_EQ(w->records_written(), 1u);
    }
    // The queue went with the failed annotation records; the next record is well placed.
    ASSERT_TRUE(w->write_record_with_annotations(good, {}).has_value());
    ASSERT_TRUE(EdfWriter::finish(std::move(*w)).has_value());
    EdfFile f = open(dir.path("f.edf"));
    EXPECT_EQ(f.num_records(), 2u);
    EXPECT_TRUE(f.warnings().empty());
    EXPECT_EQ(digital_of(f, 1), (std::vector<std::int32_t>{3, 3}));
    // The queued annotations went with the failed records that had taken them.
    EXPECT_TRUE(f.annotations().empty());
}

TEST(WriterRecord, BudgetAndPlainVariantErrors) {
    TempDir dir;
    const std::vector<double> x = {0};
    std::span<const double> one[] = {x};
    // With a zero budget, creation succeeds and the first record fails: even the timekeeping TAL
    // "+0" 0x14 0x14 NUL needs five bytes.
    WriterSpec zero = spec_of(EdfVariant::EdfPlusC, {signal("A", 0, 1, 0, 10, 1)});
    zero.annotation_bytes_per_record = 0;
    auto w = EdfWriter::create(dir.path("z.edf"), zero);
    expect_error(w->write_record_with_annotations(one, {}),
                 "annotation_bytes_per_record: annotation channel overflow at record 0: "
                 "timekeeping TAL alone needs 5 bytes (budget 0)");
    // Plain EDF has no annotation channel, so passing any annotation with a record is an error.
    auto plain = EdfWriter::create(dir.path("p.edf"),
                                   spec_of(EdfVariant::Edf, {signal("A", 0, 1, 0, 10, 1)}));
    const Annotation a{0, std::nullopt, "x"};
    expect_error(plain->write_record_with_annotations(one, std::span(&a, 1)),
                 "annotations: annotations not supported for plain EDF/BDF; use a +C/+D variant");
}

// ---- finishing -----------------------------------------------------------------------------

TEST(WriterFinish, PatchesTheCountOnceAndRefusesLaterRecords) {
    TempDir dir;
    const std::vector<double> x = {0};
    std::span<const double> one[] = {x};
    auto w = EdfWriter::create(dir.path("n.edf"),
                               spec_of(EdfVariant::Edf, {signal("A", 0, 1, 0, 10, 1)}));
    // Until finishing, the count field keeps the "-1" placeholder that the header was written
    // with.
    for (int r = 0; r < 10; ++r) ASSERT_TRUE(w->write_record_with_annotations(one, {}));
    EXPECT_EQ(text_at(read_bytes(dir.path("n.edf")), 236, 8), "-1      ");
    // finish_in_place writes the count of 10, and a second call succeeds without changing
    // anything.
    ASSERT_TRUE(w->finish_in_place().has_value());
    EXPECT_EQ(text_at(read_bytes(dir.path("n.edf")), 236, 8), "10      ");
    EXPECT_TRUE(w->finish_in_place().has_value());
    EXPECT_TRUE(w->finished());
    // After finishing, records are refused. The size stays 256 × 2 header bytes plus ten 2-byte
    // records, 532 bytes.
    expect_error(w->write_record_with_annotations(one, {}), "writer: writer has been finished");
    EXPECT_EQ(fs::file_size(dir.path("n.edf")), 256u * 2 + 10 * 2);
}

// The count field holds eight characters: a count that needs more is written as -1, which readers
// replace by the count the file size gives, instead of being cut into another number.
TEST(WriterFinish, CountsBeyondEightDigitsAreWrittenAsMinusOne) {
    // 99,999,999 still fits eight digits; 100,000,000 needs nine, so the field must read "-1" and
    // the reader must recover the count from the file size.
    const std::pair<std::uint64_t, std::string> cases[] = {
        {99'999'999, "99999999"},
        {100'000'000, "-1      "},
    };
    // 1,048,576 zero samples: since each record is one sample, a call writes up to that many
    // records, and the nine-digit case takes 96 calls and about 200 MB.
    const std::vector<double> zeros(1 << 20);  // records of one 2-byte sample, a million a call
    for (const auto& [records, field] : cases) {
        SCOPED_TRACE(records);
        TempDir dir;
        auto w = EdfWriter::create(dir.path("many.edf"),
                                   spec_of(EdfVariant::Edf, {signal("A", 0, 1, 0, 10, 1)}));
        ASSERT_TRUE(w.has_value());
        // The last call of each case writes only the remainder, so exactly `records` records are
        // written.
        for (std::uint64_t done = 0; done < records;) {
            const std::uint64_t n = std::min<std::uint64_t>(zeros.size(), records - done);
            std::span<const double> part[] = {std::span<const double>(zeros).first(n)};
            // An empty list of per-record annotation lists: plain EDF records carry none.
            ASSERT_TRUE(w->write_records(part, n, {}).has_value());
            done += n;
        }
        ASSERT_TRUE(EdfWriter::finish(std::move(*w)).has_value());
        // The raw field is read directly because the reader reports the recovered count, not the
        // text.
        std::ifstream in(dir.path("many.edf"), std::ios::binary);
        std::string header(256, ' ');
        in.read(header.data(), 256);
        EXPECT_EQ(header.substr(236, 8), field);
        EdfFile f = open(dir.path("many.edf"));
        // Either way the reader gives the true count.
        EXPECT_EQ(f.num_records(), records);
    }
}

TEST(WriterFinish, DestructionFinishesAndAnUnfinishedFileOpens) {
    TempDir dir;
    const std::vector<double> x = {0.5, 0.5};
    std::span<const double> one[] = {x};
    {
        auto w = EdfWriter::create(dir.path("d.edf"),
                                   spec_of(EdfVariant::EdfPlusC, {signal("A", 0, 1, 0, 10, 2)}));
        // Three two-sample records, written and not yet finished.
        for (int r = 0; r < 3; ++r) ASSERT_TRUE(w->write_record_with_annotations(one, {}));
        // Every completed record is in the file already, under the placeholder count.
        EdfFile f = open(dir.path("d.edf"));
        EXPECT_EQ(f.num_records(), 3u);
        EXPECT_EQ(f.header().warnings.back(), "EDF-L: recovered num_records=3 from file size");
    }
    // Destroying the writer at the end of the block finishes the file, so the count field now
    // reads 3.
    EXPECT_EQ(text_at(read_bytes(dir.path("d.edf")), 236, 8), "3       ");
}

// ---- the one-shot writer -------------------------------------------------------------------

TEST(WriteEdf, ShapeErrorsCreateNoFile) {
    // With 256 and 128 samples a record, a implies 10 records and b 11 (1408 = 11 × 128); c's 1000
    // is no multiple of 256.
    const std::vector<double> a(2560), b(1408), c(1000);
    struct Case {
        std::vector<std::span<const double>> data;
        const char* display;
    } cases[] = {
        {{a}, "data: expected 2 signal arrays, got 1"},
        {{a, b}, "data: signal 1: implies 11 records, but earlier signals imply 10"},
        {{c, b}, "data: signal 0: data length 1000 not a multiple of samples_per_record 256"},
    };
    // Every shape error is found before the file is created.
    for (const Case& k : cases) {
        TempDir dir;
        expect_error(write_edf(dir.path("o.edf"),
                               spec_of(EdfVariant::Edf, {signal("A", 0, 1, 0, 10, 256),
                                                         signal("B", 0, 1, 0, 10, 128)}),
                               k.data, {}),
                     k.display);
        EXPECT_FALSE(fs::exists(dir.path("o.edf")));
    }
}

TEST(WriteEdf, AnnotationsGoToTheRecordOfTheirOnset) {
    struct Case {
        double onset;
        std::uint64_t record;
    } cases[] = {{-3, 0}, {0.5, 0}, {9.99, 9}, {42, 9}, {std::nan(""), 0}, {1e300, 9}, {5, 5}};
    for (const Case& c : cases) EXPECT_EQ(record_for_onset(c.onset, 1, 10), c.record) << c.onset;

    TempDir dir;
    const std::vector<double> x(10, 0.5);
    std::span<const double> data[] = {x};
    // Given out of order; in the file they sit in the records of their onsets, and the two at 0.5
    // keep their given order.
    const std::vector<Annotation> notes = {
        {9.99, std::nullopt, "last"}, {0.5, std::nullopt, "first"}, {0.5, std::nullopt, "second"}};
    ASSERT_TRUE(write_edf(dir.path("a.edf"),
                          spec_of(EdfVariant::EdfPlusD, {signal("A", 0, 1, 0, 10, 1)}), data,
                          notes));
    const auto bytes = read_bytes(dir.path("a.edf"));
    // One user signal plus the annotation channel gives a 768-byte header; each record is one
    // two-byte sample and 120 annotation bytes.
    const std::size_t header = 256 * 3, record = 2 + 120;
    const std::string first =
        edftest::tal("+0") + edftest::tal("+0.5", {"first"}) + edftest::tal("+0.5", {"second"});
    // Record 0: timekeeping "+0", then "first" and "second", then the NUL that ends the used
    // bytes.
    EXPECT_EQ(text_at(bytes, header + 2, first.size() + 1), first + '\0');
    const std::string last = edftest::tal("+9") + edftest::tal("+9.99", {"last"});
    // Record 9 starts at header + 9 × 122 and holds its timekeeping TAL "+9" and the annotation at
    // 9.99.
    EXPECT_EQ(text_at(bytes, header + 9 * record + 2, last.size() + 1), last + '\0');
}

TEST(WriteEdf, EmptyArraysWriteAHeaderOnlyFile) {
    TempDir dir;
    // An empty array means zero records, which is allowed and gives a header-only file with a
    // count of 0.
    const std::vector<double> none;
    std::span<const double> data[] = {none};
    WriterSpec spec = spec_of(EdfVariant::EdfPlusC, {signal("A", 0, 1, 0, 10, 4)});
    ASSERT_TRUE(write_edf(dir.path("e.edf"), spec, data, {}).has_value());
    EXPECT_EQ(text_at(read_bytes(dir.path("e.edf")), 236, 8), "0       ");
    const Annotation a{0, std::nullopt, "x"};
    // Annotations need a record to sit in, so with zero records they are refused before any file
    // is created.
    expect_error(write_edf(dir.path("e2.edf"), spec, data, std::span(&a, 1)),
                 "annotations: cannot write annotations to a file with zero records");
    EXPECT_FALSE(fs::exists(dir.path("e2.edf")));
}

// Digital values chosen first; their physical values, written, must read back bit for bit.
TEST(WriteEdf, RoundTripsDigitalAndPhysicalValuesInEveryVariant) {
    for (EdfVariant v : kAllVariants) {
        const bool bdf = is_bdf_family(v);
        // Each signal A uses the full digital range of its family; B has a reversed physical range
        // and C bounds that do not format exactly.
        const std::int32_t dmin = bdf ? -8388608 : -32768, dmax = bdf ? 8388607 : 32767;
        const std::vector<WriterSignal> signals = {signal("A", -3276.8, 3276.7, dmin, dmax, 50),
                                                   signal("B", 250, -250, -1000, 1000, 20),
                                                   signal("C", 0.001, 1.0 / 3, 0, 200, 7)};
        TempDir dir;
        std::vector<std::vector<std::int32_t>> digital(signals.size());
        std::vector<std::vector<double>> physical(signals.size());
        std::vector<std::span<const double>> data;
        for (std::size_t s = 0; s < signals.size(); ++s) {
            const WriterSignal& w = signals[s];
            // The bounds as the eight-character fields state them, e.g. 1/3 read back as 0.333333;
            // the reader scales with these.
            const double pmin = header_value(w.physical_min, 8),
                         pmax = header_value(w.physical_max, 8);
            // The reader's scaling: for B, gain = (-250 - 250) / (1000 - -1000) = -0.25, a
            // negative gain from the reversed range.
            const double gain = (pmax - pmin) / (double(w.digital_max) - double(w.digital_min));
            const double offset = pmin - double(w.digital_min) * gain;
            for (std::uint64_t k = 0; k < w.samples_per_record * 6; ++k) {
                // Builder values are folded into the span of each signal's digital range, giving
                // six records of known digital values.
                const std::int64_t span = std::int64_t(w.digital_max) - w.digital_min + 1;
                const auto d = static_cast<std::int32_t>(
                    w.digital_min +
                    std::int64_t(edftest::digital_value(s, k, true) + 8388608) % span);
                digital[s].push_back(d);
                // The physical value of d by the reader's formula, so writing and reading it back
                // must give d and this exact double again.
                physical[s].push_back(double(d) * gain + offset);
            }
            data.emplace_back(physical[s]);
        }
        const std::vector<Annotation> notes = {{2.5, 1.0, "Beep"}, {0, std::nullopt, "Start"}};
        ASSERT_TRUE(write_edf(dir.path("rt.edf"), spec_of(v, signals), data,
                              is_plus(v) ? std::span(notes) : std::span<const Annotation>{}));
        EdfFile f = open(dir.path("rt.edf"));
        EXPECT_EQ(f.header().variant, v);
        EXPECT_TRUE(f.warnings().empty()) << f.warnings().front();
        for (std::size_t s = 0; s < signals.size(); ++s) {
            EXPECT_EQ(digital_of(f, s), digital[s]) << variant_name(v) << " signal " << s;
            const std::vector<double> back = physical_of(f, s);
            ASSERT_EQ(back.size(), physical[s].size());
            // memcmp compares bit patterns, so even a difference between -0.0 and 0.0 or in the
            // last bit fails.
            EXPECT_EQ(std::memcmp(back.data(), physical[s].data(), back.size() * 8), 0)
                << variant_name(v) << " signal " << s;
        }
        if (is_plus(v)) {
            const auto got = f.annotations();
            // Annotations come back in onset order: "Start" at 0 first, though it was passed
            // second.
            ASSERT_EQ(got.size(), 2u);
            EXPECT_EQ(got[0].text, "Start");
            EXPECT_EQ(got[1].onset, 2.5);
            EXPECT_EQ(got[1].duration, 1.0);
        }
    }
}

// ---- transcoding ---------------------------------------------------------------------------

struct Source {
    // The temporary file is held by pointer so that a moved Source still owns it. Members are
    // destroyed in reverse order, so file goes before the temporary file it maps.
    std::unique_ptr<edftest::TempFile> temp;
    EdfFile file;
};

Source source_of(edftest::Edf e, std::size_t records,
                 const std::function<std::string(std::size_t)>& tals = {}) {
    // The header count must match the number of records the builder writes, so the source needs no
    // recovery.
    e.num_records = std::to_string(records);
    // The callback gives each record's annotation bytes; with none given, the builder decides.
    auto temp = std::make_unique<edftest::TempFile>(edftest::numbered_file(e, records, tals));
    EdfFile f = open(temp->path());
    return {std::move(temp), std::move(f)};
}

// A source header with the given reserved field and signals; other fields are left at the
// builder's values.
edftest::Edf plus(const char* reserved, std::vector<edftest::Sig> sigs, bool bdf = false) {
    edftest::Edf e;
    e.bdf = bdf;
    e.reserved = reserved;
    e.signals = std::move(sigs);
    return e;
}

edftest::Sig annotations(const char* samples) {
    // An annotation channel of the given number of two-byte samples, with the fixed bounds the
    // writer also uses.
    return sig_fields("EDF Annotations", "-1", "1", "-32768", "32767", samples, "");
}

TEST(WriteTo, PlusDSourcesKeepTheirGaps) {
    // An EDF+D source whose records start at 0, 1 and 10, so there is a gap between records 1 and
    // 2.
    Source src = source_of(plus("EDF+D", {sig_fields("EEG", "-100", "100", "-32768", "32767", "10"),
                                          annotations("20")}),
                           3, [](std::size_t r) {
                               return edftest::tal(r == 2 ? "+10" : r == 1 ? "+1" : "+0");
                           });
    TempDir dir;
    // With no target variant, the copy keeps EDF+D and with it the record onsets.
    ASSERT_TRUE(src.file.write_to(dir.path("c.edf"), std::nullopt).has_value());
    EdfFile out = open(dir.path("c.edf"));
    EXPECT_EQ(out.header().variant, EdfVariant::EdfPlusD);
    EXPECT_EQ(out.mapped()->record_onset(1), 1.0);
    EXPECT_EQ(out.mapped()->record_onset(2), 10.0);
    EXPECT_EQ(digital_of(out, 0), digital_of(src.file, 0));
    // A "+C" target cannot hold gaps: its records follow each other.
    ASSERT_TRUE(src.file.write_to(dir.path("c2.edf"), EdfVariant::EdfPlusC).has_value());
    EXPECT_EQ(open(dir.path("c2.edf")).mapped()->record_onset(2), 2.0);
}

TEST(WriteTo, AnnotationsBetweenVariants) {
    // Record 1 carries, after its timekeeping TAL, one annotation at 1.5 lasting 2 s.
    Source src = source_of(plus("EDF+C", {sig_fields("EEG", "-100", "100", "-32768", "32767", "10"),
                                          annotations("30")}),
                           3, [](std::size_t r) {
                               std::string tk = edftest::tal("+" + std::to_string(r));
                               return r == 1 ? tk + edftest::tal("+1.5", {"Eyes closed"}, "2") : tk;
                           });
    TempDir dir;
    // A plain target drops the annotation channel, leaving only the EEG signal.
    ASSERT_TRUE(src.file.write_to(dir.path("e.edf"), EdfVariant::Edf).has_value());
    EdfFile plain = open(dir.path("e.edf"));
    EXPECT_EQ(plain.header().num_signals, 1u);
    EXPECT_TRUE(plain.annotations().empty());
    // Into BDF+C the channel is relabelled and written as 40 three-byte samples, 120 bytes, while
    // the source's channel was 30 two-byte samples, 60 bytes.
    ASSERT_TRUE(src.file.write_to(dir.path("b.bdf"), EdfVariant::BdfPlusC).has_value());
    EdfFile bdf = open(dir.path("b.bdf"));
    EXPECT_EQ(bdf.header().signals[1].label, "BDF Annotations");
    EXPECT_EQ(bdf.header().signals[1].samples_per_record, 40u);
    ASSERT_EQ(bdf.annotations().size(), 1u);
    EXPECT_EQ(bdf.annotations()[0].text, "Eyes closed");
    EXPECT_EQ(bdf.annotations()[0].duration, 2.0);
    // Physical values survive the change from two- to three-byte samples unchanged.
    EXPECT_EQ(physical_of(bdf, 0), physical_of(src.file, 0));
}

TEST(WriteTo, BdfToEdfClampsTheDigitalRange) {
    // A full-range 24-bit signal and one whose digital range 40000..50000 lies above the 16-bit
    // maximum.
    edftest::Edf e = plus("",
                          {sig_fields("EEG", "-100", "100", "-8388608", "8388607", "10"),
                           sig_fields("X", "0", "1", "40000", "50000", "10")},
                          true);
    Source full = source_of(plus("", {e.signals[0]}, true), 2);
    TempDir dir;
    // Into EDF the full BDF range is narrowed to -32768..32767 while the physical bounds stay the
    // same.
    ASSERT_TRUE(full.file.write_to(dir.path("e.edf"), EdfVariant::Edf).has_value());
    EdfFile out = open(dir.path("e.edf"));
    EXPECT_EQ(out.header().signals[0].digital_min, -32768);
    EXPECT_EQ(out.header().signals[0].digital_max, 32767);
    EXPECT_EQ(out.header().signals[0].physical_max, 100);

    // Clamping makes signal 1's maximum 32767, below its minimum of 40000, so the copy is refused
    // before any file exists.
    Source narrow = source_of(e, 2);
    expect_error(narrow.file.write_to(dir.path("n.edf"), EdfVariant::Edf),
                 "signal 1 has digital_min (40000) >= digital_max (32767)");
    EXPECT_FALSE(fs::exists(dir.path("n.edf")));
}

TEST(WriteTo, EdgeSources) {
    TempDir dir;
    // Zero records: annotations dropped, a header-only file.
    Source empty = source_of(
        plus("EDF+C",
             {sig_fields("EEG", "-100", "100", "-32768", "32767", "10"), annotations("30")}),
        0);
    // A source of zero records copies to a header-only file; its annotation channel has nothing to
    // carry.
    ASSERT_TRUE(empty.file.write_to(dir.path("z.edf"), std::nullopt).has_value());
    EXPECT_EQ(open(dir.path("z.edf")).num_records(), 0u);
    // An unparseable start becomes 01.01.00 00.00.00.
    edftest::Edf odd = plus("", {sig_fields("EEG", "-100", "100", "-32768", "32767", "10")});
    // 31 February is no date, so the copy writes the fixed start "01.01.00" and "00.00.00", which
    // fill the 16 bytes from offset 168.
    odd.start_date = "31.02.99";
    Source oddsrc = source_of(odd, 1);
    ASSERT_TRUE(oddsrc.file.write_to(dir.path("o.edf"), std::nullopt).has_value());
    EXPECT_EQ(text_at(read_bytes(dir.path("o.edf")), 168, 16), "01.01.0000.00.00");
    // Only an annotation channel: a file of annotations only, which plain targets cannot hold.
    Source only = source_of(plus("EDF+C", {annotations("30")}), 2);
    ASSERT_TRUE(only.file.write_to(dir.path("a.edf"), std::nullopt).has_value());
    EXPECT_EQ(open(dir.path("a.edf")).num_records(), 2u);
    EXPECT_EQ(open(dir.path("a.edf")).header().signals.size(), 1u);
    expect_error(only.file.write_to(dir.path("p.edf"), EdfVariant::Edf), "signal count is zero");
    EXPECT_FALSE(fs::exists(dir.path("p.edf")));
    // Onto itself (also through another name): refused before anything is truncated.
    const auto before = fs::file_size(oddsrc.temp->path());
    // A hard link gives the same file a second name, and the copy must be refused under both
    // names.
    fs::create_hard_link(oddsrc.temp->path(), dir.path("link.edf"));
    for (const std::string& target : {oddsrc.temp->path(), dir.path("link.edf")}) {
        expect_error(oddsrc.file.write_to(target, EdfVariant::EdfPlusC),
                     "path: cannot write a file onto its own source");
        // The refusal comes before the target is opened, so the source keeps its size.
        EXPECT_EQ(fs::file_size(oddsrc.temp->path()), before);
    }
    // The mapped source is still readable: one record of 10 samples.
    EXPECT_EQ(digital_of(oddsrc.file, 0).size(), 10u);
}

}  // namespace

namespace {

// write_edf hands records over in stretches and batches; values and annotations must land in
// their records across every boundary.
TEST(WriteEdf, LongFilesKeepEveryRecordInPlace) {
    TempDir dir;
    // Signal A has three samples a record and B one; both ranges match their digital ranges, so
    // scale is 1 and values are stored as they are.
    const std::uint64_t records = 5000;
    std::vector<double> a(records * 3), b(records);
    // a cycles through -1000..1000 and b through 0..6, so a record put in the wrong place changes
    // what is read back.
    for (std::size_t k = 0; k < a.size(); ++k) a[k] = double(k % 2001) - 1000;
    for (std::size_t k = 0; k < b.size(); ++k) b[k] = double(k % 7);
    std::span<const double> data[] = {a, b};
    std::vector<Annotation> notes;
    // Onsets out of order, on both sides of 4096, and at the first and last records.
    for (double onset : {4095.5, 4096.0, 0.0, 4999.0, 1234.25})
        notes.push_back({onset, std::nullopt, "at " + std::to_string(onset)});
    ASSERT_TRUE(write_edf(dir.path("long.edf"),
                          spec_of(EdfVariant::EdfPlusC, {signal("A", -1000, 1000, -1000, 1000, 3),
                                                         signal("B", 0, 6, 0, 6, 1)}),
                          data, notes));
    EdfFile f = open(dir.path("long.edf"));
    EXPECT_TRUE(f.warnings().empty());
    EXPECT_EQ(physical_of(f, 0), a);
    EXPECT_EQ(physical_of(f, 1), b);
    std::vector<double> onsets;
    for (const Annotation& n : f.annotations()) onsets.push_back(n.onset);
    // The reader returns the annotations sorted by onset, each from the record of its onset.
    EXPECT_EQ(onsets, (std::vector<double>{0.0, 1234.25, 4095.5, 4096.0, 4999.0}));
    // With 1-second records and no gaps, the last record starts at 4999.
    EXPECT_EQ(f.mapped()->record_onset(4999), 4999.0);
}

// Records of 130 KB go out eight to a batch, the batches alternating between two lanes: values,
// annotations and record onsets must land in order across calls, and an annotation that fails
// leaves exactly the records before it.
TEST(WriteRecords, BatchesLandInOrderAcrossLanesAndCalls) {
    TempDir dir;
    // Signal data is 40000 × 2 + 25000 × 2 = 130,000 bytes a record, before the annotation
    // channel.
    const std::uint64_t spr_a = 40000, spr_b = 25000;
    auto w = EdfWriter::create(
        dir.path("wide.edf"),
        spec_of(EdfVariant::EdfPlusC,
                {signal("A", -1000, 1000, -1000, 1000, spr_a), signal("B", 0, 6, 0, 6, spr_b)}));
    ASSERT_TRUE(w.has_value());
    const std::uint64_t records = 100;
    std::vector<double> a(records * spr_a), b(records * spr_b);
    for (std::size_t k = 0; k < a.size(); ++k) a[k] = double(k % 2001) - 1000;
    for (std::size_t k = 0; k < b.size(); ++k) b[k] = double(k % 7);
    std::vector<std::vector<Annotation>> notes(records);
    // Record r gets an annotation at r + 0.25; 7 and 8 lie on either side of an eight-record batch
    // edge, and 99 is the last record.
    for (std::uint64_t r : {0u, 7u, 8u, 50u, 63u, 99u})
        notes[r].push_back({double(r) + 0.25, std::nullopt, "at " + std::to_string(r)});
    // part writes records [first, first + count) of the prepared data, with the matching
    // annotation lists.
    auto part = [&](std::uint64_t first, std::uint64_t count) {
        std::vector<std::span<const double>> physical = {
            std::span<const double>(a).subspan(first * spr_a, count * spr_a),
            std::span<const double>(b).subspan(first * spr_b, count * spr_b)};
        std::vector<std::span<const Annotation>> lists(notes.begin() + first,
                                                       notes.begin() + first + count);
        return w->write_records(physical, count, lists);
    };
    // 37 and 63 records: neither call is a multiple of eight, so batches straddle the call
    // boundary.
    ASSERT_TRUE(part(0, 37).has_value());
    ASSERT_TRUE(part(37, 63).has_value());
    EXPECT_EQ(w->records_written(), records);
    // A delimiter in record 20 of the next call: records 100 to 119 go out, the rest do not.
    notes[20].push_back({0, std::nullopt, "a\x14"});
    // The next call sends the first 50 records' data again, so records 100 to 119 repeat records 0
    // to 19.
    std::vector<double> more_a(a.begin(), a.begin() + 50 * spr_a);
    std::vector<double> more_b(b.begin(), b.begin() + 50 * spr_b);
    std::span<const double> more[] = {more_a, more_b};
    std::vector<std::span<const Annotation>> none(50);
    none[20] = notes[20];
    expect_error(w->write_records(more, 50, none),
                 "annotations: annotation text must not contain the bytes 0x00, 0x14 or 0x15");
    // The 20 records before the bad one are counted; record 20 and those after it are not.
    EXPECT_EQ(w->records_written(), records + 20);
    ASSERT_TRUE(EdfWriter::finish(std::move(*w)).has_value());

    EdfFile f = open(dir.path("wide.edf"));
    EXPECT_TRUE(f.warnings().empty());
    ASSERT_EQ(f.num_records(), records + 20);
    // Expected contents: the 100 records, then the first 20 again.
    std::vector<double> want_a = a, want_b = b;
    want_a.insert(want_a.end(), a.begin(), a.begin() + 20 * spr_a);
    want_b.insert(want_b.end(), b.begin(), b.begin() + 20 * spr_b);
    EXPECT_EQ(physical_of(f, 0), want_a);
    EXPECT_EQ(physical_of(f, 1), want_b);
    std::vector<std::string> texts;
    for (const Annotation& n : f.annotations()) texts.push_back(n.text);
    // Only the six first-pass annotations are read; the refused text never reaches the file.
    EXPECT_EQ(texts, (std::vector<std::string>{"at 0", "at 7", "at 8", "at 50", "at 63", "at 99"}));
    // Every record, the 20 repeated ones included, starts at its index in seconds.
    for (std::uint64_t r = 0; r < records + 20; ++r)
        ASSERT_EQ(f.mapped()->record_onset(r), double(r));
}

// A write that fails in the middle of a bulk call (here the file-size limit) ends it with the
// error; the records of the batches before stay counted and the file opens with them.
TEST(WriteRecords, AFailedWriteKeepsTheBatchesBefore) {
    TempDir dir;
    // 65,536 samples × 2 bytes = 131,072 bytes a record.
    const std::uint64_t spr = 65536;  // 128 KiB records, eight to a batch
    auto w = EdfWriter::create(dir.path("cut.edf"),
                               spec_of(EdfVariant::Edf, {signal("A", -1, 1, -32768, 32767, spr)}));
    ASSERT_TRUE(w.has_value());
    // The header is 256 bytes plus 256 for the one signal.
    const std::uint64_t records = 64, record_bytes = 2 * spr, header = 512;
    std::vector<double> x(records * spr, 0.5);
    std::span<const double> physical[] = {x};

    // The limit is saved so that it can be restored straight after the call.
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    // Ignoring SIGXFSZ makes a write past the limit fail with an error instead of ending the
    // process.
    auto* previous = ::signal(SIGXFSZ, SIG_IGN);
    rlimit limited = saved;
    // 20 full records fit plus 1000 bytes. Batches hold records 0-7 and 8-15; the third, 16-23,
    // stops partway into record 20.
    limited.rlim_cur = header + 20 * record_bytes + 1000;  // inside the third batch
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
    // The limit applies only to this call; it is restored just after.
    Result<void> written = w->write_records(physical, records, {});
    ::setrlimit(RLIMIT_FSIZE, &saved);
    ::signal(SIGXFSZ, previous);

    // The error's text is compared exactly.
    expect_error(written, "failed to open file: ");
    // Only the two complete batches, 16 records, are counted as written.
    EXPECT_EQ(w->records_written(), 16u);
    // Finishing counts the complete records on disk, 20 (the failed batch got part way), and
    // cuts off the partial one.
    ASSERT_TRUE(EdfWriter::finish(std::move(*w)).has_value());
    // Trimmed to 512 + 20 × 131,072 = 2,621,952 bytes: the partial record 20 is gone.
    EXPECT_EQ(fs::file_size(dir.path("cut.edf")), header + 20 * record_bytes);
    EdfFile f = open(dir.path("cut.edf"));
    EXPECT_EQ(f.num_records(), 20u);
    // The header states the 20 directly, so the reader has nothing to recover and gives no
    // warning.
    EXPECT_EQ(f.header().num_records, 20);
    EXPECT_TRUE(f.warnings().empty());
}

}  // namespace

namespace {

// The conversion multiplies by the reciprocal and falls back to the division near half-way
// points: its results must be those of round((x - offset) / scale) everywhere, ties included.
TEST(WriterRecord, FastConversionMatchesTheDefinition) {
    struct Range {
        double pmin, pmax;
        // Each range is a physical range, possibly reversed, with its digital range; the last has
        // a digital range that excludes zero.
        std::int32_t dmin, dmax;
    } ranges[] = {{-100, 100, -32768, 32767},
                  {-3276.8, 3276.7, -32768, 32767},
                  {0, 1, 0, 10},
                  {250, -250, -1000, 1000},
                  {-1e6, 1e6, -8388608, 8388607},
                  {0.001, 1.0 / 3, 0, 200},
                  // A digital range without 0: NaN, taken as 0, is clamped into it.
                  {-5, -1, -512, -256}};
    // A fixed seed makes every run test the same values.
    std::uint64_t state = 12345;
    // A 64-bit linear congruential step; the top 53 bits, scaled by 2^-53, give a double in [0,
    // 1).
    auto next = [&] {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        return double(state >> 11) * 0x1p-53;
    };
    for (const Range& r : ranges) {
        // The same scale and offset as the reader's.
        const double scale = (r.pmax - r.pmin) / (double(r.dmax) - double(r.dmin));
        const double offset = r.pmin - double(r.dmin) * scale;
        std::vector<double> x;
        for (int k = 0; k < 3000; ++k) {
            // A random digital value in [dmin, dmax), around which the four inputs below are
            // placed.
            const double d = r.dmin + std::floor(next() * (double(r.dmax) - r.dmin));
            x.push_back((d + 0.5) * scale + offset);                 // near or at a tie
            x.push_back(std::nextafter(x.back(), INFINITY));         // just past it
            x.push_back(d * scale + offset);                         // a stored value
            // Spread over 1.2 times the physical range from pmin, so some values fall past a bound
            // and are clamped.
            x.push_back(r.pmin + next() * (r.pmax - r.pmin) * 1.2);  // anything, some clamped
        }
        // NaN and both infinities go through the same definition.
        x.push_back(std::nan(""));
        x.push_back(INFINITY);
        x.push_back(-INFINITY);
        for (std::uint64_t size : {2u, 3u}) {
            // Two-byte samples are tried only for ranges that fit 16 bits.
            if (size == 2 && r.dmax > 32767) continue;
            std::vector<std::uint8_t> out(x.size() * size);
            encode_samples(x.data(), x.size(), scale, offset, r.dmin, r.dmax, size, out.data());
            for (std::size_t k = 0; k < x.size(); ++k) {
                // The definition: NaN becomes 0, the value is clamped to the digital range, then
                // std::round, which takes ties away from zero. In the last range, NaN becomes 0,
                // which is clamped to -256.
                double t = (x[k] - offset) / scale;
                if (std::isnan(t)) t = 0;
                const auto want =
                    std::int32_t(std::round(std::clamp(t, double(r.dmin), double(r.dmax))));
                // decode_one reads the stored little-endian sample back, which must equal the
                // definition for every input.
                ASSERT_EQ(decode_one(out.data() + k * size, size), want)
                    << "x=" << x[k] << " scale=" << scale << " size=" << size;
            }
        }
    }
}

}  // namespace
