// One signal's header: parsed from the column-major signal header block, with its scaling.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "velmora/base/error.hpp"
#include "velmora/base/text.hpp"

namespace velmora {

// The labels of annotation channels: "EDF Annotations" in every variant, and "BDF Annotations",
// which BDF+ writers use and BDF+ readers look for.
inline constexpr std::string_view kEdfAnnotationLabel = "EDF Annotations";
inline constexpr std::string_view kBdfAnnotationLabel = "BDF Annotations";

// How digital values map to physical ones: physical = digital * gain + offset, two roundings.
struct Scaling {
    double gain = 1;
    double offset = 0;
};

// The scaling that takes digital_min to physical_min and digital_max to physical_max: the
// reader's from the header's bounds, the writer's from the bounds the header will state, so
// that both compute it alike. The digital span is taken in double (an int32 difference can
// overflow); an inverted physical range gives a negative gain. Callers refuse degenerate ranges
// first; equal physical bounds would give a gain of 0.
Scaling signal_scaling(double physical_min, double physical_max, std::int32_t digital_min,
                       std::int32_t digital_max);

// The ten fields one signal's header states, in reading and in writing alike.
// Thread rules: a plain value; copy it freely, share it read-only.
struct SignalFields {
    std::string label;
    std::string transducer;
    std::string physical_dimension;
    std::string prefiltering;
    std::string reserved;
    double physical_min = 0;
    double physical_max = 0;
    std::int32_t digital_min = 0;
    std::int32_t digital_max = 0;
    std::uint64_t samples_per_record = 0;

    // The ten fields alone, to copy them from one description into another.
    const SignalFields& fields() const { return *this; }
};

// Thread rules: a plain value; read-only inside an open file's header.
struct SignalHeader : SignalFields {
    double gain = 1;
    double offset = 0;
    bool is_annotation = false;

    // Parses signal i of ns from the block (the bytes after the fixed header). In the BDF family
    // a label beginning "BDF Annotations" also marks an annotation channel, as every BDF+
    // writer labels it so.
    static Result<SignalHeader> parse(Bytes block, std::uint64_t i, std::uint64_t ns,
                                      bool bdf_family);

    // samples_per_record / record_duration, 0 when the duration is exactly 0.
    double sample_rate(double record_duration) const {
        return record_duration == 0 ? 0.0
                                    : static_cast<double>(samples_per_record) / record_duration;
    }
};

// Bounds equal within one unit in the last place of the larger one give no usable scale; the
// reader refuses them, and the writer refuses what would read back as such.
bool physical_range_degenerate(double pmin, double pmax);

// Whether a trimmed label marks an annotation channel in the given family.
bool is_annotation_label(std::string_view label, bool bdf_family);

}  // namespace velmora
