#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "targets.hpp"
#include "velmora/base/text.hpp"
#include "velmora/facade/file.hpp"
#include "velmora/writing/write_edf.hpp"
#include "velmora/writing/writer.hpp"

namespace velmora::fuzz {

namespace {

// The input is read front to back as the description of a recording; once it runs out, every
// further byte reads as 0. In order:
//   byte     bits 0-2  variant (EDF, EDF+C, EDF+D, BDF, BDF+C, BDF+D, then EDF+C, BDF+C)
//            bits 3-4  user signals - 1 (1 to 4)
//            bit 5     samples as raw 8-byte doubles instead of 16-bit steps across the range
//            bits 6-7  annotation bytes per record: the default, 6, 40 or 1000
//   byte     bits 0-3  records (0 to 15)
//            bits 4-6  record duration: 1, 0.5, 2, 0.1, 30, 0.001, 7.25 or 1e6 seconds
//            bit 7     a start 0.25 s past the whole second
//   per signal: samples per record (1 + byte % 8), digital_min and digital_max (16-bit, times
//   256 in the BDF family), physical_min and physical_max (16-bit times a power of ten from a
//   byte)
//   per signal and record, its samples
//   byte     annotations (byte % 5), each: onset (16-bit / 8, minus 2), a byte whose bit 0 adds a
//            duration (the next 16-bit / 4) and whose bits 1-4 give the text's length, the text
class Input {
  public:
    Input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    std::uint8_t byte() { return at_ < size_ ? data_[at_++] : 0; }
    std::int16_t i16() {
        const auto lo = byte();
        return static_cast<std::int16_t>(lo | (byte() << 8));
    }
    double f64() {
        std::uint64_t bits = 0;
        for (int k = 0; k < 8; ++k) bits |= std::uint64_t{byte()} << (8 * k);
        return std::bit_cast<double>(bits);
    }
    double scaled() {
        const double mantissa = i16();
        return mantissa * std::pow(10.0, static_cast<int>(byte() % 13) - 6);
    }

