/*
 * Checks how one signal's header fields are parsed, how gain and offset come from the physical and
 * digital bounds, how a record's byte layout is computed, and how 16- and 24-bit samples decode to
 * digital and physical values. Helpers build a whole header with edftest, drop the fixed 256-byte
 * part and pass the signal block to SignalHeader::parse with an index and a signal count. Decoding
 * is compared with a reference that rounds after the multiply and again after the add. Every
 * kernel from sample_kernels() is run that way, with its input ending against an unreadable page.
 */
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "edf_builder.hpp"
#include "velmora/format/header.hpp"
#include "velmora/format/record.hpp"
#include "velmora/format/sample_codec.hpp"
#include "velmora/format/signal.hpp"

using namespace velmora;

namespace {

// The signal header block (the bytes after the fixed header) of a file with these signals.
edftest::ByteVec block_of(const std::vector<edftest::Sig>& sigs) {
    edftest::Edf e;
    e.signals = sigs;
    edftest::ByteVec bytes = edftest::header(e);
    // The fixed header takes the first 256 bytes, so what remains is the signal block that
    // SignalHeader::parse expects.
    return edftest::ByteVec(bytes.begin() + 256, bytes.end());
}

Result<SignalHeader> parse_signal(const std::vector<edftest::Sig>& sigs, std::size_t i,
                                  bool bdf = false) {
    // The block is built from every signal in sigs, and parse gets the same count, because where
    // signal i's fields sit in the block depends on how many signals there are.
    const edftest::ByteVec block = block_of(sigs);
    return SignalHeader::parse(block, i, sigs.size(), bdf);
}

edftest::Sig sig(std::string pmin, std::string pmax, std::string dmin, std::string dmax) {
    edftest::Sig s;
    s.phys_min = std::move(pmin);
    s.phys_max = std::move(pmax);
    s.dig_min = std::move(dmin);
    s.dig_max = std::move(dmax);
    return s;
}

// Digital value times gain plus offset, rounded after each operation.
double two_roundings(std::int32_t d, double gain, double offset) {
    // Storing the product in a volatile double rounds it before the add and keeps the compiler
    // from contracting the two steps into one fused multiply-add. That matches the rounding the
    // decoders must reproduce.
    volatile double product = static_cast<double>(d) * gain;
    return product + offset;
}

}  // namespace

TEST(SignalHeader, ParsesTrimmedFieldsAndScaling) {
    edftest::Sig s;
    s.label = "  EEG Fpz-Cz ";
    s.transducer = "Ag-AgCl electrode";
    s.dimension = "uV";
    s.phys_min = "-100";
    s.phys_max = "+100.0";
    s.dig_min = "-1000";
    s.dig_max = "1000";
    s.prefilter = "HP:0.1Hz LP:75Hz";
    s.samples = "+256";
    s.reserved = " spare ";
    // A blank signal comes first, so signal 1 is read from the second slot of each field rather
    // than the first.
    auto h = parse_signal({edftest::Sig{}, s}, 1);
    ASSERT_TRUE(h) << message(h.error());
    EXPECT_EQ(h->label, "EEG Fpz-Cz");
    EXPECT_EQ(h->transducer, "Ag-AgCl electrode");
    EXPECT_EQ(h->physical_dimension, "uV");
    EXPECT_EQ(h->prefiltering, "HP:0.1Hz LP:75Hz");
    EXPECT_EQ(h->reserved, "spare");
    // The inputs '+100.0' and '+256' show that a leading plus sign is accepted for both the real
    // and the unsigned fields. The surrounding blanks of label and reserved are trimmed.
    EXPECT_EQ(h->physical_min, -100.0);
    EXPECT_EQ(h->physical_max, 100.0);
    EXPECT_EQ(h->digital_min, -1000);
    EXPECT_EQ(h->digital_max, 1000);
    EXPECT_EQ(h->samples_per_record, 256u);
    // Gain is (100 − (−100)) / (1000 − (−1000)) = 200 / 2000 = 0.1, and offset is −100 − (−1000) ×
    // 0.1 = 0.
    EXPECT_EQ(h->gain, 0.1);
    EXPECT_EQ(h->offset, 0.0);
    EXPECT_FALSE(h->is_annotation);
    // The stored gain and offset must give exactly the two-rounding reference for a sample: 250 ×
    // 0.1 rounded, then plus 0.
    EXPECT_EQ(250 * h->gain + h->offset, two_roundings(250, 0.1, 0.0));
    // The rate is samples per record over record duration, 256 / 2.0 = 128. A zero duration yields
    // 0.0 rather than an infinite rate.
    EXPECT_EQ(h->sample_rate(2.0), 128.0);
    EXPECT_EQ(h->sample_rate(0.0), 0.0);
}

