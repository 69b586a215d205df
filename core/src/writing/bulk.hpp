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

// The values of a bulk's records, from its first record: each signal's physical values to
// convert, or (when `stored` is not empty) its stored digital values to copy unchanged.
struct Input {
    std::vector<const double*> physical;
    std::vector<const std::int32_t*> stored;
};

// Records of a bulk call whose annotation channels are built at a time: bounds the memory the
// channels take.
inline constexpr std::uint64_t kChunk = 4096;

// Writes `records` records straight to `out` (whose buffer must be empty) in batches of `batch`
// records, from the first of whose `channels` holds each record's
// annotation channel (shape.annotation_bytes each); `values` holds each signal's values. Adds the
// records that reached the file to `records_written`, also when a write fails.
Result<void> write(const RecordShape& shape, OutputFile& out, Input values,
                   std::string_view channels, std::uint64_t records, std::uint64_t batch,
                   std::uint64_t& records_written);

}  // namespace velmora::bulk