  private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t at_ = 0;
};

constexpr EdfVariant kVariants[] = {
    EdfVariant::Edf,      EdfVariant::EdfPlusC, EdfVariant::EdfPlusD, EdfVariant::Bdf,
    EdfVariant::BdfPlusC, EdfVariant::BdfPlusD, EdfVariant::EdfPlusC, EdfVariant::BdfPlusC};
constexpr double kDurations[] = {1, 0.5, 2, 0.1, 30, 0.001, 7.25, 1e6};

// The written file's digital value of `x`, by the definition: the bounds as the header states
// them, round half away from zero, NaN as 0, then clamped.
std::int32_t expected_digital(double x, const WriterSignal& s) {
    const double pmin = header_value(s.physical_min, 8), pmax = header_value(s.physical_max, 8);
    const double scale = (pmax - pmin) / (double(s.digital_max) - double(s.digital_min));
    const double offset = pmin - double(s.digital_min) * scale;
    double t = (x - offset) / scale;
    if (std::isnan(t)) t = 0;
    return static_cast<std::int32_t>(
        std::round(std::clamp(t, double(s.digital_min), double(s.digital_max))));
}

std::string scratch_path() {
    return (std::filesystem::temp_directory_path() /
            ("velmora-roundtrip-" + std::to_string(::getpid()) + ".edf"))
        .string();
}

// What the reader gives back must be what was written: the file opens without warnings, with
// the records and signals written, every sample's digital value by the definition and its
// physical value by the header's scale, and every annotation with UTF-8 text (in any order of
// equal onsets) at its onset to the microsecond.
void check_read_back(const std::string& path, const WriterSpec& spec, std::uint64_t records,
                     const std::vector<std::vector<double>>& data,
                     const std::vector<Annotation>& notes) {
    auto mapped = MappedFile::open(path);
    require(mapped.has_value(), "a written file opens");
    EdfFile f(*mapped);
    // The reader drops an annotation whose text is not UTF-8, with a warning; only the C++
    // interface can write one.
    const bool all_utf8 =
        std::ranges::all_of(notes, [](const Annotation& a) { return is_valid_utf8(a.text); });
    require(!all_utf8 || f.warnings().empty(), "a written file opens without warnings");
    require(f.header().variant == spec.variant, "the variant is the one written");
    require(f.num_records() == records, "every record is there");
    const std::vector<std::size_t> ordinary = f.ordinary_signal_indices();
    require(ordinary.size() == spec.signals.size(), "every user signal is there");
    for (std::size_t i = 0; i < ordinary.size(); ++i) {
        auto proxy = f.signal(ordinary[i]);
        require(proxy.has_value(), "a written signal reads");
        const std::uint64_t n = proxy->num_samples();
        require(n == data[i].size(), "a signal has the samples written");
        std::vector<std::int32_t> digital(n);
        std::vector<double> physical(n);
        require(proxy->read_digital(0, n, digital).has_value(), "digital values read");
        require(proxy->read_physical(0, n, physical).has_value(), "physical values read");
        const SignalHeader& h = proxy->header();
        const double range = std::max(std::fabs(h.physical_min), std::fabs(h.physical_max));
        for (std::uint64_t k = 0; k < n; ++k) {
            require(digital[k] == expected_digital(data[i][k], spec.signals[i]),
                    "a sample's digital value is the definition's");
            const double want = h.gain * double(digital[k]) + h.offset;
            require(std::fabs(physical[k] - want) <= 0x1p-40 * range,
                    "a sample's physical value follows the header's scale");
        }
    }
    if (!is_plus(spec.variant)) return;
    // Onsets count from the start, sub-second part included: the writer adds that part to what
    // it stores and the reader takes it off again.
    std::multimap<std::string, double> want, got;
    for (const Annotation& a : notes)
        if (!a.text.empty() && is_valid_utf8(a.text)) want.emplace(a.text, a.onset);
    for (const Annotation& a : f.annotations()) got.emplace(a.text, a.onset);
    require(want.size() == got.size(), "every annotation with text reads back");
    for (auto w = want.begin(), g = got.begin(); w != want.end(); ++w, ++g) {
        require(w->first == g->first, "annotation texts read back");
        // Onsets go to the file with six decimals.
        auto [lo, hi] = want.equal_range(w->first);
        const bool near = std::any_of(lo, hi, [&](const auto& e) {
            return std::fabs(e.second - g->second) <= 5.1e-7 + 0x1p-50 * std::fabs(e.second);
        });
        require(near, "annotation onsets read back to the microsecond");
    }
}

}  // namespace

int roundtrip_input(const std::uint8_t* data, std::size_t size) {
    Input in(data, size);
    const std::uint8_t c0 = in.byte(), c1 = in.byte();
    WriterSpec spec;
    spec.variant = kVariants[c0 & 7];
    const std::size_t ns = ((c0 >> 3) & 3) + 1;
    const bool raw = (c0 & 0x20) != 0;
    constexpr std::uint64_t kBudgets[] = {0, 6, 40, 1000};
    if (const int b = c0 >> 6; b != 0) spec.annotation_bytes_per_record = kBudgets[b];
    const std::uint64_t records = c1 & 15;
    spec.record_duration_secs = kDurations[(c1 >> 4) & 7];
    if (c1 & 0x80) spec.start_datetime.nanoseconds = 250'000'000;
    spec.patient_id = "X X X X";
    spec.recording_id = "Startdate X X X X";
    const int wide = is_bdf_family(spec.variant) ? 256 : 1;
    for (std::size_t i = 0; i < ns; ++i) {
        WriterSignal s;
        s.label = "S" + std::to_string(i);
        s.samples_per_record = 1 + in.byte() % 8;
        s.digital_min = in.i16() * wide;
        s.digital_max = in.i16() * wide;
        s.physical_min = in.scaled();
        s.physical_max = in.scaled();
        spec.signals.push_back(std::move(s));
    }
    std::vector<std::vector<double>> values(ns);
    for (std::size_t i = 0; i < ns; ++i) {
        const WriterSignal& s = spec.signals[i];
        const double lo = s.physical_min, hi = s.physical_max;
        for (std::uint64_t k = 0; k < records * s.samples_per_record; ++k) {
            // Steps across a little more than the range, so that some values are clamped.
            const double step = (double(in.i16()) + 32768) / 65535;
            values[i].push_back(raw ? in.f64() : lo + (hi - lo) * (step * 1.2 - 0.1));
        }
    }
    std::vector<Annotation> notes(in.byte() % 5);
    for (Annotation& a : notes) {
        a.onset = in.i16() / 8.0 - 2;
        const std::uint8_t shape = in.byte();
        if (shape & 1) a.duration = in.i16() / 4.0;
        for (int k = (shape >> 1) & 15; k > 0; --k) a.text += static_cast<char>(in.byte());
    }

    const std::string path = scratch_path();
    std::vector<std::span<const double>> views(values.begin(), values.end());
    // Refusals are fine; a file that is written must read back as written.
    if (!write_edf(path, spec, views, notes)) return 0;
    check_read_back(path, spec, records, values, notes);
    return 0;
}

}  // namespace velmora::fuzz