TEST(SignalHeader, ScalingFormula) {
    // Reversed physical range: valid, negative gain.
    auto r = parse_signal({sig("100", "-100", "-2048", "2047")}, 0);
    ASSERT_TRUE(r);
    // Gain is (pmax − pmin) / (dmax − dmin) = −200 / 4095, and offset is pmin − dmin × gain. Both
    // are compared exactly, so only this order of operations passes.
    EXPECT_EQ(r->gain, -200.0 / 4095.0);
    EXPECT_EQ(r->offset, 100.0 - (-2048.0) * (-200.0 / 4095.0));
    // Header fields are 8 characters wide, so every digital bound fits in 32 bits.
    auto wide = parse_signal({sig("0", "1", "-9999999", "99999999")}, 0);
    ASSERT_TRUE(wide);
    // The digital span is 99999999 − (−9999999) = 109999998, which still fits in 32 bits.
    EXPECT_EQ(wide->gain, 1.0 / 109999998.0);
    EXPECT_EQ(wide->offset, 0.0 - (-9999999.0) * (1.0 / 109999998.0));
}

// The one scaling the reader and the writer share, on bounds whose results are exact.
TEST(SignalScaling, FromTheBounds) {
    struct Case {
        double pmin, pmax;
        std::int32_t dmin, dmax;
        double gain, offset;
    };
    constexpr std::int32_t kLow = std::numeric_limits<std::int32_t>::min();
    constexpr std::int32_t kHigh = std::numeric_limits<std::int32_t>::max();
    // For the int32 extremes, kHigh − kLow is 4294967295, which int32 cannot hold, so the span
    // must be taken wider. It equals the physical span, so gain is 1. Equal physical bounds give
    // gain 0 / 1 = 0 and offset 5.
    const Case cases[] = {
        {-32768, 32767, -32768, 32767, 1, 0},
        {-4194304, 4194303.5, -8388608, 8388607, 0.5, 0},
        {10, 20, 0, 10, 1, 10},
        {100, -100, -100, 100, -1, 0},                     // inverted physical range: negative gain
        {-2147483648.0, 2147483647.0, kLow, kHigh, 1, 0},  // the span overflows an int32
        {5, 5, 0, 1, 0, 5},  // equal bounds, which callers refuse first
    };
    // Every case has a result that is exact in binary, so doubles are compared with EXPECT_EQ. For
    // example {10, 20, 0, 10} gives gain 10 / 10 = 1 and offset 10 − 0 × 1 = 10.
    for (const Case& c : cases) {
        const Scaling s = signal_scaling(c.pmin, c.pmax, c.dmin, c.dmax);
        EXPECT_EQ(s.gain, c.gain) << c.pmin << " " << c.pmax << " " << c.dmin << " " << c.dmax;
        EXPECT_EQ(s.offset, c.offset) << c.pmin << " " << c.pmax << " " << c.dmin << " " << c.dmax;
    }
}

