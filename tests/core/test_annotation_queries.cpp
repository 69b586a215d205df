/*
 * Checks the annotation queries of EdfFile against one EDF+C file that is built and opened once
 * for the whole suite. The file has three 2-second records whose channels place six annotations,
 * including two texts with non-ASCII letters and two ties in onset. The tests cover the full list
 * in onset order, the split at a time t into before and after, half-open ranges, exact text
 * matches, substring search after lower-casing, and regular expressions with their error texts.
 * Every test reads the shared EdfFile and none changes it.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "edf_builder.hpp"
#include "velmora/facade/file.hpp"

using namespace velmora;
using edftest::tal;
using Strings = std::vector<std::string>;

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Three 2-second records; the annotations in index order are:
//   0.5 Eyes closed | 1 eyes open | 1 Beep | 2.5 ÄRGER | 5 Straße | 5 Eyes closed
class AnnotationQueries : public ::testing::Test {
  protected:
    // Record onsets are 0, 2 and 4. The TAL at +1 carries two texts sharing duration 5, and "Eyes
    // closed" at 0.5 is written after it in record 0.
    static void SetUpTestSuite() {
        edftest::Edf e;
        e.reserved = "EDF+C";
        e.num_records = "3";
        e.record_duration = "2";
        e.signals = {edftest::Sig{.samples = "2"},
                     edftest::Sig{.label = "EDF Annotations", .samples = "30"}};
        const std::string channel[] = {
            tal("+0") + tal("+1", {"eyes open", "Beep"}, "5") + tal("+0.5", {"Eyes closed"}),
            tal("+2") + tal("+2.5", {"\xC3\x84RGER"}),
            tal("+4") + tal("+5", {"Stra\xC3\x9F"
                                   "e",
                                   "Eyes closed"}),
        };
        edftest::TempFile f(edftest::file_bytes(e, 3, [&](std::size_t r, std::size_t s) {
            return s == 1 ? channel[r] : std::string();
        }));
        auto opened = MappedFile::open(f.path());
        ASSERT_TRUE(opened) << message(opened.error());
        // The EdfFile is allocated once and freed in TearDownTestSuite, so every test shares the
        // same opened file.
        file_ = new EdfFile(*opened);
    }
    static void TearDownTestSuite() {
        delete file_;
        file_ = nullptr;
    }

    static Strings texts(const std::vector<Annotation>& annotations) {
        Strings out;
        for (const auto& a : annotations) out.push_back(a.text);
        return out;
    }
    // An error becomes a single "error: ..." string, so a test can compare results and errors with
    // one EXPECT_EQ.
    static Strings filtered(std::string_view query, bool regex) {
        auto r = file_->filter_annotations(query, regex);
        if (!r) return {"error: " + message(r.error())};
        return texts(*r);
    }

    static EdfFile* file_;
};

EdfFile* AnnotationQueries::file_ = nullptr;

}  // namespace

TEST_F(AnnotationQueries, AllInOnsetOrderWithTiesInScanOrder) {
    // "Eyes closed" at 0.5 comes first although record 0 writes it last; "eyes open" and "Beep" at
    // 1 keep their order from their shared TAL.
    auto all = file_->annotations();
    EXPECT_EQ(texts(all), (Strings{"Eyes closed", "eyes open", "Beep", "\xC3\x84RGER",
                                   "Stra\xC3\x9F"
                                   "e",
                                   "Eyes closed"}));
    const double onsets[] = {0.5, 1, 1, 2.5, 5, 5};
    for (std::size_t i = 0; i < all.size(); ++i) EXPECT_EQ(all[i].onset, onsets[i]);
    EXPECT_EQ(all[1].duration, 5);
    EXPECT_FALSE(all[0].duration);
}

TEST_F(AnnotationQueries, BeforeAndAfterPartition) {
    const auto all = file_->annotations();
    // For every t, before holds onsets below t and after holds the rest, and the two joined give
    // back the full index order.
    for (double t : {-kInf, -1.0, 0.5, 0.75, 1.0, 2.5, 4.999, 5.0, 6.0, kInf}) {
        auto before = file_->annotations_before(t);
        auto after = file_->annotations_after(t);
        ASSERT_EQ(before.size() + after.size(), all.size()) << t;
        for (const auto& a : before) EXPECT_LT(a.onset, t);
        for (const auto& a : after) EXPECT_GE(a.onset, t);
        Strings joined = texts(before);
        for (const auto& s : texts(after)) joined.push_back(s);
        EXPECT_EQ(joined, texts(all)) << t;
    }
    // An annotation exactly at t belongs to "after".
    EXPECT_EQ(texts(file_->annotations_before(1)), Strings{"Eyes closed"});
    EXPECT_EQ(texts(file_->annotations_after(5)), (Strings{"Stra\xC3\x9F"
                                                           "e",
                                                           "Eyes closed"}));
    // NaN compares false with every onset.
    EXPECT_TRUE(file_->annotations_before(kNaN).empty());
    EXPECT_EQ(file_->annotations_after(kNaN).size(), all.size());
}

TEST_F(AnnotationQueries, InRange) {
    // Ranges are half-open: [1, 5) leaves out both annotations at 5, and an empty or reversed
    // range gives nothing. A NaN end gives nothing, while a NaN start acts as
    // annotations_before(end).
    EXPECT_EQ(texts(file_->annotations_in_range(1, 5)),
              (Strings{"eyes open", "Beep", "\xC3\x84RGER"}));
    EXPECT_EQ(texts(file_->annotations_in_range(0.5, 0.5000001)), Strings{"Eyes closed"});
    EXPECT_TRUE(file_->annotations_in_range(5, 5).empty());
    EXPECT_TRUE(file_->annotations_in_range(3, 1).empty());
    EXPECT_TRUE(file_->annotations_in_range(1, kNaN).empty());
    EXPECT_EQ(file_->annotations_in_range(-kInf, kInf).size(), 6u);
    EXPECT_EQ(texts(file_->annotations_in_range(kNaN, 2.5)), texts(file_->annotations_before(2.5)));
}

TEST_F(AnnotationQueries, ByExactText) {
    // Only whole, case-sensitive texts match, so an empty query finds nothing.
    EXPECT_EQ(file_->annotations_by_text("Eyes closed").size(), 2u);
    EXPECT_TRUE(file_->annotations_by_text("eyes closed").empty());
    EXPECT_TRUE(file_->annotations_by_text("Eyes").empty());
    EXPECT_TRUE(file_->annotations_by_text("").empty());
}

TEST_F(AnnotationQueries, SubstringAfterLowerCasing) {
    // Query and text are both lower-cased before the substring test, which covers non-ASCII
    // letters (lower-case ä finds ÄRGER); an empty query matches all six.
    EXPECT_EQ(filtered("EYES", false), (Strings{"Eyes closed", "eyes open", "Eyes closed"}));
    EXPECT_EQ(filtered("", false).size(), 6u);
    EXPECT_EQ(filtered("\xC3\xA4rg", false), Strings{"\xC3\x84RGER"});
    EXPECT_EQ(filtered("STRA\xC3\x9F"
                       "E",
                       false),
              Strings{"Stra\xC3\x9F"
                      "e"});
    EXPECT_TRUE(filtered("STRASSE", false).empty());  // lower-casing, not case folding
    EXPECT_TRUE(filtered("^eyes", false).empty());    // no pattern syntax
}

TEST_F(AnnotationQueries, RegularExpressions) {
    // Patterns match case-insensitively and anywhere in the text unless anchored. A bad pattern
    // yields an error that quotes it.
    EXPECT_EQ(filtered("^eyes", true), (Strings{"Eyes closed", "eyes open", "Eyes closed"}));
    EXPECT_EQ(filtered("OPEN$", true), Strings{"eyes open"});
    EXPECT_EQ(filtered("b.e", true), Strings{"Beep"});
    EXPECT_EQ(filtered("\xC3\xA4rger", true), Strings{"\xC3\x84RGER"});
    EXPECT_EQ(filtered("", true).size(), 6u);
    EXPECT_EQ(filtered("(", true), Strings{"error: regex pattern: invalid regex pattern: ("});
    EXPECT_EQ(filtered("a[b", true), Strings{"error: regex pattern: invalid regex pattern: a[b"});
}
