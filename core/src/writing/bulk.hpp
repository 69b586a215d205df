// The writer's bulk path (private to the writing layer): records converted and written in
// batches on two lanes, the caller's thread and a pooled helper.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "velmora/base/error.hpp"
#include "velmora/writing/writer_spec.hpp"

namespace velmora::bulk {

// How one user signal's physical values become digital ones, from the header's own texts.
struct Conversion {
    double scale;
    double offset;
    std::int32_t dmin;
    std::int32_t dmax;
    std::size_t samples;
};

Conversion conversion_of(const WriterSignal& s);

// The shape of the records a writer writes.
struct RecordShape {
    std::vector<Conversion> conversions;  // one per user signal
    std::uint64_t sample_size = 2;
    std::uint64_t annotation_bytes = 0;  // the annotation channel's bytes, after the signals
    std::uint64_t record_bytes = 0;
};

// Records of a bulk call whose annotation channels are built at a time: bounds the memory the
// channels take.
inline constexpr std::uint64_t kChunk = 4096;

// Writes `records` records straight to `out` (whose buffer must be empty) in batches of `batch`
// records: physical[i] holds signal i's values from the first of them, `channels` each record's
// annotation channel (shape.annotation_bytes each). Adds the records that reached the file to
// `records_written`, also when a write fails.
Result<void> write(const RecordShape& shape, OutputFile& out,
                   std::vector<std::span<const double>> physical, std::string_view channels,
                   std::uint64_t records, std::uint64_t batch, std::uint64_t& records_written);

}  // namespace velmora::bulk