// kind is the variant index of the returned error: 6 for an unparsable field, 7 for digital_min >=
// digital_max, and 8 for physical bounds treated as equal.
TEST(SignalHeader, ErrorsWithTheirTexts) {
    struct Case {
        std::vector<edftest::Sig> sigs;
        std::size_t index;
        std::size_t kind;
        std::string text;
    };
    edftest::Sig bad_samples;
    bad_samples.samples = "-5";
    edftest::Sig empty_samples;
    empty_samples.samples = "";
    edftest::Sig bad_and_inverted = sig("1", "1", "5", "-5");
    bad_and_inverted.samples = "1.5";
    // Checks run in a fixed order and the first failure is reported, so "0,5" names only
    // physical_min. Digital bounds must be plain integers, so '1.0' and '- 5' fail. Physical
    // equality compares parsed values, so '1' matches '1.000000', '100.0' matches '1e2' and '-0'
    // matches '0'. An infinite bound against a finite one is refused under the same "==" error.
    // Messages print the parsed numbers in shortest positional form, hence 'inf', '-inf' and
    // '0.0000001'.
    const std::vector<Case> cases = {
        {{sig("abc", "1", "0", "1")},
         0,
         6,
         R"(signal 0 has invalid `physical_min`: not a valid number: "abc")"},
        {{edftest::Sig{}, sig("-1", "", "0", "1")},
         1,
         6,
         R"(signal 1 has invalid `physical_max`: not a valid number: "")"},
        {{sig("0,5", "x", "y", "z")},
         0,
         6,
         R"(signal 0 has invalid `physical_min`: not a valid number: "0,5")"},
        {{sig("0", "1", "12x", "1")},
         0,
         6,
         R"(signal 0 has invalid `digital_min`: not a valid i32: "12x")"},
        {{sig("0", "1", "0", "1.0")},
         0,
         6,
         R"(signal 0 has invalid `digital_max`: not a valid i32: "1.0")"},
        {{sig("0", "1", "0", "")},
         0,
         6,
         R"(signal 0 has invalid `digital_max`: not a valid i32: "")"},
        {{sig("0", "1", "- 5", "1")},
         0,
         6,
         R"(signal 0 has invalid `digital_min`: not a valid i32: "- 5")"},
        {{bad_samples},
         0,
         6,
         R"(signal 0 has invalid `num_samples`: not a valid unsigned integer: "-5")"},
        {{empty_samples},
         0,
         6,
         R"(signal 0 has invalid `num_samples`: not a valid unsigned integer: "")"},
        {{bad_and_inverted},
         0,
         6,  // step order: samples before the ranges
         R"(signal 0 has invalid `num_samples`: not a valid unsigned integer: "1.5")"},
        {{sig("0", "1", "0", "-1")}, 0, 7, "signal 0 has digital_min (0) >= digital_max (-1)"},
        {{sig("0", "1", "5", "5")}, 0, 7, "signal 0 has digital_min (5) >= digital_max (5)"},
        {{sig("1", "1", "5", "5")},
         0,
         7,  // digital before physical
         "signal 0 has digital_min (5) >= digital_max (5)"},
        {{sig("0", "0", "0", "1")}, 0, 8, "signal 0 has physical_min (0) == physical_max (0)"},
        {{sig("1", "1.000000", "0", "1")},
         0,
         8,
         "signal 0 has physical_min (1) == physical_max (1)"},
        {{sig("-0", "0", "0", "1")}, 0, 8, "signal 0 has physical_min (-0) == physical_max (0)"},
        {{sig("inf", "5", "0", "1")}, 0, 8, "signal 0 has physical_min (inf) == physical_max (5)"},
        {{sig("-3", "-INF", "0", "1")},
         0,
         8,
         "signal 0 has physical_min (-3) == physical_max (-inf)"},
        {{edftest::Sig{}, edftest::Sig{}, edftest::Sig{}, sig("100.0", "1e2", "0", "1")},
         3,
         8,
         "signal 3 has physical_min (100) == physical_max (100)"},
        {{sig("1e-7", "1e-7", "0", "1")},
         0,
         8,
         "signal 0 has physical_min (0.0000001) == physical_max (0.0000001)"},
    };
    for (const auto& c : cases) {
        auto r = parse_signal(c.sigs, c.index);
        // ASSERT stops at the first case that parses, since r.error() would not be valid for it.
        ASSERT_FALSE(r) << c.text;
        EXPECT_EQ(r.error().index(), c.kind) << c.text;
        EXPECT_EQ(message(r.error()), c.text);
    }
}

