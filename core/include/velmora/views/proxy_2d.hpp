// A signal group as a channels x samples array of physical values, read window by window.
// Channels of an open group hold fewer samples than the sample axis: reads past a channel's
// valid length are answered by the pad mode.
//
// Thread rules, PadMode: a plain value; copy it freely.
// Thread rules, Proxy2D: immutable; any number of threads may read through one at once.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "velmora/base/error.hpp"
#include "velmora/reading/mapped_file.hpp"
#include "velmora/runtime/samples.hpp"
#include "velmora/views/group.hpp"

namespace velmora {

struct PadMode {
    enum class Kind : std::uint8_t { Raise, Nan, Zero, Value, Edge };
    Kind kind = Kind::Raise;
    double value = 0;  // the fill of Kind::Value

    static PadMode raise() { return {Kind::Raise, 0}; }
    static PadMode nan() { return {Kind::Nan, 0}; }
    static PadMode zero() { return {Kind::Zero, 0}; }
    static PadMode fill(double x) { return {Kind::Value, x}; }
    static PadMode edge() { return {Kind::Edge, 0}; }

    // "raise", "nan", "zero", "value" or "edge".
    std::string_view name() const;
};

class Proxy2D {
  public:
    // InvalidArgument for an empty group, SignalOutOfRange for an index that is not a signal of
    // `file` (a group built for another file).
    static Result<Proxy2D> make(FileRef file, SignalGroup group, PadMode pad);

    // Channel positions (0 .. num_channels() - 1) index the group, not the file. Samples are
    // not bounded by the shape: that is the caller's to enforce.
    Result<double> get(std::size_t channel, std::uint64_t sample) const;
    // Samples [start, stop) of each channel, one vector per entry, read in parallel.
    Result<std::vector<Samples<double>>> read_physical(std::span<const std::size_t> channels,
                                                       std::uint64_t start,
                                                       std::uint64_t stop) const;
    Result<std::vector<Samples<double>>> read_slice(std::size_t first_channel,
                                                    std::size_t end_channel, std::uint64_t start,
                                                    std::uint64_t stop) const;
    // The same window straight into `out`, channels.size() rows of max(stop - start, 0)
    // samples each, row-major; rows of failed reads are left as they were.
    Result<void> read_rows(std::span<const std::size_t> channels, std::uint64_t start,
                           std::uint64_t stop, std::span<double> out) const;
    Result<Samples<double>> read_signals_at_sample(std::span<const std::size_t> channels,
                                                   std::uint64_t sample) const;

    std::size_t num_channels() const { return group_.indices.size(); }
    // The sample axis: the group's largest total.
    std::uint64_t num_samples() const { return group_.max_samples; }
    const SignalGroup& group() const { return group_; }
    PadMode pad_mode() const { return pad_; }
    const std::vector<std::uint64_t>& valid_lengths() const { return valid_lengths_; }
    std::optional<double> sample_rate() const { return group_.sample_rate; }
    const FileRef& file() const { return file_; }

  private:
    Proxy2D(FileRef file, SignalGroup group, PadMode pad, std::vector<std::uint64_t> valid);
    // Channel k's samples [start, stop) into row (max(stop - start, 0) values), padding past
    // its valid length; on success every value of row is written.
    Result<void> fill_row(std::size_t k, std::uint64_t start, std::uint64_t stop,
                          std::span<double> row) const;

    FileRef file_;
    SignalGroup group_;
    PadMode pad_;
    std::vector<std::uint64_t> valid_lengths_;
};

}  // namespace velmora
