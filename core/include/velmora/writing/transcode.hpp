// Copying an open file to a new path, whole or in part, in its own variant or another, through
// the streaming writer. EdfFile::write_to is this operation.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "velmora/base/error.hpp"
#include "velmora/facade/file.hpp"
#include "velmora/writing/writer_spec.hpp"

namespace velmora {

// What a copy changes or selects; everything absent is copied as it is.
// Thread rules: a plain value.
struct CopyOptions {
    std::optional<std::string> patient_id;
    std::optional<std::string> recording_id;
    std::optional<WriterStart> start_datetime;
    // Source signal indices, in the target's order; each an ordinary signal.
    std::optional<std::vector<std::size_t>> signals;
    // Seconds from the first record's onset: the whole records that overlap [start, end) are
    // copied, the target starts where the first of them does, and the annotations within the
    // copied records are kept with onsets counted from it.
    std::optional<double> start;
    std::optional<double> end;
    // Replaces the source's annotations (onsets from the target's start).
    std::optional<std::vector<Annotation>> annotations;
};

// The description of a copy of `signals` (source indices) into `target`: the signals' header
// texts and ranges (digital ranges clamped where the target's samples are smaller), the
// identification texts, record duration and the start of the first record, sub-second part
// included.
Result<WriterSpec> transcode_spec(const EdfFile& source, EdfVariant target,
                                  const std::vector<std::size_t>& signals);

// Thread rules: runs on the caller's thread; the source may be shared with other readers.
Result<void> transcode(const EdfFile& source, const std::string& path,
                       std::optional<EdfVariant> variant, const CopyOptions& options = {});

}  // namespace velmora