TEST(SignalHeader, PhysicalRangeToleranceEdges) {
    struct Case {
        std::string pmin, pmax;
    };
    // Accepted: a NaN bound (the comparison with NaN is false), both bounds infinite with the
    // same sign (their difference is NaN), tiny but distinct bounds, 8-digit neighbours.
    for (const Case& c : std::vector<Case>{{"nan", "5"},
                                           {"5", "NaN"},
                                           {"inf", "inf"},
                                           {"0", "5e-324"},
                                           {"5e-324", "1e-323"},
                                           {"-1e-300", "1e-300"},
                                           {"99999998", "99999999"}}) {
        // Distinct bounds pass however close they are. That includes the smallest subnormal
        // against 0, two adjacent subnormals, and two 8-digit integers one apart.
        auto r = parse_signal({sig(c.pmin, c.pmax, "0", "1")}, 0);
        EXPECT_TRUE(r) << c.pmin << " " << c.pmax << ": " << message(r.error());
    }
}

TEST(SignalHeader, TruncatedBlock) {
    const edftest::ByteVec block = block_of({edftest::Sig{}, edftest::Sig{}});
    struct Case {
        std::size_t block_size;
        std::uint64_t i, ns;
        std::string text;
    };
    // Fields are stored one after another across all ns signals. Signal i's field of width w
    // starts at (sum of earlier field widths) × ns + w × i, and the error names that start. With
    // ns = 2, the 32-byte reserved field starts at 448 for signal 0 and 480 for signal 1, so 479
    // and 511 bytes cut each of them. With 250 bytes, signal 1's 8-byte digital_min starts at 240
    // + 8 = 248. A start past 64 bits is reported as UINT64_MAX.
    const std::vector<Case> cases = {
        {0, 0, 1, "signal 0 has invalid `header`: signal header truncated at byte 0"},
        {511, 1, 2, "signal 1 has invalid `header`: signal header truncated at byte 480"},
        {479, 0, 2, "signal 0 has invalid `header`: signal header truncated at byte 448"},
        {40, 0, 2, "signal 0 has invalid `header`: signal header truncated at byte 32"},
        {250, 1, 2, "signal 1 has invalid `header`: signal header truncated at byte 248"},
        // ns × base overflows 64 bits.
        {512, 0, UINT64_MAX / 8,
         "signal 0 has invalid `header`: signal header truncated at byte 18446744073709551615"},
    };
    for (const auto& c : cases) {
        // Each case parses a shortened view of the same two-signal block, with its own index and
        // count.
        auto r = SignalHeader::parse(Bytes(block).first(c.block_size), c.i, c.ns, false);
        ASSERT_FALSE(r) << c.text;
        EXPECT_EQ(message(r.error()), c.text);
    }
    // The full 512-byte block parses, so each failure above comes only from the shorter length.
    EXPECT_TRUE(SignalHeader::parse(block, 1, 2, false));
}

TEST(SignalHeader, AnnotationChannelLabels) {
    struct Case {
        std::string label;
        bool edf_family, bdf_family;
    };
    // Labels are trimmed before matching. 'EDF Annotations' followed by more text still counts,
    // while a missing 's', other letter case or a doubled space does not. 'BDF Annotations' counts
    // only when parsed as BDF.
    const std::vector<Case> cases = {
        {"EDF Annotations", true, true},    {" EDF Annotations", true, true},  // trimmed first
        {"EDF Annotations1", true, true},   {"EDF Annotation", false, false},
        {"BDF Annotations", false, true},   {"BDF Annotations2", false, true},
        {"BDF Annotation", false, false},   {"edf annotations", false, false},
        {"EDF  Annotations", false, false}, {"EEG", false, false},
    };
    for (const auto& c : cases) {
        edftest::Sig s;
        s.label = c.label;
        auto edf = parse_signal({s}, 0, false);
        auto bdf = parse_signal({s}, 0, true);
        ASSERT_TRUE(edf && bdf);
        EXPECT_EQ(edf->is_annotation, c.edf_family) << c.label;
        EXPECT_EQ(bdf->is_annotation, c.bdf_family) << c.label;
        // is_annotation_label on the parsed label must agree with the flag that parse set.
        EXPECT_EQ(is_annotation_label(edf->label, false), c.edf_family) << c.label;
        EXPECT_EQ(is_annotation_label(bdf->label, true), c.bdf_family) << c.label;
    }
}

