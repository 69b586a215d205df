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

// Thread rules: a plain value; read-only inside an open file's header.
struct SignalHeader {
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
