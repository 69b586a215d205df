/*
 * Table-driven checks of the identification parsers: the EDF+ patient and recording subfields, the
 * dd-MMM-yyyy subfield date, and the header's dd.mm.yy and hh.mm.ss start fields. Each case feeds
 * text and a file variant to one parser and compares every field it returns, plus the exact
 * warning strings. Dates that cannot be read are expected back as the raw text rather than
 * dropped. Warnings go into a caller's vector, so the patient cases also check that the parser
 * only appends to it.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "velmora/format/identification.hpp"

using namespace velmora;
using std::chrono::day;
using std::chrono::month;
using std::chrono::year;
using std::chrono::year_month_day;

namespace {

// Builds a year_month_day from plain numbers; the year is taken literally, so ymd(51, 5, 2) is the
// year 51.
year_month_day ymd(int y, unsigned m, unsigned d) {
    return {year{y}, month{m}, day{d}};
}
// A MaybeDate holding a date the parser must have read.
MaybeDate parsed(int y, unsigned m, unsigned d) {
    return ymd(y, m, d);
}
// A MaybeDate holding text the parser could not read as a date and must hand back unchanged.
MaybeDate raw(std::string s) {
    return s;
}

using Strings = std::vector<std::string>;

struct PatientCase {
    std::string text;
    EdfVariant variant;
    PatientInfo expected;
    Strings warnings;
};

struct RecordingCase {
    std::string text;
    EdfVariant variant;
    RecordingInfo expected;
    Strings warnings;
};

// Dates are compared with == inside EXPECT_TRUE, so a mismatch is reported through the label text
// rather than by printing the values.
void expect_patient(const PatientInfo& got, const PatientInfo& want, const std::string& what) {
    EXPECT_EQ(got.code, want.code) << what;
    EXPECT_EQ(got.sex, want.sex) << what;
    EXPECT_TRUE(got.birthdate == want.birthdate) << what;
    EXPECT_EQ(got.name, want.name) << what;
    EXPECT_EQ(got.additional, want.additional) << what;
}

void expect_recording(const RecordingInfo& got, const RecordingInfo& want,
                      const std::string& what) {
    EXPECT_TRUE(got.startdate == want.startdate) << what;
    EXPECT_EQ(got.admin_code, want.admin_code) << what;
    EXPECT_EQ(got.technician, want.technician) << what;
    EXPECT_EQ(got.equipment, want.equipment) << what;
    EXPECT_EQ(got.additional, want.additional) << what;
}

}  // namespace

TEST(Identification, PatientSubfields) {
    const auto C = EdfVariant::EdfPlusC;
    const auto D = EdfVariant::EdfPlusD;
    const auto E = EdfVariant::Edf;
    // Subfields split on runs of spaces or tabs, and underscores in the name become spaces. X in
    // any case means unknown. Subfields past the fourth are joined into additional with single
    // spaces. A birthdate that does not parse is kept raw. Sex must be a single F or M in either
    // case. An unknown sex and fewer than four subfields both warn, but only in EDF+ and BDF+
    // files; plain files parse silently.
    const std::vector<PatientCase> cases = {
        {"MCH-0234567 F 02-MAY-1951 Test_Patient",
         C,
         {"MCH-0234567", Sex::Female, parsed(1951, 5, 2), "Test Patient", std::nullopt},
         {}},
        {"X X X X", C, {}, {}},
        {"x x x x", D, {}, {}},
        {"  P1 \t m  x  Doe_John  ",
         C,
         {"P1", Sex::Male, std::nullopt, "Doe John", std::nullopt},
         {}},
        {"P1 M X N extra_1 X  more", C, {"P1", Sex::Male, std::nullopt, "N", "extra 1 X more"}, {}},
        {"P_1 f 1951-05-02 N", C, {"P_1", Sex::Female, raw("1951-05-02"), "N", std::nullopt}, {}},
        {"P1 F 31-APR-2001 N", C, {"P1", Sex::Female, raw("31-APR-2001"), "N", std::nullopt}, {}},
        {"P1 male X N",
         D,
         {"P1", std::nullopt, std::nullopt, "N", std::nullopt},
         {R"(unrecognized sex value: "MALE")"}},
        {"P1 female X N", E, {"P1", std::nullopt, std::nullopt, "N", std::nullopt}, {}},
        {"P1 \u00DF X N",
         EdfVariant::BdfPlusD,  // full upper-casing: ß becomes SS
         {"P1", std::nullopt, std::nullopt, "N", std::nullopt},
         {R"(unrecognized sex value: "SS")"}},
        {"A B C", C, {}, {R"(patient_id has 3 subfields (expected at least 4): "A B C")"}},
        {"A B C", E, {}, {}},
        {"A B C", EdfVariant::Bdf, {}, {}},
        {"", EdfVariant::BdfPlusC, {}, {R"(patient_id has 0 subfields (expected at least 4): "")"}},
        {"A\tB", D, {}, {R"(patient_id has 2 subfields (expected at least 4): "A\tB")"}},
        // A plain file with four subfields is parsed as well, silently.
        {"P9 Q 02-MAY-1951 X",
         E,
         {"P9", std::nullopt, parsed(1951, 5, 2), std::nullopt, std::nullopt},
         {}},
    };
    for (const auto& c : cases) {
        // The vector starts with one entry, so a parser that cleared it would fail this check.
        Strings warnings{"earlier"};
        const PatientInfo got = parse_patient_id(c.text, c.variant, warnings);
        expect_patient(got, c.expected, c.text);
        Strings expected_warnings{"earlier"};
        expected_warnings.insert(expected_warnings.end(), c.warnings.begin(), c.warnings.end());
        EXPECT_EQ(warnings, expected_warnings) << c.text;
    }
}

TEST(Identification, RecordingSubfields) {
    const auto C = EdfVariant::EdfPlusC;
    const auto E = EdfVariant::Edf;
    const std::string warning = "recording_id does not match EDF+ format: ";
    // The Startdate keyword matches in any case, but a suffix such as "Startdate_" or another word
    // is a mismatch. Fewer than five subfields, with the keyword counted, warns only in "+"
    // variants. A date that does not parse stays raw, and a missing additional part is nullopt.
    const std::vector<RecordingCase> cases = {
        {"Startdate 02-MAR-2002 PSG_1234 Tech_A Amp-12. Left_arm study_2",
         C,
         {parsed(2002, 3, 2), "PSG_1234", "Tech A", "Amp-12.", "Left arm study 2"},
         {}},
        {"startdate X X X X", C, {}, {}},
        {"STARTDATE 02-mar-2002 x X X",
         EdfVariant::BdfPlusD,
         {parsed(2002, 3, 2), std::nullopt, std::nullopt, std::nullopt, std::nullopt},
         {}},
        {"Startdate 2002-03-02 A B_1 C", C, {raw("2002-03-02"), "A", "B 1", "C", std::nullopt}, {}},
        {"Startdate X X X", C, {}, {warning + R"("Startdate X X X")"}},
        {"Startdate X X X", E, {}, {}},
        {"Recorded 02-MAR-2002 A B C", C, {}, {warning + R"("Recorded 02-MAR-2002 A B C")"}},
        {"Startdate_ 02-MAR-2002 A B C", C, {}, {warning + R"("Startdate_ 02-MAR-2002 A B C")"}},
        {"", EdfVariant::EdfPlusD, {}, {warning + R"("")"}},
        {"Startdate 02-MAR-2002 A B C", E, {parsed(2002, 3, 2), "A", "B", "C", std::nullopt}, {}},
    };
    for (const auto& c : cases) {
        Strings warnings;
        const RecordingInfo got = parse_recording_id(c.text, c.variant, warnings);
        expect_recording(got, c.expected, c.text);
        EXPECT_EQ(warnings, c.warnings) << c.text;
    }
}

TEST(Identification, EdfPlusDates) {
    // A day, a three-letter month in any case and a year between 1 and 9999 are read. Any part may
    // take a leading plus. A minus always splits parts, so signed years and leading minus signs
    // fail. Leap years follow the Gregorian rule, for example 2000 yes and 1900 no. Oversized
    // numbers such as 4294967297 must fail rather than wrap into range.
    const std::vector<std::pair<std::string, std::optional<year_month_day>>> cases = {
        {"02-MAY-1951", ymd(1951, 5, 2)},
        {"2-may-1951", ymd(1951, 5, 2)},
        {"+2-May-51", ymd(51, 5, 2)},  // the year is literal
        {"29-FEB-2000", ymd(2000, 2, 29)},
        {"29-FEB-2004", ymd(2004, 2, 29)},
        {"31-DEC-9999", ymd(9999, 12, 31)},
        {"01-JAN--5", std::nullopt},  // the minus sign is a separator: four parts
        {"01-JAN-+2000", ymd(2000, 1, 1)},
        {"01-JAN-0001", ymd(1, 1, 1)},
        {"31-DEC-0000", std::nullopt},  // outside the years 1 to 9999
        {"01-JAN-10000", std::nullopt},
        {"01-\u017Fep-2000", ymd(2000, 9, 1)},  // long s upper-cases to S
        {"31-APR-2001", std::nullopt},
        {"29-FEB-1900", std::nullopt},
        {"00-JAN-2000", std::nullopt},
        {"32-JAN-2000", std::nullopt},
        {"256-JAN-2000", std::nullopt},
        {"4294967297-JAN-2000", std::nullopt},
        {"01-JAN-32768", std::nullopt},
        {"01-JAN-2147483648", std::nullopt},
        {"01-JANUARY-2000", std::nullopt},
        {"01-JAN-2000-", std::nullopt},
        {"01-JAN", std::nullopt},
        {"01/JAN/2000", std::nullopt},
        {"01--2000", std::nullopt},
        {"1 -JAN-2000", std::nullopt},
        {"-1-JAN-2000", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [text, expected] : cases)
        EXPECT_TRUE(parse_edf_plus_date(text) == expected) << text;
}

TEST(Identification, StartDateTime) {
    struct Case {
        std::string date, time;
        std::optional<StartDateTime> expected;
    };
    using std::chrono::seconds;
    // A year below 85 gets 2000 added and any other year gets 1900 added, even with more digits.
    // So 84 gives 2084, 85 gives 1985, 2024 gives 3924 and 8099 gives 9999. 8100 would give 10000
    // and fails. Parts may be single digits or carry a plus. Only dots separate, and each field
    // needs exactly three parts.
    const std::vector<Case> cases = {
        {"01.01.20", "00.00.00", StartDateTime{ymd(2020, 1, 1), seconds{0}}},
        {"29.02.00", "23.59.59", StartDateTime{ymd(2000, 2, 29), seconds{86399}}},
        {"15.07.84", "12.30.05", StartDateTime{ymd(2084, 7, 15), seconds{45005}}},
        {"15.07.85", "01.02.03", StartDateTime{ymd(1985, 7, 15), seconds{3723}}},
        {"31.12.99", "00.00.01", StartDateTime{ymd(1999, 12, 31), seconds{1}}},
        {"01.01.2024", "00.00.00", StartDateTime{ymd(3924, 1, 1), seconds{0}}},
        {"1.1.1", "1.1.1", StartDateTime{ymd(2001, 1, 1), seconds{3661}}},
        {"+1.+1.+1", "+0.+0.+0", StartDateTime{ymd(2001, 1, 1), seconds{0}}},
        {"31.12.8099", "00.00.00", StartDateTime{ymd(9999, 12, 31), seconds{0}}},
        {"01.01.8100", "00.00.00", std::nullopt},  // beyond the year 9999
        {"01.01.4294967295", "00.00.00", std::nullopt},
        {"31.02.99", "10.00.00", std::nullopt},
        {"29.02.99", "10.00.00", std::nullopt},
        {"00.01.20", "10.00.00", std::nullopt},
        {"01.13.20", "10.00.00", std::nullopt},
        {"01.00.20", "10.00.00", std::nullopt},
        {"01.01.20", "24.00.00", std::nullopt},
        {"01.01.20", "23.60.00", std::nullopt},
        {"01.01.20", "23.59.60", std::nullopt},
        {"01.01.20", "12:00:00", std::nullopt},
        {"01.01.20", "12.00", std::nullopt},
        {"01.01", "12.00.00", std::nullopt},
        {"01.01.20.1", "12.00.00", std::nullopt},
        {"01-01-20", "12.00.00", std::nullopt},
        {"-1.01.20", "12.00.00", std::nullopt},
        {"01..20", "12.00.00", std::nullopt},
        {"", "", std::nullopt},
    };
    for (const auto& c : cases) {
        const MaybeDateTime got = parse_start_datetime(c.date, c.time);
        const std::string what = c.date + " " + c.time;
        // Expected cases must come back as a parsed StartDateTime; every other case must come back
        // as RawDateTime holding both the date and the time text exactly as given, so nothing of a
        // bad header is lost.
        if (c.expected) {
            const auto* start = std::get_if<StartDateTime>(&got);
            ASSERT_NE(start, nullptr) << what;
            EXPECT_TRUE(start->date == c.expected->date) << what;
            EXPECT_EQ(start->time_of_day, c.expected->time_of_day) << what;
        } else {
            const auto* text = std::get_if<RawDateTime>(&got);
            ASSERT_NE(text, nullptr) << what;
            EXPECT_EQ(text->date, c.date);
            EXPECT_EQ(text->time, c.time);
        }
    }
}