TEST(RecordLayout, OffsetsAndRecordBytes) {
    EdfHeader h;
    h.signals.resize(3);
    h.signals[0].samples_per_record = 256;
    h.signals[1].samples_per_record = 0;  // occupies no bytes
    h.signals[2].samples_per_record = 128;
    h.variant = EdfVariant::EdfPlusC;
    // Each offset is the running sum of samples × bytes_per_sample over the signals before it, and
    // record_bytes is the total. Here that is 256 × 2 = 512, then 0, then 128 × 2 = 256, for 768
    // in all.
    RecordLayout edf = RecordLayout::from_header(h);
    EXPECT_EQ(edf.bytes_per_sample, 2u);
    EXPECT_EQ(edf.signal_offsets, (std::vector<std::uint64_t>{0, 512, 512}));
    EXPECT_EQ(edf.samples_per_record, (std::vector<std::uint64_t>{256, 0, 128}));
    EXPECT_EQ(edf.record_bytes, 768u);
    // The Bdf variant uses 3 bytes per sample: 256 × 3 = 768 for signal 0, and 768 + 128 × 3 =
    // 1152 per record.
    h.variant = EdfVariant::Bdf;
    RecordLayout bdf = RecordLayout::from_header(h);
    EXPECT_EQ(bdf.bytes_per_sample, 3u);
    EXPECT_EQ(bdf.signal_offsets, (std::vector<std::uint64_t>{0, 768, 768}));
    EXPECT_EQ(bdf.record_bytes, 1152u);
}

TEST(RecordLayout, OverflowingSizesSaturate) {
    EdfHeader h;
    h.signals.resize(3);
    h.signals[0].samples_per_record = 10;
    h.signals[1].samples_per_record = UINT64_MAX / 2;  // × 2 fits, the sum does not
    h.signals[2].samples_per_record = 1;
    // Sums saturate instead of wrapping. 10 × 2 = 20, but 20 + (UINT64_MAX / 2) × 2 passes 2^64,
    // so signal 2's offset and record_bytes stay at UINT64_MAX. A wrapped small size could
    // otherwise pass later bounds checks.
    RecordLayout l = RecordLayout::from_header(h);
    EXPECT_EQ(l.signal_offsets[1], 20u);
    EXPECT_EQ(l.signal_offsets[2], UINT64_MAX);
    EXPECT_EQ(l.record_bytes, UINT64_MAX);
    // Here (UINT64_MAX / 2 + 1) × 2 equals 2^64, so the multiply itself overflows and also
    // saturates.
    h.signals[0].samples_per_record = UINT64_MAX / 2 + 1;  // the product overflows
    EXPECT_EQ(RecordLayout::from_header(h).record_bytes, UINT64_MAX);
}

TEST(Decode, KnownSamples) {
    struct Case {
        std::vector<std::uint8_t> bytes;
        std::uint64_t width;
        std::int32_t value;
    };
    // Each case pairs bytes with their expected value. Together they show samples are
    // little-endian two's complement, with the top byte's high bit extending the sign to 32 bits.
    const std::vector<Case> cases = {
        {{0xFF, 0x7F}, 2, 32767},
        {{0x00, 0x80}, 2, -32768},
        {{0xFF, 0xFF}, 2, -1},
        {{0x01, 0x00}, 2, 1},
        {{0x00, 0x01}, 2, 256},
        {{0xFF, 0xFF, 0x7F}, 3, 8388607},
        {{0x00, 0x00, 0x80}, 3, -8388608},
        {{0xFF, 0xFF, 0xFF}, 3, -1},
        {{0x01, 0x00, 0x00}, 3, 1},
        {{0x00, 0x00, 0x01}, 3, 65536},
    };
    for (const auto& c : cases) {
        // The single-sample decoder, the layout's digital run and its physical run must all agree
        // on every case.
        EXPECT_EQ(decode_one(c.bytes.data(), c.width), c.value);
        RecordLayout l;
        l.bytes_per_sample = c.width;
        std::int32_t d = 0;
        l.decode_digital(c.bytes, {&d, 1});
        EXPECT_EQ(d, c.value);
        double p = 0;
        // The physical decode applies digital × gain + offset, here value × 0.5 − 1.0, and the
        // result is exact in binary.
        l.decode_physical(c.bytes, {&p, 1}, 0.5, -1.0);
        EXPECT_EQ(p, c.value * 0.5 - 1.0);
    }
}

