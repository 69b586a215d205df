/*
 * Tests the header-field layer. This covers the text-to-number rules for unsigned, signed, 32-bit
 * and floating-point values, the names and properties of the EDF/BDF variants, and how a variant
 * is detected from the version bytes and the reserved text. It also covers the readers that cut a
 * fixed-width slice out of the 256-byte header, decode it, and then trim or parse it. Failures
 * always come back as InvalidHeaderField. The message names the field and quotes the raw text, or
 * says "header truncated" when the slice lies past the available bytes. `with_field` builds each
 * input from a default header with a single field overwritten.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "edf_builder.hpp"
#include "velmora/format/fields.hpp"

using namespace velmora;

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// A text and its expected parse result. `std::nullopt` means the parser must reject the text.
template <class T>
struct NumberCase {
    std::string text;
    std::optional<T> value;
};

// Compares whole optionals, so both a wrong value and a wrong accept/reject decision fail the
// check. The quoted input in the failure message makes control characters and NULs visible.
template <class T, class Parse>
void check_cases(const std::vector<NumberCase<T>>& cases, Parse parse) {
    for (const auto& c : cases) EXPECT_EQ(parse(c.text), c.value) << velmora::quoted(c.text);
}

// A 256-byte fixed header with one field replaced by `text` (padded with spaces).
edftest::ByteVec with_field(std::size_t offset, std::size_t width, std::string_view text) {
    // Keeps only the 256-byte fixed part of a default header, dropping the per-signal fields that
    // follow it. Offsets used in the tests, such as 184 or 252, therefore fall inside this fixed
    // part.
    edftest::ByteVec bytes = edftest::header(edftest::Edf{});
    bytes.resize(256);
    edftest::ByteVec field;
    edftest::put_field(field, text, width);
    // Overwrites exactly `width` bytes at `offset`. The cast to `long` is there because iterator
    // arithmetic uses a signed difference type.
    std::copy(field.begin(), field.end(), bytes.begin() + static_cast<long>(offset));
    return bytes;
}

std::string error_text(const EdfError& e) {
    return message(e);
}

}  // namespace

// Unsigned parsing accepts one optional '+' and leading zeros. It rejects any '-', even "-0",
// along with spaces, decimal points, exponents, hex, non-ASCII digits and trailing NULs. The upper
// limit is exact: 2^64-1 parses, while 2^64 is rejected instead of wrapping.
TEST(NumberRules, Unsigned) {
    check_cases<std::uint64_t>(
        {
            {"0", 0},
            {"768", 768},
            {"+768", 768},
            {"000012", 12},
            {"18446744073709551615", 18446744073709551615u},
            {"18446744073709551616", std::nullopt},
            {"-1", std::nullopt},
            {"-0", std::nullopt},
            {"768.0", std::nullopt},
            {"", std::nullopt},
            {"+", std::nullopt},
            {"++1", std::nullopt},
            {"1 0", std::nullopt},
            {" 1", std::nullopt},
            {"1e3", std::nullopt},
            {"0x10", std::nullopt},
            {"\u0661\u0662", std::nullopt},  // non-ASCII digits
            {std::string("2\0\0\0", 4), std::nullopt},
        },
        parse_unsigned);
    // The 32-bit variant uses the same rules with the limit 4294967295. One more than that is
    // rejected.
    check_cases<std::uint32_t>({{"4294967295", 4294967295u},
                                {"+7", 7},
                                {"4294967296", std::nullopt},
                                {"-1", std::nullopt}},
                               parse_u32);
}

// Signed parsing allows a single sign and, unlike the unsigned parser, reads "-0" as 0. Both ends
// of the int64 range are accepted, and one step beyond either end is rejected.
TEST(NumberRules, Signed) {
    check_cases<std::int64_t>(
        {
            {"-1", -1},
            {"+5", 5},
            {"0", 0},
            {"-0", 0},
            {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
            {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
            {"9223372036854775808", std::nullopt},
            {"-9223372036854775809", std::nullopt},
            {"-", std::nullopt},
            {"+-1", std::nullopt},
            {"--1", std::nullopt},
            {"1.5", std::nullopt},
            {"", std::nullopt},
        },
        parse_signed);
    // For 32-bit values, both INT32 limits pass and their neighbours fail. Inner spaces are
    // rejected here too.
    check_cases<std::int32_t>(
        {
            {"2147483647", 2147483647},
            {"-2147483648", std::numeric_limits<std::int32_t>::min()},
            {"+0", 0},
            {"2147483648", std::nullopt},
            {"-2147483649", std::nullopt},
            {"1 0", std::nullopt},
        },
        parse_i32);
}

// A float needs at least one digit before or after the point, and an exponent must have digits
// after its optional sign. "inf" and "infinity" match in any letter case. Overflow gives ±infinity
// rather than a failure, and underflow gives a signed zero. Comma decimals, hex floats, suffixes,
// partial or extended words and NaN payloads are rejected.
TEST(NumberRules, Float) {
    check_cases<double>(
        {
            {"1", 1.0},
            {"1e-1", 0.1},
            {"1.", 1.0},
            {".5", 0.5},
            {"-.5", -0.5},
            {"+.5", 0.5},
            {"+1.5E+3", 1500.0},
            {"2.5e-3", 0.0025},
            {"-0", -0.0},
            {"0000.25", 0.25},
            {"inf", kInf},
            {"-Infinity", -kInf},
            {"+INF", kInf},
            {"1e400", kInf},
            {"-1e400", -kInf},
            {"1e99999999999999999999", kInf},
            {"1e-400", 0.0},
            {"4.9406564584124654e-324", std::numeric_limits<double>::denorm_min()},
            {".", std::nullopt},
            {"+.", std::nullopt},
            {"", std::nullopt},
            {"-", std::nullopt},
            {"1e", std::nullopt},
            {"1e+", std::nullopt},
            {"e5", std::nullopt},
            {".e5", std::nullopt},
            {"0,5", std::nullopt},
            {"1 0", std::nullopt},
            {"1.2.3", std::nullopt},
            {"0x1p3", std::nullopt},
            {"1f", std::nullopt},
            {"infinit", std::nullopt},
            {"infinityy", std::nullopt},
            {"nan(1)", std::nullopt},
            {"++1", std::nullopt},
        },
        parse_float);
    // NaN is checked separately because NaN never compares equal, so the optional comparison in
    // `check_cases` would always fail.
    for (const char* nan : {"nan", "NaN", "-nan", "+NAN"}) {
        auto v = parse_float(nan);
        ASSERT_TRUE(v.has_value()) << nan;
        EXPECT_TRUE(std::isnan(*v)) << nan;
    }
    // `==` treats -0.0 and 0.0 as equal, so the sign bit is checked directly. It survives both
    // "-0" and the underflow of -1e-400.
    EXPECT_TRUE(std::signbit(*parse_float("-0")));
    EXPECT_TRUE(std::signbit(*parse_float("-1e-400")));
}

// The enum order encodes the properties. Values 0 to 2 are the EDF family with 2-byte samples, and
// 3 to 5 are the BDF family with 3-byte samples. Within each family, i % 3 gives plain, +C and +D.
// For example, BdfPlusD is 5: it has 3 bytes per sample, is a plus variant, and is discontinuous.
TEST(Variant, NamesAndNumbers) {
    const std::vector<std::pair<EdfVariant, std::string_view>> all = {
        {EdfVariant::Edf, "EDF"}, {EdfVariant::EdfPlusC, "EDF+C"}, {EdfVariant::EdfPlusD, "EDF+D"},
        {EdfVariant::Bdf, "BDF"}, {EdfVariant::BdfPlusC, "BDF+C"}, {EdfVariant::BdfPlusD, "BDF+D"},
    };
    for (std::size_t i = 0; i < all.size(); ++i) {
        const auto [v, name] = all[i];
        EXPECT_EQ(static_cast<std::size_t>(v), i);
        EXPECT_EQ(variant_name(v), name);
        EXPECT_EQ(variant_from_name(name), v);
        EXPECT_EQ(bytes_per_sample(v), i >= 3 ? 3u : 2u);
        EXPECT_EQ(is_plus(v), i % 3 != 0);
        EXPECT_EQ(is_continuous(v), i % 3 == 1);
        EXPECT_EQ(is_discontinuous(v), i % 3 == 2);
    }
    // Name lookup is exact. Changing the letter case, adding a space, or giving a partial name
    // returns `std::nullopt`.
    for (std::string_view bad : {"edf", " EDF", "EDF+", "EDF+c", "BDF+C ", ""})
        EXPECT_EQ(variant_from_name(bad), std::nullopt) << bad;
}

// Only the full eight-byte version "\xFF" followed by "BIOSEMI" selects the BDF family. Any other
// version text, including an empty one or a seven-byte prefix, selects EDF. The reserved text adds
// +C or +D only when it starts with that family's own marker, case-sensitively, and extra text
// after the marker is allowed. The other family's marker is ignored.
TEST(Variant, DetectionFromVersionBytesAndReservedText) {
    const std::string biosemi =
        "\xFF"
        "BIOSEMI";
    struct Case {
        std::string version;
        std::string reserved;
        EdfVariant expected;
    };
    const std::vector<Case> cases = {
        {"0       ", "", EdfVariant::Edf},
        {"0       ", "EDF+C", EdfVariant::EdfPlusC},
        {"0       ", "EDF+D", EdfVariant::EdfPlusD},
        {"0       ", "EDF+C followed by more", EdfVariant::EdfPlusC},
        {"0       ", "EDF+", EdfVariant::Edf},
        {"0       ", "edf+c", EdfVariant::Edf},
        {"0       ", "BDF+C", EdfVariant::Edf},  // the other family's marker
        {"anything", "EDF+D", EdfVariant::EdfPlusD},
        {biosemi, "", EdfVariant::Bdf},
        {biosemi, "24BIT", EdfVariant::Bdf},
        {biosemi, "BDF+C", EdfVariant::BdfPlusC},
        {biosemi, "BDF+D", EdfVariant::BdfPlusD},
        {biosemi, "EDF+D", EdfVariant::Bdf},
        {biosemi, "EDF+C", EdfVariant::Bdf},
        {"\xFE"
         "BIOSEMI",
         "BDF+C", EdfVariant::Edf},
        {"\xFF"
         "biosemi",
         "BDF+C", EdfVariant::Edf},
        {"\xFF"
         "BIOSEM",
         "BDF+C", EdfVariant::Edf},  // only seven version bytes
        {"", "BDF+C", EdfVariant::Edf},
    };
    for (const auto& c : cases) {
        // `utf8_lossy` is used only to print the raw version bytes readably when a case fails.
        EXPECT_EQ(detect_variant(as_bytes(c.version), c.reserved), c.expected)
            << velmora::quoted(utf8_lossy(c.version)) << " " << c.reserved;
    }
}

// Text fields are decoded as lossy UTF-8 and trimmed of spaces at both ends. The valid two-byte é
// is kept, and each invalid byte becomes U+FFFD. An all-space field gives an empty string.
TEST(FieldReaders, TextIsLossyAndTrimmed) {
    edftest::ByteVec bytes = with_field(8, 80, "  Jos\xC3\xA9 \xFF\xFE  ");
    EXPECT_EQ(*read_field(bytes, 8, 80, "patient_id"), "Jos\u00E9 \uFFFD\uFFFD");
    const std::string bdf_version =
        "\xFF"
        "BIOSEMI";
    bytes = with_field(0, 8, bdf_version);
    EXPECT_EQ(*read_field(bytes, 0, 8, "version"),
              "\uFFFD"
              "BIOSEMI");
    // NUL bytes are not trimmed: the text reader returns them unchanged, and the number readers
    // then reject them.
    bytes = with_field(252, 4, std::string("2\0\0\0", 4));
    EXPECT_EQ(*read_field(bytes, 252, 4, "num_signals"), std::string("2\0\0\0", 4));
    bytes = with_field(88, 80, "");
    EXPECT_EQ(*read_field(bytes, 88, 80, "recording_id"), "");
}

// `read_i64` and `read_f64` have no offset arguments and read `num_records` at 236 and
// `record_duration` at 244, as their error texts show. Surrounding spaces are trimmed before
// numbers are parsed, so " 0.5  " reads as 0.5.
TEST(FieldReaders, NumbersAndTheirErrors) {
    EXPECT_EQ(*read_usize(with_field(184, 8, "+768"), 184, 8, "header_bytes"), 768u);
    EXPECT_EQ(*read_i64(with_field(236, 8, "-1")), -1);
    EXPECT_EQ(*read_f64(with_field(244, 8, "1e-1")), 0.1);
    EXPECT_EQ(*read_f64(with_field(244, 8, " 0.5  ")), 0.5);

    struct Failure {
        Result<double> result;  // the value is irrelevant; only errors are compared
        std::string text;
    };
    // Turns the integer results into `Result<double>` with the same error, so every failure fits
    // in one vector.
    auto as_double = [](auto r) -> Result<double> {
        if (!r) return std::unexpected(r.error());
        return static_cast<double>(*r);
    };
    const std::vector<Failure> failures = {
        {as_double(read_usize(with_field(184, 8, "768.0"), 184, 8, "header_bytes")),
         R"(invalid header field `header_bytes`: not a valid unsigned integer: "768.0")"},
        {as_double(
             read_usize(with_field(252, 4, std::string("2\0\0\0", 4)), 252, 4, "num_signals")),
         R"(invalid header field `num_signals`: not a valid unsigned integer: "2\0\0\0")"},
        {as_double(read_usize(with_field(252, 4, ""), 252, 4, "num_signals")),
         R"(invalid header field `num_signals`: not a valid unsigned integer: "")"},
        {as_double(read_usize(with_field(184, 8, "1 0"), 184, 8, "header_bytes")),
         R"(invalid header field `header_bytes`: not a valid unsigned integer: "1 0")"},
        {as_double(read_i64(with_field(236, 8, "1.5"))),
         R"(invalid header field `num_records`: not a valid integer: "1.5")"},
        {as_double(read_i64(with_field(236, 8, "-"))),
         R"(invalid header field `num_records`: not a valid integer: "-")"},
        {read_f64(with_field(244, 8, "0,5")),
         R"(invalid header field `record_duration`: not a valid number: "0,5")"},
        {read_f64(with_field(244, 8, "")),
         R"(invalid header field `record_duration`: not a valid number: "")"},
        {read_f64(with_field(244, 8, "1\t0")),
         R"(invalid header field `record_duration`: not a valid number: "1\t0")"},
    };
    for (const auto& f : failures) {
        ASSERT_FALSE(f.result.has_value()) << f.text;
        // Index 3 is InvalidHeaderField. The reason text names the kind of number expected and
        // quotes the raw field with escapes such as \0 and \t.
        EXPECT_EQ(f.result.error().index(), 3u);
        EXPECT_EQ(error_text(f.result.error()), f.text);
    }
}

// A field is truncated whenever offset + width goes past the bytes available. With 250 bytes, 244
// + 8 = 252 is too far. After cutting to 243 bytes, 236 + 8 = 244 is also too far. The offset
// UINT64_MAX - 2 plus 8 wraps around to 5, which a naive bounds check would accept, yet it is
// still reported as truncated. The range 242 + 8 = 250 ends exactly at the last byte and is
// accepted.
TEST(FieldReaders, FieldPastTheBytesIsTruncated) {
    const edftest::ByteVec bytes(250, ' ');
    auto f = read_f64(bytes);  // 244 + 8 > 250
    ASSERT_FALSE(f);
    EXPECT_EQ(message(f.error()), "invalid header field `record_duration`: header truncated");
    auto i = read_i64(Bytes(bytes).first(243));
    ASSERT_FALSE(i);
    EXPECT_EQ(message(i.error()), "invalid header field `num_records`: header truncated");
    auto u = read_usize(bytes, 248, 4, "num_signals");
    ASSERT_FALSE(u);
    EXPECT_EQ(message(u.error()), "invalid header field `num_signals`: header truncated");
    // An offset so large that offset + width wraps around.
    auto t = read_field(bytes, UINT64_MAX - 2, 8, "version");
    ASSERT_FALSE(t);
    EXPECT_EQ(message(t.error()), "invalid header field `version`: header truncated");
    EXPECT_TRUE(read_field(bytes, 242, 8, "reserved").has_value());  // ends exactly at the end
}
