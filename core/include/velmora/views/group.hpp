// Sets of signals viewed together: by sample rate ("rectangular", one rate for all members) or
// not ("open", mixed rates, which only the two-dimensional view can pad).
//
// Thread rules: SignalGroup is an immutable value; share or copy it freely.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "velmora/base/error.hpp"
#include "velmora/reading/mapped_file.hpp"

namespace velmora {

enum class SignalGroupKind : std::uint8_t { Rectangular, Open };

struct SignalGroup {
    std::optional<double> sample_rate;                // present exactly when Rectangular
    std::optional<std::uint64_t> samples_per_record;  // present exactly when Rectangular
    std::vector<std::size_t> indices;                 // caller's order, duplicates kept
    std::uint64_t min_samples = 0;
    std::uint64_t max_samples = 0;
    SignalGroupKind kind = SignalGroupKind::Open;
    bool covers_all_ordinary = false;
    bool is_singleton = false;

    // Classifies `indices` against the signals of `file`: InvalidArgument for an empty list,
    // SignalOutOfRange for the first index that is not a signal of the file.
    static Result<SignalGroup> from_indices(const MappedFile& file,
                                            std::span<const std::size_t> indices);

    bool is_rectangular() const { return kind == SignalGroupKind::Rectangular; }
};

// The ordinary signals of `file` partitioned by the exact bit pattern of their rate, groups in
// order of their first member, members in file order.
std::vector<SignalGroup> signal_groups(const MappedFile& file);

}  // namespace velmora