TEST(Decode, TrailingPartialSampleIsIgnored) {
    const std::vector<std::uint8_t> bytes = {0x01, 0x00, 0x02, 0x00, 0x7F, 0x00, 0x00};
    RecordLayout l;
    l.bytes_per_sample = 2;
    std::vector<std::int32_t> out(4, 99);
    l.decode_digital(Bytes(bytes).first(5), out);
    // Only whole samples are decoded. At width 2, 5 bytes give two samples and the last byte is
    // ignored, and outputs past the decoded count keep their 99.
    EXPECT_EQ(out, (std::vector<std::int32_t>{1, 2, 99, 99}));
    l.bytes_per_sample = 3;
    out.assign(4, 99);
    // At width 3, 7 bytes hold two whole samples and one leftover byte.
    l.decode_digital(bytes, out);  // 7 bytes: two samples
    EXPECT_EQ(out, (std::vector<std::int32_t>{0x020001, 0x007F00, 99, 99}));
}

TEST(Decode, RunsMatchTheScalarFormulaBitForBit) {
    std::mt19937_64 rng(7);
    // The extra byte leaves room for the one-byte start offset plus the longest run of 10007
    // three-byte samples.
    std::vector<std::uint8_t> raw(3 * 10007 + 1);
    for (auto& b : raw) b = static_cast<std::uint8_t>(rng());
    for (std::uint64_t width : {2u, 3u}) {
        for (std::size_t n : {0u, 1u, 3u, 7u, 8u, 9u, 2047u, 2048u, 2049u, 10007u}) {
            // Start at an odd byte: the kernels must not assume alignment.
            const Bytes bytes = Bytes(raw).subspan(1, n * width);
            std::vector<std::int32_t> digital(n);
            std::vector<double> physical(n);
            // A 53-bit random integer times 2^-53 lies in [0, 1), so gain falls in [0.001, 3.701).
            // Times 2^-40 it lies in [0, 8192), so offset falls in [−1000, 7192). Full-precision
            // fractions make any rounding difference show.
            const double gain = std::ldexp(static_cast<double>(rng() >> 11), -53) * 3.7 + 1e-3;
            const double offset = std::ldexp(static_cast<double>(rng() >> 11), -40) - 1000.0;
            RecordLayout l;
            l.bytes_per_sample = width;
            l.decode_digital(bytes, digital);
            l.decode_physical(bytes, physical, gain, offset);
            for (std::size_t k = 0; k < n; ++k) {
                const std::uint8_t* p = bytes.data() + width * k;
                // The reference builds each sample by hand. The int16 cast sign-extends width 2,
                // and width 3 is assembled unsigned and lowered by 2^24 when bit 23 is set.
                std::int32_t ref = width == 2 ? static_cast<std::int16_t>(p[0] | p[1] << 8)
                                              : p[0] + 256 * p[1] + 65536 * p[2];
                if (width == 3 && ref >= (1 << 23)) ref -= 1 << 24;
                ASSERT_EQ(digital[k], ref) << width << " " << n << " " << k;
                const double expected = two_roundings(ref, gain, offset);
                // memcmp compares bit patterns, so a last-bit rounding difference or −0 against +0
                // fails where == might not.
                ASSERT_EQ(std::memcmp(&physical[k], &expected, sizeof expected), 0)
                    << width << " " << n << " " << k;
            }
            std::vector<std::int32_t> free_out(n);
            // The free 16- and 24-bit functions must match the layout's decode on the same
            // unaligned bytes.
            if (width == 2)
                decode_digital_16(bytes.data(), n, free_out.data());
            else
                decode_digital_24(bytes.data(), n, free_out.data());
            EXPECT_EQ(free_out, digital);
        }
    }
}

