// Long reads of one signal are split across the data-parallel pool; the split must give what one
// thread reading alone gives, bit for bit, across record boundaries, for EDF and BDF, into the
// caller's buffer; and a truncated file must fail the same way with the same samples before it.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "signal_files.hpp"
#include "velmora/facade/file.hpp"
#include "velmora/reading/mapped_file.hpp"
#include "velmora/reading/proxy.hpp"
#include "velmora/runtime/pool.hpp"

using namespace velmora;
using edftest::digital_value;

namespace {

// 997 samples per record (a prime: no part boundary meets a record boundary by design) and a
// 3-sample neighbour, so that each record interleaves the two.
constexpr std::uint64_t kSpr = 997;
constexpr std::size_t kRecords = 400;  // 398,800 samples: well above the split size

struct Opened {
    std::unique_ptr<edftest::TempFile> temp;
    FileRef file;
};

Opened open_long(bool bdf, std::size_t declared, std::size_t held) {
    edftest::Edf e;
    e.bdf = bdf;
    e.num_records = std::to_string(declared);
    e.signals = {edftest::scaled_signal("Long", std::to_string(kSpr)),
                 edftest::scaled_signal("Short", "3")};
    if (bdf) {
        for (auto& s : e.signals) {
            s.dig_min = "-8388608";
            s.dig_max = "8388607";
        }
    }
    edftest::ByteVec bytes = edftest::numbered_file(e, held);
    Opened o{std::make_unique<edftest::TempFile>(bytes, bdf ? "long.bdf" : "long.edf"), nullptr};
    auto f = MappedFile::open(o.temp->path());
    if (!f) throw std::runtime_error("open failed: " + message(f.error()));
    o.file = *f;
    return o;
}

SignalProxy long_signal(const FileRef& f) {
    auto p = SignalProxy::make(f, 0);
    if (!p) throw std::runtime_error("proxy failed");
    return std::move(*p);
}

// The same read run as one item of a two-item pool job: such a read stays on its thread.
template <class T, class Read>
Result<void> serial(Read read, std::span<T> out) {
    Result<void> r;
    pool::run_parallel(2, [&](std::size_t i) {
        EXPECT_TRUE(pool::inside_item());
        if (i == 0) r = read(out);
        return true;
    });
    return r;
}

bool same_bits(std::span<const double> a, std::span<const double> b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
}

struct Window {
    std::uint64_t start, end;
};

// Splits whatever the machine's load, as on a machine with CPUs to spare.
class SplitRead : public testing::TestWithParam<bool> {
  protected:
    void SetUp() override { pool::set_parallel_from(from_, true); }
    void TearDown() override { pool::set_parallel_from(from_, false); }
    std::uint64_t from_ = pool::parallel_from();
};

}  // namespace

TEST_P(SplitRead, EqualsTheSerialReadBitForBit) {
    const bool bdf = GetParam();
    Opened o = open_long(bdf, kRecords, kRecords);
    const SignalProxy p = long_signal(o.file);
    const std::uint64_t n = p.num_samples();
    ASSERT_EQ(n, kSpr * kRecords);
    EXPECT_FALSE(pool::inside_item());
    const Window windows[] = {
        {0, n},                       // the whole signal
        {1, n - 1},                   // both ends inside records
        {kSpr - 1, kSpr + 200000},    // from a record's last sample
        {12345, 12345 + (1u << 17)},  // exactly the split size
        {500, 500 + (1u << 17) - 1},  // one short of it: not split
        {n - 150001, n},              // the tail
    };
    for (const Window& w : windows) {
        SCOPED_TRACE(testing::Message() << "[" << w.start << ", " << w.end << ")");
        const std::size_t len = w.end - w.start;
        std::vector<double> split(len, -1.0), alone(len, -2.0);
        ASSERT_TRUE(p.read_physical(w.start, w.end, split));
        ASSERT_TRUE(serial<double>(
            [&](std::span<double> out) { return p.read_physical(w.start, w.end, out); },
            std::span<double>(alone)));
        EXPECT_TRUE(same_bits(split, alone));
        for (std::uint64_t k = w.start; k < w.end; k += 4999)
            ASSERT_EQ(split[k - w.start],
                      digital_value(0, k, bdf) * p.header().gain + p.header().offset);
        EXPECT_EQ(split.back(),
                  digital_value(0, w.end - 1, bdf) * p.header().gain + p.header().offset);

        std::vector<std::int32_t> digital(len, -1), digital_alone(len, -2);
        ASSERT_TRUE(p.read_digital(w.start, w.end, digital));
        ASSERT_TRUE(serial<std::int32_t>(
            [&](std::span<std::int32_t> out) { return p.read_digital(w.start, w.end, out); },
            std::span<std::int32_t>(digital_alone)));
        EXPECT_EQ(digital, digital_alone);
        EXPECT_EQ(digital.front(), digital_value(0, w.start, bdf));
        EXPECT_EQ(digital.back(), digital_value(0, w.end - 1, bdf));
    }
}

