/*
 * Tests the text helpers: float text that round-trips and never uses an exponent, fixed
 * six-decimal text, "{}" rendering, quoting with Unicode-aware escapes, lossy UTF-8 repair,
 * Unicode white-space trimming and splitting, and full root-locale case mapping. Most tests
 * compare helper output with literal expected strings. The round-trip test instead feeds 20000
 * random bit patterns through format_float and back through strtod.
 */
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "velmora/base/text.hpp"

using namespace velmora;

namespace {
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
}  // namespace

TEST(FormatFloat, ShortestPositionalText) {
    const std::vector<std::pair<double, std::string>> cases = {
        {100.0, "100"},
        {0.0, "0"},
        {-0.0, "-0"},
        {1.0, "1"},
        {-2.25, "-2.25"},
        {0.1, "0.1"},
        {0.30000000000000004, "0.30000000000000004"},
        {1e-7, "0.0000001"},
        {-1.5e-10, "-0.00000000015"},
        {1e21, "1000000000000000000000"},
        {1e16, "10000000000000000"},
        {123456.789, "123456.789"},
        {1.0 / 3.0, "0.3333333333333333"},
        {25.000000000000004, "25.000000000000004"},
        {kInf, "inf"},
        {-kInf, "-inf"},
        {kNaN, "NaN"},
        {-kNaN, "NaN"},
    };
    // NaN prints as 'NaN' whatever its sign, while −0 keeps its sign. Large and tiny magnitudes
    // are written out digit by digit instead of with an exponent.
    for (const auto& [v, text] : cases) EXPECT_EQ(format_float(v), text) << text;
}

TEST(FormatFloat, ExtremesAreSpelledOut) {
    const std::string max = format_float(DBL_MAX);
    // DBL_MAX spelled out has 309 digits: 17 significant ones, then zeros only.
    EXPECT_EQ(max.size(), 309u);
    EXPECT_EQ(max.substr(0, 17), "17976931348623157");
    EXPECT_EQ(max.find_first_not_of('0', 17), std::string::npos);
    const std::string tiny = format_float(std::numeric_limits<double>::denorm_min());
    // The smallest subnormal prints as a point, 323 zeros and its single digit.
    EXPECT_EQ(tiny, "0." + std::string(323, '0') + "5");
}

TEST(FormatFloat, ReadsBackToTheSameValue) {
    std::mt19937_64 rng(12345);
    for (int i = 0; i < 20000; ++i) {
        std::uint64_t bits = rng();
        double v;
        std::memcpy(&v, &bits, sizeof v);
        // NaN never compares equal to itself and infinities are checked elsewhere, so only finite
        // patterns are round-tripped.
        if (!std::isfinite(v)) continue;
        const std::string s = format_float(v);
        ASSERT_EQ(s.find_first_of("eE"), std::string::npos) << s;
        ASSERT_EQ(std::strtod(s.c_str(), nullptr), v) << s;
        // strtod equality cannot tell −0 from +0, so the sign bit is compared separately.
        ASSERT_EQ(std::signbit(std::strtod(s.c_str(), nullptr)), std::signbit(v)) << s;
    }
}

TEST(FormatFixed6, SixDigitsAfterThePoint) {
    const std::vector<std::pair<double, std::string>> cases = {
        {25.0, "25.000000"},
        {-0.5, "-0.500000"},
        {1e-7, "0.000000"},
        {0.0000005000001, "0.000001"},
        {1234.5678901, "1234.567890"},
        {1e20, "100000000000000000000.000000"},
        {kInf, "inf"},
        {-kInf, "-inf"},
        {kNaN, "NaN"},
    };
    // Rounding is to the nearest sixth decimal: 1e-7 becomes 0.000000, and 0.0000005000001, just
    // past the half, becomes 0.000001.
    for (const auto& [v, text] : cases) EXPECT_EQ(format_fixed6(v), text) << text;
}

TEST(Format, PlaceholdersInOrder) {
    EXPECT_EQ(render("a {} b {} c {}", 3u, -4, std::string_view("x")), "a 3 b -4 c x");
    EXPECT_EQ(render("gap {:.6}s", 1.0), "gap {:.6}s");  // only "{}" is a placeholder
    // Fixed6 prints through the six-decimal form, while a bare double gets the shortest form.
    EXPECT_EQ(render("gap {}s of {}s", Fixed6{0.25}, 100.0), "gap 0.250000s of 100s");
    EXPECT_EQ(render("no placeholder"), "no placeholder");
}

TEST(Quoted, EscapesAndPassThrough) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", R"("")"},
        {"abc", R"("abc")"},
        {"a\"b\\c", R"("a\"b\\c")"},
        {"it's", R"("it's")"},
        {"t\tn\nr\r", R"("t\tn\nr\r")"},
        {std::string("a\0b", 3), R"("a\0b")"},
        {"768.0", R"("768.0")"},
        {"a b", R"("a b")"},
        {"\x01\x1f\x7f", R"("\u{1}\u{1f}\u{7f}")"},
        {"\u0085", R"("\u{85}")"},                                // Cc
        {"x\u00A0y", R"("x\u{a0}y")"},                            // Zs other than the ASCII space
        {"\u3000", R"("\u{3000}")"},                              // Zs
        {"\u200B\u200D\uFEFF", R"("\u{200b}\u{200d}\u{feff}")"},  // Cf
        {"\u2028\u2029", R"("\u{2028}\u{2029}")"},                // Zl, Zp
        {"\uE000", R"("\u{e000}")"},                              // Co
        {"\U0010FFFF", R"("\u{10ffff}")"},                        // Cn (noncharacter)
        {"\u0378", R"("\u{378}")"},                               // Cn (unassigned)
        {"\u00E9t\u00E9 \u65E5\u672C \U0001F600", "\"\u00E9t\u00E9 \u65E5\u672C \U0001F600\""},
        {"\uFFFD", "\"\uFFFD\""},
        {"\u0301a", R"("\u{301}a")"},  // grapheme extend at the start
        {"a\u0301", "\"a\u0301\""},    // ... but not after a base character
        {"\u09BE", R"("\u{9be}")"},    // Mc with Grapheme_Extend
        {"\u0903", "\"\u0903\""},      // Mc without Grapheme_Extend
        {"\xFF"
         "a",
         "\"\uFFFD"
         "a\""},  // invalid bytes show as U+FFFD
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(velmora::quoted(in), out) << out;
}