// `size` bytes that end where an inaccessible page begins: a kernel reading past them faults.
class GuardedBytes {
  public:
    explicit GuardedBytes(std::size_t size)
        : page_(static_cast<std::size_t>(::sysconf(_SC_PAGESIZE))) {
        // span_ is size rounded up to whole pages plus one guard page. With 4096-byte pages, size
        // 10 gives 4096 + 4096 = 8192.
        span_ = (size + page_ - 1) / page_ * page_ + page_;
        void* p =
            ::mmap(nullptr, span_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        // mmap reports failure with MAP_FAILED, not a null pointer.
        if (p == MAP_FAILED) throw std::bad_alloc();
        base_ = static_cast<std::uint8_t*>(p);
        ::mprotect(base_ + span_ - page_, page_, PROT_NONE);
        // data_ is placed so its last byte sits just before the guard page. With size 0 it equals
        // the guard page's start.
        data_ = base_ + span_ - page_ - size;
    }
    // Copying is disabled because the destructor unmaps the region, and a copy would unmap it a
    // second time.
    GuardedBytes(const GuardedBytes&) = delete;
    GuardedBytes& operator=(const GuardedBytes&) = delete;
    ~GuardedBytes() { ::munmap(base_, span_); }
    std::uint8_t* data() const { return data_; }

  private:
    std::size_t page_;
    std::size_t span_ = 0;
    std::uint8_t* base_ = nullptr;
    std::uint8_t* data_ = nullptr;
};

// Every kernel this processor runs, for both sample widths, against the scalar formula: each
// length up to a few vector groups and around the block sizes, extreme values at every position
// of a group, input flush against an unreadable page and output checked for writes past its end.
struct KernelWidth {
    std::size_t bytes;
    // These are pointers to members of SampleKernels whose type is a function pointer. One loop
    // can then call the 16- or 24-bit entry of any kernel set.
    void (*SampleKernels::*digital)(const std::uint8_t*, std::size_t, std::int32_t*);
    void (*SampleKernels::*physical)(const std::uint8_t*, std::size_t, double*, double, double);
    // Extreme and sign-boundary values that are placed into every position of a vector group.
    std::vector<std::int32_t> edges;
};

TEST(Decode, EveryKernelMatchesTheScalarFormula) {
    const KernelWidth widths[] = {
        {2,
         &SampleKernels::digital_16,
         &SampleKernels::physical_16,
         {-32768, 32767, -1, 0, 1, -32767, 32766, 0x7F, -0x80, 0xFF, -0x100}},
        {3,
         &SampleKernels::digital_24,
         &SampleKernels::physical_24,
         {-8388608, 8388607, -1, 0, 1, -8388607, 8388606, 0x7FFF, -0x8000}},
    };
    std::mt19937_64 rng(11);
    std::vector<std::size_t> lengths;
    for (std::size_t n = 0; n <= 40; ++n) lengths.push_back(n);
    for (std::size_t n : {63u, 64u, 65u, 255u, 256u, 257u, 2047u, 2048u, 2049u})
        lengths.push_back(n);
    // Chosen so that a fused multiply-add rounds differently from two separate roundings for many
    // samples.
    const double gain = 0.1, offset = -0.30000000000000004;  // where a fused multiply-add differs
    for (const KernelWidth& width : widths) {
        // The span is 2^16 or 2^24, and rng() % span − span / 2 gives random values over the full
        // signed range of the width.
        const std::int32_t span = std::int32_t{1} << (8 * width.bytes);
        for (const SampleKernels& kernel : sample_kernels()) {
            for (std::size_t n : lengths) {
                SCOPED_TRACE(std::string(kernel.name) + " bytes=" + std::to_string(width.bytes) +
                             " n=" + std::to_string(n));
                std::vector<std::int32_t> values(n);
                // Every third value cycles through the edge list, offset by n, so each edge lands
                // at different lane positions as the length changes.
                for (std::size_t k = 0; k < n; ++k)
                    values[k] = k % 3 == 0 ? width.edges[(k / 3 + n) % width.edges.size()]
                                           : static_cast<std::int32_t>(rng() % span) - span / 2;
                // Each value is written little-endian, and the input ends flush against the guard
                // page, so any read past it faults.
                GuardedBytes bytes(width.bytes * n);
                for (std::size_t k = 0; k < n; ++k)
                    for (std::size_t b = 0; b < width.bytes; ++b)
                        bytes.data()[width.bytes * k + b] =
                            static_cast<std::uint8_t>(values[k] >> (8 * b));

                // One extra slot preset to 12345 catches a kernel that writes past its n outputs.
                std::vector<std::int32_t> digital(n + 1, 12345);
                std::vector<double> physical(n + 1, 12345.0);
                (kernel.*width.digital)(bytes.data(), n, digital.data());
                (kernel.*width.physical)(bytes.data(), n, physical.data(), gain, offset);
                for (std::size_t k = 0; k < n; ++k) {
                    ASSERT_EQ(digital[k], values[k]) << k;
                    const double expected = two_roundings(values[k], gain, offset);
                    ASSERT_EQ(std::memcmp(&physical[k], &expected, sizeof expected), 0) << k;
                }
                EXPECT_EQ(digital[n], 12345);
                EXPECT_EQ(physical[n], 12345.0);

                // Through a layout whose next record would start in the unreadable page: the
                // layout's read-ahead hint must not fault there.
                RecordLayout l;
                l.bytes_per_sample = width.bytes;
                // record_bytes is one byte more than the data, so the next record would start
                // inside the guard page.
                l.record_bytes = width.bytes * n + 1;
                std::vector<double> via_layout(n);
                l.decode_physical({bytes.data(), width.bytes * n}, via_layout, gain, offset);
                // The sentinel is removed so the two vectors have equal length for the comparison.
                physical.pop_back();
                EXPECT_EQ(via_layout, physical);
            }
        }
    }
}

TEST(Decode, NoFusedMultiplyAdd) {
    // Values where a fused multiply-add would round once and differ from two roundings.
    const double gain = 0.1, offset = -0.30000000000000004;
    std::vector<std::uint8_t> bytes;
    std::vector<std::int32_t> values;
    for (std::int32_t d = -3000; d <= 3000; ++d) {
        // Only values of d where fma and two roundings disagree are kept, so every sample decoded
        // here would expose a fused operation.
        if (std::fma(d, gain, offset) != two_roundings(d, gain, offset)) {
            values.push_back(d);
            edftest::put_i16(bytes, d);
        }
    }
    // With more than 100 such values the check cannot pass vacuously.
    ASSERT_GT(values.size(), 100u);
    std::vector<double> out(values.size());
    RecordLayout l;
    // A default RecordLayout decodes 2 bytes per sample, which matches the samples written by
    // put_i16.
    l.decode_physical(bytes, out, gain, offset);
    for (std::size_t k = 0; k < values.size(); ++k)
        ASSERT_EQ(out[k], two_roundings(values[k], gain, offset)) << values[k];
}

TEST(Decode, InvalidSampleSizeIsAnInternalError) {
    const std::uint8_t bytes[8] = {};
    // Only widths 2 and 3 are valid. Widths 0, 1 and 4 must throw InternalError from decode_one
    // and from both layout decodes.
    for (std::uint64_t width : {0u, 1u, 4u}) {
        EXPECT_THROW(
            {
                try {
                    decode_one(bytes, width);
                } catch (const InternalError& e) {
                    EXPECT_STREQ(e.what(), "invalid sample size");
                    // Rethrowing lets EXPECT_THROW see the exception after its text has been
                    // checked.
                    throw;
                }
            },
            InternalError);
        RecordLayout l;
        l.bytes_per_sample = width;
        std::int32_t d[8];
        double p[8];
        EXPECT_THROW(l.decode_digital(bytes, d), InternalError);
        EXPECT_THROW(l.decode_physical(bytes, p, 1.0, 0.0), InternalError);
    }
}
