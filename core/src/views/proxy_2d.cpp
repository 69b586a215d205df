/*
 * Presents a signal group as a matrix of channels by samples in physical units, where channels may
 * hold different sample counts and reads past a channel's end are answered by the pad mode. make
 * checks the indices and stores each channel's valid length once. get and fill_row read one sample
 * or one row through a SignalProxy built per call and pad the rest. The multi-row reads run
 * fill_row once per channel through the pool, either into fresh rows or into one caller buffer.
 */
#include "velmora/views/proxy_2d.hpp"
#include "velmora/base/result.hpp"

#include <algorithm>
#include <limits>

#include "velmora/base/arith.hpp"
#include "velmora/reading/proxy.hpp"
#include "velmora/runtime/pool.hpp"

namespace velmora {

// Gives each pad kind its lowercase name; a value outside the five kinds falls through to the
// throw below.
std::string_view PadMode::name() const {
    switch (kind) {
        case Kind::Raise:
            return "raise";
        case Kind::Nan:
            return "nan";
        case Kind::Zero:
            return "zero";
        case Kind::Value:
            return "value";
        case Kind::Edge:
            return "edge";
    }
    throw InternalError("unknown pad mode");
}

namespace {

// A reversed window is empty rather than wrapping: start 10, stop 4 gives 0.
std::uint64_t window_length(std::uint64_t start, std::uint64_t stop) {
    return start < stop ? stop - start : 0;
}

}  // namespace

Proxy2D::Proxy2D(FileRef file, SignalGroup group, PadMode pad, std::vector<std::uint64_t> valid)
    : file_(std::move(file)),
      group_(std::move(group)),
      pad_(pad),
      valid_lengths_(std::move(valid)) {}

// A channel's valid length is its samples per record times the record count, saturating instead of
// wrapping: 256 per record over 3600 records gives 921600. An index past either the declared
// signal count or the parsed signal list fails.
Result<Proxy2D> Proxy2D::make(FileRef file, SignalGroup group, PadMode pad) {
    if (group.indices.empty())
        return fail(err::InvalidArgument{"group", "Proxy2D requires a non-empty signal group"});
    const EdfHeader& h = file->header();
    std::vector<std::uint64_t> valid;
    valid.reserve(group.indices.size());
    for (std::size_t i : group.indices) {
        if (i >= h.num_signals || i >= h.signals.size())
            return fail(err::SignalOutOfRange{i, h.num_signals});
        valid.push_back(saturating_mul(h.signals[i].samples_per_record, h.record_count()));
    }
    return Proxy2D(std::move(file), std::move(group), pad, std::move(valid));
}

// Samples below the channel's valid length are read from the file; beyond it the pad mode decides,
// Edge repeating the last real sample and failing when the channel has none.
Result<double> Proxy2D::get(std::size_t channel, std::uint64_t sample) const {
    if (channel >= num_channels()) return fail(err::SignalOutOfRange{channel, num_channels()});
    const std::uint64_t valid = valid_lengths_[channel];
    // The proxy is built only when a real sample is read, so padding alone never touches the file.
    auto read = [&](std::uint64_t at) -> Result<double> {
        VELMORA_TRY_ASSIGN(auto proxy, SignalProxy::make(file_, group_.indices[channel]));
        return proxy.get_physical(at);
    };
    if (sample < valid) return read(sample);
    switch (pad_.kind) {
        case PadMode::Kind::Raise:
            return fail(err::SampleOutOfRange{sample, valid});
        case PadMode::Kind::Nan:
            return std::numeric_limits<double>::quiet_NaN();
        case PadMode::Kind::Zero:
            return 0.0;
        case PadMode::Kind::Value:
            return pad_.value;
        case PadMode::Kind::Edge:
            if (valid == 0) return fail(err::SampleOutOfRange{sample, 0});
            return read(valid - 1);
    }
    throw InternalError("unknown pad mode");
}

// row must be exactly the window's length: reads fill its front and padding runs to row.end().
Result<void> Proxy2D::fill_row(std::size_t k, std::uint64_t start, std::uint64_t stop,
                               std::span<double> row) const {
    if (k >= num_channels()) return fail(err::SignalOutOfRange{k, num_channels()});
    VELMORA_TRY_ASSIGN(auto proxy, SignalProxy::make(file_, group_.indices[k]));
    const std::uint64_t valid_length = valid_lengths_[k];
    const std::uint64_t len = window_length(start, stop);
    if (pad_.kind == PadMode::Kind::Raise) {
        // Raise mode rejects any window reaching past the end, reporting stop - 1 as the sample,
        // and does so even for an empty window.
        if (stop > valid_length) return fail(err::SampleOutOfRange{stop - 1, valid_length});
        if (len == 0) return {};
        return proxy.read_physical(start, stop, row);
    }
    if (len == 0) return {};
    // With valid length 1000, start 990 and stop 1010, end is 1000, so 10 samples are read and 10
    // padded; with start 1005 nothing is read and all 5 are padding.
    const std::uint64_t end = std::min(valid_length, stop);
    const std::uint64_t valid = start < valid_length ? end - start : 0;
    if (valid > 0)
        if (auto ok = proxy.read_physical(start, end, row.first(valid)); !ok) return ok;
    if (valid == len) return {};
    double fill = 0;
    switch (pad_.kind) {
        case PadMode::Kind::Nan:
            fill = std::numeric_limits<double>::quiet_NaN();
            break;
        case PadMode::Kind::Zero:
            fill = 0.0;
            break;
        case PadMode::Kind::Value:
            fill = pad_.value;
            break;
        case PadMode::Kind::Edge:
            // Edge repeats the window's last read sample when there is one; otherwise the
            // channel's final sample is fetched, so a window lying wholly past the end still
            // repeats sample valid_length - 1.
            if (valid > 0) {
                fill = row[valid - 1];
            } else {
                if (valid_length == 0) return fail(err::SampleOutOfRange{stop - 1, 0});
                VELMORA_TRY_ASSIGN(auto last, proxy.get_physical(valid_length - 1));
                fill = last;
            }
            break;
        case PadMode::Kind::Raise:
            throw InternalError("raise mode never pads");
    }
    std::fill(row.begin() + static_cast<std::ptrdiff_t>(valid), row.end(), fill);
    return {};
}

// Each requested channel becomes its own row of the window's length, built as one pool item; an
// index outside the group fails that row's item.
Result<std::vector<Samples<double>>> Proxy2D::read_physical(std::span<const std::size_t> channels,
                                                            std::uint64_t start,
                                                            std::uint64_t stop) const {
    const std::uint64_t len = window_length(start, stop);
    return pool::parallel_map<Samples<double>>(
        channels.size(), [&](std::size_t i) -> Result<Samples<double>> {
            const std::size_t k = channels[i];
            if (k >= num_channels()) return fail(err::SignalOutOfRange{k, num_channels()});
            // Rows that pad start from zeroed memory.
            Samples<double> row = stop <= valid_lengths_[k]
                                      ? uninitialized_samples<double>(len)  // overwritten whole
                                      : Samples<double>(len, 0.0);
            if (auto ok = fill_row(k, start, stop, row); !ok)
                return std::unexpected(std::move(ok.error()));
            return row;
        });
}

// Reads channels first_channel up to but not including end_channel; an equal or reversed pair
// reads no rows.
Result<std::vector<Samples<double>>> Proxy2D::read_slice(std::size_t first_channel,
                                                         std::size_t end_channel,
                                                         std::uint64_t start,
                                                         std::uint64_t stop) const {
    std::vector<std::size_t> channels;
    for (std::size_t k = first_channel; k < end_channel; ++k) channels.push_back(k);
    return read_physical(channels, start, stop);
}

// out holds one row per requested channel, row i at offset i * len; a buffer of another size
// throws, except for an empty window, which is not checked. The work size given to the pool is the
// total sample count, saturating.
Result<void> Proxy2D::read_rows(std::span<const std::size_t> channels, std::uint64_t start,
                                std::uint64_t stop, std::span<double> out) const {
    const std::uint64_t len = window_length(start, stop);
    if (len != 0 && (out.size() % len != 0 || out.size() / len != channels.size()))
        throw InternalError("window rows do not fit their buffer");
    return pool::each_sized(
        channels.size(), saturating_mul(len, channels.size()), [&](std::size_t i) {
            return fill_row(
                channels[i], start, stop,
                out.subspan(static_cast<std::size_t>(i * len), static_cast<std::size_t>(len)));
        });
}

// Reads one sample per channel in order through get, so padding applies, and stops at the first
// channel that fails.
Result<Samples<double>> Proxy2D::read_signals_at_sample(std::span<const std::size_t> channels,
                                                        std::uint64_t sample) const {
    auto out = uninitialized_samples<double>(channels.size());  // overwritten whole
    for (std::size_t i = 0; i < channels.size(); ++i) {
        VELMORA_TRY_ASSIGN(auto v, get(channels[i], sample));
        out[i] = v;
    }
    return out;
}

}  // namespace velmora