TEST(Utf8, LossyReplacesEachMaximalInvalidSubpart) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"plain ASCII", "plain ASCII"},
        {"caf\u00E9 \U0001F600", "caf\u00E9 \U0001F600"},
        {"\xFF"
         "BIOSEMI",
         "\uFFFD"
         "BIOSEMI"},
        {"\xE2\x82", "\uFFFD"},  // truncated 3-byte sequence
        {"\xE2\x82"
         "A",
         "\uFFFD"
         "A"},
        {"\xED\xA0\x80", "\uFFFD\uFFFD\uFFFD"},  // surrogate
        {"\xF0\x80\x80", "\uFFFD\uFFFD\uFFFD"},  // overlong
        {"\xC0\xAF", "\uFFFD\uFFFD"},
        {"\xF4\x90\x80\x80", "\uFFFD\uFFFD\uFFFD\uFFFD"},  // above U+10FFFF
        {"a\xF1\x80\x80\xE1\x80\xC2"
         "b",
         "a\uFFFD\uFFFD\uFFFD"
         "b"},
        {"\x80\xBF", "\uFFFD\uFFFD"},
        {std::string("\0x", 2), std::string("\0x", 2)},
    };
    // is_valid_utf8 must be true exactly when the lossy conversion changes nothing. A truncated
    // sequence yields a single U+FFFD, while a surrogate, an overlong form or a value above
    // U+10FFFF yields one per byte.
    for (const auto& [in, out] : cases) {
        EXPECT_EQ(utf8_lossy(in), out) << velmora::quoted(out);
        EXPECT_EQ(is_valid_utf8(in), in == out) << velmora::quoted(out);
    }
}

TEST(Utf8, TrimUnicodeWhiteSpaceButNotNul) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"  abc  ", "abc"},
        {"\t\n\v\f\r abc \r\n", "abc"},
        {"\u00A0\u3000a b\u2028\u0085\u205F", "a b"},
        {"\u2000\u200A x", "x"},
        {std::string("\0abc\0", 5), std::string("\0abc\0", 5)},
        {std::string("2\0\0\0", 4), std::string("2\0\0\0", 4)},
        {"", ""},
        {"   ", ""},
        {"\u200Bx\uFEFF", "\u200Bx\uFEFF"},  // format characters are not white space
        {"\u180E", "\u180E"},                // no longer white space
        {" \xFF ", "\xFF"},
    };
    // NUL and format characters are kept, and invalid bytes are left as they are rather than
    // replaced.
    for (const auto& [in, out] : cases) EXPECT_EQ(trim_unicode(in), out) << velmora::quoted(in);
}

TEST(Utf8, SplitAtRunsOfWhiteSpace) {
    using V = std::vector<std::string_view>;
    // The pieces are views into the input. Runs of any Unicode white space act as one separator,
    // NUL does not, and input that is empty or all white space yields no pieces.
    EXPECT_EQ(split_unicode_whitespace("MCH-0234567 F  02-MAY-1951\tTest_Patient"),
              (V{"MCH-0234567", "F", "02-MAY-1951", "Test_Patient"}));
    EXPECT_EQ(split_unicode_whitespace("  lead and trail  "), (V{"lead", "and", "trail"}));
    EXPECT_EQ(split_unicode_whitespace("a\u3000b\u00A0c"), (V{"a", "b", "c"}));
    EXPECT_EQ(split_unicode_whitespace(std::string_view("a\0b", 3)),
              (V{std::string_view("a\0b", 3)}));
    EXPECT_EQ(split_unicode_whitespace(" \t "), V{});
    EXPECT_EQ(split_unicode_whitespace(""), V{});
}

TEST(CaseMapping, FullUnicodeRootLocale) {
    EXPECT_EQ(to_upper_full("female"), "FEMALE");
    EXPECT_EQ(to_upper_full("Stra\u00DFe"), "STRASSE");
    EXPECT_EQ(to_upper_full("\uFB01n"), "FIN");
    EXPECT_EQ(to_upper_full("i"), "I");  // root locale, not Turkish
    EXPECT_EQ(to_upper_full("\u01C6"), "\u01C4");
    EXPECT_EQ(to_upper_full("m\u00E4r"), "M\u00C4R");
    EXPECT_EQ(to_lower_full("\u0130"), "i\u0307");
    EXPECT_EQ(to_lower_full("\u039F\u0394\u039F\u03A3"),
              "\u03BF\u03B4\u03BF\u03C2");  // final sigma
    EXPECT_EQ(to_lower_full("EDF Annotations"), "edf annotations");
    EXPECT_EQ(to_upper_full(""), "");
    EXPECT_EQ(to_upper_full("a\xFF"), "A\uFFFD");
}
