// Transcoding copy: an open file written to a new path, in its own variant or another, through
// the streaming writer. EdfFile::write_to is this operation.
#pragma once

#include <optional>
#include <string>

#include "velmora/base/error.hpp"
#include "velmora/facade/file.hpp"
#include "velmora/writing/writer_spec.hpp"

namespace velmora {

// The description of the copy: the source's ordinary signals (digital ranges clamped to the
// target's sample size), identification texts, record duration and parsed start.
Result<WriterSpec> transcode_spec(const EdfFile& source, EdfVariant target);

// Thread rules: runs on the caller's thread; the source may be shared with other readers.
Result<void> transcode(const EdfFile& source, const std::string& path,
                       std::optional<EdfVariant> variant);

}  // namespace velmora
