/*
 * Checks every alternative of the EdfError variant against three renderings: a readable message, a
 * structured dump and a kind name. It also pins the order of the alternatives and shows how path
 * text with invalid UTF-8 and unusual floating-point values are rendered. The last test checks
 * that `fail` turns an error kind into a failed `Result`. One table of expected texts drives the
 * main test. A second loop over that table's coverage makes any new alternative without a case
 * fail.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <limits>
#include <string>
#include <system_error>
#include <vector>

#include "velmora/base/error.hpp"

using namespace velmora;

namespace {

// One expected rendering of an error. In `dump`, quotes and newlines inside string fields are
// escaped a second time, and an operating-system cause appears as an `Os { code, message }` block.
// `message` leaves that cause out.
struct ErrorCase {
    EdfError error;
    std::string_view kind;
    std::string message;
    std::string dump;
};

// The expected dumps show this cause as code 2 with its system text, which matches the platform's
// ENOENT value and generic-category wording.
std::error_code enoent() {
    return {ENOENT, std::generic_category()};
}

// Holds sixteen cases: one per kind, with InvalidPhysicalRange appearing twice. The second
// InvalidPhysicalRange case shows that 0.0000001 is printed in plain decimal form rather than with
// an exponent. The SignalOutOfRange case uses the largest 64-bit index to show that it prints in
// full without wrapping.
std::vector<ErrorCase> error_cases() {
    return {
        {err::FileOpen{"/no/such.edf", enoent()}, "FileOpen", "failed to open file: /no/such.edf",
         "FileOpen { path: \"/no/such.edf\", source: Os { code: 2, message: \"No such file or "
         "directory\" } }"},
        {err::MmapFailed{"/data/x.bdf", enoent()}, "MmapFailed",
         "failed to create memory map: /data/x.bdf",
         "MmapFailed { path: \"/data/x.bdf\", source: Os { code: 2, message: \"No such file or "
         "directory\" } }"},
        {err::FileTooSmall{256, 255}, "FileTooSmall",
         "file too small: expected at least 256 bytes, got 255",
         "FileTooSmall { expected: 256, actual: 255 }"},
        {err::InvalidHeaderField{"header_bytes", "not a valid unsigned integer: \"768.0\""},
         "InvalidHeaderField",
         "invalid header field `header_bytes`: not a valid unsigned integer: \"768.0\"",
         "InvalidHeaderField { field: \"header_bytes\", reason: \"not a valid unsigned integer: "
         "\\\"768.0\\\"\" }"},
        {err::HeaderSizeMismatch{512, 768}, "HeaderSizeMismatch",
         "header declares 512 header bytes, but file is only 768 bytes",
         "HeaderSizeMismatch { header_bytes: 512, file_size: 768 }"},
        {err::NoSignals{}, "NoSignals", "signal count is zero", "NoSignals"},
        {err::InvalidSignalField{2, "digital_min", "not a valid i32: \"2147483648\""},
         "InvalidSignalField",
         "signal 2 has invalid `digital_min`: not a valid i32: \"2147483648\"",
         "InvalidSignalField { index: 2, field: \"digital_min\", reason: \"not a valid i32: "
         "\\\"2147483648\\\"\" }"},
        {err::InvalidDigitalRange{0, 0, -1}, "InvalidDigitalRange",
         "signal 0 has digital_min (0) >= digital_max (-1)",
         "InvalidDigitalRange { index: 0, min: 0, max: -1 }"},
        {err::InvalidPhysicalRange{3, 100.0, 100.0}, "InvalidPhysicalRange",
         "signal 3 has physical_min (100) == physical_max (100)",
         "InvalidPhysicalRange { index: 3, min: 100, max: 100 }"},
        {err::InvalidPhysicalRange{1, 0.0000001, -2.5}, "InvalidPhysicalRange",
         "signal 1 has physical_min (0.0000001) == physical_max (-2.5)",
         "InvalidPhysicalRange { index: 1, min: 0.0000001, max: -2.5 }"},
        {err::RecordOutOfRange{10, 10}, "RecordOutOfRange",
         "record index 10 out of range (file has 10 records)",
         "RecordOutOfRange { index: 10, count: 10 }"},
        {err::SignalOutOfRange{18446744073709551615u, 3}, "SignalOutOfRange",
         "signal index 18446744073709551615 out of range (file has 3 signals)",
         "SignalOutOfRange { index: 18446744073709551615, count: 3 }"},
        {err::SampleOutOfRange{7, 0}, "SampleOutOfRange",
         "sample index 7 out of range (signal has 0 samples)",
         "SampleOutOfRange { index: 7, count: 0 }"},
        {err::SignalNotFound{"EEG \"Fpz\"\n"}, "SignalNotFound",
         "no signal with label `EEG \"Fpz\"\n`",
         "SignalNotFound { label: \"EEG \\\"Fpz\\\"\\n\" }"},
        {err::MixedSampleRates{"100 Hz and 50 Hz"}, "MixedSampleRates",
         "mixed sample rates: 100 Hz and 50 Hz",
         "MixedSampleRates { reason: \"100 Hz and 50 Hz\" }"},
        {err::InvalidArgument{"variant", "unknown variant \"EDF+X\""}, "InvalidArgument",
         "variant: unknown variant \"EDF+X\"",
         "InvalidArgument { name: \"variant\", reason: \"unknown variant \\\"EDF+X\\\"\" }"},
    };
}

}  // namespace

// `seen` has one slot per variant alternative. Each case marks the slot of its `index()`. Any slot
// still false at the end names a kind that has no expected rendering.
TEST(EdfError, EveryKindRendersMessageDumpAndName) {
    const auto cases = error_cases();
    std::vector<bool> seen(std::variant_size_v<EdfError>, false);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        EXPECT_EQ(message(c.error), c.message);
        EXPECT_EQ(dump(c.error), c.dump);
        EXPECT_EQ(kind_name(c.error), c.kind);
        seen[c.error.index()] = true;
    }
    for (std::size_t k = 0; k < seen.size(); ++k) EXPECT_TRUE(seen[k]) << "kind " << k;
}

// Pins positions in the variant. Code that compares `index()` relies on them, such as the
// field-reader tests expecting InvalidHeaderField at index 3. Reordering the alternatives breaks
// those checks.
TEST(EdfError, KindOrderIsTheDocumentedOne) {
    EXPECT_EQ(EdfError(err::FileOpen{}).index(), 0u);
    EXPECT_EQ(EdfError(err::NoSignals{}).index(), 5u);
    EXPECT_EQ(EdfError(err::InvalidPhysicalRange{}).index(), 8u);
    EXPECT_EQ(EdfError(err::InvalidArgument{}).index(), 14u);
}

// The byte \xE9 on its own, and each of \xFF and \xFE, is not valid UTF-8. Each one becomes a
// single U+FFFD. The valid ASCII around them is kept as it is.
TEST(EdfError, PathsShowOnlyThePathWithInvalidUtf8Replaced) {
    const std::string path = "/tmp/caf\xE9/\xFF\xFErec.edf";
    EXPECT_EQ(message(err::FileOpen{path, enoent()}),
              "failed to open file: /tmp/caf\uFFFD/\uFFFD\uFFFDrec.edf");
    EXPECT_EQ(message(err::MmapFailed{path, std::error_code(ENOMEM, std::generic_category())}),
              "failed to create memory map: /tmp/caf\uFFFD/\uFFFD\uFFFDrec.edf");
    // The operating-system cause is kept for diagnostics only.
    EXPECT_EQ(message(err::FileOpen{"/x", enoent()}).find("No such file"), std::string::npos);
}

// Large and tiny magnitudes are written out in full decimal: 1e21 gives twenty-two digits and
// -1e-7 gives -0.0000001. Infinity is spelled "inf" and NaN is spelled "NaN".
TEST(EdfError, FloatFieldsUseTheSharedNumberRendering) {
    EXPECT_EQ(message(err::InvalidPhysicalRange{0, 1e21, -1e-7}),
              "signal 0 has physical_min (1000000000000000000000) == physical_max (-0.0000001)");
    EXPECT_EQ(message(err::InvalidPhysicalRange{0, std::numeric_limits<double>::infinity(),
                                                std::numeric_limits<double>::quiet_NaN()}),
              "signal 0 has physical_min (inf) == physical_max (NaN)");
}

// `fail` yields a value that converts to any `Result<T>` in its error state. The error keeps both
// its kind and its message.
TEST(EdfError, FailWrapsAKindIntoAnUnexpectedResult) {
    Result<int> r = fail(err::SignalNotFound{"ECG"});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(kind_name(r.error()), "SignalNotFound");
    EXPECT_EQ(message(r.error()), "no signal with label `ECG`");
}
