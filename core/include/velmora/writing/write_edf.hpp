// Writing a whole file in one call, over whole-signal arrays.
#pragma once

#include <span>
#include <string>

#include "velmora/base/error.hpp"
#include "velmora/format/tal.hpp"
#include "velmora/writing/writer_spec.hpp"

namespace velmora {

// The whole file in one call: `data` holds each user signal's physical values (a whole number
// of records, the same number for every signal); each annotation goes to the record holding its
// onset, clamped to the first and last record.
Result<void> write_edf(const std::string& path, WriterSpec spec,
                       std::span<const std::span<const double>> data,
                       std::span<const Annotation> annotations);

}  // namespace velmora