TEST_P(SplitRead, ATruncatedFileFailsAsTheSerialReadDoes) {
    const bool bdf = GetParam();
    // 400 records declared, 300 present: the read fails at record 300 after decoding the rest.
    Opened o = open_long(bdf, kRecords, 300);
    const SignalProxy p = long_signal(o.file);
    const std::uint64_t n = p.num_samples();
    std::vector<double> split(n, 7.0), alone(n, 7.0);
    Result<void> a = p.read_physical(0, n, split);
    Result<void> b =
        serial<double>([&](std::span<double> out) { return p.read_physical(0, n, out); },
                       std::span<double>(alone));
    ASSERT_FALSE(a);
    ASSERT_FALSE(b);
    EXPECT_EQ(dump(a.error()), dump(b.error()));
    EXPECT_EQ(dump(a.error()), dump(EdfError{err::RecordOutOfRange{300, kRecords}}));
    EXPECT_TRUE(same_bits(split, alone));
    const std::uint64_t present = 300 * kSpr;
    EXPECT_EQ(split[present - 1],
              digital_value(0, present - 1, bdf) * p.header().gain + p.header().offset);
    EXPECT_EQ(split[present], 7.0);  // nothing written past the missing record
}

TEST_P(SplitRead, PageAndReadAtIntoCallerBuffersEqualTheAllocatingReads) {
    const bool bdf = GetParam();
    Opened o = open_long(bdf, kRecords, kRecords);
    const EdfFile f(o.file);
    const std::size_t signals[] = {0, 1, 0};
    auto page = f.read_page(3.5, 350.25, signals, false);
    ASSERT_TRUE(page);
    auto lengths = f.page_lengths(3.5, 350.25, signals, false);
    ASSERT_TRUE(lengths);
    std::vector<std::vector<double>> buffers;
    std::vector<std::span<double>> spans;
    for (std::uint64_t len : *lengths) buffers.emplace_back(len, -5.0);
    for (auto& b : buffers) spans.emplace_back(b);
    ASSERT_TRUE(f.read_page_into(3.5, 350.25, signals, false, spans));
    for (std::size_t i = 0; i < 3; ++i) EXPECT_TRUE(same_bits((*page)[i], buffers[i]));

    // A buffer of the wrong length is refused before anything is written.
    buffers[1].push_back(-5.0);
    spans[1] = buffers[1];
    std::vector<double> before = buffers[0];
    auto refused = f.read_page_into(3.5, 350.25, signals, false, spans);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(std::holds_alternative<err::InvalidArgument>(refused.error()));
    EXPECT_TRUE(same_bits(buffers[0], before));

    const SignalProxy p = long_signal(o.file);
    auto whole = p.read_at(0.0, 1e9);
    ASSERT_TRUE(whole);
    EXPECT_EQ(p.time_range(0.0, 1e9),
              (std::pair<std::uint64_t, std::uint64_t>{0, p.num_samples()}));
    std::vector<double> into(p.num_samples());
    ASSERT_TRUE(p.read_physical(0, p.num_samples(), into));
    EXPECT_TRUE(same_bits(*whole, into));
}

INSTANTIATE_TEST_SUITE_P(EdfAndBdf, SplitRead, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& i) {
                             return i.param ? std::string("Bdf") : std::string("Edf");
                         });
